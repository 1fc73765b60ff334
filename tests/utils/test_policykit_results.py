"""policykit: lineage reward tracing, best-trial choice and the result write-back."""

import glob
import http.server
import io
import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import zlib

import pandas as pd
import pytest

import reference
import support
from vexmora.plimso.transform.ops import utils as ops_utils
from vexmora.plimso.utils import policykit as pk

LOGGER = "vexmora.plimso.utils.policykit"
P = [0.1, 0.2, 0.3, 0.4]
Q = [0.5, 0.6, 0.7, 0.8]
R = [0.9, 1.0, 0.0, 0.1]


# ------------------------------------------------------------------ fixtures

def line(it, reward, policy, reward_attr="val_acc", **extra):
    record = {"training_iteration": it, reward_attr: reward,
              "config": {"search_space": {"hp_policy": policy}, "lr": 0.1}}
    record.update(extra)
    return json.dumps(record)


def config(policy):
    return {"task_config": {"task_type": "classifier"}, "search_space": {"hp_policy": policy}}


def exploit(target, clone, clone_epochs, old, new, target_epochs=None):
    """One line of a population-based policy log, as parse_log reads it."""
    return json.dumps(["%05d" % target, "%05d" % clone, target_epochs or clone_epochs, clone_epochs,
                       config(old), config(new)])


def make_run(root, trials, logs=None):
    """trials: {trial directory name: result lines (strings) or raw bytes}; logs: {number: log lines}."""
    root.mkdir(parents=True, exist_ok=True)
    for name, lines in trials.items():
        (root / name).mkdir()
        data = lines if isinstance(lines, bytes) else "".join(t + "\n" for t in lines).encode()
        (root / name / "result.json").write_bytes(data)
    for number, records in (logs or {}).items():
        (root / ("pbt_policy_%05d.txt" % number)).write_text("".join(r + "\n" for r in records))
    return root


def traces(root):
    """{file name: text} of every trace in root."""
    return {p.name: p.read_text() for p in sorted(root.glob("pbt_*_result_trace.csv"))}


def take_traces(root):
    """The traces in root, removed from it."""
    found = traces(root)
    for name in found:
        os.remove(root / name)
    return found


def run_both(root, **kwargs):
    """Runs ours, then the reference, on root (so both see the same listing order);
    returns (exception or None, traces written) of each."""
    outcomes = []
    for fn in (pk.trace_trial_sched,
               lambda w, **k: reference.trace_trial_sched(w, parse_log=ops_utils.parse_log, **k)):
        try:
            fn(str(root), **kwargs)
            error = None
        except Exception as e:  # noqa: BLE001 - compared by the caller
            error = e
        outcomes.append((error, take_traces(root)))
    return outcomes


def assert_same_as_reference(root, **kwargs):
    (ours_error, ours), (ref_error, ref) = run_both(root, **kwargs)
    assert type(ours_error) is type(ref_error)
    if isinstance(ref_error, json.JSONDecodeError):
        # Ours names the file and the line in it as well.
        assert (ours_error.msg, ours_error.doc, ours_error.pos) == (ref_error.msg, ref_error.doc, ref_error.pos)
        assert re.fullmatch(r"%s: line \d+ column \d+ of '.*/result\.json'" % re.escape(ref_error.msg),
                            str(ours_error))
    else:
        assert str(ours_error) == str(ref_error)
    if isinstance(ref_error, KeyError):
        assert ours_error.args == ref_error.args
    assert ours == ref
    return ours_error, ours


@pytest.fixture(params=["native", "interpreter"])
def reading(request, monkeypatch):
    """Result files read by the core, or (text encoding not UTF-8) all by the interpreter."""
    if request.param == "interpreter":
        import locale
        real = locale.getpreferredencoding
        monkeypatch.setattr(locale, "getpreferredencoding",
                            lambda do_setlocale=True: "latin-1" if do_setlocale is False else real(do_setlocale))
    return request.param


# ------------------------------------------------------- trace_trial_sched

def worked_example(root):
    return make_run(root, {
        "RayModel_2_a": [line(it, 0.5 + it / 100, P) for it in range(1, 7)],
        "RayModel_4_b": [line(it, it / 10, R) for it in range(1, 4)] + [line(it, it, Q) for it in range(4, 7)],
    }, {4: [exploit(4, 2, 3, P, Q)]})


def test_worked_example(tmp_path):
    root = worked_example(tmp_path)
    assert pk.trace_trial_sched(str(root), schedule_epoch=5) is None
    # iterations 1-3 from trial 2 under P, 4-5 from trial 4 under Q; integer rewards of
    # trial 4 become floats in the one float column
    assert traces(root) == {"pbt_4_result_trace.csv":
                            "training_iteration,val_acc\n1,0.51\n2,0.52\n3,0.53\n4,4.0\n5,5.0\n"}
    assert_same_as_reference(root, schedule_epoch=5)


def test_parse_log_is_looked_up_at_call_time(tmp_path, monkeypatch):
    root = worked_example(tmp_path / "run")
    calls = []
    real = pk.parse_log
    monkeypatch.setattr(pk, "parse_log", lambda path, epochs: calls.append((path, epochs)) or real(path, epochs))
    pk.trace_trial_sched(str(root), "RayModel", "val_acc", 5)
    assert calls == [(os.path.join(str(root), "pbt_policy_00004.txt"), 5)]


# Each case: trials {dir: lines}, logs {number: records}, schedule_epoch, expected {trace: rows}.
WALKS = {
    "final segment stops at the first iteration without the new policy": (
        {"RayModel_1": [line(1, 1, P), line(2, 2, P), line(3, 3, Q), line(4, 4, P), line(5, 5, Q)]},
        {1: [exploit(1, 1, 2, P, Q)]}, 10, {1: [(1, 1), (2, 2), (3, 3)]}),
    "final segment stops past the trial's last iteration": (
        {"RayModel_1": [line(it, it, P) for it in range(1, 4)]},
        {1: [exploit(1, 1, 1, P, P)]}, 50, {1: [(1, 1), (2, 2), (3, 3)]}),
    "clone that stopped early leaves a gap": (
        {"RayModel_1": [line(1, 10, P), line(2, 20, P)],
         "RayModel_2": [line(it, it, Q) for it in range(1, 8)]},
        {2: [exploit(2, 1, 4, P, Q)]}, 6, {2: [(1, 10), (2, 20), (5, 5), (6, 6)]}),
    "segment before the walk position moves it back": (
        {"RayModel_1": [line(it, it, P) for it in range(1, 6)],
         "RayModel_2": [line(it, 10 * it, Q) for it in range(1, 6)]},
        {2: [exploit(2, 1, 3, P, Q), exploit(2, 1, 1, P, Q)]}, 3,
        {2: [(1, 1), (2, 2), (3, 3), (2, 20), (3, 30)]}),
    "every matching record of an iteration is a row": (
        {"RayModel_1": [line(1, 0.25, P), line(1, 0.5, R), line(1, 0.75, P), line(2, 1.5, P)]},
        {1: [exploit(1, 1, 2, P, P)]}, 2, {1: [(1, 0.25), (1, 0.75), (2, 1.5)]}),
    "schedule below the walk position adds nothing to the final segment": (
        {"RayModel_1": [line(it, it, P) for it in range(1, 6)]},
        {1: [exploit(1, 1, 4, P, P)]}, 2, {1: [(1, 1), (2, 2), (3, 3), (4, 4)]}),
    "a trace without rows is its header": (
        {"RayModel_1": [line(3, 1, P)]}, {1: [exploit(1, 1, 0, P, Q)]}, 0, {1: []}),
    "integers equal floats in the policy match": (
        {"RayModel_1": [line(1, 7, [1, 0, 0.5, True]), line(2, 8, [1.0, 0.0, 0.5, 1])]},
        {1: [exploit(1, 1, 2, [1.0, False, 0.5, 1], P)]}, 2, {1: [(1, 7), (2, 8)]}),
    "trials without a policy log are read and skipped": (
        {"RayModel_1": [line(1, 1, P)], "RayModel_2": [line(1, 1, P)]}, {}, 5, {}),
    "a log whose trial has no result file is never read": (
        {"RayModel_1": [line(1, 1, P)]}, {7: ["not a log"]}, 5, {}),
}


