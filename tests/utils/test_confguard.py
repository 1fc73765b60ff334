import copy
import math
import os

import pytest

from vexmora.plimso.utils import confguard as cg

INF = math.inf


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


def test_module_defines_the_six_functions_only():
    public = {n for n in dir(cg) if not n.startswith("__")}
    assert public == {"merge", "check_task_config", "check_resource_config", "check_data_config",
                      "check_algo_config", "check_search_space"}


def test_merge_worked_example():
    source = {"first": {"all_rows": {"fail": "cat", "number": "5"}}}
    dest = {"first": {"all_rows": {"pass": "dog", "number": "1"}}}
    before = copy.deepcopy(source)
    result = cg.merge(source, dest)
    assert result is dest
    assert dest == {"first": {"all_rows": {"pass": "dog", "number": "5", "fail": "cat"}}}
    assert list(dest["first"]["all_rows"]) == ["pass", "number", "fail"]
    assert source == before


def test_merge_copies_maps_and_shares_other_values():
    class Sub(dict):
        pass

    inner = {"x": [1, 2]}
    lst = [3]
    source = {"m": inner, "s": Sub(a=1), "l": lst, "new": {"y": 1}}
    dest = {"m": "plain-replaced?", "l": None, "keep": 0}
    # a map over a plain value: merging into a str fails, as the pure form does
    with pytest.raises((AttributeError, TypeError)):
        cg.merge(source, dest)

    dest = {"l": None, "keep": 0}
    cg.merge(source, dest)
    assert dest["m"] == inner and dest["m"] is not inner
    assert dest["m"]["x"] is inner["x"]
    assert type(dest["s"]) is dict and dest["s"] == {"a": 1}
    assert dest["l"] is lst
    assert list(dest) == ["l", "keep", "m", "s", "new"]


def test_merge_replaces_a_map_by_a_plain_value_and_keeps_empty_map_over_plain():
    dest = {"a": {"b": 1}, "c": 5}
    cg.merge({"a": 7, "c": {}}, dest)
    assert dest == {"a": 7, "c": 5}


