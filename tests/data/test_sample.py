import logging
import math
import os
import pathlib
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import reference
from vexmora.plimso.data import sample

LOGGER = "vexmora.plimso.data.sample"
INF = float("inf")
# A directory name that is not UTF-8, as the interpreter spells it (a surrogate escape).
NON_UTF8_DIR = os.fsdecode(b"d\xff")

# The yardstick for _parse_csv is the reading rule in plain Python, reference.parse_csv.


# Whitespace that the interpreter strips but that ends no line.
SPACES = "".join(chr(c) for c in range(0x110000) if chr(c).isspace() and chr(c) not in "\r\n")

READ_CASES = [
    # (text, sep, img_suffix)
    ("a.jpg cat\n", " ", ""),
    ("a.jpg cat dog\n", " ", ""),
    ("a.jpg  cat\n", " ", ""),
    ("  a.jpg\tcat  \n", "\t", ""),
    ("a.jpg, 1,2,3\nb.png,4\n", ",", ""),
    ("img001 1\ndir.old/img001 2\na.png 3\na. 4\n.hidden 5\n..jpg 6\na.tar.gz 7\nA.JPG 8\n", " ", ".jpg"),
    ("img001 1\n", " ", ".png.tmp"),
    ("a b\r\nc d\re f\ng h", " ", ""),                 # any line end; last line without one
    (SPACES + "a.jpg x" + SPACES + "\n" + SPACES + "b c\n", " ", ""),
    ("\ufeffa.jpg cat\n", " ", ".jpg"),               # a byte order mark is kept
    ("caf\u00e9 ch\u00e2t\nna\u00efve/\u65e5\u672c \u732b\n", " ", ".jpg"),
    ("\u00e9t\u00e9 x\n", " ", "\u00e9"),
    ("a::b::c\nd::e\n", "::", ""),
    ("a\u3000b\n", "\u3000", ""),                      # whitespace as separator inside the line
    ("2020-01-01 2020-01-02\n1 2\nnan NaT\n", " ", ""),  # values that look like other types stay text
    ("a.jpg \u00a0x\n", " ", ""),                      # blanks after the separator belong to field 2
    ("a.jpg,\n,b\n", ",", ".jpg"),                     # empty fields
]


@pytest.mark.parametrize("text, sep, suffix", READ_CASES)
def test_parse_csv_matches_the_reading_rule(write_list, text, sep, suffix):
    path = write_list(text)
    got = sample._parse_csv(path, sep, img_suffix=suffix)
    expected = reference.parse_csv(path, sep, img_suffix=suffix)
    pd.testing.assert_frame_equal(got, expected)
    assert isinstance(got.index, pd.RangeIndex)
    assert all(type(v) is str for v in got.to_numpy().ravel())


def test_parse_csv_examples(write_list):
    df = sample._parse_csv(write_list("a.jpg cat\n  b.jpg  dog  \nimg001 x y\n"), " ", img_suffix=".jpg")
    assert list(df.columns) == ["FileName", "class"]
    assert df.values.tolist() == [["a.jpg", "cat"], ["b.jpg", " dog"], ["img001.jpg", "x y"]]
    df = sample._parse_csv(write_list(" a.jpg\tcat \n"), "\t", names=["jpg", "xml"])
    assert df.to_dict("list") == {"jpg": ["a.jpg"], "xml": ["cat"]}


@pytest.mark.parametrize("labels", [
    lambda i, rng: str(rng.integers(40)),              # labels repeat: shared among lines
    lambda i, rng: f"Annotations/{i}.xml",             # never repeat
    lambda i, rng: str(rng.integers(100000)),          # repeat, beyond what is shared
])
def test_parse_csv_large_list_matches_reference(write_list, labels):
    rng = np.random.default_rng(5)
    lines = ["d{}/img_{}{} {}\n".format(rng.integers(100), i, ".jpg" if i % 3 else "", labels(i, rng))
             for i in range(150000)]
    path = write_list("".join(lines))
    pd.testing.assert_frame_equal(sample._parse_csv(path, " ", img_suffix=".jpg"),
                                  reference.parse_csv(path, " ", img_suffix=".jpg"))


