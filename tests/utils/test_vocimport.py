import errno
import io
import json
import logging
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

import pytest
from PIL import Image, ImageFile

import reference
import support
from vexmora.plimso.utils import vocimport

LOGGER = "vexmora.plimso.utils.vocimport"

# The yardsticks are the plain Python readers of the reference module:
# ElementTree for the XML files, Pillow for the image sizes.


def voc_xml(*objects, root="annotation"):
    parts = ["<{}><filename>x.jpg</filename>".format(root)]
    for name, box, difficult in objects:
        parts.append("<object><name>{}</name><difficult>{}</difficult><bndbox>"
                     "<xmin>{}</xmin><ymin>{}</ymin><xmax>{}</xmax><ymax>{}</ymax></bndbox></object>"
                     .format(name, difficult, *box))
    parts.append("</{}>".format(root))
    return "".join(parts)


@pytest.fixture
def labels(monkeypatch):
    names = ["background", "cat", "dog", "R&D", "café"]
    monkeypatch.setattr(vocimport, "label_dict", names, raising=False)
    return names


@pytest.fixture
def fresh_ids(monkeypatch):
    monkeypatch.setattr(vocimport, "anno_id", 0)


def write(path, content):
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)
    return str(path)


def image(path, size=(8, 6), fmt=None, mode="RGB", **params):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    Image.new(mode, size).save(str(path), fmt, **params)
    return str(path)


# ---- class list ----------------------------------------------------------

@pytest.mark.parametrize("text, remove_first, remap, expected", [
    ("background\n1 cat\n2:dog\n", False, None, ["background", "cat", "dog"]),
    ("background\n1 cat\n2:dog\n", True, None, ["cat", "dog"]),
    ("bg\n3: bird\na:b:c\n1   big dog\n1\tdog\n\nlast", False, None, ["bg", " bird", "b", "big", "1\tdog", "", "last"]),
    ("bg\r\ncat\rdog\r\n", False, None, ["bg", "cat", "dog"]),
    ("cat\nbg\ncat\ndog\n", True, {"cat": 0}, ["dog"]),
    ("dog\t\n", False, None, ["dog"]),
    ("", True, None, []),
])
def test_get_class_info(tmp_path, text, remove_first, remap, expected):
    path = write(tmp_path / "labels.txt", text.encode())
    assert vocimport.get_class_info(path, remove_first, remap) == expected


@pytest.mark.parametrize("line", [" cat\n", "cat \n", "   \n"])
def test_get_class_info_single_field_with_blank(tmp_path, line):
    with pytest.raises(IndexError):
        vocimport.get_class_info(write(tmp_path / "l.txt", "bg\n" + line))


def test_get_class_info_missing_and_bad_remap(tmp_path):
    assert vocimport.get_class_info(str(tmp_path / "none.txt")) is None
    with pytest.raises(AttributeError):
        vocimport.get_class_info(label_list=write(tmp_path / "l.txt", "a\n"), label_remap_dict=[1])


# ---- one annotation file ---------------------------------------------------

def test_parse_single_xml_rows(tmp_path, labels):
    path = write(tmp_path / "a.xml", voc_xml(("dog", (10, " 20 ", "110.0", 220), "1"), ("Cat", (1, 2, 3, 4), "0"),
                                             (" cat", (1, 2, 3, 4), "0"), ("R&amp;D", ("1e2", "-3", "+5", "1_0"), "0"),
                                             ("café", (1, 2, 3, 4), "0")))
    rows = vocimport._parse_single_xml(path)
    assert rows == [[2, 10.0, 20.0, 110.0, 220.0], [3, 100.0, -3.0, 5.0, 10.0], [4, 1.0, 2.0, 3.0, 4.0]]
    assert rows == reference.voc_rows(path, labels)
    assert type(rows[0][0]) is int and type(rows[0][1]) is float


# Documents that our reader hands to the interpreter's parser, or whose text
# it must assemble as that parser does: the rows must match ElementTree's.
@pytest.mark.parametrize("document", [
    b"<a><object><name>c<!-- x -->at</name><difficult>0</difficult><bndbox><xmin><![CDATA[1]]>0</xmin>"
    b"<ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object></a>",
    b'<a xmlns="urn:x"><object><name>cat</name><difficult>0</difficult><bndbox><xmin>1</xmin>'
    b"<ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object></a>",
    b'<?xml version="1.0" encoding="latin-1"?><a><object><name>caf\xe9</name><difficult>0</difficult>'
    b"<bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object></a>",
    '<a><object><name>café</name><difficult>0</difficult><bndbox><xmin>1</xmin><ymin>2</ymin>'
    "<xmax>3</xmax><ymax>4</ymax></bndbox></object></a>".encode("utf-16"),
    b"<!DOCTYPE a><a><object><name>dog</name><difficult>0</difficult><bndbox><xmin>&#49;</xmin>"
    b"<ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox><object><name>cat</name></object></object>"
    b"<b><object><name>cat</name></object></b></a>",
    b"<a><object><name>cat</name><difficult>0</difficult><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax>"
    b"<ymax>4<i/>5</ymax></bndbox></object><object><name/></object></a>",
])
def test_parse_single_xml_agrees_with_elementtree(tmp_path, labels, document):
    path = write(tmp_path / "a.xml", document)
    assert vocimport._parse_single_xml(path) == reference.voc_rows(path, labels)


