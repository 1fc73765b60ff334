// The converter's command line: its options and the run of the console
// script plimso-vocimport, which must not report success for a conversion
// that converted nothing, and which names the user's input errors in one
// line (see _console.py).

#include <cerrno>

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace plimso::vocimport {

py::object parse_args() {
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(py::arg("description") = "Train a detector");
    const char* gpus = "number of gpus to use (only applicable to non-distributed training)";
    parser.attr("add_argument")("--image_prefix", py::arg("default") = "version1_xml",
                                py::arg("help") = "the dir to save logs and models");
    parser.attr("add_argument")("--label_txt", py::arg("default") = "version1_xml/fake.txt", py::arg("help") = gpus);
    parser.attr("add_argument")("--input_txt", py::arg("default") = "version1_xml/fake.txt", py::arg("help") = gpus);
    parser.attr("add_argument")("--json_name", py::arg("default") = "'version1_coco/annotations/instances_val.json'",
                                py::arg("help") = "random seed");
    return parser.attr("parse_args")();
}

py::object main_entry() {
    py::object args = globals.get("parse_args")();
    py::object label_txt = args.attr("label_txt"), image_prefix = args.attr("image_prefix");
    // A class list file that is not there fails the conversion anyway; said
    // here as the missing file it is.
    if (!ph::exists(label_txt)) ph::raise_os_error(ENOENT, label_txt);
    LeftOut left_out;
    try {
        convert(args.attr("input_txt"), label_txt, args.attr("json_name"), image_prefix, &left_out);
    } catch (py::error_already_set& e) {
        // The only lookups of a conversion that fail are the user's: a class
        // list line without a name (IndexError) and an encoding that an
        // annotation file declares and the interpreter lacks (LookupError),
        // each naming its file. Here they are the input errors they are.
        if (e.matches(PyExc_LookupError) && !e.matches(PyExc_KeyError)) {
            ph::raise_in_handler(PyExc_ValueError, py::str(e.value()), e);
        }
        throw;
    }
    if (left_out.count == 0) return py::none();
    return py::str("{} of the {} listed images could not be opened under {!r} and were left out (the first: {!r}); "
                   "the logger {!r} names each at level INFO")
        .format(left_out.count, left_out.listed, image_prefix, left_out.first, globals.get("logger").attr("name"));
}

}  // namespace plimso::vocimport
