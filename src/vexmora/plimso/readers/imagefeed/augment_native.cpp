// The policy-augment transform PbaAugment of the imagefeed module.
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
// image or array) runs the steps as they are. Which steps are the
// constructor's is decided by object identity, so all of it stays here.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/imaging/train_transform.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/images.hpp"
#include "vexmora/plimso/readers/imagefeed/shared.hpp"

namespace imaging = plimso::core::imaging;

namespace plimso::imagefeed {

namespace {

// The objects of the tensor, array, image and transform libraries that the
// core's steps stand for, as found when the module loaded. They are not the
// module attributes that callers replace: the core computes what these very
// classes compute.
struct NativeModules {
    py::handle torch, float32, ndarray, image_class, image_new, bilinear;
    py::handle Compose, Resize, RandomResizedCrop, RandomHorizontalFlip, ToTensor, Normalize;
    imaging::CropSettings crop;  // the crop and flip steps' defaults
};
const NativeModules* native = nullptr;

// The NativeModules of the namespace the module imported its libraries into;
// kept for the life of the process, as the interpreter keeps the modules.
const NativeModules* native_modules(const py::dict& scope) {
    auto* made = new NativeModules;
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
    if (attr(step, s.interpolation).ptr() != native->bilinear.ptr()) return false;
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
    if (!is_type(step, native->Resize) || !resamples_bilinear(step) || !attr(step, s.max_size).is_none()) {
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
    const imaging::CropSettings& crop = native->crop;
    if (!is_type(step, native->RandomResizedCrop) || !resamples_bilinear(step) ||
        !is_pair(attr(step, s.scale), crop.scale[0], crop.scale[1]) ||
        !is_pair(attr(step, s.ratio), crop.ratio[0], crop.ratio[1])) {
        return false;
    }
    std::optional<imaging::Size> read = size_of(attr(step, s.size));
    if (read) size = *read;
    return read.has_value();
}

bool read_flip(py::handle step) {
    if (!is_type(step, native->RandomHorizontalFlip)) return false;
    py::object p = attr(step, step_names().p);
    return PyFloat_CheckExact(p.ptr()) && PyFloat_AS_DOUBLE(p.ptr()) == native->crop.flip_probability;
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
    if (!is_type(current, native->Compose)) return std::nullopt;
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
    return attr(native->torch, s.get_default_dtype)().ptr() == native->float32.ptr();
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
    static py::handle torch() { return native->torch; }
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
    if (!is_type(img, native->image_class)) return {};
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
        io::Result<imaging::TrainParams> drawn = imaging::draw_train_params(*resized, native->crop, draws);
        draws.rethrow_pending();
        ph::check(drawn.status());
        params = *drawn;
    }
    const imaging::Size out = steps.crop ? steps.crop_size : *resized;
    py::object image = py::handle(native->image_new)(mode, py::make_tuple(out.width, out.height));
    set_attr(image, s.info, attr(attr(img, s.info), s.copy)());
    std::optional<ph::PillowRows> out_rows = ph::pillow_rows(image, mode_text, out.width, out.height);
    if (!out_rows) ph::raise(PyExc_RuntimeError, "the image library does not expose a new image's pixels");
    const imaging::PixelRows from{in_rows->rows, in.width, in.height, pixel_bytes};
    const imaging::PixelRows to{out_rows->rows, out.width, out.height, pixel_bytes};
    ph::check(ph::without_gil(
        [&] { return imaging::train_geometry(from, *resized, steps.crop ? &params : nullptr, to); }));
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
    if (!steps || steps->size() != 2 || !is_type((*steps)[0], native->ToTensor) ||
        !is_type((*steps)[1], native->Normalize) || !is_type(arr, native->ndarray)) {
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
    py::object tensor = attr(native->torch, s.empty)(py::make_tuple(grid.channels, grid.height, grid.width),
                                                      py::arg("dtype") = native->float32);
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

}  // namespace

void bind_native_modules(const py::dict& scope) { native = native_modules(scope); }

py::object pba_augment_class(const py::object& module_name) {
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
    return pba;
}

}  // namespace plimso::imagefeed
