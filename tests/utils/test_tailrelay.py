import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import reference
import support
from vexmora.plimso.utils import tailrelay

PREFIX = "[QuarnelPro Data Augment Search 03-07 14:05:09] "
SCRIPT = Path(sys.executable).with_name("plimso-tailrelay")
LINE = re.compile(r"\[QuarnelPro Data Augment Search \d\d-\d\d \d\d:\d\d:\d\d\] (.*)")


def record(iteration=None, seconds=None):
    fields = {}
    if iteration is not None:
        fields["training_iteration"] = iteration
    if seconds is not None:
        fields["time_this_iter_s"] = seconds
    return json.dumps(fields) + "\n"


class Stop(Exception):
    """Raised by the fake pause once the writer's script has run out."""


class Stdout:
    def __init__(self):
        self.events = []

    def write(self, text):
        self.events.append(text)

    def flush(self):
        self.events.append("<flush>")


class Relay:
    """Runs main in-process against a scripted writer: every pause of the relay
    runs the next step of the script (which may write files or move the clock),
    so each step sits exactly between two polls."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.monkeypatch = monkeypatch
        self.cache = tmp_path / "cache"
        self.now = 1000.0
        self.pauses = []
        self.stdout = Stdout()
        monkeypatch.setattr(time, "time", lambda: self.now)
        monkeypatch.setattr(time, "localtime", lambda *a: time.struct_time((2026, 3, 7, 14, 5, 9, 5, 66, -1)))

    def capture(self):
        # Installed during the test call: pytest swaps sys.stdout between phases.
        self.monkeypatch.setattr(sys, "stdout", self.stdout)

    def job(self, task_id=0):
        return self.cache / f"kovrin-job-{task_id}-0" / "efficientnet-b1"

    def trial(self, name, text=None, task_id=0):
        directory = self.job(task_id) / name
        directory.mkdir(parents=True, exist_ok=True)
        if text is not None:
            with open(directory / "result.json", "ab") as f:
                f.write(text.encode() if isinstance(text, str) else text)
        return directory

    def run(self, steps=(), conf=None, argv=("--sleep_time", "3")):
        args = list(argv)
        if conf is not None:
            conf_path = self.tmp_path / "conf.json"
            conf_path.write_text(json.dumps({"cache_path": str(self.cache), **conf}))
            args += ["-ec", str(conf_path)]
        steps = list(steps)

        def pause(seconds):
            self.pauses.append(seconds)
            if not steps:
                raise Stop
            step = steps.pop(0)
            if step is not None:
                step()

        self.monkeypatch.setattr(sys, "argv", ["plimso-tailrelay", *args])
        self.monkeypatch.setattr(time, "sleep", pause)
        self.capture()
        tailrelay.main()

    def texts(self):
        lines = [e for e in self.stdout.events if e != "<flush>"]
        assert all(e.startswith(PREFIX) and e.endswith("\n") for e in lines)
        return [e[len(PREFIX):-1] for e in lines]


@pytest.fixture
def relay(tmp_path, monkeypatch):
    return Relay(tmp_path, monkeypatch)


def outcome(parse, capsys):
    try:
        result = parse()
    except SystemExit as exit:
        result = ("exit", exit.code)
    captured = capsys.readouterr()
    return result, captured.out, captured.err


@pytest.mark.parametrize("argv", [
    [], ["-h"], ["--help"], ["-tid", "3", "--sleep_time", "0"], ["--task_id=7", "-ec", ""],
    ["--sleep", "4"], ["-tid", "x"], ["--sleep_time", "1.5"], ["--bogus"], ["-tid"], ["-ec"], ["extra"],
])
def test_parser_is_the_interpreters(argv, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["plimso-tailrelay", *argv])
    expected = outcome(lambda: vars(reference.relay_parser().parse_args()), capsys)
    assert outcome(tailrelay.parse_args, capsys) == expected


def test_extra_conf_overrides_the_command_line(tmp_path, monkeypatch):
    conf = tmp_path / "conf.json"
    conf.write_text('{"sleep_time": 0.5, "task_id": 5, "epochs": 3, "other": [1]}')
    monkeypatch.setattr(sys, "argv", ["x", "-tid", "1", "--sleep_time", "2", "-ec", str(conf)])
    assert tailrelay.parse_args() == {
        "task_id": 5, "sleep_time": 0.5, "extra_conf_path": str(conf), "epochs": 3, "other": [1]}


@pytest.mark.parametrize("text, error, kind", [
    (None, FileNotFoundError, None),
    ("epochs: 3", json.JSONDecodeError, None),
    # JSON, but no object of settings; a list of pairs would update the options.
    ("5", ValueError, "a number"),
    ('"ab"', ValueError, "a string"),
    ("true", ValueError, "a boolean"),
    ("null", ValueError, "null"),
    ("[1, 2]", ValueError, "an array"),
    ('[["epochs", 3]]', ValueError, "an array"),
])
def test_extra_conf_errors(text, error, kind, tmp_path, monkeypatch):
    conf = tmp_path / "conf.json"
    if text is not None:
        conf.write_text(text)
    monkeypatch.setattr(sys, "argv", ["x", "-ec", str(conf)])
    with pytest.raises(error) as failure:
        tailrelay.parse_args()
    if kind is not None:
        assert str(failure.value) == f"the extra configuration must be a JSON object, got {kind}"
        assert failure.value.__notes__ == [f"in {str(conf)!r}"]


@pytest.mark.parametrize("args, text", [
    (("epoch:3/50, cost:61.23s",), "epoch:3/50, cost:61.23s"),
    (("a", 1, None), "a1None"),
    ((), ""),
    (("\udcff", 2.5), "\udcff2.5"),
])
def test_nb_print_writes_one_unflushed_line(args, text, relay):
    relay.capture()
    assert tailrelay.nb_print(*args) is None
    assert relay.stdout.events == [PREFIX + text + "\n"]


def test_nb_print_refuses_keywords():
    with pytest.raises(TypeError, match="unexpected keyword argument 'sep'"):
        tailrelay.nb_print("a", sep="")


def test_follows_the_first_trial_poll_by_poll(relay, monkeypatch):
    # Listed in reverse order, so only sorting picks Trainable_a.
    listing = glob.glob
    monkeypatch.setattr(glob, "glob", lambda pattern: sorted(listing(pattern), reverse=True))

    def tick(seconds, *writes):
        def step():
            relay.now += seconds
            for name, text in writes:
                relay.trial(name, text)
        return step

    relay.run(conf={"epochs": 5}, steps=[
        None,                                   # the first pause comes before any look
        tick(0, ("Trainable_b", None), ("Trainable_a", None)),
        # result.json appears with a record cut in the middle; a directory
        # that sorts first but came later is never looked at.
        tick(7, ("Trainable_a", record(1, 5.0) + '{"training_iteration": 2, "time_'),
             ("Trainable_0", record(1, 1.0) + record(2, 1.0))),
        tick(4, ("Trainable_a", 'this_iter_s": 4}\n' + record(1, 9.0) + record(2, 9.0))),
        tick(50, ("Trainable_a", record(1, 9.0))),
        tick(20, ("Trainable_a", record(3, 61.234) + record(4, 0.004) + record(5, 0.125))),
    ])
    assert relay.texts() == [
        "epoch:1/5, cost:7.0s",
        "epoch:2/5, cost:4s",         # a tie takes time_this_iter_s, here an integer
        "epoch:3/5, cost:70.0s",      # timed from the last report, not the passed-over line
        "epoch:4/5, cost:0.0s",
        "epoch:5/5, cost:0.12s",
    ]
    flushes = [i for i, e in enumerate(relay.stdout.events) if e == "<flush>"]
    assert flushes == [1, 3, 4, 8]    # once per poll that opened the file, after its lines
    assert relay.pauses == [3] * 6


@pytest.mark.parametrize("interval, seconds, cost", [
    (2.0, 61.234, "61.23"),
    (0.0, 7.0, "7.0"),
    (0.0, 7, "7"),
    (0.0, 0.004, "0.0"),
    (0.0, 0.125, "0.12"),             # exact half: to even
    (0.0, 2.675, "2.67"),             # stored just below the half
    (10.5, 3, "10.5"),
    (3.0, 3.0, "3.0"),
])
def test_cost_text(interval, seconds, cost, relay):
    def write():
        relay.now += interval
        relay.trial("Trainable_1", record(1, seconds))

    relay.trial("Trainable_1")
    relay.run(conf={"epochs": 1}, steps=[None, write])
    assert relay.texts() == [f"epoch:1/1, cost:{cost}s"]


def test_default_paths_and_what_it_waits_for(relay, monkeypatch, capsys):
    # No cache_path or model_name: the pattern is relative to the working
    # directory. Each wait is told once on standard error, never on stdout.
    monkeypatch.chdir(relay.tmp_path)
    Path("conf.json").write_text('{"epochs": 1}')
    trial = Path("kovrin-job-0-0", "efficientnet-b1", "Trainable_x")
    relay.run(argv=["-ec", "conf.json"], steps=[
        None, None, lambda: trial.mkdir(parents=True), None,
        lambda: (trial / "result.json").write_text(record(1, 2.5))])
    assert relay.pauses == [10] * 5
    assert relay.texts() == ["epoch:1/1, cost:2.5s"]
    assert capsys.readouterr().err == (
        f"waiting for a trial directory matching {str(Path(trial.parent, 'Trainable*'))!r}\n"
        f"waiting for {str(trial / 'result.json')!r} to appear\n")


# A platform job number may come as text of digits, as a search takes it.
@pytest.mark.parametrize("task_id", [4, "4"])
def test_extra_conf_names_the_job_directory(task_id, relay):
    trial = relay.cache / "kovrin-job-4-0" / "resnet" / "Trainable_7"
    trial.mkdir(parents=True)
    (trial / "result.json").write_text(record(1, 2.5))
    relay.run(argv=["-tid", "1"], conf={"task_id": task_id, "model_name": "resnet", "epochs": 1, "sleep_time": 0},
              steps=[None])
    assert relay.texts() == ["epoch:1/1, cost:2.5s"]
    assert relay.pauses == [0]


@pytest.mark.parametrize("text, error", [
    (b"\n", json.JSONDecodeError),
    (b"\xff\n", UnicodeDecodeError),
    (record(seconds=1.0).encode(), KeyError),
    (record(1).encode(), KeyError),
    (record(0).encode() + b'{"training_iteration": 1, "time_this', Stop),
])
def test_bad_finished_lines(text, error, relay):
    relay.trial("Trainable_1", text)
    with pytest.raises(error):
        relay.run(conf={"epochs": 1}, steps=[None])
    assert relay.texts() == []


def in_place(path, text):
    path.write_text(text)              # truncated and written again: the same inode


def renamed_over(path, text):
    path.with_name("result.json.new").write_text(text)
    os.replace(path.with_name("result.json.new"), path)


def cleared(path, text):
    # As a new search in the same workspace clears the earlier output first;
    # the new file may get the inode number of the old one.
    shutil.rmtree(path.parent)
    path.parent.mkdir()
    path.write_text(text)


OLD_RUN = "".join(record(i, 1.0) for i in (1, 2, 3))


@pytest.mark.parametrize("rewrite", [in_place, renamed_over, cleared])
@pytest.mark.parametrize("text", [
    record(4, 2.0),                    # shorter than what was read
    # longer: the old offset falls inside a line of the new file
    "".join(json.dumps({"training_iteration": i, "time_this_iter_s": 1.0, "pad": "x" * 40}) + "\n"
            for i in (1, 2, 3)) + record(4, 2.0),
], ids=["shorter", "longer"])
def test_a_result_file_that_starts_again_is_followed_from_its_beginning(rewrite, text, relay):
    trial = relay.trial("Trainable_1", OLD_RUN)
    relay.run(conf={"epochs": 4}, steps=[None, lambda: rewrite(trial / "result.json", text)])
    # The new file is a new run: its iterations are reported from its first.
    new = [f"epoch:{i}/4, cost:1.0s" for i in (1, 2, 3)] if "pad" in text else []
    assert relay.texts() == ["epoch:1/4, cost:1.0s", "epoch:2/4, cost:1.0s", "epoch:3/4, cost:1.0s",
                             *new, "epoch:4/4, cost:2.0s"]


def remove(path):
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    else:
        path.unlink(missing_ok=True)


# A file that was gone is a new run when it comes back, and is reported from
# its first iteration; a path that could not be checked (a link loop) says
# nothing of the file, which is followed on where it was.
@pytest.mark.parametrize("replace, why, again", [
    (remove, " to appear again", True),
    (lambda path: (remove(path), path.mkdir()), " to be a file, not a directory", True),
    (lambda path: (remove(path), os.mkfifo(path)), " to be a regular file", True),
    (lambda path: (remove(path), path.symlink_to("result.json")), ": Too many levels of symbolic links", False),
], ids=["deleted", "directory", "fifo", "link loop"])
def test_says_once_what_it_waits_for_when_the_file_goes(replace, why, again, relay, capsys):
    path = relay.trial("Trainable_1", record(1, 1.0)) / "result.json"

    def restore():
        remove(path)
        path.write_text(record(1, 1.0) + record(2, 1.0))

    relay.run(conf={"epochs": 2}, steps=[None, lambda: replace(path), None, restore])
    assert relay.texts() == ["epoch:1/2, cost:1.0s", *(["epoch:1/2, cost:1.0s"] if again else []),
                             "epoch:2/2, cost:1.0s"]
    assert capsys.readouterr().err == f"waiting for {str(path)!r}{why}\n"
    assert len(relay.pauses) == 4


@pytest.mark.parametrize("cache, decoy", [
    ("runs[1]", None),                 # as a pattern, it matches only runs1
    ("runs[1]", "runs1"),
    ("runs*", "runs!"),
    ("runs?", "runs!"),
])
def test_glob_characters_in_the_callers_path(cache, decoy, relay):
    # A decoy that the unescaped pattern would match sorts first.
    for name, seconds in [(cache, 2.5), (decoy, 7.0)]:
        if name is not None:
            trial = relay.tmp_path / name / "kovrin-job-0-0" / "efficientnet-b1" / "Trainable_1"
            trial.mkdir(parents=True)
            (trial / "result.json").write_text(record(1, seconds))
    relay.run(conf={"cache_path": str(relay.tmp_path / cache), "epochs": 1}, steps=[None])
    assert relay.texts() == ["epoch:1/1, cost:2.5s"]


def test_open_failure_names_the_path_as_given(tmp_path, monkeypatch):
    # The file is gone by the time it is opened; the path holds a byte that is
    # not UTF-8 (a surrogate escape), as the file system may give it.
    cache = tmp_path / "cache\udcff"
    trial = cache / "kovrin-job-0-0" / "efficientnet-b1" / "Trainable_1"
    trial.mkdir(parents=True)
    conf = tmp_path / "conf.json"
    conf.write_text(json.dumps({"cache_path": str(cache), "epochs": 1, "sleep_time": 0}))
    monkeypatch.setattr(sys, "argv", ["x", "-ec", str(conf)])
    monkeypatch.setattr(os.path, "isfile", lambda path: True)
    with pytest.raises(FileNotFoundError) as failure:
        tailrelay.main()
    assert failure.value.filename == str(trial / "result.json")


@pytest.mark.parametrize("epochs, last, ends", [
    (3, 3, True),
    (2, 3, True),                      # a run that goes on past epochs
    (5, 30, True),                     # started late: the file is past epochs at the first look
    (50, 30, False),
])
def test_ends_once_an_iteration_at_or_past_epochs_is_reported(epochs, last, ends, relay):
    relay.trial("Trainable_1", "".join(record(i, 1.0) for i in range(1, last + 1)))
    steps = [None] if ends else [None, None, None]
    if ends:
        relay.run(conf={"epochs": epochs}, steps=steps)
    else:
        with pytest.raises(Stop):
            relay.run(conf={"epochs": epochs}, steps=steps)
    # Every line of the poll is reported, then the relay ends or pauses again.
    assert len(relay.texts()) == last
    assert len(relay.pauses) == (1 if ends else 4)


def test_a_command_line_pause_out_of_range_is_refused_at_the_start(relay):
    with pytest.raises(ValueError) as failure:
        relay.run(argv=["--sleep_time", "-1"], conf={"epochs": 3})
    assert str(failure.value) == "sleep_time must be a number of seconds from 0 to 86400, got -1"
    assert not hasattr(failure.value, "__notes__")    # the file is not where it came from
    assert relay.pauses == [] and relay.stdout.events == []


# Each setting of the file must be what the relay uses it as: an epochs of
# "3" prints as 3 but is never reached, and neither is one of 0, so it would
# follow forever; a pause of Infinity overflows the interpreter's sleep.
@pytest.mark.parametrize("key, value, message", [
    ("epochs", "3", "epochs must be an integer of at least 1, got '3'"),
    ("epochs", 3.0, "epochs must be an integer of at least 1, got 3.0"),
    ("epochs", True, "epochs must be an integer of at least 1, got True"),
    ("epochs", None, "epochs must be an integer of at least 1, got None"),
    ("epochs", 0, "epochs must be an integer of at least 1, got 0"),
    ("epochs", -2, "epochs must be an integer of at least 1, got -2"),
    ("task_id", 4.0, "task_id must be an integer or a text of decimal digits, got 4.0"),
    ("task_id", "4a", "task_id must be an integer or a text of decimal digits, got '4a'"),
    ("task_id", "\u0664", "task_id must be an integer or a text of decimal digits, got '\u0664'"),
    ("task_id", False, "task_id must be an integer or a text of decimal digits, got False"),
    ("sleep_time", "10", "sleep_time must be a number of seconds from 0 to 86400, got '10'"),
    ("sleep_time", False, "sleep_time must be a number of seconds from 0 to 86400, got False"),
    ("sleep_time", [1], "sleep_time must be a number of seconds from 0 to 86400, got [1]"),
    ("sleep_time", -1, "sleep_time must be a number of seconds from 0 to 86400, got -1"),
    ("sleep_time", float("inf"), "sleep_time must be a number of seconds from 0 to 86400, got inf"),
    ("sleep_time", float("nan"), "sleep_time must be a number of seconds from 0 to 86400, got nan"),
    ("sleep_time", 1e20, "sleep_time must be a number of seconds from 0 to 86400, got 1e+20"),
    ("sleep_time", 10 ** 20, f"sleep_time must be a number of seconds from 0 to 86400, got {10 ** 20}"),
    ("cache_path", 7, "cache_path must be text, got 7"),
    ("model_name", None, "model_name must be text, got None"),
])
def test_a_setting_the_relay_cannot_use_is_refused_at_the_start(key, value, message, relay):
    with pytest.raises(ValueError) as failure:
        relay.run(conf={"epochs": 3, key: value})
    assert str(failure.value) == message
    assert failure.value.__notes__ == [f"in {str(relay.tmp_path / 'conf.json')!r}"]
    assert relay.pauses == [] and relay.stdout.events == []


def script(*args, cwd):
    return subprocess.Popen([str(SCRIPT), *args], cwd=cwd, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_console_script_follows_a_live_writer(tmp_path):
    (tmp_path / "conf.json").write_text('{"epochs": 3, "sleep_time": 0.02}')
    trial = tmp_path / "kovrin-job-0-0" / "efficientnet-b1" / "Trainable_1"
    process = script("-ec", "conf.json", cwd=tmp_path)
    time.sleep(0.1)
    trial.mkdir(parents=True)
    # The writer flushes records in pieces; a half record must wait for its end.
    with open(trial / "result.json", "w") as f:
        for piece in [record(1, 0.5), '{"training_iteration": 2, ', '"time_this_iter_s": 0.5}\n', record(3, 0.5)]:
            f.write(piece)
            f.flush()
            time.sleep(0.1)
    out, err = process.communicate(timeout=60)
    # Whether it had to wait depends on how fast the process started.
    assert process.returncode == 0
    assert all(line.startswith("waiting for ") for line in err.splitlines()), err
    assert [LINE.fullmatch(line).group(1).split(",")[0] for line in out.splitlines()] == [
        "epoch:1/3", "epoch:2/3", "epoch:3/3"]


@pytest.mark.parametrize("args, error", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--sleep_time", "0.5"], "argument --sleep_time: invalid int value: '0.5'"),
])
def test_console_script_usage_errors(args, error, tmp_path):
    done = subprocess.run([str(SCRIPT), *args], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("usage: data log output job [-h] [-tid TASK_ID]")
    assert done.stderr.endswith(f"data log output job: error: {error}\n")


@pytest.mark.parametrize("cache, model, trial", [
    ("cache" + os.fsdecode(b"\xff"), "efficientnet-b1", "Trainable_1"),
    ("cache", os.fsdecode(b"d\xff"), "Trainable_1"),
    ("cache", "efficientnet-b1", "Trainable_" + os.fsdecode(b"d\xff")),
], ids=["cache_path", "model_name", "trial"])
def test_directory_names_that_are_not_utf8(cache, model, trial, relay):
    # Names from a file system whose bytes are not UTF-8 reach the relay as
    # surrogate escapes (os.fsdecode) and are opened as their bytes.
    directory = relay.tmp_path / cache / "kovrin-job-0-0" / model / trial
    directory.mkdir(parents=True)
    (directory / "result.json").write_bytes(record(1, 2.5).encode())
    relay.run(conf={"cache_path": str(relay.tmp_path / cache), "model_name": model, "epochs": 1},
              steps=[None])
    assert relay.texts() == ["epoch:1/1, cost:2.5s"]


# The relay in a process of its own with a zero pause: every wait spins, and
# Ctrl-C must still end it. `layout` builds what the relay waits in; the relay
# prints "ready" once it waits there.
INTERRUPTED_RELAY = """
import os, sys, time
from vexmora.plimso.utils import tailrelay
if sys.argv[1] == "fifo":
    # A result file that is a FIFO without a writer: an open of it waits.
    os.path.isfile = lambda path: True
    sys.addaudithook(lambda event, args: event == "open" and str(args[0]).endswith("result.json")
                     and print("ready", flush=True))
