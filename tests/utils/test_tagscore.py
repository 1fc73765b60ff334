import os
import sys
import zlib

import numpy as np
import pytest

import reference
import support
from vexmora.plimso.utils import tagscore
from vexmora.plimso.utils.tagscore import map_calculate, precision_recall_one_class, voc_ap

# The yardstick is the metric written with numpy operation by operation
# (reference.voc_ap and the functions built on it): results match it bit for bit.


def same(ours, expected):
    # An extended-precision result comes back rounded to a float.
    expected = float(expected)
    return ours == expected or (np.isnan(ours) and np.isnan(expected))


def test_keps():
    assert tagscore.kEps == 2.220446049250313e-16
    assert type(tagscore.kEps) is np.float64


@pytest.mark.parametrize("truths, scores, distinct, expected", [
    ([0, 0, 0], [0.3, 0.9, 0.1], True, 0.0),
    ([0, 0, 0], [0.3, 0.9, 0.1], False, 0.0),
    ([1, 0], [0.9, 0.1], True, 0.9999999999999996),
    ([1, 1, 0], [0.9, 0.8, 0.1], True, 1.0),
    ([0, 1], [0.9, 0.1], True, 0.4999999999999999),
    # Ties form one threshold in the distinct mode, whatever the order within them.
    ([1, 0, 1, 0], [0.5] * 4, True, 0.5),
    ([1, 0], [0.5, 0.5], True, 0.4999999999999999),
    ([0, 1], [0.5, 0.5], True, 0.4999999999999999),
    # Per sample, the later of tied samples comes first.
    ([1, 0], [0.5, 0.5], False, 0.4999999999999999),
    ([0, 1], [0.5, 0.5], False, 0.9999999999999996),
    ([0, 1], [0.5, 0.5], 0, 0.9999999999999996),
    ([0, 1], [0.5, 0.5], 0.0, 0.9999999999999996),
    ([0, 1], [0.5, 0.5], None, 0.4999999999999999),
    ([0, 1], [0.5, 0.5], "", 0.4999999999999999),
])
def test_worked_values(truths, scores, distinct, expected):
    y_true, y_score = np.array(truths), np.array(scores)
    ap = precision_recall_one_class(y_true, y_score, distinct)
    assert type(ap) is float and repr(ap) == repr(expected)
    assert ap == reference.precision_recall_one_class(y_true, y_score, distinct)


@pytest.mark.parametrize("truths, scores, area, eleven", [
    ([0, 0, 0], [0.3, 0.9, 0.1], 0.0, 0.0),
    ([1, 0], [0.9, 0.1], 0.9999999999999996, 0.9090909090909087),
    ([1, 1, 0], [0.9, 0.8, 0.1], 1.0, 1.0000000000000002),
])
def test_both_forms_on_a_curve(truths, scores, area, eleven):
    rec, prec = reference.precision_recall_curve(np.array(truths), np.array(scores))
    assert repr(voc_ap(rec, prec)) == repr(area)
    assert repr(voc_ap(rec, prec, use_07_metric=True)) == repr(eleven)
    assert repr(voc_ap(rec=rec, prec=prec, use_07_metric=[1])) == repr(eleven)


def test_map_worked_example():
    y_true = np.array([[1, 0], [1, 0], [0, 0]])
    y_score = np.array([[0.9, 0.2], [0.8, 0.5], [0.1, 0.7]])
    assert map_calculate(y_true, y_score) == 0.5
    result = map_calculate(y_true=y_true, y_score=y_score, return_ap=True)
    assert isinstance(result, tuple) and result[0] == 0.5
    assert result[1].dtype == np.float64 and result[1].tolist() == [1.0, 0.0]


@pytest.mark.parametrize("shapes, message", [
    (((3, 2), (3, 3)), r"^y_true shape \(3, 2\) is different from y_score shape \(3, 3\)!$"),
    (((4,), (4, 1)), r"^y_true shape \(4,\) is different from y_score shape \(4, 1\)!$"),
])
def test_shape_mismatch(shapes, message):
    with pytest.raises(AssertionError, match=message):
        map_calculate(np.zeros(shapes[0]), np.zeros(shapes[1]))


