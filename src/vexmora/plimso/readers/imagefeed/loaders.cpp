// The class map of the imagefeed module, read from a label list, and its
// loader factory: DataLoaders over PicReaders of the training and validation
// lists.

#include <cstddef>

#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

namespace plimso::imagefeed {

namespace {

py::object parse(py::object value, py::object function, py::object fmt) {
    try {
        return function(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object message = fmt.attr("format")(e.value());
        ph::raise_from_none(PyExc_ValueError, message, &e);
    }
}

// Each line is stripped and split at ':'. Piece 0 becomes the integer id and piece 1 the name, and
// any further pieces are ignored: "3:dog" maps "dog" to 3. A blank line yields one piece and
// raises. Repeated ids are allowed, but repeated names are not.
py::object read_classes(py::object csv_file) {
    py::dict classes;
    ph::with_open(csv_file, "r", [&](py::object& file) {
        // _parse and int are fetched once per file, not once per line.
        py::object parse_id = globals.get("_parse");
        py::object to_int = py::module_::import("builtins").attr("int");
        static PyObject *const strip = ph::interned("strip"), *const split = ph::interned("split");
        std::size_t number = 0;
        for (py::handle line : file) {
            py::list pieces = attr(attr(line, strip)(), split)(":");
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

// pin_memory is always true; the other three settings come from the caller.
py::object data_loader(py::handle reader, py::object batch_size, py::object shuffle, py::object workers) {
    return globals.get("DataLoader")(reader, py::arg("batch_size") = batch_size, py::arg("shuffle") = shuffle,
                                     py::arg("num_workers") = workers, py::arg("pin_memory") = true);
}

// Returns (train_loader, val_loader). The class map comes from the first label_list.txt found,
// looking in train_data_root before val_data_root. A falsy val_list, including the default "",
// raises. The extra kwargs go to both readers and the training pipeline but not the validation
// pipeline.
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
        // No label_list.txt under either root raises an AssertionError with no message.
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
    // The validation pipeline never augments and takes only input_size, scale_size and val_mode.
    py::object val_transform =
        globals.get("get_transform")(py::arg("augment") = false, py::arg("input_size") = input_size,
                                     py::arg("scale_size") = scale_size, py::arg("mode") = val_mode);
    // The validation reader is built first, so its list is parsed, and its cache filled, before
    // the training list is touched.
    py::object val_loader =
        data_loader(reader(val_data_root, val_list, val_transform), val_batch_size, val_shuffle, workers);

    // The training loader stays None unless is_train is truthy.
    py::object train_loader = py::none();
    if (ph::truth(is_train)) {
        // Only None is rejected here; the default "" passes this check.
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

void register_loaders(py::module_& m) {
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

}  // namespace plimso::imagefeed
