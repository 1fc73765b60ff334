// The policy-augment transform PbaAugment of the imagefeed module: the
// pre-transform steps, the policy engine's apply, a cast to 8-bit and the
// tensor steps.
//
// A call computes what the steps the constructor built compute, without
// running them: the resize, random resized crop and flip in the core on the
// image's own pixels (the crop box and the flip drawn with the tensor
// library's calls of the crop and flip steps, in their order, so that its
// seed gives the same crops and flips), and the tensor conversion and the
// normalisation straight into the output tensor. The engine still receives
// an image of the image library and its array still goes through astype.
// This holds only while the attributes hold those very steps, with the
// settings the core computes, and for 8-bit colour or grey images and 8-bit
// arrays; anything else (a replaced step, a changed setting, another kind of
// image or array) runs the steps as they are; augment_steps.cpp tells which
// steps are the constructor's.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "vexmora/plimso/readers/imagefeed/augment_steps.hpp"

namespace core = plimso::core;
namespace transform = plimso::core::transform;

namespace plimso::imagefeed {

namespace {

// Interned texts of the names used on every image: the transform's, the
// steps' and the libraries'.
struct Names {
    PyObject *pre_transform = ph::interned("pre_transform"), *post_transform = ph::interned("post_transform"),
             *plimso_transform = ph::interned("plimso_transform"), *apply = ph::interned("apply"),
             *astype = ph::interned("astype"), *uint8 = ph::interned("uint8"),
             *set_epoch = ph::interned("set_epoch"), *reset_policy = ph::interned("reset_policy"),
             *size = ph::interned("size"), *mean = ph::interned("mean"), *std = ph::interned("std"),
             *inplace = ph::interned("inplace"), *mode = ph::interned("mode"), *im = ph::interned("im"),
             *info = ph::interned("info"), *copy = ph::interned("copy"), *empty = ph::interned("empty"),
             *uniform_ = ph::interned("uniform_"), *exp = ph::interned("exp"), *randint = ph::interned("randint"),
             *rand = ph::interned("rand"), *item = ph::interned("item"), *data_ptr = ph::interned("data_ptr"),
             *get_default_dtype = ph::interned("get_default_dtype");
};

// Whether the tensor library makes float32 tensors by default, as the
// conversion step and the crop's draws assume.
bool float32_default() {
    const Names& s = ph::names<Names>();
    return attr(native->torch, s.get_default_dtype)().ptr() == native->float32.ptr();
}

// The crop and flip steps' draws, made with the tensor library's own calls;
// an error of one is kept and raised again once the core has returned.
class TorchDraws final : public transform::TrainDraws {
public:
    void rethrow_pending() { kept_.rethrow(); }

    // torch.empty(1).uniform_(from, to).item()
    core::Result<double> uniform(double from, double to) override {
        return answer([&] { return as_double(item(uniform_tensor(from, to))); });
    }
    // torch.exp(torch.empty(1).uniform_(from, to)).item()
    core::Result<double> exp_uniform(double from, double to) override {
        return answer([&] { return as_double(item(attr(torch(), names_.exp)(uniform_tensor(from, to)))); });
    }
    // torch.randint(0, count, size=(1,)).item()
    core::Result<std::int64_t> below(std::int64_t count) override {
        return answer([&]() -> core::Result<std::int64_t> {
            py::object drawn = attr(torch(), names_.randint)(0, count, py::arg("size") = py::make_tuple(1));
            return item(drawn).cast<std::int64_t>();
        });
    }
    // torch.rand(1).item()
    core::Result<double> unit() override {
        return answer([&] { return as_double(item(attr(torch(), names_.rand)(1))); });
    }

private:
    static py::handle torch() { return native->torch; }
    py::object item(const py::object& tensor) const { return attr(tensor, names_.item)(); }
    py::object uniform_tensor(double from, double to) const {
        return attr(attr(torch(), names_.empty)(1), names_.uniform_)(from, to);
    }
    static core::Result<double> as_double(const py::object& value) { return ph::as_double(value); }

    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        return kept_.answer(std::forward<F>(f));
    }