@pytest.mark.parametrize("call, error, message", [
    (lambda: map_calculate(np.array([1, 0]), np.array([0.4, 0.2])), IndexError, "too many indices"),
    (lambda: map_calculate(np.zeros((0, 3)), np.zeros((0, 3))), IndexError, "out of bounds"),
    (lambda: precision_recall_one_class(np.zeros(0), np.zeros(0)), IndexError, "out of bounds"),
    (lambda: precision_recall_one_class(np.zeros(0), np.zeros(0), False), IndexError, "out of bounds"),
    (lambda: map_calculate(np.array([["a"]]), np.zeros((1, 1))), TypeError, "y_true"),
    (lambda: map_calculate(np.zeros((1, 1)), np.array([[None]])), TypeError, "y_score"),
    (lambda: map_calculate(np.zeros((2, 2)), np.zeros((2, 2), complex)), TypeError, "y_score"),
    (lambda: precision_recall_one_class([1, 0], [0.5, 0.2]), TypeError, "y_true"),
    (lambda: voc_ap(np.zeros(2), "ab"), TypeError, "prec"),
    (lambda: map_calculate(np.zeros((2, 2, 2)), np.zeros((2, 2, 2))), ValueError, "two-dimensional"),
    (lambda: precision_recall_one_class(np.zeros(3), np.zeros(2)), ValueError, "length"),
    (lambda: voc_ap(np.zeros(3), np.zeros(4), True), ValueError, "length"),
    (lambda: voc_ap(np.zeros((2, 2)), np.zeros((2, 2))), ValueError, "one-dimensional"),
])
def test_bad_input(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("shape", [(4, 0), (0,)])
def test_no_classes(shape):
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        mAP, score = map_calculate(np.zeros(shape), np.zeros(shape), True)
    assert np.isnan(mAP) and score.shape == (0,) and score.dtype == np.float64


def test_inputs_unchanged():
    rng = np.random.default_rng(5)
    y_true = (rng.random((50, 4)) < 0.3).astype(np.float32)
    y_score = np.round(rng.random((50, 4)), 1)[::-1].T.copy().T  # strided, not C-ordered
    arrays = [y_true, y_score, y_true[:, 1], y_score[:, 1]]
    copies = [a.copy() for a in arrays]
    map_calculate(y_true, y_score, True)
    precision_recall_one_class(y_true[:, 1], y_score[:, 1], False)
    rec, prec = reference.precision_recall_curve(y_true[:, 1], y_score[:, 1])
    curve = [rec.copy(), prec.copy()]
    voc_ap(rec, prec)
    voc_ap(rec, prec, True)
    for a, c in zip(arrays + [rec, prec], copies + curve):
        assert np.array_equal(a, c, equal_nan=True)


TRUTH_TYPES = [np.int64, np.int8, np.uint8, np.uint64, bool, np.float16, np.float32, np.float64,
               np.longdouble, ">f8", ">i4"]
SCORE_TYPES = [np.float64, np.float32, np.float16, np.int64, np.int8, np.uint16, bool, np.longdouble, ">f4"]


def random_column(rng, n, truth_type, score_type, style):
    scores = {"continuous": rng.random(n), "ties": np.round(rng.random(n), 1),
              "few": rng.integers(-3, 4, n).astype(float)}[style]
    if np.dtype(score_type).kind == "f":
        scores[rng.integers(0, n, 2)] = np.nan
        scores[rng.integers(0, n, 2)] = np.inf
        scores[rng.integers(0, n, 1)] = -np.inf
    else:
        scores = scores * 10
    truths = (rng.random(n) < rng.random()).astype(truth_type)
    return truths, scores.astype(score_type)


@pytest.mark.parametrize("truth_type", TRUTH_TYPES, ids=str)
@pytest.mark.parametrize("score_type", SCORE_TYPES, ids=str)
def test_one_class_matches_numpy(truth_type, score_type):
    # A seed fixed by the pair of types (str hashes change from run to run).
    rng = np.random.default_rng(zlib.crc32(f"{truth_type} {score_type}".encode()))
    with np.errstate(all="ignore"):
        for style in ("continuous", "ties", "few"):
            for n in (1, 2, 7, 40):
                y_true, y_score = random_column(rng, n, truth_type, score_type, style)
                for distinct in (True, False):
                    expected = reference.precision_recall_one_class(y_true, y_score, distinct)
                    assert same(precision_recall_one_class(y_true, y_score, distinct), expected), \
                        (style, n, distinct, y_true, y_score)


@pytest.mark.parametrize("truth_type", [np.float16, np.float32, np.int64])
def test_long_column_matches_numpy(truth_type):
    # More than 8192 thresholds: the sum runs in the reduction's chunks; float16
    # truths saturate their cumulative sum at 2048.
    rng = np.random.default_rng(11)
    y_score = rng.random(30000)
    y_true = (rng.random(30000) < 0.4).astype(truth_type)
    for distinct in (True, False):
        expected = reference.precision_recall_one_class(y_true, y_score, distinct)
        assert precision_recall_one_class(y_true, y_score, distinct) == expected


@pytest.mark.parametrize("rec_type, prec_type", [
    (np.float64, np.float64), (np.float32, np.float32), (np.float16, np.float64),
    (np.int64, np.float64), (np.float64, np.int8), (np.longdouble, np.float64), (np.float64, np.longdouble),
])
@pytest.mark.parametrize("n", [0, 1, 9, 300, 20000])
def test_voc_ap_matches_numpy(rec_type, prec_type, n):
    rng = np.random.default_rng(n)
    rec = np.sort(np.round(rng.random(n) * 1.2, 2)).astype(rec_type)
    prec = (rng.random(n) * 3).astype(prec_type)
    if n and prec.dtype.kind == "f":
        prec[n // 2] = np.nan
    for eleven in (False, True):
        assert same(voc_ap(rec, prec, eleven), reference.voc_ap(rec, prec, eleven))


@pytest.mark.parametrize("layout", ["C", "F", "reversed", "column slice"])
def test_map_matches_numpy(layout):
    rng = np.random.default_rng(3)
    # Large enough for several workers: one starts per 65536 elements, at most
    # one per block of 8 columns; 37 columns leave a short last block.
    y_score = np.round(rng.random((9000, 37)), 2)
    y_true = (rng.random((9000, 37)) < 0.1).astype(np.float32)
    y_true[:, 5] = 0
    transform = {"C": lambda a: a, "F": np.asfortranarray, "reversed": lambda a: a[::-1, ::-1],
                 "column slice": lambda a: np.repeat(a, 2, axis=1)[:, ::2]}[layout]
    y_true, y_score = transform(y_true), transform(y_score)
    expected_map, expected = reference.map_calculate(y_true, y_score)
    # The worker count follows the processors this thread may run on.
    cpus = sorted(os.sched_getaffinity(0))
    try:
        for allowed in (cpus[:1], cpus[:3], cpus):
            os.sched_setaffinity(0, allowed)
            mAP, score = map_calculate(y_true, y_score, return_ap=True)
            assert mAP == expected_map and np.array_equal(score, expected)
    finally:
        os.sched_setaffinity(0, cpus)


# A matrix whose scoring takes minutes, held in a few megabytes: every column
# is a view of the same one (stride 0), so only the work is large.
HUGE_SCORING = """
import sys, time
import numpy as np
from vexmora.plimso.utils.tagscore import map_calculate
rng = np.random.default_rng(0)
rows, cols = 20000, 2_000_000
y_score = np.broadcast_to(np.round(rng.random(rows), 3)[:, None], (rows, cols))
y_true = np.broadcast_to((rng.random(rows) < 0.1)[:, None], (rows, cols))
print("started", flush=True)
try:
    map_calculate(y_true, y_score)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def test_long_scoring_ends_on_ctrl_c():
    # Interrupted once the calling thread waits for the workers.
    with support.started([sys.executable, "-c", HUGE_SCORING], "started", asleep=True) as process:
        out, err, waited = support.interrupt(process)
    assert (process.returncode, out, err) == (3, "interrupted\n", "")
    # The caller looks at signals every 100 ms; running blocks of a few
    # columns finish first.
    assert waited < 2.0


@pytest.mark.no_sanitize("the sanitizer's allocator aborts on a request beyond memory instead of failing it")
@pytest.mark.skipif(not os.path.exists("/proc/sys/vm/overcommit_memory")
                    or open("/proc/sys/vm/overcommit_memory").read().strip() == "1",
                    reason="with unconditional overcommit the allocation succeeds and the work exhausts memory")
@pytest.mark.parametrize("call", [
    # The workers' buffers for 2**32 - 1 rows need hundreds of gigabytes.
    lambda y_true, y_score: map_calculate(y_true, y_score),
    lambda y_true, y_score: precision_recall_one_class(y_true[:, 0], y_score[:, 0]),
], ids=["map_calculate", "precision_recall_one_class"])
def test_worker_allocation_failure_is_a_memory_error(call):
    rows = 2**32 - 1
    y_score = np.broadcast_to(np.float64(0.5), (rows, 8))
    y_true = np.broadcast_to(np.int64(1), (rows, 8))
    with pytest.raises(MemoryError):
        call(y_true, y_score)


def test_more_rows_than_the_sort_holds_are_refused():
    y = np.broadcast_to(np.float64(0.5), (2**32, 1))
    with pytest.raises(ValueError, match="too many samples"):
        map_calculate(y, y)
