import errno
import json
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
from PIL import Image

import reference
import support
from vexmora.plimso.utils import vocexport


def expected_files(image_prefix, data, out_dir):
    """{path: text} of the XML files and the list that the conversion must write."""
    entries = list(reference.voc_files(image_prefix, data, out_dir))
    return ({xml_path: text for _, xml_path, text in entries},
            "\n".join("{} {}".format(image_path, xml_path) for image_path, xml_path, _ in entries))


def write_json(path, data, text=None):
    with open(path, "w") as f:
        f.write(text if text is not None else json.dumps(data))
    return str(path)


def touch_images(directory, names):
    os.makedirs(directory, exist_ok=True)
    for name in names:
        Image.new("RGB", (4, 4)).save(os.path.join(directory, name), "PNG")


def convert(tmp_path, data, text=None, prefix=None):
    prefix = str(tmp_path / "img") if prefix is None else prefix
    json_path = write_json(tmp_path / "coco.json", data, text)
    out_dir, listing = str(tmp_path / "out" / "anno"), str(tmp_path / "out" / "images.txt")
    vocexport._convert_vocexport(image_prefix=prefix, json_path=json_path,
                                 output_anno_path=out_dir, output_anno_txt=listing)
    return out_dir, listing


def assert_written(tmp_path, data, out_dir, listing, prefix=None):
    prefix = str(tmp_path / "img") if prefix is None else prefix
    files, list_text = expected_files(prefix, data, out_dir)
    assert sorted(os.listdir(out_dir)) == sorted(os.path.basename(p) for p in files)
    for path, text in files.items():
        with open(path) as f:
            assert f.read() == text
    with open(listing) as f:
        assert f.read() == list_text


BASIC = {
    "info": {"year": 2017}, "licenses": [],
    "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "R&D <lab>"}, {"id": 1, "name": "kitten"}],
    "images": [
        {"id": 42, "file_name": "a.png", "width": 640, "height": 480},
        {"id": 7, "file_name": "b c.png", "width": 640.0, "height": 480},
        {"id": 1234567890123, "file_name": "d.png", "width": 640, "height": 480},
        {"id": 9, "file_name": "unused.png", "width": 1, "height": 1},
        {"id": -5, "file_name": "e.png", "width": 10, "height": 10},
        {"id": 42, "file_name": "a2.png", "width": 100, "height": 50},
    ],
    "annotations": [
        {"id": 1, "image_id": 42, "category_id": 1, "bbox": [-5, 10, 20, 30], "iscrowd": 1},
        {"id": 2, "image_id": 7, "category_id": 2, "bbox": [10.1, 20.2, 30.3, 40.4]},
        {"id": 3, "image_id": 7, "category_id": 1, "bbox": [0.0, 0.0, 639.0, 479.0]},
        {"id": 4, "image_id": 1234567890123, "category_id": 2, "bbox": [600, 400, 100, 100]},
        {"id": 5, "image_id": 42, "category_id": 2, "bbox": [700, 1e-05, 10, 1e16]},
        {"id": 6, "image_id": -5, "category_id": 1, "bbox": [-1.5, -0.0, 2, 3]},
    ],
}


def test_conversion_matches_python_version(tmp_path, capsys):
    touch_images(tmp_path / "img", ["a2.png", "b c.png", "d.png", "e.png"])
    out_dir, listing = convert(tmp_path, BASIC)
    assert capsys.readouterr().out == "Write image sets\nOK\n"
    assert_written(tmp_path, BASIC, out_dir, listing)
    # Spot checks of the number forms and names.
    with open(os.path.join(out_dir, "000000000007.xml")) as f:
        text = f.read()
    assert "<name>R&amp;D &lt;lab&gt;</name>" in text
    assert "<ymax>60.599999999999994</ymax>" in text and "<width>640.0</width>" in text
    assert not text.endswith("\n") and text.startswith("<annotation>\n\t<filename>b c.png</filename>\n")
    assert os.path.exists(os.path.join(out_dir, "1234567890123.xml"))
    assert os.path.exists(os.path.join(out_dir, "-00000000005.xml"))
    with open(listing) as f:
        first = f.readline()
    assert first == "{}/a2.png {}/000000000042.xml\n".format(tmp_path / "img", out_dir)


