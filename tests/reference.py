"""Plain-Python references of our operations, shared by the tests and the benchmarks.

Each block holds the straightforward form of one module's operations, written
with the standard library, numpy, pandas and OpenCV's Python bindings, so that the extension
modules can be compared with them result for result.
"""

import collections
import glob
import json
import os
import random
import re

import cv2
import numpy as np
import pandas as pd
from PIL import Image

from vexmora.plimso.transform.ops import aug_utils


# ------------------------------------------------------------------------------------------
# policykit: lineage reward tracing

def trial_number(path, work_home):
    """The first run of digits in path relative to work_home, as an int."""
    return int(re.findall(r"\d+", os.path.relpath(path, work_home or os.curdir))[0])


def read_trial_details(work_home, cls_prefix="RayModel", reward_attr="val_acc"):
    """{trial number: {iteration: [reward records]}}, files in glob order."""
    trial_details = {}
    for path in glob.glob(os.path.join(work_home, "{}_*/result.json".format(cls_prefix))):
        detail = collections.defaultdict(list)
        with open(path) as result:
            for line in result.readlines():
                res = json.loads(line)
                record = {"hp_policy": res["config"]["search_space"]["hp_policy"], reward_attr: res[reward_attr]}
                detail[res["training_iteration"]].append(record)
        trial_details[trial_number(path, work_home)] = detail
    return trial_details


def walk_lineage(trial_details, records, reward_attr, schedule_epoch):
    """One trial's trace columns along its exploit records."""
    # Both columns from the start: a trace without rows is still written with its header.
    trace = {"training_iteration": [], reward_attr: []}
    training_iteration = 1
    for i in range(len(records) + 1):
        final = i == len(records)
        if not final:
            record = records[i]
            target_trial_name = int(record.target_trial_name)
            clone_trial_name = int(record.clone_trial_name)
            int(record.target_trial_epochs)
            clone_trial_epochs = int(record.clone_trial_epochs)
            old_policy = record.old_config["search_space"]["hp_policy"]
            new_policy = record.new_config["search_space"]["hp_policy"]
        else:
            clone_trial_name = target_trial_name
            clone_trial_epochs = schedule_epoch
            old_policy = new_policy
        for it in range(training_iteration, clone_trial_epochs + 1):
            detail = trial_details[clone_trial_name]
            if it > max(detail.keys()):
                break
            matched = False
            for rec in detail.get(it, []):
                if rec["hp_policy"] == old_policy:
                    trace["training_iteration"].append(it)
                    trace[reward_attr].append(rec[reward_attr])
                    matched = True
            if not matched:
                if final:
                    break
                assert False, "trial_res_trace wrong"
        training_iteration = clone_trial_epochs + 1
    return trace


def trace_trial_sched(work_home, cls_prefix="RayModel", reward_attr="val_acc", schedule_epoch=50, *, parse_log):
    trial_details = read_trial_details(work_home, cls_prefix, reward_attr)
    for number in trial_details:
        log = os.path.join(work_home, "pbt_policy_%05d.txt" % number)
        if not os.path.isfile(log):
            continue
        _, records = parse_log(log, schedule_epoch)
        trace = walk_lineage(trial_details, records, reward_attr, schedule_epoch)
        pd.DataFrame(trace).to_csv(os.path.join(work_home, "pbt_{}_result_trace.csv".format(number)), index=False)

# ---------------------------------------------------------------------------
# pixelops: the cutout and rotation operations and their two transforms
# ---------------------------------------------------------------------------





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
