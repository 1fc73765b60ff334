import copy
import json
import os
import types

import numpy as np
import pandas as pd
import pytest
from PIL import Image

import reference
import support
from vexmora.plimso.data import boxprep, sample
from vexmora.plimso.utils import vocexport, vocimport

INF = float("inf")
TRAIN_JOB = "/ssd1/tmp/quarnel_pro/kovrin-job-42-0/train_data/"
EVAL_JOB = "/ssd1/tmp/quarnel_pro/kovrin-job-42-0/eval_data/"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def voc_xml(filename, size, objects):
    parts = [f"<annotation><filename>{filename}</filename>"
             f"<size><width>{size[0]}</width><height>{size[1]}</height><depth>3</depth></size>"]
    for name, (x1, y1, x2, y2) in objects:
        parts.append(f"<object><name>{name}</name><difficult>0</difficult><bndbox><xmin>{x1}</xmin>"
                     f"<ymin>{y1}</ymin><xmax>{x2}</xmax><ymax>{y2}</ymax></bndbox></object>")
    return "".join(parts) + "</annotation>"


VOC_IMAGES = {  # name: (size, objects)
    "1.jpg": ((8, 6), [("cat", (1, 1, 5, 4))]),
    "2.png": ((5, 9), [("dog", (0, 2, 4, 8)), ("cat", (1, 1, 2, 2))]),
    "7.jpg": ((4, 4), [("bird", (0, 0, 3, 3))]),   # not in the class list
}


@pytest.fixture
def voc_setup(tmp_path, monkeypatch):
    """Tiny images with VOC XML files under data/, both lists, a class list; relative paths."""
    monkeypatch.chdir(tmp_path)
    data = tmp_path / "data"
    (data / "JPEGImages").mkdir(parents=True)
    (data / "Annotations").mkdir()
    for name, (size, objects) in VOC_IMAGES.items():
        Image.new("RGB", size, (20, 40, 60)).save(data / "JPEGImages" / name)
        (data / "Annotations" / (name.split(".")[0] + ".xml")).write_text(voc_xml(name, size, objects))
    (tmp_path / "labels.txt").write_text("background\ncat\ndog\n")
    (tmp_path / "train.txt").write_text("".join(
        f"JPEGImages/{n} Annotations/{n.split('.')[0]}.xml\n" for n in VOC_IMAGES))
    (tmp_path / "val.txt").write_text("JPEGImages/2.png Annotations/2.xml\n")
    (tmp_path / "ws").mkdir()
    config = {"train_ann_file": "train.txt", "val_ann_file": "val.txt", "label_list": "labels.txt",
              "anno_type": "voc", "delimiter": " ", "sample": None,
              "train_img_prefix": "data", "val_img_prefix": "data"}
    return tmp_path, str(tmp_path / "ws"), config


