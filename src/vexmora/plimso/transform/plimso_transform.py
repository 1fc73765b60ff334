"""The policy engine, this package's own implementation of its interface.

A deployment on a cluster installs its own policy engine at this import path;
imagefeed imports PlimsoTransform from here.

PlimsoTransform.create(policy, stage="search", train_epochs=None) takes one
of three policy forms:

- a prepared search space, as policykit.automl_proto_analyze returns it: its
  `operators` (operation names) and its flat `hp_policy`, a probability and a
  magnitude per operator; every epoch uses it;
- a population-based policy document (JSON text or its map, with a
  `schedule` of stretches whose `config` lists name, prob and magtitude per
  operator), expanded to one flat policy per epoch by
  policykit.parse_user_policy over `train_epochs` epochs; epochs past the
  last one keep the last policy;
- a FastAA document (text or map) whose `schedule` is a list of
  sub-policies, each a list of [operation name, probability, magnitude]; one
  sub-policy, drawn with `random`, is applied to each image.

apply(img) applies each operation of the policy in force with its probability
at its magnitude (magnitude x PARAMETER_MAX as the level) through the
operation objects of pixelops (TransformT.pil_transformer, which draws from
`random`) and returns the image as a height x width x 3 uint8 array.
reset_policy(new_hparams) replaces the flat policy (for every epoch from then
on). Magnitudes are in 0..1; operations are known by name ("Cutout",
"Rotate"), and an unknown one is a ValueError naming it.
"""

import copy
import json
import random

import numpy as np

from vexmora.plimso.transform.ops import aug_utils, pixelops
from vexmora.plimso.utils.policykit import parse_user_policy

OPERATIONS = {operation.name: operation for operation in (pixelops.cutout, pixelops.rotate)}


def _check_operation(name):
    if not isinstance(name, str) or name not in OPERATIONS:
        raise ValueError(f"unknown augmentation operation {name!r}; the known ones are "
                         f"{', '.join(sorted(OPERATIONS))}")
    return name


def _steps(operators, flat):
    """(name, probability, magnitude) per operator of a flat policy."""
    flat = list(flat)
    if len(flat) != 2 * len(operators):
        raise ValueError(f"a policy of {len(operators)} operators needs {2 * len(operators)} values "
                         f"(probability, magnitude per operator), got {len(flat)}")
    return [(name, float(flat[2 * i]), float(flat[2 * i + 1])) for i, name in enumerate(operators)]


class PlimsoTransform(object):
    """Applies the augmentation policy in force to one image at a time."""

    def __init__(self, operators, epoch_steps=None, sub_policies=None, stage="search"):
        self.stage = stage
        self.operators = [_check_operation(name) for name in operators]
        self.epoch_steps = epoch_steps        # one step list per epoch, or None
        self.sub_policies = sub_policies      # FastAA: step lists to draw from, or None
        self.epoch = 0
        self.steps = epoch_steps[0] if epoch_steps else []

    @classmethod
    def create(cls, policy, stage="search", train_epochs=None):
        """The engine for a search space, a population-based or a FastAA policy document."""
        if isinstance(policy, (str, bytes, bytearray)):
            policy = json.loads(policy)
        if not isinstance(policy, dict):
            raise TypeError(f"a policy is a map or its JSON text, not {type(policy).__name__}")
        policy = copy.deepcopy(policy)
        schedule = policy.get("schedule")
        if schedule is None:
            if "operators" not in policy or "hp_policy" not in policy:
                raise ValueError("a policy needs a schedule, or operators and hp_policy")
            operators = policy["operators"]
            return cls(operators, epoch_steps=[_steps(operators, policy["hp_policy"])], stage=stage)
        if not isinstance(schedule, list) or not schedule:
            raise ValueError("the policy's schedule must be a non-empty list")
        if all(isinstance(stretch, dict) for stretch in schedule):
            # The flat policies follow the order of the stretches' config lists.
            operators = [setting["name"] for setting in schedule[0]["config"]]
            expanded = parse_user_policy(policy, train_epochs)["hp_policy"]
            if not expanded:
                raise ValueError("the policy's schedule covers no epoch")
            return cls(operators, epoch_steps=[_steps(operators, flat) for flat in expanded], stage=stage)
        sub_policies = []
        for sub_policy in schedule:
            steps = []
            for name, probability, magnitude in sub_policy:
                steps.append((_check_operation(name), float(probability), float(magnitude)))
            sub_policies.append(steps)
        return cls(policy.get("operators") or [], sub_policies=sub_policies, stage=stage)

    def set_epoch(self, epoch):
        """Put the policy of epoch (counted from 0) in force."""
        if epoch < 0:
            raise ValueError(f"epoch must not be negative, got {epoch}")
        self.epoch = epoch
        if self.epoch_steps:
            self.steps = self.epoch_steps[min(int(epoch), len(self.epoch_steps) - 1)]

    def reset_policy(self, new_hparams):
        """Replace the flat policy (probability, magnitude per operator) for every epoch."""
        if not self.operators:
            raise ValueError("this policy names no operators, so it has no flat policy to replace")
        self.steps = _steps(self.operators, new_hparams)
        self.epoch_steps = [self.steps]
        self.sub_policies = None

    def apply(self, img):
        """The image after the policy in force, as a height x width x 3 uint8 array."""
        if self.sub_policies is not None:
            steps = self.sub_policies[random.randrange(len(self.sub_policies))]
        else:
            steps = self.steps
        for name, probability, magnitude in steps:
            img = OPERATIONS[name].pil_transformer(probability, magnitude * aug_utils.PARAMETER_MAX)(img)
        if img.mode != "RGB":
            img = img.convert("RGB")
        return np.asarray(img)
