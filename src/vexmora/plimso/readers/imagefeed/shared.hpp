#pragma once

// What the sources of the imagefeed module share: the module's attributes
// read when they are used, the interned names of every sample, the
// torchvision steps the pipelines are built of, and the entry points of the
// policy-augment transform (imagefeed_augment.cpp) and of the image cache
// (imagefeed_cache.cpp) that the module definition (imagefeed.cpp) binds.

#include <utility>

#include "pyhelp/pyhelp.hpp"

namespace plimso::imagefeed {

namespace io = plimso::core::io;
using ph::attr, ph::set_attr;

// The names the module took at import, read from it when used.
inline ph::ModuleGlobals globals;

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

// The one set of interned names, made when first used.
inline const Names& names() {
    static const Names made;
    return made;
}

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

// Keeps the library objects that the policy-augment transform's native steps
// stand for, from `scope`, the namespace the module imported its libraries
// into; called once, when the module loads.
void bind_native_modules(const py::dict& scope);

// The PbaAugment class, made for the module named module_name.
py::object pba_augment_class(const py::object& module_name);

// PicReader._get_all_img: fills the reader's image cache.
void get_all_img(py::object self, py::kwargs kwargs);

}  // namespace plimso::imagefeed