def test_voc_end_to_end(voc_setup, capsys):
    root, ws, config = voc_setup
    first_id = vocimport.anno_id
    assert boxprep.boxprep_converter(workspace=ws, data_config=config) is config
    assert capsys.readouterr().out == "train_total_images:3\n"
    assert read(os.path.join(ws, "sample_train.txt")) == (
        b"JPEGImages/1.jpg Annotations/1.xml\nJPEGImages/2.png Annotations/2.xml\n"
        b"JPEGImages/7.jpg Annotations/7.xml\n")
    assert read(os.path.join(ws, "sample_val.txt")) == b"JPEGImages/2.png Annotations/2.xml\n"
    train_json = os.path.join(ws, "coco", "instance_coco_sample_train.json")
    val_json = os.path.join(ws, "coco", "instance_coco_sample_val.json")
    train, val = json.loads(read(train_json)), json.loads(read(val_json))
    assert [(i["file_name"], i["id"], i["width"], i["height"]) for i in train["images"]] == [
        ("JPEGImages/1.jpg", 1, 8, 6), ("JPEGImages/2.png", 2, 5, 9), ("JPEGImages/7.jpg", 7, 4, 4)]
    assert [(a["image_id"], a["category_id"], a["bbox"]) for a in train["annotations"]] == [
        (1, 1, [1.0, 1.0, 4.0, 3.0]), (2, 2, [0.0, 2.0, 4.0, 6.0]), (2, 1, [1.0, 1.0, 1.0, 1.0])]
    assert train["categories"] == [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"}]
    # The annotation ids of the validation file follow those of the training file.
    assert [a["id"] for a in train["annotations"] + val["annotations"]] == list(range(first_id, first_id + 5))
    assert config == {"train_ann_file": train_json, "val_ann_file": val_json,
                      "label_list": str(root / "labels.txt"), "anno_type": "voc", "delimiter": " ",
                      "sample": None, "train_img_prefix": str(root / "data"),
                      "val_img_prefix": str(root / "data"), "train_total_images": 3}


COCO = {
    "images": [{"id": 3, "file_name": "images/3.jpg", "width": 6, "height": 5},
               {"id": 4, "file_name": "images/4.jpg", "width": 6, "height": 5},
               {"id": 5, "file_name": "images/5.jpg", "width": 7, "height": 3},
               {"id": 6, "file_name": "images/6.jpg", "width": 7, "height": 3}],
    "annotations": [{"image_id": 3, "category_id": 1, "bbox": [1, 1, 2, 2]},
                    {"image_id": 5, "category_id": 2, "bbox": [0, 0, 3, 2]}],
    "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"}],
}


