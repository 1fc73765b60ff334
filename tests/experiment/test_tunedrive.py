import copy
import json
import os
import signal
import subprocess
import sys

import pytest
from PIL import Image

import support
from vexmora.plimso.data import boxprep, labelprep
from vexmora.plimso.experiment import _workspace, experiment, tunedrive
from vexmora.plimso.experiment.experiment import PlimsoExperiment
from vexmora.plimso.experiment.tunedrive import RayAutoExperiment
from vexmora.plimso.utils import callbacks, policykit

class FakeSearch:
    """An algorithm that records its calls; its class name is set per test."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []

    def ray_fit(self, search_spec):
        self.calls.append(("ray_fit", search_spec))
        return "ignored"

    def result_export(self, conf):
        self.calls.append(("result_export", conf))
        return {"best": 1}


@pytest.fixture
def fake_algorithms(monkeypatch):
    """PBA and FastAA of the experiment module replaced by recording fakes."""
    monkeypatch.setattr(experiment, "PBA", type("PBA", (FakeSearch,), {}))
    monkeypatch.setattr(experiment, "FastAA", type("FastAA", (FakeSearch,), {}))


@pytest.fixture
def classification(tmp_path, monkeypatch, search_sections):
    """A tiny classification dataset with relative paths; the caller's five sections."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.txt").write_text("a 0\nb.png 1\nc.jpg 0\nd.jpg 1\n")
    (tmp_path / "val.txt").write_text("v1.jpg 1\nv2.jpg 0\n")
    (tmp_path / "labels.txt").write_text("zero\none\n")
    return search_sections(
        "runs/ws",
        algo_config={"algo_param": {"num_samples": 2}},
        task_config={"classifier": {"epochs": 4, "classifier_type": "multi_labels", "model_yaml": "configs/m.yaml"}},
        resource_config={"cpu": 0.5},
        data_config={"train_img_prefix": "imgs", "val_img_prefix": "imgs", "classifier_type": "single_label"},
        search_space={"static_init": True, "local_init": False, "plimso_mode": "caller's"})


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_classification_search_end_to_end(classification, tmp_path, fake_algorithms, capsys):
    given = classification
    before = copy.deepcopy(given)
    space = given["search_space"]
    made = PlimsoExperiment.create(**given)
    assert type(made) is RayAutoExperiment
    assert made.search() == {"best": 1}
    conf, ws = made.conf, str(tmp_path / "runs" / "ws")
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("PlimsoExperiment conf:") and out[1:] == ["train_total_images:4"]

    # The search spec: key orders, config is conf itself, the local stopper.
    spec = made.search_spec
    assert list(spec) == ["resources_per_trial", "stop", "config", "local_dir", "checkpoint_freq"]
    assert list(spec["resources_per_trial"].items()) == [("cpu", 0.5), ("gpu", 1)]
    assert spec["config"] is conf and spec["local_dir"] == ws and spec["checkpoint_freq"] == 0
    assert type(spec["stop"]) is callbacks.CustomStopper
    assert (spec["stop"].use_early_stopping, spec["stop"].epochs) == (False, 4)
    assert made.algo.calls == [("ray_fit", spec), ("result_export", conf)]
    assert made.algo.calls[0][1] is spec

    # The data step through the real converter: sampled lists in the workspace.
    assert read(os.path.join(ws, "sample_train.txt")) == b"a.jpg 0\nb.png 1\nc.jpg 0\nd.jpg 1\n"
    data = conf["data_config"]
    assert data["classifier_type"] == "multi_labels"
    assert (data["train_ann_file"], data["val_ann_file"]) == (os.path.join(ws, "sample_train.txt"),
                                                              os.path.join(ws, "sample_val.txt"))
    assert data["label_list"] == str(tmp_path / "labels.txt") and data["train_total_images"] == 4

    # The task step.
    task = conf["task_config"]
    assert (task["reward_attr"], task["model_type"]) == ("val_acc", "model_classifer_orvane.ModelClassiferKovrin")
    assert conf["cwd"] == str(tmp_path) and list(conf)[-1] == "cwd"
    assert task["classifier"]["model_yaml"] == str(tmp_path / "configs" / "m.yaml")

    # The search-space step changed the caller's own map; the other sections stayed the caller's.
    assert conf["search_space"] is space
    assert (space["local_init"], space["plimso_mode"]) == (True, "PBA")
    assert space["operators"] == ["Rotate", "Cutout"]
    assert space["hp_policy"] == [0.5] * 4 and space["hp_policy_index"] == [5] * 4
    for key in ("algo_config", "task_config", "resource_config", "data_config"):
        assert given[key] == before[key]