@pytest.mark.parametrize("text", [
    "a.jpg cat\n\n",          # ends with an empty line
    "a.jpg cat\n\nb.jpg dog\n",
    "a.jpg cat\n   \n",      # whitespace only
    "a.jpg\n",
    "a.jpg cat\nb.jpg\n",
    "a.jpg \n",              # the blank is stripped away with the line end
])
def test_line_without_separator_is_index_error(write_list, text):
    with pytest.raises(IndexError):
        sample._parse_csv(write_list(text), " ")


def test_empty_file_gives_frame_without_columns(write_list):
    df = sample._parse_csv(write_list(""), " ")
    pd.testing.assert_frame_equal(df, pd.DataFrame.from_dict({}))
    assert df.shape == (0, 0)


@pytest.mark.parametrize("names", [["a"], ["a", "b", "c"], ()])
def test_names_need_two_entries(write_list, names):
    with pytest.raises(AssertionError) as info:
        sample._parse_csv(write_list("a b\n"), " ", names=names)
    assert info.value.args == ()


def test_equal_names_make_one_column(write_list):
    path = write_list("a.jpg cat\nb.jpg dog\n")
    got = sample._parse_csv(path, " ", names=["x", "x"])
    pd.testing.assert_frame_equal(got, reference.parse_csv(path, " ", names=["x", "x"]))


def test_file_errors(tmp_path, write_list):
    with pytest.raises(FileNotFoundError) as info:
        sample._parse_csv(str(tmp_path / "missing.txt"), " ")
    assert info.value.filename == str(tmp_path / "missing.txt")
    with pytest.raises(IsADirectoryError):
        sample._parse_csv(str(tmp_path), " ")
    with pytest.raises(UnicodeDecodeError):
        sample._parse_csv(write_list(b"a.jpg cat\nb\xff.jpg dog\n"), " ")
    # Decoding comes first: the whole file is read before any line is split.
    with pytest.raises(UnicodeDecodeError):
        sample._parse_csv(write_list(b"no-separator\n\xed\xa0\x80 x\n"), " ")
    with pytest.raises(ValueError, match="empty separator"):
        sample._parse_csv(write_list("a b\n"), "")
    assert sample._parse_csv(write_list(""), "").shape == (0, 0)
    # A separator that no decoded text can hold is never found.
    with pytest.raises(IndexError):
        sample._parse_csv(write_list("a b\n"), "\ud800")


@pytest.mark.parametrize("text, sep, suffix, outcome", [
    (None, 1, "", FileNotFoundError),          # the file is opened before anything is split
    (None, " ", None, FileNotFoundError),
    ("", 1, None, (0, 0)),                     # no line: nothing to split, nothing to suffix
    ("a.jpg cat\n", " ", None, (1, 2)),        # every name has an extension: no suffix is added
    ("img001 cat\n", " ", None, TypeError),    # name + None
    ("a.jpg cat\n", 1, "", TypeError),
    (b"\xff x\n", 1, "", UnicodeDecodeError),  # decoding comes before splitting
])
def test_parse_csv_argument_errors_come_when_used(tmp_path, write_list, text, sep, suffix, outcome):
    path = str(tmp_path / "missing.txt") if text is None else write_list(text)
    if isinstance(outcome, tuple):
        assert sample._parse_csv(path, sep, img_suffix=suffix).shape == outcome
    else:
        with pytest.raises(outcome):
            sample._parse_csv(path, sep, img_suffix=suffix)


