import contextlib
import os
import signal
import threading
import time

import pytest

# Set by `make test-sanitize`: the extension modules run under ASan/UBSan.
SANITIZED = os.environ.get("PLIMSO_SANITIZE") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitize(reason): skipped when the extension modules run under the sanitizers")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitize")
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "sanitizer run")
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture
def ctrl_c():
    """ctrl_c(): a block that gets SIGINT (Ctrl-C) on the main thread after 0.3 s and must end
    in KeyboardInterrupt within 5 s of its start."""
    @contextlib.contextmanager
    def interrupted():
        interrupt = threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        interrupt.start()
        start = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                yield
            assert time.monotonic() - start < 5
        finally:
            interrupt.join()
    return interrupted
