import copy
import http
import importlib
import json
import logging
import math
import subprocess
import sys

import numpy as np
import pytest

import reference
from vexmora.plimso.transform.ops import utils as ops_utils
from vexmora.plimso.utils import policykit as pk

DEFAULT_VALUES = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]
LOGGER = "vexmora.plimso.utils.policykit"


def entry(name, prob, mag, prob_type="choice", mag_type="choice"):
    return {"name": name, "prob": {"htype": prob_type, "value": prob},
            "magtitude": {"htype": mag_type, "value": mag}}


# ---------------------------------------------------------------- module load

def test_module_attributes():
    assert pk.parse_log is ops_utils.parse_log
    assert pk.logger is logging.getLogger(LOGGER)
    assert pk.logger.handlers == [] and pk.logger.level == logging.NOTSET


@pytest.mark.no_sanitize(reason="starts a fresh interpreter")
@pytest.mark.parametrize("setup, missing", [
    ("sys.modules['vexmora.plimso.transform.ops.utils'] = types.ModuleType('x')", "parse_log"),
    ("sys.modules['vexmora.plimso.transform.ops.utils'] = None", "vexmora.plimso.transform.ops.utils"),
])
def test_load_fails_with_import_error_without_parse_log(setup, missing):
    # the extension's loader reports the failed import as the cause of its own ImportError
    code = ("import sys, types\n" + setup + "\n"
            "try:\n    import vexmora.plimso.utils.policykit\n"
            "except ImportError as e:\n    print(isinstance(e.__cause__, ImportError), e.__cause__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("True") and missing in out


def test_names_are_looked_up_on_the_module_imported_now(monkeypatch, tmp_path, caplog):
    # Importing the module afresh gives a new module object that shares the
    # functions; a name replaced on the module now in sys.modules must be seen.
    import vexmora.plimso.utils as package
    monkeypatch.setattr(package, "policykit", pk)
    monkeypatch.delitem(sys.modules, LOGGER)
    fresh = importlib.import_module(LOGGER)
    assert fresh is not pk
    calls = []
    monkeypatch.setattr(fresh, "parse_log", lambda path, epochs: calls.append(path) or ([], []))
    log = tmp_path / "pbt_policy_00001.txt"
    log.write_text("")
    with pytest.raises(IndexError):
        fresh.pba_convert_user_policy(1, str(log), 5)
    assert calls == [str(log)]
    monkeypatch.setattr(fresh, "logger", logging.getLogger("elsewhere"))
    caplog.set_level(logging.DEBUG)
    fresh.parse_user_policy_schedule({"schedule": []}, 0)
    assert [r.name for r in caplog.records] == ["elsewhere"]


# ------------------------------------------------------ convert_operator_space

def test_names_become_default_entries_with_distinct_lists():
    space = ["Rotate", "Cutout"]
    operators, result = pk.convert_operator_space(space)
    assert result is space and operators == ["Rotate", "Cutout"]
    assert space == [entry("Rotate", DEFAULT_VALUES, DEFAULT_VALUES), entry("Cutout", DEFAULT_VALUES, DEFAULT_VALUES)]
    lists = [e[k]["value"] for e in space for k in ("prob", "magtitude")]
    assert len({id(v) for v in lists}) == 4
    for values in lists:
        assert [type(v) for v in values] == [int] + [float] * 9 + [int]
    assert [list(e) for e in space] == [["name", "prob", "magtitude"]] * 2
    assert list(space[0]["prob"]) == ["htype", "value"]


def test_map_entries_are_kept_and_choice_lists_sorted_in_place():
    prob, mag = [0.5, 0.1, 0.9], [3, 1, 2]
    mapped = entry("Color", prob, mag, mag_type="uniform")
    name = ["odd", "name"]
    space = [mapped, name]
    operators, _ = pk.convert_operator_space(space)
    assert space[0] is mapped and mapped["prob"]["value"] is prob
    assert prob == [0.1, 0.5, 0.9] and mag == [3, 1, 2]
    # a bare element that is not a text: operators holds a deep copy, the entry the element itself
    assert operators == ["Color", ["odd", "name"]] and operators[1] is not name
    assert space[1]["name"] is name

    other = entry("Shear", [2, 1], [0.3, 0.2], prob_type="range")
    pk.convert_operator_space([other])
    assert other["prob"]["value"] == [2, 1] and other["magtitude"]["value"] == [0.2, 0.3]


@pytest.mark.parametrize("space", [[], None, ("Rotate", "Cutout"), "Rotate"])
def test_convert_refuses_empty_and_non_lists(space):
    before = copy.deepcopy(space)
    with pytest.raises(AssertionError) as info:
        pk.convert_operator_space(space)
    assert info.value.args == ()
    assert space == before


@pytest.mark.parametrize("bad, error", [
    ({"prob": {"htype": "choice", "value": [1]}, "magtitude": {"htype": "choice", "value": [1]}}, KeyError),
    ({"name": "a", "magtitude": {"htype": "choice", "value": [1]}}, KeyError),
    ({"name": "a", "prob": {"value": [1]}, "magtitude": {"htype": "choice", "value": [1]}}, KeyError),
    ({"name": "a", "prob": {"htype": "choice"}, "magtitude": {"htype": "choice", "value": [1]}}, KeyError),
    (entry("a", [1, "x"], [1]), TypeError),
    (entry("a", (2, 1), [1]), AttributeError),
])
def test_convert_entry_errors(bad, error):
    with pytest.raises(error):
        pk.convert_operator_space(["Rotate", bad])


def test_convert_and_is_url_are_positional_only():
    with pytest.raises(TypeError):
        pk.convert_operator_space(operator_space=["Rotate"])
    with pytest.raises(TypeError):
        pk.is_url(path="http://x")


# ------------------------------------------------------- automl_proto_analyze

def test_repeated_space_is_independent_deep_copies():
    caller_space = ["Rotate", "Cutout"]
    proto = {"operator_space": caller_space, "operators_repeat": 2, "plimso_mode": "FastAA"}
    result = pk.automl_proto_analyze(proto)
    assert result is proto
    assert list(proto) == ["operator_space", "operators_repeat", "plimso_mode", "operators", "hp_policy"]
    assert proto["operators"] == ["Rotate", "Cutout", "Rotate", "Cutout"]
    assert proto["operators_repeat"] == 1 and len(proto["hp_policy"]) == 8
    space = proto["operator_space"]
    assert space is not caller_space and space[:2] == caller_space == space[2:]
    assert all(a is not b for a in space for b in caller_space)
    space[0]["prob"]["value"].append(2)
    assert space[2]["prob"]["value"] == DEFAULT_VALUES and caller_space[0]["prob"]["value"] == DEFAULT_VALUES


class Level:
    """A value that copy.deepcopy copies through its reduce protocol."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Level) and other.value == self.value


def test_repeats_keep_sharing_within_a_copy_like_deepcopy():
    shared, inner = [0.3, 0.1], [2]
    level = Level(inner)
    # sharing before, through and after objects that only copy.deepcopy knows how to copy
    space = [entry("a", shared, shared), entry("b", [level], [np.float64(0.5)]),
             entry("c", shared, inner), entry("d", [level], [1])]
    proto = {"operator_space": space, "operators_repeat": 3, "plimso_mode": "FastAA", "static_init": True}
    pk.automl_proto_analyze(proto)
    got = proto["operator_space"]
    assert got == copy.deepcopy(space) * 3
    for k in range(3):
        a, b, c, d = got[4 * k:4 * k + 4]
        assert a["prob"]["value"] is a["magtitude"]["value"] is c["prob"]["value"] is not shared
        copied_level = b["prob"]["value"][0]
        assert copied_level is d["prob"]["value"][0] is not level
        assert copied_level.value is c["magtitude"]["value"] is not inner
        assert type(b["magtitude"]["value"][0]) is np.float64
    assert got[0]["prob"]["value"] is not got[4]["prob"]["value"]


def test_repeat_zero_gives_empty_lists():
    proto = {"operator_space": ["Rotate"], "operators_repeat": 0, "plimso_mode": "PBA"}
    pk.automl_proto_analyze(proto)
    assert proto["operators"] == proto["operator_space"] == proto["hp_policy"] == proto["hp_policy_index"] == []


@pytest.mark.parametrize("init, expected", [({}, 0.5), ({"policy_init_value": 7.9}, 0.7),
                                            ({"policy_init_value": "3"}, 0.3), ({"policy_init_value": 0}, 0.0)])
def test_static_initial_policy(init, expected):
    proto = {"operator_space": ["Rotate", "Cutout"], "static_init": True, "plimso_mode": "PBA", **init}
    pk.automl_proto_analyze(proto)
    assert proto["hp_policy"] == [expected] * 4
    assert all(type(v) is np.float64 for v in proto["hp_policy"])
    assert proto["hp_policy_index"] == [round(expected * 10)] * 4


def test_seeded_random_policy_matches_numpy_draws():
    n = 7
    np.random.seed(1234)
    reference = [np.random.randint(0, 11) for _ in range(2 * n)]
    after = np.random.randint(0, 1 << 30)
    np.random.seed(1234)
    proto = {"operator_space": [f"op{i}" for i in range(n)], "plimso_mode": "PBA"}
    pk.automl_proto_analyze(proto)
    assert list(proto["hp_policy"]) == list(np.array(reference, dtype=np.float64) / 10.0)
    assert all(type(v) is np.float64 for v in proto["hp_policy"])
    # with default lists the index of k/10 is k (0.0 finds the integer 0, 1.0 the integer 1)
    assert proto["hp_policy_index"] == reference
    # the generator advanced by exactly one draw per value
    assert np.random.randint(0, 1 << 30) == after


def test_random_draws_come_from_numpy_random_randint(monkeypatch):
    calls = []

    def fake(low, high):
        calls.append((low, high))
        return len(calls) % 11

    monkeypatch.setattr(np.random, "randint", fake)
    proto = {"operator_space": ["a", "b"], "plimso_mode": "FastAA"}
    pk.automl_proto_analyze(proto)
    assert calls == [(0, 11)] * 4 and proto["hp_policy"] == [0.1, 0.2, 0.3, 0.4]


def test_fastaa_adds_no_index_and_keeps_a_callers_one():
    proto = {"operator_space": ["a"], "plimso_mode": "FastAA", "hp_policy_index": "mine"}
    pk.automl_proto_analyze(proto)
    assert proto["hp_policy_index"] == "mine"


def test_pba_with_user_choice_list_depends_on_the_draws(monkeypatch):
    draws = iter([2, 5, 2, 3])
    monkeypatch.setattr(np.random, "randint", lambda low, high: next(draws))
    ok = {"operator_space": [entry("a", [0.5, 0.2], [0.5, 0.2])], "plimso_mode": "PBA"}
    pk.automl_proto_analyze(ok)
    assert ok["hp_policy_index"] == [0, 1]
    bad = {"operator_space": [entry("a", [0.5, 0.2], [0.5, 0.2])], "plimso_mode": "PBA"}
    with pytest.raises(ValueError, match="0.3 is not in list"):
        pk.automl_proto_analyze(bad)
    assert bad["hp_policy"] == [0.2, 0.3] and "hp_policy_index" not in bad


def test_out_of_list_static_value():
    fast = {"operator_space": ["a"], "static_init": 1, "policy_init_value": 12, "plimso_mode": "FastAA"}
    assert pk.automl_proto_analyze(fast)["hp_policy"] == [1.2, 1.2]
    pba = dict(fast, operator_space=["a"], plimso_mode="PBA")
    with pytest.raises(ValueError):
        pk.automl_proto_analyze(pba)
    assert pba["hp_policy"] == [1.2, 1.2]


@pytest.mark.parametrize("run_mode, local_init, error, message", [
    ("local", True, AssertionError, "run_mode:local must not use local policy init"),
    ("local", None, NotImplementedError, None),
    ("ray", 0, NotImplementedError, None),
])
def test_local_initialisation_rule(run_mode, local_init, error, message):
    caller_space = ["Rotate"]
    proto = {"operator_space": caller_space, "operators_repeat": 2, "plimso_mode": "PBA"}
    if local_init is not True:
        proto["local_init"] = local_init
    with pytest.raises(error) as info:
        pk.automl_proto_analyze(proto, run_mode)
    assert info.value.args == (() if message is None else (message,))
    # the earlier steps stay done
    assert caller_space[0]["name"] == "Rotate"
    assert proto["operators"] == ["Rotate", "Rotate"] and proto["operators_repeat"] == 1
    assert "hp_policy" not in proto


@pytest.mark.parametrize("proto, error", [
    ({}, KeyError),
    ({"operator_space": ["a"], "operators_repeat": 2.0, "plimso_mode": "PBA"}, TypeError),
    ({"operator_space": ["a"], "static_init": True, "policy_init_value": "x", "plimso_mode": "PBA"}, ValueError),
    ({"operator_space": ["a"], "static_init": True, "policy_init_value": None, "plimso_mode": "PBA"}, TypeError),
    ({"operator_space": ["a"]}, KeyError),
    ({"operator_space": [{"name": "a", "prob": {"htype": "range"}, "magtitude": {"htype": "range"}}],
      "plimso_mode": "PBA"}, KeyError),
])
def test_preparation_errors(proto, error):
    with pytest.raises(error):
        pk.automl_proto_analyze(proto, run_mode="ray")


@pytest.mark.parametrize("call", [
    lambda: pk.automl_proto_analyze({"operator_space": ["a"], "operators_repeat": 2**62, "plimso_mode": "PBA"}),
    lambda: pk.parse_user_policy_schedule({"schedule": [stretch(0, 10**30, 1, 2)]}, 10),
    lambda: pk.parse_user_policy_schedule({"schedule": [stretch(0, 2**62, 1, 2), stretch(0, 2**62, 1, 2)]}, 10),
])
def test_sizes_beyond_memory_fail_at_once(call):
    with pytest.raises(MemoryError):
        call()


def test_missing_mode_fails_after_the_policy_is_stored():
    proto = {"operator_space": ["a"]}
    with pytest.raises(KeyError, match="plimso_mode"):
        pk.automl_proto_analyze(proto)
    assert len(proto["hp_policy"]) == 2


# -------------------------------------------------- locate_policy_value, is_url

def test_locate_policy_value():
    space = [entry("a", [0, 0.5, 0.5], [1, 2, 2]), entry("b", (3, 4), [7])]
    assert pk.locate_policy_value([0.5, 2, 4.0, 7, "ignored"], space) == [1, 1, 1, 0]
    with pytest.raises(IndexError):
        pk.locate_policy_value([0.5, 2, 4.0], space)
    with pytest.raises(ValueError):
        pk.locate_policy_value([0.4, 2], space[:1])
    with pytest.raises(KeyError):
        pk.locate_policy_value([1, 1], [{"prob": {"htype": "choice"}}])


@pytest.mark.parametrize("path, expected", [
    ("http://host/x", True), ("https://host/x", True), ("HTTP://host", False), ("Https://host", False),
    ("ftp://host", False), ("/data/http://", False), ("", False),
])
def test_is_url(path, expected):
    assert pk.is_url(path) is expected


@pytest.mark.parametrize("path, error", [(None, AttributeError), (b"http://x", TypeError), (3, AttributeError)])
def test_is_url_needs_text(path, error):
    with pytest.raises(error):
        pk.is_url(path)


# --------------------------------------------------------- policy documents

class Record:
    def __init__(self, old_config):
        self.old_config = old_config


@pytest.fixture
def log_file(tmp_path):
    path = tmp_path / "pbt_policy_00003.txt"
    path.write_text("")
    return str(path)


@pytest.fixture
def fake_log(monkeypatch):
    """Makes parse_log return the given (schedule, records) and records its calls."""
    calls = []

    def install(schedule, operators=("a", "b"), task_config=None):
        records = [Record({"task_config": task_config or {}, "search_space": {"operators": list(operators)}})]

        def parse_log(path, schedule_epoch):
            calls.append((path, schedule_epoch))
            return schedule, records
        monkeypatch.setattr(pk, "parse_log", parse_log)
        return records
    install.calls = calls
    return install


def test_pba_document_text_byte_for_byte(log_file, fake_log, capsys):
    p, q = [0.1, 3, 0.5, 7.0], [1, 0.25, 0.0, 9]
    fake_log([(3, p), (2, q)])
    text = pk.pba_convert_user_policy(4, log_file, 5)
    assert fake_log.calls == [(log_file, 5)]
    assert capsys.readouterr().out == f"policy:{[(3, p), (2, q)]}\n"
    assert text == """{
    "plimso_mode": "PBA",
    "schedule": [
        {
            "start_epoch": 0,
            "end_epoch": 2,
            "config": [
                {
                    "name": "a",
                    "prob": 0.1,
                    "magtitude": 3
                },
                {
                    "name": "b",
                    "prob": 0.5,
                    "magtitude": 7.0
                }
            ]
        },
        {
            "start_epoch": 3,
            "end_epoch": 4,
            "config": [
                {
                    "name": "a",
                    "prob": 1,
                    "magtitude": 0.25
                },
                {
                    "name": "b",
                    "prob": 0.0,
                    "magtitude": 9
                }
            ]
        }
    ],
    "operators": [
        "a",
        "b"
    ],
    "schedule_epoch": 5,
    "best_trial_num": 4,
    "task_type": "classifier"
}"""


@pytest.mark.parametrize("schedule, operators, task_config, kwargs", [
    ([], ("a", "b"), {}, {}),
    ([(0, [0.1, 0.2, 0.3, 0.4]), (4, [0.5, 0.6, 0.7, 0.8, 0.9, 1.0])], ("a", "b"), {}, {}),
    ([(2, [1e-05, 1e16, -0.0, 123456789.125])], ("Dreh\u00fcng", "\u526a\u5207"), {"task_type": "detector"},
     {"task_type": "classifier"}),
    ([(50, (0.3, 0.7))], ["x\"y\\z\n\t\x01"], {}, {"task_type": "detector", "algo_name": "FastAA"}),
])
def test_pba_document_matches_json_encoder(log_file, fake_log, capsys, schedule, operators, task_config, kwargs):
    records = fake_log(schedule, operators, task_config)
    text = pk.pba_convert_user_policy(7, log_file, 50, **kwargs)
    assert text == reference.pba_policy_document(7, schedule, records, 50, **kwargs)


def test_pba_document_from_a_policy_log(tmp_path, capsys):
    def conf(policy):
        return {"task_config": {"task_type": "detector"},
                "search_space": {"operators": ["Rotate", "Cutout"], "hp_policy": policy}}
    lines = [["00003", "00001", 4, 4, conf([0.1, 0.2, 0.3, 0.4]), conf([0.5, 0.6, 0.7, 0.8])],
             ["00003", "00002", 9, 10, conf([0.5, 0.6, 0.7, 0.8]), conf([0.9, 1.0, 0.0, 0.1])]]
    path = tmp_path / "pbt_policy_00003.txt"
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))
    schedule, records = ops_utils.parse_log(str(path), 12)
    assert schedule == [(4, [0.1, 0.2, 0.3, 0.4]), (6, [0.5, 0.6, 0.7, 0.8]), (2, [0.9, 1.0, 0.0, 0.1])]
    assert [r.target_trial_name for r in records] == ["00003", "00003"]
    assert records[1].clone_trial_epochs == 10
    text = pk.pba_convert_user_policy(3, str(path), 12)
    assert text == reference.pba_policy_document(3, schedule, records, 12)
    assert json.loads(text)["schedule"][-1]["end_epoch"] == 11


@pytest.mark.parametrize("res_txt", [None, "", "missing.txt", "."])
def test_pba_needs_an_existing_file(tmp_path, monkeypatch, fake_log, res_txt):
    monkeypatch.chdir(tmp_path)
    fake_log([])
    with pytest.raises(AssertionError) as info:
        pk.pba_convert_user_policy(1, res_txt, 50)
    assert info.value.args == (f"txt:{res_txt} is not exist",)
    assert fake_log.calls == []


@pytest.mark.parametrize("result, error", [
    (([], [], []), ValueError),
    (([], []), IndexError),
    (([], [object()]), AttributeError),
    (([], [Record({"search_space": {"operators": []}})]), KeyError),
    (([], [Record({"task_config": {}, "search_space": {}})]), KeyError),
    (([(1, [0.1, 0.2, 0.3])], [Record({"task_config": {}, "search_space": {"operators": ["a", "b"]}})]), IndexError),
    (([(1,)], [Record({"task_config": {}, "search_space": {"operators": []}})]), ValueError),
])
def test_pba_bad_log_content(log_file, monkeypatch, capsys, result, error):
    monkeypatch.setattr(pk, "parse_log", lambda path, epochs: result)
    with pytest.raises(error):
        pk.pba_convert_user_policy(1, log_file, 50)


def test_pba_unrepresentable_value(log_file, fake_log, capsys):
    fake_log([(1, [np.int64(1), 0.5])], operators=["a"])
    with pytest.raises(TypeError, match="^Object of type int64 is not JSON serializable$"):
        pk.pba_convert_user_policy(1, log_file, 50)


JSON_VALUES = [
    [],
    {},
    [[{"op": "Rotate", "p": 0.5, "lvl": 3}, {"op": "Cutout", "p": 1.0, "lvl": 0}], [[], {}]],
    {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "tiny": 5e-324, "big": 1e300, "int": 10**30,
     "neg": -7, "bools": [True, False, None]},
    {7: "int key", 2.5: "float key", True: "t", None: "n", "\u00e9\u4e2d\U0001f600": "\x7f\x1f\u2028"},
    ("tu", ("ple",)),
    {"surrogate": "a\udc80b"},
    [np.float64(0.1), http.HTTPStatus.OK],
]


@pytest.mark.parametrize("user_policy", JSON_VALUES)
def test_fastaa_document_matches_json_encoder(user_policy):
    text = pk.fastaa_convert_user_policy(["Rotate", "\u00fc"], user_policy, task_type="detector")
    assert text == reference.fastaa_policy_document(["Rotate", "\u00fc"], user_policy, task_type="detector")


def test_fastaa_document_defaults():
    assert pk.fastaa_convert_user_policy([], []) == (
        '{\n    "plimso_mode": "FastAA",\n    "schedule": [],\n    "operators": [],\n'
        '    "task_type": "classifier"\n}')


def circular():
    loop = []
    loop.append(loop)
    return loop


@pytest.mark.parametrize("user_policy, error", [
    ({1, 2}, TypeError), ({(1, 2): 3}, TypeError), (np.float32(0.5), TypeError), (circular(), ValueError),
])
def test_fastaa_unrepresentable_values_fail_like_the_json_encoder(user_policy, error):
    with pytest.raises(error) as ours:
        pk.fastaa_convert_user_policy(["a"], user_policy)
    with pytest.raises(error) as theirs:
        json.dumps(user_policy, indent=4, ensure_ascii=False)
    assert str(ours.value) == str(theirs.value)


# ------------------------------------------------------- schedule expansion

def stretch(start, end, *values):
    config = [{"name": f"op{i}", "prob": values[2 * i], "magtitude": values[2 * i + 1]}
              for i in range(len(values) // 2)]
    item = {"config": config}
    if start is not None:
        item["start_epoch"] = start
    if end is not None:
        item["end_epoch"] = end
    return item


def pba_document(schedule_epoch, *stretches):
    return {"plimso_mode": "PBA", "schedule": list(stretches), "operators": ["op0", "op1"],
            "schedule_epoch": schedule_epoch, "best_trial_num": 1, "task_type": "classifier"}


TWO_STRETCHES = (stretch(0, 9, 0.1, 1, 0.2, 2), stretch(10, 49, 0.3, 3, 0.4, 4))


@pytest.mark.parametrize("document, train_epochs, lengths", [
    (pba_document(50, *TWO_STRETCHES), None, [10, 40]),
    (pba_document(50, *TWO_STRETCHES), 100, [20, 80]),
    (pba_document(50, *TWO_STRETCHES), 75, [15, 60]),
    (pba_document(50, *TWO_STRETCHES), "100", [20, 80]),
    (pba_document(20, stretch(0, 4, 1, 2, 3, 4), stretch(5, 9, 5, 6, 7, 8)), None, [5, 15]),
    (pba_document(50, stretch(None, None, 1, 2, 3, 4)), None, [51]),
    (pba_document(6, stretch(0, 2, 1, 2, 3, 4), stretch(3, 5, 5, 6, 7, 8)), 9, [4, 5]),
    (pba_document(10, stretch(0, 11, 1, 2, 3, 4), stretch(5, 4, 5, 6, 7, 8)), None, [12, 0]),
    (pba_document(10, stretch(0, 2, 1, 2, 3, 4), stretch(8, 4, 5, 6, 7, 8)), None, [3, 7]),
])
def test_worked_expansions(document, train_epochs, lengths):
    policies = [[v for c in s["config"] for v in (c["prob"], c["magtitude"])] for s in document["schedule"]]
    result = pk.parse_user_policy(document, train_epochs)
    assert result is document and list(document)[-1] == "hp_policy"
    expanded = document["hp_policy"]
    assert expanded == [p for p, n in zip(policies, lengths) for _ in range(n)]
    multiplier = 1 if train_epochs is None else float(train_epochs) / document["schedule_epoch"]
    assert expanded == reference.parse_user_policy_schedule(document, document["schedule_epoch"], multiplier)
    # one shared list object per stretch, padding included
    start = 0
    for n in lengths:
        assert len({id(x) for x in expanded[start:start + n]}) <= 1
        start += n


def test_expansion_logs_at_debug_level(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    document = pba_document(20, stretch(0, 4, 1, 2, 3, 4), stretch(5, 9, 5, 6, 7, 8))
    pk.parse_user_policy(document)
    pk.parse_user_policy(document, 30)
    pk.parse_user_policy(pba_document(50, *TWO_STRETCHES))
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [(LOGGER, logging.DEBUG, m) for m in
                       ["len: 10, remaining: 20", "final len 20",
                        "len: 14, remaining: 30.0", "final len 30", "final len 50"]]


def test_shared_stretch_lists_and_recomputation():
    document = pba_document(20, stretch(0, 4, 1, 2, 3, 4), stretch(5, 9, 5, 6, 7, 8))
    first = pk.parse_user_policy(document)["hp_policy"]
    first[0][0] = 99
    assert [p[0] for p in first] == [99] * 5 + [5] * 15
    assert first[5] is first[19]
    second = pk.parse_user_policy(document)["hp_policy"]
    assert second is not first and second[0][0] == 1


@pytest.mark.parametrize("document, train_epochs", [
    (pba_document(50, *TWO_STRETCHES), 0),
    (pba_document(50), 0),
])
def test_zero_training_epochs_give_an_empty_list(caplog, document, train_epochs):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert pk.parse_user_policy(document, train_epochs)["hp_policy"] == []
    assert [r.getMessage() for r in caplog.records] == ["final len 0"]


def test_fastaa_document_keeps_its_schedule():
    schedule = [[{"op": "Rotate"}]]
    document = {"plimso_mode": "FastAA", "schedule": schedule, "hp_policy": "old"}
    assert pk.parse_user_policy(document, "not a number")["hp_policy"] is schedule
    assert list(document) == ["plimso_mode", "schedule", "hp_policy"]


@pytest.mark.parametrize("document, train_epochs, error", [
    ({"schedule": []}, None, KeyError),
    ({"plimso_mode": "pba", "schedule": []}, None, NotImplementedError),
    ({"plimso_mode": "PBA", "schedule_epoch": 50}, None, NotImplementedError),
    ({"plimso_mode": "PBA", "schedule": []}, None, KeyError),
    ({"plimso_mode": "FastAA"}, None, KeyError),
    (pba_document(50, *TWO_STRETCHES), "many", ValueError),
    (pba_document(50, *TWO_STRETCHES), [1], TypeError),
    (pba_document(0, *TWO_STRETCHES), 10, ZeroDivisionError),
    (pba_document(50, [stretch(0, 1, 1, 2)]), None, AttributeError),
    (pba_document(50, {"start_epoch": 0}), None, KeyError),
    (pba_document(50, {"config": [{"prob": 1}]}), None, KeyError),
    (pba_document(50, stretch("0", 9, 1, 2)), None, TypeError),
    (pba_document(50), None, IndexError),
])
def test_expansion_errors_leave_the_document(document, train_epochs, error):
    document["hp_policy"] = "previous"
    before = copy.deepcopy(document)
    with pytest.raises(error):
        pk.parse_user_policy(document, train_epochs)
    assert document == before


def test_parse_user_policy_schedule_directly():
    document = {"schedule": [stretch(0, 1, 1, 2), stretch(2, 3, 3, 4)]}
    assert pk.parse_user_policy_schedule(document, 4) == [[1, 2]] * 2 + [[3, 4]] * 2
    assert pk.parse_user_policy_schedule(policy=document, schedule_epoch=4, multiplier=0.5) == [[1, 2], [3, 4]]
    with pytest.raises(KeyError):
        pk.parse_user_policy_schedule({}, 4)


def test_expansion_matches_reference_on_random_documents():
    rng = np.random.default_rng(7)
    for _ in range(50):
        stretches = [stretch(int(s), int(s + rng.integers(-2, 12)), *rng.random(4).round(2).tolist())
                     for s in rng.integers(0, 40, rng.integers(1, 6))]
        schedule_epoch = int(rng.integers(1, 60))
        multiplier = float(rng.choice([1, 0.5, 1.5, 2.25, 3]))
        document = {"schedule": stretches}
        assert pk.parse_user_policy_schedule(document, schedule_epoch, multiplier) == \
            reference.parse_user_policy_schedule(document, schedule_epoch, multiplier)


# ---------------------------------------------------- averaged display policy

@pytest.mark.parametrize("policy, repeat, expected", [
    ([(1, [4, 7, 6, 2]), (3, [6, 3, 7, 6])], 2, [6.1, 4.0]),
    ([(5, [0.25, 0.5, 0.75, 1.0])], 1, [0.2, 0.0, 0.8, 1.0]),
    ([(2, [0.44, -1.5])], 1, [0.4, -1.0]),
    ([(2, [0.04, -0.5])], 1, [0.0, 0.0]),
    ([(1, list(range(10)))], 3, [3.0, 4.0, 5.0]),
    ([(1, [1, 2, 3])], 4, []),
])
def test_worked_display_policies(policy, repeat, expected):
    result = pk.calculate_show_scheduler(policy, repeat)
    assert result == expected
    assert all(type(v) is float for v in result)


def test_display_policy_matches_numpy_reference():
    rng = np.random.default_rng(3)
    for _ in range(50):
        repeat = int(rng.integers(1, 4))
        length = int(rng.integers(1, 5)) * 2 * repeat + int(rng.integers(0, 2))
        policy = [(int(rng.integers(1, 30)), (rng.random(length) * 10).tolist())
                  for _ in range(rng.integers(1, 6))]
        policy_copy = copy.deepcopy(policy)
        expected = reference.calculate_show_scheduler(policy, repeat)
        assert pk.calculate_show_scheduler(policy, operators_repeat=repeat) == expected
        assert policy == policy_copy


@pytest.mark.parametrize("policy, repeat, error", [
    ([], 2, ValueError),
    ([(1, [1, 2]), (1, [1, 2, 3])], 1, ValueError),
    ([(1, [1, 2], 3)], 1, ValueError),
    ([(1,)], 1, ValueError),
    ([(1, [1, 2])], 0, ZeroDivisionError),
    ([(1, [1, 2])], 1.0, TypeError),
    ([(1, [1, "x"])], 1, TypeError),
    ([(0, [1, 2])], 1, ZeroDivisionError),
    ([(1, [0.5, math.nan])], 1, ValueError),
])
def test_display_policy_errors(policy, repeat, error):
    with pytest.raises(error):
        pk.calculate_show_scheduler(policy, repeat)