@pytest.mark.parametrize("document, error, message", [
    ("<a><object><difficult>0</difficult></object></a>", AttributeError, "object 1 has no <name> element"),
    ("<a><object><name>cat</name><bndbox/></object></a>", AttributeError, "object 1 (cat) has no <difficult> element"),
    ("<a><object><name>cat</name><difficult/></object></a>", TypeError, "object 1 (cat): <difficult> has no text"),
    ("<a><object><name>cat</name><difficult>0</difficult></object></a>", AttributeError,
     "object 1 (cat) has no <bndbox> element"),
    ("<a><object><name>cat</name><difficult>x</difficult></object></a>", ValueError,
     "object 1 (cat): <difficult>: could not convert string to float: 'x'"),
    (voc_xml(("cat", (1, 2, "", 4), "0")), TypeError, "object 1 (cat): <xmax> has no text"),
    (voc_xml(("dog", (1, 2, 3, 4), "0"), ("cat", (1, 2, "3a", 4), "0")), ValueError,
     "object 2 (cat): <xmax>: could not convert string to float: '3a'"),
    (voc_xml(("cat", (1, 2, 3, 4), "0")).replace("<ymax>4</ymax>", ""), AttributeError,
     "object 1 (cat): <bndbox> has no <ymax> element"),
    ("<a><object><name>cat</name></a>", ET.ParseError, "mismatched tag"),
    ("<a>AT&T</a>", ET.ParseError, "not well-formed"),
    ("<a>&nbsp;</a>", ET.ParseError, "undefined entity"),
    ("<a/><b/>", ET.ParseError, "junk after document element"),
    ("", ET.ParseError, "no element found"),
    (voc_xml(("cat", ("nan(1)", 2, 3, 4), "0")), ValueError,
     "object 1 (cat): <xmin>: could not convert string to float: 'nan(1)'"),
    # Faults that a lenient parser lets through: each must stay an error.
    ('<a><object b="1" b="2"/></a>', ET.ParseError, "duplicate attribute"),
    ("<a>]]>" + voc_xml(("cat", (1, 2, 3, 4), "0")) + "</a>", ET.ParseError, "not well-formed"),
    ('<a b="<"/>', ET.ParseError, "not well-formed"),
    ("<a><!-- x -- y --></a>", ET.ParseError, "not well-formed"),
    (' <?xml version="1.0"?><a/>', ET.ParseError, "XML or text declaration not at start of entity"),
    ("<a/>junk", ET.ParseError, "junk after document element"),
    (voc_xml(("cat", ("&#0;", 2, 3, 4), "0")), ET.ParseError, "reference to invalid character number"),
    (voc_xml(("cat", ("&#x110000;", 2, 3, 4), "0")), ET.ParseError, "reference to invalid character number"),
    # An encoding that the interpreter lacks, or that expat cannot take.
    ('<?xml version="1.0" encoding="foo"?><a/>', LookupError, "unknown encoding: foo"),
    ('<?xml version="1.0" encoding="utf-32"?><a/>', ValueError, "multi-byte encodings are not supported"),
])
def test_parse_single_xml_errors(tmp_path, labels, document, error, message):
    """The error type is ElementTree's reading's; the message names the file,
    and for a parse error is otherwise the parser's, position and code included."""
    path = write(tmp_path / "a.xml", document)
    with pytest.raises(error) as info:
        vocimport._parse_single_xml(path)
    assert str(info.value).startswith("{}: {}".format(path, message))
    with pytest.raises(error) as expected:
        reference.voc_rows(path, labels)
    if error is ET.ParseError:
        assert (str(info.value), info.value.code, info.value.position) == \
            ("{}: {}".format(path, expected.value), expected.value.code, expected.value.position)


def test_entity_declarations_are_refused(tmp_path, labels):
    laughs = ('<?xml version="1.0"?><!DOCTYPE a [<!ENTITY lol "lol">'
              + "".join('<!ENTITY lol{} "{}">'.format(i, ("&lol{};".format(i - 1) if i else "&lol;") * 10)
                        for i in range(9))
              + ']><a><object><name>&lol8;</name></object></a>')
    for text in (laughs, '<!DOCTYPE a [<!ENTITY c "cat">]><a><object><name>&c;</name></object></a>',
                 '<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>'):
        with pytest.raises(ET.ParseError, match="entity declarations are not allowed") as info:
            vocimport._parse_single_xml(write(tmp_path / "a.xml", text))
        assert info.value.position[0] == 1
    # Also for a path object, and in an encoding that only the interpreter's parser decodes.
    text = '<!DOCTYPE a [<!ENTITY c "cat">]><a><object><name>&c;</name></object></a>'
    write(tmp_path / "a.xml", text)
    with pytest.raises(ET.ParseError, match="entity declarations are not allowed"):
        vocimport._parse_single_xml(tmp_path / "a.xml")
    path = tmp_path / "b.xml"
    path.write_bytes(('<?xml version="1.0" encoding="cp1252"?>' + text).encode("cp1252"))
    with pytest.raises(ET.ParseError, match="entity declarations are not allowed: line 1"):
        vocimport._parse_single_xml(str(path))


def test_parse_single_xml_file_and_state_errors(tmp_path, monkeypatch):
    path = write(tmp_path / "a.xml", voc_xml(("cat", (1, 2, 3, 4), "0")))
    monkeypatch.delattr(vocimport, "label_dict", raising=False)
    with pytest.raises(NameError, match="label_dict"):
        vocimport._parse_single_xml(path)
    assert vocimport._parse_single_xml(write(tmp_path / "b.xml", "<a/>")) == []
    monkeypatch.setattr(vocimport, "label_dict", None, raising=False)
    with pytest.raises(TypeError, match="not iterable"):
        vocimport._parse_single_xml(path)
    monkeypatch.setattr(vocimport, "label_dict", ("x", "cat"), raising=False)
    assert vocimport._parse_single_xml(path) == [[1, 1.0, 2.0, 3.0, 4.0]]
    with pytest.raises(FileNotFoundError) as info:
        vocimport._parse_single_xml(str(tmp_path / "none.xml"))
    assert info.value.filename == str(tmp_path / "none.xml")
    with pytest.raises(IsADirectoryError):
        vocimport._parse_single_xml(str(tmp_path))


@pytest.mark.parametrize("box, expected", [
    ([10.0, 20.0, 110.0, 220.0], [10.0, 20.0, 100.0, 200.0]),
    (["1", "2", "4", "8"], [1.0, 2.0, 3.0, 6.0]),
    ((5, 5, 3, 3), [5.0, 5.0, -2.0, -2.0]),
    ([1, 2, 3, 4, "5"], [1.0, 2.0, 2.0, 2.0, 5.0]),
])
def test_bbox_transform(box, expected):
    before = list(box)
    got = vocimport.bbox_transform(box)
    assert got == expected and all(type(v) is float for v in got)
    assert list(box) == before


