// The list reader of the sample module: _parse_csv reads a two-field list
// file into a data frame. The list text is read, checked and split natively,
// and the frame's column block is filled with the field strings directly.

#include <pybind11/numpy.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/containers/text_table.hpp"
#include "core/files/file_content.hpp"
#include "core/listfile/list_reader.hpp"
#include "core/text/utf8.hpp"
#include "vexmora/plimso/data/sample/sample.hpp"

namespace core = plimso::core;
namespace containers = plimso::core::containers;
namespace files = plimso::core::files;
namespace listfile = plimso::core::listfile;
namespace text = plimso::core::text;

namespace plimso::sample {

namespace {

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
            kind_ = text::check_utf8(text_);
        }
        if (kind_ == text::TextKind::invalid) {
            py::bytes(text_.data(), text_.size()).attr("decode")("utf-8");  // raises the codec's error
            ph::raise(PyExc_SystemError, "list text taken for invalid UTF-8 decodes");
        }
    }

    std::string_view text() const { return text_; }
    text::TextKind kind() const { return kind_; }

private:
    files::FileContent content_;
    py::object held_;  // bytes that text_ views, when the interpreter read or recoded them
    std::string_view text_;
    text::TextKind kind_ = text::TextKind::ascii;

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
    containers::SharedTexts<PyObject*> shared_;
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
        ph::raise(PyExc_IndexError, ph::file_message(data_list, what, reader.status().line() + 1));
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

}  // namespace

void register_reading(py::module_& m) {
    m.def("_parse_csv", &parse_csv, py::arg("data_list"), py::arg("sep"), py::arg("names") = py::none(),
          py::arg("img_suffix") = "",
          "Read a two-field list file into a data frame: each line stripped and split at the "
          "first sep; img_suffix is added to image names without an extension.");
}

}  // namespace plimso::sample