@pytest.mark.parametrize("trials, logs, schedule_epoch, expected", WALKS.values(), ids=WALKS.keys())
def test_walks(tmp_path, reading, trials, logs, schedule_epoch, expected):
    root = make_run(tmp_path / "run", trials, logs)
    error, written = assert_same_as_reference(root, schedule_epoch=schedule_epoch)
    assert error is None
    frames = {name: pd.read_csv(io.StringIO(text)) for name, text in written.items()}
    assert {int(name.split("_")[1]): list(frame.itertuples(index=False, name=None))
            for name, frame in frames.items()} == expected


def test_no_trial_directories(tmp_path):
    (tmp_path / "RayModel_1").mkdir()  # no result.json
    (tmp_path / "other_2").mkdir()
    (tmp_path / "pbt_policy_00001.txt").write_text(exploit(1, 1, 1, P, P))
    pk.trace_trial_sched(str(tmp_path))
    assert traces(tmp_path) == {}


def test_same_trial_number_keeps_the_file_found_later_at_the_earlier_place(tmp_path):
    # Both directories name trial 3 and so do their traces; glob's listing order decides.
    root = make_run(tmp_path / "run", {
        "RayModel_3_first": [line(1, 0.1, P), line(2, 0.2, P)],
        "RayModel_5": [line(1, 5, P)],
        "RayModel_3_second": [line(1, 0.9, P)],
    }, {3: [exploit(3, 3, 1, P, P)]})
    listed = glob.glob(os.path.join(str(root), "RayModel_*/result.json"))
    later = [p for p in listed if "RayModel_3_" in p][-1]
    error, written = assert_same_as_reference(root, schedule_epoch=2)
    rows = ["1,0.9"] if "second" in later else ["1,0.1", "2,0.2"]
    assert error is None and written["pbt_3_result_trace.csv"].splitlines()[1:] == rows


def test_prefix_with_digits_gives_every_trial_its_number(tmp_path):
    root = make_run(tmp_path / "run", {"Ray7_a": [line(1, 1, P)], "Ray7_b": [line(1, 2, P)]},
                    {7: [exploit(7, 7, 1, P, P)]})
    error, written = assert_same_as_reference(root, cls_prefix="Ray7", schedule_epoch=1)
    assert error is None and list(written) == ["pbt_7_result_trace.csv"]


# Lines whose values the fast reader does not model, or models by type: the traces must be
# those of the interpreter's json and pandas.
VALUE_FORMS = {
    "integer rewards stay integers": [line(1, 1, P), line(2, 2, P)],
    "float forms": [line(1, 1e16, P), line(2, 1e-05, P), line(3, -0.0, P), line(4, 123456789.125, P)],
    "minus zero integer": ['{"training_iteration": 1, "val_acc": -0, "config": {"search_space": {"hp_policy": %s}}}'
                           % json.dumps(P)],
    "boolean reward": [line(1, True, P), line(2, 0.5, P)],
    "null reward": [line(1, None, P), line(2, 0.5, P)],
    "text reward": [line(1, "a,b", P)],
    "huge integer reward": [line(1, 10 ** 30, P), line(2, 1, P)],
    "uint64 reward": [line(1, 2 ** 64 - 1, P)],
    "huge integer elsewhere": [line(1, 0.5, P, extra=10 ** 40)],
    "NaN and Infinity literals": [line(1, 0.5, P).replace('"lr": 0.1', '"lr": NaN'),
                                  line(2, 1.0, P).replace('"val_acc": 1.0', '"val_acc": Infinity'),
                                  line(3, 1.0, P).replace('"val_acc": 1.0', '"val_acc": NaN')],
    "overflowing float": [line(1, 1.0, P).replace('"val_acc": 1.0', '"val_acc": 1e400')],
    "float iteration keys": [line(1.0, 1, P), line(2.0, 2, P)],
    "boolean iteration": [line(True, 1, P), line(2, 2, P)],
    "repeated keys keep the last": ['{"val_acc": 1, "training_iteration": 9, "config": {"search_space": '
                                    '{"hp_policy": [0]}}, "training_iteration": 1, "val_acc": 2, '
                                    '"config": {"search_space": {"hp_policy": %s}}}' % json.dumps(P)],
    "escaped key names": ['{"training_iteration": 1, "val\\u005facc": 3, "config": {"search_space": '
                          '{"hp_polic\\u0079": %s}}}' % json.dumps(P)],
    "non-ASCII and surrogate escapes": [line(1, 0.5, P, note="h\u00e9\u4e2d\U0001f600"),
                                        line(2, 0.5, P).replace('"lr": 0.1', '"lr": "\\ud800"')],
    "policy with text": [line(1, 1, ["a", 0.2]), line(1, 2, P)],
    "NaN policy element": [line(1, 1, P).replace("0.1, 0.2", "NaN, 0.2"), line(1, 2, P)],
    "deep nesting": [line(1, 1, P, deep=json.loads("[" * 200 + "]" * 200))],
}


@pytest.mark.parametrize("lines", VALUE_FORMS.values(), ids=VALUE_FORMS.keys())
def test_value_forms_match_the_interpreter(tmp_path, reading, lines):
    root = make_run(tmp_path / "run", {"RayModel_1": lines}, {1: [exploit(1, 1, 5, P, P)]})
    error, written = assert_same_as_reference(root, schedule_epoch=5)
    assert error is None and list(written) == ["pbt_1_result_trace.csv"]


