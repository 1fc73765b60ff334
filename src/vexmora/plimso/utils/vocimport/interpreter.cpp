// The interpreter's answers to what the core's conversion delegates (see
// interpreter.hpp), and the mapping of the conversion's failures to the
// exceptions the interpreter's reading of the same files raises.

#include "vexmora/plimso/utils/vocimport/interpreter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace core = plimso::core;

namespace plimso::vocimport {

// The row fault kind picks the type: a missing element gives AttributeError, empty text gives
// TypeError, and a non-number gives ValueError. A status without a row fault is raised by
// raise_status in its own way. The message names xml_file, or else the status's decoded path, or
// names no file when both are empty.
[[noreturn]] void raise_conversion_failure(const core::Status& status, py::handle xml_file,
                                           bool row_fault_as_input_error) {
    using annotation::RowFault;
    PyObject* type = nullptr;
    switch (annotation::row_fault_of(status)) {
        case RowFault::name_missing:
        case RowFault::difficult_missing:
        case RowFault::bndbox_missing:
        case RowFault::corner_missing: type = PyExc_AttributeError; break;
        case RowFault::difficult_empty:
        case RowFault::corner_empty: type = PyExc_TypeError; break;
        case RowFault::not_a_number: type = PyExc_ValueError; break;
        case RowFault::none: ph::raise_status(status);
    }
    // Applied after the mapping, so every row fault kind becomes a ValueError for the console
    // script.
    if (row_fault_as_input_error) type = PyExc_ValueError;
    py::object file = xml_file                ? py::reinterpret_borrow<py::object>(xml_file)
                      : status.path().empty() ? py::object()
                                              : ph::fs_decode(status.path());
    ph::raise(type, file ? ph::file_message(file, py::str(status.message())) : py::str(status.message()));
}

namespace {

// An element without text yields nullopt, which the core tells apart from an empty string.
std::optional<std::string> text_of(py::handle element) {
    py::object text = element.attr("text");
    if (text.is_none()) return std::nullopt;
    return std::string(ph::utf8_or_raise(text));
}

}  // namespace

// A first pass of the interpreter's expat refuses entity declarations, so
// that the tree is only built from documents without any and nothing is
// expanded. A parse error names the source (a file object by its name).
annotation::VocXmlObjects objects_by_interpreter(py::handle source) {
    // File objects are read through read(); anything else is opened in binary, so the document's
    // declared encoding is the one used.
    py::object data = py::hasattr(source, "read") ? source.attr("read")() : ph::with_open_file(source, "rb", "read");
    // Errors name a path as given, a file object by its name attribute, or else the source itself.
    py::object shown =
        ph::is_path(source) ? py::reinterpret_borrow<py::object>(source) : py::getattr(source, "name", source);
    py::module_ pyexpat = py::module_::import("pyexpat");
    py::object scan = pyexpat.attr("ParserCreate")(py::none(), "}");
    // A borrowed handle, so the handler stored on the parser holds no reference back to the
    // parser.
    py::handle scanning = scan;  // alive for as long as its handler can run
    py::cpp_function refuse_entity([scanning, shown](py::args) {
        // The position is the parser's position at the entity declaration; the handler raises
        // there, which ends Parse.
        std::int64_t line = scanning.attr("CurrentLineNumber").cast<std::int64_t>();
        std::int64_t column = scanning.attr("CurrentColumnNumber").cast<std::int64_t>();
        ph::raise_xml_parse_error(annotation::entity_refusal_message(line, column), line, column, py::none(), shown);
    });
    ph::set_attr(scan, "EntityDeclHandler", refuse_entity);
    // An encoding that the document declares and the interpreter lacks
    // (LookupError) or expat cannot take (ValueError) fails either pass;
    // the error names the document, keeping its type.
    auto name_encoding_fault = [&](const py::error_already_set& e) {
        if (e.matches(PyExc_LookupError) || e.matches(PyExc_ValueError)) ph::name_file_in_error(e, shown);
    };
    try {
        // This pass only refuses entity declarations; the tree is built afterwards from the same
        // bytes.
        scan.attr("Parse")(data, true);
    } catch (py::error_already_set& e) {
        name_encoding_fault(e);
        // Other faults are reported by the tree builder below, in its words.
        if (!e.matches(pyexpat.attr("error"))) throw;
    }
    py::object root;
    try {
        root = py::module_::import("xml.etree.ElementTree").attr("XML")(data);
    } catch (py::error_already_set& e) {
        if (e.matches(py::module_::import("xml.etree.ElementTree").attr("ParseError"))) ph::name_file_in_error(e, shown);
        name_encoding_fault(e);
        throw;
    }
    annotation::VocXmlObjects objects;
    static const char* const corners[4] = {"xmin", "ymin", "xmax", "ymax"};
    // Only direct children of the root named "object" are read.
    for (py::handle obj : root.attr("findall")("object")) {
        annotation::VocXmlObject o;
        py::object name = obj.attr("find")("name");
        // Presence and text are kept apart, so the core can tell a missing element from one
        // without text.
        if (!name.is_none()) {
            o.has_name = true;
            o.name = text_of(name);
        }
        py::object box = obj.attr("find")("bndbox");
        o.has_bndbox = !box.is_none();
        py::object difficult = obj.attr("find")("difficult");
        if (!difficult.is_none()) {
            o.has_difficult = true;
            o.difficult = text_of(difficult);
        }
        // Corners are looked up only under bndbox, and each has_corner/corner slot follows the
        // xmin, ymin, xmax, ymax order.
        if (o.has_bndbox) {
            for (int k = 0; k < 4; ++k) {
                py::object c = box.attr("find")(corners[k]);
                if (!c.is_none()) {
                    o.has_corner[k] = true;
                    o.corner[k] = text_of(c);
                }
            }
        }
        objects.push_back(std::move(o));
    }
    return objects;
}

// The lookup is borrowed and raises nothing when label_dict is missing. Anything other than an
// exact list of exact str, or a name that does not encode to UTF-8, gives nullopt, and lookups
// then go to class_index.
std::optional<annotation::LabelIndex> plain_labels() {
    PyObject* list = PyDict_GetItemString(globals.namespace_().ptr(), "label_dict");
    if (list == nullptr || !PyList_CheckExact(list)) return std::nullopt;
    annotation::LabelIndex index;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(item)) return std::nullopt;
        std::optional<std::string_view> name = ph::utf8(item);
        if (!name) return std::nullopt;
        index.add(std::string(*name));
    }
    return index;
}