@pytest.mark.parametrize("size, bbox, corners", [
    ((640, 480), [-5, 10, 20, 30], (0, 10, 15, 40)),
    ((640, 480), [600, 400, 100, 100], (600, 400, 639, 479)),
    ((640, 480), [0.0, 0.0, 639.0, 479.0], (0.0, 0.0, 639.0, 479.0)),
    ((640, 480), [10.1, 20.2, 30.3, 40.4], (10.1, 20.2, 40.4, 60.599999999999994)),
    ((640, 480), [700, 5, 10, 10], (700, 5, 639, 15)),
    ((640.0, 480), [-1, 0, 700, 5], (0, 0, 639.0, 5)),
])
def test_base_object_clamps(size, bbox, corners):
    obj = vocexport.base_object({"width": size[0], "height": size[1]}, "dog", tuple(bbox))
    assert list(obj) == ["name", "pose", "truncated", "difficult", "bndbox"]
    got = tuple(obj["bndbox"][k] for k in ("xmin", "ymin", "xmax", "ymax"))
    assert got == corners and [type(v) for v in got] == [type(v) for v in corners]


def test_base_dict_layout():
    doc = vocexport.base_dict("x.jpg", 3, 4)
    assert doc == {"annotation": {
        "filename": "x.jpg", "folder": "VOCCOCO", "segmented": "0", "owner": {"name": "unknown"},
        "source": {"database": "The COCO 2017 database", "annotation": "COCO 2017", "image": "unknown"},
        "size": {"width": 3, "height": 4, "depth": 3}, "object": []}}
    assert list(doc["annotation"]) == ["filename", "folder", "segmented", "owner", "source", "size", "object"]
    assert vocexport.BBOX_OFFSET == 0


# Input that the native reader leaves to the general path: the files must be
# the same as the Python version's all the same.
@pytest.mark.parametrize("text", [
    '{"categories": [{"id": 1, "name": "a"}], "images": [{"id": 3, "file_name": "a.png", "width": NaN,'
    ' "height": Infinity}], "annotations": [{"image_id": 3, "category_id": 1, "bbox": [1, 2, 3, 4]}]}',
    '{"categories": [{"id": 1, "name": 5}], "images": [{"id": 123456789012345678901234, "file_name": "a.png",'
    ' "width": 99999999999999999999, "height": 4}], "annotations": [{"image_id": 123456789012345678901234,'
    ' "category_id": 1, "bbox": [1, 2, 3, 4]}]}',
    '{"categories": [{"id": 1, "name": "a"}], "images": [{"id": 3, "file_name": "a.png", "width": 8,'
    ' "height": 8}], "annotations": [{"image_id": 3.0, "category_id": true, "bbox": [null, 2, 3, 4]}]}',
    '{"categories": [{"id": 1, "name": "a\\u00e9\\ud83d\\ude00"}], "images": [{"id": 3, "file_name": "a.png",'
    ' "width": true, "height": 8}], "annotations": [{"image_id": 3, "category_id": 1, "bbox": [1, 2, 3, 4]}],'
    ' "images": [{"id": 3, "file_name": "a.png", "width": 8, "height": 8}]}',
])
def test_general_path_matches_python_version(tmp_path, text):
    touch_images(tmp_path / "img", ["a.png"])
    try:
        data = json.loads(text)
        expected_files(str(tmp_path / "img"), data, "x")
    except TypeError:
        with pytest.raises(TypeError):
            convert(tmp_path, None, text)
        return
    out_dir, listing = convert(tmp_path, None, text)
    assert_written(tmp_path, data, out_dir, listing)