def test_nan_policies_match_as_the_interpreter_compares_them(tmp_path):
    # json hands out one NaN object, so [NaN] == [NaN] holds by identity
    nan_policy = line(1, 1, [0.1]).replace("[0.1]", "[NaN]")
    root = make_run(tmp_path / "run", {"RayModel_1": [nan_policy]},
                    {1: ['["00001", "00001", 1, 1, {"task_config": {}, "search_space": {"hp_policy": [NaN]}}, '
                         '{"task_config": {}, "search_space": {"hp_policy": [NaN]}}]']})
    error, written = assert_same_as_reference(root, schedule_epoch=1)
    assert error is None and written["pbt_1_result_trace.csv"] == "training_iteration,val_acc\n1,1\n"


@pytest.mark.parametrize("end, last", [(b"\r\n", True), (b"\r", True), (b"\n", False)],
                         ids=["crlf", "cr", "no end"])
def test_line_ends_are_universal(tmp_path, reading, end, last):
    rows = [line(it, it, P).encode() for it in (1, 2, 3)]
    body = end.join(rows) + (end if last else b"")
    root = make_run(tmp_path / "run", {"RayModel_1": body}, {1: [exploit(1, 1, 3, P, P)]})
    error, written = assert_same_as_reference(root, schedule_epoch=3)
    assert error is None and written["pbt_1_result_trace.csv"].count("\n") == 4


def test_blank_line_after_carriage_return_is_a_line(tmp_path, reading):
    root = make_run(tmp_path / "run", {"RayModel_1": line(1, 1, P).encode() + b"\r\r\n"}, {})
    error, _ = assert_same_as_reference(root)
    assert isinstance(error, json.JSONDecodeError)


def test_reward_keys_the_core_leaves_to_the_interpreter(tmp_path):
    # "training_iteration" makes one column of both; "hp_policy" replaces the record's
    # policy; a key with a comma is quoted in the header.
    rows = [json.dumps({"training_iteration": it, "a,b": it * 2, "hp_policy": P,
                        "config": {"search_space": {"hp_policy": P}}}) for it in (1, 2)]
    for reward_attr in ("training_iteration", "hp_policy", "a,b"):
        root = make_run(tmp_path / reward_attr.replace(",", "_"), {"RayModel_1": rows},
                        {1: [exploit(1, 1, 2, P, P)]})
        error, written = assert_same_as_reference(root, reward_attr=reward_attr, schedule_epoch=2)
        assert error is None and written


@pytest.mark.parametrize("make", [os.mkfifo, lambda path: os.symlink("/dev/zero", path)], ids=["fifo", "device"])
def test_a_result_file_that_is_no_regular_file_is_refused(tmp_path, reading, make):
    # Read, a FIFO may never open and a device such as /dev/zero never ends.
    root = make_run(tmp_path / "run", {"RayModel_1": [line(1, 1, P)]}, {1: [exploit(1, 1, 1, P, P)]})
    (root / "RayModel_2").mkdir()
    make(root / "RayModel_2" / "result.json")
    with pytest.raises(OSError, match=r"^\[Errno 22\] not a regular file: '.*/RayModel_2/result\.json'$") as raised:
        pk.trace_trial_sched(str(root), schedule_epoch=1)
    assert raised.value.filename == str(root / "RayModel_2" / "result.json")
    assert traces(root) == {}


def test_large_files_are_read_across_chunk_boundaries(tmp_path, reading):
    padding = "x" * 5000  # lines straddle the reader's 64 KiB pieces
    rows = [line(it, it / 7, P, pad=padding) for it in range(1, 120)]
    root = make_run(tmp_path / "run", {"RayModel_1": rows, "RayModel_2": rows[::-1]},
                    {1: [exploit(1, 2, 40, P, P)], 2: [exploit(2, 1, 10, P, P)]})
    error, written = assert_same_as_reference(root, schedule_epoch=119)
    assert error is None
    assert [len(text.splitlines()) for text in written.values()] == [120, 120]


@pytest.fixture(scope="module")
def long_line_run(tmp_path_factory):
    """A run whose one trial logged a value of 150 MB on its one result line."""
    root = make_run(tmp_path_factory.mktemp("long") / "run", {"RayModel_1": []}, {1: [exploit(1, 1, 1, P, P)]})
    head, tail = line(1, 0.5, P, log="").split('"log": ""')
    with open(root / "RayModel_1" / "result.json", "w") as out:
        out.write(head + '"log": "')
        for _ in range(150):
            out.write("x" * (1 << 20))
        out.write('"' + tail + "\n")
    return root


@pytest.mark.no_sanitize(reason="slow: reads a line of 150 MB")
def test_a_long_line_is_read_in_time_linear_in_its_length(long_line_run):
    start = time.perf_counter()
    pk.trace_trial_sched(str(long_line_run), schedule_epoch=1)
    took = time.perf_counter() - start
    assert take_traces(long_line_run) == {"pbt_1_result_trace.csv": "training_iteration,val_acc\n1,0.5\n"}
    # Scanning the unfinished line again for every piece read took minutes here; against the
    # interpreter's json, bench/bench_trace.py measures it.
    assert took < 120


@pytest.mark.no_sanitize(reason="slow: reads a line of 150 MB")
def test_ctrl_c_ends_the_reading_of_a_long_line(long_line_run):
    result = str(long_line_run / "RayModel_1" / "result.json")
    try:
        with support.ctrl_c_when(lambda: support.being_read(result)) as sent:
            pk.trace_trial_sched(str(long_line_run), schedule_epoch=1)
    except KeyboardInterrupt:
        # The reading stops at its next piece; parsing what was read may finish first (bench/bench_trace.py
        # shows how soon).
        assert time.monotonic() - sent[0] < 10
        assert traces(long_line_run) == {}
    else:
        pytest.skip("the line was read before the interrupt came")
    finally:
        take_traces(long_line_run)


@pytest.mark.parametrize("directory, prefix", [("ws[1]", "RayModel"), ("w*s?", "RayModel"), ("ws", "Ray[M]odel")])
def test_glob_characters_in_the_workspace_and_prefix_are_names(tmp_path, directory, prefix):
    root = make_run(tmp_path / directory / "run",
                    {f"{prefix}_1_a": [line(1, 0.5, P)], f"{prefix}_2_b": [line(1, 0.7, P)]},
                    {1: [exploit(1, 1, 1, P, P)], 2: [exploit(2, 2, 1, P, P)]})
    pk.trace_trial_sched(str(root), cls_prefix=prefix, schedule_epoch=1)
    assert traces(root) == {"pbt_1_result_trace.csv": "training_iteration,val_acc\n1,0.5\n",
                            "pbt_2_result_trace.csv": "training_iteration,val_acc\n1,0.7\n"}
    assert pk.get_best_policy(str(root), prefix) == (str(root / "pbt_policy_00002.txt"), 2)


