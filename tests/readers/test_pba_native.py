"""PbaAugment's call, computed in the core, against its steps called one after the other.

Under one torch seed, the call and tests/reference.py pba_steps (pre_transform,
the engine's apply, astype, post_transform) must give the same tensor to the
bit and hand the engine the same image; the call takes no torchvision step
while the attributes hold the constructor's steps, and runs them as they are
otherwise.
"""

import collections
import pickle
import warnings

import numpy as np
import pytest
import torch
from PIL import Image
from torchvision import transforms
from torchvision.transforms import functional

import reference
from vexmora.plimso.readers import imagefeed
from vexmora.plimso.transform.ops import pixelops


class Recording:
    """A policy engine that keeps what it receives and returns its pixels (as RGB), or `result(img)`."""

    result = None

    @classmethod
    def create(cls, policy, stage="search", train_epochs=None):
        return cls()

    def __init__(self):
        self.seen = []

    def apply(self, img):
        self.seen.append((img.mode, img.size, img.tobytes(), dict(img.info)))
        return np.asarray(img.convert("RGB")) if self.result is None else self.result(img)


@pytest.fixture
def engine(monkeypatch):
    monkeypatch.setattr(imagefeed, "PlimsoTransform", Recording)


@pytest.fixture
def library_calls(monkeypatch):
    """Counts the calls of torchvision's functional steps, which its transform steps make."""
    counts = collections.Counter()
    for name in ("resize", "resized_crop", "hflip", "to_tensor", "normalize"):
        def counted(*args, _name=name, _original=getattr(functional, name), **kwargs):
            counts[_name] += 1
            return _original(*args, **kwargs)
        monkeypatch.setattr(functional, name, counted)
    return counts


def both_ways(pba, img, seed, library_calls):
    """The call and the steps under one seed: (tensors, engine inputs, library calls of the call)."""
    library_calls.clear()
    torch.manual_seed(seed)
    ours = pba(img)
    calls = sum(library_calls.values())
    torch.manual_seed(seed)
    steps = reference.pba_steps(pba, img)
    seen = pba.plimso_transform.seen
    return ours, steps, seen[-2], seen[-1], calls


def assert_same(ours, steps):
    assert ours.dtype == steps.dtype and ours.shape == steps.shape and ours.is_contiguous()
    assert torch.equal(ours, steps)


IMAGES = [(256, 256), (320, 280), (300, 200), (17, 23), (1, 1), (3, 40), (400, 16)]
SETTINGS = [
    {},
    {"input_size": 32, "scale_size": 40},
    {"input_size": (30, 50), "scale_size": (60, 45)},
    {"input_size": 7, "scale_size": [9]},
    {"pre_transform": False},
    {"input_size": (20, 10), "pre_transform": False},
]


# The tall and wide images (3 x 40, 400 x 16) end the crop's ten tries in
# its central box; 1 x 1 and 17 x 23 images are enlarged on both axes.
@pytest.mark.parametrize("size", IMAGES)
@pytest.mark.parametrize("mode", ["RGB", "L"])
@pytest.mark.parametrize("settings", SETTINGS)
def test_call_equals_the_steps(engine, library_calls, size, mode, settings, noise_image):
    pba = imagefeed.PbaAugment(policy="p", hp_policy_epochs=1, **settings)
    img = noise_image(*size, mode=mode, seed=size[0], smooth=True)
    img.info["dpi"] = (72, 72)
    for seed in range(8):
        ours, steps, seen_ours, seen_steps, calls = both_ways(pba, img, seed, library_calls)
        assert calls == 0
        assert_same(ours, steps)
        assert seen_ours == seen_steps


def test_draws_follow_the_seed(engine, library_calls, noise_image):
    # A run of calls under one seed makes the crops and flips of the steps
    # under that seed, one after the other; the seed really varies them.
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)
    img = noise_image(60, 50, smooth=True)
    torch.manual_seed(3)
    ours = [pba(img) for _ in range(20)]
    assert sum(library_calls.values()) == 0
    torch.manual_seed(3)
    steps = [reference.pba_steps(pba, img) for _ in range(20)]
    for a, b in zip(ours, steps):
        assert_same(a, b)
    assert len({t.sum().item() for t in ours}) > 10


def replace_pre(pba):
    pba.pre_transform = transforms.Compose([transforms.Resize(256), transforms.RandomResizedCrop(224),
                                            transforms.RandomHorizontalFlip()])