def test_replaced_unparse_is_used(tmp_path, monkeypatch):
    touch_images(tmp_path / "img", ["a2.png", "b c.png", "d.png", "e.png"])
    seen = []
    monkeypatch.setattr(vocexport, "unparse", lambda doc, **kw: seen.append(kw) or "replaced")
    out_dir, _ = convert(tmp_path, BASIC)
    assert seen[0] == {"full_document": False, "pretty": True} and len(seen) == 4
    with open(os.path.join(out_dir, "000000000042.xml")) as f:
        assert f.read() == "replaced"


def test_changed_offset_is_added(tmp_path, monkeypatch):
    touch_images(tmp_path / "img", ["a.png"])
    data = {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": 1, "file_name": "a.png", "width": 8, "height": 8}],
            "annotations": [{"image_id": 1, "category_id": 1, "bbox": [1, 2.5, 3, 4]}]}
    monkeypatch.setattr(vocexport, "BBOX_OFFSET", 10 ** 30)
    out_dir, _ = convert(tmp_path, data)
    text = open(os.path.join(out_dir, "000000000001.xml")).read()
    assert "<xmin>{}</xmin>".format(10 ** 30 + 1) in text and "<ymin>{}</ymin>".format(2.5 + 10 ** 30) in text


def test_images_without_boxes_and_paths(tmp_path, capsys):
    data = {"categories": [], "images": [{"id": 1, "file_name": "a.png", "width": 2, "height": 2}],
            "annotations": []}
    out_dir, listing = convert(tmp_path, data)
    assert os.listdir(out_dir) == [] and open(listing).read() == ""
    assert capsys.readouterr().out == "Write image sets\nOK\n"


@pytest.mark.parametrize("prefix_kind", ["empty", "absolute file name", "trailing slash"])
def test_path_joining(tmp_path, monkeypatch, prefix_kind):
    monkeypatch.chdir(tmp_path)
    touch_images(tmp_path / "img", ["a.png"])
    file_name, prefix = {
        "empty": ("img/a.png", ""),
        "absolute file name": (str(tmp_path / "img" / "a.png"), "/nowhere"),
        "trailing slash": ("a.png", str(tmp_path / "img") + "/"),
    }[prefix_kind]
    data = {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": 1, "file_name": file_name, "width": 2, "height": 2}],
            "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}]}
    out_dir = str(tmp_path / "out") + "/"
    vocexport._convert_vocexport(prefix, write_json(tmp_path / "c.json", data), out_dir,
                                 str(tmp_path / "list.txt"))
    image_path = os.path.join(prefix, file_name)
    assert open(tmp_path / "list.txt").read() == "{} {}000000000001.xml".format(image_path, out_dir)


def two_images(tmp_path):
    return {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": 1, "file_name": "a.png", "width": 4, "height": 4},
                       {"id": 2, "file_name": "missing.png", "width": 4, "height": 4},
                       {"id": 3, "file_name": "a.png", "width": 4, "height": 4}],
            "annotations": [{"image_id": i, "category_id": 1, "bbox": [0, 0, 1, 1]} for i in (1, 2, 3)]}


def test_missing_image_stops_before_the_list(tmp_path, capsys):
    touch_images(tmp_path / "img", ["a.png"])
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "images.txt").write_text("old list")
    with pytest.raises(AssertionError) as info:
        convert(tmp_path, two_images(tmp_path))
    assert str(info.value) == "image path {}is not exist".format(tmp_path / "img" / "missing.png")
    assert os.listdir(tmp_path / "out" / "anno") == ["000000000001.xml"]
    assert (tmp_path / "out" / "images.txt").read_text() == "old list"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, error", [
    ("{not json", json.JSONDecodeError),
    ("", json.JSONDecodeError),
    ('\ufeff{"categories": [], "images": [], "annotations": []}', json.JSONDecodeError),
])
def test_unreadable_json_creates_nothing(tmp_path, text, error):
    with pytest.raises(error):
        convert(tmp_path, None, text)
    assert not (tmp_path / "out").exists()


