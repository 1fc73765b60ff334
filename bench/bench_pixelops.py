"""pixelops.cutout and pixelops.rotate against the same operations written in
Python with numpy and OpenCV's Python bindings (tests/reference.py), on
224 x 224 RGB Pillow images, 32 per timed call.

Before timing, every level from 0 to 10 is run through both under the same
random state and the output pixels must be equal. The rotation is timed
twice: with OpenCV's default thread pool for the reference's warp, and with
OpenCV held to one thread (our 8-bit rotation never uses that pool).

Both sides allocate a few images of 150 to 200 kB per call. With the C
library's default settings, freeing them shrinks the heap and the next call
faults the pages in again; on virtual machines that costs more than the
operations themselves and swings the ratio by an order of magnitude from run
to run. The heap is therefore kept (no trimming, no separate mappings for
blocks under 64 MB) for this process, so that both sides are timed on their
own work.
"""

import ctypes
import pathlib
import random
import sys

import cv2
import numpy as np
from PIL import Image

M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
libc = ctypes.CDLL("libc.so.6")
libc.mallopt(M_TRIM_THRESHOLD, 1 << 30)
libc.mallopt(M_MMAP_THRESHOLD, 64 << 20)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import reference  # noqa: E402
from harness import measure  # noqa: E402
from vexmora.plimso.transform.ops import pixelops  # noqa: E402

rng = np.random.default_rng(2026)
images = [Image.fromarray(rng.integers(0, 256, (224, 224, 3), dtype=np.uint8)) for _ in range(32)]

for name, ours, ref in (("cutout", pixelops.cutout.xform, reference.cutout),
                        ("rotate", pixelops.rotate.xform, reference.rotate)):
    for level in range(11):
        for i, image in enumerate(images[:8]):
            random.seed(level * 100 + i)
            a = np.asarray(ours(image, level))
            random.seed(level * 100 + i)
            b = np.asarray(ref(image, level))
            assert a.shape == b.shape and (a == b).all(), (name, level, i)
    print(f"{name}: pixels equal to the reference for levels 0..10")


def run(operation, level):
    def call():
        random.seed(7)
        for image in images:
            operation(image, level)
    return call


measure("cutout 224x224 RGB, level 7", run(pixelops.cutout.xform, 7), run(reference.cutout, 7), rounds=15)
measure("rotate 224x224 RGB, level 7, OpenCV default threads", run(pixelops.rotate.xform, 7),
        run(reference.rotate, 7), rounds=15)
cv2.setNumThreads(1)
measure("rotate 224x224 RGB, level 7, OpenCV one thread", run(pixelops.rotate.xform, 7),
        run(reference.rotate, 7), rounds=15)
