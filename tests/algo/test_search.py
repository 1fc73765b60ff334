import contextlib
import copy
import errno
import fcntl
import glob
import io
import json
import os
import re
import stat
import struct
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

import support
from vexmora.plimso.algo import localtune
from vexmora.plimso.experiment import _workspace
from vexmora.plimso.experiment.experiment import PlimsoExperiment
from vexmora.plimso.transform.ops.utils import parse_log
from vexmora.plimso.utils import policykit, tailrelay

# A model whose reward follows its policy, so that a run's choices can be checked
# without training anything. It notes each process it runs in, for the
# no-stray-process checks, and obeys four settings of the task section:
# fail_at (raise in that iteration), kill_at (its process is killed in that
# iteration), sleep (seconds per iteration) and pid_dir.
FAKE_MODEL = '''
import os, pickle, signal, time

class FakeModel:
    def __init__(self, config):
        self.settings = config["task_config"]["classifier"]
        self.policy = [float(v) for v in config["search_space"]["hp_policy"]]
        self.epoch, self.score = 0, 0.0
        if self.settings.get("pid_dir"):
            open(os.path.join(self.settings["pid_dir"], str(os.getpid())), "w").close()

    def step(self):
        time.sleep(self.settings.get("sleep", 0))
        self.epoch += 1
        if self.epoch == self.settings.get("fail_at"):
            raise RuntimeError("model failed in iteration %d" % self.epoch)
        if self.epoch == self.settings.get("kill_at"):
            os.kill(os.getpid(), signal.SIGKILL)
        self.score += sum(self.policy) / len(self.policy)
        return {"val_acc": self.score / self.epoch, "data_time_s": 0.0, "train_time_s": 0.0}

    def reset_policy(self, hp_policy):
        self.policy = [float(v) for v in hp_policy]

    def get_state(self):
        return pickle.dumps((self.epoch, self.score))

    def set_state(self, state):
        self.epoch, self.score = pickle.loads(state)

    def evaluate(self, policy):
        return sum(probability for _, probability, _ in policy["schedule"][0])
'''


