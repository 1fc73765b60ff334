import contextlib
import importlib.util
import os
import pathlib
import signal
import threading
import time

import numpy as np
import pytest
from PIL import Image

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


@pytest.fixture(scope="session")
def noise_image():
    """noise_image(width, height, mode="RGB", seed=0, smooth=False): an image of random pixels,
    converted to mode ("I;16": 16-bit grey levels up to 300); smooth: coarse random content
    scaled up with a little noise on top, which compresses as photographs do."""
    def make(width, height, mode="RGB", seed=0, smooth=False):
        rng = np.random.default_rng(seed)
        if smooth:
            base = rng.integers(0, 256, (max(height // 4, 1), max(width // 4, 1), 3), dtype=np.uint8)
            image = Image.fromarray(base).resize((width, height), Image.BILINEAR)
            pixels = np.asarray(image).astype(int) + rng.integers(-20, 20, (height, width, 3))
            return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).convert(mode)
        if mode == "I;16":
            return Image.fromarray(rng.integers(0, 300, (height, width), dtype=np.uint16), "I;16")
        return Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8)).convert(mode)
    return make


@pytest.fixture
def write_list(tmp_path):
    """write_list(content, name="list.txt"): writes a file of tmp_path (text as UTF-8, or bytes as they
    are) and returns its path as a str."""
    def write(content, name="list.txt"):
        path = tmp_path / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return str(path)
    return write


@pytest.fixture
def search_sections():
    """search_sections(workspace="ws", **changes): the caller's five sections of a small
    classification search with PBA over the lists train.txt and val.txt and the class list
    labels.txt of the working directory; each keyword updates the keys of its section."""
    def build(workspace="ws", **changes):
        sections = {
            "algo_config": {"algo_name": "PBA", "algo_param": {"num_samples": 4, "perturbation_interval": 1}},
            "task_config": {"workspace": workspace, "task_type": "classifier", "classifier": {"epochs": 4}},
            "resource_config": {"cpu": 1},
            "data_config": {"train_img_prefix": ".", "val_img_prefix": ".", "train_ann_file": "train.txt",
                            "val_ann_file": "val.txt", "label_list": "labels.txt", "delimiter": " "},
            "search_space": {"operator_space": ["Rotate", "Cutout"]},
        }
        for name, change in changes.items():
            sections[name].update(change)
        return sections
    return build


@pytest.fixture(scope="session")
def shapes(tmp_path_factory):
    """A folder with the demo's drawn shapes (demo/make_shapes.py, three classes): 16 training and
    6 validation images of 16 x 16 pixels per class, listed in train.txt and val.txt, and the
    class list labels.txt. Shared by every test, so read only."""
    path = pathlib.Path(__file__).resolve().parents[1] / "demo" / "make_shapes.py"
    spec = importlib.util.spec_from_file_location("make_shapes", path)
    make_shapes = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_shapes)
    root = tmp_path_factory.mktemp("shapes")
    make_shapes.make_shapes(root, per_class_train=16, per_class_val=6, size=16)
    return root
