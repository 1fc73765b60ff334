import random
import subprocess
import sys

import cv2
import numpy as np
import pytest
from PIL import Image

import reference
from vexmora.plimso.transform.ops import aug_utils, dropout_rotate, pixelops


def pixels(image):
    return np.asarray(image)


@pytest.fixture
def fresh_cutout(monkeypatch):
    """A new cutout operation whose transform object the test can see."""
    made = []

    class Recording(pixelops.CoarseDropoutOverride):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(pixelops, "CoarseDropoutOverride", Recording)
    impl = pixelops.cutout_albumentations()
    return impl, made[0]


@pytest.fixture
def fresh_rotate(monkeypatch):
    """A new rotation operation recording the angles it hands to its transform."""
    made, angles = [], []

    class Recording(dropout_rotate.Rotate):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

        def apply(self, img, angle):
            angles.append(angle)
            return super().apply(img, angle)

    monkeypatch.setattr(pixelops, "Rotate", Recording)
    impl = pixelops.rotate_albumentations()
    return impl, made[0], angles


# ------------------------------------------------------------- module objects

def test_module_objects():
    assert isinstance(pixelops.cutout, aug_utils.TransformT) and pixelops.cutout.name == "Cutout"
    assert isinstance(pixelops.rotate, aug_utils.TransformT) and pixelops.rotate.name == "Rotate"
    assert pixelops.int_parameter is aug_utils.int_parameter
    assert pixelops.CoarseDropoutOverride.__doc__ == "CoarseDropoutOverride"
    assert issubclass(pixelops.CoarseDropoutOverride, dropout_rotate.CoarseDropout)
    assert "# always apply , prob depend by total schedule" in pixelops.rotate_albumentations.__doc__


def test_transform_settings(fresh_cutout, fresh_rotate):
    _, dropout = fresh_cutout
    assert (dropout.max_holes, dropout.min_holes, dropout.always_apply) == (2, 1, True)
    assert (dropout.min_height, dropout.max_height, dropout.fill_value, dropout.p) == (8, 8, 0, 0.5)
    _, rotation, _ = fresh_rotate
    assert (rotation.limit, rotation.border_mode, rotation.always_apply) == (30, cv2.BORDER_CONSTANT, True)
    assert rotation.value is None


@pytest.mark.parametrize("width, height, bounds", [
    (640, 480, (120, 160)),   # (height bound, width bound)
    (50, 60, (16, 16)),
    (224, 224, (56, 56)),
    (68, 67, (16, 17)),
    (101, 101, (25, 25)),
])
def test_hole_side_bounds(monkeypatch, width, height, bounds, noise_image):
    calls = []
    monkeypatch.setattr(pixelops, "int_parameter", lambda level, maxval: calls.append((level, maxval)) or 0)
    image = noise_image(width, height)
    assert pixelops.cutout.xform(image, 7) is image
    assert calls == [(7, bounds[0]), (7, bounds[1])]


# --------------------------------------------------------------------- cutout

def test_cutout_fills_one_or_two_holes_of_the_set_size_and_nothing_else(noise_image):
    # 100 x 80 at level 7: holes of int(7 * 20 / 10) = 14 rows by int(7 * 25 / 10) = 17 columns
    image = noise_image(100, 80)
    counts = set()
    for seed in range(60):
        random.seed(seed)
        out = pixels(pixelops.cutout.xform(image, 7, replace=(200, 0, 0)))
        random.seed(seed)
        holes = reference.dropout_holes(pixels(image), 1, 2, 14, 14, 17, 17)
        counts.add(len(holes))
        mask = np.zeros((80, 100), bool)
        for x1, y1, x2, y2 in holes:
            assert (x2 - x1, y2 - y1) == (17, 14)
            mask[y1:y2, x1:x2] = True
        assert (out[mask] == 200).all()
        assert (out[~mask] == pixels(image)[~mask]).all()
    assert counts == {1, 2}


def test_fill_level_for_cutout_whole_colour_for_rotation():
    image = Image.new("RGB", (64, 64), (10, 20, 30))
    random.seed(3)
    out = pixels(pixelops.cutout.xform(image, 10, replace=(0, 255, 255)))
    assert {tuple(p) for p in out.reshape(-1, 3)} == {(10, 20, 30), (0, 0, 0)}
    out = pixels(pixelops.rotate.xform(image, 10, replace=(0, 255, 255)))
    assert tuple(out[0, 0]) == (0, 255, 255) and tuple(out[32, 32]) == (10, 20, 30)