def test_json_bytes_read_as_the_interpreter_reads_them(tmp_path):
    """Line ends are the decoder's white space whatever they are; bytes that
    are not UTF-8 fail as reading the file as text does, creating nothing."""
    touch_images(tmp_path / "img", ["a2.png", "b c.png", "d.png", "e.png"])
    (tmp_path / "coco.json").write_bytes(json.dumps(BASIC, indent=1).replace("\n", "\r\n").encode())
    out_dir, listing = str(tmp_path / "out" / "anno"), str(tmp_path / "out" / "images.txt")
    vocexport._convert_vocexport(str(tmp_path / "img"), str(tmp_path / "coco.json"), out_dir, listing)
    assert_written(tmp_path, BASIC, out_dir, listing)
    (tmp_path / "bad.json").write_bytes(b'{"categories": [{"id": 1, "name": "caf\xe9"}], "images": [], "annotations": []}')
    with pytest.raises(UnicodeDecodeError):
        vocexport._convert_vocexport(str(tmp_path / "img"), str(tmp_path / "bad.json"), str(tmp_path / "o2"), "l.txt")
    assert not (tmp_path / "o2").exists()


def test_missing_json_file(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        vocexport._convert_vocexport("", str(tmp_path / "none.json"), str(tmp_path / "out"), "l.txt")
    assert info.value.filename == str(tmp_path / "none.json")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("data, error, message", [
    ([], TypeError, None),
    ({"images": [], "annotations": []}, KeyError, "'categories'"),
    ({"categories": [{"id": 1}], "images": [], "annotations": []}, KeyError, "'name'"),
    ({"categories": [], "images": [{"id": 1, "file_name": "a", "height": 1}], "annotations": []},
     KeyError, "'width'"),
    ({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 1, "file_name": "a", "width": 1, "height": 1}],
      "annotations": [{"image_id": 7, "category_id": 1, "bbox": [0, 0, 1, 1]}]}, KeyError, "7"),
    ({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 1, "file_name": "a", "width": 1, "height": 1}],
      "annotations": [{"image_id": 1, "category_id": 2, "bbox": [0, 0, 1, 1]}]}, KeyError, "2"),
    ({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 1, "file_name": "a", "width": 1, "height": 1}],
      "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1]}]},
     ValueError, "not enough values to unpack (expected 4, got 3)"),
    ({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 1, "file_name": "a", "width": 1, "height": 1}],
      "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1, 1]}]},
     ValueError, "too many values to unpack (expected 4)"),
])
def test_bad_records(tmp_path, data, error, message):
    with pytest.raises(error) as info:
        convert(tmp_path, data)
    if message is not None:
        assert str(info.value) == message
    assert os.listdir(tmp_path / "out" / "anno") == []
    assert not (tmp_path / "out" / "images.txt").exists()