@pytest.mark.parametrize("box, error", [([1, 2, 3], IndexError), ([1, 2], IndexError), (["a", 1, 2, 3], ValueError),
                                        ([None, 1, 2, 3], TypeError)])
def test_bbox_transform_errors(box, error):
    with pytest.raises(error):
        vocimport.bbox_transform(box)


# ---- image list to records ---------------------------------------------------

def listing(tmp_path, lines, xml=None):
    xml = xml or voc_xml(("cat", (10, 20, 110, 220), "0"), ("dog", (1.5, 2, 3, 4), "1"), ("bird", (0, 0, 1, 1), "0"))
    for line in lines:
        for part in line.split(" ")[1:]:
            if not os.path.isabs(part):
                write(tmp_path / part, xml)
    return write(tmp_path / "list.txt", "\n".join(lines) + "\n")


def test_parse_xml_matches_python_version(tmp_path, labels, fresh_ids, caplog):
    for name in ("12.jpg", "012.png", "12.5.jpg", "-3.jpg", "1e3.jpg", "cat.jpg", "dog.jpg", "nan.jpg", "7.png"):
        image(tmp_path / "a" / name, size=(5 + len(name), 9), fmt="PNG" if name.endswith("png") else "JPEG")
    write(tmp_path / "a" / "broken.jpg", b"\xff\xd8\xff\xe0 not really")
    lines = ["a/missing.jpg x/missing.xml", "a/12.jpg x/1.xml", "a/012.png x/2.xml", "a/12.5.jpg x/3.xml",
             "a/-3.jpg x/4.xml", "a/1e3.jpg x/5.xml", "a/cat.jpg x/6.xml", "a/broken.jpg x/7.xml", "a/dog.jpg x/8.xml",
             "a/nan.jpg x/9.xml", "b/7.png x/10.xml", "a/7.png x/11.xml"]
    path = listing(tmp_path, lines)
    image(tmp_path / "b" / "7.png", fmt="PNG")
    expected, skipped = reference.parse_xml(path, str(tmp_path), labels, 0)
    caplog.set_level(logging.INFO, logger=LOGGER)
    got = vocimport.parse_xml(path, str(tmp_path))
    assert got == expected
    assert list(got) == ["images", "annotations", "old_prefix", "count"]
    assert list(got["images"][0]) == ["file_name", "id", "width", "height"]
    assert list(got["annotations"][0]) == ["image_id", "bbox", "category_id", "id", "area", "iscrowd", "segmentation"]
    assert [r.getMessage() for r in caplog.records] == skipped == [
        "open image:{}/a/missing.jpg fail, skip...".format(tmp_path),
        "open image:{}/a/broken.jpg fail, skip...".format(tmp_path)]
    assert vocimport.anno_id == len(expected["annotations"]) == 20


def test_parse_xml_empty_list_and_prefixes(tmp_path, labels, fresh_ids, monkeypatch):
    assert vocimport.parse_xml(write(tmp_path / "e.txt", ""), "") == {
        "images": [], "annotations": [], "old_prefix": None, "count": 0}
    monkeypatch.chdir(tmp_path)
    image(tmp_path / "img" / "139.jpg")
    path = listing(tmp_path, ["img/139.jpg {}".format(tmp_path / "x" / "139.xml")])
    write(tmp_path / "x" / "139.xml", voc_xml(("cat", (1, 2, 3, 4), "0")))
    assert vocimport.parse_xml(path, "")["annotations"][0]["image_id"] == 139
    assert vocimport.parse_xml(input_txt=path, image_prefix="/nowhere/")["count"] == 0
    with pytest.raises(TypeError):
        vocimport.parse_xml(path, None)


@pytest.mark.parametrize("content, message", [
    ("a.jpg  a.xml\n", "line 1: too many values to unpack (expected 2)"),
    ("a.jpg a.xml \n", "line 1: too many values to unpack (expected 2)"),
    ("a.jpg\ta.xml\n", "line 1: not enough values to unpack (expected 2, got 1)"),
    ("a.jpg a.xml\n\n", "line 2: not enough values to unpack (expected 2, got 1)"),
])
def test_parse_xml_bad_lines(tmp_path, labels, fresh_ids, content, message):
    image(tmp_path / "a.jpg")
    write(tmp_path / "a.xml", voc_xml(("cat", (1, 2, 3, 4), "0")))
    path = write(tmp_path / "l.txt", content)
    with pytest.raises(ValueError) as info:
        vocimport.parse_xml(path, str(tmp_path))
    assert str(info.value) == "{}: {}".format(path, message)


def test_parse_xml_failure_keeps_used_ids(tmp_path, labels, fresh_ids):
    image(tmp_path / "1.jpg")
    image(tmp_path / "2.jpg")
    write(tmp_path / "1.xml", voc_xml(("cat", (1, 2, 3, 4), "0"), ("dog", (1, 2, 3, 4), "0")))
    write(tmp_path / "2.xml", "<a><object><name>cat</name></object>")
    with pytest.raises(ET.ParseError):
        vocimport.parse_xml(write(tmp_path / "l.txt", "1.jpg 1.xml\n2.jpg 2.xml\n3.jpg 3.xml"), str(tmp_path))
    assert vocimport.anno_id == 2


# ---- image headers: every file opens, or is skipped, exactly as with Pillow ----

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def raw_png(width, height, depth=8, colour=2, filter_method=0, crc_ok=True, extra=b""):
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, filter_method, 0))
    if not crc_ok:
        ihdr = ihdr[:-1] + bytes([ihdr[-1] ^ 1])
    return b"\x89PNG\r\n\x1a\n" + ihdr + extra + png_chunk(b"IDAT", zlib.compress(b"\0" * 10)) + png_chunk(b"IEND", b"")


def jpeg_bytes(**params):
    buf = io.BytesIO()
    Image.new(params.pop("mode", "RGB"), params.pop("size", (9, 7))).save(buf, "JPEG", **params)
    return buf.getvalue()


