import copy
import os
import subprocess
import sys

import pytest

from vexmora.plimso import algo
from vexmora.plimso.algo.search import FastAA as LocalFastAA
from vexmora.plimso.experiment import experiment
from vexmora.plimso.experiment.experiment import PlimsoExperiment
from vexmora.plimso.utils import confguard

INF = float("inf")


@pytest.fixture
def sections(tmp_path, search_sections):
    """sections(**changes): the caller's five sections of a classification search in tmp_path/ws on two
    processors, half of its data sampled; `changes` as for search_sections."""
    def build(**changes):
        changes = {"resource_config": {"cpu": 2}, "data_config": {"sample": {"sample_ratio": 0.5}}, **changes}
        return search_sections(str(tmp_path / "ws"), **changes)
    return build


def printed_conf(capsys):
    out = capsys.readouterr().out
    assert out.startswith("PlimsoExperiment conf:") and out.endswith("\n") and out.count("\n") == 1
    return out


def test_create_builds_conf_and_prints_it(tmp_path, capsys, sections):
    given = sections()
    before = copy.deepcopy(given)
    fitter = object()
    made = PlimsoExperiment.create(**given, fitter=fitter)
    conf = made.conf
    assert list(conf) == ["algo_config", "task_config", "resource_config", "data_config", "search_space", "fitter"]
    assert printed_conf(capsys) == "PlimsoExperiment conf:{}\n".format(conf)
    # The algorithm section and the search space are the caller's objects; the rest are new maps.
    assert conf["algo_config"] is given["algo_config"]
    assert conf["search_space"] is given["search_space"]
    assert conf["fitter"] is fitter
    for key in ("task_config", "resource_config", "data_config"):
        assert conf[key] is not given[key]
    assert conf["task_config"]["classifier"] is not given["task_config"]["classifier"]
    assert list(conf["task_config"])[:3] == ["run_mode", "workspace", "task_type"]
    assert conf["task_config"]["workspace"] == str(tmp_path / "ws")
    assert conf["resource_config"] == {"gpu": 1, "cpu": 2}
    assert conf["data_config"]["sample"] == {"type": "stratify_sample", "sample_ratio": 0.5, "mode": "static",
                                             "sample_min_num": -1, "sample_max_num": INF,
                                             "sample_nmu_each_class": INF}
    assert given == before
    assert not os.path.exists(tmp_path / "ws")  # nothing is prepared before search or train


