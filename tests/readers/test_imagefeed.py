import ast
import io
import os
import struct
import subprocess
import sys
import threading
import warnings
import zlib

import numpy as np
import pytest
import torch
from PIL import Image, ImageFile
from torchvision import transforms

import reference
from vexmora.plimso.readers import imagefeed
from vexmora.plimso.transform import plimso_transform

STATS = vars(imagefeed)["__imagenet_stats"]
POLICY = {"operators": ["Cutout", "Rotate"], "hp_policy": [0.5, 0.3, 0.5, 0.6]}


def huge_png_header(width, height, colour=2, data=None):
    """A PNG whose header claims width x height pixels of the colour type, with
    a few bytes of data or the compressed `data`."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", data or zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


def read(list_file, **kwargs):
    kwargs.setdefault("conf", {})
    return imagefeed.PicReader(kwargs.pop("root_path", None), list_file, **kwargs)


def records(reader):
    return [(r.sub_path, r.label) for r in reader.pic_list]


def found_lines(out):
    return [line for line in out.splitlines() if line.startswith("PicReader::")]


# ------------------------------------------------------------------ the module

def test_module_loading():
    assert ImageFile.LOAD_TRUNCATED_IMAGES is True
    assert STATS == {"mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225]}
    assert list(STATS) == ["mean", "std"]
    assert imagefeed.PlimsoTransform is plimso_transform.PlimsoTransform
    assert issubclass(imagefeed.PicReader, torch.utils.data.Dataset)
    assert imagefeed.PbaAugment.__doc__ == "pytorch 分类 PbaAugment transform"
    assert imagefeed.PicReader.__module__ == imagefeed.PbaAugment.__module__ == imagefeed.__name__


def test_truncated_jpeg_decodes_anywhere_in_the_process(tmp_path, noise_image):
    data = io.BytesIO()
    noise_image(64, 48, smooth=True).save(data, "JPEG")
    path = tmp_path / "cut.jpg"
    path.write_bytes(data.getvalue()[: len(data.getvalue()) * 2 // 3])
    assert Image.open(path).convert("RGB").size == (64, 48)


# ---------------------------------------------------------------- list reading

@pytest.mark.parametrize("text, kwargs, expected", [
    ("", {}, []),
    ("a 1\nb 2\n", {}, [("a.jpg", "1"), ("b.jpg", "2")]),
    # Every line boundary of str.splitlines, and no line after the last end.
    ("a 1\r\nb 2\rc 3\x0bd 4\x1ce 5\u2028f 6", {}, [(c + ".jpg", str(i + 1)) for i, c in enumerate("abcdef")]),
    # The delimiter is a pattern.
    ("a   1\nb\t2\n", {"delimiter": r"\s+"}, [("a.jpg", "1"), ("b.jpg", "2")]),
    ("a::1\n", {"delimiter": "::"}, [("a.jpg", "1")]),
    # Single labels are cut at the first comma, multi-labels are kept.
    ("a 3,5\nb 7\n", {}, [("a.jpg", "3"), ("b.jpg", "7")]),
    ("a 3,5\n", {"conf": {"train_type": "multi_labels"}}, [("a.jpg", "3,5")]),
    (" 1\n", {}, [(".jpg", "1")]),
])
def test_list_reading(write_list, capsys, text, kwargs, expected):
    path = write_list(text)
    reader = read(path, **kwargs)
    assert records(reader) == expected
    assert len(reader) == len(expected)
    assert capsys.readouterr().out == f"PicReader:: found {len(expected)} picture in `{path}'\n"


@pytest.mark.parametrize("name", ["a", "a.jpg", "a.PNG", "a.", "dir.x/a", "dir/.hidden", "..a", "d/..a.b", ".a.b",
                                  "d.d/e.f", "a b.c", "caf\u00e9.d/x", "d/\u00e9t\u00e9.png", "\u00e9/.\u00e9"])
def test_extension_rule_is_splitext(write_list, name):
    reader = read(write_list(f"{name}|1\n"), delimiter=r"\|")
    assert reader.pic_list[0].sub_path == (name if os.path.splitext(name)[1] else name + ".jpg")


@pytest.mark.parametrize("text, delimiter", [
    ("a 1\n\nb 2\n", " "),      # an empty line
    ("a  1\n", " "),            # two blanks
    ("a 1 \n", " "),            # a trailing blank
    ("a 1\n", "."),             # "." matches every character
    ("a 1\n", "( )"),           # a group is kept as a field
])
def test_line_without_two_fields(write_list, capsys, text, delimiter):
    path = write_list(text)
    with pytest.raises(AssertionError, match=r"^length of record is not 2!$"):
        read(path, delimiter=delimiter)
    assert found_lines(capsys.readouterr().out) == [f"PicReader:: found {text.count(chr(10))} picture in `{path}'"]


def test_list_failures(write_list, tmp_path, capsys):
    with pytest.raises(KeyError, match="'conf'"):
        imagefeed.PicReader(None, str(tmp_path / "missing.txt"))
    with pytest.raises(FileNotFoundError):
        read(str(tmp_path / "missing.txt"))
    # A list in another encoding than the locale's (UTF-8 here).
    with pytest.raises(UnicodeDecodeError):
        read(write_list("caf\u00e9 1\n".encode("latin-1")))
    with pytest.raises(UnicodeDecodeError):
        read(write_list("a 1\n".encode("utf-16")))
    assert capsys.readouterr().out == ""


def test_parse_list_again_replaces_the_records(write_list, capsys):
    reader = read(write_list("a 1\n"))
    first = reader.pic_list
    reader.list_file = write_list("b 2\nc 3\n", "other.txt")
    reader._parse_list(delimiter=" ")
    assert records(reader) == [("b.jpg", "2"), ("c.jpg", "3")] and first is not reader.pic_list


def test_record():
    row = ["x.jpg", "4"]
    record = imagefeed.PicRecord(row)
    assert record._data is row and (record.sub_path, record.label) == ("x.jpg", "4")
    with pytest.raises(AttributeError):
        record.sub_path = "y"


# ------------------------------------------------------------------- samples

@pytest.fixture
def images(tmp_path, noise_image):
    for i, (w, h) in enumerate([(40, 30), (30, 40), (20, 20)]):
        noise_image(w, h, seed=i, smooth=True).save(tmp_path / f"{i}.png")
    return tmp_path


def test_single_label_targets(images, write_list):
    path = write_list("0.png 1\n1.png 2,7\n2.png cat\n")
    sizes = read(path, root_path=str(images), transform=lambda im: im.size)
    assert [sizes[i] for i in range(2)] == [((40, 30), 1), ((30, 40), 2)]
    with pytest.raises(ValueError):
        sizes[2]
    mapped = read(path, root_path=str(images), transform=lambda im: None, class_to_id_dict={"1": 10, "2": 20})
    assert [mapped[i][1] for i in range(2)] == [10, 20]
    with pytest.raises(KeyError, match="'cat'"):
        mapped[2]
    empty_map = read(path, root_path=str(images), transform=lambda im: None, class_to_id_dict={})
    assert empty_map[0][1] == 1
    assert mapped[-2][1] == 20
    with pytest.raises(IndexError):
        mapped[3]


@pytest.mark.parametrize("label, class_num, expected", [
    ("3,5", 10, [0, 0, 0, 1, 0, 1, 0, 0, 0, 0]),
    ("0", 1, 1.0),
    ("-1", 3, [0, 0, 1]),
    (" 2", 3, [0, 0, 1]),
    ("1,,2", 3, ValueError),
    ("3,", 5, ValueError),
    ("3", 3, IndexError),
    ("0", 0, IndexError),
])
def test_multi_label_targets(images, write_list, label, class_num, expected):
    reader = read(write_list(f"0.png|{label}\n"), delimiter=r"\|", root_path=str(images), transform=lambda im: None,
                  conf={"train_type": "multi_labels", "class_num": class_num})
    if isinstance(expected, type):
        with pytest.raises(expected):
            reader[0]
        return
    target = reader[0][1]
    assert target.dtype == np.float64 and target.shape == np.shape(expected)
    assert target.tolist() == expected


def test_other_train_type_fails_every_sample(images, write_list):
    reader = read(write_list("0.png 1\n"), root_path=str(images), transform=lambda im: None,
                  conf={"train_type": "Single_label"})
    with pytest.raises(ValueError, match="Single_label"):
        reader[0]


def test_meta_and_paths(images, write_list, monkeypatch):
    # Without a root the listed path is opened as it stands (relative to the
    # working directory); the third element is always the listed path.
    (images / "0.jpg").write_bytes((images / "0.png").read_bytes())
    monkeypatch.chdir(images)
    reader = read(write_list("0 1\n"), transform=lambda im: im.size)
    assert reader[0] == ((40, 30), 1)
    reader.set_meta(True)
    assert reader[0] == ((40, 30), 1, "0.jpg")
    rooted = read(write_list("1.png 2\n"), root_path=str(images), transform=lambda im: im.mode, meta=True)
    assert rooted[0] == ("RGB", 2, "1.png")


def test_epoch_and_policy_forwarding(images, write_list):
    calls = []

    class Transform:
        def __call__(self, image):
            return image

        def set_epoch(self, epoch):
            calls.append(("epoch", epoch))
            return "ignored"

        def reset_policy(self, hparams):
            calls.append(("policy", hparams))
            return "ignored"

    reader = read(write_list("0.png 1\n"), root_path=str(images), transform=Transform())
    assert reader.set_epoch(3) is None and reader.reset_policy([0.1]) is None
    assert calls == [("epoch", 3), ("policy", [0.1])]
    bare = read(write_list("0.png 1\n"), root_path=str(images))
    assert bare.reset_policy([0.1]) is None
    with pytest.raises(AttributeError):
        bare.set_epoch(1)
    with pytest.raises(TypeError):
        bare[0]


def test_overrides_are_used(images, write_list):
    class Reader(imagefeed.PicReader):
        def _load_image(self, directory):
            return directory

        def get(self, record):
            return ("got", super().get(record))

    reader = Reader(str(images), write_list("0.png 1\n"), transform=lambda p: os.path.basename(p), conf={})
    assert reader[0] == ("got", ("0.png", 1))


# --------------------------------------------------------------------- cache

@pytest.fixture
def mixed_images(tmp_path, noise_image):
    """Every kind of file the cache meets: JPEG the core decodes, JPEG and
    other files left to Pillow (small and large), and files no decoder reads."""
    d = tmp_path / "img"
    d.mkdir()
    noise_image(61, 47, smooth=True).save(d / "colour.jpg", quality=90)
    noise_image(300, 200, seed=1, smooth=True).save(d / "large.jpg", quality=95, subsampling=0)
    noise_image(33, 70, "L", seed=2, smooth=True).save(d / "grey.jpg")
    noise_image(48, 48, seed=3, smooth=True).save(d / "progressive.jpg", progressive=True)
    noise_image(40, 30, "CMYK", seed=4, smooth=True).save(d / "cmyk.jpg")
    noise_image(256, 256, seed=5, smooth=True).save(d / "exact.jpg")
    noise_image(20, 12, "P", seed=6, smooth=True).save(d / "palette.png")
    Image.fromarray(np.random.default_rng(7).integers(0, 256, (150, 130, 4), dtype=np.uint8)).save(d / "big.png")
    whole = (d / "colour.jpg").read_bytes()
    (d / "truncated.jpg").write_bytes(whole[: len(whole) // 2])
    (d / "garbage.jpg").write_bytes(whole[:200] + b"\x00" * 50 + whole[250:])
    (d / "empty.jpg").write_bytes(b"")
    (d / "text.jpg").write_text("not an image\n")
    (d / "bomb.png").write_bytes(huge_png_header(100_000, 100_000))
    (d / "folder.jpg").mkdir()
    names = ["colour", "large", "grey.jpg", "progressive", "cmyk", "exact", "palette.png", "big.png", "truncated",
             "garbage", "empty", "text", "bomb.png", "folder", "missing", "colour"]
    return d, names


def cache_with_messages(capsys, list_file, root, side):
    reader = read(list_file, root_path=str(root), cache_img=True, scale_size=side)
    out = capsys.readouterr().out.splitlines()
    return reader, out[1:]


def reference_cache(capsys, root, names, side):
    paths = [os.path.join(str(root), n if os.path.splitext(n)[1] else n + ".jpg") for n in names]
    cache = reference.fill_image_cache(paths, side)
    return cache, capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("side", [256, 1, 17])
def test_cache_equals_the_sequential_fill(mixed_images, write_list, capsys, side):
    root, names = mixed_images
    reader, messages = cache_with_messages(capsys, write_list("".join(f"{n} 0\n" for n in names)), root, side)
    expected, expected_messages = reference_cache(capsys, root, names, side)
    assert messages == expected_messages
    assert list(reader.cache_img_buff) == list(expected)
    for key, image in expected.items():
        ours = reader.cache_img_buff[key]
        assert (ours.mode, ours.size) == ("RGB", (side, side))
        assert ours.info == image.info, key
        assert np.array_equal(np.asarray(ours), np.asarray(image)), key
    # Both messages for what no decoder reads, only the first for CMYK,
    # which Pillow reads and the core leaves to it; the file holding no
    # image is not in the cache but still counted.
    failed = [m.split("img_path:")[1].split(" can not")[0] for m in messages]
    assert sorted({os.path.basename(p) for p in failed}) == ["bomb.png", "empty.jpg", "folder.jpg", "missing.jpg",
                                                            "text.jpg"]
    assert len(reader) == len(names)


def test_cache_reads(mixed_images, write_list, capsys):
    root, names = mixed_images
    reader = read(write_list("colour 0\ncolour 1\ntext 2\n"), root_path=str(root), cache_img=True, scale_size=32,
                  transform=lambda im: im)
    capsys.readouterr()
    assert list(reader.cache_img_buff) == [str(root / "colour.jpg")]
    assert reader[0][0] is reader[1][0] is reader.cache_img_buff[str(root / "colour.jpg")]
    assert reader[0][0].size == (32, 32)
    # An image without entry is opened again on every read.
    with pytest.raises(Image.UnidentifiedImageError):
        reader[2]
    uncached = read(write_list("large 0\n"), root_path=str(root), transform=lambda im: im.size)
    assert uncached[0] == ((300, 200), 0) and uncached.cache_img_buff == {}
    # Filling again decodes every record anew.
    reader._get_all_img(scale_size=8)
    assert reader.cache_img_buff[str(root / "colour.jpg")].size == (8, 8)


def test_colour_reader_keeps_pillows_pixel_limit(tmp_path, write_list, capsys, monkeypatch, noise_image):
    # Beyond twice Pillow's pixel limit its open refuses the file (a
    # decompression bomb) and so does OpenCV, which takes what Pillow
    # refused: both messages, no entry. Between once and twice Pillow warns.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)
    noise_image(20, 20, smooth=True).save(tmp_path / "bomb.jpg")
    noise_image(12, 12, smooth=True).save(tmp_path / "warns.jpg")
    with pytest.warns(Image.DecompressionBombWarning):
        reader = read(write_list("bomb 0\nwarns 1\n"), root_path=str(tmp_path), cache_img=True, scale_size=16)
    assert capsys.readouterr().out.splitlines()[1:] == [f"img_path:{tmp_path / 'bomb.jpg'} can not by PILloaded",
                                                        f"img_path:{tmp_path / 'bomb.jpg'} can not by cv2 loaded"]
    assert list(reader.cache_img_buff) == [str(tmp_path / "warns.jpg")]
    with pytest.warns(Image.DecompressionBombWarning):
        warns = Image.open(tmp_path / "warns.jpg").convert("RGB").resize((16, 16))
    assert np.array_equal(np.asarray(reader.cache_img_buff[str(tmp_path / "warns.jpg")]), np.asarray(warns))


@pytest.mark.parametrize("side, limit, limit_when_refused, opencv_decodes", [
    (12, 100, 100, True),      # between once and twice the limit: OpenCV decodes
    (20, 1000, 100, False),    # the limit lowered before OpenCV's turn refuses
    (20, 1000, None, True),    # and lifted, it does not
])
def test_colour_reader_reads_the_pixel_limit_when_used(tmp_path, write_list, capsys, monkeypatch, noise_image,
                                                       side, limit, limit_when_refused, opencv_decodes):
    # Pillow decodes the image but the store of its result fails, which hands
    # the file to OpenCV; the store changes the limit on its way out.
    class Refusing(dict):
        def __setitem__(self, key, value):
            if not getattr(self, "refused", False):
                self.refused = True
                Image.MAX_IMAGE_PIXELS = limit_when_refused
                raise RuntimeError("no room")
            super().__setitem__(key, value)

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", limit)
    noise_image(side, side, smooth=True).save(tmp_path / "a.jpg")
    reader = read(write_list("a 0\n"), root_path=str(tmp_path))
    capsys.readouterr()
    reader.cache_img_buff = Refusing()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        reader._get_all_img(scale_size=8)
    messages = capsys.readouterr().out.splitlines()
    assert messages[0] == f"img_path:{tmp_path / 'a.jpg'} can not by PILloaded"
    assert len(messages) == (1 if opencv_decodes else 2)
    assert list(reader.cache_img_buff) == ([str(tmp_path / "a.jpg")] if opencv_decodes else [])


def test_cache_store_failure_falls_back(mixed_images, write_list, capsys):
    # A store that fails counts as the decoder's failure.
    class Refusing(dict):
        def __setitem__(self, key, value):
            if len(self) == 0 and not getattr(self, "refused", False):
                self.refused = True
                raise RuntimeError("no room")
            super().__setitem__(key, value)

    root, _ = mixed_images
    reader = read(write_list("colour 0\n"), root_path=str(root))
    reader.cache_img_buff = Refusing()
    reader._get_all_img(scale_size=8)
    assert capsys.readouterr().out.splitlines()[1:] == [f"img_path:{root / 'colour.jpg'} can not by PILloaded"]
    assert list(reader.cache_img_buff) == [str(root / "colour.jpg")]


def test_cache_with_odd_scale_sizes(mixed_images, write_list, capsys):
    root, _ = mixed_images
    path = write_list("colour 0\n")
    # A size Pillow and OpenCV refuse: both messages, no entry.
    reader = read(path, root_path=str(root), cache_img=True, scale_size=0)
    assert len(capsys.readouterr().out.splitlines()) == 3 and reader.cache_img_buff == {}
    # A size the core does not decode: Pillow's own result.
    reader = read(path, root_path=str(root), cache_img=True, scale_size=np.int64(9))
    assert reader.cache_img_buff[str(root / "colour.jpg")].size == (9, 9)


def test_cache_fill_ends_on_ctrl_c(tmp_path, write_list, ctrl_c, noise_image):
    # A FIFO is decoded on the calling thread, whose open waits for a writer;
    # Ctrl-C ends the fill instead of passing for a decoding failure.
    noise_image(32, 32, smooth=True).save(tmp_path / "a.jpg")
    os.mkfifo(tmp_path / "fifo.jpg")
    done = threading.Event()

    def writer():
        if not done.wait(10):
            os.close(os.open(tmp_path / "fifo.jpg", os.O_WRONLY))

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        with ctrl_c():
            read(write_list("a 0\nfifo 1\n"), root_path=str(tmp_path), cache_img=True)
    finally:
        done.set()
        thread.join(10)


def progressive_jpeg(width, height, claimed=None):
    """A progressive JPEG (4:4:4) of a smooth width x height image, or one
    whose frame header claims `claimed` pixels a side, so that its data ends
    far too early."""
    data = io.BytesIO()
    Image.linear_gradient("L").resize((width, height)).convert("RGB").save(data, "JPEG", progressive=True,
                                                                          subsampling=0)
    data = bytearray(data.getvalue())
    if claimed is not None:
        at = data.index(b"\xff\xc2")
        data[at + 5:at + 9] = struct.pack(">HH", claimed, claimed)
    return bytes(data)


PEAK_RSS = """if True:
    import contextlib, io, os, resource, sys
    sys.path.insert(0, sys.argv[1])
    import reference
    from vexmora.plimso.readers import imagefeed
    root = sys.argv[2]
    names = [line.split()[0] for line in open(os.path.join(root, "list.txt"))]
    with contextlib.redirect_stdout(io.StringIO()):
        if sys.argv[3] == "sequential":
            reference.fill_image_cache([os.path.join(root, name) for name in names], 64)
        else:
            imagefeed.PicReader(root, os.path.join(root, "list.txt"), cache_img=True, scale_size=64, conf={})
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


