import os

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
