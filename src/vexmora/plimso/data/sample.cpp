// List parsing and the samplers that shrink a list before a search trains on
// it. The list text is cut and split natively; the samplers decide on Python
// numbers (whatever type the caller's policy holds) and leave the frame work
// to pandas and the split to the module's `train_test_split`.

#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/listfile/file_content.hpp"
#include "core/listfile/list_reader.hpp"
#include "core/listfile/text_table.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace listfile = plimso::core::listfile;

namespace {

plimso::pyhelp::ModuleGlobals globals;

void log_info(const py::str& message) { globals.get("logger").attr("info")(message); }

py::object first_part_of_split(py::object frame, py::object train_size, py::object stratify = py::none()) {
    py::object split = globals.get("train_test_split");
    py::object parts = stratify.is_none() ? split(frame, py::arg("train_size") = train_size)
                                          : split(frame, py::arg("train_size") = train_size,
                                                  py::arg("stratify") = stratify);
    return parts[py::int_(0)];
}

// ---- reading ----------------------------------------------------------------

// The text of a list file as UTF-8, with the encoding a text-mode open would
// use. The interpreter opens the file, so that its errors (missing file,
// directory, permissions) are exactly the usual ones; the content is read
// natively. Text that does not decode raises the codec's UnicodeDecodeError.
class ListText {
public:
    explicit ListText(const py::object& path) {
        py::object file = py::module_::import("io").attr("open")(path, "rb", py::arg("buffering") = 0);
        int err;
        try {
            const int fd = file.attr("fileno")().cast<int>();
            py::gil_scoped_release nogil;
            err = content_.read_all(fd);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        if (err) ph::raise_os_error(err, py::str(path).cast<std::string>());
        text_ = content_.view();

        py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
        const std::string codec =
            py::module_::import("codecs").attr("lookup")(encoding).attr("name").cast<std::string>();
        if (codec != "utf-8") {
            // Rare: decode with the locale's codec and read its UTF-8 form.
            recoded_ = py::bytes(text_.data(), text_.size()).attr("decode")(encoding).attr("encode")("utf-8");
            text_ = std::string_view(PyBytes_AS_STRING(recoded_.ptr()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(recoded_.ptr())));
        }
        {
            py::gil_scoped_release nogil;
            kind_ = listfile::check_utf8(text_);
        }
        if (kind_ == listfile::TextKind::invalid) py::bytes(text_.data(), text_.size()).attr("decode")("utf-8");
    }

    std::string_view text() const { return text_; }
    listfile::TextKind kind() const { return kind_; }

private:
    listfile::FileContent content_;
    py::object recoded_;
    std::string_view text_;
    listfile::TextKind kind_ = listfile::TextKind::ascii;
};

// UTF-8 of a str; text that cannot be encoded (lone surrogates) cannot occur in
// decoded file text, so it is replaced by a byte that valid UTF-8 never holds.
std::string utf8_or_impossible(const py::str& text) {
    Py_ssize_t size;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!p) {
        PyErr_Clear();
        return "\xff";
    }
    return std::string(p, static_cast<std::size_t>(size));
}

PyObject* new_str(const char* p, std::size_t size, bool ascii) {
    if (!ascii) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(size), "strict");
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (s && size) std::memcpy(PyUnicode_DATA(s), p, size);
    return s;
}

// Makes the str objects of the fields. Label texts repeat across a list, so
// the second field is shared among equal lines while that pays off.
class FieldStrings {
public:
    // suffix is added as `name + suffix` would add it, so a suffix that is
    // not text fails only on a name that needs it.
    FieldStrings(std::string_view text, const py::object& suffix)
        : text_(text), suffix_(suffix), suffix_str_(PyUnicode_Check(suffix.ptr())),
          suffix_ascii_(suffix_str_ && PyUnicode_IS_ASCII(suffix.ptr())) {
        if (suffix_ascii_) suffix_utf8_ = suffix.cast<std::string>();
    }

    PyObject* first(const listfile::ListRecord& r) const {
        const char* p = text_.data() + r.first.offset;
        if (!r.lacks_extension || (suffix_str_ && PyUnicode_GET_LENGTH(suffix_.ptr()) == 0)) {
            return new_str(p, r.first.size, r.first.ascii);
        }
        if (r.first.ascii && suffix_ascii_) {
            const std::size_t total = r.first.size + suffix_utf8_.size();
            PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
            if (!s) return nullptr;
            char* out = static_cast<char*>(PyUnicode_DATA(s));
            std::memcpy(out, p, r.first.size);
            std::memcpy(out + r.first.size, suffix_utf8_.data(), suffix_utf8_.size());
            return s;
        }
        PyObject* base = new_str(p, r.first.size, r.first.ascii);
        if (!base) return nullptr;
        PyObject* joined = PyNumber_Add(base, suffix_.ptr());
        Py_DECREF(base);
        return joined;
    }

