"""The console scripts plimso-vocimport and plimso-tailrelay: a user's input
error ends them with one line on standard error and exit status 1; a fault of
ours keeps its traceback."""

import json
import subprocess
import sys
from pathlib import Path
from xml.etree.ElementTree import ParseError

import pytest
from PIL import Image

from vexmora.plimso.utils import _console, tailrelay, vocimport

BIN = Path(sys.executable).parent


def run(script, args, cwd):
    return subprocess.run([str(BIN / script), *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def voc(xml="<annotation/>", labels="bg\ncat\n", images=("1.jpg",), lines=("1.jpg 1.xml",)):
    """The files of a conversion: images, one annotation file for every line, the list and the class list."""
    def files(directory):
        for name in images:
            Image.new("RGB", (8, 6)).save(directory / name)
        (directory / "1.xml").write_text(xml)
        (directory / "list.txt").write_text("".join(line + "\n" for line in lines))
        (directory / "labels.txt").write_text(labels)
    return files


VOC = ["--input_txt", "list.txt", "--image_prefix", ".", "--label_txt", "labels.txt", "--json_name", "out.json"]
NO_DIFFICULT = ("<annotation><object><name>cat</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>4</xmax>"
                "<ymax>4</ymax></bndbox></object></annotation>")


@pytest.mark.parametrize("script, args, files, error", [
    ("plimso-tailrelay", [], {}, "missing key 'epochs' (set it in the JSON file given by -ec/--extra_conf_path)"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"sleep_time": 0}'},
     "missing key 'epochs' (set it in the JSON file given by -ec/--extra_conf_path)"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"epochs": "3"}'},
     "epochs must be an integer of at least 1, got '3' (in 'conf.json')"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"epochs": 0}'},
     "epochs must be an integer of at least 1, got 0 (in 'conf.json')"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"epochs": 3, "sleep_time": Infinity}'},
     "sleep_time must be a number of seconds from 0 to 86400, got inf (in 'conf.json')"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"epochs": 3, "sleep_time": 1e20}'},
     "sleep_time must be a number of seconds from 0 to 86400, got 1e+20 (in 'conf.json')"),
    ("plimso-tailrelay", ["--sleep_time", "-1", "-ec", "conf.json"], {"conf.json": '{"epochs": 3}'},
     "sleep_time must be a number of seconds from 0 to 86400, got -1"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": "[1, 2]"},
     "the extra configuration must be a JSON object, got an array (in 'conf.json')"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": "null"},
     "the extra configuration must be a JSON object, got null (in 'conf.json')"),
    ("plimso-tailrelay", ["-ec", "none.json"], {}, "[Errno 2] No such file or directory: 'none.json'"),
    ("plimso-tailrelay", ["-ec", "conf.json"], {"conf.json": '{"epochs": }'},
     "Expecting value: line 1 column 12 of 'conf.json'"),
    ("plimso-vocimport", [*VOC, "--input_txt", "none.txt"], {"labels.txt": "bg\ncat\n"},
     "[Errno 2] No such file or directory: 'none.txt'"),
    # The parser's own message; only its form is checked here.
    ("plimso-vocimport", VOC, voc(xml="<annotation><object>"), None),
    ("plimso-vocimport", [*VOC, "--label_txt", "none.txt"], voc(), "[Errno 2] No such file or directory: 'none.txt'"),
    ("plimso-vocimport", VOC, voc(labels="bg\n   \ncat\n"), "labels.txt: line 2: no class name in '   '"),
    ("plimso-vocimport", VOC, voc(xml='<?xml version="1.0" encoding="foo"?><a/>'), "./1.xml: unknown encoding: foo"),
    ("plimso-vocimport", [*VOC, "--image_prefix", "elsewhere"], voc(lines=[f"{n}.jpg 1.xml" for n in range(12)]),
     "none of the 12 listed images could be opened under 'elsewhere' (the first: 'elsewhere/0.jpg')"),
    ("plimso-vocimport", VOC, voc(images=["1.jpg", "x.jpg"], lines=["1.jpg 1.xml", "x.jpg 1.xml"]),
     "list.txt: line 2: image 'x.jpg' takes id 1, which line 1 gave to '1.jpg'; give the images numeric names or "
     "names that are no number, not both"),
    # The library raises the interpreter's AttributeError and TypeError for these.
    ("plimso-vocimport", VOC, voc(xml=NO_DIFFICULT), "./1.xml: object 1 (cat) has no <difficult> element"),
    ("plimso-vocimport", VOC, voc(xml=NO_DIFFICULT.replace("<bndbox>", "<difficult/><bndbox>")),
     "./1.xml: object 1 (cat): <difficult> has no text"),
    # The library converts an empty list to a document without images.
    ("plimso-vocimport", VOC, voc(lines=()), "list.txt: the list is empty; nothing to convert"),
    # A path that is an option's default says so.
    ("plimso-vocimport", VOC[2:], voc(), "[Errno 2] No such file or directory: 'version1_xml/fake.txt' (the default "
     "of --input_txt, which was not given)"),
    ("plimso-vocimport", [], voc(), "[Errno 2] No such file or directory: 'version1_xml/fake.txt' (the default of "
     "--label_txt, which was not given)"),
    ("plimso-vocimport", [*VOC, "--input_txt", "version1_xml/fake.txt"], voc(),
     "[Errno 2] No such file or directory: 'version1_xml/fake.txt'"),
], ids=["relay no arguments", "relay no epochs", "relay epochs of text", "relay epochs 0", "relay endless pause",
        "relay pause overflows", "relay negative pause on the command line", "relay conf an array",
        "relay conf null", "relay missing conf", "relay conf not json",
        "vocimport missing list", "vocimport broken xml", "vocimport missing class list",
        "vocimport class line without a name", "vocimport unknown encoding", "vocimport no image opens",
        "vocimport shared image id", "vocimport object without difficult", "vocimport difficult without text",
        "vocimport empty list", "vocimport default list", "vocimport default class list",
        "vocimport the default list given"])
