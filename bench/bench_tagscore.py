"""tagscore.map_calculate against the same algorithm written with numpy.

20,000 samples x 500 classes, random scores rounded to 3 decimals (so ties
occur), about 5 % positives. The reference is the one the tests use
(tests/reference.py): the metric written with numpy operation by operation,
its precision envelope a Python loop over the thresholds. The ratio is
printed with every usable processor and with one thread (the process pinned
to one processor, which the module takes as its thread count).
"""

import os

import numpy as np

from harness import measure  # first: it puts tests/, with the references, on sys.path
import reference
from vexmora.plimso.utils import tagscore

rng = np.random.default_rng(2026)
y_score = np.round(rng.random((20000, 500)), 3)
y_true = (rng.random((20000, 500)) < 0.05).astype(np.int64)

ours_map, ours_ap = tagscore.map_calculate(y_true, y_score, return_ap=True)
ref_map, ref_ap = reference.map_calculate(y_true, y_score)
assert np.max(np.abs(ours_ap - ref_ap)) <= 1e-12 and abs(ours_map - ref_map) <= 1e-12
print(f"per-class values: {int(np.sum(ours_ap == ref_ap))} of {ours_ap.size} bit-identical, "
      f"largest difference {np.max(np.abs(ours_ap - ref_ap))!r}")

measure("map_calculate 20000 x 500, all threads", lambda: tagscore.map_calculate(y_true, y_score),
        lambda: reference.map_calculate(y_true, y_score), rounds=5)
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
measure("map_calculate 20000 x 500, one thread", lambda: tagscore.map_calculate(y_true, y_score),
        lambda: reference.map_calculate(y_true, y_score), rounds=5)