def test_create_defaults_and_relative_workspace(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    made = PlimsoExperiment.create({"algo_name": "x", "algo_param": {}}, {"workspace": "a/../ws/"}, {}, {})
    assert made.conf["search_space"] is None and made.conf["fitter"] is None
    assert made.conf["task_config"] == {"run_mode": "ray", "workspace": str(tmp_path / "ws"),
                                        "task_type": "classifier"}
    assert type(made).__name__ == "RayAutoExperiment"
    assert "'search_space': None, 'fitter': None}" in printed_conf(capsys)


def test_checks_run_in_order_on_the_callers_values(monkeypatch, capsys):
    calls = []

    def check(name):
        def run(config):
            calls.append((name, config))
            return {"checked": name, "run_mode": "ray"} if name == "task" else ("checked", name)
        return run

    for name, attribute in (("algo", "check_algo_config"), ("data", "check_data_config"),
                            ("task", "check_task_config"), ("resource", "check_resource_config"),
                            ("search_space", "check_search_space")):
        monkeypatch.setattr(experiment, attribute, check(name))
    monkeypatch.setattr(experiment, "FastAA", lambda **kwargs: "built")

    class Workflow:
        def __init__(self, conf):
            self.conf = conf

    from vexmora.plimso.experiment import tunedrive
    monkeypatch.setattr(tunedrive, "RayAutoExperiment", Workflow)
    made = PlimsoExperiment.create("A", "T", "R", "D", "S", "F")
    assert calls == [("algo", "A"), ("data", "D"), ("task", "T"), ("resource", "R"), ("search_space", "S")]
    assert made.conf == {"algo_config": ("checked", "algo"), "task_config": {"checked": "task", "run_mode": "ray"},
                         "resource_config": ("checked", "resource"), "data_config": ("checked", "data"),
                         "search_space": ("checked", "search_space"), "fitter": "F"}
    assert capsys.readouterr().out == ""  # the workflow class taken from tunedrive at call time


@pytest.mark.parametrize("run_mode", ["local", "Ray", "", None, 1])
def test_other_run_modes_are_not_implemented(sections, capsys, run_mode):
    given = sections()
    given["task_config"]["run_mode"] = run_mode
    with pytest.raises(NotImplementedError) as info:
        PlimsoExperiment.create(**given)
    assert info.value.args == ()
    assert capsys.readouterr().out == ""


def test_first_failing_check_wins(sections, capsys):
    # A sample ratio of 0 fails the data check before the run mode is looked at.
    given = sections(data_config={"sample": {"sample_ratio": 0}})
    given["task_config"]["run_mode"] = "local"
    with pytest.raises(AssertionError):
        PlimsoExperiment.create(**given)
    # The task check (after the data check) never sees its bad workspace.
    given = sections(data_config={"sample": None}, task_config={"workspace": 5})
    with pytest.raises(TypeError, match="not subscriptable"):
        PlimsoExperiment.create(**given)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("algo_name, expected", [
    ("PBA", "PBA"), ("pba", "FastAA"), ("FastAA", "FastAA"), ("fastaa", "FastAA"), ("", "FastAA"),
    (None, "FastAA"), (1, "FastAA"),
])
def test_algorithm_chosen_by_exact_name(sections, capsys, algo_name, expected):
    given = sections(algo_config={"algo_name": algo_name, "algo_param": {"num_samples": 8}})
    made = PlimsoExperiment.create(**given)
    assert type(made.algo) is getattr(algo, expected)
    assert type(made.algo).__name__ == expected
    assert vars(made.algo) == {"num_samples": 8}


def test_algorithm_built_with_keywords_only_and_replaceable(monkeypatch, capsys):
    seen = []

    class Recorder:
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    class Params(dict):
        """A mapping that is not a plain dict is unpacked through its keys, as ** does."""

    monkeypatch.setattr(experiment, "PBA", Recorder)
    made = PlimsoExperiment({"algo_config": {"algo_name": "PBA", "algo_param": Params(a=1, b=[2])}})
    assert isinstance(made.algo, Recorder)
    made = PlimsoExperiment(conf={"algo_config": {"algo_name": "PBA", "algo_param": {}}})
    assert seen == [((), {"a": 1, "b": [2]}), ((), {})]


@pytest.mark.parametrize("conf, error, match", [
    ({}, KeyError, "algo_config"),
    ({"algo_config": {"algo_param": {}}}, KeyError, "algo_name"),
    ({"algo_config": {"algo_name": "PBA"}}, KeyError, "algo_param"),
    ({"algo_config": None}, TypeError, "not subscriptable"),
    ({"algo_config": {"algo_name": "PBA", "algo_param": None}}, TypeError,
     r"PBA\(\) argument after \*\* must be a mapping, not NoneType"),
    ({"algo_config": {"algo_name": "x", "algo_param": [("a", 1)]}}, TypeError, "must be a mapping, not list"),
    ({"algo_config": {"algo_name": "x", "algo_param": {1: 2}}}, TypeError, "keywords must be strings"),
    ({"algo_config": {"algo_name": "x", "algo_param": {"a": 1}}}, ValueError, "refused"),
])
def test_constructor_failures_after_the_line(monkeypatch, capsys, conf, error, match):
    class Refusing:
        def __init__(self, **kwargs):
            raise ValueError("refused")

    monkeypatch.setattr(experiment, "FastAA", Refusing)
    with pytest.raises(error, match=match):
        PlimsoExperiment(conf)
    assert capsys.readouterr().out == "PlimsoExperiment conf:{}\n".format(conf)


def test_base_class_steps_are_not_implemented(capsys):
    conf = {"algo_config": {"algo_name": "FastAA", "algo_param": {"k": 1}}}
    made = PlimsoExperiment(conf)
    assert made.conf is conf and vars(made) == {"conf": conf, "algo": made.algo}
    assert type(made.algo) is LocalFastAA
    for call in (made.search, made.train, made._search, made._train):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


def test_search_and_train_call_the_objects_steps(sections, capsys):
    class Experiment(PlimsoExperiment):
        def _search(self):
            return ("searched", self.conf)

        def _train(self):
            return "trained"

    conf = {"algo_config": {"algo_name": "PBA", "algo_param": {}}}
    made = Experiment(conf)
    assert made.search() == ("searched", conf)
    assert made.train() == "trained"
    made._train = lambda: "instance"
    assert made.train() == "instance"
    # create ignores the class it is invoked on.
    assert type(Experiment.create(**sections())).__name__ == "RayAutoExperiment"


def test_class_and_module_face():
    assert PlimsoExperiment.__bases__ == (object,)
    assert PlimsoExperiment.__module__ == "vexmora.plimso.experiment.experiment"
    ops = [k for k in vars(PlimsoExperiment) if not k.startswith("__") or k == "__init__"]
    assert ops == ["__init__", "create", "_search", "search", "_train", "train"]
    assert isinstance(vars(PlimsoExperiment)["create"], classmethod)
    assert "PlimsomentSearch" in PlimsoExperiment.__init__.__doc__
    assert "PlimsomentTransform" in PlimsoExperiment.__init__.__doc__
    assert experiment.PBA is algo.PBA and experiment.FastAA is algo.FastAA
    for name in ("check_task_config", "check_resource_config", "check_data_config", "check_search_space",
                 "check_algo_config"):
        assert getattr(experiment, name) is getattr(confguard, name)


def test_constructor_arguments():
    with pytest.raises(TypeError):
        PlimsoExperiment()
    with pytest.raises(TypeError):
        PlimsoExperiment({}, {})
    with pytest.raises(TypeError):
        PlimsoExperiment.create({}, {}, {})


def test_local_algorithms_keep_their_settings():
    for cls, name in ((algo.PBA, "PBA"), (algo.FastAA, "FastAA")):
        made = cls(num_samples=3, perturbation_interval=1)
        assert type(made).__name__ == name
        assert (made.num_samples, made.perturbation_interval) == (3, 1)
        with pytest.raises(TypeError):
            cls(1)
    from vexmora.plimso.algo.basic import BasicAlgo
    assert BasicAlgo.__module__ == "vexmora.plimso.algo.basic"


LOADING = r"""
import json, os, sys, tempfile
os.environ.pop("RLLIB_TEST_NO_TF_IMPORT", None)
from vexmora.plimso.experiment.experiment import PlimsoExperiment
seen = {"after_import": "vexmora.plimso.experiment.tunedrive" in sys.modules}
ws = tempfile.mkdtemp()
algo = {"algo_name": "PBA", "algo_param": {}}
try:
    PlimsoExperiment.create(algo, {"run_mode": "local", "workspace": ws}, {}, {})
except NotImplementedError:
    pass
seen["after_refused"] = "vexmora.plimso.experiment.tunedrive" in sys.modules
seen["flag_before"] = os.environ.get("RLLIB_TEST_NO_TF_IMPORT")
made = PlimsoExperiment.create(algo, {"workspace": ws}, {}, {})
seen["after_ray"] = "vexmora.plimso.experiment.tunedrive" in sys.modules
seen["flag_after"] = os.environ.get("RLLIB_TEST_NO_TF_IMPORT")
print(json.dumps(seen))
"""


def test_tunedrive_loaded_by_the_first_ray_create_only():
    out = subprocess.run([sys.executable, "-c", LOADING], check=True, capture_output=True, text=True).stdout
    assert out.splitlines()[-1] == ('{"after_import": false, "after_refused": false, "flag_before": null, '
                                    '"after_ray": true, "flag_after": "1"}')


def test_workflow_class_missing_is_an_import_error(sections, monkeypatch, capsys):
    from vexmora.plimso.experiment import tunedrive
    monkeypatch.delattr(tunedrive, "RayAutoExperiment")
    with pytest.raises(ImportError, match="RayAutoExperiment"):
        PlimsoExperiment.create(**sections())
    assert capsys.readouterr().out == ""
