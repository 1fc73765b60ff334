"""Plain-Python references for our operations, shared by the tests and the
benchmarks: each does what the operation does, step by step, with the
interpreter, numpy and OpenCV's Python bindings.

Every operation keeps its references in a block of its own below.
"""

# ---------------------------------------------------------------------------
# pixelops: the cutout and rotation operations and their two transforms
# ---------------------------------------------------------------------------

import random

import cv2
import numpy as np
from PIL import Image

from vexmora.plimso.transform.ops import aug_utils


def dropout_holes(image_array, min_holes, max_holes, min_height, max_height, min_width, max_width):
    """The holes of a coarse dropout, drawn from the random module in the
    transform's order (count, then per hole height, width, top, left); a hole
    larger than the image is cut to it."""
    height, width = image_array.shape[:2]
    holes = []
    for _ in range(random.randint(min_holes, max_holes)):
        hole_height = min(max(random.randint(min_height, max_height), 0), height)
        hole_width = min(max(random.randint(min_width, max_width), 0), width)
        top = random.randint(0, height - hole_height)
        left = random.randint(0, width - hole_width)
        holes.append((left, top, left + hole_width, top + hole_height))
    return holes


def dropout_fill(image_array, fill_value, holes):
    """A copy of the array with every hole set to fill_value."""
    out = image_array.copy()
    for x1, y1, x2, y2 in holes:
        out[y1:y2, x1:x2] = fill_value
    return out


def rotate_array(image_array, angle, border_mode=cv2.BORDER_REFLECT_101, value=None):
    """The array rotated by angle degrees about its centre, bilinear, same size."""
    height, width = image_array.shape[:2]
    matrix = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), angle, 1.0)
    return cv2.warpAffine(image_array, matrix, (width, height), flags=cv2.INTER_LINEAR,
                          borderMode=border_mode, borderValue=value)


def to_rgb(result):
    """An array result as an RGB image, as the operations end."""
    if isinstance(result, np.ndarray):
        return Image.fromarray(np.uint8(result)).convert("RGB")
    return result


def cutout(image, level, replace=(128, 128, 128), int_parameter=aug_utils.int_parameter):
    """The cutout operation: one or two holes of the level's size, filled with replace[0]."""
    fill_value = replace[0]
    width, height = image.size
    hole_height = int_parameter(level, max(int(height * 0.25), 16))
    hole_width = int_parameter(level, max(int(width * 0.25), 16))
    if hole_height <= 0 or hole_width <= 0:
        return image
    array = np.asarray(image)
    holes = dropout_holes(array, 1, 2, hole_height, hole_height, hole_width, hole_width)
    return to_rgb(dropout_fill(array, fill_value, holes))


def rotate(image, level, replace=(128, 128, 128), int_parameter=aug_utils.int_parameter):
    """The rotation operation: the level's angle, negated when the draw is above
    0.5, the uncovered corners in replace."""
    array = np.asarray(image) if isinstance(image, Image.Image) else image
    angle = int_parameter(level, 30)
    if random.random() > 0.5:
        angle = -angle
    return to_rgb(rotate_array(array, angle, cv2.BORDER_CONSTANT, replace))

# --------------------------------------------------------------- end pixelops