def patch_sof(data, offset, value):
    at = data.index(b"\xff\xc0") + 4 + offset
    return data[:at] + bytes([value]) + data[at + 1:]


def image_files(tmp_path):
    exif = Image.Exif()
    exif[0x0128] = 2
    files = {
        "png_rgb": raw_png(11, 5), "png_grey16": raw_png(3, 4, 16, 0), "png_palette": raw_png(3, 4, 4, 3),
        "png_unknown_mode": raw_png(3, 4, 3, 2), "png_filter": raw_png(3, 4, filter_method=1),
        "png_bad_crc": raw_png(3, 4, crc_ok=False), "png_zero_width": raw_png(0, 4),
        "png_text_chunk": raw_png(6, 2, extra=png_chunk(b"tEXt", b"a\0b")),
        "png_colour_chunks": raw_png(7, 3, extra=png_chunk(b"sRGB", b"\0") + png_chunk(b"gAMA", b"\0\1\2\3")
                                     + png_chunk(b"pHYs", bytes(9)) + png_chunk(b"cHRM", bytes(32))),
        "png_short_gamma": raw_png(7, 3, extra=png_chunk(b"gAMA", b"\0\1")),
        "png_odd_chromaticity": raw_png(7, 3, extra=png_chunk(b"cHRM", bytes(5))),
        "png_bad_chunk_crc": raw_png(7, 3, extra=png_chunk(b"sRGB", b"\0")[:-1] + b"\0"),
        "png_truncated": raw_png(3, 4)[:30],
        "jpeg": jpeg_bytes(), "jpeg_grey": jpeg_bytes(mode="L"), "jpeg_cmyk": jpeg_bytes(mode="CMYK"),
        "jpeg_progressive": jpeg_bytes(progressive=True), "jpeg_exif": jpeg_bytes(exif=exif.tobytes()),
        "jpeg_icc": jpeg_bytes(icc_profile=b"\0" * 200), "jpeg_comment": jpeg_bytes(comment=b"hello"),
        "jpeg_12bit": patch_sof(jpeg_bytes(), 0, 12), "jpeg_two_layers": patch_sof(jpeg_bytes(), 5, 2),
        "jpeg_zero_height": patch_sof(patch_sof(jpeg_bytes(), 1, 0), 2, 0),
        "jpeg_truncated": jpeg_bytes()[:40], "jpeg_junk": jpeg_bytes()[:2] + b"\xff\x00" + jpeg_bytes()[2:],
        "empty": b"", "text": b"hello world", "png_signature_only": b"\x89PNG\r\n\x1a\n",
    }
    paths = {name: write(tmp_path / "img" / (name + ".jpg"), data) for name, data in files.items()}
    for fmt, mode in (("BMP", "RGB"), ("GIF", "P"), ("TIFF", "RGB"), ("WEBP", "RGB"), ("PPM", "L"), ("ICO", "RGB")):
        paths[fmt.lower()] = image(tmp_path / "img" / ("other_" + fmt.lower()), (16, 12), fmt, mode)
    os.makedirs(tmp_path / "img" / "directory.jpg")
    paths["directory"] = str(tmp_path / "img" / "directory.jpg")
    return paths


@pytest.mark.parametrize("load_truncated", [False, True])
def test_image_sizes_agree_with_pillow(tmp_path, labels, fresh_ids, monkeypatch, load_truncated):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", load_truncated)
    paths = image_files(tmp_path)
    lines = ["{} x.xml".format(os.path.relpath(p, tmp_path)) for p in paths.values()]
    got = vocimport.parse_xml(listing(tmp_path, lines), str(tmp_path))
    sizes = {os.path.join(str(tmp_path), im["file_name"]): (im["width"], im["height"]) for im in got["images"]}
    expected = {p: reference.image_size(p) for p in paths.values()}
    assert {p: sizes.get(p) for p in paths.values()} == expected
    # The plain forms were read natively and the odd ones left to Pillow: both kinds are present.
    assert expected[paths["png_rgb"]] == (11, 5) and expected[paths["png_bad_crc"]] is None


def test_pillow_pixel_limit_applies(tmp_path, labels, fresh_ids, monkeypatch):
    image(tmp_path / "big.png", (40, 40), "PNG")
    image(tmp_path / "mid.png", (30, 30), "PNG")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 500)
    path = listing(tmp_path, ["big.png a.xml", "mid.png a.xml"])
    with pytest.warns(Image.DecompressionBombWarning):
        got = vocimport.parse_xml(path, str(tmp_path))
    assert [im["file_name"] for im in got["images"]] == ["mid.png"]


def test_png_chunk_claiming_more_than_the_file(tmp_path, labels, fresh_ids, caplog):
    """A chunk whose length field claims almost 2 GiB in a PNG that ends 8 to 11
    bytes after that field: the image is refused as Pillow refuses it, and
    nothing is read past the file's end."""
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
    header = b"\x89PNG\r\n\x1a\n" + ihdr + struct.pack(">I", 0x7FFFFFF0) + b"cHRM"
    assert len(header) == 41
    lines = []
    for extra in range(4):
        path = write(tmp_path / "{}.png".format(extra), header + bytes(extra))
        assert reference.image_size(path) is None
        lines.append("{}.png a.xml".format(extra))
    caplog.set_level(logging.INFO, logger=LOGGER)
    got = vocimport.parse_xml(listing(tmp_path, lines), str(tmp_path))
    assert got == {"images": [], "annotations": [], "old_prefix": "", "count": 0}
    assert [r.getMessage() for r in caplog.records] == [
        "open image:{}/{}.png fail, skip...".format(tmp_path, extra) for extra in range(4)]


# ---- what no input may do: abort, hang, refuse a valid path, leave half a file ----