@pytest.mark.no_sanitize(reason="starts fresh interpreters and measures their memory")
@pytest.mark.parametrize("width, height, claimed", [
    # Broken streams whose headers claim a large image: the workers stop at
    # the decoder's first warning and leave them to Pillow at once.
    pytest.param(16, 16, 2000, id="claims 2000 x 2000"),
    # Large images the workers decode: one pixel budget across all of them.
    pytest.param(3000, 3000, None, id="3000 x 3000"),
])
def test_cache_fill_needs_no_more_memory_than_the_sequential_fill(tmp_path, width, height, claimed):
    data = progressive_jpeg(width, height, claimed)
    for i in range(8):
        (tmp_path / f"{i}.jpg").write_bytes(data)
    (tmp_path / "list.txt").write_text("".join(f"{i}.jpg 0\n" for i in range(8)))

    def peak_kib(fill):
        run = subprocess.run([sys.executable, "-c", PEAK_RSS, os.path.dirname(reference.__file__), str(tmp_path),
                              fill], capture_output=True, text=True, check=True)
        return int(run.stdout)

    assert peak_kib("parallel") <= peak_kib("sequential") + 48 * 1024


# ----------------------------------------------------------------- pipelines

def test_scale_crop_modes(capsys, noise_image):
    image = noise_image(500, 375, smooth=True)
    crop = imagefeed.scale_crop(224, 256)
    out = capsys.readouterr().out
    assert out == ("t_list:[Resize(size=256, interpolation=bilinear, max_size=None, antialias=None), "
                   "CenterCrop(size=(224, 224)), ToTensor(), "
                   "Normalize(mean=[0.485, 0.456, 0.406], std=[0.229, 0.224, 0.225])]\n")
    tensor = crop(image)
    assert capsys.readouterr().out == ""
    expected = transforms.Compose([transforms.Resize(256), transforms.CenterCrop(224), transforms.ToTensor(),
                                   transforms.Normalize(**STATS)])(image)
    assert tensor.shape == (3, 224, 224) and torch.equal(tensor, expected)
    assert imagefeed.scale_crop(224, mode="no_crop")(image).shape == (3, 224, 298)
    assert imagefeed.scale_crop(224, 256, mode="tta")(image).shape == (3, 224, 224)
    capsys.readouterr()
    for mode, error in [("other", ValueError), (None, ValueError)]:
        with pytest.raises(error, match="unknown mode"):
            imagefeed.scale_crop(224, 256, mode=mode)
    with pytest.raises(TypeError):
        imagefeed.scale_crop(224)
    with pytest.raises(TypeError):
        imagefeed.scale_crop(224, 256, normalize=3)
    assert capsys.readouterr().out == ""