def test_parse_csv_reads_a_stream_of_unknown_size(tmp_path):
    # A pipe has no size to go by: the buffer grows while it is read.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    lines = [f"img_{i:06d} {i % 10}\n" for i in range(250000)]
    writer = threading.Thread(target=lambda: fifo.write_text("".join(lines)))
    writer.start()
    try:
        df = sample._parse_csv(str(fifo), " ", img_suffix=".jpg")
    finally:
        writer.join()
    assert len(df) == 250000 and df.iloc[-1].tolist() == ["img_249999.jpg", "9"]


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path, "descriptor"])
def test_parse_csv_takes_what_open_takes(tmp_path, form):
    # The directory's name reaches the file system as its original bytes; an
    # int is an open file descriptor, as for open().
    directory = tmp_path / NON_UTF8_DIR
    directory.mkdir()
    path = directory / "list.txt"
    path.write_text("a.jpg cat\nimg dog\n")
    data_list = os.open(path, os.O_RDONLY) if form == "descriptor" else form(str(path))
    df = sample._parse_csv(data_list, " ", img_suffix=".jpg")
    assert df.values.tolist() == [["a.jpg", "cat"], ["img.jpg", "dog"]]


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path])
@pytest.mark.parametrize("name", ["missing.txt", ""])
def test_parse_csv_file_errors_are_those_of_open(tmp_path, form, name):
    directory = tmp_path / NON_UTF8_DIR
    directory.mkdir()
    data_list = form(str(directory / name)) if name else form(str(directory))
    with pytest.raises(OSError) as expected:
        with open(data_list) as f:
            f.read()
    with pytest.raises(OSError) as info:
        sample._parse_csv(data_list, " ")
    assert type(info.value) is type(expected.value)
    assert (info.value.errno, info.value.filename) == (expected.value.errno, expected.value.filename)


@pytest.mark.parametrize("text, sep, error, message", [
    # A space-separated list read with a comma fails on its first line.
    ("a.jpg 3\nb.jpg 1\n", ",", IndexError, "{path}: line 1: no delimiter ',' in 'a.jpg 3'"),
    ("a b\r\nc d\r\nno-separator\r\ne f\r\n", " ", IndexError, "{path}: line 3: no delimiter ' ' in 'no-separator'"),
    ("a b\rc d\n  \t \n", " ", IndexError, "{path}: line 3: no delimiter ' ' in '  \\t '"),
    ("a,b\n", "\ud800", IndexError, "{path}: line 1: no delimiter '\\ud800' in 'a,b'"),
    ("a b\n", "", ValueError, "empty separator"),
])
def test_line_that_cannot_be_split_keeps_the_interpreters_error_type(write_list, text, sep, error, message):
    # The error names the list, the line (counted as the reader counts line
    # ends) and the delimiter in force.
    path = write_list(text)
    with pytest.raises(error):
        reference.parse_csv(path, sep)
    with pytest.raises(error) as failure:
        sample._parse_csv(path, sep)
    assert str(failure.value) == message.format(path=path)


@pytest.mark.parametrize("blocked_in", ["open", "read"])
def test_parse_csv_from_a_fifo_is_interrupted_by_ctrl_c(tmp_path, blocked_in, ctrl_c):
    # The reader waits in open() for a writer, or in read() for more text
    # from a writer that keeps the FIFO open; Ctrl-C ends either wait, as it
    # ends the interpreter's own open and read.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    done = threading.Event()

    def writer():
        # A reader that ignores Ctrl-C is released after a while, so that the
        # test fails instead of hanging.
        if blocked_in == "read":
            fd = os.open(fifo, os.O_WRONLY)
            os.write(fd, b"a.jpg cat\n")
            done.wait(10)
            os.close(fd)
        elif not done.wait(10):
            os.close(os.open(fifo, os.O_WRONLY))

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        with ctrl_c():
            sample._parse_csv(fifo, " ")
    finally:
        done.set()
        thread.join(10)


def test_parse_csv_decodes_with_the_locale_encoding(write_list, monkeypatch):
    import locale
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
    df = sample._parse_csv(write_list(b"caf\xe9 \xff\r\nb\xa0 c\n"), " ", img_suffix=".jpg")
    assert df.values.tolist() == [["caf\u00e9.jpg", "\u00ff"], ["b\u00a0.jpg", "c"]]


def test_parse_csv_accepts_path_objects_and_keywords(tmp_path):
    path = tmp_path / "l.txt"
    path.write_text("a.jpg cat\n")
    df = sample._parse_csv(data_list=path, sep=" ", names=("p", "q"), img_suffix=".png")
    assert df.to_dict("list") == {"p": ["a.jpg"], "q": ["cat"]}


# ---- samplers ----

