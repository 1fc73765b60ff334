"""tagscore.map_calculate against the same algorithm written with numpy.

20,000 samples x 500 classes, random scores rounded to 3 decimals (so ties
occur), about 5 % positives. The reference computes the envelope of the
precision with one vectorised running maximum instead of a Python loop, which
gives the same values and makes it the stronger opponent. The ratio is
printed with every usable processor and with one thread (the process pinned
to one processor, which the module takes as its thread count).
"""

import os

import numpy as np

from harness import measure
from vexmora.plimso.utils import tagscore

kEps = np.finfo(np.float64).eps


def voc_ap(rec, prec):
    mrec = np.concatenate(([0.], rec, [1.]))
    mpre = np.concatenate(([0.], prec, [0.]))
    mpre = np.maximum.accumulate(mpre[::-1])[::-1]
    i = np.where(mrec[1:] != mrec[:-1])[0]
    return np.sum((mrec[i + 1] - mrec[i]) * mpre[i + 1])


def precision_recall_one_class(y_true, y_score):
    order = np.argsort(y_score, kind="mergesort")[::-1]
    y_score = y_score[order]
    y_true = y_true[order]
    distinct_value_indices = np.where(np.diff(y_score))[0]
    threshold_idxs = np.r_[distinct_value_indices, y_true.size - 1]
    tps = np.cumsum(y_true)[threshold_idxs]
    fps = 1 + threshold_idxs - tps
    precision = tps / ((tps + fps) + kEps)
    precision[np.isnan(precision)] = 0
    recall = tps / (tps[-1] + kEps)
    return voc_ap(recall, precision)


def reference_map(y_true, y_score):
    score = np.zeros((y_score.shape[-1],))
    for c in range(y_score.shape[-1]):
        score[c] = precision_recall_one_class(y_true[:, c], y_score[:, c])
    return np.average(score), score


rng = np.random.default_rng(2026)
y_score = np.round(rng.random((20000, 500)), 3)
y_true = (rng.random((20000, 500)) < 0.05).astype(np.int64)

ours_map, ours_ap = tagscore.map_calculate(y_true, y_score, return_ap=True)
ref_map, ref_ap = reference_map(y_true, y_score)
assert np.max(np.abs(ours_ap - ref_ap)) <= 1e-12 and abs(ours_map - ref_map) <= 1e-12
print(f"per-class values: {int(np.sum(ours_ap == ref_ap))} of {ours_ap.size} bit-identical, "
      f"largest difference {np.max(np.abs(ours_ap - ref_ap))!r}")

measure("map_calculate 20000 x 500, all threads", lambda: tagscore.map_calculate(y_true, y_score),
        lambda: reference_map(y_true, y_score), rounds=5)
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
measure("map_calculate 20000 x 500, one thread", lambda: tagscore.map_calculate(y_true, y_score),
        lambda: reference_map(y_true, y_score), rounds=5)
