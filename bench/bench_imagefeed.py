"""The image cache and the policy pipeline of imagefeed against plain Python.

1. Cache fill: a PicReader with cache_img over 500 JPEG files of 300 to 1,000
   pixels a side, resized to 256 x 256, against the sequential Pillow loop
   (tests/reference.py fill_image_cache). Before timing, the two caches must
   hold the same entries with the same pixels.
2. One DataLoader epoch (num_workers=0, batches of 16) over 2,000 cached
   images with the policy pipeline get_transform(mode="plimso"), the policy
   two operations (Cutout, Rotate) at probability 0.5: with our engine (the
   C++ operations of pixelops) against the same pipeline whose PlimsoTransform
   is the plain-Python engine (tests/reference.py PolicyEngine: numpy and
   OpenCV's Python bindings). Both images-per-second figures are printed; the
   engines alone are timed as well, since the rest of the pipeline
   (torchvision's resize, crop, tensor and normalisation steps, the batch
   collation) is the same on both sides. A third epoch, with an engine that
   applies nothing, against the plain-Python engine gives the ceiling: the
   most that any engine could gain in this pipeline.
3. The transform against its steps: one DataLoader epoch over 1,000 cached
   images of 256 to 320 pixels with the policy pipeline as the package runs
   it, against the same epoch whose reader calls the same transform object's
   steps one after the other (tests/reference.py pba_steps: pre_transform,
   the engine's apply, astype, post_transform), our engine on both sides.
   Before timing, both epochs must give equal batches under the same seeds.

The images are generated into a temporary directory at run time. As in
bench_pixelops, the C library's heap is kept (no trimming, no separate
mappings below 64 MB) so that page faults of freed and reallocated image
buffers, which cost more than the pixel work on virtual machines, do not
swamp both sides.
"""

import contextlib
import copy
import ctypes
import functools
import io
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
libc = ctypes.CDLL("libc.so.6")
libc.mallopt(M_TRIM_THRESHOLD, 1 << 30)
libc.mallopt(M_MMAP_THRESHOLD, 64 << 20)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402

import reference  # noqa: E402
from harness import measure  # noqa: E402
from vexmora.plimso.readers import imagefeed  # noqa: E402


def photo(rng, width, height):
    """Smooth content with some noise, which compresses as photographs do."""
    base = rng.integers(0, 256, (height // 8 + 1, width // 8 + 1, 3), dtype=np.uint8)
    pixels = np.asarray(Image.fromarray(base).resize((width, height), Image.BILINEAR)).astype(np.int16)
    pixels += rng.integers(-12, 12, pixels.shape, dtype=np.int16)
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))


def write_images(directory, count, low, high, seed):
    rng = np.random.default_rng(seed)
    names = []
    for i in range(count):
        width, height = (int(v) for v in rng.integers(low, high + 1, 2))
        photo(rng, width, height).save(os.path.join(directory, f"{i}.jpg"), quality=90)
        names.append(f"{i}.jpg")
    with open(os.path.join(directory, "list.txt"), "w") as out:
        out.writelines(f"{name} {i % 10}\n" for i, name in enumerate(names))
    return [os.path.join(directory, name) for name in names]


def quiet(function):
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return function()
    return run


class NoPolicy:
    """An engine that hands every image on unchanged: the pipeline without augmentation work."""

    @classmethod
    def create(cls, policy, stage="search", train_epochs=None):
        return cls()

    def apply(self, img):
        return np.asarray(img)