LARGE_XML_CHILD = r"""
import resource, sys, xml.etree.ElementTree as ET
from vexmora.plimso.utils import vocimport
list_path, prefix, xml_path = sys.argv[1:]
try:
    ET.parse(xml_path)
except ET.ParseError as e:
    expected = (xml_path + ": " + str(e), e.code, e.position)
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
vocimport.label_dict = ["bg", "cat"]
try:
    vocimport.parse_xml(list_path, prefix)
except ET.ParseError as e:
    print("ParseError", (str(e), e.code, e.position) == expected)
"""


@pytest.mark.no_sanitize(reason="the sanitizer's shadow memory does not fit under an address-space limit")
def test_huge_xml_file_is_streamed(tmp_path):
    """A 3 GiB (sparse) XML file of zeros listed on every line of a list long
    enough for the worker threads, under a 1 GiB address-space limit: the
    ElementTree ParseError, as for reading it in chunks, never an abort."""
    image(tmp_path / "1.jpg")
    big = tmp_path / "big.xml"
    with open(big, "wb") as f:
        f.truncate(3 << 30)
    path = write(tmp_path / "l.txt", "1.jpg big.xml\n" * 20)
    done = support.run_python(LARGE_XML_CHILD, path, tmp_path, big)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ParseError True\n"


FIFO_CHILD = r"""
import os, sys
from vexmora.plimso.utils import vocimport
vocimport.label_dict = ["bg", "cat"]
# Ready as the pipe is opened, which then waits for a writer.
sys.addaudithook(lambda event, args: event == "open" and os.path.basename(str(args[0])) == "pipe"
                 and print("ready", flush=True))
vocimport.parse_xml(sys.argv[1], sys.argv[2])
"""


