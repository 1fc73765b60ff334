"""The hold a search keeps on its workspace for its whole run.

A search (or training) of the tuning workflow samples its data into the
workspace, removes an earlier run's trial output there and writes its own,
so a second search in the same workspace would destroy the first one's work.
The workflow therefore holds the workspace from before its data step until
its result is exported: an exclusive flock on the file .plimso-search.lock
in it. The kernel releases the lock when the holding process ends, however it
ends (finished, failed, Ctrl-C, kill -9), so an ended run never blocks the
next one. A second search there is refused at once, before it writes,
samples or removes anything, with a ValueError naming the holder's process.

The lock file holds the holder's pid as one decimal line, written only once
the lock is held (cut to nothing, then written in one call). A refused search
takes the pid only from a whole line naming a running process and otherwise
looks again for a moment, so that it names neither half a pid nor an ended
holder whose successor has not written its own yet. The file is never
removed: a search that opened the old file and one that created a new one
would both hold "the" lock.

Only the process that took the hold keeps it. Its descriptor is closed on
exec, and a child forked from that process closes its copy at once: a
forked child shares the lock through its copy, and one that outlived the
search (a data loader's worker, say) would keep the workspace held after
the search ended. The search's own workers are forked from a fresh
interpreter, never from the holder, and have no copy in the first place.
"""

import contextlib
import errno
import fcntl
import os
import time

LOCK_NAME = ".plimso-search.lock"
# How long a refused search looks for the holder's pid: the holder writes it right after taking the lock.
PID_WAIT_SECONDS = 2.0

_held = set()  # the descriptors of the holds this process keeps


def _close_held_in_child():
    for fd in _held:
        with contextlib.suppress(OSError):
            os.close(fd)
    _held.clear()


os.register_at_fork(after_in_child=_close_held_in_child)


def _open(path):
    """The lock file path, created when missing; a link at its name is replaced, never followed."""
    # The search's own files follow the link rule stated with AtomicFile in src/core/files/files.hpp.
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        return os.open(path, flags, 0o666)
    except OSError as error:
        if error.errno != errno.ELOOP or not os.path.islink(path):
            raise
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    return os.open(path, flags, 0o666)


def _recorded_pid(fd):
    """The pid in the lock file fd when it holds one whole line of it, else None."""
    text = os.pread(fd, 32, 0)
    return int(text) if text.endswith(b"\n") and text[:-1].isdigit() else None


def running(pid):
    """Whether a process of pid runs (another user's included)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        pass
    return True


@contextlib.contextmanager
def held(workspace):
    """A block for which this process holds workspace, an existing directory.

    ValueError when another search holds it; the lock file's OSError names it.
    """
    workspace = os.fsdecode(workspace)
    path = os.path.join(workspace, LOCK_NAME)
    fd = _open(path)
    try:
        try:
            deadline = time.monotonic() + PID_WAIT_SECONDS
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    pid = _recorded_pid(fd)
                    if (pid is not None and running(pid)) or time.monotonic() >= deadline:
                        raise ValueError("workspace '{}' is in use by another search (process {}); wait for it or "
                                         "choose another workspace".format(workspace, pid or "unknown")) from None
                    time.sleep(0.01)
            os.ftruncate(fd, 0)
            os.pwrite(fd, b"%d\n" % os.getpid(), 0)
        except OSError as error:
            error.filename = path
            raise
        _held.add(fd)
        yield
    finally:
        _held.discard(fd)
        os.close(fd)


def run_holding(workspace, work):
    """work()'s result, with workspace held by this process until work has returned or raised (see held)."""
    with held(workspace):
        return work()