workdir = tempfile.mkdtemp(prefix="bench_imagefeed_")
try:
    # ------------------------------------------------------------ cache fill
    fill_dir = os.path.join(workdir, "fill")
    os.mkdir(fill_dir)
    paths = write_images(fill_dir, 500, 300, 1000, seed=1)
    list_file = os.path.join(fill_dir, "list.txt")
    ours_fill = quiet(lambda: imagefeed.PicReader(fill_dir, list_file, cache_img=True, conf={}).cache_img_buff)
    reference_fill = quiet(lambda: reference.fill_image_cache(paths, 256))
    ours_cache, reference_cache = ours_fill(), reference_fill()
    assert list(ours_cache) == list(reference_cache)
    for key, image in reference_cache.items():
        assert np.array_equal(np.asarray(ours_cache[key]), np.asarray(image)), key
    print(f"cache fill: {len(paths)} images, pixels equal to the sequential fill", flush=True)
    del ours_cache, reference_cache
    measure("cache fill, 500 JPEGs of 300-1000 px to 256 x 256", ours_fill, reference_fill, rounds=5)

    # ---------------------------------------------------- policy pipeline epoch
    epoch_dir = os.path.join(workdir, "epoch")
    os.mkdir(epoch_dir)
    count = 2000
    write_images(epoch_dir, count, 256, 320, seed=2)
    policy = {"operators": ["Cutout", "Rotate"], "hp_policy": [0.5, 0.5, 0.5, 0.5]}

    def loader_from(directory):
        with contextlib.redirect_stdout(io.StringIO()):
            train, _ = imagefeed.get_loaders(224, 256, workers=0, train_data_root=directory, val_data_root=directory,
                                             train_list=os.path.join(directory, "list.txt"),
                                             val_list=os.path.join(directory, "list.txt"), transform_mode="plimso",
                                             policy=policy, hp_policy_epochs=10, cache_img=True, conf={})
        return train

    def loader():
        return loader_from(epoch_dir)

    def loader_with(engine_class):
        engine = imagefeed.PlimsoTransform
        imagefeed.PlimsoTransform = engine_class
        try:
            return loader()
        finally:
            imagefeed.PlimsoTransform = engine

    ours_loader = loader()
    reference_loader = loader_with(reference.PolicyEngine)
    bound_loader = loader_with(NoPolicy)
    assert isinstance(reference_loader.dataset.transform.plimso_transform, reference.PolicyEngine)
    assert len(ours_loader.dataset.cache_img_buff) == count

    seconds = {"ours": [], "reference": [], "ceiling": []}

    def epoch(train, side):
        def run():
            random.seed(5)
            torch.manual_seed(5)
            start = time.perf_counter()
            for _ in train:
                pass
            seconds[side].append(time.perf_counter() - start)
        return run

    measure(f"DataLoader epoch, {count} cached images, policy pipeline", epoch(ours_loader, "ours"),
            epoch(reference_loader, "reference"), rounds=5)
    for side in ("ours", "reference"):
        times = seconds[side]
        print(f"  {side}: {count / sorted(times)[len(times) // 2]:.0f} images/s", flush=True)
    # The most any engine can gain: the same epoch with an engine that applies
    # nothing, against the plain-Python engine.
    measure(f"DataLoader epoch, {count} cached images, engine that applies nothing (the ceiling)",
            epoch(bound_loader, "ceiling"), epoch(reference_loader, "reference"), rounds=5)

    # ------------------------------------------ the transform against its steps
    steps_dir = os.path.join(workdir, "steps")
    os.mkdir(steps_dir)
    steps_count = 1000
    write_images(steps_dir, steps_count, 256, 320, seed=3)
    package_loader = loader_from(steps_dir)
    pba = package_loader.dataset.transform
    assert isinstance(pba, imagefeed.PbaAugment)
    steps_reader = copy.copy(package_loader.dataset)
    steps_reader.transform = functools.partial(reference.pba_steps, pba)
    steps_loader = torch.utils.data.DataLoader(steps_reader, batch_size=16, shuffle=True, num_workers=0,
                                               pin_memory=True)

    def batches(train):
        random.seed(7)
        torch.manual_seed(7)
        return list(train)

    package_batches, steps_batches = batches(package_loader), batches(steps_loader)
    assert len(package_batches) == len(steps_batches) == (steps_count + 15) // 16
    for ours_batch, steps_batch in zip(package_batches, steps_batches):
        assert all(torch.equal(a, b) for a, b in zip(ours_batch, steps_batch))
    print(f"transform against its steps: {steps_count} images, equal tensors", flush=True)
    del package_batches, steps_batches
    seconds["package"], seconds["steps"] = [], []
    measure(f"DataLoader epoch, {steps_count} cached images, the transform against its steps",
            epoch(package_loader, "package"), epoch(steps_loader, "steps"), rounds=5)
    for side in ("package", "steps"):
        times = seconds[side]
        print(f"  {side}: {steps_count / sorted(times)[len(times) // 2]:.0f} images/s", flush=True)

    # The engines alone, on the 224 x 224 images the pipeline hands them.
    crops = [img.crop((0, 0, 224, 224)) for img in list(ours_loader.dataset.cache_img_buff.values())[:200]]
    ours_engine = ours_loader.dataset.transform.plimso_transform
    plain_engine = reference_loader.dataset.transform.plimso_transform

    def engine_run(engine_object):
        def run():
            random.seed(9)
            for img in crops:
                engine_object.apply(img)
        return run

    measure("policy engine alone, 200 images 224 x 224", engine_run(ours_engine), engine_run(plain_engine), rounds=9)
finally:
    shutil.rmtree(workdir, ignore_errors=True)