@pytest.fixture
def sections(tmp_path, monkeypatch, search_sections):
    """The caller's sections of a small classification search with the fake model."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "fakemodel.py").write_text(FAKE_MODEL)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "train.txt").write_text("".join("t%d.jpg %d\n" % (i, i % 2) for i in range(8)))
    (tmp_path / "val.txt").write_text("v1.jpg 1\nv2.jpg 0\n")
    (tmp_path / "labels.txt").write_text("zero\none\n")
    return search_sections(task_config={"model_type": "fakemodel.FakeModel"})


def run_search(sections):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        document = PlimsoExperiment.create(**sections).search()
    return document, out.getvalue()


def result_lines(path):
    with open(path) as lines:
        return [json.loads(line) for line in lines]


def assert_pba_output(tmp_path, document):
    """The output of one whole PBA run of four trials of four iterations with the fake model, saving document."""
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    trials = sorted(glob.glob(str(home / "Trainable_*")))
    assert [os.path.basename(t) for t in trials] == ["Trainable_%05d" % n for n in range(4)]
    for trial in trials:
        lines = result_lines(os.path.join(trial, "result.json"))
        assert [line["training_iteration"] for line in lines] == [1, 2, 3, 4]
        assert all(len(line["config"]["search_space"]["hp_policy"]) == 4 and "time_this_iter_s" in line
                   for line in lines)

    # Three exploit rounds of one trial each; the traces follow the lineage to iteration 4.
    logs = sorted(glob.glob(str(home / "pbt_policy_*.txt")))
    assert logs
    for log in logs:
        number = int(os.path.basename(log)[11:16])
        trace = pd.read_csv(home / ("pbt_%d_result_trace.csv" % number))
        assert list(trace.columns) == ["training_iteration", "val_acc"]
        assert list(trace["training_iteration"]) == [1, 2, 3, 4]
        _, records = parse_log(log, 4)
        assert int(records[-1].target_trial_name) == number

    # The returned document is the saved best policy, and it expands to one policy per epoch.
    assert json.loads(document)["plimso_mode"] == "PBA"
    assert (tmp_path / "ws" / "plimso_config.json").read_text() == document
    expanded = policykit.parse_user_policy(json.loads(document), 4)
    assert len(expanded["hp_policy"]) == 4


def test_pba_search_writes_the_layout_the_tools_read(sections, tmp_path):
    document, out = run_search(sections)
    assert_pba_output(tmp_path, document)
    assert "[search] trial 00000 iteration 1/4: val_acc" in out


def test_exploit_moves_the_bottom_onto_the_top(sections, tmp_path):
    sections["algo_config"]["algo_param"] = {"num_samples": 8, "perturbation_interval": 2}
    sections["task_config"]["classifier"]["epochs"] = 6
    _, out = run_search(sections)
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    rewards = {}
    for number in range(8):
        lines = result_lines(home / ("Trainable_%05d" % number) / "result.json")
        rewards[number] = {line["training_iteration"]: line["val_acc"] for line in lines}
    logs = glob.glob(str(home / "pbt_policy_*.txt"))
    assert logs
    for log in logs:
        target, source, target_epochs, source_epochs, _, new_config = result_lines(log)[-1]
        target, source = int(target), int(source)
        assert rewards[target][target_epochs] <= rewards[source][source_epochs]
        # The target went on from the source's state, with the explored policy.
        policy = new_config["search_space"]["hp_policy"]
        k = source_epochs
        continued = rewards[target][k + 1] * (k + 1) - rewards[source][k] * k
        assert continued == pytest.approx(sum(policy) / len(policy))
        # The progress line says which trial copied which, and names the values of the new policy.
        assert ("[search] trial %05d (val_acc %.4f) copies trial %05d (val_acc %.4f) at iteration %d, then explores; "
                "its policy now: Rotate probability %s magnitude %s, Cutout probability %s magnitude %s\n"
                % (target, rewards[target][target_epochs], source, rewards[source][k], k,
                   *map(float, policy))) in out


def test_a_run_without_exploit_says_so(sections):
    sections["task_config"]["classifier"]["early_stopper"] = {"reward_attr": "val_acc", "baseline": 10,
                                                              "patience": 1}
    with pytest.raises(RuntimeError, match="no trial exploited"):
        run_search(sections)


def test_relay_follows_a_finished_run(sections, tmp_path, capsys, monkeypatch):
    sections["algo_config"]["algo_param"] = {"num_samples": 2, "perturbation_interval": 1}
    sections["task_config"]["classifier"]["epochs"] = 2
    run_search(sections)
    extra = tmp_path / "relay.json"
    extra.write_text(json.dumps({"cache_path": str(tmp_path / "ws"), "model_name": "FakeModel", "epochs": 2}))
    monkeypatch.setattr(sys, "argv", ["plimso-tailrelay", "--sleep_time", "0", "-ec", str(extra)])
    tailrelay.main()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("] ", 1)[1].split(", cost:")[0] for line in lines] == ["epoch:1/2", "epoch:2/2"]


def test_fastaa_search_keeps_the_best_sub_policies(sections, tmp_path):
    sections["algo_config"] = {"algo_name": "FastAA",
                               "algo_param": {"num_samples": 6, "num_policy": 2, "sub_policy_length": 2}}
    sections["task_config"]["classifier"]["epochs"] = 2
    document, _ = run_search(sections)
    parsed = json.loads(document)
    assert parsed["plimso_mode"] == "FastAA" and len(parsed["schedule"]) == 2
    # The fake model scores a sub-policy by its probabilities: the kept ones are ranked so.
    sums = [sum(p for _, p, _ in sub) for sub in parsed["schedule"]]
    assert sums == sorted(sums, reverse=True)
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    assert [line["training_iteration"] for line in result_lines(home / "Trainable_00000" / "result.json")] == [1, 2]
    assert (tmp_path / "ws" / "plimso_config.json").read_text() == document


def children():
    """Processes whose parent is this one."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                        found.append(int(entry))
    return found