    // The table holds borrowed references: the column that receives the
    // strings keeps them alive as long as the table is used.
    PyObject* second(const listfile::ListRecord& r) {
        std::string_view key = text_.substr(r.second.offset, r.second.size);
        // Values that hardly repeat (such as XML paths) are not worth a table.
        if (sharing_ && ++looked_up_ == kProbe && shared_.size() > kProbe * 7 / 8) sharing_ = false;
        if (sharing_) {
            if (PyObject* const* found = shared_.find(key)) {
                Py_INCREF(*found);
                return *found;
            }
        }
        PyObject* s = new_str(key.data(), key.size(), r.second.ascii);
        if (s && sharing_) shared_.insert(key, s);
        return s;
    }

private:
    static constexpr std::size_t kProbe = 1024, kMaxShared = 1 << 16;
    std::string_view text_;
    py::object suffix_;
    bool suffix_str_;
    bool suffix_ascii_;
    std::string suffix_utf8_;
    bool sharing_ = true;
    std::size_t looked_up_ = 0;
    listfile::TextTable<PyObject*> shared_{kMaxShared};
};

py::object parse_csv(py::object data_list, py::object sep, py::object names, py::object img_suffix) {
    if (names.is_none()) names = py::make_tuple("FileName", "class");
    if (py::len(names) != 2) ph::raise_assertion();

    ListText list(data_list);
    const std::string_view text = list.text();
    py::module_ pandas = py::module_::import("pandas");
    if (text.empty()) return pandas.attr("DataFrame").attr("from_dict")(py::dict());  // no column either
    // The separator is first used on the first line, after the whole file is read.
    if (!PyUnicode_Check(sep.ptr())) {
        ph::raise_type_error("sep must be str, not " + std::string(Py_TYPE(sep.ptr())->tp_name));
    }
    const std::string separator = utf8_or_impossible(sep);
    listfile::ListReader reader(text, separator, list.kind());
    const std::size_t n = reader.line_count();

    // Both columns in one (2, n) object array, the layout of the frame's block,
    // so that the frame takes it over without a copy. numpy zero-fills it: a
    // list that fails half way leaves NULL slots, which it releases safely.
    py::array block(py::dtype("O"), std::vector<py::ssize_t>{2, static_cast<py::ssize_t>(n)});
    PyObject** slots = static_cast<PyObject**>(block.mutable_data());
    FieldStrings strings(text, img_suffix);
    listfile::ListRecord record;
    for (std::size_t i = 0; reader.next(record); ++i) {
        if (!(slots[i] = strings.first(record))) throw py::error_already_set();
        if (!(slots[n + i] = strings.second(record))) throw py::error_already_set();
    }
    if (reader.status() == listfile::ListStatus::empty_separator) ph::raise_value_error("empty separator");
    if (reader.status() == listfile::ListStatus::missing_separator) ph::raise_index_error("list index out of range");

    py::object first_name = names[py::int_(0)], second_name = names[py::int_(1)];
    py::dict columns;
    columns[first_name] = py::none();
    if (columns.contains(second_name)) {
        // Both names are one key: one column holding both fields, line by line.
        columns[first_name] = block.attr("T").attr("ravel")();
        return pandas.attr("DataFrame").attr("from_dict")(columns);
    }
    py::list column_names;
    column_names.append(first_name);
    column_names.append(second_name);
    return pandas.attr("DataFrame")(block.attr("T"), py::arg("columns") = column_names);
}

// ---- sampling ----------------------------------------------------------------

void assert_ratio_at_most_one(const py::object& sample_ratio) {
    if (!(sample_ratio <= py::int_(1))) ph::raise_assertion();
}