@pytest.mark.parametrize("lines", [1, 64])
@pytest.mark.parametrize("fifo", ["image", "xml"])
def test_ctrl_c_ends_a_conversion_waiting_on_a_fifo(tmp_path, lines, fifo):
    """A named pipe without a writer in the list blocks only where the
    interpreter's own open waits, so that Ctrl-C ends the call at once."""
    image(tmp_path / "1.jpg")
    write(tmp_path / "1.xml", voc_xml(("cat", (1, 2, 3, 4), "0")))
    os.mkfifo(tmp_path / "pipe")
    entries = ["1.jpg 1.xml"] * lines
    entries[lines // 2] = "pipe 1.xml" if fifo == "image" else "1.jpg pipe"
    path = write(tmp_path / "l.txt", "\n".join(entries))
    # started() fails the test if the call does not wait on the pipe.
    with support.started([sys.executable, "-c", FIFO_CHILD, path, str(tmp_path)], "ready", asleep=True) as child:
        _, err, took = support.interrupt(child)
    assert "KeyboardInterrupt" in err
    assert took < 2.0


NON_UTF8 = os.fsdecode(b"d\xff")


@pytest.mark.parametrize("entry", ["_parse_single_xml", "parse_xml", "begin", pytest.param(
    "plimso-vocimport", marks=pytest.mark.no_sanitize(reason="the console script starts a process without the "
                                                             "sanitizer runtimes"))])
def test_directory_names_that_are_not_utf8(tmp_path, fresh_ids, monkeypatch, entry):
    """Names that are not valid UTF-8 (the str os.fsdecode makes) work wherever
    the interpreter's open accepts them."""
    root = tmp_path / NON_UTF8
    image(root / "i" / "7.jpg")
    write(root / "x" / "7.xml", voc_xml(("cat", (1, 2, 3, 4), "0"), ("dog", (5, 6, 7, 8), "0")))
    path = write(root / "l.txt", "i/7.jpg x/7.xml\ni/gone.jpg x/7.xml\n")
    labels = write(root / "labels.txt", "bg\ncat\ndog\n")
    out = str(root / "o" / "coco.json")
    if entry == "_parse_single_xml":
        monkeypatch.setattr(vocimport, "label_dict", ["bg", "cat", "dog"], raising=False)
        assert vocimport._parse_single_xml(str(root / "x" / "7.xml")) == [[1, 1.0, 2.0, 3.0, 4.0],
                                                                             [2, 5.0, 6.0, 7.0, 8.0]]
    elif entry == "parse_xml":
        monkeypatch.setattr(vocimport, "label_dict", ["bg", "cat", "dog"], raising=False)
        assert vocimport.parse_xml(path, str(root)) == reference.parse_xml(path, str(root), ["bg", "cat", "dog"], 0)[0]
    elif entry == "begin":
        vocimport.begin(path, labels, out, str(root))
    else:
        done = run_cli(["--image_prefix", str(root), "--label_txt", labels, "--input_txt", path,
                        "--json_name", out], tmp_path)
        assert done.returncode == 0, done.stderr
    if entry in ("begin", "plimso-vocimport"):
        with open(out) as f:
            assert f.read() == json.dumps(reference.coco_document(path, labels, str(root), 0))


def test_full_disk_keeps_the_earlier_json(tmp_path):
    """Writing a COCO file larger than the file size limit (write fails with
    EFBIG, as on a full disk) raises and leaves the earlier file as it was,
    with no temporary file beside it."""
    image(tmp_path / "1.jpg")
    write(tmp_path / "1.xml", voc_xml(*[("cat", (i, 2, 3, 4), "0") for i in range(2000)]))
    path = write(tmp_path / "l.txt", "1.jpg 1.xml\n")
    labels = write(tmp_path / "labels.txt", "bg\ncat\n")
    out = write(tmp_path / "o" / "coco.json", "earlier")
    printed, (code, _) = support.oserror_on_a_full_disk(
        "from vexmora.plimso.utils import vocimport\nvocimport.label_dict = ['bg', 'cat']",
        "vocimport.begin(*sys.argv[1:])", path, labels, out, tmp_path)
    assert (printed, code) == ("", errno.EFBIG)
    assert open(out).read() == "earlier"
    assert os.listdir(tmp_path / "o") == ["coco.json"]


# ---- the whole conversion -------------------------------------------------------

def test_begin_writes_the_document(tmp_path, fresh_ids, caplog):
    for name in ("5.jpg", "100000000000000000000000000000.jpg", "kat.png"):
        image(tmp_path / "i" / name, fmt="PNG" if name.endswith("png") else "JPEG")
    xml = voc_xml(("cat", (10, 20, 110, 220), "0"), ("😀\"q\"\\", ("nan", "inf", "-inf", 1e-7), "0"),
                  ("background", (1, 2, 3, 4), "0"), ("café", (1, 1, 1e300, 1e16), "0"))
    path = listing(tmp_path, ["i/5.jpg x/5.xml", "i/100000000000000000000000000000.jpg x/6.xml", "i/kat.png x/7.xml",
                              "i/gone.jpg x/8.xml"], xml)
    labels = write(tmp_path / "labels.txt", "background\ncat\n😀\"q\"\\\ncafé\n\x7f\n")
    out = str(tmp_path / "out" / "deep" / "coco.json")
    caplog.set_level(logging.INFO, logger=LOGGER)
    vocimport.begin(path, labels, out, str(tmp_path))
    with open(out) as f:
        text = f.read()
    assert text == json.dumps(reference.coco_document(path, labels, str(tmp_path), 0))
    assert text.isascii() and "\\ud83d\\ude00" in text and "[NaN, Infinity, NaN, -Infinity]" in text
    assert [r.getMessage() for r in caplog.records] == [
        "begin parse " + path, str(["background", "cat", '😀"q"\\', "café", "\x7f"]),
        "open image:{}/i/gone.jpg fail, skip...".format(tmp_path), "begin dump"]
    assert vocimport.label_dict == ["background", "cat", '😀"q"\\', "café", "\x7f"]


def test_ids_run_on_across_conversions(tmp_path, fresh_ids, monkeypatch):
    image(tmp_path / "1.jpg")
    write(tmp_path / "1.xml", voc_xml(("cat", (1, 2, 3, 4), "0"), ("cat", (1, 2, 3, 4), "0")))
    path = write(tmp_path / "l.txt", "1.jpg 1.xml")
    labels = write(tmp_path / "labels.txt", "bg\ncat\n")
    monkeypatch.chdir(tmp_path)
    vocimport._convert_vocimport(path, labels, "first.json", str(tmp_path))
    vocimport._convert_vocimport(input_path=path, label_txt=labels, json_path=str(tmp_path / "c" / "second.json"),
                                 image_prefix=str(tmp_path))
    ids = [[a["id"] for a in json.load(open(p))["annotations"]] for p in ("first.json", "c/second.json")]
    assert ids == [[0, 1], [2, 3]]
    with open("first.json") as f:
        assert f.read() == json.dumps(reference.coco_document(path, labels, str(tmp_path), 0))


def test_begin_failures_write_nothing(tmp_path, fresh_ids):
    image(tmp_path / "1.jpg")
    write(tmp_path / "1.xml", voc_xml(("cat", (1, 2, 3, 4), "0")))
    path = write(tmp_path / "l.txt", "1.jpg 1.xml")
    out = str(tmp_path / "o" / "c.json")
    no_class_list = "{}: no such class list file (the class list is None)".format(tmp_path / "none.txt")
    with pytest.raises(TypeError) as info:
        vocimport.begin(path, str(tmp_path / "none.txt"), out, str(tmp_path))
    assert str(info.value) == no_class_list
    assert vocimport.label_dict is None
    with pytest.raises(TypeError) as info:
        vocimport.begin(write(tmp_path / "e.txt", ""), str(tmp_path / "none.txt"), out, "")
    assert str(info.value) == no_class_list
    assert not (tmp_path / "o").exists()
    write(tmp_path / "1.xml", "<broken")
    with pytest.raises(ET.ParseError):
        vocimport.begin(path, write(tmp_path / "labels.txt", "bg\ncat\n"), out, str(tmp_path))
    assert not (tmp_path / "o").exists()
    with pytest.raises(IsADirectoryError):
        vocimport.begin(write(tmp_path / "e.txt", ""), str(tmp_path / "labels.txt"), str(tmp_path), "")


def test_no_image_opens(tmp_path, fresh_ids):
    out = str(tmp_path / "c.json")
    vocimport.begin(write(tmp_path / "l.txt", "a.jpg a.xml"), write(tmp_path / "lb.txt", "bg\ncat"), out,
                    str(tmp_path))
    assert json.load(open(out)) == {"info": "info", "licenses": "merrowin", "image_nums": 0, "images": [],
                                    "annotations": [], "categories": [{"id": 1, "name": "cat"}]}


# An image's id is its stem's number, or else the running count of the
# images that opened: lists whose images would share an id or a file name in
# one document, with the first line that does; and lists that mix both kinds
# of name without a clash ("gone.jpg" does not open and takes no count).
MIXED_NAMES = "give the images numeric names or names that are no number, not both"
SHARED_IDS = [
    (["x.jpg", "y.jpg", "z.jpg", "img_a.jpg", "000003.jpg"],
     "line 5: image '000003.jpg' takes id 3, which line 4 gave to 'img_a.jpg'; " + MIXED_NAMES),
    (["000001.jpg", "x.jpg", "y.jpg", "img_a.jpg", "000003.jpg"],
     "line 2: image 'x.jpg' takes id 1, which line 1 gave to '000001.jpg'; " + MIXED_NAMES),
    (["12.jpg", "a/012.jpg"],
     "line 2: image 'a/012.jpg' takes id 12, which line 1 gave to '12.jpg'; give each image a name with a number of "
     "its own"),
    (["a/1.jpg", "b/1.jpg"],
     "line 2: image 'b/1.jpg' has the file name '1.jpg' of line 1 ('a/1.jpg'); list each image once, under a file "
     "name of its own"),
    (["a/p.jpg", "x.jpg", "b/p.jpg"],
     "line 3: image 'b/p.jpg' has the file name 'p.jpg' of line 1 ('a/p.jpg'); list each image once, under a file "
     "name of its own"),
    (["x.jpg", "gone.jpg", "y.jpg", "000003.jpg"], None),
    (["000007.jpg", "x.jpg", "a/y.jpg", "b/5.jpg"], None),
]


@pytest.mark.parametrize("entry", ["begin", "_convert_vocimport"])
@pytest.mark.parametrize("names, message", SHARED_IDS)
def test_images_sharing_an_id_are_refused(tmp_path, fresh_ids, monkeypatch, entry, names, message):
    """The conversion to one document refuses the list before it writes; the
    records of parse_xml stay as the lines give them."""
    for name in names:
        if name != "gone.jpg":
            image(tmp_path / name)
    path = listing(tmp_path, ["{} x/{}.xml".format(name, n) for n, name in enumerate(names)])
    labels = write(tmp_path / "labels.txt", "bg\ncat\ndog\n")
    out = write(tmp_path / "o" / "coco.json", "earlier")
    convert = getattr(vocimport, entry)
    if message is None:
        convert(path, labels, out, str(tmp_path))
        with open(out) as f:
            assert f.read() == json.dumps(reference.coco_document(path, labels, str(tmp_path), 0))
        return
    with pytest.raises(ValueError) as info:
        convert(path, labels, out, str(tmp_path))
    assert str(info.value) == "{}: {}".format(path, message)
    assert open(out).read() == "earlier" and os.listdir(tmp_path / "o") == ["coco.json"]
    first_id = vocimport.anno_id
    assert vocimport.parse_xml(path, str(tmp_path)) == reference.parse_xml(path, str(tmp_path),
                                                                           ["bg", "cat", "dog"], first_id)[0]


# ---- the command line ----------------------------------------------------------

def run_cli(args, cwd):
    script = os.path.join(os.path.dirname(sys.executable), "plimso-vocimport")
    env = dict(os.environ, COLUMNS="300")
    return subprocess.run([script] + args, cwd=str(cwd), capture_output=True, text=True, env=env)


@pytest.mark.no_sanitize(reason="the console script starts a process without the sanitizer runtimes")
def test_command_line(tmp_path):
    done = run_cli(["--help"], tmp_path)
    assert done.returncode == 0
    for text in ("Train a detector", "--image_prefix", "the dir to save logs and models", "--json_name",
                 "random seed", "number of gpus to use (only applicable to non-distributed training)"):
        assert text in done.stdout
    done = run_cli(["--bogus", "1"], tmp_path)
    assert done.returncode == 2 and "unrecognized arguments" in done.stderr

    image(tmp_path / "version1_xml" / "3.jpg")
    write(tmp_path / "version1_xml" / "3.xml", voc_xml(("version1_xml/3.jpg", (1, 2, 3, 4), "0")))
    write(tmp_path / "version1_xml" / "fake.txt", "3.jpg 3.xml")
    done = run_cli([], tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "'version1_coco" / "annotations" / "instances_val.json'"
    doc = json.loads(out.read_text())
    assert doc["categories"] == [] and doc["images"][0]["file_name"] == "3.jpg"

    done = run_cli(["--image_prefix", str(tmp_path / "version1_xml"), "--json_name", "x.json", "--json_name",
                    "y.json"], tmp_path)
    assert done.returncode == 0 and (tmp_path / "y.json").exists() and not (tmp_path / "x.json").exists()
    done = run_cli(["--input_txt", "missing.txt"], tmp_path)
    assert (done.returncode, done.stderr) == (
        1, "plimso-vocimport: error: [Errno 2] No such file or directory: 'missing.txt'\n")


def test_parse_args_defaults(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog"])
    args = vocimport.parse_args()
    assert vars(args) == {"image_prefix": "version1_xml", "label_txt": "version1_xml/fake.txt",
                          "input_txt": "version1_xml/fake.txt",
                          "json_name": "'version1_coco/annotations/instances_val.json'"}


# ---- the legacy readers and the copy ---------------------------------------------

def test_get_label(tmp_path):
    assert vocimport.get_label(write(tmp_path / "a.txt", "3 cat\n4  dog\n5 cat\n")) == {"cat": "5", "": "4"}
    assert vocimport.get_label(write(tmp_path / "b.txt", b"3 cat\r\n4 dog\r\n")) == {"cat": "3", "dog": "4"}
    assert vocimport.get_label(write(tmp_path / "c.txt", b"3 cat\r4 dog\r")) == {"cat": "3", "dog": "4"}
    with pytest.raises(IndexError):
        vocimport.get_label(write(tmp_path / "d.txt", "3 cat\n\n"))


def test_parse_legacy_list(tmp_path, fresh_ids, monkeypatch):
    monkeypatch.chdir(tmp_path)
    image("a/000123.jpg", (20, 10))
    image("b/000123.jpg", (20, 10))
    image("12.5.png", (3, 4), "PNG")
    write(tmp_path / "l.txt", "a/000123.jpg 1 2 11 22 2.0\nb/000123.jpg 0 0 1 1 1\n12.5.png 1 1 2 2 9 3\n")
    images, annotations = vocimport.parse("l.txt")
    assert images == [{"file_name": "000123.jpg", "id": 123, "width": 20, "height": 10},
                      {"file_name": "12.5.png", "id": 12, "width": 3, "height": 4}]
    assert annotations[0] == {"image_id": 123, "bbox": [1.0, 2.0, 10.0, 20.0], "category_id": 2, "id": 0,
                              "area": 1.1, "iscrowd": 0}
    assert [a["id"] for a in annotations] == [0, 1, 2] and annotations[2]["bbox"] == [1.0, 1.0, 1.0, 1.0, 9.0]
    assert vocimport.parse("l.txt")[1][0]["id"] == 3


@pytest.mark.parametrize("line, error", [
    ("cat.jpg 1 2 3 4 1", ValueError), ("\n", ValueError), ("1.jpg 1 2 3 1", IndexError),
    ("1.jpg 1 2 x 4 1", ValueError), ("9.jpg 1 2 3 4 1", FileNotFoundError), ("bad.5.jpg 1 2 3 4 1", ValueError),
])
def test_parse_legacy_errors(tmp_path, fresh_ids, monkeypatch, line, error):
    monkeypatch.chdir(tmp_path)
    image("1.jpg")
    write(tmp_path / "l.txt", "1.jpg 0 0 1 1 1\n" + line)
    with pytest.raises(error):
        vocimport.parse("l.txt")
    assert vocimport.anno_id == 1


def test_copy_images(tmp_path):
    image(tmp_path / "src" / "a.jpg")
    (tmp_path / "dst").mkdir()
    write(tmp_path / "dst" / "a.jpg", "old")
    vocimport._cp([{"file_name": "a.jpg"}], str(tmp_path / "src"), str(tmp_path / "dst") + "/")
    assert (tmp_path / "dst" / "a.jpg").read_bytes() == (tmp_path / "src" / "a.jpg").read_bytes()
    vocimport._cp(images=[], old_prefix="x", new_prefix="y")
    with pytest.raises(shutil.SameFileError):
        vocimport._cp([{"file_name": "a.jpg"}], str(tmp_path / "src"), str(tmp_path / "src"))
    with pytest.raises(FileNotFoundError):
        vocimport._cp([{"file_name": "b.jpg"}], str(tmp_path / "src"), str(tmp_path / "dst"))
    with pytest.raises(KeyError):
        vocimport._cp([{"name": "a.jpg"}], str(tmp_path / "src"), str(tmp_path / "dst"))


# ---- errors that name their file ---------------------------------------------

# A broken document that our reader parses, and one that it leaves to the interpreter's parser.
BROKEN_XML = {"utf-8": b"<a><object>", "cp1252": b'<?xml version="1.0" encoding="cp1252"?><a><object>'}


@pytest.mark.parametrize("encoding", list(BROKEN_XML))
@pytest.mark.parametrize("reader", ["path", "path object", "file object", "list"])
def test_parse_errors_name_their_file(tmp_path, labels, fresh_ids, encoding, reader):
    """The parser's ParseError, position and code kept, with the file in front of its message."""
    path = write(tmp_path / "x" / "a.xml", BROKEN_XML[encoding])
    with pytest.raises(ET.ParseError) as expected:
        ET.parse(path)
    with pytest.raises(ET.ParseError) as info:
        if reader == "path":
            vocimport._parse_single_xml(path)
        elif reader == "path object":
            vocimport._parse_single_xml(tmp_path / "x" / "a.xml")
        elif reader == "file object":
            with open(path, "rb") as f:
                vocimport._parse_single_xml(f)
        else:
            image(tmp_path / "1.jpg")
            vocimport.parse_xml(write(tmp_path / "l.txt", "1.jpg x/a.xml\n"), str(tmp_path))
    assert (str(info.value), info.value.position, info.value.code) == (
        "{}: {}".format(path, expected.value), expected.value.position, expected.value.code)
    assert str(info.value).endswith(": no element found: line 1, column {}".format(info.value.position[1]))


@pytest.mark.parametrize("encoding", list(BROKEN_XML))
def test_row_faults_in_a_list_name_their_file(tmp_path, labels, fresh_ids, encoding):
    head = b'<?xml version="1.0" encoding="cp1252"?>' if encoding == "cp1252" else b""
    path = write(tmp_path / "x" / "a.xml", head + voc_xml(("cat", (1, 2, 3, 4), "0"), ("dog", (1, 2, 3, "4,5"), "0"))
                 .encode())
    image(tmp_path / "1.jpg")
    with pytest.raises(ValueError) as info:
        vocimport.parse_xml(write(tmp_path / "l.txt", "1.jpg x/a.xml\n"), str(tmp_path))
    assert str(info.value) == "{}: object 2 (dog): <ymax>: could not convert string to float: '4,5'".format(path)


@pytest.mark.parametrize("reader, content, error, message", [
    ("get_class_info", "bg\n cat\n", IndexError, "line 2: no class name in ' cat'"),
    ("get_class_info", "bg\ncat\n   \n", IndexError, "line 3: no class name in '   '"),
    ("get_label", "3 cat\nx\n", IndexError, "line 2: no blank between value and name in 'x'"),
    ("parse", "1.jpg 0 0 1 1 1\ncat.jpg 1 2 3 4 1\n", ValueError, "line 2: could not convert string to float: 'cat'"),
    ("parse", "1.jpg 0 0 1 1 1\n1.jpg 1 2 x 4 1\n", ValueError, "line 2: could not convert string to float: 'x'"),
    ("parse", "1.jpg 0 0 1 1\n", IndexError, "line 1: list index out of range"),
])
def test_list_errors_name_file_and_line(tmp_path, fresh_ids, monkeypatch, reader, content, error, message):
    monkeypatch.chdir(tmp_path)
    image("1.jpg")
    path = write(tmp_path / "l.txt", content)
    with pytest.raises(error) as info:
        getattr(vocimport, reader)(path)
    assert str(info.value) == "{}: {}".format(path, message)


@pytest.mark.parametrize("name", ["../a.jpg", "sub/../../a.jpg", "{tmp}/outside/a.jpg", "..", "sub/.", "a\x00.jpg"])
def test_copy_refuses_names_that_leave_the_target(tmp_path, name):
    """A record's file_name may lead into a subdirectory of new_prefix, never out of it."""
    image(tmp_path / "src" / "sub" / "a.jpg")
    image(tmp_path / "src" / "a.jpg")
    (tmp_path / "dst" / "sub").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    name = name.format(tmp=tmp_path)
    with pytest.raises(ValueError) as info:
        vocimport._cp([{"file_name": "a.jpg"}, {"file_name": name}], str(tmp_path / "src" / "sub"),
                      str(tmp_path / "dst" / "sub"))
    assert str(info.value) == "image file_name {!r} would place a file outside the output directory".format(name)
    assert os.listdir(tmp_path / "outside") == [] and os.listdir(tmp_path / "dst") == ["sub"]
    assert os.listdir(tmp_path / "dst" / "sub") == ["a.jpg"]
    os.remove(tmp_path / "dst" / "sub" / "a.jpg")
    vocimport._cp([{"file_name": "sub/a.jpg"}], str(tmp_path / "src"), str(tmp_path / "dst"))
    assert os.listdir(tmp_path / "dst" / "sub") == ["a.jpg"]