def test_early_return_keeps_the_input_and_sets_only_the_fill(fresh_cutout, noise_image):
    impl, dropout = fresh_cutout
    grey = noise_image(40, 40, "L")
    assert impl(grey, 5).mode == "RGB"
    assert (dropout.min_height, dropout.max_width, dropout.fill_value) == (8, 8, 128)
    assert impl(grey, 0, replace=(7, 1, 1)) is grey
    assert grey.mode == "L"
    assert (dropout.min_height, dropout.max_height, dropout.min_width, dropout.max_width) == (8, 8, 8, 8)
    assert dropout.fill_value == 7


@pytest.mark.parametrize("reset, message, after", [
    ((0, 5), "min_height:0, max_height:0", (0, 0, 5, 5)),
    ((5, 0), "min_width:0, max_width:0", (5, 5, 0, 0)),
    ((-1, 3), "min_height:-1, max_height:-1", (-1, -1, 3, 3)),
])
def test_reset_param_checks_both_pairs(reset, message, after):
    dropout = pixelops.CoarseDropoutOverride(max_holes=2, min_holes=1, always_apply=True)
    with pytest.raises(AssertionError) as failure:
        dropout.reset_param(*reset)
    assert str(failure.value) == message
    assert (dropout.min_height, dropout.max_height, dropout.min_width, dropout.max_width) == after
    dropout.reset_param(3, 4)
    assert (dropout.min_height, dropout.max_height, dropout.min_width, dropout.max_width) == (3, 3, 4, 4)


# ------------------------------------------------------------------- rotation

@pytest.mark.parametrize("draw, angle", [(0.5, 15), (0.5000001, -15), (0.0, 15), (0.99, -15)])
def test_rotation_sign_draw(monkeypatch, fresh_rotate, draw, angle, noise_image):
    impl, rotation, angles = fresh_rotate
    monkeypatch.setattr(random, "random", lambda: draw)
    image = noise_image(50, 40)
    out = impl(image, 5, replace=(1, 2, 3))
    assert angles == [angle] and rotation.value == (1, 2, 3)
    expected = reference.rotate_array(pixels(image), angle, cv2.BORDER_CONSTANT, (1, 2, 3))
    assert (pixels(out) == expected).all()


def test_rotation_of_zero_degrees_still_returns_a_new_rgb_image(monkeypatch, noise_image):
    image = noise_image(20, 10)
    out = pixelops.rotate.xform(image, 0)
    assert out is not image and out.mode == "RGB" and (pixels(out) == pixels(image)).all()


# ------------------------------------------------------------ grey and arrays

def test_grey_and_array_inputs(noise_image):
    grey = noise_image(48, 32, "L")
    random.seed(5)
    cut = pixelops.cutout.xform(grey, 10)
    random.seed(5)
    turned = pixelops.rotate.xform(grey, 10)
    for out in (cut, turned):
        assert out.mode == "RGB" and out.size == (48, 32)
        rgb = pixels(out)
        assert (rgb[..., 0] == rgb[..., 1]).all() and (rgb[..., 0] == rgb[..., 2]).all()
    assert (pixels(cut)[..., 0] == 128).sum() >= 8 * 12

    colour = noise_image(30, 20)
    random.seed(9)
    from_array = pixelops.rotate.xform(pixels(colour), 8)
    random.seed(9)
    from_image = pixelops.rotate.xform(colour, 8)
    assert isinstance(from_array, Image.Image) and from_array.mode == "RGB"
    assert (pixels(from_array) == pixels(from_image)).all()

    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        pixelops.cutout.xform(pixels(colour), 5)


# ------------------------------------------------------- the same as reference