def test_a_failing_trial_ends_the_run_and_stops_the_others(sections, tmp_path):
    sections["task_config"]["classifier"].update(fail_at=2)
    before = set(children())
    with pytest.raises(RuntimeError, match="model failed in iteration 2"):
        run_search(sections)
    assert set(children()) <= before
    # Every line written before the failure is whole.
    for path in glob.glob(str(tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel" / "Trainable_*" / "result.json")):
        assert all(line["training_iteration"] == 1 for line in result_lines(path))


# Runs a search whose result files may not grow past a limit that is set once trial 0 has written two
# lines: the next line of a file crosses it (SIGXFSZ is ignored, so the write fails with EFBIG).
FILE_SIZE_LIMITED = """
import json, os, resource, signal, sys
sys.path.insert(0, os.getcwd())
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
from vexmora.plimso.algo import localtune
from vexmora.plimso.experiment.experiment import PlimsoExperiment

record_result = localtune.record_result

def limited(trial, *args):
    record_result(trial, *args)
    if trial.number == 0 and trial.iteration == 2:
        size = os.path.getsize(trial.results.path)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + size // 4, hard))

localtune.record_result = limited
failure = {"errno": None}
try:
    PlimsoExperiment.create(**json.loads(sys.argv[1])).search()
except OSError as error:
    # Looked at while the error (and with it every frame of the run) is alive.
    failure = {"errno": error.errno, "first": error.__context__ is None, "still_open": []}
    workspace = os.path.abspath("ws")
    for fd in os.listdir("/proc/self/fd"):
        try:
            path = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the descriptor of the listing, closed by now
            continue
        if path.startswith(workspace):
            failure["still_open"].append(path)
print(json.dumps(failure))
"""


def test_a_full_disk_leaves_whole_lines_the_first_error_and_no_open_file(sections, tmp_path):
    # No exploit before iteration 3, so the result files are the only files written.
    sections["algo_config"]["algo_param"] = {"num_samples": 2, "perturbation_interval": 3}
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMITED, json.dumps(sections)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"errno": errno.EFBIG, "first": True, "still_open": []}
    paths = glob.glob(str(tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel" / "Trainable_*" / "result.json"))
    assert len(paths) == 2
    for path in paths:
        text = open(path).read()
        iterations = [json.loads(line)["training_iteration"] for line in text.splitlines()]
        # Whole lines only (a trial may not have written any before another's write failed).
        assert (text == "" or text.endswith("\n")) and iterations == list(range(1, len(iterations) + 1))


def test_a_new_run_clears_its_own_folder_whatever_its_name(tmp_path):
    # As a glob pattern, "ws[1]" would match "ws1" and not itself.
    for name in ("ws[1]", "ws1"):
        (tmp_path / name / "Trainable_00000").mkdir(parents=True)
        (tmp_path / name / "pbt_policy_00000.txt").write_text("")
        (tmp_path / name / "pbt_0_result_trace.csv").write_text("")
    (tmp_path / "ws[1]" / "kept.txt").write_text("")
    localtune.clear_previous_run(str(tmp_path / "ws[1]"))
    assert os.listdir(tmp_path / "ws[1]") == ["kept.txt"]
    assert sorted(os.listdir(tmp_path / "ws1")) == ["Trainable_00000", "pbt_0_result_trace.csv",
                                                    "pbt_policy_00000.txt"]


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


@contextlib.contextmanager
def undeletable(path):
    """path made immutable: the kernel refuses to remove, rename or change it, to root too."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
        try:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags | FS_IMMUTABLE_FL))
        except OSError as error:
            pytest.skip("this file system or user cannot make a file immutable: %s" % error)
        try:
            yield
        finally:
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags))
    finally:
        os.close(fd)


@pytest.mark.parametrize("where, message", [
    # A file of the earlier run that cannot be moved: all of it stays.
    ("pbt_policy_00001.txt", r"\[Errno 1\] Operation not permitted; the earlier run is left as it was: "
                             r"'{home}/pbt_policy_00001\.txt'"),
    # A file that cannot be removed once its trial directory is moved aside: none of the run stays in place.
    ("Trainable_00001/result.json", r"\[Errno 1\] Operation not permitted; the earlier run was moved aside to be "
                                    r"removed, and this file of it remains: "
                                    r"'{home}/\.previous-run\.tmp\d+\.\d+\.0/Trainable_00001/result\.json'"),
])
def test_removing_the_earlier_run_is_all_or_nothing(sections, tmp_path, where, message):
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    for name in ("Trainable_00000/result.json", "Trainable_00001/result.json", "pbt_policy_00001.txt",
                 "pbt_1_result_trace.csv"):
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_text("earlier\n")
    before = snapshot(home)
    with undeletable(home / where):
        with pytest.raises(OSError, match="^%s$" % message.format(home=re.escape(str(home)))):
            run_search(sections)
        after = snapshot(home)
    if where == "pbt_policy_00001.txt":
        assert after == before
    else:
        assert [name for name in after if not name.startswith(".previous-run.")] == []


def dead_pid():
    """The pid of a process that has ended."""
    return int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                              text=True, check=True).stdout)


def test_leftovers_of_killed_writers_go_with_the_earlier_run(sections, tmp_path):
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    dead = dead_pid()
    leftovers = [".pbt_policy_00001.txt.tmp%d.0.0" % dead, ".pbt_1_result_trace.csv.tmp%d.4.1" % dead,
                 ".fastaa_candidates.json.tmp%d.0.0" % dead, ".previous-run.tmp%d.0.0/Trainable_00000/result.json" % dead]
    live = home / ".pbt_policy_00002.txt.tmp1.0.0"  # process 1 runs: its writer may still be at work
    for name in leftovers + [live.name]:
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_text("half\n")
    run_search(sections)
    assert [name for name in leftovers if (home / name.split("/")[0]).exists()] == [] and live.exists()


@pytest.mark.parametrize("unnamed", [True, False])
def test_a_file_the_search_writes_in_python(tmp_path, monkeypatch, unnamed):
    if not unnamed:  # a file system without unnamed files
        monkeypatch.setattr(os, "O_TMPFILE", os.O_DIRECTORY)
    dead = dead_pid()
    leftover, other = (tmp_path / (".fastaa_candidates.json.tmp%d.0.0" % dead),
                       tmp_path / (".pbt_policy_00001.txt.tmp%d.0.0" % dead))
    for path in (leftover, other):
        path.write_text("half\n")
    umask = os.umask(0o027)
    try:
        path = tmp_path / "fastaa_candidates.json"
        localtune.write_text_atomic(str(path), "new\n")
        # Its mode follows the umask, as open() would make it; a file replaced keeps its own.
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
        path.chmod(0o604)
        localtune.write_text_atomic(str(path), "again\n")
        assert stat.S_IMODE(path.stat().st_mode) == 0o604 and path.read_text() == "again\n"
    finally:
        os.umask(umask)
    # The next writer of a target removes what a killed writer of it left; others' are theirs.
    assert sorted(os.listdir(tmp_path)) == [other.name, path.name]


def test_a_killed_worker_is_named_with_its_exit_status(sections):
    sections["task_config"]["classifier"].update(kill_at=2)
    before = set(children())
    with pytest.raises(localtune.TrialError, match=r"the worker of trial \d{5} ended unexpectedly \(exit status -9\)"):
        run_search(sections)
    assert set(children()) <= before


@pytest.mark.parametrize("change, error, message", [
    ({"algo_param": {"num_samples": 1}}, ValueError, "num_samples of at least 2"),
    ({"algo_param": {"perturbation_interval": 4}}, ValueError, "perturbation_interval from 1 to below"),
    ({"algo_config": {"algo_name": "FastAA", "algo_param": {"sub_policy_length": 3}}}, ValueError,
     "sub_policy_length from 1 to the number of operators"),
    ({"model_type": "nosuchmodule.Model"}, ModuleNotFoundError, "nosuchmodule"),
    # A population too large to build is refused at once rather than filling the memory.
    ({"algo_param": {"num_samples": 10**20}}, ValueError, "PBA takes at most 1000 trials"),
    ({"algo_config": {"algo_name": "FastAA", "algo_param": {"num_samples": 10**20}}}, ValueError,
     "FastAA takes at most 1000 candidate sub-policies"),
])
def test_refused_before_any_worker_starts(sections, tmp_path, change, error, message):
    if "algo_param" in change:
        sections["algo_config"]["algo_param"].update(change["algo_param"])
    elif "algo_config" in change:
        sections.update(change)
    else:
        sections["task_config"].update(change)
    earlier = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel" / "Trainable_00000"
    earlier.mkdir(parents=True)
    before = set(children())
    with pytest.raises(error, match=message):
        run_search(sections)
    assert set(children()) <= before
    assert earlier.is_dir()  # a refused run leaves the earlier run's output alone


def test_a_detection_search_says_this_build_has_no_detector():
    conf = {"task_config": {"task_type": "detector", "model_type": "model_detector_ulmest.ModelDetector"}}
    with pytest.raises(NotImplementedError, match="classification models only"):
        localtune.check_task(conf)


DRAW_MODEL = '''
import random, numpy, torch

class DrawModel:
    def __init__(self, config):
        self.draws = [random.random(), float(numpy.random.random()), float(torch.rand(1))]

    def step(self):
        return {"val_acc": 0.5, "draws": self.draws}

    def reset_policy(self, hp_policy):
        pass

    def get_state(self):
        return b""

    def set_state(self, state):
        pass
'''


def test_each_worker_draws_its_own_random_numbers(sections, tmp_path, monkeypatch):
    # Workers share the interpreter they are forked from, not its random state.
    (tmp_path / "drawmodel.py").write_text(DRAW_MODEL)
    sections["task_config"].update(model_type="drawmodel.DrawModel")
    sections["task_config"]["classifier"]["epochs"] = 2
    monkeypatch.setattr(localtune, "worker_count", lambda threads, trials: trials)
    run_search(sections)
    home = tmp_path / "ws" / "kovrin-job-0-0" / "DrawModel"
    draws = [result_lines(home / ("Trainable_%05d" % n) / "result.json")[0]["draws"] for n in range(4)]
    for generator in range(3):
        assert len({trial[generator] for trial in draws}) == 4


@contextlib.contextmanager
def start_search(sections, tmp_path, epochs=40, sleep=0.5):
    """A search of slow iterations in a process of its own, once its workers run; and the folder of their pids.

    The process prints the returned document at its end, after "document: ".
    """
    pid_dir = tmp_path / "pids"
    pid_dir.mkdir()
    sections["task_config"]["classifier"].update(sleep=sleep, pid_dir=str(pid_dir), epochs=epochs)
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent("""
        import json, sys
        sys.path.insert(0, %r)
        from vexmora.plimso.experiment.experiment import PlimsoExperiment
        print("document:", PlimsoExperiment.create(**json.loads(%r)).search())
    """) % (str(tmp_path), json.dumps(sections)))
    # Ready at the first iteration's line, once the workers run.
    with support.started([sys.executable, str(script)], "iteration 1/%d" % epochs, cwd=tmp_path) as process:
        yield process, pid_dir


def assert_ended(pids):
    deadline = time.monotonic() + 5
    for pid in pids:
        while support.running(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not support.running(pid)


def test_ctrl_c_stops_the_workers(sections, tmp_path):
    with start_search(sections, tmp_path) as (process, pid_dir):
        _, err, _ = support.interrupt(process, timeout=20)
    assert "KeyboardInterrupt" in err
    workers = [int(name) for name in os.listdir(pid_dir)]
    assert workers
    deadline = time.monotonic() + 5
    for pid in workers:
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists("/proc/%d" % pid)


def test_workers_run_in_a_group_of_their_own_and_die_with_the_parent(sections, tmp_path):
    with start_search(sections, tmp_path) as (process, pid_dir):
        workers = [int(name) for name in os.listdir(pid_dir)]
        groups = {os.getpgid(pid) for pid in workers}
        # One group for the workers (led by the process they are forked from), not the parent's, which
        # the terminal's Ctrl-C reaches.
        assert len(groups) == 1 and os.getpgid(process.pid) not in groups
        process.kill()
        process.wait(20)
        assert_ended(workers + list(groups))


def test_a_second_search_in_a_running_search_s_workspace_is_refused(sections, tmp_path):
    workspace = os.path.abspath("ws")
    with start_search(copy.deepcopy(sections), tmp_path, epochs=4, sleep=1.0) as (first, _):
        # The first search's sampled lists and lock file, which it wrote before its trials started.
        written = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in (tmp_path / "ws").iterdir()
                   if path.is_file()}
        with pytest.raises(ValueError, match="^workspace '%s' is in use by another search \\(process %d\\); wait "
                                             "for it or choose another workspace$" % (re.escape(workspace), first.pid)):
            run_search(sections)
        assert {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in written} == written
        assert first.wait(60) == 0, first.stderr.read()
        document = first.stdout.read().partition("document: ")[2][:-1]
    assert_pba_output(tmp_path, document)


@pytest.mark.parametrize("ending", ["kill -9", "failure"])
def test_an_ended_search_leaves_its_workspace_to_the_next(sections, tmp_path, ending):
    if ending == "kill -9":
        with start_search(copy.deepcopy(sections), tmp_path) as (first, pid_dir):
            first.kill()
            first.wait(20)
            assert_ended([int(name) for name in os.listdir(pid_dir)])
    else:
        failing = copy.deepcopy(sections)
        failing["task_config"]["classifier"].update(fail_at=2)
        with pytest.raises(RuntimeError, match="model failed in iteration 2"):
            run_search(failing)
    # The next search runs to its end, its output cleared of the earlier run's.
    document, _ = run_search(sections)
    assert_pba_output(tmp_path, document)


# ---------------------------------------------------------------------------
# The whole road with the model module of this build, on a tiny data set of shapes.


@pytest.fixture
def shapes_search(tmp_path, monkeypatch, search_sections, shapes):
    monkeypatch.chdir(tmp_path)
    return search_sections(
        task_config={"classifier": {"epochs": 2, "input_size": 16, "batch_size": 8}},
        resource_config={"gpu": 0},
        data_config={"train_img_prefix": str(shapes), "val_img_prefix": str(shapes),
                     "train_ann_file": str(shapes / "train.txt"), "val_ann_file": str(shapes / "val.txt"),
                     "label_list": str(shapes / "labels.txt")})


@pytest.mark.parametrize("algo_name, algo_param", [
    ("PBA", {"num_samples": 2, "perturbation_interval": 1}),
    ("FastAA", {"num_samples": 4, "num_policy": 2}),
])
def test_search_with_the_model_of_this_build(shapes_search, tmp_path, algo_name, algo_param):
    shapes_search["algo_config"] = {"algo_name": algo_name, "algo_param": algo_param}
    document, out = run_search(shapes_search)
    home = tmp_path / "ws" / "kovrin-job-0-0" / "ModelClassiferKovrin"
    lines = result_lines(home / "Trainable_00000" / "result.json")
    assert [line["training_iteration"] for line in lines] == [1, 2]
    assert all(0 <= line["val_acc"] <= 1 and line["data_time_s"] < line["time_this_iter_s"] for line in lines)
    parsed = json.loads(document)
    assert parsed["plimso_mode"] == algo_name and parsed["operators"] == ["Rotate", "Cutout"]
    assert (tmp_path / "ws" / "plimso_config.json").read_text() == document
    if algo_name == "PBA":
        assert len(policykit.parse_user_policy(parsed, 2)["hp_policy"]) == 2
        assert glob.glob(str(home / "pbt_*_result_trace.csv"))
    else:
        assert len(parsed["schedule"]) == 2


def snapshot(folder):
    """Every path under folder, with the bytes and mtime of each file."""
    return {str(path.relative_to(folder)): (path.read_bytes(), path.stat().st_mtime_ns) if path.is_file() else None
            for path in folder.rglob("*")}


MODEL = "model_classifer_orvane.ModelClassiferKovrin"


def model_setting(**settings):
    """A change to the settings that only this build's model reads (its check runs in a fresh interpreter)."""
    def change(sections, tmp_path):
        sections["task_config"]["model_type"] = MODEL
        for name, value in settings.items():
            section = "data_config" if name in sections["data_config"] else "task_config"
            (sections[section] if section == "data_config" else sections[section]["classifier"])[name] = value
    return change


def task_setting(**settings):
    return lambda sections, tmp_path: sections["task_config"]["classifier"].update(settings)


def listed_class_names(sections, tmp_path):
    (tmp_path / "train.txt").write_text("t0.jpg 0\nt1.jpg one\n")
    model_setting()(sections, tmp_path)


@pytest.mark.parametrize("change, error, message", [
    (task_setting(epochs="4"), ValueError, "epochs must be an integer, got '4'"),
    (task_setting(epochs=4.0), ValueError, "epochs must be an integer, got 4.0"),
    (task_setting(epochs=True), ValueError, "epochs must be an integer, got True"),
    (task_setting(epochs=0), ValueError, "epochs must be at least 1, got 0"),
    (lambda s, t: s["resource_config"].update(cpu=0), ValueError,
     "resources_per_trial cpu must be a number above 0, got 0"),
    (lambda s, t: s["resource_config"].update(cpu="2"), ValueError,
     "resources_per_trial cpu must be a number above 0, got '2'"),
    (lambda s, t: s["resource_config"].update(cpu=float("nan")), ValueError,
     "resources_per_trial cpu must be a number above 0, got nan"),
    (lambda s, t: s["search_space"].update(operator_space=["Rotate", "Sharpen"]), ValueError,
     "search_space: unknown augmentation operation 'Sharpen'; the known ones are Cutout, Rotate"),
    (lambda s, t: s["algo_config"]["algo_param"].update(num_samples="4"), ValueError,
     "num_samples must be an integer, got '4'"),
    (lambda s, t: s["algo_config"]["algo_param"].update(num_samples=1), ValueError,
     "PBA needs num_samples of at least 2, got 1"),
    (lambda s, t: s["algo_config"]["algo_param"].update(perturbation_interval=1.5), ValueError,
     "perturbation_interval must be an integer, got 1.5"),
    (lambda s, t: s.update(algo_config={"algo_name": "FastAA", "algo_param": {"num_policy": "2"}}), ValueError,
     "num_policy must be an integer, got '2'"),
    (lambda s, t: s["task_config"].update(task_id="../../elsewhere"), ValueError,
     "task_id must be an integer or a text of decimal digits, got '../../elsewhere'"),
    (lambda s, t: s["task_config"].update(model_type="fakemodel./../../Model"), ValueError,
     "model_type must be 'module.Class', got 'fakemodel./../../Model'"),
    (task_setting(early_stopper={"reward_attr": "val_acc", "patience": "3"}), ValueError,
     "early_stopper patience must be an integer, got '3'"),
    (task_setting(early_stopper={"reward_attr": "val_acc", "min_delta": None}), ValueError,
     "early_stopper min_delta must be a number, got None"),
    (lambda s, t: s["data_config"].update(anno_type="voc"), NotImplementedError, ""),
    (model_setting(val_ann_file="vals.txt"), FileNotFoundError, r"\[Errno 2\] No such file or directory: '.*/vals.txt'"),
    (model_setting(batch_size=0), ValueError, "batch_size must be an integer of at least 1, got 0"),
    (model_setting(input_size="32"), ValueError, "input_size must be an integer of at least 16, got '32'"),
    (model_setting(lr="0.1"), ValueError, "lr must be a positive number, got '0.1'"),
    (model_setting(model_yaml="missing.yaml"), ValueError,
     "model_yaml must name a YAML file, got '.*/missing.yaml' \\(No such file or directory\\)"),
    (model_setting(model_yaml="ws"), ValueError, "model_yaml must name a YAML file, got '.*/ws' \\(Is a directory\\)"),
    (model_setting(label_list="labelz.txt"), ValueError,
     "label_list must name a file of class names, one a line, got 'labelz.txt' \\(No such file or directory\\)"),
    (model_setting(train_img_prefix="imgz"), ValueError,
     "train_img_prefix must name the folder the list's images are in, got '.*/imgz'"),
    (model_setting(val_img_prefix="val/"), ValueError,
     "val_img_prefix must name the folder the list's images are in, got '.*/val/?'"),
    (listed_class_names, ValueError, "the training list .*/train.txt: line 2: label 'one' is no class index \\(an "
                                     "integer from 0 to 1, the line of the class in the label_list\\)"),
])
def test_a_refused_run_changes_nothing(sections, tmp_path, change, error, message):
    run_search(copy.deepcopy(sections))
    finished = tmp_path / "ws"
    change(sections, tmp_path)
    if sections["task_config"].get("model_type") == MODEL:
        os.rename(finished / "kovrin-job-0-0" / "FakeModel", finished / "kovrin-job-0-0" / "ModelClassiferKovrin")
    before = snapshot(finished)
    assert any(name.endswith("result.json") for name in before) and "sample_train.txt" in before
    running = set(children())
    for workspace in ("ws", "empty"):
        (tmp_path / "empty").mkdir(exist_ok=True)
        sections["task_config"]["workspace"] = workspace
        with pytest.raises(error, match="^%s$" % message):
            run_search(copy.deepcopy(sections))
    assert set(children()) <= running
    assert snapshot(finished) == before
    assert os.listdir(tmp_path / "empty") == []


def test_links_left_by_an_earlier_run_are_removed_not_followed(sections, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "result.json").write_text("kept\n")
    (outside / "plimso_config.json").write_text("kept\n")
    home = tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel"
    home.mkdir(parents=True)
    (home / "Trainable_00000").symlink_to(outside)
    (home / "Trainable_00001").symlink_to(tmp_path / "missing")  # a dangling one
    (home / "pbt_policy_00001.txt").symlink_to(outside / "result.json")
    (home / "pbt_1_result_trace.csv").symlink_to(outside / "result.json")
    (tmp_path / "ws" / "plimso_config.json").symlink_to(outside / "plimso_config.json")
    document, _ = run_search(sections)
    assert {path.name: path.read_text() for path in outside.iterdir()} == {"result.json": "kept\n",
                                                                         "plimso_config.json": "kept\n"}
    for path in [home / "Trainable_00000", home / "Trainable_00001", tmp_path / "ws" / "plimso_config.json",
                 *home.glob("pbt_*")]:
        assert not path.is_symlink()
    assert len(result_lines(home / "Trainable_00000" / "result.json")) == 4
    assert (tmp_path / "ws" / "plimso_config.json").read_text() == document


def test_an_experiment_directory_that_is_a_link_is_refused(sections, tmp_path):
    outside = tmp_path / "outside"
    (outside / "Trainable_00000").mkdir(parents=True)
    (tmp_path / "ws" / "kovrin-job-0-0").mkdir(parents=True)
    (tmp_path / "ws" / "kovrin-job-0-0" / "FakeModel").symlink_to(outside)
    with pytest.raises(OSError, match=r"^\[Errno 40\] a symbolic link, which the search does not write through; "
                                      r"remove it: '.*/ws/kovrin-job-0-0/FakeModel'$"):
        run_search(sections)
    assert os.listdir(outside) == ["Trainable_00000"]


@pytest.mark.parametrize("make, message", [
    (os.mkfifo, "No such device or address"),  # opened without blocking, as no one reads it
    (os.mkdir, "Is a directory"),
])
def test_a_result_file_is_created_without_blocking(tmp_path, make, message):
    (tmp_path / "Trainable_00003").mkdir()
    path = tmp_path / "Trainable_00003" / "result.json"
    make(path)
    with pytest.raises(OSError, match=message) as raised:
        localtune.ResultFile(str(tmp_path), 3)
    assert raised.value.filename == str(path)


def test_a_link_at_a_file_of_the_search_is_replaced_not_followed(tmp_path):
    # The link rule of src/core/files/files.hpp, for the files the search writes in Python.
    outside = tmp_path / "outside"
    outside.write_text("kept\n")
    home = tmp_path / "home"
    (home / "Trainable_00003").mkdir(parents=True)
    result, log, lock = (home / "Trainable_00003" / "result.json", home / "pbt_policy_00003.txt",
                         home / _workspace.LOCK_NAME)
    for path in (result, log, lock):
        path.symlink_to(outside)
    (home / "Trainable_00004").mkdir()
    (home / "Trainable_00004" / "result.json").symlink_to(tmp_path / "missing")  # a dangling one
    for number in (3, 4):
        results = localtune.ResultFile(str(home), number)
        results.append({"training_iteration": 1})
        results.close()
    localtune.write_text_atomic(str(log), "line\n")
    with _workspace.held(str(home)):
        pass
    assert outside.read_text() == "kept\n" and not (tmp_path / "missing").exists()
    for path in (result, log, lock, home / "Trainable_00004" / "result.json"):
        assert not path.is_symlink()
    assert result_lines(result) == [{"training_iteration": 1}] and log.read_text() == "line\n"


def test_a_full_disk_names_the_file(tmp_path, monkeypatch):
    results = localtune.ResultFile(str(tmp_path), 0)
    results.append({"training_iteration": 1})
    (tmp_path / "pbt_policy_00000.txt").write_text("earlier\n")
    write = os.write

    def full(fd, data):
        write(fd, bytes(data[:3]))
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "write", full)
    with pytest.raises(OSError, match=r"No space left on device: '.*/Trainable_00000/result\.json'$") as raised:
        results.append({"training_iteration": 2})
    assert raised.value.errno == errno.ENOSPC and raised.value.__context__ is None
    results.close()

    class Full(io.FileIO):
        def write(self, data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(localtune, "open", lambda fd, *args, **kwargs: Full(fd, "wb"), raising=False)
    policy_log = str(tmp_path / "pbt_policy_00000.txt")
    with pytest.raises(OSError, match=r"No space left on device: '.*/pbt_policy_00000\.txt'$") as raised:
        localtune.write_text_atomic(policy_log, "x" * 100)
    monkeypatch.undo()
    assert raised.value.errno == errno.ENOSPC
    assert result_lines(tmp_path / "Trainable_00000" / "result.json") == [{"training_iteration": 1}]
    assert sorted(os.listdir(tmp_path)) == ["Trainable_00000", "pbt_policy_00000.txt"]
    assert (tmp_path / "pbt_policy_00000.txt").read_text() == "earlier\n"