def frame(n, classes=None):
    return pd.DataFrame.from_dict({"FileName": [f"{i}.jpg" for i in range(n)],
                                   "class": classes if classes is not None else [str(i % 7) for i in range(n)]})


@pytest.fixture
def split_calls(monkeypatch):
    """Records the keywords of every split and runs the real one with a fixed seed."""
    calls = []

    def spy(*args, **kwargs):
        calls.append(kwargs)
        np.random.seed(11)
        return train_test_split(*args, **kwargs)

    monkeypatch.setattr(sample, "train_test_split", spy)
    return calls


def log_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]


@pytest.mark.parametrize("rows, kwargs, size, fraction", [
    (500, {}, 100, 0.2),
    (100, {"sample_ratio": 0.29, "sample_min_num": -1, "sample_max_num": INF}, 28, 0.28),
    (200, {"sample_ratio": 0.001, "sample_min_num": 1}, 1, 0.005),
    (1000, {"sample_ratio": 0.5, "sample_min_num": 100, "sample_max_num": 50}, 50, 0.05),
    (500, {"sample_ratio": 1}, 300, 0.6),
])
@pytest.mark.parametrize("name", ["random_sample", "_multi_label_stratify_sample"])
def test_random_sample_splits(caplog, split_calls, name, rows, kwargs, size, fraction):
    caplog.set_level(logging.INFO, LOGGER)
    df = frame(rows)
    got = getattr(sample, name)(df, **kwargs)
    assert split_calls == [{"train_size": fraction}]
    np.random.seed(11)
    pd.testing.assert_frame_equal(got, train_test_split(df, train_size=fraction)[0])
    assert len(got) == size
    assert log_lines(caplog) == [f"sample_num:{size}, train_num:{rows}, sampel_ratio:{fraction}"]


@pytest.mark.parametrize("rows, kwargs", [
    (60, {}),
    (500, {"sample_ratio": 1, "sample_min_num": -1, "sample_max_num": INF}),
    (7, {"sample_ratio": 1.0, "sample_min_num": 0, "sample_max_num": 7}),
])
def test_random_sample_whole_frame_is_the_input(caplog, split_calls, rows, kwargs):
    caplog.set_level(logging.INFO, LOGGER)
    df = frame(rows)
    assert sample.random_sample(df, **kwargs) is df
    assert split_calls == []
    assert log_lines(caplog) == [f"sample_num:{rows}, train_num:{rows}, sampel_ratio:1"]


def test_random_sample_failures():
    with pytest.raises(ValueError):  # a size of 0 asks the split for the fraction 0.0
        sample.random_sample(frame(200), sample_ratio=0.001, sample_min_num=-1)
    with pytest.raises(ZeroDivisionError):
        sample.random_sample(frame(0))
    with pytest.raises(ZeroDivisionError):
        sample._multi_label_stratify_sample(pd.DataFrame.from_dict({}))


@pytest.mark.parametrize("call", [
    lambda df: sample.random_sample(df, 1.5),
    lambda df: sample._multi_label_stratify_sample(df, 1.5),
    lambda df: sample._single_label_stratify_sample(df, sample_ratio=1.5),
    lambda df: sample.stratify_sample(df, 1.5),
    lambda df: sample.stratify_sample(df, 1.5, train_type="multi_labels"),
    lambda df: sample.random_sample(df, math.nan),
])
def test_ratio_above_one_is_assertion(call):
    with pytest.raises(AssertionError) as info:
        call(frame(10))
    assert info.value.args == ()


def abc_frame():
    classes = ["A"] * 10 + ["B"] * 10 + ["C"] * 2
    order = np.random.default_rng(2).permutation(len(classes))
    return frame(len(classes), [classes[i] for i in order])


def test_single_label_stratified_half(caplog, split_calls):
    caplog.set_level(logging.INFO, LOGGER)
    df = abc_frame()
    got = sample._single_label_stratify_sample(df, sample_nmu_each_class=5)
    valid = df[df["class"] != "C"]
    assert len(split_calls) == 1 and split_calls[0]["train_size"] == 0.5
    pd.testing.assert_series_equal(split_calls[0]["stratify"], valid["class"])
    np.random.seed(11)
    pd.testing.assert_frame_equal(got, train_test_split(valid, train_size=0.5, stratify=valid["class"])[0])
    assert got["class"].value_counts().to_dict() == {"A": 5, "B": 5}
    assert log_lines(caplog) == ["sample_num:10, train_num:20, sample_ratio:0.5"]


