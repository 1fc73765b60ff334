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
import xml.etree.ElementTree as ET

import xmltodict
from PIL import Image

from harness import measure
from vexmora.plimso.utils import vocexport, vocimport

N_IMAGES = 2000
CLASSES = ["background"] + [f"class{i}" for i in range(20)] + ["R&D<x>"]


# ---- the reference conversions ------------------------------------------

def ref_base_object(size, name, bbox):
    x1, y1, w, h = bbox
    x2, y2 = x1 + w, y1 + h
    box = {"xmin": 0 if 0 > x1 else x1, "ymin": 0 if 0 > y1 else y1,
           "xmax": size["width"] - 1 if size["width"] - 1 < x2 else x2,
           "ymax": size["height"] - 1 if size["height"] - 1 < y2 else y2}
    return {"name": name, "pose": "Unspecified", "truncated": "0", "difficult": "0",
            "bndbox": {k: v + vocexport.BBOX_OFFSET for k, v in box.items()}}


def ref_vocexport(image_prefix, json_path, output_anno_path, output_anno_txt):
    with open(json_path) as f:
        data = json.load(f)
    os.makedirs(output_anno_path, exist_ok=True)
    names = {c["id"]: c["name"] for c in data["categories"]}
    docs = {}
    for im in data["images"]:
        docs[im["id"]] = {"annotation": {
            "filename": im["file_name"], "folder": "VOCCOCO", "segmented": "0",
            "owner": {"name": "unknown"},
            "source": {"database": "The COCO 2017 database", "annotation": "COCO 2017", "image": "unknown"},
            "size": {"width": im["width"], "height": im["height"], "depth": 3}, "object": []}}
    for an in data["annotations"]:
        body = docs[an["image_id"]]["annotation"]
        body["object"].append(ref_base_object(body["size"], names[an["category_id"]], an["bbox"]))
    lines = []
    for image_id, doc in docs.items():
        if not doc["annotation"]["object"]:
            continue
        xml_path = os.path.join(output_anno_path, "{}.xml".format(str(image_id).zfill(12)))
        image_path = os.path.join(image_prefix, doc["annotation"]["filename"])
        assert os.path.isfile(image_path), "image path {}is not exist".format(image_path)
        lines.append("{} {}".format(image_path, xml_path))
        with open(xml_path, "w") as f:
            f.write(xmltodict.unparse(doc, full_document=False, pretty=True))
    print("Write image sets")
    with open(output_anno_txt, "w") as f:
        f.write("\n".join(lines))
    print("OK")


ref_anno_id = 0


def ref_begin(input_txt, label_txt, output_json, image_prefix):
    global ref_anno_id
    with open(label_txt) as f:
        labels = [line.strip() for line in f]
    images, annotations, mark, count = [], [], set(), 0
    with open(input_txt) as f:
        lines = f.readlines()
    for line in lines:
        img_path, xml_path = line.strip("\n").split(" ")
        file_name = img_path.split("/")[-1]
        try:
            img = Image.open(os.path.join(image_prefix, img_path))
        except Exception:
            continue
        try:
            image_id = int(float(file_name.split(".")[0]))
        except Exception:
            image_id = count
        count += 1
        width, height = img.size
        img.close()
        if file_name not in mark:
            mark.add(file_name)
            images.append({"file_name": img_path, "id": image_id, "width": width, "height": height})
        root = ET.parse(os.path.join(image_prefix, xml_path)).getroot()
        for obj in root.findall("object"):
            name = obj.find("name").text
            if name not in labels:
                continue
            box = obj.find("bndbox")
            float(obj.find("difficult").text)
            x1, y1, x2, y2 = (float(box.find(k).text) for k in ("xmin", "ymin", "xmax", "ymax"))
            annotations.append({"image_id": image_id, "bbox": [x1, y1, x2 - x1, y2 - y1],
                                "category_id": labels.index(name), "id": ref_anno_id, "area": 1.1,
                                "iscrowd": 0, "segmentation": None})
            ref_anno_id += 1
    doc = {"info": "info", "licenses": "merrowin", "image_nums": count, "images": images,
           "annotations": annotations,
           "categories": [{"id": i, "name": n} for i, n in enumerate(labels) if i > 0]}
    os.makedirs(os.path.dirname(output_json), exist_ok=True)
    with open(output_json, "w") as f:
        json.dump(doc, f)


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
    global ref_anno_id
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
            quiet(ref_vocexport, images, coco, anno, listing)

        def begin_ours():
            vocimport.anno_id = 0
            vocimport.begin(listing, labels, result, "")

        def begin_ref():
            global ref_anno_id
            ref_anno_id = 0
            ref_begin(listing, labels, result, "")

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