def test_an_input_error_is_one_line(script, args, files, error, tmp_path):
    if callable(files):
        files(tmp_path)
    else:
        for name, text in files.items():
            (tmp_path / name).write_text(text)
    done = run(script, args, tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"{script}: error: ") and done.stderr.count("\n") == 1, done.stderr
    if error is not None:
        assert done.stderr == f"{script}: error: {error}\n"
    assert not (tmp_path / "out.json").exists()


def test_the_library_keeps_what_the_console_refuses(tmp_path, monkeypatch):
    voc(xml=NO_DIFFICULT)(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError, match=r"^\./1\.xml: object 1 \(cat\) has no <difficult> element$"):
        vocimport.begin("list.txt", "labels.txt", "out.json", ".")
    assert not (tmp_path / "out.json").exists()
    (tmp_path / "list.txt").write_text("")
    vocimport.begin("list.txt", "labels.txt", "out.json", ".")
    assert json.loads((tmp_path / "out.json").read_text())["images"] == []


def test_images_left_out_are_reported_once(tmp_path):
    """Some listed images do not open: the others are converted, and one line says so."""
    voc(lines=["1.jpg 1.xml", "gone.jpg 1.xml", "lost.jpg 1.xml"])(tmp_path)
    done = run("plimso-vocimport", VOC, tmp_path)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == (
        "plimso-vocimport: warning: 2 of the 3 listed images could not be opened under '.' and were left out (the "
        "first: './gone.jpg'); the logger 'vexmora.plimso.utils.vocimport' names each at level INFO\n")
    assert json.loads((tmp_path / "out.json").read_text())["image_nums"] == 1
    # All of them open: nothing is said.
    (tmp_path / "list.txt").write_text("1.jpg 1.xml\n")
    assert run("plimso-vocimport", VOC, tmp_path).stderr == ""


@pytest.mark.parametrize("error, line", [
    (IsADirectoryError(21, "Is a directory", "a"), "[Errno 21] Is a directory: 'a'"),
    (ParseError("no element found: line 1, column 0"), "no element found: line 1, column 0"),
    (json.JSONDecodeError("Expecting value", "x", 0), "Expecting value: line 1 column 1 (char 0)"),
    (KeyError("epochs"), "missing key 'epochs'"),
])
def test_input_errors_by_type(error, line, monkeypatch, capsys):
    def main():
        raise error
    monkeypatch.setattr(tailrelay, "main", main)
    assert _console.tailrelay() == 1
    assert capsys.readouterr().err == f"plimso-tailrelay: error: {line}\n"


@pytest.mark.parametrize("error", [TypeError("x"), AttributeError("x"), IndexError("x"), RuntimeError("x"),
                                   KeyboardInterrupt()])
def test_other_errors_keep_their_traceback(error, monkeypatch, capsys):
    def main():
        raise error
    monkeypatch.setattr(vocimport, "main", main)
    with pytest.raises(type(error)):
        _console.vocimport()
    assert capsys.readouterr().err == ""