def test_one_seed_reproduces_an_epoch_equal_to_the_reference(noise_image):
    images = [noise_image(224, 224, seed=s) for s in range(3)] + [noise_image(37, 61, "L", seed=7),
                                                                   noise_image(9, 5, seed=8)]

    def epoch(cutout, rotate):
        steps = [cutout.pil_transformer(0.8, 6), rotate.pil_transformer(0.7, 9),
                 cutout.pil_transformer(0.5, 10), rotate.pil_transformer(0.5, 3)]
        out = []
        for image in images:
            for step in steps:
                image = step(image)
            out.append(pixels(image).copy())
        return out

    random.seed(2024)
    first = epoch(pixelops.cutout, pixelops.rotate)
    random.seed(2024)
    again = epoch(pixelops.cutout, pixelops.rotate)
    random.seed(2024)
    expected = epoch(aug_utils.TransformT("Cutout", reference.cutout), aug_utils.TransformT("Rotate", reference.rotate))
    for ours, twice, ref in zip(first, again, expected):
        assert ours.shape == ref.shape
        assert (ours == twice).all() and (ours == ref).all()


# ------------------------------------------------------------ aug_utils wiring

def test_aug_utils_stand_in():
    assert aug_utils.PARAMETER_MAX == 10
    assert aug_utils.int_parameter(5, 56) == 28 and aug_utils.int_parameter(9.9, 16) == 15
    assert aug_utils.float_parameter(3, 30) == 9.0
    op = aug_utils.TransformT("Twice", lambda image, level: image * level)
    assert (op.name, op.pil_transformer(1.0, 2)(21)) == ("Twice", 42)
    assert op.pil_transformer(0.0, 2)(21) == 21