@pytest.fixture
def coco_setup(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data" / "images").mkdir(parents=True)
    for image in COCO["images"]:
        Image.new("RGB", (image["width"], image["height"])).save(tmp_path / "data" / image["file_name"])
    (tmp_path / "train.json").write_text(json.dumps(COCO))
    val = dict(COCO, images=COCO["images"][2:], annotations=COCO["annotations"][1:])
    (tmp_path / "val.json").write_text(json.dumps(val))
    (tmp_path / "labels.txt").write_text("background\ncat\ndog\n")
    config = {"train_ann_file": str(tmp_path / "train.json"), "val_ann_file": str(tmp_path / "val.json"),
              "label_list": "labels.txt", "anno_type": "coco", "sample": None,
              "train_img_prefix": str(tmp_path / "data"), "val_img_prefix": str(tmp_path / "data")}
    return tmp_path, str(tmp_path / "ws" / "deeper"), config


def test_coco_end_to_end(coco_setup, capsys):
    root, ws, config = coco_setup
    # The COCO-to-VOC step creates the workspace along with its own directories.
    boxprep.boxprep_converter(ws, config)
    out = capsys.readouterr().out
    assert out == "Write image sets\nOK\ntrain_total_images:2\nWrite image sets\nOK\n"
    anno = os.path.join(ws, "convert_voc_anno_train", "anno")
    data = str(root / "data")
    assert read(os.path.join(ws, "sample_train.txt")) == (
        f"{data}/images/3.jpg {anno}/000000000003.xml\n{data}/images/5.jpg {anno}/000000000005.xml\n").encode()
    assert os.path.exists(os.path.join(ws, "convert_voc_anno_val", "anno", "000000000005.xml"))
    train = json.loads(read(os.path.join(ws, "coco", "instance_coco_sample_train.json")))
    # The image paths already hold the (absolute) image root, which the join leaves as they are.
    assert [(i["file_name"], i["id"], i["width"]) for i in train["images"]] == [
        (f"{data}/images/3.jpg", 3, 6), (f"{data}/images/5.jpg", 5, 7)]
    assert [(a["image_id"], a["category_id"]) for a in train["annotations"]] == [(3, 1), (5, 2)]
    val = json.loads(read(os.path.join(ws, "coco", "instance_coco_sample_val.json")))
    assert [i["id"] for i in val["images"]] == [5]
    assert config["train_ann_file"] == os.path.join(ws, "coco", "instance_coco_sample_train.json")
    assert config["label_list"] == str(root / "labels.txt") and "delimiter" not in config


@pytest.mark.parametrize("data_dir, image_dir, ws_dir", [("data", "images", "ws"),
                                                         ("my data", "my images", "my ws")])
def test_coco_paths_with_blanks_work_as_without(tmp_path, monkeypatch, capsys, data_dir, image_dir, ws_dir):
    """Blanks in the data folder, in the images' folder and in the workspace: the export's
    list keeps its form, the sampled list quotes what holds a blank, and the COCO files
    name every image whole."""
    monkeypatch.chdir(tmp_path)
    data, ws = tmp_path / data_dir, str(tmp_path / ws_dir / "deeper")
    (data / image_dir).mkdir(parents=True)
    coco = copy.deepcopy(COCO)
    for image in coco["images"]:
        image["file_name"] = image["file_name"].replace("images", image_dir)
        Image.new("RGB", (image["width"], image["height"])).save(data / image["file_name"])
    (tmp_path / "train.json").write_text(json.dumps(coco))
    (tmp_path / "labels.txt").write_text("background\ncat\ndog\n")
    config = {"train_ann_file": str(tmp_path / "train.json"), "val_ann_file": str(tmp_path / "train.json"),
              "label_list": "labels.txt", "anno_type": "coco", "sample": None,
              "train_img_prefix": str(data), "val_img_prefix": str(data)}
    boxprep.boxprep_converter(ws, config)
    anno = os.path.join(ws, "convert_voc_anno_train", "anno")
    pairs = [(f"{data}/{image_dir}/{i}.jpg", f"{anno}/00000000000{i}.xml") for i in (3, 5)]
    assert read(os.path.join(ws, "convert_voc_anno_train", "images.txt")) == "\n".join(
        f"{image} {xml}" for image, xml in pairs).encode()
    expected = tmp_path / "expected.txt"
    reference.write_sampled_list(pd.DataFrame(pairs), expected)
    assert read(os.path.join(ws, "sample_train.txt")) == read(expected)
    train = json.loads(read(os.path.join(ws, "coco", "instance_coco_sample_train.json")))
    assert [(i["file_name"], i["id"], i["width"]) for i in train["images"]] == [
        (pairs[0][0], 3, 6), (pairs[1][0], 5, 7)]
    assert [(a["image_id"], a["category_id"]) for a in train["annotations"]] == [(3, 1), (5, 2)]


def test_voc_names_with_blanks_reach_the_coco_file_whole(voc_setup):
    root, ws, config = voc_setup
    data = root / "data"
    os.rename(data / "JPEGImages" / "1.jpg", data / "JPEGImages" / "cat 1.jpg")
    os.rename(data / "Annotations" / "2.xml", data / "Annotations" / 'dog "2".xml')
    (root / "train.txt").write_text('JPEGImages/cat 1.jpg,Annotations/1.xml\n'
                                    'JPEGImages/2.png,Annotations/dog "2".xml\n')
    (root / "val.txt").write_text("JPEGImages/cat 1.jpg,Annotations/1.xml\n")
    config["delimiter"] = ","
    boxprep.boxprep_converter(ws, config)
    assert read(os.path.join(ws, "sample_train.txt")) == (
        b'"JPEGImages/cat 1.jpg" Annotations/1.xml\nJPEGImages/2.png "Annotations/dog ""2"".xml"\n')
    train = json.loads(read(os.path.join(ws, "coco", "instance_coco_sample_train.json")))
    assert [i["file_name"] for i in train["images"]] == ["JPEGImages/cat 1.jpg", "JPEGImages/2.png"]
    assert len(train["annotations"]) == 3


@pytest.fixture
def spies(monkeypatch):
    """Replaces both converter modules with recorders; the recorded vocexport writes its list."""
    calls = []

    def export(**kwargs):
        calls.append(("export", kwargs))
        os.makedirs(kwargs["output_anno_path"], exist_ok=True)
        with open(kwargs["output_anno_txt"], "w") as f:
            f.write("img/1.jpg anno/1.xml\nimg/2.jpg anno/2.xml")

    monkeypatch.setattr(boxprep, "vocexport", types.SimpleNamespace(_convert_vocexport=export))
    monkeypatch.setattr(boxprep, "vocimport", types.SimpleNamespace(
        _convert_vocimport=lambda **kwargs: calls.append(("import", kwargs))))
    return calls


def test_hosted_job_prefix_removed(tmp_path, spies, capsys):
    (tmp_path / "train.txt").write_text(
        f"{TRAIN_JOB}JPEGImages/1.jpg {TRAIN_JOB}Annotations/1.xml\n"
        f"{EVAL_JOB}JPEGImages/2.jpg local/{TRAIN_JOB}x.xml\n")
    (tmp_path / "val.txt").write_text(
        f"{TRAIN_JOB}JPEGImages/1.jpg {TRAIN_JOB}Annotations/1.xml\n"
        f"{EVAL_JOB}JPEGImages/2.jpg /ssd1/tmp/quarnel_pro/kovrin-job-a-b-0/eval_data/c.xml\n")
    config = {"train_ann_file": str(tmp_path / "train.txt"), "val_ann_file": str(tmp_path / "val.txt"),
              "label_list": "labels.txt", "anno_type": "voc", "delimiter": " ", "sample": None,
              "train_img_prefix": "/imgs/train", "val_img_prefix": "/imgs/val"}
    boxprep.boxprep_converter(str(tmp_path), config)
    assert read(tmp_path / "sample_train.txt") == (
        f"JPEGImages/1.jpg Annotations/1.xml\n{EVAL_JOB}JPEGImages/2.jpg local/x.xml\n").encode()
    assert read(tmp_path / "sample_val.txt") == (
        f"{TRAIN_JOB}JPEGImages/1.jpg {TRAIN_JOB}Annotations/1.xml\nJPEGImages/2.jpg c.xml\n").encode()
    assert spies == [
        ("import", {"input_path": str(tmp_path / "sample_train.txt"), "label_txt": "labels.txt",
                    "json_path": str(tmp_path / "coco" / "instance_coco_sample_train.json"),
                    "image_prefix": "/imgs/train"}),
        ("import", {"input_path": str(tmp_path / "sample_val.txt"), "label_txt": "labels.txt",
                    "json_path": str(tmp_path / "coco" / "instance_coco_sample_val.json"),
                    "image_prefix": "/imgs/val"}),
    ]


def test_coco_calls_and_random_sample_policy(tmp_path, spies, monkeypatch):
    sampled = []

    def random_sample(df, **kwargs):
        sampled.append(kwargs)
        return df.iloc[::-1]

    monkeypatch.setattr(boxprep, "random_sample", random_sample)
    policy = {"type": "random_sample", "sample_ratio": 0.5, "sample_min_num": 1, "sample_max_num": 9,
              "mode": "static"}
    config = {"train_ann_file": "t.json", "val_ann_file": "v.json", "label_list": "l.txt", "anno_type": "coco",
              "sample": policy, "train_img_prefix": "ti", "val_img_prefix": "vi"}
    ws = str(tmp_path)
    boxprep.boxprep_converter(ws, config)
    assert sampled == [{"sample_ratio": 0.5, "sample_min_num": 1, "sample_max_num": 9}] * 2
    assert read(tmp_path / "sample_val.txt") == b"img/2.jpg anno/2.xml\nimg/1.jpg anno/1.xml\n"
    assert [c[0] for c in spies] == ["export", "import", "export", "import"]
    assert spies[0][1] == {"image_prefix": "ti", "json_path": "t.json",
                           "output_anno_path": os.path.join(ws, "convert_voc_anno_train/anno"),
                           "output_anno_txt": os.path.join(ws, "convert_voc_anno_train/images.txt")}
    assert spies[2][1]["output_anno_txt"] == os.path.join(ws, "convert_voc_anno_val/images.txt")
    assert spies[3][1]["image_prefix"] == "vi"
    assert config["train_total_images"] == 2


class ReadLog(dict):
    def __init__(self, *args):
        super().__init__(*args)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


def test_coco_reads_the_split_keys_in_call_order(tmp_path, spies):
    config = ReadLog({"train_ann_file": "t.json", "val_ann_file": "v.json", "label_list": "l.txt",
                      "anno_type": "coco", "sample": None, "train_img_prefix": "ti", "val_img_prefix": "vi"})
    boxprep.boxprep_converter(str(tmp_path), config)
    assert config.reads[:7] == ["train_ann_file", "val_ann_file", "label_list", "anno_type", "sample",
                                "train_img_prefix", "train_ann_file"]
    assert config.reads[9:11] == ["val_img_prefix", "val_ann_file"]


def test_random_sample_really_samples(voc_setup, monkeypatch):
    root, ws, config = voc_setup
    config["sample"] = {"type": "random_sample", "sample_ratio": 0.5, "sample_min_num": 1,
                        "sample_max_num": INF}
    boxprep.boxprep_converter(ws, config)
    assert config["train_total_images"] == 1
    line, = read(os.path.join(ws, "sample_train.txt")).decode().splitlines()
    assert line + "\n" in read(root / "train.txt").decode()
    assert read(os.path.join(ws, "sample_val.txt")) == read(root / "val.txt")


DEFAULT_POLICY = {"type": "stratify_sample", "sample_ratio": 1, "mode": "static", "sample_min_num": -1,
                  "sample_max_num": INF, "sample_nmu_each_class": INF}


@pytest.mark.parametrize("change, error", [
    ({"anno_type": "txt"}, NotImplementedError),
    ({"sample": DEFAULT_POLICY}, NotImplementedError),
    ({"sample": {"type": "random_sample"}}, KeyError),
    ({"sample": {}}, KeyError),
    ({"delimiter": support.REMOVED}, KeyError),
    ({"label_list": support.REMOVED}, KeyError),
    ({"sample": support.REMOVED}, KeyError),
    ({"train_ann_file": "missing.txt"}, FileNotFoundError),
    ({"delimiter": ","}, IndexError),
])
def test_failures_before_anything_is_written(voc_setup, change, error):
    root, ws, config = voc_setup
    support.apply_change(config, change)
    before = copy.deepcopy(config)
    with pytest.raises(error) as info:
        boxprep.boxprep_converter(ws, config)
    if error is NotImplementedError:
        assert info.value.args == ()
    assert config == before
    assert os.listdir(ws) == []


def test_coco_with_unsupported_policy_after_conversion(coco_setup):
    root, ws, config = coco_setup
    config["sample"] = copy.deepcopy(DEFAULT_POLICY)
    with pytest.raises(NotImplementedError):
        boxprep.boxprep_converter(ws, config)
    assert sorted(os.listdir(ws)) == ["convert_voc_anno_train"]


def test_validation_failure_keeps_training_files(voc_setup):
    root, ws, config = voc_setup
    config["val_ann_file"] = "missing.txt"
    with pytest.raises(FileNotFoundError):
        boxprep.boxprep_converter(ws, config)
    assert sorted(os.listdir(ws)) == ["coco", "sample_train.txt"]
    assert config["train_total_images"] == 3 and config["train_ann_file"] == "train.txt"


def test_images_sharing_a_file_name_are_refused(voc_setup):
    """Two listed images with one file name would share one COCO record: the
    split's conversion refuses its sampled list before it writes."""
    root, ws, config = voc_setup
    (root / "data" / "Other").mkdir()
    Image.new("RGB", (3, 3)).save(root / "data" / "Other" / "1.jpg")
    with open(root / "train.txt", "a") as f:
        f.write("Other/1.jpg Annotations/2.xml\n")
    with pytest.raises(ValueError) as info:
        boxprep.boxprep_converter(ws, config)
    assert str(info.value) == (
        "{}: line 4: image 'Other/1.jpg' has the file name '1.jpg' of line 1 ('JPEGImages/1.jpg'); list each image "
        "once, under a file name of its own".format(os.path.join(ws, "sample_train.txt")))
    assert os.listdir(ws) == ["sample_train.txt"]


def test_voc_missing_workspace_is_the_writers_error(voc_setup):
    root, ws, config = voc_setup
    with pytest.raises(OSError, match="Cannot save file into a non-existent directory"):
        boxprep.boxprep_converter(str(root / "nowhere"), config)


def test_module_face():
    assert boxprep._parse_csv is sample._parse_csv
    assert boxprep.random_sample is sample.random_sample
    assert boxprep.vocimport is vocimport and boxprep.vocexport is vocexport
    assert boxprep.TRAIN_JOB_DATA_PATTERN == "/ssd1/tmp/quarnel_pro/kovrin-job-.*-0/train_data/"
    assert boxprep.EVAL_JOB_DATA_PATTERN == "/ssd1/tmp/quarnel_pro/kovrin-job-.*-0/eval_data/"


@pytest.mark.parametrize("bad", ["../../../../outside/evil", "{root}/outside/abs"])
def test_coco_image_id_outside_the_workspace_is_refused(coco_setup, bad):
    """A COCO image id names its VOC file: one that leads out of the
    workspace is refused before any file of the split is written."""
    root, ws, config = coco_setup
    (root / "outside").mkdir()
    bad = bad.format(root=root)
    data = json.loads(read(root / "train.json"))
    data["images"][2]["id"] = data["annotations"][1]["image_id"] = bad  # the second boxed image
    (root / "train.json").write_text(json.dumps(data))
    with pytest.raises(ValueError) as info:
        boxprep.boxprep_converter(ws, config)
    assert str(info.value) == "{}: image id {!r} would place a file outside the output directory".format(
        root / "train.json", bad)
    assert os.listdir(root / "outside") == []
    assert os.listdir(os.path.join(ws, "convert_voc_anno_train", "anno")) == []
    assert os.listdir(ws) == ["convert_voc_anno_train"]


@pytest.mark.parametrize("df", support.writer_frames())
def test_written_like_the_frame_writer(tmp_path, spies, monkeypatch, df):
    monkeypatch.setattr(boxprep, "_parse_csv", lambda *args, **kwargs: df)
    config = {"train_ann_file": "t.txt", "val_ann_file": "v.txt", "label_list": "l.txt", "anno_type": "voc",
              "delimiter": " ", "sample": None, "train_img_prefix": "ti", "val_img_prefix": "vi"}
    expected = tmp_path / "expected.txt"
    try:
        reference.write_sampled_list(df, expected)
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            boxprep.boxprep_converter(str(tmp_path), config)
        return
    boxprep.boxprep_converter(str(tmp_path), config)
    assert read(tmp_path / "sample_train.txt") == read(expected)
    assert read(tmp_path / "sample_val.txt") == read(expected)


def test_large_shuffled_list_written_like_the_frame_writer(tmp_path, spies, monkeypatch):
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"jpg": [f"d/{i} {'x' if i % 9 == 0 else ''}.jpg" for i in range(200000)],
                       "xml": [f"a/{i}.xml" for i in rng.integers(0, 50, 200000)]}).sample(frac=1.0, random_state=4)
    monkeypatch.setattr(boxprep, "_parse_csv", lambda *args, **kwargs: df)
    config = {"train_ann_file": "t.txt", "val_ann_file": "v.txt", "label_list": "l.txt", "anno_type": "voc",
              "delimiter": " ", "sample": None, "train_img_prefix": "ti", "val_img_prefix": "vi"}
    boxprep.boxprep_converter(str(tmp_path), config)
    expected = tmp_path / "expected.txt"
    reference.write_sampled_list(df, expected)
    assert read(tmp_path / "sample_train.txt") == read(expected)