def replace_crop(pba):
    pba.pre_transform.transforms[1] = transforms.RandomResizedCrop(100)


def replace_list(pba):
    pba.pre_transform.transforms = list(pba.pre_transform.transforms)


def set_attribute(index, name, value):
    def change(pba):
        setattr(pba.pre_transform.transforms[index], name, value)
    return change


def replace_post(pba):
    pba.post_transform = transforms.Compose([transforms.ToTensor(), transforms.Normalize([0.5] * 3, [0.25] * 3)])


def set_normalize(name, value):
    def change(pba):
        setattr(pba.post_transform.transforms[1], name, value)
    return change


# Each change leaves the constructor's steps, or settings the core does not
# compute: the steps run as they are, and the result is still theirs.
@pytest.mark.parametrize("change, runs_steps", [
    (replace_pre, True),
    (replace_crop, True),
    (replace_list, True),
    (set_attribute(2, "p", 1.0), True),
    (set_attribute(1, "scale", (0.5, 1.0)), True),
    (set_attribute(0, "interpolation", transforms.InterpolationMode.NEAREST), True),
    (set_attribute(0, "max_size", 300), True),
    (set_attribute(0, "antialias", False), True),
    (replace_post, True),
    (set_normalize("mean", torch.tensor([0.1, 0.2, 0.3])), True),
    # Statistics the core reads as they are now, and computes.
    (set_normalize("mean", (0, 0.5, 1)), False),
    (set_normalize("std", [2.0]), False),
    (set_normalize("inplace", True), False),
])
@pytest.mark.filterwarnings("ignore:Anti-alias option is always applied")
def test_changed_steps_run_as_they_are(engine, library_calls, change, runs_steps, noise_image):
    pba = imagefeed.PbaAugment(policy="p", hp_policy_epochs=1)
    change(pba)
    img = noise_image(300, 260, smooth=True)
    for seed in range(3):
        ours, steps, seen_ours, seen_steps, calls = both_ways(pba, img, seed, library_calls)
        assert (calls > 0) == runs_steps
        assert_same(ours, steps)
        assert seen_ours == seen_steps


@pytest.mark.parametrize("mode", ["RGBA", "LA", "P", "1", "I", "F", "CMYK"])
def test_other_image_kinds_run_the_steps(engine, library_calls, mode, noise_image):
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)
    img = noise_image(50, 45, mode=mode, smooth=True)
    ours, steps, seen_ours, seen_steps, calls = both_ways(pba, img, 1, library_calls)
    assert calls > 0
    assert_same(ours, steps)
    assert seen_ours == seen_steps


def test_opened_files_and_no_pre_transform(engine, library_calls, tmp_path, noise_image):
    path = tmp_path / "a.jpg"
    noise_image(70, 50, smooth=True).save(path)
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)
    ours, steps, seen_ours, seen_steps, calls = both_ways(pba, Image.open(path), 2, library_calls)
    assert calls > 0 and seen_ours == seen_steps
    assert_same(ours, steps)
    # Without a pre-transform, the engine gets the image itself and the
    # tensor steps are still computed by the core.
    pba.pre_transform = None
    img = noise_image(30, 20, smooth=True)
    ours, steps, seen_ours, seen_steps, calls = both_ways(pba, img, 2, library_calls)
    assert calls == 0 and seen_ours[1] == (30, 20)
    assert_same(ours, steps)


def transposed(img):
    return np.asarray(img.convert("RGB")).transpose(1, 0, 2)


def grey(img):
    return np.asarray(img.convert("L"))


def four_channels(img):
    return np.asarray(img.convert("RGBA"))


def floats(img):
    return np.asarray(img.convert("RGB")) * 1.7 - 3


def wide_integers(img):
    return np.asarray(img.convert("RGB")).astype(np.int64) * 300


# What the engine returns goes through astype and the tensor steps: the core
# converts 8-bit arrays of any layout with statistics for all or each of
# their channels.
@pytest.mark.parametrize("result, statistics", [
    (transposed, None),
    (floats, None),
    (wide_integers, None),
    (grey, {"mean": [0.5], "std": [0.25]}),
    (four_channels, {"mean": [0.5], "std": [0.25]}),
])
def test_engine_arrays(engine, library_calls, monkeypatch, result, statistics, noise_image):
    monkeypatch.setattr(Recording, "result", staticmethod(result))
    pba = imagefeed.PbaAugment(32, 40, normalize=statistics, policy="p", hp_policy_epochs=1)
    ours, steps, _, _, calls = both_ways(pba, noise_image(50, 45, smooth=True), 4, library_calls)
    assert calls == 0
    assert_same(ours, steps)


