// The image-list dataset of classification training with its image cache,
// the preprocessing pipelines and their selection, the policy-augment
// transform that hands each training image to the policy engine, the class
// map and the loader factory.
//
// Everything the module takes at import (the libraries, torchvision's
// transforms, the dataset base class and the batch loader, the policy engine
// PlimsoTransform) is a module attribute read when it is used, and the
// classes call their own operations through the instance, so that callers
// and tests can replace any of them. The pipelines are torchvision's own
// steps. The image cache is filled on worker threads (see "The image cache"
// below) with exactly the entries, pixels and messages of filling it one
// image after the other.

#include <pybind11/eval.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/imaging/cache_fill.hpp"
#include "core/imaging/train_transform.hpp"
#include "core/io/parallel.hpp"
#include "core/listfile/list_reader.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "pyhelp/pyhelp.hpp"

namespace io = plimso::core::io;
namespace imaging = plimso::core::imaging;
namespace listfile = plimso::core::listfile;

namespace {

// The names the module took at import, read from it when used.
ph::ModuleGlobals globals;

// Interned texts of the names used on every sample.
struct Names {
    PyObject *root_path = ph::interned("root_path"), *list_file = ph::interned("list_file"),
             *transform = ph::interned("transform"), *meta = ph::interned("meta"),
             *class_to_id_dict = ph::interned("class_to_id_dict"), *train_type = ph::interned("train_type"),
             *class_num = ph::interned("class_num"), *pic_list = ph::interned("pic_list"),
             *cache_img = ph::interned("cache_img"), *cache_img_buff = ph::interned("cache_img_buff"),
             *sub_path = ph::interned("sub_path"), *label = ph::interned("label"), *data = ph::interned("_data"),
             *get = ph::interned("get"), *load_image = ph::interned("_load_image"),
             *parse_list = ph::interned("_parse_list"), *get_all_img = ph::interned("_get_all_img"),
             *open = ph::interned("open"), *convert = ph::interned("convert"), *resize = ph::interned("resize"),
             *RGB = ph::interned("RGB"), *np = ph::interned("np"), *Image = ph::interned("Image"),
             *os = ph::interned("os"), *path = ph::interned("path"), *join = ph::interned("join"),
             *zeros = ph::interned("zeros"), *squeeze = ph::interned("squeeze"), *split = ph::interned("split"),
             *comma = ph::interned(","), *PicRecord = ph::interned("PicRecord"),
             *pre_transform = ph::interned("pre_transform"), *post_transform = ph::interned("post_transform"),
             *plimso_transform = ph::interned("plimso_transform"), *apply = ph::interned("apply"),
             *astype = ph::interned("astype"), *uint8 = ph::interned("uint8"),
             *set_epoch = ph::interned("set_epoch"), *reset_policy = ph::interned("reset_policy"),
             *single_label = ph::interned("single_label"), *multi_labels = ph::interned("multi_labels");
};
const Names& names() {
    static const Names made;
    return made;
}

using ph::attr;
using ph::set_attr;

// ---------------------------------------------------------------------------
// Pipelines

// The normalisation statistics a builder uses: the given map, or the module
// constant itself.
py::object statistics_or(const py::object& normalize) {
    return normalize.is_none() ? globals.get("__imagenet_stats") : normalize;
}

// One step of torchvision's transforms, looked up on the module's
// `transforms` as it is now.
template <typename... Args>
py::object step(const char* name, Args&&... args) {
    return globals.get("transforms").attr(name)(std::forward<Args>(args)...);
}

// Normalize(**normalize), with the interpreter's errors for what is no mapping.
py::object normalize_step(const py::object& normalize) {
    return ph::call_with_keywords(globals.get("transforms").attr("Normalize"), normalize);
}

py::object compose(const py::list& steps) { return step("Compose", steps); }

py::object scale_crop(py::object input_size, py::object scale_size, py::object normalize, py::object mode) {
    normalize = statistics_or(normalize);
    py::list steps;
    if (ph::equals(mode, "crop")) {
        steps.append(step("Resize", scale_size));
        steps.append(step("CenterCrop", input_size));
    } else if (ph::equals(mode, "no_crop")) {
        steps.append(step("Resize", input_size));
    } else if (ph::equals(mode, "tta")) {
        steps.append(step("Resize", scale_size));
        steps.append(step("RandomResizedCrop", input_size));
    } else {
        ph::raise(PyExc_ValueError,
                  py::str("scale_crop: unknown mode {!r}; the modes are 'crop', 'no_crop' and 'tta'").format(mode));
    }
    steps.append(step("ToTensor"));
    steps.append(normalize_step(normalize));
    ph::print(py::str("t_list:{}").format(steps));
    return compose(steps);
}

py::object inception_preproccess(py::object input_size, py::object normalize) {
    normalize = statistics_or(normalize);
    py::list steps;
    steps.append(step("RandomResizedCrop", input_size));
    steps.append(step("RandomHorizontalFlip"));
    steps.append(step("ToTensor"));
    steps.append(normalize_step(normalize));
    return compose(steps);
}

py::object plimsoment_preproccess(py::object input_size, py::object scale_size, py::object normalize,
                                  py::object pre_transform, py::kwargs kwargs) {
    normalize = statistics_or(normalize);
    return ph::call_spread(globals.get("PbaAugment"), py::make_tuple(input_size, scale_size),
                           py::dict(py::arg("normalize") = normalize, py::arg("pre_transform") = pre_transform),
                           kwargs);
}

py::object get_transform(py::object augment, py::object mode, py::object input_size, py::object scale_size,
                         py::kwargs kwargs) {
    py::object normalize = globals.get("__imagenet_stats");
    if (!ph::truth(augment)) {
        return globals.get("scale_crop")(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                         py::arg("normalize") = normalize, py::arg("mode") = mode);
    }
    if (ph::equals(mode, "plimso")) {
        return ph::call_spread(globals.get("plimsoment_preproccess"), py::tuple(),
                               py::dict(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                        py::arg("normalize") = normalize),
                               kwargs);
    }
    if (ph::equals(mode, "no_crop") || ph::equals(mode, "crop")) {
        return globals.get("scale_crop")(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                         py::arg("normalize") = normalize, py::arg("mode") = mode);
    }
    // "normal", the default, is the usual training augmentation: the
    // inception-style random resized crop and horizontal flip.
    if (ph::equals(mode, "inception") || ph::equals(mode, "normal")) {
        return globals.get("inception_preproccess")(py::arg("input_size") = input_size,
                                                    py::arg("normalize") = normalize);
    }
    ph::raise_assertion();
}

// ---------------------------------------------------------------------------
// The policy-augment transform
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
// image or array) runs the steps as they are.

// The library objects that the core's steps stand for, as found when the
// module loaded. They are not the module attributes that callers replace:
// the core computes what these very classes compute.
struct Library {
    py::handle torch, float32, ndarray, image_class, image_new, bilinear;
    py::handle Compose, Resize, RandomResizedCrop, RandomHorizontalFlip, ToTensor, Normalize;
    imaging::CropSettings crop;  // the crop and flip steps' defaults
};
const Library* library = nullptr;

// The Library of the namespace the module imported its libraries into; kept
// for the life of the process, as the interpreter keeps the modules.
const Library* native_library(const py::dict& scope) {
    auto* made = new Library;
    auto keep = [](py::object value) { return value.release(); };
    py::object torch = scope["torch"], transforms = scope["transforms"], image = scope["Image"];
    made->torch = keep(torch);
    made->float32 = keep(torch.attr("float32"));
    made->ndarray = keep(py::object(scope["np"]).attr("ndarray"));
    made->image_class = keep(image.attr("Image"));
    made->image_new = keep(image.attr("new"));
    made->bilinear = keep(transforms.attr("InterpolationMode").attr("BILINEAR"));
    made->Compose = keep(transforms.attr("Compose"));
    made->Resize = keep(transforms.attr("Resize"));
    made->RandomResizedCrop = keep(transforms.attr("RandomResizedCrop"));
    made->RandomHorizontalFlip = keep(transforms.attr("RandomHorizontalFlip"));
    made->ToTensor = keep(transforms.attr("ToTensor"));
    made->Normalize = keep(transforms.attr("Normalize"));
    // The crop step's torch.log(torch.tensor(ratio)), in float32.
    imaging::CropSettings& crop = made->crop;
    py::object logs = torch.attr("log")(torch.attr("tensor")(py::make_tuple(crop.ratio[0], crop.ratio[1]),
                                                             py::arg("dtype") = torch.attr("float32")));
    crop.log_ratio[0] = ph::as_double(logs[py::int_(0)]);
    crop.log_ratio[1] = ph::as_double(logs[py::int_(1)]);
    return made;
}

// Interned names of the steps' attributes.
struct StepNames {
    PyObject *built = ph::interned("_built_steps"), *transforms = ph::interned("transforms"),
             *size = ph::interned("size"), *max_size = ph::interned("max_size"),
             *interpolation = ph::interned("interpolation"), *antialias = ph::interned("antialias"),
             *scale = ph::interned("scale"), *ratio = ph::interned("ratio"), *p = ph::interned("p"),
             *mean = ph::interned("mean"), *std = ph::interned("std"), *inplace = ph::interned("inplace"),
             *mode = ph::interned("mode"), *im = ph::interned("im"), *info = ph::interned("info"),
             *copy = ph::interned("copy"), *empty = ph::interned("empty"), *uniform_ = ph::interned("uniform_"),
             *exp = ph::interned("exp"), *randint = ph::interned("randint"), *rand = ph::interned("rand"),
             *item = ph::interned("item"), *data_ptr = ph::interned("data_ptr"),
             *get_default_dtype = ph::interned("get_default_dtype");
};
const StepNames& step_names() {
    static const StepNames made;
    return made;
}

bool is_type(py::handle value, py::handle type) {
    return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

bool is_list_or_tuple(py::handle value) { return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()); }

// A side the core computes (a plain int in 1..kMaxTrainSide), else 0.
int side_of(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return 0;
    int overflow = 0;
    const long side = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && side >= 1 && side <= imaging::kMaxTrainSide ? static_cast<int>(side) : 0;
}

// A (height, width) pair of sides, as a list or tuple.
std::optional<imaging::Size> size_of(py::handle value) {
    if (!is_list_or_tuple(value) || PySequence_Fast_GET_SIZE(value.ptr()) != 2) return std::nullopt;
    const int height = side_of(PySequence_Fast_GET_ITEM(value.ptr(), 0));
    const int width = side_of(PySequence_Fast_GET_ITEM(value.ptr(), 1));
    if (height == 0 || width == 0) return std::nullopt;
    return imaging::Size{height, width};
}

// Whether value is the tuple (first, second) of floats.
bool is_pair(py::handle value, double first, double second) {
    if (!PyTuple_CheckExact(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return false;
    PyObject* a = PyTuple_GET_ITEM(value.ptr(), 0);
    PyObject* b = PyTuple_GET_ITEM(value.ptr(), 1);
    return PyFloat_CheckExact(a) && PyFloat_CheckExact(b) && PyFloat_AS_DOUBLE(a) == first &&
           PyFloat_AS_DOUBLE(b) == second;
}

// A resize step's bilinear resampling of images of the image library, for
// which it uses no other setting (an antialias of False would add a warning).
bool resamples_bilinear(py::handle step) {
    const StepNames& s = step_names();
    if (attr(step, s.interpolation).ptr() != library->bilinear.ptr()) return false;
    py::object antialias = attr(step, s.antialias);
    return antialias.is_none() || antialias.ptr() == Py_True;
}

// The pre-transform steps as the core computes them.
struct PreSteps {
    imaging::ResizeTarget resize;
    bool crop = false;  // the random resized crop to crop_size and the flip follow
    imaging::Size crop_size;
};

bool read_resize(py::handle step, imaging::ResizeTarget& target) {
    const StepNames& s = step_names();
    if (!is_type(step, library->Resize) || !resamples_bilinear(step) || !attr(step, s.max_size).is_none()) {
        return false;
    }
    py::object size = attr(step, s.size);
    if (PyLong_CheckExact(size.ptr())) {
        target.shorter = side_of(size);
        return target.shorter > 0;
    }
    if (is_list_or_tuple(size) && PySequence_Fast_GET_SIZE(size.ptr()) == 1) {
        target.shorter = side_of(PySequence_Fast_GET_ITEM(size.ptr(), 0));
        return target.shorter > 0;
    }
    std::optional<imaging::Size> exact = size_of(size);
    if (exact) target.exact = *exact;
    return exact.has_value();
}

bool read_crop(py::handle step, imaging::Size& size) {
    const StepNames& s = step_names();
    const imaging::CropSettings& crop = library->crop;
    if (!is_type(step, library->RandomResizedCrop) || !resamples_bilinear(step) ||
        !is_pair(attr(step, s.scale), crop.scale[0], crop.scale[1]) ||
        !is_pair(attr(step, s.ratio), crop.ratio[0], crop.ratio[1])) {
        return false;
    }
    std::optional<imaging::Size> read = size_of(attr(step, s.size));
    if (read) size = *read;
    return read.has_value();
}

bool read_flip(py::handle step) {
    if (!is_type(step, library->RandomHorizontalFlip)) return false;
    py::object p = attr(step, step_names().p);
    return PyFloat_CheckExact(p.ptr()) && PyFloat_AS_DOUBLE(p.ptr()) == library->crop.flip_probability;
}

// The steps of `current` when it is the step or composition the constructor
// built (`built`: it, its list of steps or None for a single step, and those
// steps as a tuple), with that list holding those steps; else nothing.
std::optional<py::tuple> steps_as_built(py::handle current, py::handle built) {
    if (!PyTuple_Check(built.ptr()) || PyTuple_GET_SIZE(built.ptr()) != 3 ||
        current.ptr() != PyTuple_GET_ITEM(built.ptr(), 0)) {
        return std::nullopt;
    }
    PyObject* list = PyTuple_GET_ITEM(built.ptr(), 1);
    PyObject* steps = PyTuple_GET_ITEM(built.ptr(), 2);
    if (!PyTuple_Check(steps)) return std::nullopt;
    if (list == Py_None) return py::reinterpret_borrow<py::tuple>(steps);
    if (!is_type(current, library->Compose)) return std::nullopt;
    py::object now = attr(current, step_names().transforms);
    if (now.ptr() != list || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != PyTuple_GET_SIZE(steps)) {
        return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(steps, i)) return std::nullopt;
    }
    return py::reinterpret_borrow<py::tuple>(steps);
}

// What the constructor built for one attribute, as steps_as_built reads it.
py::tuple built_part(const py::object& built, const py::object& steps_list) {
    if (steps_list.is_none()) return py::make_tuple(built, py::none(), py::make_tuple(built));
    return py::make_tuple(built, steps_list, py::tuple(steps_list));
}

// The record of what the constructor built: (pre_transform's part, post_transform's part).
py::object built_record(py::handle self) {
    PyObject* record = PyObject_GetAttr(self.ptr(), step_names().built);
    if (record == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(record);
}

py::handle record_part(py::handle record, Py_ssize_t index) {
    if (!PyTuple_Check(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2) return py::none();
    return PyTuple_GET_ITEM(record.ptr(), index);
}

// The pre-transform as the core computes it, when it is the constructor's.
std::optional<PreSteps> native_pre_steps(py::handle record, py::handle pre) {
    std::optional<py::tuple> steps = steps_as_built(pre, record_part(record, 0));
    if (!steps) return std::nullopt;
    PreSteps read;
    if (steps->size() == 1) {
        if (!read_resize((*steps)[0], read.resize)) return std::nullopt;
        return read;
    }
    read.crop = true;
    if (steps->size() != 3 || !read_resize((*steps)[0], read.resize) || !read_crop((*steps)[1], read.crop_size) ||
        !read_flip((*steps)[2])) {
        return std::nullopt;
    }
    return read;
}

// Whether the tensor library makes float32 tensors by default, as the
// conversion step and the crop's draws assume.
bool float32_default() {
    const StepNames& s = step_names();
    return attr(library->torch, s.get_default_dtype)().ptr() == library->float32.ptr();
}

// The crop and flip steps' draws, made with the tensor library's own calls;
// an error of one is kept and raised again once the core has returned.
class TorchDraws final : public imaging::TrainDraws {
public:
    void rethrow_pending() { kept_.rethrow(); }

    // torch.empty(1).uniform_(from, to).item()
    io::Result<double> uniform(double from, double to) override {
        return answer([&] { return as_double(item(uniform_tensor(from, to))); });
    }
    // torch.exp(torch.empty(1).uniform_(from, to)).item()
    io::Result<double> exp_uniform(double from, double to) override {
        return answer([&] { return as_double(item(attr(torch(), names_.exp)(uniform_tensor(from, to)))); });
    }
    // torch.randint(0, count, size=(1,)).item()
    io::Result<std::int64_t> below(std::int64_t count) override {
        return answer([&]() -> io::Result<std::int64_t> {
            py::object drawn = attr(torch(), names_.randint)(0, count, py::arg("size") = py::make_tuple(1));
            return item(drawn).cast<std::int64_t>();
        });
    }
    // torch.rand(1).item()
    io::Result<double> unit() override {
        return answer([&] { return as_double(item(attr(torch(), names_.rand)(1))); });
    }

private:
    static py::handle torch() { return library->torch; }
    py::object item(const py::object& tensor) const { return attr(tensor, names_.item)(); }
    py::object uniform_tensor(double from, double to) const {
        return attr(attr(torch(), names_.empty)(1), names_.uniform_)(from, to);
    }
    static io::Result<double> as_double(const py::object& value) { return ph::as_double(value); }

    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        return kept_.answer(std::forward<F>(f));
    }

    const StepNames& names_ = step_names();
    ph::KeptError kept_;
};

// The pre-transform's result for img, computed by the core: a new image of
// the image library. Nothing, before any draw, for an image the core does
// not compute (not an 8-bit colour or grey image of the library, or sizes
// out of its range).
py::object native_pre(const PreSteps& steps, py::handle img) {
    const StepNames& s = step_names();
    if (!is_type(img, library->image_class)) return {};
    py::object mode = attr(img, s.mode);
    int pixel_bytes = 0;
    if (ph::equals(mode, "RGB")) pixel_bytes = 4;
    if (ph::equals(mode, "L")) pixel_bytes = 1;
    if (pixel_bytes == 0 || attr(img, s.im).is_none()) return {};
    auto [width, height] = ph::unpack<2>(attr(img, s.size));
    const imaging::Size in{side_of(height), side_of(width)};
    if (in.height == 0 || in.width == 0) return {};
    const char* mode_text = pixel_bytes == 4 ? "RGB" : "L";
    std::optional<ph::PillowRows> in_rows = ph::pillow_rows(img, mode_text, in.width, in.height);
    io::Result<imaging::Size> resized = imaging::resized_size(steps.resize, in);
    if (!in_rows || !resized.ok()) return {};

    imaging::TrainParams params;
    if (steps.crop) {
        TorchDraws draws;
        io::Result<imaging::TrainParams> drawn = imaging::draw_train_params(*resized, library->crop, draws);
        draws.rethrow_pending();
        ph::check(drawn.status());
        params = *drawn;
    }
    const imaging::Size out = steps.crop ? steps.crop_size : *resized;
    py::object image = py::handle(library->image_new)(mode, py::make_tuple(out.width, out.height));
    set_attr(image, s.info, attr(attr(img, s.info), s.copy)());
    std::optional<ph::PillowRows> out_rows = ph::pillow_rows(image, mode_text, out.width, out.height);
    if (!out_rows) ph::raise(PyExc_RuntimeError, "the image library does not expose a new image's pixels");
    const imaging::PixelRows from{in_rows->rows, in.width, in.height, pixel_bytes};
    const imaging::PixelRows to{out_rows->rows, out.width, out.height, pixel_bytes};
    io::Status status;
    {
        py::gil_scoped_release release;
        status = imaging::train_geometry(from, *resized, steps.crop ? &params : nullptr, to);
    }
    ph::check(status);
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
    const StepNames& s = step_names();
    std::optional<py::tuple> steps = steps_as_built(post, record_part(record, 1));
    if (!steps || steps->size() != 2 || !is_type((*steps)[0], library->ToTensor) ||
        !is_type((*steps)[1], library->Normalize) || !is_type(arr, library->ndarray)) {
        return {};
    }
    py::object normalize = (*steps)[1];
    py::object inplace = attr(normalize, s.inplace);
    if (inplace.ptr() != Py_False && inplace.ptr() != Py_True) return {};
    auto array = py::reinterpret_borrow<py::array>(arr);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u' || dtype.itemsize() != 1 || (array.ndim() != 2 && array.ndim() != 3) ||
        !array.writeable()) {
        return {};
    }
    imaging::ByteGrid grid;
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
    py::object tensor = attr(library->torch, s.empty)(py::make_tuple(grid.channels, grid.height, grid.width),
                                                      py::arg("dtype") = library->float32);
    auto* out = reinterpret_cast<float*>(attr(tensor, s.data_ptr)().cast<std::uintptr_t>());
    {
        py::gil_scoped_release release;
        imaging::normalized_planes(grid, *mean, *deviation, out);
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
    set_attr(self, step_names().built, py::make_tuple(built_part(pre, pre_steps), built_part(post, post_steps)));
}

py::object pba_call(py::object self, py::object img) {
    const Names& n = names();
    py::object pre = attr(self, n.pre_transform);
    py::object record = built_record(self);
    py::object image;
    if (std::optional<PreSteps> steps = native_pre_steps(record, pre)) {
        if (float32_default()) image = native_pre(*steps, img);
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
    attr(attr(self, names().plimso_transform), names().set_epoch)(indx);
}

void pba_reset_policy(py::object self, py::object new_hparams) {
    attr(attr(self, names().plimso_transform), names().reset_policy)(new_hparams);
}

// ---------------------------------------------------------------------------
// The list

// Whether a listed path has an extension (the list reader's rule, which is
// posixpath.splitext's); the UTF-8 form keeps every '/' and '.' in place.
bool has_extension(py::handle text) {
    py::object holder;
    return listfile::has_extension(*ph::utf8(text, &holder));
}

void parse_list(py::object self, py::kwargs kwargs) {
    const Names& n = names();
    py::object delimiter = ph::contains(kwargs, "delimiter") ? ph::item(kwargs, "delimiter") : py::str(" ");
    py::list records;
    set_attr(self, n.pic_list, records);
    py::object list_file = attr(self, n.list_file);
    py::object text = ph::with_open_file(list_file, "r", "read");
    py::list lines = ph::steal<py::list>(PySequence_List(attr(text, ph::interned("splitlines"))().ptr()));
    ph::print(py::str("PicReader:: found {} picture in `{}'").format(py::len(lines), list_file));
    if (py::len(lines) == 0) return;

    // re.split(delimiter, line) for every line, with the pattern compiled once.
    py::object pattern = globals.get("re").attr("compile")(delimiter);
    py::object split = pattern.attr("split");
    const bool multi_labels = ph::equals(attr(self, n.train_type), "multi_labels");
    py::object make_record = globals.get("PicRecord");
    static PyObject* const jpg = ph::interned(".jpg");
    for (py::handle line : lines) {
        py::object fields = split(line);
        if (PyObject_Size(fields.ptr()) != 2) {
            if (PyErr_Occurred()) throw py::error_already_set();
            ph::raise_assertion(std::string("length of record is not 2!"));
        }
        py::object image = ph::item(fields, py::int_(0));
        if (!PyUnicode_Check(image.ptr()) || !has_extension(image)) {
            ph::set_item(fields, py::int_(0), ph::add(image, py::handle(jpg)));
        }
        if (!multi_labels) {
            // label.split(",")[0]
            py::object label = ph::item(fields, py::int_(1));
            if (!PyUnicode_Check(label.ptr())) {
                ph::set_item(fields, py::int_(1), ph::item(attr(label, n.split)(py::handle(n.comma)), py::int_(0)));
            } else {
                const Py_ssize_t comma =
                    PyUnicode_FindChar(label.ptr(), ',', 0, PyUnicode_GET_LENGTH(label.ptr()), 1);
                if (comma == -2) throw py::error_already_set();
                if (comma >= 0) {
                    ph::set_item(fields, py::int_(1), ph::steal(PyUnicode_Substring(label.ptr(), 0, comma)));
                }
            }
        }
        records.append(make_record(fields));
    }
}

// ---------------------------------------------------------------------------
// The image cache
//
// core/imaging/cache_fill.hpp fills it on worker threads with the entries,
// pixels and messages of the sequential fill; this binding answers for the
// libraries: Pillow (open, convert to RGB, resize to s x s) is the first
// decoder, OpenCV the second, and a failed decoder prints its message.

// The first decoder: Pillow opens the file, converts it to RGB and resizes it
// to size (the library's default resampling).
py::object first_decoder(py::handle Image, py::handle path, py::handle size) {
    const Names& n = names();
    return attr(attr(attr(Image, n.open)(path), n.convert)(py::handle(n.RGB)), n.resize)(size);
}

// The second decoder: OpenCV reads the file in colour, turns BGR into RGB and
// resizes it (the library's default interpolation); Pillow wraps the pixels.
py::object second_decoder(py::handle cv2, py::handle Image, py::handle path, py::handle size) {
    py::object bgr = cv2.attr("imread")(path, cv2.attr("IMREAD_COLOR"));
    py::object rgb = cv2.attr("cvtColor")(bgr, cv2.attr("COLOR_BGR2RGB"));
    py::object resized = cv2.attr("resize")(rgb, size);
    return Image.attr("fromarray")(resized);
}

// Runs one decoder step; an exception of any kind is its failure, except a
// KeyboardInterrupt when `interruptible` (Ctrl-C on the calling thread ends
// the fill instead of passing for a decoding failure).
template <typename F>
bool attempt(F&& step_function, py::object& out, bool interruptible) {
    try {
        out = step_function();
        return true;
    } catch (py::error_already_set& e) {
        if (interruptible && e.matches(PyExc_KeyboardInterrupt)) throw;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether Pillow reads `opened` (its Image.open of the file) as the JPEG
// stream the core decoded, with the same decoder settings: then its first
// decoder would produce the core's pixels.
bool pillow_reads_as_decoded(py::handle opened, const imaging::JpegSquare& square) {
    try {
        const char* mode = square.components == 1 ? "L" : "RGB";
        py::list tile;
        tile.append(py::make_tuple("jpeg", py::make_tuple(0, 0, square.width, square.height), 0,
                                   py::make_tuple(mode, "")));
        return ph::equals(opened.attr("format"), "JPEG") && ph::equals(opened.attr("mode"), mode) &&
               ph::equals(opened.attr("size"), py::make_tuple(square.width, square.height)) &&
               ph::equals(opened.attr("tile"), tile);
    } catch (py::error_already_set& e) {
        // Ctrl-C ends the fill, as in attempt(); any other error only means
        // that Pillow does not read the file as the core decoded it.
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        return false;
    }
}

// The Pillow image of a decoded square: what the first decoder returns, with
// (a copy of) the info Pillow read from the file's header.
py::object square_image(py::handle Image, const imaging::JpegSquare& square, py::handle info) {
    const std::int64_t side = square.side;
    py::object image = Image.attr("new")("RGB", py::make_tuple(side, side));
    if (auto rows = ph::pillow_rows(image, "RGB", side, side)) {
        imaging::write_rgbx_rows(square.rgb.data(), side, side, rows->rows);
    } else {
        py::bytes data(reinterpret_cast<const char*>(square.rgb.data()), square.rgb.size());
        image = Image.attr("frombytes")("RGB", py::make_tuple(side, side), data);
    }
    image.attr("info") = info;
    return image;
}

// Pillow and OpenCV for the fill, with the images they made per file. A
// Python error that must end the fill (Ctrl-C) is kept and the core gets a
// cancelled status; rethrow_pending() raises it once the core has returned.
class Libraries final : public imaging::CacheHost {
public:
    Libraries(py::object cache, std::vector<py::object> paths, py::object Image, py::object cv2, py::object size)
        : cache_(std::move(cache)), paths_(std::move(paths)), Image_(std::move(Image)), cv2_(std::move(cv2)),
          size_(std::move(size)), opened_(paths_.size()), info_(paths_.size()), first_(paths_.size()),
          second_(paths_.size()) {}

    void rethrow_pending() { kept_.rethrow(); }

    // Worker calls: Pillow leaves the interpreter lock while it decodes and
    // resizes, so workers take it only for these steps.
    io::Result<std::optional<std::uint64_t>> open_on_worker(std::size_t file, const std::string& where) override {
        py::gil_scoped_acquire gil;
        py::object name;
        try {
            name = ph::fs_decode(where);
        } catch (...) {
            return io::Status::delegate("no name");
        }
        if (!attempt([&] { return attr(Image_, names().open)(name); }, opened_[file], false)) {
            return std::optional<std::uint64_t>();
        }
        try {
            const auto width = opened_[file].attr("width").cast<std::uint32_t>();
            const auto height = opened_[file].attr("height").cast<std::uint32_t>();
            return std::optional<std::uint64_t>(std::uint64_t{width} * height);
        } catch (...) {
            close(file);
            return io::Status::delegate("no size");
        }
    }

    bool finish_on_worker(std::size_t file) override {
        py::gil_scoped_acquire gil;
        const Names& n = names();
        py::object opened = std::exchange(opened_[file], py::object());
        return attempt([&] { return attr(attr(opened, n.convert)(py::handle(n.RGB)), n.resize)(size_); },
                       first_[file], false);
    }

    void close_on_worker(std::size_t file) override {
        py::gil_scoped_acquire gil;
        close(file);
    }

    io::Result<std::optional<bool>> reads_as(std::size_t file, const imaging::JpegSquare& square) override {
        return answer([&]() -> io::Result<std::optional<bool>> {
            py::object opened, ignored;
            if (!attempt([&] { return attr(Image_, names().open)(paths_[file]); }, opened, true)) {
                return std::optional<bool>();
            }
            const bool same = pillow_reads_as_decoded(opened, square) &&
                              attempt([&] { return opened.attr("info").attr("copy")(); }, info_[file], true);
            attempt([&] { return opened.attr("close")(); }, ignored, true);
            return std::optional<bool>(same);
        });
    }

    io::Result<bool> adopt(std::size_t file, const imaging::JpegSquare& square) override {
        return answer([&]() -> io::Result<bool> {
            py::object info = std::exchange(info_[file], py::object());
            return attempt([&] { return square_image(Image_, square, info); }, first_[file], true);
        });
    }

    io::Result<bool> decode(std::size_t file, imaging::Decoder decoder) override {
        return answer([&]() -> io::Result<bool> {
            if (decoder == imaging::Decoder::first) {
                return attempt([&] { return first_decoder(Image_, paths_[file], size_); }, first_[file], true);
            }
            return attempt([&] { return second_decoder(cv2_, Image_, paths_[file], size_); }, second_[file], true);
        });
    }

    io::Result<bool> store(std::size_t file, imaging::Decoder decoder) override {
        return answer([&]() -> io::Result<bool> {
            py::handle image = decoder == imaging::Decoder::first ? first_[file] : second_[file];
            py::object stored;
            return attempt(
                [&] {
                    ph::set_item(cache_, paths_[file], image);
                    return py::object(py::none());
                },
                stored, true);
        });
    }

    io::Status report(std::size_t file, imaging::Decoder decoder) override {
        return answer([&] {
            const char* message = decoder == imaging::Decoder::first ? "img_path:{} can not by PILloaded"
                                                                     : "img_path:{} can not by cv2 loaded";
            ph::print(py::str(message).format(paths_[file]));
            return io::Status::success();
        });
    }

private:
    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        return kept_.answer(std::forward<F>(f));
    }

    void close(std::size_t file) {
        py::object opened = std::exchange(opened_[file], py::object()), ignored;
        attempt([&] { return opened.attr("close")(); }, ignored, false);
    }

    py::object cache_;
    std::vector<py::object> paths_;  // per file: the joined image path, the cache key and the decoders' argument
    py::object Image_, cv2_, size_;
    std::vector<py::object> opened_, info_, first_, second_;  // per file
    ph::KeptError kept_;
};

// The core decodes squares of a whole-number side; anything else (which
// Pillow may refuse) is Pillow's.
int core_side(py::handle scale) {
    if (!PyLong_Check(scale.ptr())) return 0;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(scale.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= 1 && value <= imaging::kMaxSide ? static_cast<int>(value) : 0;
}

// Image.MAX_IMAGE_PIXELS as a count: None is no limit; what is no number
// leaves every image to Pillow.
std::uint64_t pixel_limit(py::handle Image) {
    py::object limit = py::getattr(Image, "MAX_IMAGE_PIXELS", py::none());
    if (limit.is_none()) return UINT64_MAX;
    if (!PyLong_Check(limit.ptr())) return 0;
    const unsigned long long value = PyLong_AsUnsignedLongLong(limit.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return ph::less(limit, py::int_(0)) ? 0 : UINT64_MAX;
    }
    return value;
}

void get_all_img(py::object self, py::kwargs kwargs) {
    const Names& n = names();
    py::object scale = ph::contains(kwargs, "scale_size") ? ph::item(kwargs, "scale_size") : py::int_(256);
    py::object Image = globals.get("Image");
    imaging::CacheFillOptions options;
    options.side = core_side(scale);
    options.max_pixels = pixel_limit(Image);

    // The distinct image paths (by the interpreter's equality) in list order,
    // and each record's index into them; the records are counted once.
    py::object pic_list = attr(self, n.pic_list);
    const Py_ssize_t count = py::len(pic_list);
    py::object root = attr(self, n.root_path);
    py::object join = root.is_none() ? py::object() : attr(attr(globals.get("os"), n.path), n.join);
    std::vector<py::object> paths;
    std::vector<std::optional<std::string>> files;
    std::vector<std::size_t> records;
    py::dict first_file;                            // path -> index into files
    std::optional<py::error_already_set> stopped;  // a record whose path cannot be formed ends the fill there
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object path;
        try {
            py::object listed = attr(ph::item(pic_list, py::int_(i)), n.sub_path);
            path = root.is_none() ? listed : join(root, listed);
        } catch (py::error_already_set& e) {
            stopped.emplace(std::move(e));
            break;
        }
        PyObject* known = PyDict_GetItemWithError(first_file.ptr(), path.ptr());
        if (known != nullptr) {
            records.push_back(py::reinterpret_borrow<py::int_>(known).cast<std::size_t>());
            continue;
        }
        std::optional<std::string> bytes;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // an unhashable path: the calling thread's decoders refuse it
        } else {
            if (PyDict_SetItem(first_file.ptr(), path.ptr(), py::int_(files.size()).ptr()) != 0) {
                throw py::error_already_set();
            }
            try {
                bytes = ph::fs_path(path);
            } catch (py::error_already_set&) {
                // No name the core can open: the calling thread's decoders refuse it themselves.
            }
        }
        records.push_back(files.size());
        files.push_back(std::move(bytes));
        paths.push_back(std::move(path));
    }

    imaging::CacheFill fill(std::move(files), std::move(records), options);
    Libraries libraries(attr(self, n.cache_img_buff), std::move(paths), Image, globals.get("cv2"),
                        py::make_tuple(scale, scale));
    auto check = [&](const io::Status& status) {
        libraries.rethrow_pending();
        ph::check(status);
    };
    {
        io::ParallelJob job(fill.size(), fill.workers(),
                            [&](std::size_t k) { return fill.decode(k, libraries); });
        // The job's tasks do not fail; a job that could start no thread
        // reports that, and finish() leaves every file to the calling thread.
        ph::wait(job, imaging::CacheFill::kStoreInterval, [&] { check(fill.store_ready(libraries)); });
    }
    check(fill.finish(libraries));
    if (stopped) throw std::move(*stopped);
}

// ---------------------------------------------------------------------------
// The dataset

void record_init(py::object self, py::object row) { set_attr(self, names().data, row); }

void reader_init(py::object self, py::object root_path, py::object list_file, py::object meta, py::object transform,
                 py::object class_to_id_dict, py::object cache_img, py::kwargs kwargs) {
    const Names& n = names();
    set_attr(self, n.root_path, root_path);
    set_attr(self, n.list_file, list_file);
    set_attr(self, n.transform, transform);
    set_attr(self, n.meta, meta);
    set_attr(self, n.class_to_id_dict, class_to_id_dict);
    py::object conf = ph::item(kwargs, "conf");
    set_attr(self, n.train_type, ph::get(conf, "train_type", py::str("single_label")));
    set_attr(self, n.class_num, ph::get(conf, "class_num", py::int_(0)));
    ph::steal(PyObject_Call(attr(self, n.parse_list).ptr(), py::tuple().ptr(), kwargs.ptr()));
    set_attr(self, n.cache_img, cache_img);
    set_attr(self, n.cache_img_buff, py::dict());
    if (ph::truth(cache_img)) {
        ph::steal(PyObject_Call(attr(self, n.get_all_img).ptr(), py::tuple().ptr(), kwargs.ptr()));
    }
}

py::object load_image(py::object self, py::object directory) {
    const Names& n = names();
    if (ph::truth(attr(self, n.cache_img))) {
        py::object cache = attr(self, n.cache_img_buff);
        if (ph::contains(cache, directory)) return ph::item(cache, directory);
    }
    return attr(attr(globals.get("Image"), n.open)(directory), n.convert)(py::handle(n.RGB));
}

py::object multi_label_target(py::handle self, py::handle label) {
    const Names& n = names();
    py::object np = globals.get("np");
    py::object target = attr(np, n.zeros)(py::make_tuple(1, attr(self, n.class_num)));
    py::object one = py::int_(1);
    for (py::handle piece : attr(label, n.split)(py::handle(n.comma))) {
        py::object index = ph::steal(PyNumber_Long(piece.ptr()));
        ph::set_item(target, py::make_tuple(0, index), one);
    }
    return attr(target, n.squeeze)();
}

py::object reader_get(py::object self, py::object record) {
    const Names& n = names();
    py::object listed = attr(record, n.sub_path);
    py::object root = attr(self, n.root_path);
    py::object path = root.is_none() ? listed : attr(attr(globals.get("os"), n.path), n.join)(root, listed);
    py::object img = attr(self, n.load_image)(path);
    img = attr(self, n.transform)(img);

    py::object train_type = attr(self, n.train_type);
    py::object target;
    if (ph::equals(train_type, py::handle(n.single_label))) {
        py::object classes = attr(self, n.class_to_id_dict);
        py::object label = attr(record, n.label);
        target = ph::truth(classes) ? ph::item(classes, label) : ph::steal(PyNumber_Long(label.ptr()));
    } else if (ph::equals(train_type, py::handle(n.multi_labels))) {
        target = multi_label_target(self, attr(record, n.label));
    } else {
        ph::raise(PyExc_ValueError,
                  py::str("train_type {!r} is neither 'single_label' nor 'multi_labels'").format(train_type));
    }
    if (ph::truth(attr(self, n.meta))) return py::make_tuple(img, target, listed);
    return py::make_tuple(img, target);
}

py::object reader_getitem(py::object self, py::object index) {
    return attr(self, names().get)(ph::item(attr(self, names().pic_list), index));
}

py::int_ reader_len(py::object self) { return py::int_(py::len(attr(self, names().pic_list))); }

void reader_set_meta(py::object self, py::object meta) { set_attr(self, names().meta, meta); }

void reader_set_epoch(py::object self, py::object epoch) {
    attr(attr(self, names().transform), names().set_epoch)(epoch);
}

void reader_reset_policy(py::object self, py::object new_hparams) {
    py::object transform = attr(self, names().transform);
    if (!transform.is_none()) attr(transform, names().reset_policy)(new_hparams);
}

// ---------------------------------------------------------------------------
// The class map and the loaders

py::object parse(py::object value, py::object function, py::object fmt) {
    try {
        return function(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object message = fmt.attr("format")(e.value());
        ph::raise_from_none(PyExc_ValueError, message, &e);
    }
}

py::object read_classes(py::object csv_file) {
    py::dict classes;
    ph::with_open(csv_file, "r", [&](py::object& file) {
        py::object parse_id = globals.get("_parse");
        py::object to_int = py::module_::import("builtins").attr("int");
        std::size_t number = 0;
        for (py::handle line : file) {
            py::list pieces = attr(attr(line, ph::interned("strip"))(), names().split)(":");
            if (py::len(pieces) < 2) {
                ph::raise_from_none(PyExc_ValueError,
                                    py::str("line {}: format should be 'class_id:class_name'").format(number));
            }
            py::object class_name = pieces[1];
            py::object class_id =
                parse_id(pieces[0], to_int, py::str("line {}: malformed class ID: {{}}").format(number));
            if (ph::contains(classes, class_name)) {
                ph::raise(PyExc_ValueError, py::str("line {}: duplicate class name: '{}'").format(number, class_name));
            }
            classes[class_name] = class_id;
            ++number;
        }
        return py::object(py::none());
    });
    return classes;
}

py::object data_loader(py::handle reader, py::object batch_size, py::object shuffle, py::object workers) {
    return globals.get("DataLoader")(reader, py::arg("batch_size") = batch_size, py::arg("shuffle") = shuffle,
                                     py::arg("num_workers") = workers, py::arg("pin_memory") = true);
}

py::object get_loaders(py::object input_size, py::object scale_size, py::object workers, py::object val_batch_size,
                       py::object train_batch_size, py::object train_data_root, py::object val_data_root,
                       py::object train_list, py::object val_list, py::object val_shuffle, py::object train_shuffle,
                       py::object transform_mode, py::object val_mode, py::object plimso_file,
                       py::object hp_policy_epochs, py::object epoch_nums, py::object is_train,
                       py::object use_class_map, py::object cache_img, py::kwargs kwargs) {
    py::object class_map = py::dict();
    if (ph::truth(use_class_map)) {
        bool found = false;
        for (const py::object& root : {train_data_root, val_data_root}) {
            py::object candidate = ph::join(root, "label_list.txt");
            if (ph::isfile(candidate)) {
                class_map = globals.get("_read_classes")(candidate);
                found = true;
                break;
            }
        }
        if (!found) ph::raise_assertion();
    }
    if (!ph::truth(val_list)) ph::raise_assertion(py::str("val_list:{} is not exist").format(val_list));

    py::object val_transform =
        globals.get("get_transform")(py::arg("augment") = false, py::arg("input_size") = input_size,
                                     py::arg("scale_size") = scale_size, py::arg("mode") = val_mode);
    py::object val_reader =
        ph::call_spread(globals.get("PicReader"), py::tuple(),
                        py::dict(py::arg("root_path") = val_data_root, py::arg("list_file") = val_list,
                                 py::arg("transform") = val_transform, py::arg("class_to_id_dict") = class_map,
                                 py::arg("cache_img") = cache_img, py::arg("scale_size") = scale_size),
                        kwargs);
    py::object val_loader = data_loader(val_reader, val_batch_size, val_shuffle, workers);

    py::object train_loader = py::none();
    if (ph::truth(is_train)) {
        if (train_list.is_none()) ph::raise_assertion(py::str("train_list:{} is not exist").format(train_list));
        py::object train_transform =
            ph::call_spread(globals.get("get_transform"), py::tuple(),
                            py::dict(py::arg("mode") = transform_mode, py::arg("auto_file") = plimso_file,
                                     py::arg("hp_policy_epochs") = hp_policy_epochs, py::arg("epoch_nums") = epoch_nums,
                                     py::arg("input_size") = input_size, py::arg("scale_size") = scale_size),
                            kwargs);
        py::object train_reader =
            ph::call_spread(globals.get("PicReader"), py::tuple(),
                            py::dict(py::arg("root_path") = train_data_root, py::arg("list_file") = train_list,
                                     py::arg("transform") = train_transform, py::arg("class_to_id_dict") = class_map,
                                     py::arg("cache_img") = cache_img, py::arg("scale_size") = scale_size),
                            kwargs);
        train_loader = data_loader(train_reader, train_batch_size, train_shuffle, workers);
    }
    return py::make_tuple(train_loader, val_loader);
}

}  // namespace

PYBIND11_MODULE(imagefeed, m) {
    m.doc() = "Image-list dataset, preprocessing pipelines, policy-augment transform and loader factory of "
              "classification training.";

    // The libraries, in this order; a missing one fails the import.
    py::dict scope;
    py::exec(R"(
import re
import numpy as np
import six
import cv2
import os
import torch
from torch.utils.data import Dataset, DataLoader
from torchvision import transforms
from PIL import Image, ImageFile
from vexmora.plimso.transform.plimso_transform import PlimsoTransform
)",
             scope);
    for (const char* name : {"re", "np", "six", "cv2", "os", "torch", "Dataset", "DataLoader", "transforms", "Image",
                             "ImageFile", "PlimsoTransform"}) {
        m.attr(name) = scope[name];
    }
    globals.bind(m);
    library = native_library(scope);
    // Truncated image files are decoded as far as their data goes, for the
    // whole process, from now on.
    m.attr("ImageFile").attr("LOAD_TRUNCATED_IMAGES") = true;

    py::dict stats;
    stats["mean"] = py::list(py::make_tuple(0.485, 0.456, 0.406));
    stats["std"] = py::list(py::make_tuple(0.229, 0.224, 0.225));
    m.attr("__imagenet_stats") = stats;
    py::object module_name = m.attr("__name__");

    m.def("scale_crop", &scale_crop, py::arg("input_size"), py::arg("scale_size") = py::none(),
          py::arg("normalize") = py::none(), py::arg("mode") = "crop",
          "The evaluation pipeline of mode: 'crop' (Resize(scale_size), CenterCrop(input_size)), 'no_crop'\n"
          "(Resize(input_size)) or 'tta' (Resize(scale_size), RandomResizedCrop(input_size)), then ToTensor()\n"
          "and Normalize(**normalize) (the ImageNet statistics when none); prints the steps as 't_list:[...]'.\n"
          "Another mode is a ValueError.");

    py::object pba = ph::new_class("PbaAugment", py::tuple(), module_name, "pytorch 分类 PbaAugment transform");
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
    m.attr("PbaAugment") = pba;

    m.def("plimsoment_preproccess", &plimsoment_preproccess, py::arg("input_size"), py::arg("scale_size"),
          py::arg("normalize") = py::none(), py::arg("pre_transform") = true,
          "A new PbaAugment(input_size, scale_size, normalize=..., pre_transform=..., **kwargs); kwargs must\n"
          "hold policy and hp_policy_epochs.");
    m.def("inception_preproccess", &inception_preproccess, py::arg("input_size"), py::arg("normalize") = py::none(),
          "RandomResizedCrop(input_size), RandomHorizontalFlip(), ToTensor(), Normalize(**normalize).");
    m.def("get_transform", &get_transform, py::arg("augment") = true, py::arg("mode") = "normal",
          py::arg("input_size") = 224, py::arg("scale_size") = 256,
          "The pipeline for augment and mode, normalised with the ImageNet statistics. Augmentation on:\n"
          "'plimso' (a PbaAugment; the keywords go on to it and must hold policy), 'no_crop' and 'crop'\n"
          "(scale_crop), 'inception' and the default 'normal' (inception_preproccess: random resized crop\n"
          "and flip); any other mode is an AssertionError. Augmentation off: scale_crop(mode=mode).");

    py::object record = ph::new_class("PicRecord", py::tuple(), module_name, "One line of an image list.");
    ph::add_initializer(record, &record_init, py::arg("row"), "Keep row ([image path, label text]) as _data.");
    ph::add_property(
        record, "sub_path", [](py::object self) { return ph::item(attr(self, names().data), py::int_(0)); },
        "The image path as listed.");
    ph::add_property(
        record, "label", [](py::object self) { return ph::item(attr(self, names().data), py::int_(1)); },
        "The label text.");
    m.attr("PicRecord") = record;

    py::object reader = ph::new_class("PicReader", py::make_tuple(m.attr("Dataset")), module_name,
                                      "The images and targets of an image list, optionally from a cache of\n"
                                      "pre-resized images.");
    ph::add_initializer(
        reader, &reader_init, py::arg("root_path"), py::arg("list_file"), py::arg("meta") = false,
        py::arg("transform") = py::none(), py::arg("class_to_id_dict") = py::none(), py::arg("cache_img") = false,
        "Read list_file (keyword conf, a map with train_type and class_num, required; delimiter, a regular\n"
        "expression, ' ' by default) and, with cache_img, decode every image into the cache at scale_size\n"
        "(keyword, 256 by default) a side.");
    ph::add_method(reader, "_get_all_img", &get_all_img,
                   "Decode every record's image into cache_img_buff, resized to scale_size (keyword, 256) a side:\n"
                   "with Pillow, else with OpenCV, else none (each failure printed).");
    ph::add_method(reader, "_load_image", &load_image, py::arg("directory"),
                   "The cached image of the path, or the file opened with Pillow and converted to RGB.");
    ph::add_method(reader, "_parse_list", &parse_list,
                   "Read list_file into pic_list, splitting each line at the pattern delimiter (keyword, ' ').");
    ph::add_method(reader, "__getitem__", &reader_getitem, py::arg("index"), "The sample of pic_list[index].");
    ph::add_method(reader, "get", &reader_get, py::arg("record"),
                   "(transformed image, target) of a record, with its listed path when meta is true.");
    ph::add_method(reader, "__len__", &reader_len, "The number of records.");
    ph::add_method(reader, "set_meta", &reader_set_meta, py::arg("meta"), "Set meta.");
    ph::add_method(reader, "set_epoch", &reader_set_epoch, py::arg("epoch"), "Pass the epoch on to the transform.");
    ph::add_method(reader, "reset_policy", &reader_reset_policy, py::arg("new_hparams"),
                   "Pass new policy parameters on to the transform, when there is one.");
    m.attr("PicReader") = reader;

    m.def("_parse", &parse, py::arg("value"), py::arg("function"), py::arg("fmt"),
          "function(value); a ValueError of it becomes ValueError(fmt.format(error)) without a cause.");
    m.def("_read_classes", &read_classes, py::arg("csv_file"), py::pos_only(),
          "The class map of a file of 'class_id:class_name' lines: class name to integer id.");
    m.def("get_loaders", &get_loaders, py::arg("input_size"), py::arg("scale_size"), py::arg("workers") = 1,
          py::arg("val_batch_size") = 16, py::arg("train_batch_size") = 16, py::arg("train_data_root") = "",
          py::arg("val_data_root") = "", py::arg("train_list") = "", py::arg("val_list") = "",
          py::arg("val_shuffle") = false, py::arg("train_shuffle") = true, py::arg("transform_mode") = "normal",
          py::arg("val_mode") = "crop", py::arg("plimso_file") = py::none(), py::arg("hp_policy_epochs") = 200,
          py::arg("epoch_nums") = 0, py::arg("is_train") = true, py::arg("use_class_map") = false,
          py::arg("cache_img") = false,
          "(training loader or None, validation loader): DataLoaders over PicReaders of the two lists, with\n"
          "the pipelines of get_transform; the extra keywords (conf required) go to both readers and the\n"
          "training pipeline.");
}
