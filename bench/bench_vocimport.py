"""The two annotation conversions against straightforward Python versions of them.

2,000 small images with about three boxes each: `_convert_vocexport` turns the
COCO file into VOC XML files and their list, `begin` turns that list back into
one COCO file. The Python versions use json, xmltodict, ElementTree and
Pillow's header read; both sides must write identical files.
"""

import json
import os
import random
import shutil
import tempfile

from PIL import Image

from harness import measure  # first: it puts tests/, with the references, on sys.path
import reference
from vexmora.plimso.utils import vocexport, vocimport

N_IMAGES = 2000
CLASSES = ["background"] + [f"class{i}" for i in range(20)] + ["R&D<x>"]


# ---- the fixture ------------------------------------------------------------

def make_fixture(root):
    rng = random.Random(7)
    os.makedirs(os.path.join(root, "images"))
    coco = {"info": {}, "licenses": [], "images": [], "annotations": [],
            "categories": [{"id": i, "name": n} for i, n in enumerate(CLASSES) if i]}
    for i in range(1, N_IMAGES + 1):
        w, h = rng.randint(16, 48), rng.randint(16, 48)
        ext = "jpg" if i % 4 else "png"
        name = f"{i:06d}.{ext}"
        Image.new("RGB", (w, h), (i % 256, 0, 0)).save(os.path.join(root, "images", name))
        coco["images"].append({"id": i, "file_name": name, "width": w, "height": h})
        for _ in range(rng.randint(2, 4)):
            x, y = rng.uniform(-5, w), rng.uniform(-5, h)
            bw, bh = rng.uniform(1, w), rng.randint(1, h)
            coco["annotations"].append({"id": len(coco["annotations"]), "image_id": i,
                                        "category_id": rng.randint(1, len(CLASSES) - 1),
                                        "bbox": [round(x, 2), round(y, 1), round(bw, 3), bh],
                                        "area": bw * bh, "iscrowd": 0})
    with open(os.path.join(root, "coco.json"), "w") as f:
        json.dump(coco, f)
    with open(os.path.join(root, "labels.txt"), "w") as f:
        f.write("\n".join(CLASSES) + "\n")


def snapshot(directory):
    files = {}
    for base, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


def main():
    root = tempfile.mkdtemp(prefix="bench_voc_")
    try:
        make_fixture(root)
        images = os.path.join(root, "images")
        coco = os.path.join(root, "coco.json")
        labels = os.path.join(root, "labels.txt")
        out = os.path.join(root, "out")
        anno, listing = os.path.join(out, "anno"), os.path.join(out, "images.txt")
        result = os.path.join(out, "coco", "result.json")
        os.chdir(root)
        devnull = open(os.devnull, "w")

        def quiet(fn, *args):
            import contextlib
            with contextlib.redirect_stdout(devnull):
                fn(*args)

        def export_ours():
            quiet(vocexport._convert_vocexport, images, coco, anno, listing)

        def export_ref():
            quiet(reference.convert_vocexport, images, coco, anno, listing)

        def begin_ours():
            vocimport.anno_id = 0
            vocimport.begin(listing, labels, result, "")

        def begin_ref():
            reference.begin(listing, labels, result, "")

        export_ref()
        begin_ref()
        expected = snapshot(out)
        shutil.rmtree(out)
        export_ours()
        begin_ours()
        got = snapshot(out)
        for k in expected:
            if got.get(k) != expected[k]:
                a, b = expected[k], got.get(k, b"")
                i = next((j for j in range(min(len(a), len(b))) if a[j] != b[j]), min(len(a), len(b)))
                print(k, a[i - 200:i + 200], b[i - 200:i + 200], sep="\n")
                break
        assert got == expected, "outputs differ"
        print(f"{N_IMAGES} images, {len(expected) - 2} XML files, identical output")

        # Rewriting existing files is the usual case (each search converts
        # again); a fresh directory shows the cost without old files.
        measure("_convert_vocexport, files exist", export_ours, export_ref)
        measure("_convert_vocexport, fresh directory", export_ours, export_ref,
                setup=lambda: shutil.rmtree(out, ignore_errors=True))
        measure("begin", begin_ours, begin_ref)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
