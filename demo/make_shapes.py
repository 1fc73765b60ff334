"""Writes a small synthetic classification data set of drawn shapes.

    python demo/make_shapes.py ROOT

ROOT/train/*.jpg and ROOT/val/*.jpg hold the images, ROOT/train.txt and
ROOT/val.txt list them ("train/circle_0003.jpg 0"), and ROOT/labels.txt names
the classes, one a line, in the order of their indices.
"""

import argparse
import math
import os
import random

import numpy as np
from PIL import Image, ImageDraw

CLASSES = ("circle", "square", "triangle")


def _draw(rng, shape, size):
    background = tuple(rng.randrange(0, 96) for _ in range(3))
    # Speckle noise so that the shape is not the only structure in the image.
    noise = np.random.default_rng(rng.getrandbits(64))
    pixels = np.empty((size, size, 3), np.uint8)
    pixels[:] = background
    count = size * size // 6
    rows, columns = noise.integers(0, size, count), noise.integers(0, size, count)
    pixels[rows, columns] = np.minimum(255, np.array(background) + noise.integers(0, 80, (count, 3)))
    img = Image.fromarray(pixels)
    colour = tuple(rng.randrange(128, 256) for _ in range(3))
    radius = rng.uniform(0.22, 0.38) * size
    cx = rng.uniform(radius, size - radius)
    cy = rng.uniform(radius, size - radius)
    draw = ImageDraw.Draw(img)
    if shape == "circle":
        draw.ellipse([cx - radius, cy - radius, cx + radius, cy + radius], fill=colour)
    elif shape in ("square", "triangle"):
        # Turned at random, so that a rotation of the training images shows
        # shapes that the validation images show too.
        corners = 4 if shape == "square" else 3
        turn = rng.uniform(0, 2 * math.pi)
        draw.polygon([(cx + radius * math.cos(turn + k * 2 * math.pi / corners),
                       cy + radius * math.sin(turn + k * 2 * math.pi / corners)) for k in range(corners)],
                     fill=colour)
    else:
        raise ValueError(f"unknown shape {shape!r}; the known ones are {', '.join(CLASSES)}")
    return img


def make_shapes(root, classes=CLASSES, per_class_train=400, per_class_val=50, size=64, seed=0):
    """Write the data set under root; returns the paths of (train.txt, val.txt, labels.txt)."""
    classes = tuple(classes)
    if not classes:
        raise ValueError("make_shapes needs at least one class")
    if per_class_train < 0 or per_class_val < 0 or size < 8:
        raise ValueError("image counts must not be negative and images need at least 8 pixels a side")
    rng = random.Random(seed)
    lists = {}
    for split, count in (("train", per_class_train), ("val", per_class_val)):
        os.makedirs(os.path.join(root, split), exist_ok=True)
        lines = []
        for index, shape in enumerate(classes):
            for i in range(count):
                name = f"{split}/{shape}_{i:04d}.jpg"
                _draw(rng, shape, size).save(os.path.join(root, name), "JPEG", quality=90)
                lines.append(f"{name} {index}\n")
        lists[split] = os.path.join(root, f"{split}.txt")
        with open(lists[split], "w") as f:
            f.writelines(lines)
    labels = os.path.join(root, "labels.txt")
    with open(labels, "w") as f:
        f.writelines(f"{shape}\n" for shape in classes)
    return lists["train"], lists["val"], labels


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a small data set of drawn shapes under ROOT.")
    parser.add_argument("root")
    args = parser.parse_args(argv)
    train, val, labels = make_shapes(args.root)
    print(f"wrote {train}, {val} and {labels}")


if __name__ == "__main__":
    main()
