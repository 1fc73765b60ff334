"""A tuning run on one machine, in the output layout the search tools read.

This package's own tuning run, in place of the tuning framework that runs the
trials on a cluster: it runs the trials of a search in worker processes of
this machine, one training iteration (epoch) at a time, and writes what the
framework writes.

Layout under the run's `local_dir` (the workspace):

    kovrin-job-<task_id>-0/<model class name>/     the experiment directory
        Trainable_<NNNNN>/result.json               one JSON line per trial iteration
        pbt_policy_<NNNNN>.txt                      the policy log of a trial that exploited

`task_id` is task_config's `task_id` (0 when absent) and the model class name
is the part of `model_type` after its last dot. The trial directories begin
with "Trainable_", which is both the trial-directory prefix handed to the
lineage tracing and the pattern the log relay follows; the relay picks trial
00000. A new run in the same workspace first removes the previous run's
trial directories, policy logs and traces from the experiment directory.
The run's files are the search's own and obey the package's link rule
(stated with AtomicFile in src/core/files/files.hpp): a symbolic link at one of
their names is replaced by the file, never written through. A link left
where a trial directory goes is likewise removed (never what it points to),
and a link in place of the experiment directory is refused with an OSError
naming it.

Each line of result.json holds the model's metrics, `training_iteration`
(from 1), `time_this_iter_s`, `trial_id` and `config` (the trial's
configuration with its current `search_space` -> `hp_policy`), and is
written whole in one call as soon as it is made, so that a follower sees it
at once; a line that cannot be written whole (a full disk) is cut off again.

A worker process holds the models of the trials it hosts and runs one
command at a time: the parent sends commands over a socket and the worker
answers each with one message. The workers are forked from one fresh
interpreter that has imported the model module (and torch with it), so that
this import, which takes seconds, runs once and not in every worker nor in
the parent. That process and its workers run in a process group of their
own, so Ctrl-C at the terminal reaches only the parent, which ends them; they
also die with the parent.
"""

import contextlib
import ctypes
import errno
import fcntl
import fnmatch
import glob
import importlib
import itertools
import json
import math
import multiprocessing.connection
import os
import pickle
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import traceback

from vexmora.plimso.experiment import _workspace

TRIAL_PREFIX = "Trainable"
POLL_SECONDS = 0.1
SHUTDOWN_SECONDS = 5.0
# The largest population a search takes (PBA's trials, FastAA's candidate sub-policies). The
# whole population is built before the first worker starts (a configuration and an open result
# file per trial, every drawn sub-policy), so a mistyped size such as 10**20 would fill the
# memory without a word. Population searches run tens of trials and FastAA a few hundred
# candidates; a thousand leaves room for those and is built in a moment.
MAX_POPULATION = 1000


class TrialError(Exception):
    """A trial failed in its worker; the worker's traceback is the message."""


# ----------------------------------------------------------------- layout


def experiment_dir(conf):
    """The experiment directory of a run of conf (see the module's text)."""
    task_config = conf["task_config"]
    model_name = str(task_config["model_type"]).rpartition(".")[2]
    return os.path.join(task_config["workspace"], "kovrin-job-{}-0".format(task_config.get("task_id", 0)),
                        model_name)


def trial_name(number):
    return "%05d" % number


def trial_dir(work_home, number):
    return os.path.join(work_home, "{}_{}".format(TRIAL_PREFIX, trial_name(number)))


def policy_log_path(work_home, number):
    return os.path.join(work_home, "pbt_policy_%05d.txt" % number)


# How the run opens the directories it writes into: a symbolic link in place
# of the directory itself fails (ELOOP or ENOTDIR) instead of being followed.
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _refused_link(error, path):
    """error of opening path without following a link, as the run reports it: a link is named as one."""
    if error.errno in (errno.ELOOP, errno.ENOTDIR) and os.path.islink(path):
        return OSError(errno.ELOOP, "a symbolic link, which the search does not write through; remove it", path)
    error.filename = path
    return error