def test_detection_train_end_to_end(tmp_path, monkeypatch, fake_algorithms, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    for name, size in (("1.jpg", (8, 6)), ("2.png", (5, 9))):
        Image.new("RGB", size, (20, 40, 60)).save(tmp_path / "data" / name)
        (tmp_path / "data" / (name[0] + ".xml")).write_text(
            f"<annotation><filename>{name}</filename><size><width>{size[0]}</width><height>{size[1]}</height>"
            "<depth>3</depth></size><object><name>cat</name><difficult>0</difficult><bndbox><xmin>1</xmin>"
            "<ymin>1</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object></annotation>")
    (tmp_path / "labels.txt").write_text("background\ncat\n")
    (tmp_path / "train.txt").write_text("1.jpg 1.xml\n2.png 2.xml\n")
    (tmp_path / "val.txt").write_text("2.png 2.xml\n")
    made = PlimsoExperiment.create(
        {"algo_name": "FastAA", "algo_param": {}},
        {"workspace": "ws", "task_type": "detector",
         "detector": {"epochs": 2, "early_stopper": {"reward_attr": "val_map", "patience": 5}},
         "model_type": "mine", "reward_attr": "mine"},
        {}, {"train_ann_file": "train.txt", "val_ann_file": "val.txt", "label_list": "labels.txt",
             "anno_type": "voc", "delimiter": " ", "train_img_prefix": "data", "val_img_prefix": "data",
             "sample": {"type": "random_sample"}})
    assert made.train() is None
    ws = str(tmp_path / "ws")
    train = json.loads(read(os.path.join(ws, "coco", "instance_coco_sample_train.json")))
    assert [i["file_name"] for i in train["images"]] == ["1.jpg", "2.png"]
    conf = made.conf
    assert conf["data_config"]["train_ann_file"] == os.path.join(ws, "coco", "instance_coco_sample_train.json")
    assert "classifier_type" not in conf["data_config"]
    assert (conf["task_config"]["reward_attr"], conf["task_config"]["model_type"]) == (
        "val_map", "model_detector_ulmest.ModelDetector")
    assert conf["search_space"] is None and "model_yaml" not in conf["task_config"]["detector"]
    stop = made.search_spec["stop"]
    assert (stop.use_early_stopping, stop.reward_attr, stop.epochs, stop.baseline, stop.patience,
            stop.min_delta) == (True, "val_map", 2, 0.1, 5, 0.001)
    assert [c[0] for c in made.algo.calls] == ["ray_fit"]


# ---------------------------------------------------------------------------
# Steps in isolation, on a directly built workflow.

def workflow(tmp_path, task=None, search_space=None, resource=None, algo_name="PBA"):
    conf = {"algo_config": {"algo_name": algo_name, "algo_param": {}},
            "task_config": task if task is not None else {"run_mode": "ray", "workspace": str(tmp_path / "ws"),
                                                          "task_type": "classifier", "classifier": {"epochs": 1}},
            "resource_config": resource if resource is not None else {"gpu": 1, "cpu": 1},
            "data_config": {"sample": None}, "search_space": search_space, "fitter": None}
    return RayAutoExperiment(conf)


@pytest.fixture
def converters(monkeypatch):
    """Both converters of tunedrive replaced by spies."""
    calls = []

    def spy(name):
        def convert(*args, **kwargs):
            calls.append((name, args, kwargs))
            return "ignored"
        return convert

    monkeypatch.setattr(tunedrive, "labelprep_converter", spy("label"))
    monkeypatch.setattr(tunedrive, "boxprep_converter", spy("box"))
    return calls


@pytest.mark.parametrize("settings, data_before, expected", [
    ({"epochs": 1}, {}, "single_label"),
    ({"classifier_type": "multi_labels"}, {}, "multi_labels"),
    ({"classifier_type": "single_label"}, {"classifier_type": "multi_labels"}, "single_label"),
])
def test_data_step_for_classification(tmp_path, converters, fake_algorithms, capsys, settings, data_before,
                                      expected):
    made = workflow(tmp_path, task={"task_type": "classifier", "workspace": "W", "classifier": settings})
    data = made.conf["data_config"]
    data.update(data_before)
    made.convert_data_spec()
    assert data["classifier_type"] == expected
    assert converters == [("label", (), {"workspace": "W", "data_config": data})]
    assert converters[0][2]["data_config"] is data


def test_data_step_for_detection_and_other_types(tmp_path, converters, fake_algorithms, capsys):
    made = workflow(tmp_path, task={"task_type": "detector", "workspace": "W"})
    made.convert_data_spec()
    assert converters == [("box", (), {"workspace": "W", "data_config": {"sample": None}})]
    for task_type in ("Classifier", "segmenter", None):
        made = workflow(tmp_path, task={"task_type": task_type, "workspace": "W", "classifier": {}})
        with pytest.raises(NotImplementedError) as info:
            made.convert_data_spec()
        assert info.value.args == ()
        assert made.conf["data_config"] == {"sample": None}
    assert len(converters) == 1
    made = workflow(tmp_path, task={"task_type": "classifier", "workspace": "W"})
    with pytest.raises(KeyError, match="classifier"):
        made.convert_data_spec()


@pytest.mark.parametrize("task, reward, model", [
    ({"task_type": "classifier", "classifier": {}}, "val_acc", "model_classifer_orvane.ModelClassiferKovrin"),
    ({"task_type": "classifier", "classifier": {}, "model_type": None, "reward_attr": "x"}, "val_acc", None),
    ({"task_type": "classifier", "classifier": {}, "model_type": "m.M"}, "val_acc", "m.M"),
    ({"task_type": "detector", "detector": {}, "model_type": "m.M", "reward_attr": "x"}, "val_map",
     "model_detector_ulmest.ModelDetector"),
])
def test_task_step_reward_and_model(tmp_path, monkeypatch, fake_algorithms, capsys, task, reward, model):
    monkeypatch.chdir(tmp_path)
    made = workflow(tmp_path, task=task)
    made.convert_task_spec()
    assert (task["reward_attr"], task["model_type"]) == (reward, model)
    assert made.conf["cwd"] == str(tmp_path)
    assert "model_yaml" not in task[task["task_type"]]


@pytest.mark.parametrize("model_yaml, expected", [
    ("configs/m.yaml", "{cwd}/configs/m.yaml"),
    ("/etc/m.yaml", "/etc/m.yaml"),
    ("../x/./m.yaml", "{cwd}/../x/./m.yaml"),
    ("", "{cwd}/"),
])
def test_task_step_joins_model_yaml(tmp_path, monkeypatch, fake_algorithms, capsys, model_yaml, expected):
    monkeypatch.chdir(tmp_path)
    task = {"task_type": "detector", "detector": {"model_yaml": model_yaml}}
    workflow(tmp_path, task=task).convert_task_spec()
    assert task["detector"]["model_yaml"] == expected.format(cwd=tmp_path)


def test_task_step_failures(tmp_path, fake_algorithms, capsys):
    task = {"task_type": "classifier", "classifier": {"model_yaml": None}}
    made = workflow(tmp_path, task=task)
    with pytest.raises(TypeError):
        made.convert_task_spec()
    assert task["reward_attr"] == "val_acc" and "model_type" in task and made.conf["cwd"] == os.getcwd()
    task = {"task_type": "other", "other": {}}
    made = workflow(tmp_path, task=task)
    with pytest.raises(NotImplementedError) as info:
        made.convert_task_spec()
    assert info.value.args == () and task == {"task_type": "other", "other": {}} and "cwd" not in made.conf


def test_search_space_step(tmp_path, monkeypatch, fake_algorithms, capsys):
    calls = []
    prepared = {"prepared": True}

    def prepare(*args, **kwargs):
        calls.append((args, kwargs))
        return prepared

    monkeypatch.setattr(tunedrive, "automl_proto_analyze", prepare)
    space = {"local_init": False, "plimso_mode": "PBA"}
    made = workflow(tmp_path, search_space=space, algo_name="any",
                    task={"run_mode": "mode", "task_type": "classifier"})
    made.convert_search_space_spec()
    assert calls == [((space, "mode"), {})] and calls[0][0][0] is space
    assert space == {"local_init": True, "plimso_mode": "FastAA"}
    assert made.conf["search_space"] is prepared
    # Without a search space nothing is read or written.
    made = workflow(tmp_path, task={"task_type": "classifier"})
    made.convert_search_space_spec()
    assert made.conf["search_space"] is None and len(calls) == 1


def test_search_space_step_with_real_preparation_refuses_other_run_modes(tmp_path, fake_algorithms, capsys):
    space = {"operator_space": ["Rotate"]}
    made = workflow(tmp_path, search_space=space, task={"run_mode": "local", "task_type": "classifier"})
    with pytest.raises(AssertionError):
        made.convert_search_space_spec()
    assert space["local_init"] is True and space["plimso_mode"] == "PBA"


@pytest.fixture
def stoppers(monkeypatch):
    built = []

    def record(*args, **kwargs):
        built.append((args, list(kwargs.items())))
        return "stopper"

    monkeypatch.setattr(tunedrive, "CustomStopper", record)
    return built


@pytest.mark.parametrize("settings, keywords", [
    ({"epochs": 7}, [("use_early_stopping", False), ("epochs", 7)]),
    ({"epochs": 7, "early_stopper": None}, [("use_early_stopping", False), ("epochs", 7)]),
    ({"epochs": 7, "early_stopper": {"reward_attr": "val_map"}},
     [("use_early_stopping", True), ("reward_attr", "val_map"), ("epochs", 7), ("baseline", 0.1),
      ("patience", 30), ("min_delta", 0.001)]),
    ({"epochs": 7, "early_stopper": {"reward_attr": "r", "baseline": 0, "patience": 5, "min_delta": 0.5, "x": 1}},
     [("use_early_stopping", True), ("reward_attr", "r"), ("epochs", 7), ("baseline", 0), ("patience", 5),
      ("min_delta", 0.5)]),
])
def test_stop_criterion(tmp_path, stoppers, fake_algorithms, capsys, settings, keywords):
    made = workflow(tmp_path)
    conf = {"task_config": {"task_type": "detector", "detector": settings, "reward_attr": "val_acc"}}
    assert made.get_custom_stopper(conf) == "stopper"
    assert stoppers == [((), keywords)]


@pytest.mark.parametrize("settings, error", [
    ({"epochs": 7, "early_stopper": {}}, KeyError),
    ({"early_stopper": None}, KeyError),
    ({"early_stopper": {"reward_attr": "r"}}, KeyError),
    ({"epochs": 7, "early_stopper": ["reward_attr"]}, AttributeError),
])
def test_stop_criterion_failures(tmp_path, stoppers, fake_algorithms, capsys, settings, error):
    with pytest.raises(error):
        workflow(tmp_path).get_custom_stopper({"task_config": {"task_type": "t", "t": settings}})
    assert stoppers == []


# ---------------------------------------------------------------------------
# The search spec, search and train.

class Quiet(RayAutoExperiment):
    """The workflow with its data and task steps looked up on the object and replaced."""

    def convert_data_spec(self):
        self.conf.setdefault("steps", []).append("data")

    def convert_task_spec(self):
        self.conf.setdefault("steps", []).append("task")


def quiet(tmp_path, workspace, **conf):
    made = Quiet({"algo_config": {"algo_name": "PBA", "algo_param": {}},
                  "task_config": {"workspace": workspace, "task_type": "t", "t": {"epochs": 1}, "run_mode": "ray"},
                  "resource_config": {"cpu": 1, "gpu": 1}, "search_space": None, **conf})
    return made


def test_workspace_created_with_parents(tmp_path, fake_algorithms, capsys):
    ws = tmp_path / "a" / "b" / "c"
    made = quiet(tmp_path, str(ws))
    spec = made.get_search_spec()
    assert ws.is_dir() and made.conf["steps"] == ["data", "task"]
    assert spec["local_dir"] == str(ws) and spec["config"] is made.conf
    (ws / "kept").write_text("x")
    made.get_search_spec()
    assert os.listdir(ws) == ["kept"]


def test_workspace_with_undecodable_name(tmp_path, fake_algorithms, capsys):
    ws = os.path.join(str(tmp_path), os.fsdecode(b"w\xff\xfes"), "deeper")
    quiet(tmp_path, ws).get_search_spec()
    assert os.path.isdir(os.path.join(os.fsencode(tmp_path), b"w\xff\xfes", b"deeper"))


@pytest.mark.parametrize("workspace", ["file", "file/below", ""])
def test_workspace_that_cannot_be_created(tmp_path, monkeypatch, fake_algorithms, capsys, workspace):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("x")
    made = quiet(tmp_path, workspace)
    with pytest.raises(AssertionError) as info:
        made.get_search_spec()
    assert info.value.args == (f"mkdir -p {workspace} error",)
    assert isinstance(info.value.__context__, OSError)
    assert "steps" not in made.conf and sorted(os.listdir(tmp_path)) == ["file"]


def test_workspace_none(tmp_path, fake_algorithms, capsys):
    made = quiet(tmp_path, None)
    for call in (made.get_search_spec, made.train):
        with pytest.raises(AssertionError) as info:
            call()
        assert info.value.args == ("task_config workspace:None should not none",)
    assert "steps" not in made.conf and not hasattr(made, "search_spec")


def test_search_needs_a_search_space_first(tmp_path, fake_algorithms, capsys):
    ws = tmp_path / "ws"
    made = quiet(tmp_path, str(ws))
    with pytest.raises(AssertionError) as info:
        made.search()
    assert info.value.args == () and not ws.exists() and made.algo.calls == []
    assert made.train() is None
    assert [c[0] for c in made.algo.calls] == ["ray_fit"] and ws.is_dir()


def test_spec_failures_keep_earlier_changes(tmp_path, monkeypatch, fake_algorithms, capsys):
    monkeypatch.setattr(tunedrive, "automl_proto_analyze", lambda space, run_mode: space)
    made = quiet(tmp_path, str(tmp_path / "ws"), resource_config={"gpu": 1})
    with pytest.raises(KeyError, match="cpu"):
        made.train()
    # Refused before the first write, when the steps are tried on a copy of conf.
    assert "steps" not in made.conf and not hasattr(made, "search_spec") and not (tmp_path / "ws").exists()

    made = quiet(tmp_path, str(tmp_path / "ws"), search_space={"x": 1})
    made.algo = object()
    with pytest.raises(AttributeError, match="ray_fit"):
        made.search()
    assert made.search_spec["config"] is made.conf
    assert made.conf["search_space"]["plimso_mode"] == "object"  # the class name of whatever algo is


def test_search_runs_each_time_from_conf_as_left(tmp_path, monkeypatch, fake_algorithms, capsys):
    monkeypatch.setattr(tunedrive, "automl_proto_analyze", lambda space, run_mode: dict(space, runs=1))
    made = quiet(tmp_path, str(tmp_path / "ws"), search_space={"x": 1})
    assert made.search() == {"best": 1}
    first = made.search_spec
    made.search()
    assert made.search_spec is not first and made.search_spec["config"] is first["config"]
    assert made.conf["steps"] == ["data", "task"] * 2
    assert [c[0] for c in made.algo.calls] == ["ray_fit", "result_export"] * 2
    assert made.algo.calls[1][1] is made.conf


def test_result_export_on_the_object(tmp_path, fake_algorithms, capsys):
    class Exporting(Quiet):
        def result_export(self):
            return "own"

    made = Exporting({"algo_config": {"algo_name": "PBA", "algo_param": {}},
                      "task_config": {"workspace": str(tmp_path), "task_type": "t", "t": {"epochs": 1},
                                      "run_mode": "ray"},
                      "resource_config": {"cpu": 1, "gpu": 1}, "search_space": {"operator_space": ["Rotate"]}})
    assert made.search() == "own"
    assert RayAutoExperiment.result_export(made) == {"best": 1}


def test_the_workspace_is_held_from_the_data_step_to_the_export(tmp_path, monkeypatch, fake_algorithms, capsys):
    monkeypatch.setattr(tunedrive, "automl_proto_analyze", lambda space, run_mode: space)
    ws = str(tmp_path / "ws")
    refused = []

    def second_search(*args):
        with pytest.raises(ValueError) as info:
            with _workspace.held(ws):
                pass
        refused.append(str(info.value))

    for run in ("search", "train"):
        made = quiet(tmp_path, ws, search_space={"x": 1}, steps=[])
        made.convert_data_spec = second_search
        made.algo.result_export = second_search
        getattr(made, run)()
    assert refused == ["workspace '%s' is in use by another search (process %d); wait for it or choose another "
                       "workspace" % (ws, os.getpid())] * 3
    with _workspace.held(ws):  # free again once the run has ended
        pass


FORKED_BY_THE_HOLDER = """
import os, sys, time
from vexmora.plimso.experiment import _workspace
with _workspace.held(sys.argv[1]):
    child = os.fork()
    if child == 0:
        os.close(1)
        os.close(2)
        time.sleep(60)
        os._exit(0)
print(child)
"""


def test_a_child_forked_by_the_holder_does_not_keep_the_workspace(tmp_path):
    done = support.run_python(FORKED_BY_THE_HOLDER, tmp_path)
    child = int(done.stdout)
    try:
        assert support.running(child)
        with _workspace.held(str(tmp_path)):
            pass
    finally:
        os.kill(child, signal.SIGKILL)


def test_the_local_algorithm_needs_a_search_space(tmp_path, capsys):
    made = quiet(tmp_path, str(tmp_path / "ws"))
    with pytest.raises(ValueError, match="PBA needs a search space"):
        made.train()
    # Refused before the workspace is made or its lock taken.
    assert not hasattr(made, "search_spec") and not (tmp_path / "ws").exists()


# ---------------------------------------------------------------------------
# Loading, the environment flag and the module's face.

FLAG_AT_LOAD = r"""
import importlib.abc, json, os, sys
mode = sys.argv[1]
if mode == "absent":
    os.environ.pop("RLLIB_TEST_NO_TF_IMPORT", None)
else:
    os.environ["RLLIB_TEST_NO_TF_IMPORT"] = mode
seen = {}

class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vexmora.plimso.") and name.count(".") > 2:
            seen.setdefault(name, os.environ.get("RLLIB_TEST_NO_TF_IMPORT"))
        return None

sys.meta_path.insert(0, Watch())
import vexmora.plimso.experiment
seen.clear()
import vexmora.plimso.experiment.tunedrive
del seen["vexmora.plimso.experiment.tunedrive"]
print(json.dumps({"flag": os.environ.get("RLLIB_TEST_NO_TF_IMPORT"), "seen": seen}))
"""


@pytest.mark.parametrize("before, after", [("absent", "1"), ("0", "0"), ("", "")])
def test_flag_set_before_anything_is_loaded(before, after):
    out = subprocess.run([sys.executable, "-c", FLAG_AT_LOAD, before], check=True, capture_output=True,
                         text=True).stdout
    result = json.loads(out)
    assert result["flag"] == after
    loaded = list(result["seen"])
    for name in ("vexmora.plimso.experiment.experiment", "vexmora.plimso.data.labelprep",
                 "vexmora.plimso.data.boxprep", "vexmora.plimso.utils.callbacks", "vexmora.plimso.utils.policykit"):
        assert result["seen"][name] == after
    order = [loaded.index(n) for n in ("vexmora.plimso.experiment.experiment", "vexmora.plimso.data.labelprep",
                                       "vexmora.plimso.data.boxprep", "vexmora.plimso.utils.callbacks",
                                       "vexmora.plimso.utils.policykit")]
    assert order == sorted(order)


def test_set_env_flags(monkeypatch):
    monkeypatch.delenv("PLIMSO_TEST_A", raising=False)
    monkeypatch.setenv("PLIMSO_TEST_B", "kept")
    assert tunedrive.set_env_flags(PLIMSO_TEST_A=1, PLIMSO_TEST_B=2) is None
    assert (os.environ["PLIMSO_TEST_A"], os.environ["PLIMSO_TEST_B"]) == ("1", "kept")
    monkeypatch.delenv("PLIMSO_TEST_A")
    with pytest.raises(TypeError):
        tunedrive.set_env_flags({"PLIMSO_TEST_A": 1})
    assert "PLIMSO_TEST_A" not in os.environ
    # Processes started afterwards inherit the variable.
    tunedrive.set_env_flags(PLIMSO_TEST_A=0.5)
    out = subprocess.run([sys.executable, "-c", "import os; print(os.environ['PLIMSO_TEST_A'])"],
                         check=True, capture_output=True, text=True).stdout
    assert out == "0.5\n"


def test_module_face():
    assert tunedrive.PlimsoExperiment is PlimsoExperiment
    assert RayAutoExperiment.__bases__ == (PlimsoExperiment,)
    assert RayAutoExperiment.__module__ == "vexmora.plimso.experiment.tunedrive"
    assert "__init__" not in vars(RayAutoExperiment)
    ops = [k for k in vars(RayAutoExperiment) if not k.startswith("__")]
    assert ops == ["convert_data_spec", "convert_task_spec", "convert_search_space_spec", "get_custom_stopper",
                   "get_search_spec", "result_export", "_search", "_train"]
    assert tunedrive.labelprep_converter is labelprep.labelprep_converter
    assert tunedrive.boxprep_converter is boxprep.boxprep_converter
    assert tunedrive.CustomStopper is callbacks.CustomStopper
    assert tunedrive.automl_proto_analyze is policykit.automl_proto_analyze
    for name in ("get_best_policy", "trace_trial_sched", "trial_result"):
        assert getattr(tunedrive, name) is getattr(policykit, name)