def test_normalisation_statistics():
    flat = Image.new("RGB", (300, 300), (255, 0, 128))
    tensor = imagefeed.inception_preproccess(64)(flat)
    expected = [(v / 255 - m) / s for v, m, s in zip((255, 0, 128), STATS["mean"], STATS["std"])]
    assert tensor.shape == (3, 64, 64)
    assert torch.allclose(tensor[:, 5, 5], torch.tensor(expected))
    own = imagefeed.inception_preproccess(8, normalize={"mean": [0, 0, 0], "std": [1, 1, 1]})(flat)
    assert torch.allclose(own[:, 0, 0], torch.tensor([1.0, 0.0, 128 / 255]))


def test_get_transform_selection(capsys, noise_image):
    def names(pipeline):
        return [type(step).__name__ for step in pipeline.transforms]

    assert names(imagefeed.get_transform(augment=False, mode="crop")) == ["Resize", "CenterCrop", "ToTensor",
                                                                         "Normalize"]
    assert names(imagefeed.get_transform(mode="no_crop", policy="ignored")) == ["Resize", "ToTensor", "Normalize"]
    inception = imagefeed.get_transform(mode="inception", scale_size=512)
    assert names(inception) == ["RandomResizedCrop", "RandomHorizontalFlip", "ToTensor", "Normalize"]
    assert inception(noise_image(500, 375, smooth=True)).shape == (3, 224, 224)
    # The default "normal" is the same training augmentation.
    assert names(imagefeed.get_transform()) == names(inception)
    for mode in ("tta", "other", None):
        with pytest.raises(AssertionError, match="^$"):
            imagefeed.get_transform(mode=mode)
    with pytest.raises(ValueError):
        imagefeed.get_transform(augment=False, mode="normal")
    pba = imagefeed.get_transform(mode="plimso", policy=POLICY, hp_policy_epochs=50, auto_file=None, conf={})
    assert isinstance(pba, imagefeed.PbaAugment) and pba.normalize is STATS
    with pytest.raises(KeyError, match="'policy'"):
        imagefeed.get_transform(mode="plimso", hp_policy_epochs=50)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'normalize'"):
        imagefeed.get_transform(mode="plimso", policy=POLICY, hp_policy_epochs=5, normalize=STATS)
    capsys.readouterr()