else:
    # The first pause comes before the first look; the second, in the wait.
    pauses = []
    sleep = time.sleep
    def pause(seconds):
        pauses.append(seconds)
        if len(pauses) == 2:
            print("ready", flush=True)
        sleep(seconds)
    time.sleep = pause
sys.argv = ["plimso-tailrelay", "-ec", "conf.json"]
tailrelay.main()
"""


@pytest.mark.parametrize("layout", ["no trial", "no result file", "unfinished run", "fifo"])
def test_ctrl_c_ends_every_wait(layout, tmp_path):
    (tmp_path / "conf.json").write_text('{"epochs": 5, "sleep_time": 0}')
    trial = tmp_path / "kovrin-job-0-0" / "efficientnet-b1" / "Trainable_1"
    if layout != "no trial":
        trial.mkdir(parents=True)
    if layout == "unfinished run":
        (trial / "result.json").write_text(record(1, 0.5))
    if layout == "fifo":
        os.mkfifo(trial / "result.json")
    with support.started([sys.executable, "-c", INTERRUPTED_RELAY, layout], "ready", asleep=layout == "fifo",
                         cwd=tmp_path) as process:
        out, err, _ = support.interrupt(process, timeout=10)
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    reported = [LINE.fullmatch(line).group(1).split(",")[0] for line in out.splitlines()]
    assert reported == (["epoch:1/5"] if layout == "unfinished run" else [])


@pytest.mark.parametrize("argv, conf", [([], None), (["--sleep_time", "3"], {"model_name": "m"})],
                         ids=["no arguments", "conf without epochs"])
def test_missing_epochs_fails_at_the_start(argv, conf, relay):
    # Before the first pause: a relay that cannot end must not wait for a trial first.
    with pytest.raises(KeyError) as failure:
        relay.run(argv=argv, conf=conf)
    assert failure.value.args == ("epochs",)
    assert failure.value.__notes__ == ["set it in the JSON file given by -ec/--extra_conf_path"]
    assert relay.pauses == [] and relay.stdout.events == []


def test_a_new_run_in_place_with_the_same_tail_is_followed_from_its_first_line(relay):
    # Result lines end in a long configuration text: a new run written over
    # the same inode, its lines as long as the old ones, holds the same bytes
    # before the old offset. Only its first line (reward, times) tells it apart.
    def run(reward, count):
        return "".join(json.dumps({"val_acc": reward, "training_iteration": i, "time_this_iter_s": 1.5,
                                   "config": {"policy": "Rotate " * 60}}) + "\n" for i in range(1, count + 1))

    trial = relay.trial("Trainable_1", run(0.51, 3))
    relay.run(conf={"epochs": 4}, steps=[None, lambda: in_place(trial / "result.json", run(0.73, 4))])
    assert [text.split(",")[0] for text in relay.texts()] == [
        "epoch:1/4", "epoch:2/4", "epoch:3/4", "epoch:1/4", "epoch:2/4", "epoch:3/4", "epoch:4/4"]


@pytest.mark.parametrize("bad, error, message", [
    (b"\n", json.JSONDecodeError, "Expecting value: line {line} column 1 of {path!r}"),
    (b'{"training_iteration": 3,\n', json.JSONDecodeError,
     "Expecting property name enclosed in double quotes: line {line} column 26 of {path!r}"),
    (b"\xff\n", UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte in line {line} of {path!r}"),
    (record(seconds=1.0).encode(), KeyError, "'training_iteration'"),
    (record(3).encode(), KeyError, "'time_this_iter_s'"),
])
@pytest.mark.parametrize("rewritten", [False, True], ids=["grown", "rewritten"])
def test_errors_of_a_line_name_the_file_and_line(bad, error, message, rewritten, relay):
    # Lines are counted from the beginning of the file followed, and again
    # from 1 in a file that started again.
    good = (record(1, 1.0) + record(2, 1.0)).encode()
    path = relay.trial("Trainable_1", good) / "result.json"
    write = (lambda: path.write_bytes(record(1, 1.0).encode() + bad)) if rewritten else \
        (lambda: relay.trial("Trainable_1", bad))
    with pytest.raises(error) as failure:
        relay.run(conf={"epochs": 5}, steps=[None, write])
    line = 2 if rewritten else 3
    assert str(failure.value) == message.format(line=line, path=str(path))
    if error is KeyError:
        assert failure.value.__notes__ == [f"in line {line} of {str(path)!r}"]
    if error is json.JSONDecodeError:
        assert failure.value.lineno == line


@pytest.mark.parametrize("text, error, message", [
    (b'{"epochs": 3,\n "sleep_time": }', json.JSONDecodeError, "Expecting value: line 2 column 16 of {path!r}"),
    (b'{"model_name": "\xff"}', UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 16: invalid start byte in {path!r}"),
])
def test_errors_of_the_extra_conf_name_the_file(text, error, message, tmp_path, monkeypatch):
    conf = tmp_path / "conf.json"
    conf.write_bytes(text)
    monkeypatch.setattr(sys, "argv", ["x", "-ec", str(conf)])
    monkeypatch.setattr("locale.getpreferredencoding", lambda *a: "UTF-8")
    with pytest.raises(error) as failure:
        tailrelay.parse_args()
    assert str(failure.value) == message.format(path=str(conf))