# Failures: (trials, logs, kwargs, exception type). Ours and the reference must raise the
# same exception with the same text after writing the same traces (trial 1 is fine: its
# trace stays when it comes before the failing trial in the listing; the failing trial
# gets none).
def good_trial():
    return {"RayModel_1": [line(1, 1, P)]}


FAILURES = {
    "line not JSON": ({"RayModel_2": [line(1, 1, P), '{"training_iteration": 2,']}, {}, {}, json.JSONDecodeError),
    "empty line": ({"RayModel_2": [line(1, 1, P), ""]}, {}, {}, json.JSONDecodeError),
    "byte-order mark": ({"RayModel_2": ["\ufeff" + line(1, 1, P)]}, {}, {}, json.JSONDecodeError),
    "top level is a list": ({"RayModel_2": ["[1, 2]"]}, {}, {}, TypeError),
    "no config": ({"RayModel_2": ['{"training_iteration": 1, "val_acc": 1}']}, {}, {}, KeyError),
    "no search_space": ({"RayModel_2": ['{"training_iteration": 1, "val_acc": 1, "config": {}}']}, {}, {}, KeyError),
    "no hp_policy": ({"RayModel_2": ['{"training_iteration": 1, "val_acc": 1, "config": {"search_space": {}}}']},
                     {}, {}, KeyError),
    "no reward": ({"RayModel_2": [line(1, 1, P)]}, {}, {"reward_attr": "val_map"}, KeyError),
    "no training_iteration": ({"RayModel_2": ['{"val_acc": 1, "config": {"search_space": {"hp_policy": []}}}']},
                              {}, {}, KeyError),
    "unhashable iteration": ({"RayModel_2": [line([1], 1, P)]}, {}, {}, TypeError),
    "text iteration in a walked trial": ({"RayModel_2": [line(1, 1, P), line("2", 1, P)]},
                                         {2: [exploit(2, 2, 2, P, P)]}, {}, TypeError),
    "null iteration in a walked trial": ({"RayModel_2": [line(None, 1, P)]},
                                         {2: [exploit(2, 2, 2, P, P)]}, {}, TypeError),
    "no digit in the relative path": ({"RayModel_x": [line(1, 1, P)]}, {}, {}, IndexError),
    "log without records": ({"RayModel_2": [line(1, 1, P)]}, {2: []}, {}, UnboundLocalError),
    "clone trial without result file": ({"RayModel_2": [line(1, 1, P)]}, {2: [exploit(2, 9, 1, P, P)]}, {}, KeyError),
    "clone trial with an empty result file": ({"RayModel_2": [], "RayModel_3": [line(1, 1, P)]},
                                              {3: [exploit(3, 2, 1, P, P)]}, {}, ValueError),
    "non-final segment without a match": ({"RayModel_2": [line(1, 1, P), line(2, 2, Q)]},
                                          {2: [exploit(2, 2, 2, P, Q)]}, {}, AssertionError),
    "float schedule_epoch": ({"RayModel_2": [line(1, 1, P)]}, {2: [exploit(2, 2, 1, P, P)]},
                             {"schedule_epoch": 5.0}, TypeError),
    "record number not an integer": ({"RayModel_2": [line(1, 1, P)]},
                                     {2: [exploit(2, 2, 1, P, P).replace('"00002", 1', '"00002", "x"', 1)]},
                                     {}, ValueError),
    "record config without search_space": ({"RayModel_2": [line(1, 1, P)]},
                                           {2: [exploit(2, 2, 1, P, P).replace('"search_space"', '"s"', 1)]},
                                           {}, KeyError),
}


@pytest.mark.parametrize("trials, logs, kwargs, error", FAILURES.values(), ids=FAILURES.keys())
def test_failures(tmp_path, reading, trials, logs, kwargs, error):
    kwargs = {"schedule_epoch": 1, **kwargs}
    root = make_run(tmp_path / "run", {**good_trial(), **trials}, {1: [exploit(1, 1, 1, P, P)], **logs})
    raised, _ = assert_same_as_reference(root, **kwargs)
    assert type(raised) is error