py::object random_sample(py::object df, py::object sample_ratio, py::object sample_min_num,
                         py::object sample_max_num) {
    assert_ratio_at_most_one(sample_ratio);
    py::int_ train_num(py::len(df));
    py::object sample_num = py::int_(train_num * sample_ratio);
    if (sample_min_num > sample_num) sample_num = sample_min_num;
    if (sample_max_num < sample_num) sample_num = sample_max_num;
    py::object sampel_ratio = sample_num / py::float_(train_num);

    py::object sample_train;
    if (sampel_ratio < py::float_(1.0)) {
        sample_train = first_part_of_split(df, sampel_ratio);
    } else {
        sample_train = df;
        sampel_ratio = py::int_(1);
    }
    log_info(py::str("sample_num:{}, train_num:{}, sampel_ratio:{}")
                 .format(py::len(sample_train), train_num, sampel_ratio));
    return sample_train;
}

py::object single_label_stratify_sample(py::object df, py::object sample_max_num,
                                        py::object sample_nmu_each_class, py::object sample_ratio) {
    assert_ratio_at_most_one(sample_ratio);
    py::object valid_df = df;
    if (sample_ratio < py::int_(1)) {
        // Classes with one or two rows cannot be split stratified: they drop out.
        py::object classes = df["class"];
        py::object counts = classes.attr("value_counts")();
        py::object frequent = counts[counts.attr("__gt__")(2)].attr("index");
        py::object keep = classes.attr("isin")(frequent);
        if (!keep.attr("all")().cast<bool>()) valid_df = df[keep];
    }
    py::object active_num_classes = valid_df["class"].attr("nunique")();
    py::object sample_num = active_num_classes * sample_nmu_each_class;
    py::int_ train_num(py::len(valid_df));
    if (!(sample_num < train_num)) sample_num = train_num;
    if (sample_max_num < sample_num) sample_num = sample_max_num;

    if (train_num.equal(py::int_(0))) {
        log_info(py::str("sample_num:{}, train_num:{}").format(train_num, train_num));
        return df;
    }
    if (sample_ratio.equal(py::int_(0))) sample_ratio = sample_num / py::float_(train_num);

    py::object sample_train = sample_ratio < py::float_(1.0)
                                  ? first_part_of_split(valid_df, sample_ratio, valid_df["class"])
                                  : valid_df;
    log_info(py::str("sample_num:{}, train_num:{}, sample_ratio:{}")
                 .format(py::len(sample_train), train_num, sample_ratio));
    return sample_train;
}

py::object stratify_sample(py::object df, py::object sample_ratio, py::object sample_min_num,
                           py::object sample_max_num, py::object sample_nmu_each_class,
                           py::object train_type) {
    if (train_type.equal(py::str("single_label"))) {
        return globals.get("_single_label_stratify_sample")(
            df, sample_max_num, sample_nmu_each_class, py::arg("sample_ratio") = sample_ratio);
    }
    if (train_type.equal(py::str("multi_labels"))) {
        return globals.get("_multi_label_stratify_sample")(df, sample_ratio, sample_min_num,
                                                           sample_max_num);
    }
    ph::raise_assertion(py::str("train_type:{} is not exist").format(train_type).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(sample, m) {
    m.doc() = "List parsing and random or class-stratified sampling of two-column list frames.";
    // Both are needed by every sampler; a missing one must fail the import.
    py::module_::import("pandas");
    m.attr("train_test_split") = py::module_::import("sklearn.model_selection").attr("train_test_split");
    m.attr("logger") = ph::get_logger("vexmora.plimso.data.sample");
    globals.bind(m);

    m.def("_parse_csv", &parse_csv, py::arg("data_list"), py::arg("sep"), py::arg("names") = py::none(),
          py::arg("img_suffix") = "",
          "Read a two-field list file into a data frame: each line stripped and split at the "
          "first sep; img_suffix is added to image names without an extension.");
    m.def("random_sample", &random_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 300,
          "Return a random subset of df whose size follows from the ratio, then the minimum, "
          "then the maximum (df itself when that is every row).");
    m.def("_multi_label_stratify_sample", &random_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 300,
          "Sample a multi-label list: the same as random_sample.");
    m.def("_single_label_stratify_sample", &single_label_stratify_sample, py::arg("df"),
          py::arg("sample_max_num") = 1000, py::arg("sample_nmu_each_class") = 100,
          py::arg("sample_ratio") = 0,
          "Return a subset of df stratified by its 'class' column; below a ratio of 1 classes "
          "with at most two rows are left out.");
    m.def("stratify_sample", &stratify_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 1000,
          py::arg("sample_nmu_each_class") = 100, py::arg("train_type") = "single_label",
          "Sample df by train_type: 'single_label' (stratified) or 'multi_labels' (random).");
}
