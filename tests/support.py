"""Harnesses that several test files share: child processes that must end on
Ctrl-C or meet a full disk, tables of configuration changes, and the frames
that the sampled-list writer must write as the frame's own writer does.

The tests import this module as `support` (pytest puts tests/ on sys.path, as
tests/ is no package). It is not called harness: bench/harness.py, which the
benchmarks import by that name, puts tests/ on their path too.
"""

import ast
import contextlib
import copy
import os
import signal
import subprocess
import sys
import threading
import time


def run_python(script, *args, **kwargs):
    """Runs the Python source `script` in a child interpreter with args (made strings) as sys.argv[1:]."""
    return subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, **kwargs)


# ---- a full disk ----------------------------------------------------------------

FULL_DISK_CHILD = """
import resource, signal, sys
{setup}
# Past the limit a write fails with EFBIG, as on a full disk, instead of the
# signal ending the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
try:
    {call}
except OSError as e:
    print("OSError", repr((e.errno, e.filename)))
"""


def oserror_on_a_full_disk(setup, call, *args, limit=1 << 16):
    """Runs the statements `setup` and then the statement `call` in a child interpreter whose files may not
    grow past `limit` bytes, with args as sys.argv[1:]. Returns what the child printed before the OSError
    that the call must raise, and that error's (errno, filename)."""
    done = run_python(FULL_DISK_CHILD.format(setup=setup, call=call, limit=limit), *args)
    assert done.returncode == 0, done.stderr
    printed, _, error = done.stdout.rpartition("OSError ")
    assert error, "the call raised no OSError: " + done.stdout + done.stderr
    return printed, ast.literal_eval(error)


# ---- Ctrl-C -----------------------------------------------------------------------

def process_state(pid):
    """The kernel's state letter of the main thread of process pid ("R" running, "S" asleep in a wait,
    "Z" ended but not reaped), or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def running(pid):
    """Whether pid runs; a process that ended but was not reaped yet (a zombie) does not."""
    return process_state(pid) not in (None, "Z", "X")


@contextlib.contextmanager
def started(args, ready, *, asleep=False, timeout=60, **popen):
    """The command args as a child process (stdout and stderr read as text), once it printed a line
    holding `ready` and, with asleep, its main thread then sleeps in a wait (a blocking call, or a wait
    for its workers): that is the moment the child tells, instead of a guess at how long it takes to get
    there. A child not ready within timeout seconds is killed and fails the test. The lines before the
    ready one are kept in `process.before`; the child is killed and reaped on leaving."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    late = threading.Timer(timeout, process.kill)
    late.start()
    try:
        process.before = []
        for line in process.stdout:
            if ready in line:
                break
            process.before.append(line)
        else:
            raise AssertionError("the child ended (%s) before it was ready: %s" % (process.wait(),
                                                                                  process.stderr.read()))
        while asleep and process_state(process.pid) != "S":
            assert process.poll() is None, "the child ended (%s) instead of waiting: %s" % (
                process.returncode, process.stderr.read())
            time.sleep(0.005)
        late.cancel()
        yield process
    finally:
        late.cancel()
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


def interrupt(process, timeout=30):
    """Sends SIGINT (Ctrl-C) to a started child and waits for its end: its whole output but the ready
    line, its error output, and the seconds from the signal to its end."""
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    process.wait(timeout)
    took = time.monotonic() - sent
    # Read after the end, from the same buffered streams that read up to the ready line.
    return "".join(process.before) + process.stdout.read(), process.stderr.read(), took


@contextlib.contextmanager
def ctrl_c_when(condition):
    """A block whose main thread gets SIGINT (Ctrl-C) as soon as condition() holds, looked at every
    millisecond from a thread of its own until the block ends. Yields a list that then holds the
    monotonic time of the signal."""
    sent, ended = [], threading.Event()

    def watch():
        while not ended.is_set():
            if condition():
                sent.append(time.monotonic())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield sent
    finally:
        ended.set()
        watcher.join()


def being_read(path):
    """Whether this process reads the file path (a str): holds it open, with its position past the start."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                with open(f"/proc/self/fdinfo/{fd}") as info:
                    if int(info.readline().split()[1]) > 0:
                        return True
        except OSError:  # a descriptor closed meanwhile
            continue
    return False


# ---- configuration changes ---------------------------------------------------------

# In a table of configuration changes, the value that removes its key.
REMOVED = object()


def apply_change(config, change):
    """Applies a table's change to config in place: each key gets a copy of its value, or goes (REMOVED)."""
    for key, value in change.items():
        if value is REMOVED:
            del config[key]
        else:
            config[key] = copy.deepcopy(value)


# ---- frames for the sampled-list writer -------------------------------------------

def writer_frames():
    """Frames whose sampled list must come out as DataFrame.to_csv writes it: cells to quote, cells that
    are no text (the frame's own writer takes over), a cell without UTF-8 form, no rows, three columns."""
    import math

    import pandas as pd
    return [
        pd.DataFrame({"a": ["x y", 'q"', "", "a\nb", "a\rb", "a\tb", " ", "caf\u00e9 \u65e5", "\x00", '"']}),
        pd.DataFrame({"a": ["x", "", "y"], "b": ["", "", "z w"]}),
        pd.DataFrame({"FileName": ["1", "2"], "class": [1, 2]}),
        pd.DataFrame({"FileName": ["1", None], "class": [math.nan, "b"]}),
        pd.DataFrame({"a": ["x", "\ud800"]}),
        pd.DataFrame(),
        pd.DataFrame({"a": [], "b": []}),
        pd.DataFrame({"a": ["p", "q"], "b": ["r", "s"], "c": ["t u", "v"]}).iloc[::-1],
    ]