// A missing name is looked up as None. A name not in the list gives an empty optional, and
// otherwise list.index gives its first position: "cat" in ["bg", "cat"] gives 1. Python errors are
// kept by kept_.answer.
core::Result<std::optional<std::int64_t>> InterpreterHost::class_index(const std::optional<std::string>& name) {
    return kept_.answer([&]() -> core::Result<std::optional<std::int64_t>> {
        py::object list = globals.get("label_dict");
        py::object key = name ? py::object(ph::str_of(*name)) : py::object(py::none());
        if (!ph::contains(list, key)) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(list.attr("index")(key).cast<std::int64_t>());
    });
}

// Uses float()'s own parsing, so "1_000" gives 1000.0. A ValueError becomes a not_a_number row
// fault carrying float()'s message; any other error propagates to kept_.
core::Result<double> InterpreterHost::number(std::string_view text) {
    return kept_.answer([&]() -> core::Result<double> {
        PyObject* value = PyFloat_FromString(ph::str_of(text).ptr());
        if (value == nullptr) {
            // Refused: a row fault in float()'s words, to which the core adds where it is.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            // Constructing error_already_set fetches and clears the pending error, so its text can
            // be read.
            py::error_already_set refused;
            return annotation::row_fault_status(annotation::RowFault::not_a_number,
                                                py::str(refused.value()).cast<std::string>());
        }
        double v = PyFloat_AS_DOUBLE(value);
        // PyFloat_FromString returned a new reference.
        Py_DECREF(value);
        return v;
    });
}

// PIL.Image is imported once per host, on first use. The answer is the image's (width, height).
// Any Exception means the image is treated as not opening, while errors outside Exception, such as
// KeyboardInterrupt, propagate.
core::Result<std::optional<annotation::PixelSize>> InterpreterHost::library_size(const std::string& path) {
    return kept_.answer([&]() -> core::Result<std::optional<annotation::PixelSize>> {
        if (!image_module_) image_module_ = py::module_::import("PIL.Image");
        try {
            py::object im = image_module_.attr("open")(ph::fs_decode(path));
            py::tuple size = im.attr("size");
            annotation::PixelSize wh{size[0].cast<std::int64_t>(), size[1].cast<std::int64_t>()};
            im.attr("close")();
            return std::optional<annotation::PixelSize>(wh);
        } catch (py::error_already_set& e) {
            // Any error of the Exception family means the image does not open.
            if (e.matches(PyExc_Exception)) return std::optional<annotation::PixelSize>();
            throw;
        }
    });
}

// The core's byte path is decoded back to the interpreter's path text before ElementTree reads it.
core::Result<annotation::VocXmlObjects> InterpreterHost::interpreter_objects(const std::string& path) {
    return kept_.answer([&]() -> core::Result<annotation::VocXmlObjects> {
        return objects_by_interpreter(ph::fs_decode(path));
    });
}

// "000123" gives 123.0. A stem float() refuses, such as "img_a", gives an empty optional with the
// error cleared; errors outside Exception still propagate.
core::Result<std::optional<double>> InterpreterHost::id_number(std::string_view stem) {
    return kept_.answer([&]() -> core::Result<std::optional<double>> {
        PyObject* value = PyFloat_FromString(ph::str_of(stem).ptr());
        if (value == nullptr) {
            // int(float(stem)) under `except Exception`: the count stands in.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return std::optional<double>();
        }
        double v = PyFloat_AS_DOUBLE(value);
        Py_DECREF(value);
        return std::optional<double>(v);
    });
}

// Records one image that did not open, logs it at INFO, and lets the conversion go on.
core::Status InterpreterHost::skipped(const std::string& path, std::int64_t next_annotation_id) {
    return kept_.answer([&] {
        // A log handler may look at the counter.
        globals.set("anno_id", py::int_(next_annotation_id));
        py::object shown = ph::fs_decode(path);
        // The post-increment makes only the first skipped image set first_skipped_.
        if (skipped_count_++ == 0) first_skipped_ = shown;
        globals.log("info", py::str("open image:{} fail, skip...").format(shown));
        return core::Status::success();
    });
}

// Used for a root that is no text path. The join raises the interpreter's own error, and the
// TypeError after it keeps this answer from ever returning success.
core::Status InterpreterHost::join_root(std::string_view img_path) {
    return kept_.answer([&]() -> core::Status {
        ph::join(image_root_, ph::str_of(img_path));
        ph::raise_type_error("expected str, bytes or os.PathLike object");
    });
}

}  // namespace plimso::vocimport
