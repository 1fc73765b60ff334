// List parsing and the samplers that shrink a list before a search trains on
// it. The list text is cut and split natively; the samplers decide on Python
// numbers (whatever type the caller's policy holds) and leave the frame work
// to pandas and the split to the module's `train_test_split`.

#include <pybind11/numpy.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/listfile/file_content.hpp"
#include "core/listfile/list_reader.hpp"
#include "core/listfile/text_table.hpp"
#include "pyhelp/pyhelp.hpp"

namespace core = plimso::core;

namespace listfile = plimso::core::listfile;

namespace {

// train_test_split and logger are read from the module when used, so that callers can replace them.
ph::ModuleGlobals globals;

py::object first_part_of_split(py::object frame, py::object train_size, py::object stratify = py::none()) {
    py::object split = globals.get("train_test_split");
    py::object parts = stratify.is_none() ? split(frame, py::arg("train_size") = train_size)
                                          : split(frame, py::arg("train_size") = train_size,
                                                  py::arg("stratify") = stratify);
    return ph::item(parts, py::int_(0));
}

// ---- reading ----------------------------------------------------------------

// The native read delegates (Status::delegated) to the interpreter's
// open(data_list, "rb") and read(): a data_list that is no path (open takes an int as an open file
// descriptor), and a file that is not regular (a FIFO or a device, whose open
// and reads may block and must then stay interruptible by Ctrl-C, as the
// interpreter's are).
//
// The text of a list file as UTF-8, as a text-mode open would decode it (the
// locale's encoding, strict errors). Regular files are read natively, with
// the errors the interpreter's open gives (missing file, directory,
// permissions); text that does not decode raises the codec's UnicodeDecodeError.
class ListText {
public:
    explicit ListText(const py::object& data_list) {
        read(data_list);
        if (!ph::locale_is_utf8()) {
            // Rare: decode with the locale's codec and read its UTF-8 form.
            py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
            hold(py::bytes(text_.data(), text_.size()).attr("decode")(encoding).attr("encode")("utf-8"));
        }
        {
            py::gil_scoped_release nogil;
            kind_ = listfile::check_utf8(text_);
        }
        if (kind_ == listfile::TextKind::invalid) {
            py::bytes(text_.data(), text_.size()).attr("decode")("utf-8");  // raises the codec's error
            ph::raise(PyExc_SystemError, "list text taken for invalid UTF-8 decodes");
        }
    }

    std::string_view text() const { return text_; }
    listfile::TextKind kind() const { return kind_; }

private:
    listfile::FileContent content_;
    py::object held_;  // bytes that text_ views, when the interpreter read or recoded them
    std::string_view text_;
    listfile::TextKind kind_ = listfile::TextKind::ascii;

    void read(const py::object& data_list) {
        // The file name as open() takes it (os.fspath), for the core as bytes
        // and for errors as it is; none for what is no path.
        py::object filename;
        if (PyObject* name = PyOS_FSPath(data_list.ptr())) {
            filename = py::reinterpret_steal<py::object>(name);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        ph::check(ph::core_or_interpreter(
                      bool(filename),
                      [&] {
                          const std::string path = ph::fs_path(filename);
                          core::Status read = ph::without_gil([&] { return content_.read_file(path); });
                          if (read.ok()) text_ = content_.view();
                          return read;
                      },
                      [&] { hold(ph::with_open_file(data_list, "rb", "read")); }),
                  filename);
    }

    void hold(py::object bytes) {
        if (!PyBytes_Check(bytes.ptr())) ph::raise_type_error("read() should have returned a bytes object");
        held_ = std::move(bytes);
        text_ = std::string_view(PyBytes_AS_STRING(held_.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(held_.ptr())));
    }
};

// A str of UTF-8 text; text known to be ASCII is copied straight in.
py::object new_str(std::string_view text, bool ascii) {
    if (!ascii) return ph::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    py::object s = ph::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!text.empty()) std::memcpy(PyUnicode_DATA(s.ptr()), text.data(), text.size());
    return s;
}

// Makes the str objects of the fields. Label texts repeat across a list, so
// the second field is shared among equal lines while that pays off.
class FieldStrings {
public:
    // suffix is added as `name + suffix` would add it, so a suffix that is
    // not text fails only on a name that needs it.
    FieldStrings(std::string_view text, const py::object& suffix)
        : text_(text), suffix_(suffix),
          suffix_empty_(PyUnicode_Check(suffix.ptr()) && PyUnicode_GET_LENGTH(suffix.ptr()) == 0) {
        if (PyUnicode_Check(suffix.ptr()) && PyUnicode_IS_ASCII(suffix.ptr())) suffix_ascii_ = ph::utf8(suffix);
    }

