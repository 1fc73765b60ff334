#pragma once

// Which steps of the policy-augment transform are the ones its constructor
// built, with settings the core computes (augment_steps.cpp), and the
// library objects those steps stand for. Which steps are the constructor's is
// decided by object identity: a replaced step or list, a changed setting, is
// never taken for one.

#include <optional>

#include "core/transform/train_transform.hpp"
#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

namespace transform = plimso::core::transform;

namespace plimso::imagefeed {

// The objects of the tensor, array, image and transform libraries that the
// core's steps stand for, as found when the module loaded. They are not the
// module attributes that callers replace: the core computes what these very
// classes compute.
struct NativeModules {
    py::handle torch, float32, ndarray, image_class, image_new, bilinear;
    py::handle Compose, Resize, RandomResizedCrop, RandomHorizontalFlip, ToTensor, Normalize;
    transform::CropSettings crop;  // the crop and flip steps' defaults
};

// The library objects, kept by bind_native_modules when the module loads.
inline const NativeModules* native = nullptr;

// Whether the type of value is exactly type.
inline bool is_type(py::handle value, py::handle type) {
    return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

// Whether value is an exact list or tuple.
inline bool is_list_or_tuple(py::handle value) {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
}

// A side the core computes (a plain int in 1..kMaxTrainSide), else 0.
int side_of(py::handle value);

// The pre-transform steps as the core computes them.
struct PreSteps {
    transform::ResizeTarget resize;
    bool crop = false;  // the random resized crop to crop_size and the flip follow
    transform::Size crop_size;
};

// Records on the transform self which steps its constructor built: pre and
// post, each with its list of steps (None for a single step).
void remember_built_steps(py::handle self, const py::object& pre, const py::object& pre_steps,
                          const py::object& post, const py::object& post_steps);

// The record of what the constructor built (remember_built_steps), or None.
py::object built_record(py::handle self);

// The pre-transform as the core computes it, when pre is the step or
// composition that the record holds; nothing otherwise.
std::optional<PreSteps> pre_steps_as_built(py::handle record, py::handle pre);

// The Normalize step of the post-transform, when post is the composition of
// ToTensor and Normalize that the record holds; a null object otherwise.
py::object normalize_as_built(py::handle record, py::handle post);

}  // namespace plimso::imagefeed