class Items:
    """A source that is no dict: merge reads it through its items()."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


class Sink(dict):
    """A destination whose item assignment and setdefault are its own."""

    def __setitem__(self, key, value):
        super().__setitem__(key, ("set", value))

    def setdefault(self, key, default=None):
        return super().setdefault(key, {"made": True})


@pytest.mark.parametrize("source, dest, expected", [
    # Each item is unpacked as `for key, value in source.items()` does: any pair of two.
    (Items([["a", 1], ("b", {"c": 2})]), {}, {"a": 1, "b": {"c": 2}}),
    (Items(iter([("a", 1)])), {"a": 0}, {"a": 1}),
    (Items([]), {"x": 1}, {"x": 1}),
    ({"a": 1, "b": {"c": 2}}, Sink(), {"a": ("set", 1), "b": {"made": True, "c": 2}}),
])
def test_merge_goes_through_the_objects_own_protocols(source, dest, expected):
    assert cg.merge(source, dest) is dest
    assert dest == expected


@pytest.mark.parametrize("pairs, error, message", [
    ([("a", 1, 2)], ValueError, r"too many values to unpack \(expected 2\)"),
    ([("a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_merge_item_unpacking_errors(pairs, error, message):
    with pytest.raises(error, match=message):
        cg.merge(Items(pairs), {})


def test_merge_deep_nesting_is_a_recursion_error_not_a_crash():
    deep = {}
    node = deep
    for _ in range(100000):
        node["k"] = {}
        node = node["k"]
    with pytest.raises(RecursionError):
        cg.merge(deep, {})


def test_task_defaults_are_fresh(in_tmp):
    a = cg.check_task_config({})
    b = cg.check_task_config({})
    assert a == {"run_mode": "ray", "workspace": None, "task_type": "classifier"}
    assert list(a) == ["run_mode", "workspace", "task_type"]
    assert a is not b
    assert cg.check_task_config() == a
    assert cg.check_task_config(None) == a


@pytest.mark.parametrize("workspace, expected", [
    ("ws/sub/../out/", "{cwd}/ws/out"),
    ("./a//b/.", "{cwd}/a/b"),
    ("", ""),
    ("/abs//x/../y/", "/abs/y"),
])
def test_task_workspace_made_absolute(in_tmp, workspace, expected):
    result = cg.check_task_config({"workspace": workspace})
    assert result["workspace"] == expected.format(cwd=in_tmp)


def test_task_workspace_resolved_against_cwd_at_call_time(tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    first = cg.check_task_config({"workspace": "w"})["workspace"]
    monkeypatch.chdir(tmp_path / "two")
    second = cg.check_task_config({"workspace": "w"})["workspace"]
    assert first == os.path.join(str(tmp_path), "one", "w")
    assert second == os.path.join(str(tmp_path), "two", "w")


def test_task_nested_map_is_copied_lists_shared():
    detector = {"epochs": 3, "sizes": [1, 2], "early_stopper": {"reward_attr": "val_map"}}
    caller = {"task_type": "detector", "detector": detector, "model_type": "m.M"}
    before = copy.deepcopy(caller)
    result = cg.check_task_config(caller)
    assert result["detector"] == detector and result["detector"] is not detector
    assert result["detector"]["early_stopper"] is not detector["early_stopper"]
    assert result["detector"]["sizes"] is detector["sizes"]
    result["detector"]["epochs"] = 99
    assert caller == before
    assert list(result) == ["run_mode", "workspace", "task_type", "detector", "model_type"]


@pytest.mark.parametrize("config, exc", [
    ([1, 2], AttributeError),
    ("text", AttributeError),
    ({"workspace": 5}, TypeError),
    ({"workspace": {"a": 1}}, (AttributeError, TypeError)),
])
def test_task_errors(config, exc):
    with pytest.raises(exc):
        cg.check_task_config(config)


def test_task_empty_map_under_plain_default_keeps_default():
    assert cg.check_task_config({"workspace": {}})["workspace"] is None


@pytest.mark.parametrize("config, expected", [
    ({"gpu": 2}, {"gpu": 2, "cpu": 1}),
    ({"cpu": 4, "memory": 8}, {"gpu": 1, "cpu": 4, "memory": 8}),
    ({"gpu": "two"}, {"gpu": "two", "cpu": 1}),
    (None, {"gpu": 1, "cpu": 1}),
])
def test_resource(config, expected):
    assert cg.check_resource_config(config) == expected


def test_resource_shares_nested_maps():
    nested = {"type": "v100"}
    caller = {"gpu": 1, "extra": nested}
    result = cg.check_resource_config(caller)
    assert result["extra"] is nested
    assert caller == {"gpu": 1, "extra": {"type": "v100"}}


@pytest.mark.parametrize("config, exc", [
    (5, TypeError),
    ("ab", ValueError),
    ([("gpu", 2)], AttributeError),
])
def test_resource_errors(config, exc):
    with pytest.raises(exc):
        cg.check_resource_config(config)


def test_data_worked_example(in_tmp):
    caller = {"sample": {"sample_ratio": 0.5}, "label_list": "labels.txt"}
    before = copy.deepcopy(caller)
    result = cg.check_data_config(caller)
    assert result == {
        "train_img_prefix": None, "val_img_prefix": None, "val_ann_file": None,
        "train_ann_file": None, "anno_type": "txt",
        "sample": {"type": "stratify_sample", "sample_ratio": 0.5, "mode": "static",
                   "sample_min_num": -1, "sample_max_num": INF, "sample_nmu_each_class": INF},
        "label_list": "labels.txt",
    }
    assert list(result)[-2:] == ["sample", "label_list"]
    assert result["sample"] is not caller["sample"]
    assert isinstance(result["sample"]["sample_max_num"], float)
    assert caller == before


def test_data_paths_made_absolute(in_tmp):
    result = cg.check_data_config({
        "train_img_prefix": "img/train/", "val_img_prefix": "", "val_ann_file": "../v.txt",
        "train_ann_file": "/abs/./t.txt"})
    assert result["train_img_prefix"] == os.path.join(in_tmp, "img", "train")
    assert result["val_img_prefix"] == ""
    assert result["val_ann_file"] == os.path.join(os.path.dirname(in_tmp), "v.txt")
    assert result["train_ann_file"] == "/abs/t.txt"


def test_data_fresh_defaults_and_empty_sample():
    a, b = cg.check_data_config({}), cg.check_data_config({"sample": {}})
    assert a == b and a["sample"] is not b["sample"]
    assert cg.check_data_config()["sample"]["sample_ratio"] == 1


@pytest.mark.parametrize("ratio", [1, 1.0, 1e-9, 0.5])
def test_data_ratio_accepted(ratio):
    assert cg.check_data_config({"sample": {"sample_ratio": ratio}})["sample"]["sample_ratio"] == ratio


@pytest.mark.parametrize("config, exc", [
    ({"sample": {"sample_ratio": 0}}, AssertionError),
    ({"sample": {"sample_ratio": -0.1}}, AssertionError),
    ({"sample": {"sample_ratio": 1.5}}, AssertionError),
    ({"sample": {"sample_ratio": float("nan")}}, AssertionError),
    ({"sample": {"sample_ratio": "half"}}, TypeError),
    ({"sample": None}, TypeError),
    ({"sample": [1]}, TypeError),
    ({"train_ann_file": 3}, TypeError),
    ([1], AttributeError),
])
def test_data_errors(config, exc):
    before = copy.deepcopy(config)
    with pytest.raises(exc) as info:
        cg.check_data_config(config)
    if exc is AssertionError:
        assert info.value.args == ()
    assert config == before


@pytest.mark.parametrize("check", [cg.check_algo_config, cg.check_search_space])
@pytest.mark.parametrize("value", [None, {"algo_name": "PBA"}, [1]])
def test_identity_checks(check, value):
    assert check(value) is value


def test_identity_checks_default():
    assert cg.check_algo_config() is None and cg.check_search_space() is None
