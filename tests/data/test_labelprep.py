import copy
import errno
import os

import pandas as pd
import pytest

import reference
import support
from vexmora.plimso.data import labelprep, sample

INF = float("inf")
# A directory name that is not UTF-8, as the interpreter spells it (a surrogate escape).
NON_UTF8_DIR = os.fsdecode(b"d\xff")
DEFAULT_POLICY = {"type": "stratify_sample", "sample_ratio": 1, "mode": "static", "sample_min_num": -1,
                  "sample_max_num": INF, "sample_nmu_each_class": INF}


def to_csv_bytes(df, tmp_path):
    """What the data frame's own writer puts in a sampled list (reference.write_sampled_list)."""
    path = tmp_path / "expected.txt"
    reference.write_sampled_list(df, path)
    return path.read_bytes()


@pytest.fixture
def setup(tmp_path, monkeypatch):
    """A workspace, the caller's two lists and a data_config pointing at them (relative paths)."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ws").mkdir()
    (tmp_path / "train.txt").write_text("img001 0\n b/c.png 1 \nd.jpg 0\n")
    (tmp_path / "val.txt").write_text("v1 1\nv2.jpg 0\n")
    config = {"train_ann_file": "train.txt", "val_ann_file": "val.txt", "delimiter": " ", "anno_type": "txt",
              "sample": copy.deepcopy(DEFAULT_POLICY), "classifier_type": "single_label",
              "label_list": "labels.txt", "train_img_prefix": "imgs", "val_img_prefix": "vimgs"}
    return tmp_path, str(tmp_path / "ws"), config


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("policy", [DEFAULT_POLICY, None])
@pytest.mark.parametrize("classifier_type", ["single_label", "multi_labels"])
def test_lists_copied_whole(setup, capsys, policy, classifier_type):
    root, ws, config = setup
    config["sample"] = copy.deepcopy(policy)
    config["classifier_type"] = classifier_type
    assert labelprep.labelprep_converter(workspace=ws, data_config=config) is config
    # Only the training list gains ".jpg" for names without an extension.
    assert read(os.path.join(ws, "sample_train.txt")) == b"img001.jpg 0\nb/c.png 1\nd.jpg 0\n"
    assert read(os.path.join(ws, "sample_val.txt")) == b"v1 1\nv2.jpg 0\n"
    assert capsys.readouterr().out == "train_total_images:3\n"
    assert config == {
        "train_ann_file": os.path.join(ws, "sample_train.txt"), "val_ann_file": os.path.join(ws, "sample_val.txt"),
        "delimiter": " ", "anno_type": "txt", "sample": policy, "classifier_type": classifier_type,
        "label_list": str(root / "labels.txt"), "train_img_prefix": str(root / "imgs"),
        "val_img_prefix": str(root / "vimgs"), "train_total_images": 3,
    }
    assert type(config["train_total_images"]) is int


def test_comma_delimiter(setup):
    root, ws, config = setup
    (root / "train.txt").write_text("a.jpg,1,2,3\nb\tc,4\n")
    (root / "val.txt").write_text("v,0\n")
    config.update(delimiter=",", sample=None)
    labelprep.labelprep_converter(ws, config)
    # A multi-label text keeps its commas: only the first delimiter of a line splits it.
    assert read(os.path.join(ws, "sample_train.txt")) == b"a.jpg 1,2,3\nb\tc.jpg 4\n"
    assert read(os.path.join(ws, "sample_val.txt")) == b"v 0\n"
    assert config["delimiter"] == " "


# The trials' reader splits a sampled list's lines at every blank (and line
# break) and knows no quotes, so a name or label holding one would reach the
# trials in pieces: such a list is refused, naming it and the line, before
# either sampled list is written.
@pytest.mark.parametrize("train, val, delimiter, message", [
    ("a.jpg,0\nmy img 0.jpg,0\n", "v,0\n", ",", r"^train\.txt: line 2: image name 'my img 0\.jpg' holds a blank"),
    ("a.jpg,cat dog\n", "v,0\n", ",", r"^train\.txt: line 1: label 'cat dog' holds a blank"),
    ('q"uote.jpg,4\n', "v,0\n", ",", r"^train\.txt: line 1: image name 'q\"uote\.jpg' holds a double quote"),
    ("a.jpg,0\x0c1\n", "v,0\n", ",", r"^train\.txt: line 1: label '0\\x0c1' holds a line break"),
    ("a.jpg,0\n", "v\u20281,0\n", ",", r"^val\.txt: line 1: image name 'v\\u20281' holds a line break"),
    ("a.jpg  0\n", "v 0\n", " ", r"^train\.txt: line 1: label ' 0' holds a blank"),
    ("a.jpg 0\n", "v 0\nv 1 2\n", " ", r"^val\.txt: line 2: label '1 2' holds a blank, which the sampled list "
                                     r"cannot carry to the trials"),
])
def test_names_the_trials_cannot_read_whole_are_refused(setup, capsys, train, val, delimiter, message):
    root, ws, config = setup
    (root / "train.txt").write_text(train)
    (root / "val.txt").write_text(val)
    for name in ("sample_train.txt", "sample_val.txt"):
        (root / "ws" / name).write_bytes(b"earlier " + name.encode() + b"\n")
    config.update(delimiter=delimiter, sample=None)
    before = copy.deepcopy(config)
    with pytest.raises(ValueError, match=message):
        labelprep.labelprep_converter(ws, config)
    assert config == before
    assert capsys.readouterr().out == ""
    for name in ("sample_train.txt", "sample_val.txt"):
        assert read(os.path.join(ws, name)) == b"earlier " + name.encode() + b"\n"
    assert sorted(os.listdir(ws)) == ["sample_train.txt", "sample_val.txt"]


def test_rows_the_sample_leaves_out_are_not_refused(setup):
    root, ws, config = setup
    # The stratified sample drops classes of at most two rows, the label with a blank among them.
    (root / "train.txt").write_text("".join(f"{i}.jpg {i % 2}\n" for i in range(16)) + "x.jpg rare label\n")
    (root / "val.txt").write_text("v 0\n")
    config["sample"] = dict(DEFAULT_POLICY, sample_ratio=0.5)
    labelprep.labelprep_converter(ws, config)
    assert config["train_total_images"] == 8
    assert b"rare" not in read(os.path.join(ws, "sample_train.txt"))


WRITER_FRAMES = support.writer_frames()


def unlistable(df):
    """True when a str cell holds what the trials' reader would split: refused before the writer runs."""
    return any(isinstance(v, str) and any(c in v for c in ' "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029')
               for v in df.to_numpy().ravel())