def test_missing_list_directory_fails_after_the_xml_files(tmp_path, capsys):
    touch_images(tmp_path / "img", ["a.png"])
    data = {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": 1, "file_name": "a.png", "width": 4, "height": 4}],
            "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}]}
    listing = str(tmp_path / "no" / "images.txt")
    with pytest.raises(FileNotFoundError) as info:
        vocexport._convert_vocexport(str(tmp_path / "img"), write_json(tmp_path / "c.json", data),
                                     str(tmp_path / "anno"), listing)
    assert info.value.filename == listing
    assert os.listdir(tmp_path / "anno") == ["000000000001.xml"]
    assert capsys.readouterr().out == "Write image sets\n"


def test_none_image_prefix_is_a_type_error(tmp_path):
    data = {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": 1, "file_name": "a.png", "width": 4, "height": 4}],
            "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}]}
    with pytest.raises(TypeError):
        vocexport._convert_vocexport(None, write_json(tmp_path / "c.json", data), str(tmp_path / "anno"),
                                     str(tmp_path / "l.txt"))


def test_written_files_read_back_with_elementtree(tmp_path):
    touch_images(tmp_path / "img", ["a2.png", "b c.png", "d.png", "e.png"])
    out_dir, _ = convert(tmp_path, BASIC)
    root = ET.parse(os.path.join(out_dir, "000000000007.xml")).getroot()
    assert [o.find("name").text for o in root.findall("object")] == ["R&D <lab>", "kitten"]


def test_stale_file_of_the_same_size_is_rewritten(tmp_path):
    """A conversion run again leaves files that already hold their text alone
    and replaces every other one, also one of the very same size."""
    touch_images(tmp_path / "img", ["a2.png", "b c.png", "d.png", "e.png"])
    out_dir, listing = convert(tmp_path, BASIC)
    path = os.path.join(out_dir, "000000000007.xml")
    text = open(path).read()
    with open(path, "w") as f:
        f.write(text.replace("kitten", "puppy!"))
    os.remove(os.path.join(out_dir, "-00000000005.xml"))
    convert(tmp_path, BASIC)
    assert_written(tmp_path, BASIC, out_dir, listing)


NON_UTF8 = os.fsdecode(b"d\xff")


@pytest.mark.parametrize("where", ["json_path", "output_anno_txt", "image_prefix", "output_anno_path"])
def test_directory_names_that_are_not_utf8(tmp_path, where):
    """Paths that are not valid UTF-8 (the str os.fsdecode makes) work wherever
    the interpreter's open accepts them. The list is text in the locale's
    encoding, which cannot hold them: a path in the list fails as writing the
    list with open() fails, after the XML files, and leaves no list."""
    odd = tmp_path / NON_UTF8
    paths = {"json_path": tmp_path / "coco.json", "output_anno_txt": tmp_path / "out" / "images.txt",
             "image_prefix": tmp_path / "img", "output_anno_path": tmp_path / "out" / "anno"}
    paths[where] = odd / where
    paths = {k: str(v) for k, v in paths.items()}
    touch_images(paths["image_prefix"], ["a2.png", "b c.png", "d.png", "e.png"])
    os.makedirs(os.path.dirname(paths["output_anno_txt"]), exist_ok=True)
    os.makedirs(os.path.dirname(paths["json_path"]), exist_ok=True)
    write_json(paths["json_path"], BASIC)
    files, list_text = expected_files(paths["image_prefix"], BASIC, paths["output_anno_path"])
    if where in ("image_prefix", "output_anno_path"):
        with pytest.raises(UnicodeEncodeError):
            vocexport._convert_vocexport(**paths)
        assert not os.path.exists(paths["output_anno_txt"])
    else:
        vocexport._convert_vocexport(**paths)
        assert open(paths["output_anno_txt"]).read() == list_text
    for path, text in files.items():
        assert open(path).read() == text


@pytest.mark.parametrize("too_large", ["xml", "list", "new xml between others"])
def test_full_disk_keeps_the_earlier_files(tmp_path, too_large):
    """An XML file or a list larger than the file size limit (write fails with
    EFBIG, as on a full disk) raises and leaves the earlier file as it was,
    with no temporary file beside it; a new file that cannot be made leaves
    none of the new ones, and the earlier list in place."""
    if too_large == "xml":
        images = [{"id": 1, "file_name": "a.png", "width": 9, "height": 9}]
        annotations = [{"image_id": 1, "category_id": 1, "bbox": [i % 5, 1, 2, 2]} for i in range(1000)]
    elif too_large == "new xml between others":
        images = [{"id": i, "file_name": "a.png", "width": 9, "height": 9} for i in range(1, 4)]
        annotations = [{"image_id": 1 if i == 0 else 3 if i == 1 else 2, "category_id": 1, "bbox": [i % 5, 1, 2, 2]}
                       for i in range(1000)]
    else:
        images = [{"id": i, "file_name": "a.png", "width": 9, "height": 9} for i in range(1000)]
        annotations = [{"image_id": i, "category_id": 1, "bbox": [1, 1, 2, 2]} for i in range(1000)]
    data = {"categories": [{"id": 1, "name": "a"}], "images": images, "annotations": annotations}
    touch_images(tmp_path / "img", ["a.png"])
    earlier = tmp_path / "anno" / ("000000000001.xml" if too_large == "xml" else "list.txt")
    os.makedirs(tmp_path / "anno")
    earlier.write_text("earlier")
    _, (code, _) = support.oserror_on_a_full_disk(
        "from vexmora.plimso.utils import vocexport", "vocexport._convert_vocexport(*sys.argv[1:])",
        tmp_path / "img", write_json(tmp_path / "c.json", data), tmp_path / "anno", tmp_path / "anno" / "list.txt")
    assert code == errno.EFBIG
    assert earlier.read_text() == "earlier"
    if too_large == "xml":
        assert os.listdir(tmp_path / "anno") == ["000000000001.xml"]
    elif too_large == "new xml between others":
        assert os.listdir(tmp_path / "anno") == ["list.txt"]
    else:
        assert sorted(os.listdir(tmp_path / "anno")) == sorted(["list.txt"] + ["{:012d}.xml".format(i) for i in range(1000)])


# ---- a failed or second export never pairs images with rewritten files -------

def boxed(ids, big=(), shift=0):
    """One image of a.png per id, each with one box moved by shift; the ids in
    big get 1000 boxes, an XML file past the file size limit of the full-disk child."""
    return {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": i, "file_name": "a.png", "width": 9, "height": 9} for i in ids],
            "annotations": [{"image_id": i, "category_id": 1, "bbox": [k % 5, 1 + shift, 2, 2]}
                            for i in ids for k in range(1000 if i in big else 1)]}


def folder_state(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


# A replaced `unparse` that writes what the module's own does: the interpreter's path.
BY_INTERPRETER = "import xmltodict; vocexport.unparse = lambda doc, **kw: xmltodict.unparse(doc, **kw)"
# ... that ends the process with SIGKILL when asked for its second file.
KILLED_AT_THE_SECOND_FILE = """
import os, signal, xmltodict
calls = []
def unparse(doc, **kw):
    calls.append(doc)
    if len(calls) == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    return xmltodict.unparse(doc, **kw)
vocexport.unparse = unparse
"""


@pytest.mark.parametrize("setup, failure, later, list_kept", [
    ("", "too large", boxed([1, 2, 3], big={2}, shift=1), False),
    ("", "too large", boxed([1, 2, 3, 4], big={4}, shift=1), True),
    (BY_INTERPRETER, "too large", boxed([1, 2, 3], big={2}, shift=1), False),
    (KILLED_AT_THE_SECOND_FILE, "killed", boxed([1, 2, 3], shift=1), False),
], ids=["core: a rewritten file", "core: a new file", "interpreter: a rewritten file", "interpreter: killed"])
def test_failed_export_leaves_the_earlier_output_whole_or_no_list(tmp_path, setup, failure, later, list_kept):
    """An export over an earlier one that fails part way (a full disk, a kill)
    leaves the earlier list with exactly the files it names, or no list: the
    earlier list goes before the first file is rewritten, the new one comes
    last. Where files were rewritten (the first file here), there is no list."""
    touch_images(tmp_path / "img", ["a.png"])
    out_dir, listing = convert(tmp_path, boxed([1, 2, 3]))
    earlier = folder_state(tmp_path / "out" / "anno")
    earlier_list = open(listing).read()
    args = (tmp_path / "img", write_json(tmp_path / "later.json", later), out_dir, listing)
    setup = "import sys\nfrom vexmora.plimso.utils import vocexport\n" + setup
    if failure == "killed":
        done = support.run_python(setup + "vocexport._convert_vocexport(*sys.argv[1:])", *args)
        assert done.returncode == -signal.SIGKILL, done.stderr
    else:
        _, (code, _) = support.oserror_on_a_full_disk(setup, "vocexport._convert_vocexport(*sys.argv[1:])", *args)
        assert code == errno.EFBIG
    if list_kept:
        assert open(listing).read() == earlier_list
        assert folder_state(tmp_path / "out" / "anno") == earlier
    else:
        assert not os.path.exists(listing)
        assert open(os.path.join(out_dir, "000000000001.xml"), "rb").read() != earlier["000000000001.xml"]


def test_ctrl_c_ends_an_export_while_it_rewrites_files(tmp_path):
    """Ctrl-C while an export rewrites the files of an earlier one (here once
    the earlier list is gone, at the first file rewritten) ends it at its next
    file: no list, the files up to the stop rewritten and the rest as they
    were, no temporary file left."""
    touch_images(tmp_path / "img", ["a.png"])
    # Enough files that rewriting them all (about a second here) takes far
    # longer than the 100 ms between the waiter's looks at signals.
    ids = range(1, 10001)
    out_dir, listing = convert(tmp_path, boxed(ids))
    earlier = folder_state(tmp_path / "out" / "anno")
    later = write_json(tmp_path / "later.json", boxed(ids, shift=1))
    with pytest.raises(KeyboardInterrupt):
        with support.ctrl_c_when(lambda: not os.path.exists(listing)):
            vocexport._convert_vocexport(str(tmp_path / "img"), later, out_dir, listing)
    assert not os.path.exists(listing)
    after = folder_state(tmp_path / "out" / "anno")
    assert list(after) == list(earlier)
    rewritten = [after[name] != earlier[name] for name in after]
    assert 0 < sum(rewritten) < len(rewritten)
    assert rewritten == sorted(rewritten, reverse=True)


def test_second_export_into_a_folder_being_written_is_refused(tmp_path):
    """While one export writes into a folder (here paused at its first XML
    file), a second one there is refused before it writes anything; the first
    then ends with a list whose every file holds its text, and once it has
    ended the folder takes the next export."""
    touch_images(tmp_path / "img", ["a.png"])
    first, second = boxed([1, 2, 3]), boxed([1, 2, 4], shift=1)
    out_dir = tmp_path / "out" / "anno"
    out_dir.mkdir(parents=True)
    (out_dir / "000000000001.xml").write_text("earlier")
    first_list, second_list = str(tmp_path / "out" / "first.txt"), str(tmp_path / "out" / "second.txt")
    paused = """
import sys, xmltodict
from vexmora.plimso.utils import vocexport
def unparse(doc, **kw):
    if not vocexport.paused:
        vocexport.paused = True
        print("writing", flush=True)
        sys.stdin.readline()
    return xmltodict.unparse(doc, **kw)
vocexport.unparse, vocexport.paused = unparse, False
vocexport._convert_vocexport(*sys.argv[1:])
"""
    args = [sys.executable, "-c", paused, str(tmp_path / "img"), write_json(tmp_path / "first.json", first),
            str(out_dir), first_list]
    with support.started(args, "writing", stdin=subprocess.PIPE) as writer:
        before = folder_state(out_dir)
        with pytest.raises(ValueError) as info:
            vocexport._convert_vocexport(str(tmp_path / "img"), write_json(tmp_path / "second.json", second),
                                         str(out_dir), second_list)
        assert str(info.value) == ("output folder '{}' is in use by another export; wait for it or choose "
                                   "another output folder".format(out_dir))
        assert folder_state(out_dir) == before and not os.path.exists(second_list)
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.wait(60) == 0, writer.stderr.read()
    assert_written(tmp_path, first, str(out_dir), first_list)
    vocexport._convert_vocexport(str(tmp_path / "img"), str(tmp_path / "second.json"), str(out_dir), second_list)
    with open(second_list) as f:
        assert f.read() == expected_files(str(tmp_path / "img"), second, str(out_dir))[1]


@pytest.mark.parametrize("by_interpreter", [False, True])
@pytest.mark.parametrize("where, error, named", [
    ("file/anno", NotADirectoryError, "file/anno"),
    ("file/anno/deeper", NotADirectoryError, "file/anno"),
    ("file", FileExistsError, "file"),
])
def test_output_folder_that_cannot_be_made_is_named(tmp_path, monkeypatch, by_interpreter, where, error, named):
    """A folder that cannot be made (below a file here; no permission or a
    read-only file system alike) is the error, naming the folder as
    os.makedirs does, before anything is written."""
    if by_interpreter:
        import xmltodict
        monkeypatch.setattr(vocexport, "unparse", lambda doc, **kw: xmltodict.unparse(doc, **kw))
    touch_images(tmp_path / "img", ["a.png"])
    (tmp_path / "file").write_text("x")
    listing = tmp_path / "list.txt"
    listing.write_text("earlier")
    with pytest.raises(error) as info:
        vocexport._convert_vocexport(str(tmp_path / "img"), write_json(tmp_path / "c.json", boxed([1])),
                                     str(tmp_path / where), str(listing))
    assert info.value.filename == str(tmp_path / named)
    assert listing.read_text() == "earlier" and (tmp_path / "file").read_text() == "x"


# ---- image ids never place a file outside the output directory --------------

def ids_data(*ids):
    """One boxed image per id, all of the one image file a.png; the first id is a plain integer."""
    return {"categories": [{"id": 1, "name": "a"}],
            "images": [{"id": i, "file_name": "a.png", "width": 4, "height": 4} for i in (1,) + ids],
            "annotations": [{"image_id": i, "category_id": 1, "bbox": [0, 0, 1, 1]} for i in (1,) + ids]}


# Ids that name a place outside out/anno ({tmp}: tmp_path, where outside/ exists, so they would be written).
BAD_IDS = ["../../outside/evil", "{tmp}/outside/abs", "sub/x", "nul\x00byte"]


@pytest.mark.parametrize("bad", BAD_IDS)
def test_image_ids_that_leave_the_output_directory_are_refused(tmp_path, capsys, bad):
    touch_images(tmp_path / "img", ["a.png"])
    (tmp_path / "outside").mkdir()
    (tmp_path / "out" / "anno" / "sub").mkdir(parents=True)
    bad = bad.format(tmp=tmp_path)
    with pytest.raises(ValueError) as info:
        convert(tmp_path, ids_data(bad))
    assert str(info.value) == "{}: image id {!r} would place a file outside the output directory".format(
        tmp_path / "coco.json", bad)
    # Refused before anything is written: not even the good first image's file.
    assert os.listdir(tmp_path / "outside") == [] and os.listdir(tmp_path / "out" / "anno" / "sub") == []
    assert os.listdir(tmp_path / "out") == ["anno"] and os.listdir(tmp_path / "out" / "anno") == ["sub"]
    assert capsys.readouterr().out == ""


def test_image_ids_that_stay_inside_are_written_as_before(tmp_path):
    """Integer, float and text ids, dots included, keep their file names; an
    image without boxes is no file, whatever its id."""
    touch_images(tmp_path / "img", ["a.png"])
    data = ids_data(7, "8", "..", ".", "", 2.5, None)
    data["images"].append({"id": "../unused", "file_name": "a.png", "width": 4, "height": 4})
    out_dir, listing = convert(tmp_path, data)
    assert_written(tmp_path, data, out_dir, listing)
    assert "0000000000...xml" in os.listdir(out_dir)
