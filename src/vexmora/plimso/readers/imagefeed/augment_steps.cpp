// Which steps of the policy-augment transform are the ones its constructor
// built, read into the settings the core computes them with.

#include <optional>

#include "vexmora/plimso/readers/imagefeed/augment_steps.hpp"

namespace transform = plimso::core::transform;

namespace plimso::imagefeed {

namespace {

// The NativeModules of the namespace the module imported its libraries into;
// kept for the life of the process, as the interpreter keeps the modules.
const NativeModules* native_modules(const py::dict& scope) {
    // Each keep() call releases a py::object's reference into a plain handle, so every
    // NativeModules field holds one strong reference that nothing drops; together with the heap
    // allocation this lets `native` stay valid until the process ends.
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
    transform::CropSettings& crop = made->crop;
    // The log bounds are computed by torch itself in float32 and then widened to double, so they
    // carry the same rounding as the values torch computes from the same ratio; crop.ratio here is
    // whatever CropSettings holds by default.
    py::object logs = torch.attr("log")(torch.attr("tensor")(py::make_tuple(crop.ratio[0], crop.ratio[1]),
                                                             py::arg("dtype") = torch.attr("float32")));
    crop.log_ratio[0] = ph::as_double(logs[py::int_(0)]);
    crop.log_ratio[1] = ph::as_double(logs[py::int_(1)]);
    return made;
}

// Interned names of the steps' attributes.
struct StepNames {
    // Every lookup below passes these interned names, so each step's attributes are fetched with
    // the same name objects and the texts are not rebuilt on each call.
    PyObject *built = ph::interned("_built_steps"), *transforms = ph::interned("transforms"),
             *size = ph::interned("size"), *max_size = ph::interned("max_size"),
             *interpolation = ph::interned("interpolation"), *antialias = ph::interned("antialias"),
             *scale = ph::interned("scale"), *ratio = ph::interned("ratio"), *p = ph::interned("p");
};
// A (height, width) pair of sides, as a list or tuple.
std::optional<transform::Size> size_of(py::handle value) {
    // Exactly two elements are needed, and side_of gives 0 for anything the core cannot take:
    // [224, 224] gives Size{224, 224}, while [224, 0], (224, 224.0) or a three-element list give
    // nothing.
    if (!is_list_or_tuple(value) || PySequence_Fast_GET_SIZE(value.ptr()) != 2) return std::nullopt;
    const int height = side_of(PySequence_Fast_GET_ITEM(value.ptr(), 0));
    const int width = side_of(PySequence_Fast_GET_ITEM(value.ptr(), 1));
    if (height == 0 || width == 0) return std::nullopt;
    return transform::Size{height, width};
}

// Whether value is the tuple (first, second) of floats.
bool is_pair(py::handle value, double first, double second) {
    // Only an exact tuple of two exact floats matches: (0.5, 1.0) can match, but [0.5, 1.0] or
    // (0.5, 1) never does, even though Python compares them equal.
    if (!PyTuple_CheckExact(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return false;
    PyObject* a = PyTuple_GET_ITEM(value.ptr(), 0);
    PyObject* b = PyTuple_GET_ITEM(value.ptr(), 1);
    return PyFloat_CheckExact(a) && PyFloat_CheckExact(b) && PyFloat_AS_DOUBLE(a) == first &&
           PyFloat_AS_DOUBLE(b) == second;
}

// A resize step's bilinear resampling of images of the image library, for
// which it uses no other setting (an antialias of False would add a warning).
bool resamples_bilinear(py::handle step) {
    const StepNames& s = ph::names<StepNames>();
    // This is an identity test against the BILINEAR member captured at load, so any other
    // interpolation mode fails here.
    if (attr(step, s.interpolation).ptr() != native->bilinear.ptr()) return false;
    py::object antialias = attr(step, s.antialias);
    // A None or True antialias is accepted; False, or any other object, rejects the step.
    return antialias.is_none() || antialias.ptr() == Py_True;
}

bool read_resize(py::handle step, transform::ResizeTarget& target) {
    const StepNames& s = ph::names<StepNames>();
    // The step must be exactly the loaded Resize class, resample bilinearly, and have no max_size;
    // otherwise the core does not compute it.
    if (!is_type(step, native->Resize) || !resamples_bilinear(step) || !attr(step, s.max_size).is_none()) {
        return false;
    }
    py::object size = attr(step, s.size);
    // PyLong_CheckExact excludes bool, so Resize(True) is not read. Resize(256) and Resize([256])
    // both set shorter = 256, while Resize((224, 256)) sets exact to {224, 256}; in the first two
    // cases target.exact is left unchanged.
    if (PyLong_CheckExact(size.ptr())) {
        target.shorter = side_of(size);
        return target.shorter > 0;
    }
    if (is_list_or_tuple(size) && PySequence_Fast_GET_SIZE(size.ptr()) == 1) {
        target.shorter = side_of(PySequence_Fast_GET_ITEM(size.ptr(), 0));
        return target.shorter > 0;
    }
    std::optional<transform::Size> exact = size_of(size);
    // exact is written only when both sides are valid, so a rejected size leaves the target as it
    // was.
    if (exact) target.exact = *exact;
    return exact.has_value();
}

bool read_crop(py::handle step, transform::Size& size) {
    const StepNames& s = ph::names<StepNames>();
    const transform::CropSettings& crop = native->crop;
    // scale and ratio must equal the CropSettings defaults as exact float tuples, because only
    // those defaults have precomputed settings such as log_ratio.
    if (!is_type(step, native->RandomResizedCrop) || !resamples_bilinear(step) ||
        !is_pair(attr(step, s.scale), crop.scale[0], crop.scale[1]) ||
        !is_pair(attr(step, s.ratio), crop.ratio[0], crop.ratio[1])) {
        return false;
    }
    std::optional<transform::Size> read = size_of(attr(step, s.size));
    if (read) size = *read;
    return read.has_value();
}

bool read_flip(py::handle step) {
    if (!is_type(step, native->RandomHorizontalFlip)) return false;
    py::object p = attr(step, ph::names<StepNames>().p);
    // An int p such as 1 is rejected even when it equals the probability numerically; only an
    // exact float that compares equal passes.
    return PyFloat_CheckExact(p.ptr()) && PyFloat_AS_DOUBLE(p.ptr()) == native->crop.flip_probability;
}

// The steps of `current` when it is the step or composition the constructor
// built (`built`: it, its list of steps or None for a single step, and those
// steps as a tuple), with that list holding those steps; else nothing.
std::optional<py::tuple> steps_as_built(py::handle current, py::handle built) {
    // built has the form (step, list or None, tuple of steps). Because current is compared by
    // identity, a replaced transform object fails at once.
    if (!PyTuple_Check(built.ptr()) || PyTuple_GET_SIZE(built.ptr()) != 3 ||
        current.ptr() != PyTuple_GET_ITEM(built.ptr(), 0)) {
        return std::nullopt;
    }
    PyObject* list = PyTuple_GET_ITEM(built.ptr(), 1);
    PyObject* steps = PyTuple_GET_ITEM(built.ptr(), 2);
    if (!PyTuple_Check(steps)) return std::nullopt;
    // A None list marks a single step, whose tuple built_part made as (step,).
    if (list == Py_None) return py::reinterpret_borrow<py::tuple>(steps);
    if (!is_type(current, native->Compose)) return std::nullopt;
    py::object now = attr(current, ph::names<StepNames>().transforms);
    // The Compose must still hold the very list object that was recorded, at the recorded length.
    // The loop below then checks each element by identity, so an item reassigned in place, or an
    // append, is caught.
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
    // py::tuple(steps_list) copies the list's elements at the time of recording, which gives
    // steps_as_built a fixed reference to compare the live list against.
    if (steps_list.is_none()) return py::make_tuple(built, py::none(), py::make_tuple(built));
    return py::make_tuple(built, steps_list, py::tuple(steps_list));
}

py::handle record_part(py::handle record, Py_ssize_t index) {
    // Anything other than a 2-tuple, such as the None from built_record, yields None, and
    // steps_as_built rejects None because it is not a tuple.
    if (!PyTuple_Check(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2) return py::none();
    return PyTuple_GET_ITEM(record.ptr(), index);
}

}  // namespace

// This must run before any reader below, since `native` stays nullptr until then.
void bind_native_modules(const py::dict& scope) { native = native_modules(scope); }

int side_of(py::handle value) {
    // For example, 256 gives 256, while 0, -1, True, 3.0, an overflowing int or anything above
    // kMaxTrainSide gives 0, which callers treat as invalid.
    if (!PyLong_CheckExact(value.ptr())) return 0;
    int overflow = 0;
    const long side = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && side >= 1 && side <= transform::kMaxTrainSide ? static_cast<int>(side) : 0;
}

void remember_built_steps(py::handle self, const py::object& pre, const py::object& pre_steps,
                          const py::object& post, const py::object& post_steps) {
    // The stored attribute has the form ((pre, pre_list or None, pre_tuple), (post, post_list or
    // None, post_tuple)).
    set_attr(self, ph::names<StepNames>().built,
             py::make_tuple(built_part(pre, pre_steps), built_part(post, post_steps)));
}

py::object built_record(py::handle self) {
    // A missing attribute means nothing was recorded, so the result is None; any other error from
    // the lookup propagates.
    PyObject* record = PyObject_GetAttr(self.ptr(), ph::names<StepNames>().built);
    if (record == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(record);
}

std::optional<PreSteps> pre_steps_as_built(py::handle record, py::handle pre) {
    std::optional<py::tuple> steps = steps_as_built(pre, record_part(record, 0));
    if (!steps) return std::nullopt;
    PreSteps read;
    // One step means a lone resize. Otherwise exactly resize, crop and flip must appear in that
    // order, and any other count fails. crop is set before the checks, but a failed check returns
    // nothing, so that value never escapes.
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

py::object normalize_as_built(py::handle record, py::handle post) {
    std::optional<py::tuple> steps = steps_as_built(post, record_part(record, 1));
    // Exactly ToTensor followed by Normalize is required, and the Normalize step object itself is
    // returned. `{}` is a null py::object, not None.
    if (!steps || steps->size() != 2 || !is_type((*steps)[0], native->ToTensor) ||
        !is_type((*steps)[1], native->Normalize)) {
        return {};
    }
    return (*steps)[1];
}

}  // namespace plimso::imagefeed