@pytest.mark.parametrize("df", WRITER_FRAMES)
def test_written_like_the_frame_writer(setup, monkeypatch, df):
    root, ws, config = setup
    monkeypatch.setattr(labelprep, "_parse_csv", lambda *args, **kwargs: df)
    config["sample"] = None
    if unlistable(df):
        with pytest.raises(ValueError, match="cannot carry"):
            labelprep.labelprep_converter(ws, config)
        assert os.listdir(ws) == []
        return
    try:
        expected = to_csv_bytes(df, root)
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            labelprep.labelprep_converter(ws, config)
        return
    labelprep.labelprep_converter(ws, config)
    assert read(os.path.join(ws, "sample_train.txt")) == expected
    assert read(os.path.join(ws, "sample_val.txt")) == expected


def big_frame(rows=200000, odd_row=None, odd_value=None):
    """A list frame of str cells, one of which may be replaced by odd_value."""
    classes = [str(i % 977) for i in range(rows)]
    if odd_row is not None:
        classes[odd_row] = odd_value
    return pd.DataFrame({"FileName": [f"dir/image_{i:07d}.jpg" for i in range(rows)], "class": classes})


# Frames the native writer starts on and then leaves to the frame's own writer
# (a cell that is not a str, or that has no UTF-8 form), far past its first rows.
@pytest.mark.parametrize("odd_value, error", [(7, None), ("\ud800", UnicodeEncodeError)])
def test_frame_writer_taking_over_half_way(setup, monkeypatch, odd_value, error):
    root, ws, config = setup
    df = big_frame(odd_row=150000, odd_value=odd_value)
    monkeypatch.setattr(labelprep, "_parse_csv", lambda *args, **kwargs: df)
    config["sample"] = None
    target = os.path.join(ws, "sample_train.txt")
    with open(target, "wb") as f:
        f.write(b"earlier\n")
    if error is None:
        labelprep.labelprep_converter(ws, config)
        assert read(target) == to_csv_bytes(df, root)
        assert sorted(os.listdir(ws)) == ["sample_train.txt", "sample_val.txt"]
    else:
        with pytest.raises(error):
            labelprep.labelprep_converter(ws, config)
        # Nothing half written: the earlier list, and no temporary file.
        assert read(target) == b"earlier\n"
        assert os.listdir(ws) == ["sample_train.txt"]