    py::object first(const listfile::ListRecord& r) const {
        const std::string_view name = text_.substr(r.first.offset, r.first.size);
        if (!r.lacks_extension || suffix_empty_) return new_str(name, r.first.ascii);
        if (r.first.ascii && suffix_ascii_) {
            const std::size_t total = name.size() + suffix_ascii_->size();
            py::object s = ph::steal(PyUnicode_New(static_cast<Py_ssize_t>(total), 127));
            char* out = static_cast<char*>(PyUnicode_DATA(s.ptr()));
            std::memcpy(out, name.data(), name.size());
            std::memcpy(out + name.size(), suffix_ascii_->data(), suffix_ascii_->size());
            return s;
        }
        return ph::add(new_str(name, r.first.ascii), suffix_);
    }

    // The table holds borrowed references: the column that receives the
    // strings keeps them alive as long as the table is used.
    py::object second(const listfile::ListRecord& r) {
        const std::string_view key = text_.substr(r.second.offset, r.second.size);
        if (PyObject* const* found = shared_.find(key)) return py::reinterpret_borrow<py::object>(*found);
        py::object s = new_str(key, r.second.ascii);
        shared_.insert(key, s.ptr());
        return s;
    }

private:
    std::string_view text_;
    py::object suffix_;
    bool suffix_empty_;
    std::optional<std::string_view> suffix_ascii_;  // the suffix's text, when it is an ASCII str
    listfile::SharedTexts<PyObject*> shared_;
};

// The line the reader could not split, split by the interpreter's own rule
// (`line.strip().split(sep, 1)[1]`), which raises the error to report:
// ValueError for an empty separator, IndexError for a line without it. The
// IndexError names the list, the line and the delimiter, since a list read
// with the wrong delimiter fails on its first line and the bare "list index
// out of range" does not tell the user which setting to change.
[[noreturn]] void raise_split_error(const listfile::ListReader& reader, const py::object& sep,
                                    const py::object& data_list) {
    py::str line = ph::str_of(reader.failed_line());
    try {
        ph::item(line.attr("strip")().attr("split")(sep, 1), py::int_(1));
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_IndexError)) throw;
        py::str what = py::str("no delimiter {!r} in {!r}").format(sep, line);
        ph::raise(PyExc_IndexError, ph::file_message(data_list, what, reader.status().line + 1));
    }
    ph::raise_status(reader.status());  // the interpreter split it after all: a fault of ours
}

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
    // A separator without UTF-8 form (lone surrogates) is in no decoded text:
    // a byte that UTF-8 never holds stands for it.
    const std::string_view separator = ph::utf8(sep).value_or("\xff");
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
        slots[i] = strings.first(record).release().ptr();
        slots[n + i] = strings.second(record).release().ptr();
    }
    if (!reader.status().ok()) raise_split_error(reader, sep, data_list);

    py::object first_name = ph::item(names, py::int_(0)), second_name = ph::item(names, py::int_(1));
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
    globals.log("info", py::str("sample_num:{}, train_num:{}, sampel_ratio:{}")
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
        globals.log("info", py::str("sample_num:{}, train_num:{}").format(train_num, train_num));
        return df;
    }
    if (sample_ratio.equal(py::int_(0))) sample_ratio = sample_num / py::float_(train_num);

    py::object sample_train = sample_ratio < py::float_(1.0)
                                  ? first_part_of_split(valid_df, sample_ratio, valid_df["class"])
                                  : valid_df;
    globals.log("info", py::str("sample_num:{}, train_num:{}, sample_ratio:{}")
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
    ph::set_attr(m, "train_test_split", py::module_::import("sklearn.model_selection").attr("train_test_split"));
    ph::set_attr(m, "logger", ph::get_logger("vexmora.plimso.data.sample"));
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
