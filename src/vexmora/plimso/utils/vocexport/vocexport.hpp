#pragma once

// What the files of the vocexport module share: the module's attributes,
// read when they are used, so that callers can replace them; the functions
// that add each part to the module (vocexport.cpp calls them); and what the
// core's conversion and the interpreter's share.

#include <string>

#include "core/files/files.hpp"
#include "pyhelp/pyhelp.hpp"

namespace plimso::vocexport {

namespace files = plimso::core::files;

// BBOX_OFFSET, unparse, base_dict and base_object, read from the module when used.
inline ph::ModuleGlobals globals;

// Add, in this order: the document builders base_dict and base_object
// (documents.cpp) and the conversion _convert_vocexport (conversion.cpp).
void register_documents(py::module_& m);
void register_conversion(py::module_& m);

// The conversion on the interpreter's objects (interpreter.cpp), where the
// core's does not apply (see conversion.cpp).
void convert_by_interpreter(py::object image_prefix, py::object json_path, py::object output_anno_path,
                            py::object output_anno_txt);

// Holds the output directory dir (path bytes) for the whole conversion, so
// that two exports into one folder never remove each other's files: a
// ValueError naming the folder when another export is writing it.
files::FileHandle hold_output_folder(const std::string& dir);

// Removes the earlier image/XML list at output_anno_txt (a path; anything
// else open() takes is left alone), before the first XML file is written,
// so that no list pairs an image with a rewritten file; its OSError names it.
void remove_earlier_list(py::handle output_anno_txt);

// The path bytes of the list output_anno_txt, or empty when it is no path.
std::string list_file(py::handle output_anno_txt);

}  // namespace plimso::vocexport
