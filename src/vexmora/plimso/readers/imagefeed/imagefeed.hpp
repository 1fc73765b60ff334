#pragma once

// What the files of the imagefeed module share: the module's attributes,
// read when they are used, so that callers and tests can replace any of them;
// the torchvision steps that the pipelines and the policy-augment transform
// are built of; the functions that add each part to the module (imagefeed.cpp
// calls them); and what one part asks of another.

#include <utility>

#include "pyhelp/pyhelp.hpp"

namespace plimso::imagefeed {

using ph::attr, ph::set_attr;

// The names the module took at import, read from it when used.
inline ph::ModuleGlobals globals;

// The normalisation statistics a builder uses: the given map, or the module
// constant itself.
inline py::object statistics_or(const py::object& normalize) {
    return normalize.is_none() ? globals.get("__imagenet_stats") : normalize;
}

// One step of torchvision's transforms, looked up on the module's
// `transforms` as it is now.
template <typename... Args>
py::object step(const char* name, Args&&... args) {
    return globals.get("transforms").attr(name)(std::forward<Args>(args)...);
}

// Normalize(**normalize), with the interpreter's errors for what is no mapping.
inline py::object normalize_step(const py::object& normalize) {
    return ph::call_with_keywords(globals.get("transforms").attr("Normalize"), normalize);
}

// Compose(steps).
inline py::object compose(const py::list& steps) { return step("Compose", steps); }

// Add the pipelines (pipelines.cpp), PbaAugment (augment.cpp), PicRecord and
// PicReader (dataset.cpp), the class map and the loader factory (loaders.cpp).
void register_pipelines(py::module_& m);
void register_augment(py::module_& m);
void register_dataset(py::module_& m);
void register_loaders(py::module_& m);

// PicReader._get_all_img (cache.cpp): fills the reader's image cache.
void get_all_img(py::object self, py::kwargs kwargs);

// Keeps the library objects that the policy-augment transform's native
// steps stand for (augment_steps.cpp), from `scope`, the namespace the module
// imported its libraries into; called once, when the module loads.
void bind_native_modules(const py::dict& scope);

}  // namespace plimso::imagefeed