@pytest.mark.no_sanitize(reason="starts a fresh interpreter")
def test_a_replaced_aug_utils_is_the_one_used():
    code = """if True:
        import sys, types, random
        fake = types.ModuleType("vexmora.plimso.transform.ops.aug_utils")
        made = []
        class TransformT:
            def __init__(self, name, xform):
                self.name, self.xform = name, xform
                made.append(name)
        fake.TransformT = TransformT
        fake.int_parameter = lambda level, maxval: 3
        fake.float_parameter = lambda level, maxval: 0.0
        fake.PARAMETER_MAX = 99
        sys.modules[fake.__name__] = fake
        from vexmora.plimso.transform.ops import pixelops
        from PIL import Image
        import numpy as np
        assert made == ["Cutout", "Rotate"] and pixelops.TransformT is TransformT
        assert pixelops.PARAMETER_MAX == 99
        random.seed(1)
        out = np.asarray(pixelops.cutout.xform(Image.new("RGB", (50, 50), (9, 9, 9)), 5))
        print(int((out[..., 0] == 128).sum()))
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert 9 <= int(out) <= 18  # one or two 3 x 3 holes, which may overlap


@pytest.mark.no_sanitize(reason="starts a fresh interpreter")
def test_load_fails_without_a_name_of_aug_utils():
    code = ("import sys, types\n"
            "fake = types.ModuleType('vexmora.plimso.transform.ops.aug_utils')\n"
            "fake.TransformT = fake.int_parameter = fake.float_parameter = object\n"
            "sys.modules[fake.__name__] = fake\n"
            "try:\n    import vexmora.plimso.transform.ops.pixelops\n"
            "except ImportError as e:\n    print('PARAMETER_MAX' in str(e) or 'PARAMETER_MAX' in str(e.__cause__))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"


# ----------------------------------------------------------------- bad inputs

@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "RGBA", "P", "1", "I;16", "I", "F", "CMYK"])
def test_every_image_mode_gives_rgb_or_a_clear_error(mode, noise_image):
    image = noise_image(33, 21, mode)
    for op in (pixelops.cutout, pixelops.rotate):
        random.seed(11)
        if mode == "I" and op is pixelops.rotate:
            with pytest.raises(TypeError, match="int32"):
                op.xform(image, 6)
            continue
        out = op.xform(image, 6)
        assert out.mode == "RGB" and out.size == (33, 21)
        if mode in ("P", "1", "CMYK"):
            # the colours the image shows, not its palette indices or raw bands
            random.seed(11)
            assert (pixels(out) == pixels(op.xform(image.convert("RGB"), 6))).all()


def test_sixteen_bit_levels_are_clipped_not_wrapped():
    image = Image.new("I;16", (20, 20))
    image.putpixel((0, 0), 256)
    image.putpixel((1, 0), 1000)
    image.putpixel((2, 0), 200)
    random.seed(0)
    out = pixels(pixelops.rotate.xform(image, 0))
    assert list(out[0, :3, 0]) == [255, 255, 200]


@pytest.mark.parametrize("size", [(1, 1), (10, 10), (3, 40)])
def test_holes_larger_than_the_image_are_cut_to_it(size):
    # level 10 asks for 16 x 16 holes
    image = Image.new("RGB", size, (1, 2, 3))
    random.seed(4)
    out = pixels(pixelops.cutout.xform(image, 10, replace=(77, 0, 0)))
    width, height = size
    filled = out[..., 0] == 77
    assert filled.sum(axis=1).max() == min(width, 16) and filled.sum(axis=0).max() == min(height, 16)


def test_failures_of_the_parts_reach_the_caller(monkeypatch, noise_image):
    with pytest.raises(IndexError):
        pixelops.cutout.xform(noise_image(20, 20), 5, replace=())

    class NoHoles(pixelops.CoarseDropoutOverride):
        def get_params_dependent_on_targets(self, params):
            return {}

    monkeypatch.setattr(pixelops, "CoarseDropoutOverride", NoHoles)
    with pytest.raises(KeyError, match="holes"):
        pixelops.cutout_albumentations()(noise_image(20, 20), 5)

    def failing(level, maxval):
        raise ZeroDivisionError("level")

    monkeypatch.setattr(pixelops, "int_parameter", failing)
    with pytest.raises(ZeroDivisionError, match="level"):
        pixelops.rotate.xform(noise_image(20, 20), 5)


def test_non_contiguous_arrays(noise_image):
    array = pixels(noise_image(40, 30)).copy()
    flipped = array[:, ::-1]
    dropout = dropout_rotate.CoarseDropout()
    holes = [(3, 4, 20, 9)]
    assert (dropout.apply(flipped, fill_value=9, holes=holes)
            == dropout.apply(np.ascontiguousarray(flipped), fill_value=9, holes=holes)).all()
    big_endian = pixels(noise_image(40, 30, "L")).astype(">u2")
    assert (dropout.apply(big_endian, fill_value=9, holes=holes)
            == dropout.apply(big_endian.astype(np.uint16), fill_value=9, holes=holes)).all()
    random.seed(2)
    a = pixelops.rotate.xform(flipped, 7)
    random.seed(2)
    b = pixelops.rotate.xform(np.ascontiguousarray(flipped), 7)
    assert (pixels(a) == pixels(b)).all()


# --------------------------------------------------------- the two transforms

def test_coarse_dropout_draws_in_order_and_fills_a_copy(monkeypatch):
    dropout = dropout_rotate.CoarseDropout(max_holes=3, max_height=5, max_width=6, min_height=2)
    assert (dropout.min_holes, dropout.min_height, dropout.min_width, dropout.fill_value) == (3, 2, 6, 0)
    dropout.min_holes = 2
    draws = []
    answers = iter([2, 4, 6, 1, 3, 2, 20, 0, 0])  # the second hole is wider than the image

    def randint(a, b):
        draws.append((a, b))
        return next(answers)

    monkeypatch.setattr(random, "randint", randint)
    array = np.arange(10 * 12 * 3, dtype=np.uint8).reshape(10, 12, 3)
    params = dropout.get_params_dependent_on_targets({"image": array})
    assert draws == [(2, 3), (2, 5), (6, 6), (0, 6), (0, 6), (2, 5), (6, 6), (0, 8), (0, 0)]
    assert params == {"holes": [(3, 1, 9, 5), (0, 0, 12, 2)]}

    out = dropout.apply(array, fill_value=7.9, holes=params["holes"] + [(-3, 8, 2, 40)])
    assert out is not array and array[1, 3, 0] != 7
    expected = array.copy()
    for x1, y1, x2, y2 in params["holes"] + [(0, 8, 2, 10)]:
        expected[y1:y2, x1:x2] = 7
    assert (out == expected).all()


@pytest.mark.parametrize("dtype, fill, expected", [
    (np.uint8, 300, 255), (np.uint8, -5, 0), (np.uint8, 127.9, 127), (np.int16, -7.9, -7),
    (np.float32, 0.25, 0.25), (np.uint16, 2 ** 70, 65535), (np.float64, float("nan"), None),
    # just past the largest float: rounded to it, infinite only from halfway to 2**128 on
    (np.float32, float(np.finfo(np.float32).max) * (1 + 2 ** -30), np.finfo(np.float32).max),
    (np.float32, 2.0 ** 128 - 2.0 ** 103, np.inf),
])
def test_coarse_dropout_fill_levels(dtype, fill, expected):
    dropout = dropout_rotate.CoarseDropout()
    out = dropout.apply(np.zeros((4, 4), dtype), fill_value=fill, holes=[(0, 0, 2, 2)])
    assert out.dtype == dtype
    if expected is None:
        assert np.isnan(out[0, 0]) and out[3, 3] == 0
    else:
        assert out[1, 1] == expected and out[3, 3] == 0


def test_coarse_dropout_refuses_what_it_cannot_fill():
    dropout = dropout_rotate.CoarseDropout()
    with pytest.raises(TypeError):
        dropout.apply(np.zeros((4, 4)), fill_value="grey", holes=[])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        dropout.apply(np.zeros((4, 4)), fill_value=1, holes=[(0, 0, 1)])
    with pytest.raises(ValueError, match=r"\(4,\)"):
        dropout.apply(np.zeros(4), fill_value=1, holes=[])
    with pytest.raises(TypeError, match="complex"):
        dropout.apply(np.zeros((4, 4), complex), fill_value=1, holes=[])
    with pytest.raises(ValueError, match="empty range"):
        dropout_rotate.CoarseDropout(max_holes=1, min_holes=2).get_params_dependent_on_targets(
            {"image": np.zeros((4, 4))})


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.float32, np.float64])
@pytest.mark.parametrize("channels", [None, 3, 4])
def test_rotate_matches_opencv(dtype, channels):
    rng = np.random.default_rng(int(np.dtype(dtype).itemsize) * 10 + (channels or 1))
    shape = (45, 61) if channels is None else (45, 61, channels)
    array = (rng.random(shape) * 250).astype(dtype)
    for border in (cv2.BORDER_CONSTANT, cv2.BORDER_REPLICATE, cv2.BORDER_REFLECT, cv2.BORDER_WRAP,
                   cv2.BORDER_REFLECT_101):
        for value in (None, (200, 100.5, 3, 1), (4e9, 2147483647.5, 2147483647.4, -4e9)):
            rotation = dropout_rotate.Rotate(border_mode=border, value=value)
            for angle in (-30, 7.25, 90):
                out = rotation.apply(array, angle=angle)
                expected = reference.rotate_array(array, angle, border, value)
                assert out.dtype == dtype and out.shape == shape
                assert (out == expected).all(), (border, value, angle)


def test_rotate_small_images_match_opencv():
    # every size up to 9 x 9: the vector kernel's edge cases, read from
    # arrays of exactly their size (the sanitizer run sees any overread)
    rng = np.random.default_rng(5)
    rotation = dropout_rotate.Rotate(border_mode=cv2.BORDER_REFLECT_101)
    for height in range(1, 10):
        for width in range(1, 10):
            for channels in (3, 4):
                array = rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
                for angle in (-23, 5):
                    assert (rotation.apply(array, angle=angle) == reference.rotate_array(array, angle)).all()


def test_rotate_refuses_what_it_cannot_rotate():
    rotation = dropout_rotate.Rotate()
    assert (rotation.limit, rotation.border_mode, rotation.value, rotation.p) == (90, cv2.BORDER_REFLECT_101, None, 0.5)
    with pytest.raises(TypeError, match="int32"):
        rotation.apply(np.zeros((4, 4), np.int32), angle=5)
    with pytest.raises(ValueError, match="1 to 4 channels"):
        rotation.apply(np.zeros((4, 4, 5), np.uint8), angle=5)
    with pytest.raises(ValueError, match="finite"):
        rotation.apply(np.zeros((4, 4), np.uint8), angle=float("nan"))
    rotation.border_mode = 7
    with pytest.raises(ValueError, match="border_mode"):
        rotation.apply(np.zeros((4, 4), np.uint8), angle=5)
    rotation.border_mode = cv2.BORDER_CONSTANT
    rotation.value = 9
    assert (rotation.apply(np.zeros((1, 1, 3), np.uint8), angle=45) >= 0).all()
    assert rotation.apply(np.zeros((0, 5), np.uint8), angle=5).shape == (0, 5)
