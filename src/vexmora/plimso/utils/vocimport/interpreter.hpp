#pragma once

// The interpreter's side of a conversion (interpreter.cpp), which the reading
// of one annotation file (annotation_file.cpp) and of a whole list (coco.cpp)
// share. The core delegates these cases, and the interpreter's own facility
// answers them, because only it gives their exact result or error:
// - annotation documents in encodings expat lacks, or referring to entities
//   declared outside the document, and annotation sources that are no regular
//   file (a FIFO or device, where the interpreter's open blocks in a way that
//   Ctrl-C ends), a name with a NUL byte (its open raises ValueError) or no
//   path at all (a file object, a descriptor): the interpreter's ElementTree;
// - images whose header the probe is not sure of, above the pixel limit, or
//   not regular files: the image library's own Image.open;
// - number texts that are not plain decimals (digit separators, inf and nan
//   words, other scripts' digits and spaces): the interpreter's float();
// - a class list that is not a list of plain texts: its own `in` and index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/annotation/voc_to_coco.hpp"
#include "core/annotation/voc_xml.hpp"
#include "pyhelp/pyhelp.hpp"

namespace core = plimso::core;

namespace plimso::vocimport {

namespace annotation = plimso::core::annotation;

// Raises, for a failure of the core's conversion, the exception type that
// the interpreter's reading of the same lines and files raises; a row fault
// names its annotation file (xml_file, else the status's path), its object
// and the element. With row_fault_as_input_error (default false), a row
// fault is a ValueError, the type of a user's input error, whatever the
// interpreter would raise.
[[noreturn]] void raise_conversion_failure(const core::Status& status, py::handle xml_file = py::handle(),
                                           bool row_fault_as_input_error = false);

// The objects of an annotation source (a path or a file object) as the
// interpreter's ElementTree reads them; a parse error names the source.
annotation::VocXmlObjects objects_by_interpreter(py::handle source);

// The module's class list for the core: an index when it is a list of plain
// texts; none (the host asks the list itself) otherwise, or when it is
// missing (the first lookup then raises NameError, as the interpreter does).
std::optional<annotation::LabelIndex> plain_labels();

// The interpreter's answers to what the core delegates. An answer that
// raises keeps the Python error and ends the conversion (a raised status);
// rethrow_pending() raises it once the core has returned.
class InterpreterHost final : public annotation::ConversionHost {
public:
    // image_root: the caller's image root, joined where it is no text path.
    explicit InterpreterHost(py::object image_root = py::none()) : image_root_(std::move(image_root)) {}

    void rethrow_pending() { kept_.rethrow(); }
    // Where the answers (and the waiter of the same call) keep their error.
    ph::KeptError& kept() { return kept_; }

    // The listed images that did not open so far, and the path of the first
    // (None before any).
    std::int64_t skipped_count() const { return skipped_count_; }
    py::object first_skipped() const { return first_skipped_; }

    core::Result<std::optional<std::int64_t>> class_index(const std::optional<std::string>& name) override;
    core::Result<double> number(std::string_view text) override;
    core::Result<std::optional<annotation::PixelSize>> library_size(const std::string& path) override;
    core::Result<annotation::VocXmlObjects> interpreter_objects(const std::string& path) override;
    core::Result<std::optional<double>> id_number(std::string_view stem) override;
    core::Status skipped(const std::string& path, std::int64_t next_annotation_id) override;
    core::Status join_root(std::string_view img_path) override;

private:
    py::object image_root_;
    py::object image_module_;
    std::int64_t skipped_count_ = 0;
    py::object first_skipped_ = py::none();
    ph::KeptError kept_;
};

}  // namespace plimso::vocimport
