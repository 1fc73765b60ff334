// The image-list dataset of the imagefeed module: the list file read into
// records (PicRecord), and PicReader, the dataset of their images and
// targets, with an optional cache of pre-resized images (filled by cache.cpp).

#include <string>

#include "core/listfile/list_reader.hpp"
#include "pyhelp/classes.hpp"
#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

namespace listfile = plimso::core::listfile;

namespace plimso::imagefeed {

namespace {

// Interned texts of the names used on every sample.
struct Names {
    // Attribute names, method names and argument values that the functions below pass to attr,
    // set_attr and Python calls; comma and RGB are values passed to split and convert, not
    // attribute names.
    PyObject *root_path = ph::interned("root_path"), *list_file = ph::interned("list_file"),
             *transform = ph::interned("transform"), *meta = ph::interned("meta"),
             *class_to_id_dict = ph::interned("class_to_id_dict"), *train_type = ph::interned("train_type"),
             *class_num = ph::interned("class_num"), *pic_list = ph::interned("pic_list"),
             *cache_img = ph::interned("cache_img"), *cache_img_buff = ph::interned("cache_img_buff"),
             *sub_path = ph::interned("sub_path"), *label = ph::interned("label"), *data = ph::interned("_data"),
             *get = ph::interned("get"), *load_image = ph::interned("_load_image"),
             *parse_list = ph::interned("_parse_list"), *get_all_img = ph::interned("_get_all_img"),
             *open = ph::interned("open"), *convert = ph::interned("convert"), *RGB = ph::interned("RGB"),
             *path = ph::interned("path"), *join = ph::interned("join"), *zeros = ph::interned("zeros"),
             *squeeze = ph::interned("squeeze"), *split = ph::interned("split"), *comma = ph::interned(","),
             *set_epoch = ph::interned("set_epoch"), *reset_policy = ph::interned("reset_policy"),
             *single_label = ph::interned("single_label"), *multi_labels = ph::interned("multi_labels");
};

// Whether a listed path has an extension (the list reader's rule, which is
// posixpath.splitext's); the UTF-8 form keeps every '/' and '.' in place.
bool has_extension(py::handle text) {
    // holder is passed to ph::utf8 and stays alive until listfile::has_extension has read the text
    // it returned.
    py::object holder;
    return listfile::has_extension(*ph::utf8(text, &holder));
}

// Reads list_file, splits each line with the delimiter pattern, and wraps each two-field result in
// a PicRecord. pic_list is bound to the new list before the file is read, so a failure partway
// leaves pic_list with the records parsed so far.
void parse_list(py::object self, py::kwargs kwargs) {
    const Names& n = ph::names<Names>();
    // The delimiter is a regular expression. With the default " ", the line "a.jpg  3" (two
    // spaces) splits into three fields and fails the length check below; "\\s+" would accept it.
    py::object delimiter = ph::contains(kwargs, "delimiter") ? ph::item(kwargs, "delimiter") : py::str(" ");
    py::list records;
    set_attr(self, n.pic_list, records);
    py::object list_file = attr(self, n.list_file);
    py::object text = ph::with_open_file(list_file, "r", "read");
    // splitlines drops the line endings. PySequence_List turns its result into a real list, so len
    // and iteration below work on it.
    py::list lines = ph::steal<py::list>(PySequence_List(attr(text, ph::interned("splitlines"))().ptr()));
    ph::print(py::str("PicReader:: found {} picture in `{}'").format(py::len(lines), list_file));
    // An empty file leaves pic_list as the empty list bound above, and no pattern is compiled.
    if (py::len(lines) == 0) return;

    // re.split(delimiter, line) for every line, with the pattern compiled once.
    py::object pattern = globals.get("re").attr("compile")(delimiter);
    py::object split = pattern.attr("split");
    // train_type is read once, before the loop, so every line of one call is trimmed the same way.
    const bool multi_labels = ph::equals(attr(self, n.train_type), "multi_labels");
    py::object make_record = globals.get("PicRecord");
    static PyObject* const jpg = ph::interned(".jpg");
    for (py::handle line : lines) {
        py::object fields = split(line);
        // Each line must give exactly two fields: "cat/1 2,5" gives ["cat/1", "2,5"], but a
        // trailing delimiter adds an empty third field and raises. A size of -1 with a Python
        // error set rethrows that error instead of the assertion.
        if (PyObject_Size(fields.ptr()) != 2) {
            if (PyErr_Occurred()) throw py::error_already_set();
            ph::raise_assertion(std::string("length of record is not 2!"));
        }
        py::object image = ph::item(fields, py::int_(0));
        // A path with no extension gets ".jpg" appended: "cat/1" becomes "cat/1.jpg", while
        // "cat/1.png" is kept as is. A field that is not a str also goes through the addition.
        if (!PyUnicode_Check(image.ptr()) || !has_extension(image)) {
            ph::set_item(fields, py::int_(0), ph::add(image, py::handle(jpg)));
        }
        if (!multi_labels) {
            // label.split(",")[0]
            py::object label = ph::item(fields, py::int_(1));
            // A non-str label uses its own split(",")[0]. A str label is cut at its first comma
            // without building a list: "2,5" finds index 1 and becomes "2", while "7" finds -1 and
            // stays unchanged. -2 means the search raised.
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
        // The fields list itself becomes the record's _data, so sub_path is field 0 and label is
        // field 1.
        records.append(make_record(fields));
    }
}

void record_init(py::object self, py::object row) { set_attr(self, ph::names<Names>().data, row); }

// The order of steps matters. train_type and class_num are set before _parse_list runs because
// parsing reads train_type. cache_img_buff exists before _get_all_img fills it. The same kwargs
// reach both calls, which gives delimiter to parsing and scale_size to caching.
void reader_init(py::object self, py::object root_path, py::object list_file, py::object meta, py::object transform,
                 py::object class_to_id_dict, py::object cache_img, py::kwargs kwargs) {
    const Names& n = ph::names<Names>();
    set_attr(self, n.root_path, root_path);
    set_attr(self, n.list_file, list_file);
    set_attr(self, n.transform, transform);
    set_attr(self, n.meta, meta);
    set_attr(self, n.class_to_id_dict, class_to_id_dict);
    // conf must be among the keywords; it is read with ph::item, not with a default.
    py::object conf = ph::item(kwargs, "conf");
    // When conf lacks them, train_type is "single_label" and class_num is 0.
    set_attr(self, n.train_type, ph::get(conf, "train_type", py::str("single_label")));
    set_attr(self, n.class_num, ph::get(conf, "class_num", py::int_(0)));
    // _parse_list is looked up on self, so an override on a subclass or instance is the one run.
    ph::steal(PyObject_Call(attr(self, n.parse_list).ptr(), py::tuple().ptr(), kwargs.ptr()));
    set_attr(self, n.cache_img, cache_img);
    set_attr(self, n.cache_img_buff, py::dict());
    // The cache is filled only when cache_img is truthy; otherwise cache_img_buff stays an empty
    // dict.
    if (ph::truth(cache_img)) {
        ph::steal(PyObject_Call(attr(self, n.get_all_img).ptr(), py::tuple().ptr(), kwargs.ptr()));
    }
}

// The cache is keyed by the full path that get builds (root joined with the listed path). A miss,
// or a reader with cache_img false, opens the file with Pillow and converts it to RGB.
py::object load_image(py::object self, py::object directory) {
    const Names& n = ph::names<Names>();
    if (ph::truth(attr(self, n.cache_img))) {
        py::object cache = attr(self, n.cache_img_buff);
        if (ph::contains(cache, directory)) return ph::item(cache, directory);
    }
    return attr(attr(globals.get("Image"), n.open)(directory), n.convert)(py::handle(n.RGB));
}

// Builds a multi-hot vector. With class_num 5 and label "0,3", it starts from zeros of shape (1,
// 5), sets [0, 0] and [0, 3] to 1, and squeezes to [1, 0, 0, 1, 0]. Each piece goes through int(),
// so " 3" is accepted, but "x" raises.
py::object multi_label_target(py::handle self, py::handle label) {
    const Names& n = ph::names<Names>();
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
    const Names& n = ph::names<Names>();
    py::object listed = attr(record, n.sub_path);
    py::object root = attr(self, n.root_path);
    // When root_path is None, the listed path is used as given; otherwise it goes through
    // os.path.join.
    py::object path = root.is_none() ? listed : attr(attr(globals.get("os"), n.path), n.join)(root, listed);
    py::object img = attr(self, n.load_image)(path);
    img = attr(self, n.transform)(img);

    py::object train_type = attr(self, n.train_type);
    py::object target;
    if (ph::equals(train_type, py::handle(n.single_label))) {
        py::object classes = attr(self, n.class_to_id_dict);
        py::object label = attr(record, n.label);
        // An empty or None class_to_id_dict makes the label text itself the integer class.
        // Otherwise the label must be a key of the map.
        target = ph::truth(classes) ? ph::item(classes, label) : ph::steal(PyNumber_Long(label.ptr()));
    } else if (ph::equals(train_type, py::handle(n.multi_labels))) {
        target = multi_label_target(self, attr(record, n.label));
    } else {
        // Any other train_type raises here, after the image has already been loaded and
        // transformed.
        ph::raise(PyExc_ValueError,
                  py::str("train_type {!r} is neither 'single_label' nor 'multi_labels'").format(train_type));
    }
    // With meta true, the third element is the path as listed, not the joined path.
    if (ph::truth(attr(self, n.meta))) return py::make_tuple(img, target, listed);
    return py::make_tuple(img, target);
}

py::object reader_getitem(py::object self, py::object index) {
    // The index goes straight to the pic_list list, so negative indices count from the end as they
    // do for lists.
    return attr(self, ph::names<Names>().get)(ph::item(attr(self, ph::names<Names>().pic_list), index));
}

py::int_ reader_len(py::object self) { return py::int_(py::len(attr(self, ph::names<Names>().pic_list))); }

void reader_set_meta(py::object self, py::object meta) { set_attr(self, ph::names<Names>().meta, meta); }

void reader_set_epoch(py::object self, py::object epoch) {
    attr(attr(self, ph::names<Names>().transform), ph::names<Names>().set_epoch)(epoch);
}

void reader_reset_policy(py::object self, py::object new_hparams) {
    py::object transform = attr(self, ph::names<Names>().transform);
    // A None transform makes reset_policy do nothing.
    if (!transform.is_none()) attr(transform, ph::names<Names>().reset_policy)(new_hparams);
}

}  // namespace

// PicRecord is set on the module before PicReader is built, and parse_list looks it up through
// globals each time it runs. The module must already have Dataset, since PicReader derives from
// it.
void register_dataset(py::module_& m) {
    py::object module_name = m.attr("__name__");
    py::object record = ph::new_class("PicRecord", py::tuple(), module_name, "One line of an image list.");
    ph::add_initializer(record, &record_init, py::arg("row"), "Keep row ([image path, label text]) as _data.");
    ph::add_property(
        record, "sub_path", [](py::object self) { return ph::item(attr(self, ph::names<Names>().data), py::int_(0)); },
        "The image path as listed.");
    ph::add_property(
        record, "label", [](py::object self) { return ph::item(attr(self, ph::names<Names>().data), py::int_(1)); },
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
}

}  // namespace plimso::imagefeed
