"""The augmentation helpers, this package's own implementation of their interface.

A deployment on a cluster installs its augmentation library's helpers at
this import path; pixelops builds its operations with them.

Policy levels run from 0 to PARAMETER_MAX; an operation's parameter is the
level scaled to the parameter's largest value. TransformT pairs an operation
name with its function and hands the policy engine a transformer that
applies the operation with a given probability.
"""

import random

PARAMETER_MAX = 10


def float_parameter(level, maxval):
    """The level scaled to a float between 0 and maxval."""
    return float(level) * maxval / PARAMETER_MAX


def int_parameter(level, maxval):
    """The level scaled to a whole number between 0 and maxval (truncated)."""
    return int(level * maxval / PARAMETER_MAX)


class TransformT(object):
    """An operation name and its function xform(image, level)."""

    def __init__(self, name, xform):
        self.name = name
        self.xform = xform

    def pil_transformer(self, probability, level):
        """A function of an image: xform(image, level) with the given
        probability (one random.random() draw), else the image itself."""

        def return_function(image):
            if random.random() < probability:
                image = self.xform(image, level)
            return image

        return return_function