def test_single_label_capped_size_keeps_filtered_frame(caplog, split_calls):
    caplog.set_level(logging.INFO, LOGGER)
    df = abc_frame()
    got = sample._single_label_stratify_sample(df, sample_nmu_each_class=100)
    pd.testing.assert_frame_equal(got, df[df["class"] != "C"])
    assert split_calls == []
    assert log_lines(caplog) == ["sample_num:20, train_num:20, sample_ratio:1.0"]


def test_single_label_ratio_one_keeps_everything(caplog, split_calls):
    caplog.set_level(logging.INFO, LOGGER)
    df = abc_frame()
    assert sample._single_label_stratify_sample(df, sample_max_num=1, sample_ratio=1) is df
    assert log_lines(caplog) == ["sample_num:22, train_num:22, sample_ratio:1"]


def test_single_label_given_ratio_ignores_counts(split_calls):
    df = frame(30, ["A"] * 3 + ["B"] * 2 + ["C"] * 25)
    got = sample._single_label_stratify_sample(df, sample_max_num=1, sample_nmu_each_class=1, sample_ratio=0.5)
    assert split_calls[0]["train_size"] == 0.5
    assert set(got["class"]) <= {"A", "C"} and len(got) == 14  # B (two rows) dropped, A (three) kept


@pytest.mark.parametrize("df", [
    frame(4, ["A", "A", "B", "C"]),   # every class at two rows or fewer
    frame(0),                         # columns but no rows
])
def test_single_label_nothing_left_returns_input(caplog, split_calls, df):
    caplog.set_level(logging.INFO, LOGGER)
    assert sample._single_label_stratify_sample(df, sample_ratio=0.5) is df
    assert split_calls == []
    assert log_lines(caplog) == ["sample_num:0, train_num:0"]


@pytest.mark.parametrize("ratio", [0, 1])
def test_single_label_needs_class_column(ratio):
    with pytest.raises(KeyError):
        sample._single_label_stratify_sample(pd.DataFrame.from_dict({}), sample_ratio=ratio)
    with pytest.raises(KeyError):
        sample._single_label_stratify_sample(pd.DataFrame({"jpg": ["a"], "xml": ["b"]}), sample_ratio=ratio)


def test_stratified_split_refusal_travels():
    # Two classes but a first part of one row: the split refuses.
    with pytest.raises(ValueError):
        sample._single_label_stratify_sample(frame(6, ["A"] * 3 + ["B"] * 3), sample_ratio=0.2)


@pytest.fixture
def dispatch(monkeypatch):
    calls = []
    for name in ("_single_label_stratify_sample", "_multi_label_stratify_sample"):
        monkeypatch.setattr(sample, name, lambda *a, _n=name, **k: calls.append((_n, a[1:], k)) or "result")
    return calls


def test_stratify_sample_dispatch(dispatch):
    df = frame(3)
    assert sample.stratify_sample(df, 0.3, 7, 8, 9, "single_label") == "result"
    assert sample.stratify_sample(df, 0.3, 7, 8, 9, train_type="multi_labels") == "result"
    assert sample.stratify_sample(df) == "result"
    assert dispatch == [
        ("_single_label_stratify_sample", (8, 9), {"sample_ratio": 0.3}),
        ("_multi_label_stratify_sample", (0.3, 7, 8), {}),
        ("_single_label_stratify_sample", (1000, 100), {"sample_ratio": 0.1}),
    ]


@pytest.mark.parametrize("train_type", ["multi_label", "Single_label", None])
def test_stratify_sample_unknown_type(train_type):
    with pytest.raises(AssertionError, match=f"^train_type:{train_type} is not exist$"):
        sample.stratify_sample(frame(3), train_type=train_type)


def test_module_face():
    assert sample.logger is logging.getLogger(LOGGER)
    assert sample.train_test_split is train_test_split