@pytest.fixture
def engine(monkeypatch):
    """A recording policy engine in place of PlimsoTransform."""
    made = []

    class Engine:
        def __init__(self, *args, **kwargs):
            self.created = (args, kwargs)
            self.calls, self.seen = [], []
            self.result = None

        @classmethod
        def create(cls, *args, **kwargs):
            made.append(cls(*args, **kwargs))
            return made[-1]

        def apply(self, img):
            self.seen.append(img.size)
            return np.asarray(img) if self.result is None else self.result(img)

        def set_epoch(self, indx):
            self.calls.append(("set_epoch", indx))
            return 1

        def reset_policy(self, new_hparams):
            self.calls.append(("reset_policy", new_hparams))
            return 1

    monkeypatch.setattr(imagefeed, "PlimsoTransform", Engine)
    return made


def test_pba_augment(engine, noise_image):
    pba = imagefeed.PbaAugment(policy="p", hp_policy_epochs=50, auto_file="f", epoch_nums=3, conf={})
    assert engine[0].created == (("p",), {"stage": "search", "train_epochs": 50})
    assert pba.plimso_transform is engine[0] and pba.normalize is STATS
    assert [type(s).__name__ for s in pba.pre_transform.transforms] == ["Resize", "RandomResizedCrop",
                                                                       "RandomHorizontalFlip"]
    image = noise_image(500, 375, smooth=True)
    tensor = pba(image)
    assert engine[0].seen == [(224, 224)] and tensor.shape == (3, 224, 224) and tensor.dtype == torch.float32
    assert pba.set_epoch(7) is None and pba.reset_policy([1]) is None
    assert engine[0].calls == [("set_epoch", 7), ("reset_policy", [1])]

    plain = imagefeed.PbaAugment(input_size=224, pre_transform=False, policy="p", hp_policy_epochs=1)
    assert isinstance(plain.pre_transform, transforms.Resize)
    # Floating-point values from the engine are cast to 8 bits, not rescaled.
    engine[1].result = lambda img: np.full((img.size[1], img.size[0], 3), 300.7)
    first, second = plain(image), plain(image)
    assert engine[1].seen == [(298, 224), (298, 224)] and torch.equal(first, second)
    assert torch.allclose(first[:, 0, 0], torch.tensor([(44 / 255 - m) / s for m, s in zip(STATS["mean"],
                                                                                         STATS["std"])]))
    plain.pre_transform = None
    plain(image)
    assert engine[1].seen[-1] == (500, 375)


