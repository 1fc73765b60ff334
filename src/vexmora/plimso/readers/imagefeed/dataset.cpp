// The image-list dataset of classification training and its class map and
// loader factory, the preprocessing pipelines and their selection, and the
// module definition. The policy-augment transform that hands each training
// image to the policy engine is imagefeed_augment.cpp; the image cache,
// filled on worker threads with exactly the entries, pixels and messages of
// filling it one image after the other, is imagefeed_cache.cpp.
//
// Everything the module takes at import (the libraries, torchvision's
// transforms, the dataset base class and the batch loader, the policy engine
// PlimsoTransform) is a module attribute read when it is used, and the
// classes call their own operations through the instance, so that callers
// and tests can replace any of them. The pipelines are torchvision's own
// steps.

#include <pybind11/eval.h>

#include <cstddef>
#include <string>

#include "core/listfile/list_reader.hpp"
#include "pyhelp/classes.hpp"
#include "pyhelp/pyhelp.hpp"
#include "vexmora/plimso/readers/imagefeed/shared.hpp"

namespace listfile = plimso::core::listfile;

namespace plimso::imagefeed {

namespace {

// ---------------------------------------------------------------------------
// Pipelines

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

    // PicReader(root_path=..., list_file=..., transform=..., ..., **kwargs)
    auto reader = [&](py::object root, py::object list, py::object transform) {
        return ph::call_spread(globals.get("PicReader"), py::tuple(),
                               py::dict(py::arg("root_path") = root, py::arg("list_file") = list,
                                        py::arg("transform") = transform, py::arg("class_to_id_dict") = class_map,
                                        py::arg("cache_img") = cache_img, py::arg("scale_size") = scale_size),
                               kwargs);
    };
    py::object val_transform =
        globals.get("get_transform")(py::arg("augment") = false, py::arg("input_size") = input_size,
                                     py::arg("scale_size") = scale_size, py::arg("mode") = val_mode);
    py::object val_loader =
        data_loader(reader(val_data_root, val_list, val_transform), val_batch_size, val_shuffle, workers);

    py::object train_loader = py::none();
    if (ph::truth(is_train)) {
        if (train_list.is_none()) ph::raise_assertion(py::str("train_list:{} is not exist").format(train_list));
        py::object train_transform =
            ph::call_spread(globals.get("get_transform"), py::tuple(),
                            py::dict(py::arg("mode") = transform_mode, py::arg("auto_file") = plimso_file,
                                     py::arg("hp_policy_epochs") = hp_policy_epochs, py::arg("epoch_nums") = epoch_nums,
                                     py::arg("input_size") = input_size, py::arg("scale_size") = scale_size),
                            kwargs);
        train_loader = data_loader(reader(train_data_root, train_list, train_transform), train_batch_size,
                                   train_shuffle, workers);
    }
    return py::make_tuple(train_loader, val_loader);
}

}  // namespace

}  // namespace plimso::imagefeed

PYBIND11_MODULE(imagefeed, m) {
    using namespace plimso::imagefeed;
    using ph::set_attr;
    set_attr(m, "__doc__",
             py::str("Image-list dataset, preprocessing pipelines, policy-augment transform and loader factory of "
                     "classification training."));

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
        set_attr(m, name, scope[name]);
    }
    globals.bind(m);
    bind_native_modules(scope);
    // Truncated image files are decoded as far as their data goes, for the
    // whole process, from now on.
    set_attr(m.attr("ImageFile"), "LOAD_TRUNCATED_IMAGES", py::bool_(true));

    py::dict stats;
    stats["mean"] = py::list(py::make_tuple(0.485, 0.456, 0.406));
    stats["std"] = py::list(py::make_tuple(0.229, 0.224, 0.225));
    set_attr(m, "__imagenet_stats", stats);
    py::object module_name = m.attr("__name__");

    m.def("scale_crop", &scale_crop, py::arg("input_size"), py::arg("scale_size") = py::none(),
          py::arg("normalize") = py::none(), py::arg("mode") = "crop",
          "The evaluation pipeline of mode: 'crop' (Resize(scale_size), CenterCrop(input_size)), 'no_crop'\n"
          "(Resize(input_size)) or 'tta' (Resize(scale_size), RandomResizedCrop(input_size)), then ToTensor()\n"
          "and Normalize(**normalize) (the ImageNet statistics when none); prints the steps as 't_list:[...]'.\n"
          "Another mode is a ValueError.");

    set_attr(m, "PbaAugment", pba_augment_class(module_name));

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
    set_attr(m, "PicRecord", record);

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
                   "with Pillow, else with OpenCV within Pillow's pixel limit, else none (each failure printed).");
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
    set_attr(m, "PicReader", reader);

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