@pytest.mark.parametrize("cells", ["str", "int"])
def test_lists_written_into_a_directory_named_in_no_utf8(setup, monkeypatch, cells):
    root, _, config = setup
    ws = os.path.join(str(root), NON_UTF8_DIR)
    os.mkdir(ws)
    if cells == "int":  # the frame's own writer
        df = pd.DataFrame({"FileName": ["a.jpg", "b.jpg"], "class": [0, 1]})
        monkeypatch.setattr(labelprep, "_parse_csv", lambda *args, **kwargs: df)
        config["sample"] = None
    labelprep.labelprep_converter(ws, config)
    expected = b"a.jpg 0\nb.jpg 1\n" if cells == "int" else b"img001.jpg 0\nb/c.png 1\nd.jpg 0\n"
    assert read(os.path.join(ws, "sample_train.txt")) == expected
    assert sorted(os.listdir(ws)) == ["sample_train.txt", "sample_val.txt"]
    assert config["train_ann_file"] == os.path.join(ws, "sample_train.txt")


def test_write_failure_is_the_writers_error_naming_the_list(setup):
    root, _, config = setup
    ws = os.path.join(str(root), NON_UTF8_DIR)
    target = os.path.join(ws, "sample_train.txt")
    os.makedirs(target)  # a directory where the list goes
    with pytest.raises(OSError) as expected:
        pd.DataFrame({"a": ["b"]}).to_csv(target, sep=" ", index=False, header=False)
    with pytest.raises(OSError) as info:
        labelprep.labelprep_converter(ws, config)
    assert type(info.value) is type(expected.value)
    assert (info.value.errno, info.value.filename) == (expected.value.errno, expected.value.filename)
    assert os.listdir(ws) == ["sample_train.txt"]


# Sets up the writing of a sampled training list bigger than the file size
# limit over an earlier one (labelprep.labelprep_converter(ws, config)).
WRITE_OVER_LIMIT = r"""
import pandas as pd
from vexmora.plimso.data import labelprep

ws, cells = sys.argv[1], sys.argv[2]
rows = 200000
names = [f"dir/image_{i:07d}.jpg" for i in range(rows)]
classes = [str(i % 977) for i in range(rows)] if cells != "int" else list(range(rows))
if cells == "str then int":
    classes[150000] = 7
df = pd.DataFrame({"FileName": names, "class": classes})
labelprep._parse_csv = lambda *args, **kwargs: df
config = {"train_ann_file": "t", "val_ann_file": "v", "delimiter": " ", "anno_type": "txt",
          "sample": None, "classifier_type": "single_label", "label_list": "l",
          "train_img_prefix": ".", "val_img_prefix": "."}
"""


@pytest.mark.parametrize("cells", ["str", "int", "str then int"])
def test_list_over_the_file_size_limit_leaves_the_earlier_one(tmp_path, cells):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "sample_train.txt").write_bytes(b"earlier\n")
    _, error = support.oserror_on_a_full_disk(WRITE_OVER_LIMIT, "labelprep.labelprep_converter(ws, config)",
                                              ws, cells, limit=1 << 20)
    assert error == (errno.EFBIG, str(ws / "sample_train.txt"))
    assert (ws / "sample_train.txt").read_bytes() == b"earlier\n"
    assert os.listdir(ws) == ["sample_train.txt"]