def test_pba_augment_keyword_failures(engine):
    with pytest.raises(KeyError, match="'hp_policy_epochs'"):
        imagefeed.PbaAugment(policy="p")
    with pytest.raises(KeyError, match="'policy'"):
        imagefeed.PbaAugment(hp_policy_epochs=1)
    assert engine == []
    with pytest.raises(TypeError):
        imagefeed.PbaAugment(normalize=3, policy="p", hp_policy_epochs=1)


# --------------------------------------------------------- class map, loaders

@pytest.mark.parametrize("text, expected", [
    ("0:cat\n1:dog\n", {"cat": 0, "dog": 1}),
    ("0:cat\n0:dog", {"cat": 0, "dog": 0}),
    (" 2 : cat\n-3:\n", {" cat": 2, "": -3}),
    ("5:cat:old\n", {"cat": 5}),
    ("", {}),
    ("0:cat\n\n", (ValueError, "line 1: format should be 'class_id:class_name'")),
    ("0:cat\n  \t\n", (ValueError, "line 1: format should be 'class_id:class_name'")),
    ("x:cat\n", (ValueError, "line 0: malformed class ID: invalid literal for int() with base 10: 'x'")),
    ("0:cat\n1:dog\n2:cat\n", (ValueError, "line 2: duplicate class name: 'cat'")),
])
def test_read_classes(tmp_path, text, expected):
    path = tmp_path / "label_list.txt"
    path.write_text(text)
    if isinstance(expected, dict):
        result = imagefeed._read_classes(str(path))
        assert result == expected and list(result) == list(expected)
        return
    kind, message = expected
    with pytest.raises(kind) as error:
        imagefeed._read_classes(path)
    assert str(error.value) == message
    assert error.value.__cause__ is None and error.value.__suppress_context__ == ("duplicate" not in message)