    const Names& names_ = ph::names<Names>();
    ph::KeptError kept_;
};

// The pre-transform's result for img, computed by the core: a new image of
// the image library. Nothing, before any draw, for an image the core does
// not compute (not an 8-bit colour or grey image of the library, or sizes
// out of its range).
py::object pre_result(const PreSteps& steps, py::handle img) {
    const Names& s = ph::names<Names>();
    if (!is_type(img, native->image_class)) return {};
    py::object mode = attr(img, s.mode);
    int pixel_bytes = 0;
    if (ph::equals(mode, "RGB")) pixel_bytes = 4;
    if (ph::equals(mode, "L")) pixel_bytes = 1;
    if (pixel_bytes == 0 || attr(img, s.im).is_none()) return {};
    auto [width, height] = ph::unpack<2>(attr(img, s.size));
    const transform::Size in{side_of(height), side_of(width)};
    if (in.height == 0 || in.width == 0) return {};
    const char* mode_text = pixel_bytes == 4 ? "RGB" : "L";
    std::optional<ph::PillowRows> in_rows = ph::pillow_rows(img, mode_text, in.width, in.height);
    core::Result<transform::Size> resized = transform::resized_size(steps.resize, in);
    if (!in_rows || !resized.ok()) return {};

    transform::TrainParams params;
    if (steps.crop) {
        TorchDraws draws;
        core::Result<transform::TrainParams> drawn = transform::draw_train_params(*resized, native->crop, draws);
        draws.rethrow_pending();
        ph::check(drawn.status());
        params = *drawn;
    }
    const transform::Size out = steps.crop ? steps.crop_size : *resized;
    py::object image = py::handle(native->image_new)(mode, py::make_tuple(out.width, out.height));
    set_attr(image, s.info, attr(attr(img, s.info), s.copy)());
    std::optional<ph::PillowRows> out_rows = ph::pillow_rows(image, mode_text, out.width, out.height);
    if (!out_rows) ph::raise(PyExc_RuntimeError, "the image library does not expose a new image's pixels");
    const transform::PixelRows from{in_rows->rows, in.width, in.height, pixel_bytes};
    const transform::PixelRows to{out_rows->rows, out.width, out.height, pixel_bytes};
    ph::check(ph::without_gil(
        [&] { return transform::train_geometry(from, *resized, steps.crop ? &params : nullptr, to); }));
    return image;
}

// Plain numbers (floats, or ints exact in a double) as float32 values, as
// the normalisation step converts them; nothing for anything else.
std::optional<std::vector<float>> float32_values(py::handle values) {
    if (!is_list_or_tuple(values)) return std::nullopt;
    std::vector<float> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values.ptr()); ++i) {
        PyObject* value = PySequence_Fast_GET_ITEM(values.ptr(), i);
        double number;
        if (PyFloat_CheckExact(value)) {
            number = PyFloat_AS_DOUBLE(value);
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || whole > (1LL << 53) || whole < -(1LL << 53)) return std::nullopt;
            number = static_cast<double>(whole);
        } else {
            return std::nullopt;
        }
        out.push_back(static_cast<float>(number));
    }
    return out;
}

// The post-transform's tensor for arr, computed by the core, when
// post_transform is the constructor's; nothing otherwise, and for what the
// core does not convert: anything but a non-empty, writable 8-bit numpy
// array of 2 or 3 dimensions, statistics that are not one plain number or
// one per channel, a deviation of 0 in float32 (which the step refuses), a
// default tensor type other than float32.
py::object native_post(py::handle record, py::handle post, py::handle arr) {
    const Names& s = ph::names<Names>();
    py::object normalize = normalize_as_built(record, post);
    if (!normalize || !is_type(arr, native->ndarray)) return {};
    py::object inplace = attr(normalize, s.inplace);
    if (inplace.ptr() != Py_False && inplace.ptr() != Py_True) return {};
    auto array = py::reinterpret_borrow<py::array>(arr);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u' || dtype.itemsize() != 1 || (array.ndim() != 2 && array.ndim() != 3) ||
        !array.writeable()) {
        return {};
    }
    transform::ByteGrid grid;
    grid.data = static_cast<const std::uint8_t*>(array.data());
    grid.height = array.shape(0);
    grid.width = array.shape(1);
    grid.channels = array.ndim() == 3 ? array.shape(2) : 1;
    grid.strides[0] = array.strides(0);
    grid.strides[1] = array.strides(1);
    grid.strides[2] = array.ndim() == 3 ? array.strides(2) : 0;
    if (grid.height == 0 || grid.width == 0 || grid.channels == 0) return {};
    std::optional<std::vector<float>> mean = float32_values(attr(normalize, s.mean));
    std::optional<std::vector<float>> deviation = float32_values(attr(normalize, s.std));
    auto fits = [&](const std::optional<std::vector<float>>& v) {
        return v && (v->size() == 1 || static_cast<std::int64_t>(v->size()) == grid.channels);
    };
    if (!fits(mean) || !fits(deviation) || std::find(deviation->begin(), deviation->end(), 0.0f) != deviation->end() ||
        !float32_default()) {
        return {};
    }
    py::object tensor = attr(native->torch, s.empty)(py::make_tuple(grid.channels, grid.height, grid.width),
                                                      py::arg("dtype") = native->float32);
    auto* out = reinterpret_cast<float*>(attr(tensor, s.data_ptr)().cast<std::uintptr_t>());
    {
        py::gil_scoped_release release;
        transform::normalized_planes(grid, *mean, *deviation, out);
    }
    return tensor;
}