# Statistics that do not fit the array, or a deviation of 0: the steps'
# own errors, with their messages.
@pytest.mark.parametrize("result, statistics, error", [
    (grey, None, RuntimeError),
    (four_channels, None, RuntimeError),
    (None, {"mean": [0.5] * 3, "std": [1.0, 0.0, 1.0]}, ValueError),
])
def test_engine_array_errors(engine, monkeypatch, result, statistics, error, noise_image):
    monkeypatch.setattr(Recording, "result", None if result is None else staticmethod(result))
    pba = imagefeed.PbaAugment(32, 40, normalize=statistics, policy="p", hp_policy_epochs=1)
    img = noise_image(50, 45, smooth=True)
    with pytest.raises(error) as ours:
        pba(img)
    with pytest.raises(error) as steps:
        reference.pba_steps(pba, img)
    assert str(ours.value) == str(steps.value)


def test_default_tensor_type(engine, library_calls, noise_image):
    # Another default floating type is the steps' to honour.
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)
    img = noise_image(50, 45, smooth=True)
    default = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        ours, steps, seen_ours, seen_steps, calls = both_ways(pba, img, 5, library_calls)
    finally:
        torch.set_default_dtype(default)
    assert calls > 0 and ours.dtype == torch.float64
    assert_same(ours, steps)
    assert seen_ours == seen_steps


def test_copies_keep_the_native_path(engine, library_calls, noise_image):
    # A pickled transform (as a loader's worker processes receive it) still
    # holds the constructor's steps, and is computed by the core.
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)
    clone = pickle.loads(pickle.dumps(pba))
    img = noise_image(50, 45, smooth=True)
    torch.manual_seed(6)
    expected = reference.pba_steps(pba, img)
    library_calls.clear()
    torch.manual_seed(6)
    assert_same(clone(img), expected)
    assert sum(library_calls.values()) == 0


@pytest.mark.parametrize("draw", ["randint", "rand", "exp"])
def test_draw_errors_reach_the_caller(engine, monkeypatch, draw, noise_image):
    pba = imagefeed.PbaAugment(32, 40, policy="p", hp_policy_epochs=1)

    def broken(*args, **kwargs):
        raise RuntimeError(f"{draw} broke")

    monkeypatch.setattr(torch, draw, broken)
    with pytest.raises(RuntimeError, match=f"^{draw} broke$"):
        pba(noise_image(50, 45, smooth=True))
    assert pba.plimso_transform.seen == []


class WarningCore:
    """The pixel memory of an image whose private row pointers warn, as newer
    Pillow's do; it counts the reads of the capsule that Image.getim() returns."""

    def __init__(self, core):
        self._core, self.capsule_reads = core, 0

    def __getattr__(self, name):
        if name == "unsafe_ptrs":
            warnings.warn("ImagingCore.unsafe_ptrs is deprecated", DeprecationWarning)
        self.capsule_reads += name == "ptr"
        return getattr(self._core, name)


@pytest.mark.filterwarnings("error::DeprecationWarning")
def test_native_paths_read_pixels_through_the_capsule(engine, library_calls, tmp_path, noise_image):
    img = noise_image(64, 48, smooth=True)
    img.im = WarningCore(img.im)
    ours, steps, _, _, calls = both_ways(imagefeed.PbaAugment(policy="p", hp_policy_epochs=1), img, 0, library_calls)
    assert calls == 0 and img.im.capsule_reads > 0
    assert_same(ours, steps)

    grey = noise_image(30, 20, "L")
    grey.im = WarningCore(grey.im)
    assert pixelops.cutout.xform(grey, 10).mode == "RGB" and grey.im.capsule_reads > 0

    # The cache's JPEG squares are written into new images the same way.
    noise_image(40, 30, smooth=True).save(tmp_path / "a.jpg")
    (tmp_path / "list.txt").write_text("a.jpg 0\n")
    reader = imagefeed.PicReader(str(tmp_path), str(tmp_path / "list.txt"), cache_img=True, scale_size=16, conf={})
    expected = Image.open(tmp_path / "a.jpg").convert("RGB").resize((16, 16))
    assert np.array_equal(np.asarray(reader.cache_img_buff[str(tmp_path / "a.jpg")]), np.asarray(expected))