def test_parse():
    assert imagefeed._parse("7", int, "x {}") == 7
    with pytest.raises(ValueError) as error:
        imagefeed._parse(value="q", function=float, fmt="bad: {}")
    assert str(error.value) == "bad: could not convert string to float: 'q'"
    assert error.value.__cause__ is None and error.value.__suppress_context__
    with pytest.raises(TypeError, match="NoneType"):
        imagefeed._parse(None, int, "bad: {}")


@pytest.fixture
def roots(tmp_path, noise_image):
    train, val = tmp_path / "train", tmp_path / "val"
    for root in (train, val):
        root.mkdir()
        noise_image(40, 30, smooth=True).save(root / "a.jpg")
    (train / "list.txt").write_text("a 0\na 1\n")
    (val / "list.txt").write_text("a 1\n")
    (train / "names.txt").write_text("a cat\na dog\n")
    (val / "names.txt").write_text("a dog\n")
    return train, val


def loaders(train, val, lists="list.txt", **kwargs):
    arguments = dict(input_size=224, scale_size=256, train_data_root=str(train), val_data_root=str(val),
                     train_list=str(train / lists), val_list=str(val / lists), conf={})
    arguments.update(kwargs)
    return imagefeed.get_loaders(**arguments)


def test_loaders_and_class_maps(roots, monkeypatch, capsys):
    train, val = roots
    (val / "label_list.txt").write_text("0:cat\n1:dog\n")
    train_loader, val_loader = loaders(train, val, "names.txt", use_class_map=True, workers=0, val_batch_size=4)
    assert train_loader.dataset.class_to_id_dict == {"cat": 0, "dog": 1}
    assert train_loader.dataset.class_to_id_dict is val_loader.dataset.class_to_id_dict
    assert (val_loader.batch_size, val_loader.num_workers, val_loader.pin_memory) == (4, 0, True)
    assert isinstance(val_loader.sampler, torch.utils.data.SequentialSampler)
    assert isinstance(train_loader.sampler, torch.utils.data.RandomSampler) and train_loader.batch_size == 16
    images, targets = next(iter(val_loader))
    assert images.shape == (1, 3, 224, 224) and targets.tolist() == [1]
    (train / "label_list.txt").write_text("0:dog\n1:cat\n")
    assert loaders(train, val, "names.txt", use_class_map=True)[0].dataset.class_to_id_dict == {"dog": 0, "cat": 1}
    # Without the class map, labels must be integers.
    plain = loaders(train, val, "names.txt")[1].dataset
    assert plain.class_to_id_dict == {}
    with pytest.raises(ValueError):
        plain[0]
    # Empty roots: the class map of the working directory.
    monkeypatch.chdir(train)
    (train / "label_list.txt").write_text("7:dog\n")
    _, val_loader = imagefeed.get_loaders(224, 256, val_list=str(val / "names.txt"), is_train=False,
                                          use_class_map=True, conf={})
    assert val_loader.dataset.class_to_id_dict == {"dog": 7}
    capsys.readouterr()