void pba_init(py::object self, py::object input_size, py::object scale_size, py::object normalize,
              py::object pre_transform, py::kwargs kwargs) {
    set_attr(self, "normalize", statistics_or(normalize));
    py::object policy = ph::item(kwargs, "policy");
    py::object epochs = ph::item(kwargs, "hp_policy_epochs");
    py::object engine = globals.get("PlimsoTransform")
                            .attr("create")(policy, py::arg("stage") = "search", py::arg("train_epochs") = epochs);
    set_attr(self, "plimso_transform", engine);
    py::object pre, pre_steps = py::none();
    if (ph::truth(pre_transform)) {
        py::list steps;
        steps.append(step("Resize", scale_size));
        steps.append(step("RandomResizedCrop", input_size));
        steps.append(step("RandomHorizontalFlip"));
        pre = compose(steps);
        pre_steps = steps;
    } else {
        pre = step("Resize", input_size);
    }
    set_attr(self, "pre_transform", pre);
    py::list post_steps;
    post_steps.append(step("ToTensor"));
    post_steps.append(normalize_step(py::object(self.attr("normalize"))));
    py::object post = compose(post_steps);
    set_attr(self, "post_transform", post);
    remember_built_steps(self, pre, pre_steps, post, post_steps);
}

py::object pba_call(py::object self, py::object img) {
    const Names& n = ph::names<Names>();
    py::object pre = attr(self, n.pre_transform);
    py::object record = built_record(self);
    py::object image;
    if (std::optional<PreSteps> steps = pre_steps_as_built(record, pre)) {
        if (float32_default()) image = pre_result(*steps, img);
    }
    if (image) {
        img = image;
    } else if (ph::truth(pre)) {
        img = pre(img);
    }
    py::object arr = attr(attr(self, n.plimso_transform), n.apply)(img);
    arr = attr(arr, n.astype)(attr(globals.get("np"), n.uint8));
    py::object post = attr(self, n.post_transform);
    if (py::object tensor = native_post(record, post, arr)) return tensor;
    return post(arr);
}

void pba_set_epoch(py::object self, py::object indx) {
    attr(attr(self, ph::names<Names>().plimso_transform), ph::names<Names>().set_epoch)(indx);
}

void pba_reset_policy(py::object self, py::object new_hparams) {
    attr(attr(self, ph::names<Names>().plimso_transform), ph::names<Names>().reset_policy)(new_hparams);
}

}  // namespace

void register_augment(py::module_& m) {
    py::object pba =
        ph::new_class("PbaAugment", py::tuple(), m.attr("__name__"), "pytorch 分类 PbaAugment transform");
    ph::add_initializer(pba, &pba_init, py::arg("input_size") = 224, py::arg("scale_size") = 256,
                        py::arg("normalize") = py::none(), py::arg("pre_transform") = true,
                        "Build the transform: the policy engine PlimsoTransform.create(policy, stage='search',\n"
                        "train_epochs=hp_policy_epochs) (both keywords required, the others ignored), then\n"
                        "Resize(scale_size), RandomResizedCrop(input_size), RandomHorizontalFlip() before the\n"
                        "policy (Resize(input_size) alone when pre_transform is false) and ToTensor(),\n"
                        "Normalize(**normalize) after it.");
    ph::add_method(pba, "__call__", &pba_call, py::arg("img"),
                   "The pre-transform steps, the engine's apply, a cast to 8-bit and the tensor steps; while they\n"
                   "are the steps the constructor built, computed natively with the same results.");
    ph::add_method(pba, "set_epoch", &pba_set_epoch, py::arg("indx"), "Pass the epoch on to the policy engine.");
    ph::add_method(pba, "reset_policy", &pba_reset_policy, py::arg("new_hparams"),
                   "Pass new policy parameters on to the policy engine.");
    set_attr(m, "PbaAugment", pba);
}

}  // namespace plimso::imagefeed