def test_sampling_by_policy(setup, monkeypatch):
    root, ws, config = setup
    calls = []

    def spy(df, **kwargs):
        calls.append(kwargs)
        return df.iloc[:1]

    monkeypatch.setattr(labelprep, "stratify_sample", spy)
    config["sample"] = {"type": "stratify_sample", "sample_ratio": 0.5, "sample_min_num": 2,
                        "sample_max_num": 3, "sample_nmu_each_class": 4}
    labelprep.labelprep_converter(ws, config)
    policy = {"sample_nmu_each_class": 4, "sample_max_num": 3, "sample_ratio": 0.5, "sample_min_num": 2,
              "train_type": "single_label"}
    assert calls == [policy, policy]
    assert read(os.path.join(ws, "sample_train.txt")) == b"img001.jpg 0\n"
    assert config["train_total_images"] == 1


def test_sample_data(monkeypatch):
    df = pd.DataFrame({"FileName": ["a"], "class": ["0"]})
    assert labelprep.sample_data(df, None, "single_label") is df
    with pytest.raises(KeyError, match="sample_ratio"):
        labelprep.sample_data(df, {"type": "stratify_sample", "sample_max_num": 1, "sample_min_num": 1,
                                   "sample_nmu_each_class": 1}, "single_label")
    for policy in ({"type": "random_sample"}, {"type": "other"}, {"type": None}):
        with pytest.raises(NotImplementedError) as info:
            labelprep.sample_data(df, policy, "single_label")
        assert info.value.args == ()
    with pytest.raises(KeyError, match="type"):
        labelprep.sample_data(df, {}, "single_label")


@pytest.mark.parametrize("change, error", [
    ({"anno_type": "voc"}, NotImplementedError),
    ({"sample": {"type": "random_sample"}}, NotImplementedError),
    ({"sample": {"type": "stratify_sample"}}, KeyError),
    ({"sample": dict(DEFAULT_POLICY, sample_ratio=1.5)}, AssertionError),
    ({"classifier_type": "multi_label"}, AssertionError),
    ({"delimiter": "\t"}, IndexError),
    ({"train_ann_file": "missing.txt"}, FileNotFoundError),
    ({"val_ann_file": "missing.txt"}, FileNotFoundError),
    ({"delimiter": support.REMOVED}, KeyError),
    ({"classifier_type": support.REMOVED}, KeyError),
])
def test_failures_before_anything_is_written(setup, change, error):
    root, ws, config = setup
    support.apply_change(config, change)
    before = copy.deepcopy(config)
    with pytest.raises(error):
        labelprep.labelprep_converter(ws, config)
    assert config == before
    assert not os.path.exists(os.path.join(root, "ws", "sample_train.txt"))


def test_missing_workspace_is_the_writers_error(setup):
    root, ws, config = setup
    with pytest.raises(OSError, match=r"^Cannot save file into a non-existent directory: '.*missing'$"):
        labelprep.labelprep_converter(str(root / "missing"), config)
    assert not (root / "missing").exists()
    assert config["train_total_images"] == 3 and config["train_ann_file"] == "train.txt"


@pytest.mark.parametrize("change, error", [
    ({"train_img_prefix": None}, TypeError),
    ({"label_list": support.REMOVED}, KeyError),
])
def test_late_failures_keep_written_lists(setup, change, error):
    root, ws, config = setup
    support.apply_change(config, change)
    with pytest.raises(error):
        labelprep.labelprep_converter(ws, config)
    assert os.path.exists(os.path.join(ws, "sample_train.txt"))
    assert config["train_total_images"] == 3
    assert config["train_ann_file"] == "train.txt" and config["delimiter"] == " "


def test_second_call_reads_the_sampled_lists(setup, capsys):
    root, ws, config = setup
    (root / "train.txt").write_text("a,b\tc\n")
    (root / "val.txt").write_text("v,0\n")
    config["delimiter"] = ","
    labelprep.labelprep_converter(ws, config)
    first = read(os.path.join(ws, "sample_train.txt"))
    (root / "train.txt").unlink()
    labelprep.labelprep_converter(ws, config)
    assert first == b"a.jpg b\tc\n"
    assert read(os.path.join(ws, "sample_train.txt")) == first


def test_module_face():
    assert labelprep._parse_csv is sample._parse_csv
    assert labelprep.stratify_sample is sample.stratify_sample