def open_directory(path, name=None, dir_fd=None):
    """A descriptor of the directory name in dir_fd (or of path), created when missing, never through a link.

    path is the directory's full name, for errors.
    """
    name = path if name is None else name
    with contextlib.suppress(FileExistsError):
        try:
            os.mkdir(name, dir_fd=dir_fd)
        except OSError as error:
            raise _refused_link(error, path) from None
    try:
        return os.open(name, _DIRECTORY_FLAGS, dir_fd=dir_fd)
    except OSError as error:
        raise _refused_link(error, path) from None


def make_experiment_dir(conf):
    """The experiment directory of conf, created in the workspace (which exists) without following a link."""
    work_home = experiment_dir(conf)
    job = os.path.dirname(work_home)
    # The caller's workspace may be a link; what the run makes in it may not.
    fd = os.open(os.path.dirname(job), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for path in (job, work_home):
            inner = open_directory(path, os.path.basename(path), dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return work_home


# The name the package's writers give a temporary file beside its target, as AtomicFile of
# src/core/files/files.hpp does: ".<name>.tmp<pid>.<n>.<n>", so that the writer's pid tells a
# leftover of a killed writer from the file of one that still runs.
_TEMPORARY_NAME = re.compile(r"\.(.+)\.tmp([0-9]{1,9})\.[0-9]+\.[0-9]+", re.DOTALL)
_temporary_count = itertools.count()


def _temporary_name(directory, base):
    return os.path.join(directory, ".{}.tmp{}.{}.0".format(base[:200], os.getpid(), next(_temporary_count)))


def remove_leftovers(directory, *patterns):
    """Remove from directory the temporary files of writers that no longer run (of the targets patterns, if given).

    A writer holds a lock on its temporary file while it writes, so that a
    file whose pid has been taken by a process of another pid namespace stays.
    """
    try:
        names = os.listdir(directory)
    except OSError:
        return  # the write that follows reports the directory's error
    for name in names:
        match = _TEMPORARY_NAME.fullmatch(name)
        if (match is None or int(match[2]) == os.getpid() or _workspace.running(int(match[2]))
                or (patterns and not any(fnmatch.fnmatchcase(match[1], pattern) for pattern in patterns))):
            continue
        path = os.path.join(directory, name)
        with contextlib.suppress(OSError):
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                # Still the file that was locked, not one made since under that name.
                if os.path.samestat(os.fstat(fd), os.lstat(path)):
                    if stat.S_ISDIR(os.fstat(fd).st_mode):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)
            finally:
                os.close(fd)


def _previous_run(work_home, names):
    """The names of what an earlier run left in work_home: trial directories, policy logs, traces and names."""
    patterns = (TRIAL_PREFIX + "_*", "pbt_policy_*.txt", "pbt_*_result_trace.csv") + tuple(
        glob.escape(name) for name in names)
    found = set()
    for pattern in patterns:
        found.update(os.path.basename(path) for path in glob.glob(os.path.join(glob.escape(work_home), pattern)))
    return sorted(found)


def clear_previous_run(work_home, *names):
    """Remove what an earlier run left in work_home (and the files names), so that it does not mix with this run.

    All or nothing: the earlier run's files are first moved into a hidden
    folder in work_home, one rename each, and removed there; where one
    cannot be moved, those moved already go back, and the OSError names the
    one that could not go. A file that cannot be removed once moved ends the
    run with an OSError naming it in that folder, which the next run removes.
    The leftovers of writers that no longer run go too. A link where a
    trial directory goes is removed itself; what it points to is left alone.
    """
    remove_leftovers(work_home)
    entries = _previous_run(work_home, names)
    if not entries:
        return
    aside = _temporary_name(work_home, "previous-run")
    os.mkdir(aside, 0o700)
    moved = []
    try:
        # Locked while it fills, so that no other run takes it for a leftover.
        fd = os.open(aside, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for name in entries:
                path = os.path.join(work_home, name)
                try:
                    os.rename(path, os.path.join(aside, name))
                except OSError as error:
                    raise OSError(error.errno, "{}; the earlier run is left as it was".format(error.strerror),
                                  path) from None
                moved.append(name)
        finally:
            os.close(fd)
    except BaseException:
        for name in reversed(moved):
            with contextlib.suppress(OSError):
                os.rename(os.path.join(aside, name), os.path.join(work_home, name))
        with contextlib.suppress(OSError):
            os.rmdir(aside)
        raise

    def refused(function, path, excinfo):
        error = excinfo[1]
        if isinstance(error, OSError):
            raise OSError(error.errno, "{}; the earlier run was moved aside to be removed, and this file of it "
                          "remains".format(error.strerror), path) from None
        raise error

    shutil.rmtree(aside, onerror=refused)


def json_default(value):
    """JSON form of the numbers of numpy and of anything else a configuration may carry."""
    item = getattr(value, "item", None)
    if callable(item):
        with contextlib.suppress(Exception):
            return item()
    return repr(value)


def json_line(value):
    return json.dumps(value, default=json_default) + "\n"


def _open_temporary(directory, base, path):
    """(descriptor, name) of a new file in directory for the target base, named when the name is not None.

    Unnamed (O_TMPFILE) where the file system has it, so that a killed writer
    leaves nothing behind; else named by _temporary_name, and locked while it
    is written. Either is made as open(path, "w") makes a file: mode 0666
    less the umask.
    """
    with contextlib.suppress(OSError):
        if os.path.isdir("/proc/self/fd"):
            return os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666), None
    # Kernels and file systems without unnamed files say EISDIR, EOPNOTSUPP or EINVAL; another error is the
    # named file's too.
    name = _temporary_name(directory, base)
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd, name


def _link_unnamed(fd, path):
    """Give the unnamed file fd the name path, which must be free."""
    # Through the descriptor's name in /proc, which needs no privilege; linkat follows it only when
    # asked, and os.link asks only with a directory descriptor given.
    proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.link(str(fd), path, src_dir_fd=proc, follow_symlinks=True)
    finally:
        os.close(proc)


def write_text_atomic(path, text):
    """Replace path, a file of the search's own, by text: a temporary file beside it, put in place whole.

    A link at path is replaced, not followed (the link rule of src/core/files/files.hpp).
    The temporary file is unnamed where the file system allows; a named one
    left by a killed writer of path is removed by the next (remove_leftovers).
    A failure leaves the earlier file and raises its OSError naming path.
    """
    directory, base = os.path.split(path)
    directory = directory or "."
    remove_leftovers(directory, glob.escape(base))
    temporary = None
    try:
        handle, temporary = _open_temporary(directory, base, path)
        with contextlib.suppress(OSError):
            # A file that exists keeps its permission bits, as with AtomicFile (a link at path is no such file).
            earlier = os.lstat(path)
            if stat.S_ISREG(earlier.st_mode):
                os.fchmod(handle, stat.S_IMODE(earlier.st_mode))
        # Unbuffered, so that close has nothing left to write: a write's own error is the one raised.
        with open(handle, "wb", buffering=0) as out:
            data = memoryview(text.encode("utf-8"))
            while data:
                data = data[out.write(data):]
            if temporary is None:
                try:
                    _link_unnamed(handle, path)
                except FileExistsError:
                    # A link cannot replace a file: a named one, locked at once, is renamed over it.
                    fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    temporary = _temporary_name(directory, base)
                    _link_unnamed(handle, temporary)
        if temporary is not None:
            os.replace(temporary, path)
    except BaseException as error:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        if isinstance(error, OSError) and error.filename2 is not None:  # of the rename: named by path alone
            raise OSError(error.errno, error.strerror, path) from None
        if isinstance(error, OSError):
            error.filename = path
        raise


class ResultFile:
    """One trial's result.json, appended line by line; a line is in the file whole or not at all."""

    def __init__(self, work_home, number):
        directory = trial_dir(work_home, number)
        self.path = os.path.join(directory, "result.json")
        self.fd = None
        # Each directory is opened without following a link, and the file is
        # created in it through that descriptor; a link at the file's name is
        # replaced (the link rule of src/core/files/files.hpp), so that no link
        # left by an earlier run redirects the lines elsewhere.
        home = open_directory(work_home)
        try:
            trial = open_directory(directory, os.path.basename(directory), dir_fd=home)
        finally:
            os.close(home)
        try:
            # Unbuffered, so that a line reaches the file in one write call and nothing is left
            # waiting in a buffer for close to fail on; appending, so that a cut puts the next line
            # right after the last whole one. Never blocking: a FIFO in its place is refused below.
            flags = (os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK
                     | os.O_CLOEXEC)
            try:
                self.fd = os.open("result.json", flags, 0o666, dir_fd=trial)
            except OSError as error:
                if error.errno != errno.ELOOP:
                    raise
                os.unlink("result.json", dir_fd=trial)
                self.fd = os.open("result.json", flags, 0o666, dir_fd=trial)
        except OSError as error:
            raise _refused_link(error, self.path) from None
        finally:
            os.close(trial)
        if not stat.S_ISREG(os.fstat(self.fd).st_mode):
            self.close()
            raise OSError(errno.EINVAL, "not a regular file", self.path)
        self.whole = 0  # the bytes of the whole lines written

    def append(self, record):
        line = json_line(record).encode("utf-8")
        try:
            written = os.write(self.fd, line)
            # A short write (the disk filled, a size limit) is followed by one that says why.
            while written < len(line):
                written += os.write(self.fd, line[written:])
        except BaseException as error:
            # Cut the file back to its last whole line, so that its readers never meet half a
            # line; the write's own error is the one raised, naming the file.
            with contextlib.suppress(OSError):
                os.ftruncate(self.fd, self.whole)
            if isinstance(error, OSError):
                error.filename = self.path
            raise
        self.whole += len(line)

    def close(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


@contextlib.contextmanager
def open_trials():
    """A list for the trials of a run; when the block ends, every trial in it has its result file closed.

    An error of the block is the one raised; otherwise the first error of closing is.
    """
    trials = []
    try:
        yield trials
    except BaseException:
        for trial in trials:
            with contextlib.suppress(OSError):
                trial.results.close()
        raise
    first = None
    for trial in trials:
        try:
            trial.results.close()
        except OSError as error:
            first = first or error
    if first is not None:
        raise first


# ------------------------------------------------------------ model class


def model_class(conf):
    """The class named by task_config's model_type ("module.Class"), imported here.

    The caller's working directory (conf's `cwd`) is searched after the
    interpreter's path, as a trial on a cluster would find the model module
    beside the search script.
    """
    model_type = conf["task_config"]["model_type"]
    module_name, _, class_name = str(model_type).rpartition(".")
    if not module_name:
        raise ValueError("model_type must be 'module.Class', got {!r}".format(model_type))
    cwd = conf.get("cwd")
    if cwd and cwd not in sys.path:
        sys.path.append(cwd)
    module = importlib.import_module(module_name)
    return getattr(module, class_name)


def checked_model_class(conf):
    """model_class(conf), once the class has checked the settings of conf it reads (its check_config, if any).

    A model class may offer check_config(conf), which raises for a setting
    its trials would fail on, so that a search refuses it before it writes.
    """
    cls = model_class(conf)
    check = getattr(cls, "check_config", None)
    if check is not None:
        check(conf)
    return cls


def check_model(conf):
    """Have the model class of conf check its settings in a fresh interpreter, as the workers' forker imports it.

    This process never imports the model module (and torch with it).
    """
    forker = Forker(1)
    try:
        forker.load(conf)
    finally:
        forker.stop(())


def check_task(conf):
    """Fail before any worker starts when this build cannot train the task.

    The model module itself is imported where the workers start (worker_pool),
    which raises its error before any worker exists.
    """
    task_type = conf["task_config"]["task_type"]
    if task_type != "classifier":
        raise NotImplementedError(
            "this build trains classification models only: the {} model {} is not part of it, so a {} "
            "search cannot run here".format(task_type, conf["task_config"].get("model_type"), task_type))


def check_population(algorithm, size, what):
    """Refuse a population above MAX_POPULATION before any of it is built."""
    if size > MAX_POPULATION:
        raise ValueError("{} takes at most {} {} (num_samples), got {}".format(
            algorithm, MAX_POPULATION, what, size))


def threads_per_trial(resources_per_trial):
    """The processors of one trial: its cpu (a number above 0, 1 when not given), rounded up."""
    return max(1, math.ceil((resources_per_trial or {}).get("cpu", 1)))


def worker_count(threads, trials):
    """Trials that run at once: the processors this process may use, divided by each trial's."""
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, min(trials, usable // threads))


# ---------------------------------------------------------------- workers


def _die_with_parent():
    """Ask the kernel to kill this process when its parent ends (Linux), so no worker outlives a run."""
    with contextlib.suppress(Exception):
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def serve(fd, parent_pid):
    """A worker's loop: answer each command of the parent until it says stop or goes away."""
    _die_with_parent()
    if os.getppid() != parent_pid:
        return
    connection = multiprocessing.connection.Connection(fd)
    models = {}
    while True:
        try:
            command = connection.recv()
        except (EOFError, OSError):
            return
        kind, number = command[0], command[1]
        if kind == "stop":
            return
        try:
            if kind == "build":
                models[number] = model_class(command[2])(command[2])
                answer = None
            elif kind == "step":
                start = time.time()
                answer = dict(models[number].step())
                answer["time_this_iter_s"] = time.time() - start
            elif kind == "get_state":
                answer = models[number].get_state()
            elif kind == "set_state":
                models[number].set_state(command[2])
                models[number].reset_policy(command[3])
                answer = None
            elif kind == "evaluate":
                answer = models[number].evaluate(command[2])
            else:
                raise ValueError("unknown command {!r}".format(kind))
        except Exception as error:  # a trial's failure goes to the parent, which ends the run
            connection.send(("error", number) + _failure(error))
            continue
        connection.send(("done", number, answer))


def _failure(error):
    """(pickled error or None, traceback text) of the exception being handled, for the parent."""
    text = traceback.format_exc()
    try:
        pickled = pickle.dumps(error)
        pickle.loads(pickled)
    except Exception:
        pickled = None
    return pickled, text


def _raise_failure(pickled, text, where):
    """Raise in the parent what _failure packed: the error itself, chained to its traceback in the child."""
    if pickled is None:
        raise TrialError(text)
    raise pickle.loads(pickled) from TrialError("{}:\n{}".format(where, text))


def _wait_child(pid, timeout):
    """The exit code of the child pid once it has ended (reaped), or None if it still runs after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def _fork_worker(fd, inherited):
    """Fork a worker that serves the socket fd; the child closes the forker's own sockets (inherited)."""
    for stream in (sys.stdout, sys.stderr):
        stream.flush()
    forker = os.getpid()
    try:
        pid = os.fork()
    except BaseException:
        os.close(fd)
        raise
    if pid == 0:
        status = 0
        try:
            for item in inherited:
                item.close()
            # A fresh interpreter seeds its generators from the system's
            # entropy; a forked child would repeat the forker's draws in every
            # worker. Python's random reseeds itself at a fork, these do not.
            if "numpy" in sys.modules:
                sys.modules["numpy"].random.seed()
            if "torch" in sys.modules:
                sys.modules["torch"].seed()
            serve(fd, forker)
        except BaseException:
            traceback.print_exc()
            status = 1
        finally:
            # Never back into the forker's loop, and never its exit handlers.
            for stream in (sys.stdout, sys.stderr):
                with contextlib.suppress(Exception):
                    stream.flush()
            os._exit(status)
    os.close(fd)
    return pid


def fork_server(fd, parent_pid):
    """The forker's loop (see Forker): import, fork and reap workers as the parent asks, end them at the end."""
    _die_with_parent()
    if os.getppid() != parent_pid:
        return
    channel = socket.socket(fileno=fd)
    connection = multiprocessing.connection.Connection(os.dup(fd))
    children = set()
    busy = ()
    try:
        while True:
            try:
                request = connection.recv()
            except (EOFError, OSError):
                return
            kind = request[0]
            if kind == "stop":
                busy = request[1]
                return
            try:
                if kind == "import":
                    checked_model_class(request[1])
                    answer = None
                elif kind == "fork":
                    _, fds, _, _ = socket.recv_fds(channel, 1, 1)
                    answer = _fork_worker(fds[0], (channel, connection))
                    children.add(answer)
                elif kind == "wait":
                    answer = _wait_child(request[1], request[2])
                    if answer is not None:
                        children.discard(request[1])
                else:
                    raise ValueError("unknown request {!r}".format(kind))
            except Exception as error:
                answer = ("error",) + _failure(error)
            else:
                answer = ("done", answer)
            try:
                connection.send(answer)
            except OSError:  # the parent has gone
                return
    finally:
        # Workers that run a command are terminated, the others were told to
        # stop; whatever is left at the deadline is killed. All are reaped.
        for pid in busy:
            if pid in children:
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + SHUTDOWN_SECONDS
        for pid in children:
            with contextlib.suppress(ChildProcessError):
                if _wait_child(pid, max(0.0, deadline - time.monotonic())) is None:
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)


class Forker:
    """A fresh interpreter that imports the model module once and forks the workers from itself.

    A worker forked from it starts with torch and the model module imported,
    where a fresh interpreter spends seconds on them. It runs in a process
    group of its own, which its workers share; it dies with the parent and
    its workers die with it.
    """

    def __init__(self, threads):
        ours, theirs = socket.socketpair()
        env = dict(os.environ)
        # The forker imports what this process can import, the model module included.
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if isinstance(p, str) and p)
        for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env[name] = str(threads)
        code = ("import sys; from vexmora.plimso.algo import localtune; "
                "localtune.fork_server(int(sys.argv[1]), int(sys.argv[2]))")
        try:
            self.process = subprocess.Popen([sys.executable, "-c", code, str(theirs.fileno()), str(os.getpid())],
                                            pass_fds=(theirs.fileno(),), env=env, stdin=subprocess.DEVNULL,
                                            process_group=0)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        # Requests and answers go as messages; the workers' sockets go beside them on the same stream.
        self.channel = ours
        self.connection = multiprocessing.connection.Connection(os.dup(ours.fileno()))

    def _ended(self):
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(1.0)
        return TrialError("the process that starts the workers ended unexpectedly (exit status {})".format(
            self.process.poll()))

    def _answer(self):
        try:
            while not multiprocessing.connection.wait([self.connection], POLL_SECONDS):
                pass
            message = self.connection.recv()
        except (EOFError, OSError):
            raise self._ended() from None
        if message[0] == "error":
            _raise_failure(message[1], message[2], "the process that starts the workers failed")
        return message[1]

    def _call(self, *request):
        try:
            self.connection.send(request)
        except OSError:
            raise self._ended() from None
        return self._answer()

    def load(self, conf):
        """Import the model module of conf and check conf's settings (checked_model_class; its error is raised here)."""
        self._call("import", conf)

    def fork(self):
        """A new Worker."""
        ours, theirs = socket.socketpair()
        try:
            try:
                self.connection.send(("fork",))
                socket.send_fds(self.channel, [b"\0"], [theirs.fileno()])
            except OSError:
                raise self._ended() from None
            finally:
                theirs.close()
            return Worker(self._answer(), ours, self)
        except BaseException:
            ours.close()
            raise

    def exit_status(self, pid, timeout):
        """The exit code of a worker that ended within timeout seconds, else None (also when this is unknown)."""
        with contextlib.suppress(Exception):
            return self._call("wait", pid, timeout)
        return None

    def stop(self, busy):
        """End the forker and its workers: those in busy (pids) are terminated, the others were told to stop."""
        with contextlib.suppress(Exception):
            self.connection.send(("stop", list(busy)))
        for item in (self.connection, self.channel):
            with contextlib.suppress(Exception):
                item.close()
        try:
            self.process.wait(SHUTDOWN_SECONDS + 1.0)
        except subprocess.TimeoutExpired:
            # Its workers die with it.
            self.process.kill()
            self.process.wait()


class Worker:
    """A worker process, forked by the pool's Forker, and the socket the parent talks to it over."""

    def __init__(self, pid, sock, forker):
        self.pid = pid
        self.forker = forker
        self.connection = multiprocessing.connection.Connection(sock.detach())
        self.busy = None  # the trial whose command runs, or None

    def send(self, *command):
        self.busy = command[1]
        try:
            self.connection.send(command)
        except OSError:
            raise self._ended() from None

    def _ended(self):
        status = self.forker.exit_status(self.pid, 1.0)
        return TrialError("the worker of trial {} ended unexpectedly (exit status {})".format(
            trial_name(self.busy), "unknown" if status is None else status))

    def receive(self):
        """The answer to the command that runs; a trial's failure is raised here."""
        try:
            message = self.connection.recv()
        except (EOFError, OSError):
            raise self._ended() from None
        self.busy = None
        if message[0] == "error":
            _, number, pickled, text = message
            _raise_failure(pickled, text, "trial {} failed in its worker".format(trial_name(number)))
        return message[2]

    def call(self, *command):
        self.send(*command)
        return wait_for(self)

    def stop(self):
        with contextlib.suppress(Exception):
            self.connection.send(("stop", -1))
        with contextlib.suppress(Exception):
            self.connection.close()


def wait_for(worker):
    """Wait for one worker's answer, in short waits so that Ctrl-C is seen at once."""
    while not multiprocessing.connection.wait([worker.connection], POLL_SECONDS):
        pass
    return worker.receive()


def stop_workers(forker, workers):
    """End every worker: ask, then terminate, then kill; never leave a process behind."""
    busy = [worker.pid for worker in workers if worker.busy is not None]
    for worker in workers:
        worker.stop()
    forker.stop(busy)


@contextlib.contextmanager
def worker_pool(count, threads, conf):
    """count workers with conf's model module imported, ended however the block ends (a failure, Ctrl-C).

    The error of importing the model module or of its check of conf is raised on entry, before any worker exists.
    """
    forker = Forker(threads)
    workers = []
    try:
        forker.load(conf)
        for _ in range(count):
            workers.append(forker.fork())
        yield workers
    finally:
        stop_workers(forker, workers)


def run_commands(queues, handle):
    """Run each worker's queue of commands, the workers in parallel, each queue in order.

    queues maps a worker to a list of commands; a command may also be a
    callable returning the command, or None to skip it, so that a queue can
    depend on earlier answers. handle(command, answer) gets every answer.
    """
    pending = {worker: list(commands) for worker, commands in queues.items() if commands}
    running = {}

    def start_next(worker):
        while pending.get(worker):
            command = pending[worker].pop(0)
            if callable(command):
                command = command()
            if command is not None:
                worker.send(*command)
                running[worker.connection] = (worker, command)
                return

    for worker in list(pending):
        start_next(worker)
    while running:
        for connection in multiprocessing.connection.wait(list(running), POLL_SECONDS):
            worker, command = running.pop(connection)
            handle(command, worker.receive())
            start_next(worker)


# ------------------------------------------------------------------ trials


class Trial:
    """One trial of a run: its number, configuration, worker, result file and progress."""

    def __init__(self, number, config, worker, work_home):
        self.number = number
        self.config = config
        self.worker = worker
        self.results = ResultFile(work_home, number)
        self.iteration = 0
        self.last = None
        self.stopped = False
        self.log = []  # the exploit records that led to this trial's state

    @property
    def name(self):
        return trial_name(self.number)


def record_result(trial, metrics, stop, reward_attr, epochs):
    """Write one iteration's result line of trial, print its progress line and apply the stop criterion."""
    trial.iteration += 1
    record = dict(metrics)
    record["training_iteration"] = trial.iteration
    record["trial_id"] = trial.name
    record["config"] = trial.config
    trial.results.append(record)
    trial.last = record
    reward = record.get(reward_attr)
    shown = "{:.4f}".format(reward) if isinstance(reward, (int, float)) else repr(reward)
    print("[search] trial {} iteration {}/{}: {} {}, {:.1f} s".format(
        trial.name, trial.iteration, epochs, reward_attr, shown, record.get("time_this_iter_s", 0.0)),
        flush=True)
    # A trial ends at epochs at the latest, whatever the stop criterion says.
    trial.stopped = trial.iteration >= epochs or (stop is not None and bool(stop(trial.name, record)))