class Record:
    """An exploit record with only the attributes given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


@pytest.mark.parametrize("result, error, match", [
    ((1, 2, 3), ValueError, "too many values to unpack"),
    (([], None), TypeError, "has no len"),
    (([], [Record(target_trial_name="1", clone_trial_name="1", target_trial_epochs=1)]), AttributeError,
     "clone_trial_epochs"),
    (([], [Record(target_trial_name="1", clone_trial_name="1", target_trial_epochs=1, clone_trial_epochs=1,
                  old_config=[], new_config={})]), TypeError, "list indices"),
])
def test_parse_log_results_that_do_not_fit(tmp_path, monkeypatch, result, error, match):
    root = make_run(tmp_path, {"RayModel_1": [line(1, 1, P)]}, {1: ["x"]})
    monkeypatch.setattr(pk, "parse_log", lambda path, epochs: result)
    with pytest.raises(error, match=match):
        pk.trace_trial_sched(str(root))
    assert traces(root) == {}


def test_failures_after_earlier_traces_keep_them(tmp_path):
    # Trial 1's walk fails; whichever trials came earlier in the listing keep their traces.
    root = make_run(tmp_path / "run", {f"RayModel_{n}": [line(1, n, P)] for n in range(2, 6)} | {
        "RayModel_1": [line(1, 1, P), line(2, 1, Q)]},
        {n: [exploit(n, n, 1, P, P)] for n in range(2, 6)} | {1: [exploit(1, 1, 2, P, Q)]})
    listed = [pk_number(p) for p in glob.glob(str(root / "RayModel_*/result.json"))]
    with pytest.raises(AssertionError, match="^trial_res_trace wrong$"):
        pk.trace_trial_sched(str(root), schedule_epoch=1)
    before = listed[:listed.index(1)]
    assert sorted(traces(root)) == sorted(f"pbt_{n}_result_trace.csv" for n in before)


def pk_number(path):
    return int(path.split("RayModel_")[1].split("/")[0])


def test_unreadable_results(tmp_path):
    root = make_run(tmp_path / "run", {"RayModel_1": b'{"a": "\xff"}\n'}, {})
    with pytest.raises(UnicodeDecodeError):
        pk.trace_trial_sched(str(root))
    (root / "RayModel_1" / "result.json").unlink()
    (root / "RayModel_1" / "result.json").mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        pk.trace_trial_sched(str(root))
    assert raised.value.filename == str(root / "RayModel_1" / "result.json")


def test_trace_write_failure_leaves_the_earlier_file(tmp_path):
    root = worked_example(tmp_path / "run")
    (root / "pbt_4_result_trace.csv").mkdir()
    with pytest.raises(IsADirectoryError):
        pk.trace_trial_sched(str(root), schedule_epoch=5)
    (root / "pbt_4_result_trace.csv").rmdir()
    (root / "pbt_4_result_trace.csv").write_text("old")
    pk.trace_trial_sched(str(root), schedule_epoch=5)
    assert traces(root)["pbt_4_result_trace.csv"].startswith("training_iteration,val_acc\n1,0.51\n")
    assert sorted(os.listdir(root)) == ["RayModel_2_a", "RayModel_4_b", "pbt_4_result_trace.csv",
                                        "pbt_policy_00004.txt"]


def test_a_trace_that_is_a_fifo_is_written_and_the_later_trials_still_are(tmp_path, monkeypatch):
    # Slow walks: the writing threads meet the FIFO while later trials are still walked.
    monkeypatch.setattr(pk, "parse_log", lambda *a: (time.sleep(0.05), ops_utils.parse_log(*a))[1])
    root = make_run(tmp_path / "run", {f"RayModel_{n}": [line(1, n, P)] for n in range(1, 7)},
                    {n: [exploit(n, n, 1, P, P)] for n in range(1, 7)})
    first = reference.trial_number(glob.glob(str(root / "RayModel_*/result.json"))[0], str(root))
    fifo = root / f"pbt_{first}_result_trace.csv"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_text()), daemon=True)
    reader.start()
    pk.trace_trial_sched(str(root), schedule_epoch=1)
    reader.join(5)
    assert read == [f"training_iteration,val_acc\n1,{first}\n"]
    assert {p.name: p.read_text() for p in root.glob("pbt_*_result_trace.csv") if p != fifo} == {
        f"pbt_{n}_result_trace.csv": f"training_iteration,val_acc\n1,{n}\n" for n in range(1, 7) if n != first}


# ------------------------------------------------------------ get_best_policy

def write_traces(root, maxima, logs=None):
    """One trace per trial number with the given rewards; a policy log for each trial in logs."""
    root.mkdir(exist_ok=True)
    for number, rewards in maxima.items():
        frame = pd.DataFrame({"training_iteration": list(range(1, len(rewards) + 1)), "val_acc": rewards})
        frame.to_csv(root / f"pbt_{number}_result_trace.csv", index=False)
    for number in (maxima if logs is None else logs):
        (root / ("pbt_policy_%05d.txt" % number)).write_text("")
    return str(root)


def with_trace(root, name, text):
    """A good trace for trial 1 and the trace text under name."""
    write_traces(root, {1: [0.1]})
    (root / name).write_text(text)
    return str(root)


def log_path(root, number):
    return os.path.join(root, "pbt_policy_%05d.txt" % number)


def test_best_trial_is_the_highest_maximum_and_is_logged(tmp_path, caplog):
    root = write_traces(tmp_path, {1: [0.2, 0.5], 2: [0.9, 0.1], 3: [0.4]})
    caplog.set_level(logging.INFO, LOGGER)
    assert pk.get_best_policy(root, "ignored", "val_acc", 7) == (log_path(root, 2), 2)
    assert [r.getMessage() for r in caplog.records] == [f"best policy file:{log_path(root, 2)}, val_acc:0.9"]


def test_ties_go_to_the_later_trace_in_listing_order(tmp_path):
    root = write_traces(tmp_path, {n: [0.3, 0.7] for n in range(1, 6)})
    last = glob.glob(os.path.join(root, "pbt_*_result_trace.csv"))[-1]
    number = int(os.path.basename(last).split("_")[1])
    assert pk.get_best_policy(root) == (log_path(root, number), number)


@pytest.mark.parametrize("maxima, logs, best", [
    ({1: [0.0], 2: [-0.5]}, None, 1),            # exactly 0 qualifies
    ({1: [0.95], 2: [0.6]}, [2], 2),             # the best trace has no policy log
    ({1: [float("nan")], 2: [0.1]}, None, 2),    # a header without rows, or NaN, never wins
])
def test_best_trial_rules(tmp_path, maxima, logs, best):
    root = write_traces(tmp_path, maxima, logs)
    assert pk.get_best_policy(root) == (log_path(root, best), best)


@pytest.mark.parametrize("setup, error, match", [
    (lambda root: write_traces(root, {1: [-0.1], 2: [-3]}), AssertionError, "^no policy txt:None$"),
    (lambda root: write_traces(root, {1: [0.1]}, logs=[]), AssertionError, "^no policy txt:None$"),
    (lambda root: str(root), AssertionError, "^no policy txt:None$"),
    (lambda root: with_trace(root, "pbt_2_result_trace.csv", ""), pd.errors.EmptyDataError, ""),
    (lambda root: with_trace(root, "pbt_x_result_trace.csv", "a\n1\n"), IndexError, "list index out of range"),
])
def test_best_trial_failures(tmp_path, setup, error, match):
    root = setup(tmp_path)
    with pytest.raises(error, match=match):
        pk.get_best_policy(root)


def test_missing_reward_column_is_a_key_error(tmp_path):
    root = write_traces(tmp_path, {1: [0.1]})
    with pytest.raises(KeyError, match="val_map"):
        pk.get_best_policy(root, reward_attr="val_map")


def test_traced_run_chooses_its_best_trial(tmp_path):
    root = worked_example(tmp_path / "run")
    pk.trace_trial_sched(str(root), schedule_epoch=5)
    assert pk.get_best_policy(str(root)) == (log_path(str(root), 4), 4)


# ---------------------------------------------------------------- trial_result

def test_trial_result_holds_the_document():
    document = object()
    result = pk.trial_result(best_policy=document)
    assert result.get_best_policy() is document and result.best_policy is document
    assert type(result).__mro__ == (pk.trial_result, object)


def test_dump_best_policy(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    result = pk.trial_result('{\n    "plimso_mode": "PBA", "n": "\u00e9"\n}')
    result.dump_best_policy(str(tmp_path))
    target = f"{tmp_path}/plimso_config.json"
    assert open(target, encoding="utf-8").read() == result.best_policy
    result.dump_best_policy(str(tmp_path) + "/")
    assert os.path.exists(f"{tmp_path}//plimso_config.json")
    other = tmp_path / "other.json"
    other.write_text("x" * 1000)
    result.dump_best_policy(path=str(other))
    assert other.read_text(encoding="utf-8") == result.best_policy
    assert [r.getMessage() for r in caplog.records] == [
        f"dump best policy to {target}", f"dump best policy to {tmp_path}//plimso_config.json",
        f"dump best policy to {other}"]


def test_dump_best_policy_failures(tmp_path):
    for path in (None, ""):
        with pytest.raises(AssertionError, match="^$"):
            pk.trial_result("x").dump_best_policy(path)
    with pytest.raises(AssertionError):
        pk.trial_result("x").dump_best_policy()
    with pytest.raises(FileNotFoundError):
        pk.trial_result("x").dump_best_policy(str(tmp_path / "missing" / "a.json"))
    # A document that is not text fails before anything is written: the earlier file stays.
    existing = tmp_path / "kept.json"
    existing.write_text("earlier")
    with pytest.raises(TypeError, match="^write\\(\\) argument must be str, not dict$"):
        pk.trial_result({"a": 1}).dump_best_policy(str(existing))
    assert existing.read_text() == "earlier"
    assert sorted(os.listdir(tmp_path)) == ["kept.json"]


def test_no_temporary_file_of_a_killed_writer_outlives_the_next_write(tmp_path):
    # A writer killed at its write (by the file-size limit's signal), and the hidden temporary
    # file that a writer killed on a file system without unnamed files leaves: the next write of
    # the target leaves neither, while a temporary file of a running writer stays.
    script = ("import resource, signal, sys\n"
              "from vexmora.plimso.utils import policykit as pk\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
              "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
              "pk.trial_result('x' * 100000).dump_best_policy(sys.argv[1])\n")
    child = subprocess.Popen([sys.executable, "-c", script, str(tmp_path)])
    assert child.wait(timeout=60) == -signal.SIGXFSZ
    (tmp_path / ".plimso_config.json.tmp{}.0.0".format(child.pid)).write_text("x" * 4096)
    running = ".plimso_config.json.tmp{}.3.0".format(os.getppid())
    (tmp_path / running).write_text("live")
    pk.trial_result("new").dump_best_policy(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == sorted([running, "plimso_config.json"])
    assert (tmp_path / "plimso_config.json").read_text() == "new"


# ------------------------------------------------------------ result write-back

class Service:
    """A result service on 127.0.0.1 whose answer the test chooses."""

    def __init__(self):
        self.mode = "ok"
        self.requests = []
        self.release = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append((self.path, self.headers.get("Content-Type"), body))
                if service.mode == "hang":
                    service.release.wait(10)
                    return
                if service.mode == "trickle":
                    # The whole reply, a byte at a time, each sooner than the timeout.
                    reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
                             b'{"ret_code": "RET_OK", "msg": "ok"}\n')
                    for byte in reply:
                        if service.release.wait(0.05):
                            return
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                    return
                if service.mode == "endless":
                    # A body without end (32 MiB at most, so that a client that
                    # reads it all still ends).
                    self.send_response(200)
                    self.end_headers()
                    try:
                        for _ in range(512):
                            self.wfile.write(b"x" * 65536)
                    except OSError:
                        pass  # the client stopped reading
                    return
                status, reply = {"ok": (200, b'{"ret_code": "RET_OK", "msg": "done"}'),
                                 "other": (200, b'{"ret_code": "RET_FAIL", "msg": "no"}'),
                                 "error": (500, b'{"msg": "broken"}'),
                                 "text": (200, b"plain text")}[service.mode]
                self.send_response(status)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.host = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service():
    s = Service()
    yield s
    s.close()


def conf(host, task_id="42"):
    return {"task_id": task_id, "TOLLEK_SERVER_ADD": host, "TOLLEK_WriteResult": "/api/write",
            "secret_token": "do-not-log"}


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_write_back_accepted(service, caplog, capsys):
    caplog.set_level(logging.INFO, LOGGER)
    assert pk.write_back_result({"policy": [0.5]}, conf(service.host)) is None
    url = f"http://{service.host}/api/write"
    assert [(level, text.split(" url ")[0] if "url" in text else text) for level, text in messages(caplog)] == [
        ("INFO", "request_body {'result': {'policy': [0.5]}, 'op_id': 42}"),
        ("INFO", "TOLLEK_SERVER_ADD"),
        ("INFO", "response:<Response [200]>"),
        ("INFO", "response.json():{'ret_code': 'RET_OK', 'msg': 'done'}"),
        ("INFO", "send request sucess")]
    assert messages(caplog)[1] == ("INFO", f"TOLLEK_SERVER_ADD url {url}")
    path, content_type, body = service.requests[0]
    assert len(service.requests) == 1 and path == "/api/write" and content_type == "application/json"
    assert list(json.loads(body).items()) == [("result", {"policy": [0.5]}), ("op_id", 42)]
    assert capsys.readouterr().out == ""
    assert "do-not-log" not in caplog.text


@pytest.mark.parametrize("mode, printed", [
    ("error", "500 Server Error: Internal Server Error for url: {url}, response body: b'{{\"msg\": \"broken\"}}'"),
    ("text", "send request to url[{url}] response not json. exception["),
    ("refused", "send request to url[{url}] failed with exception["),
    ("hang", "send request to url[{url}] failed with exception["),
    ("trickle", "send request to url[{url}] failed with exception[no complete reply within 0.3 s]"),
    ("endless", "send request to url[{url}] failed with exception[reply larger than 1048576 bytes]"),
])
def test_write_back_without_a_reply_exits_after_three_attempts(service, caplog, capsys, monkeypatch, mode, printed):
    monkeypatch.setattr(pk, "REQUEST_TIMEOUT", 0.3)
    host = service.host
    if mode == "refused":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            host = "127.0.0.1:%d" % s.getsockname()[1]
    service.mode = mode
    caplog.set_level(logging.INFO, LOGGER)
    start = time.monotonic()
    with pytest.raises(SystemExit) as exited:
        pk.write_back_result([1, 2], conf(host, task_id=7))
    # One deadline per attempt, covering the connection, the headers and the whole body.
    assert time.monotonic() - start < 3 * 0.3 + 1
    assert exited.value.code == 1
    url = f"http://{host}/api/write"
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and all(text.startswith(printed.format(url=url)) for text in lines)
    assert messages(caplog)[2:] == [("INFO", "response:None"), ("ERROR", "send request with no response")]
    assert len(service.requests) == (0 if mode == "refused" else 3)


def test_write_back_refused_result_is_not_retried(service, caplog):
    service.mode = "other"
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(SystemExit) as exited:
        pk.write_back_result("r", conf(service.host))
    assert exited.value.code == 1 and len(service.requests) == 1
    assert messages(caplog)[-1] == ("ERROR", "send request with response[{'ret_code': 'RET_FAIL', 'msg': 'no'}]")


@pytest.mark.parametrize("settings, error, logged", [
    ({"TOLLEK_SERVER_ADD": "h", "TOLLEK_WriteResult": "/p"}, KeyError, 0),
    ({"task_id": "4x", "TOLLEK_SERVER_ADD": "h", "TOLLEK_WriteResult": "/p"}, ValueError, 0),
    ({"task_id": [4], "TOLLEK_SERVER_ADD": "h", "TOLLEK_WriteResult": "/p"}, TypeError, 0),
    ({"task_id": 4, "TOLLEK_WriteResult": "/p"}, KeyError, 1),
])
def test_write_back_settings_errors(caplog, monkeypatch, settings, error, logged):
    monkeypatch.setattr(pk, "send_request", lambda *a, **k: pytest.fail("nothing may be sent"))
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(error):
        pk.write_back_result("r", settings)
    assert len(messages(caplog)) == logged


def test_write_back_reply_that_is_not_an_object(monkeypatch):
    class Reply:
        def json(self):
            return [1]
    monkeypatch.setattr(pk, "send_request", lambda url, json: Reply())
    with pytest.raises(AttributeError):
        pk.write_back_result("r", conf("h"))


def test_send_request_attempts(service):
    service.mode = "text"
    url = f"http://{service.host}/x"
    assert pk.send_request(url, retry_times=0) is None and service.requests == []
    reply = pk.send_request(url, data=b"raw", check_json=False)
    assert reply.status_code == 200 and reply.content == b"plain text" and len(service.requests) == 1
    assert service.requests[0][2] == b"raw"
    service.mode = "ok"
    assert pk.send_request(url, json={"a": 1}).json()["ret_code"] == "RET_OK" and len(service.requests) == 2


def test_send_request_uses_the_requests_attribute_and_lets_interrupts_through(monkeypatch, capsys):
    calls = []

    class Fake:
        HTTPError = type("HTTPError", (Exception,), {})

        @staticmethod
        def post(url, data, json, headers, timeout, stream, allow_redirects, hooks):
            calls.append((url, data, json, headers, timeout, stream, allow_redirects, list(hooks)))
            if len(calls) == 1:
                raise RuntimeError("boom")
            raise KeyboardInterrupt

    monkeypatch.setattr(pk, "requests", Fake)
    with pytest.raises(KeyboardInterrupt):
        pk.send_request("u", json=[1])
    asked = ("u", None, [1], {"Accept-Encoding": "identity"}, pk.REQUEST_TIMEOUT, True, False, ["response"])
    assert calls == [asked] * 2
    assert capsys.readouterr().out == "send request to url[u] failed with exception[boom]\n"


# ------------------------------------------- write-back: replies cut short, coded or trickling

OK_BODY = b'{"ret_code": "RET_OK"}'


def reply_head(*headers, status=200):
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (status, http.HTTPStatus(status).phrase.encode())
            + b"".join(h + b"\r\n" for h in headers) + b"\r\n")


def gzip_of(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


class RawService:
    """A result service on 127.0.0.1 that answers each POST with the bytes
    `reply` and closes the connection, or, with `trickle`, keeps it open and
    sends a space every 50 ms; with `flood`, sends that many 64 KiB of zeros
    after `reply` (as long as the client reads them)."""

    def __init__(self, reply, trickle=False, flood=0):
        self.reply, self.trickle, self.flood = reply, trickle, flood
        self.requests = []
        self.stop = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d/api/write" % self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn, conn.makefile("rb") as request:
            lines = []
            while (line := request.readline()) not in (b"\r\n", b""):
                lines.append(line.decode("latin-1").strip())
            length = next((int(h.split(":")[1]) for h in lines if h.lower().startswith("content-length:")), 0)
            self.requests.append((lines, request.read(length)))
            try:
                conn.sendall(self.reply)
                for _ in range(self.flood):
                    conn.sendall(bytes(1 << 16))
                while self.trickle and not self.stop.wait(0.05):
                    conn.sendall(b" ")
            except OSError:
                pass  # the client went away

    def close(self):
        self.stop.set()
        self.listener.close()


@pytest.fixture
def raw_service():
    made = []

    def make(reply, trickle=False, flood=0):
        made.append(RawService(reply, trickle, flood))
        return made[-1]
    yield make
    for made_service in made:
        made_service.close()


@pytest.mark.parametrize("reply", [
    reply_head(b"Content-Length: 22") + OK_BODY,
    reply_head(b"Transfer-Encoding: chunked") + b"16\r\n" + OK_BODY + b"\r\n0\r\n\r\n",
    reply_head() + OK_BODY,  # delimited by the end of the connection
    reply_head(b"Content-Encoding: identity", b"Content-Length: 22") + OK_BODY,
], ids=["length", "chunked", "until-close", "identity"])
def test_send_request_takes_a_whole_reply_asked_without_coding(raw_service, reply):
    service = raw_service(reply)
    assert pk.send_request(service.url).json() == {"ret_code": "RET_OK"}
    [(lines, body)] = service.requests
    assert "Accept-Encoding: identity" in lines and body == b""


@pytest.mark.parametrize("reply, trickle, error", [
    (reply_head(b"Content-Length: 1000") + OK_BODY, False, "reply body of 22 bytes where Content-Length declares 1000"),
    (reply_head(b"Content-Length: 1000") + OK_BODY, True, "no complete reply within 0.5 s"),
    (reply_head(b"Transfer-Encoding: chunked") + b"16\r\n" + OK_BODY + b"\r\n", False,
     "(\"Connection broken: InvalidChunkLength(got length b'', 0 bytes read)\""),
    (reply_head(b"Transfer-Encoding: chunked") + b"16\r\n" + OK_BODY + b"\r\n", True, "no complete reply within 0.5 s"),
    (reply_head(b"Content-Length: x22") + OK_BODY, False, "reply with an invalid Content-Length (x22)"),
    (reply_head(b"Content-Encoding: gzip", b"Content-Length: %d" % len(gzip_of(OK_BODY))) + gzip_of(OK_BODY), False,
     "reply in a content coding that was not asked for (Content-Encoding: gzip)"),
], ids=["short", "trickle-after-part", "chunked-cut", "chunked-trickle", "bad-length", "gzip"])
def test_send_request_fails_an_attempt_whose_reply_is_cut_short_or_coded(raw_service, capsys, monkeypatch,
                                                                         reply, trickle, error):
    monkeypatch.setattr(pk, "REQUEST_TIMEOUT", 0.5)
    service = raw_service(reply, trickle)
    start = time.monotonic()
    assert pk.send_request(service.url, retry_times=2) is None
    assert time.monotonic() - start < 2 * 0.5 + 1
    expected = f"send request to url[{service.url}] failed with exception[{error}"
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and all(line.startswith(expected) for line in lines), lines
    assert len(service.requests) == 2


# A client in a process of its own (audit hooks cannot be removed, and its
# peak memory is its own): `attempts` attempts of send_request, with an audit
# hook installed first; prints what it took as JSON on its last line. Its peak
# memory starts again from what is resident once the module is imported, so
# that the growth is the call's alone, whatever the import needed at its peak.
CLIENT = r"""
import json, sys, time
hook, url, timeout, attempts = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])

def kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

if hook == "refuses-hooks":
    def refuse(event, args):
        if event == "sys.addaudithook":
            raise RuntimeError("no further audit hooks")
    sys.addaudithook(refuse)
elif hook == "slow-connect":
    # Runs after the module's hook noted the socket and before it connects,
    # until past the deadline.
    def slow(event, args):
        if event == "socket.connect":
            time.sleep(timeout + 0.3)
    sys.addaudithook(slow)
from vexmora.plimso.utils import policykit as pk
pk.REQUEST_TIMEOUT = timeout
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak resident size starts again from the resident size
before = kib("VmRSS")
start = time.monotonic()
reply = pk.send_request(url, retry_times=attempts)
print(json.dumps({"reply": repr(reply), "seconds": time.monotonic() - start,
                  "growth_mib": (kib("VmHWM") - before) / 1024}))
"""


def run_client(url, hook="", timeout=0.5, attempts=1):
    done = subprocess.run([sys.executable, "-c", CLIENT, hook, url, str(timeout), str(attempts)], capture_output=True,
                          text=True, timeout=60, check=True)
    *printed, taken = done.stdout.splitlines()
    return printed, json.loads(taken)


@pytest.mark.parametrize("hook, error, seconds, requests", [
    # The deadline cannot hold without its hook: said at once, nothing sent.
    ("refuses-hooks", "cannot keep the deadline of REQUEST_TIMEOUT: another audit hook refused this module's audit "
                      "hook (sys.addaudithook)", 0.5, 0),
    # The deadline passes between the connect event and the connect: the socket is shut down once connected.
    ("slow-connect", "no complete reply within 0.5 s", 0.5 + 0.3 + 0.5, 1),
])
def test_the_deadline_holds_whatever_audit_hooks_do(raw_service, hook, error, seconds, requests):
    service = raw_service(reply_head(b"Content-Length: 1000") + OK_BODY, trickle=True)
    printed, taken = run_client(service.url, hook)
    assert printed == [f"send request to url[{service.url}] failed with exception[{error}]"]
    assert taken["reply"] == "None" and taken["seconds"] < seconds
    assert len(service.requests) == requests


# 806 bytes that decode, through two gzip layers, to 512 MiB.
BOMB = gzip_of(gzip_of(bytes(4 << 20)) * 128)


@pytest.mark.no_sanitize(reason="a reply that decodes to 512 MiB")
def test_a_compressed_reply_is_refused_not_decoded(raw_service):
    service = raw_service(reply_head(b"Content-Encoding: gzip, gzip", b"Content-Length: %d" % len(BOMB)) + BOMB)
    printed, taken = run_client(service.url, timeout=1.0)
    assert printed == [f"send request to url[{service.url}] failed with exception[reply in a content coding that "
                       "was not asked for (Content-Encoding: gzip, gzip)]"]
    assert taken["reply"] == "None" and taken["seconds"] < 1.0 + 1 and taken["growth_mib"] < 64


def redirected(status, location):
    return "reply %d redirects to %s; give the result service's final URL" % (status, location)


# What a redirect's body is: (headers, body, 64 KiB blocks sent after it).
REDIRECT_BODIES = {
    "gzip-bomb": ((b"Content-Encoding: gzip, gzip", b"Content-Length: %d" % len(BOMB)), BOMB, 0),
    "large": ((b"Content-Length: 400000000",), b"", 1024),  # 64 MiB sent of the 400 MB declared
    "loop": ((b"Content-Length: 0",), b"", 0),
}


@pytest.mark.parametrize("body", REDIRECT_BODIES)
@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_a_redirect_fails_the_attempt_with_its_body_unread(raw_service, status, body):
    # The redirect points back at the same URL: a client that followed it would loop.
    headers, content, flood = REDIRECT_BODIES[body]
    service = raw_service(b"", flood=flood)
    service.reply = reply_head(b"Location: " + service.url.encode(), *headers, status=status) + content
    printed, taken = run_client(service.url, timeout=1.0, attempts=2)
    error = redirected(status, service.url)
    assert printed == [f"send request to url[{service.url}] failed with exception[{error}]"] * 2
    assert taken["reply"] == "None" and taken["seconds"] < 2 * 1.0 and taken["growth_mib"] < 16
    assert len(service.requests) == 2


@pytest.mark.parametrize("status, location", [(307, True), (303, True), (300, False), (304, False)])
def test_the_result_goes_to_no_host_but_the_one_named(raw_service, capsys, status, location):
    elsewhere = raw_service(reply_head(b"Content-Length: 22") + OK_BODY)
    named = raw_service(reply_head(*[b"Location: " + elsewhere.url.encode()] * location, status=status))
    with pytest.raises(SystemExit) as exited:
        pk.write_back_result({"policy": [0.5]}, conf(named.url.split("/")[2]))
    assert exited.value.code == 1
    error = (redirected(status, elsewhere.url) if location else
             "reply %d redirects without a Location header; give the result service's final URL" % status)
    printed = capsys.readouterr().out.splitlines()
    assert printed == [f"send request to url[{named.url}] failed with exception[{error}]"] * 3
    assert len(named.requests) == 3 and elsewhere.requests == []


@pytest.mark.parametrize("bad, message", [
    ('{"training_iteration": 3,', "Expecting property name enclosed in double quotes: line 3 column 26"),
    ("", "Expecting value: line 3 column 1"),
])
def test_a_decode_error_names_the_result_file_and_its_line(tmp_path, reading, bad, message):
    root = make_run(tmp_path / "run", {"RayModel_1": [line(1, 1, P), line(2, 1, P), bad, line(4, 1, P)]},
                    {1: [exploit(1, 1, 1, P, P)]})
    path = root / "RayModel_1" / "result.json"
    with pytest.raises(json.JSONDecodeError) as raised:
        pk.trace_trial_sched(str(root), schedule_epoch=1)
    assert str(raised.value) == "%s of %r" % (message, str(path))
    assert (raised.value.lineno, raised.value.doc.rstrip("\n")) == (3, bad)


def test_the_own_files_replace_a_link_and_a_trace_that_is_no_regular_file_is_refused(tmp_path):
    root = make_run(tmp_path / "run", {"RayModel_1": [line(1, 1, P)]}, {1: [exploit(1, 1, 1, P, P)]})
    outside = tmp_path / "outside.txt"
    outside.write_text("kept")
    (root / "pbt_1_result_trace.csv").symlink_to(outside)
    (root / "plimso_config.json").symlink_to(outside)
    pk.trace_trial_sched(str(root), schedule_epoch=1)
    pk.trial_result("document").dump_best_policy(str(root))
    assert outside.read_text() == "kept"
    assert traces(root) == {"pbt_1_result_trace.csv": "training_iteration,val_acc\n1,1\n"}
    assert not (root / "plimso_config.json").is_symlink()
    assert (root / "plimso_config.json").read_text() == "document"
    # A path the caller names is written as open() writes it.
    named = tmp_path / "named.json"
    named.symlink_to(outside)
    pk.trial_result("document").dump_best_policy(str(named))
    assert named.is_symlink() and outside.read_text() == "document"

    (root / "pbt_2_result_trace.csv").symlink_to("/dev/zero")
    with pytest.raises(OSError, match=r"^\[Errno 22\] not a regular file: '.*/pbt_2_result_trace\.csv'$"):
        pk.get_best_policy(str(root))