def test_loader_checks_in_order(roots, tmp_path, capsys):
    train, val = roots
    with pytest.raises(AssertionError, match="^$"):
        imagefeed.get_loaders(224, 256, train_data_root=str(tmp_path), val_data_root=str(tmp_path),
                              use_class_map=True, conf={})
    with pytest.raises(AssertionError, match="^val_list: is not exist$"):
        imagefeed.get_loaders(224, 256, conf={})
    with pytest.raises(AssertionError, match="^val_list:None is not exist$"):
        imagefeed.get_loaders(224, 256, val_list=None, conf={})
    assert capsys.readouterr().out == ""
    with pytest.raises(AssertionError, match="^train_list:None is not exist$"):
        loaders(train, val, train_list=None)
    assert found_lines(capsys.readouterr().out) == [f"PicReader:: found 1 picture in `{val / 'list.txt'}'"]
    # The default empty train_list passes that check and fails when read.
    with pytest.raises(FileNotFoundError):
        loaders(train, val, train_list="")
    train_loader, val_loader = loaders(train, val, train_list=None, is_train=False, transform_mode="bad")
    assert train_loader is None and len(val_loader.dataset) == 1
    with pytest.raises(KeyError, match="'conf'"):
        imagefeed.get_loaders(224, 256, val_list=str(val / "list.txt"))
    for keyword in ("mode", "auto_file", "root_path", "list_file", "transform", "class_to_id_dict"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{keyword}'"):
            loaders(train, val, **{keyword: None})
    capsys.readouterr()


def test_loader_keywords_reach_their_calls(roots, monkeypatch, capsys):
    train, val = roots
    calls = []
    real = imagefeed.get_transform

    def recording(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(imagefeed, "get_transform", recording)
    train_loader, _ = loaders(train, val, augment=False, transform_mode="crop", delimiter=" ", meta=True,
                              plimso_file="f.json", hp_policy_epochs=9, epoch_nums=2, conf={"class_num": 3})
    assert calls[0] == {"augment": False, "input_size": 224, "scale_size": 256, "mode": "crop"}
    assert calls[1] == {"mode": "crop", "auto_file": "f.json", "hp_policy_epochs": 9, "epoch_nums": 2,
                        "input_size": 224, "scale_size": 256, "augment": False, "delimiter": " ", "meta": True,
                        "conf": {"class_num": 3}}
    assert train_loader.dataset.meta is True and train_loader.dataset.class_num == 3
    capsys.readouterr()


@pytest.mark.parametrize("workers", [
    0, pytest.param(2, marks=pytest.mark.no_sanitize(
        "the loader forks its workers while PyTorch's OpenMP threads run, and the sanitizer's allocator, whose "
        "locks a fork copies as they stand, can then deadlock the children"))])
def test_policy_pipeline_end_to_end(roots, capsys, workers):
    train, val = roots
    (train / "list.txt").write_text("".join(f"a {i % 3}\n" for i in range(6)))
    train_loader, val_loader = loaders(train, val, input_size=32, scale_size=40, workers=workers, train_batch_size=3,
                                       transform_mode="plimso", policy=dict(POLICY), hp_policy_epochs=4,
                                       cache_img=True)
    reader = train_loader.dataset
    assert isinstance(reader.transform, imagefeed.PbaAugment)
    assert list(reader.cache_img_buff) == [str(train / "a.jpg")]
    for epoch in range(2):
        reader.set_epoch(epoch)
        batches = list(train_loader)
        assert [b[0].shape for b in batches] == [(3, 3, 32, 32)] * 2
        assert sorted(t for b in batches for t in b[1].tolist()) == [0, 0, 1, 1, 2, 2]
    reader.reset_policy([1.0, 0.5, 0.0, 0.0])
    assert reader.transform.plimso_transform.steps[0][1] == 1.0
    assert next(iter(val_loader))[0].shape == (1, 3, 32, 32)
    capsys.readouterr()


def test_jpeg_files_are_decoded_by_the_core(mixed_images, write_list, capsys, monkeypatch):
    # Pillow reads the header of a JPEG file the core decoded, never its
    # data; it decodes those the core leaves to it (CMYK, truncated, corrupt).
    from PIL import JpegImagePlugin
    loaded = []
    real_load = JpegImagePlugin.JpegImageFile.load

    def load(self):
        loaded.append(os.path.basename(self.filename))
        return real_load(self)

    monkeypatch.setattr(JpegImagePlugin.JpegImageFile, "load", load)
    root, _ = mixed_images
    names = ["colour", "large", "grey", "progressive", "exact", "cmyk", "truncated", "garbage"]
    read(write_list("".join(f"{n} 0\n" for n in names)), root_path=str(root), cache_img=True)
    assert sorted(set(loaded)) == ["cmyk.jpg", "garbage.jpg", "truncated.jpg"]


BOMB_FILL = """if True:
    import contextlib, io, os, resource, sys
    from vexmora.plimso.readers import imagefeed
    root = sys.argv[1]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with contextlib.redirect_stdout(io.StringIO()) as out:
        reader = imagefeed.PicReader(root, os.path.join(root, "list.txt"), cache_img=True, conf={})
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(repr((out.getvalue().splitlines()[1:], list(reader.cache_img_buff), grown)))
"""


@pytest.mark.no_sanitize(reason="decompresses a large image header and measures a fresh interpreter's memory")
def test_decompression_bomb_is_decoded_by_neither_library(tmp_path):
    # 14000 x 14000 grey pixels of zeros in under a megabyte, beyond twice
    # Pillow's default limit: OpenCV would decode them as colour (560 MB).
    side = 14000
    packer = zlib.compressobj(1)
    data = b"".join(packer.compress(b"\0" * (side + 1) * 1000) for _ in range(side // 1000)) + packer.flush()
    (tmp_path / "bomb.png").write_bytes(huge_png_header(side, side, colour=0, data=data))
    (tmp_path / "list.txt").write_text("bomb.png 0\n")
    run = subprocess.run([sys.executable, "-c", BOMB_FILL, str(tmp_path)], capture_output=True, text=True, check=True)
    messages, entries, grown_kib = ast.literal_eval(run.stdout)
    path = tmp_path / "bomb.png"
    assert messages == [f"img_path:{path} can not by PILloaded", f"img_path:{path} can not by cv2 loaded"]
    assert entries == [] and grown_kib < 64 * 1024
