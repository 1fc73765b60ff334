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

from PIL import Image, ImageDraw

CLASSES = ("circle", "square", "triangle")


def _draw(rng, shape, size):
    background = tuple(rng.randrange(0, 96) for _ in range(3))
    img = Image.new("RGB", (size, size), background)
    pixels = img.load()
    # Speckle noise so that the shape is not the only structure in the image.
    for _ in range(size * size // 6):
        x, y = rng.randrange(size), rng.randrange(size)
        pixels[x, y] = tuple(min(255, c + rng.randrange(0, 80)) for c in background)
    colour = tuple(rng.randrange(128, 256) for _ in range(3))
    radius = rng.uniform(0.22, 0.38) * size
    cx = rng.uniform(radius, size - radius)
    cy = rng.uniform(radius, size - radius)
    draw = ImageDraw.Draw(img)
    if shape == "circle":
        draw.ellipse([cx - radius, cy - radius, cx + radius, cy + radius], fill=colour)
    elif shape == "square":
        half = radius * 0.85
        draw.rectangle([cx - half, cy - half, cx + half, cy + half], fill=colour)
    elif shape == "triangle":
        turn = rng.uniform(0, 2 * math.pi)
        draw.polygon([(cx + radius * math.cos(turn + k * 2 * math.pi / 3),
                       cy + radius * math.sin(turn + k * 2 * math.pi / 3)) for k in range(3)], fill=colour)
    else:
        raise ValueError(f"unknown shape {shape!r}; the known ones are {', '.join(CLASSES)}")
    return img


def make_shapes(root, classes=CLASSES, per_class_train=80, per_class_val=20, size=32, seed=0):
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
