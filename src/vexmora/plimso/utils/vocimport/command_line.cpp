// The converter's command line: its options and the run of the console
// script plimso-vocimport, which must not report success for a conversion
// that converted nothing, and which names the user's input errors in one
// line (see _console.py).

#include <array>
#include <cerrno>

#include "vexmora/plimso/utils/vocimport/vocimport.hpp"

namespace plimso::vocimport {

namespace {

// The file options, with their defaults. Each default is one object for the
// process, never freed: argparse hands a default on as that very object, so
// that an option that was not given is told by identity from one given the
// same text, as argparse itself tells them apart.
struct FileOption {
    const char* dest;
    py::handle default_value;
};
enum { kLabelTxt, kInputTxt, kJsonName };
const std::array<FileOption, 3>& file_options() {
    static const std::array<FileOption, 3> options = {{
        {"label_txt", py::str("version1_xml/fake.txt").release()},
        {"input_txt", py::str("version1_xml/fake.txt").release()},
        {"json_name", py::str("'version1_coco/annotations/instances_val.json'").release()},
    }};
    return options;
}

py::object parse_args() {
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(py::arg("description") = "Train a detector");
    const char* gpus = "number of gpus to use (only applicable to non-distributed training)";
    parser.attr("add_argument")("--image_prefix", py::arg("default") = "version1_xml",
                                py::arg("help") = "the dir to save logs and models");
    parser.attr("add_argument")("--label_txt", py::arg("default") = file_options()[kLabelTxt].default_value,
                                py::arg("help") = gpus);
    parser.attr("add_argument")("--input_txt", py::arg("default") = file_options()[kInputTxt].default_value,
                                py::arg("help") = gpus);
    parser.attr("add_argument")("--json_name", py::arg("default") = file_options()[kJsonName].default_value,
                                py::arg("help") = "random seed");
    return parser.attr("parse_args")();
}

// An error about a file whose path is an option's default, the option not
// given, says so: the path alone reads as if the user had given it.
void name_default_path(const py::error_already_set& error, py::handle args) {
    if (!error.matches(PyExc_OSError)) return;
    py::object filename = error.value().attr("filename");
    for (const FileOption& option : file_options()) {
        if (filename.is(option.default_value) && py::object(args.attr(option.dest)).is(option.default_value)) {
            error.value().attr("add_note")(py::str("the default of --{}, which was not given").format(option.dest));
            return;
        }
    }
}

// The conversion of the console script; returns its run.
ConsoleRun run_conversion(py::handle args, py::handle image_prefix) {
    py::object label_txt = args.attr("label_txt");
    // A class list file that is not there fails the conversion anyway; said
    // here as the missing file it is.
    if (!ph::exists(label_txt)) ph::raise_os_error(ENOENT, label_txt);
    ConsoleRun console;
    convert(args.attr("input_txt"), label_txt, args.attr("json_name"), py::reinterpret_borrow<py::object>(image_prefix),
            &console);
    return console;
}

py::object main_entry() {
    py::object args = globals.get("parse_args")();
    py::object image_prefix = args.attr("image_prefix");
    ConsoleRun console;
    try {
        console = run_conversion(args, image_prefix);
    } catch (py::error_already_set& e) {
        name_default_path(e, args);
        // The only lookups of a conversion that fail are the user's: a class
        // list line without a name (IndexError) and an encoding that an
        // annotation file declares and the interpreter lacks (LookupError),
        // each naming its file. Here they are the input errors they are.
        if (e.matches(PyExc_LookupError) && !e.matches(PyExc_KeyError)) {
            ph::raise_in_handler(PyExc_ValueError, py::str(e.value()), e);
        }
        throw;
    }
    if (console.left_out == 0) return py::none();
    return py::str("{} of the {} listed images could not be opened under {!r} and were left out (the first: {!r}); "
                   "the logger {!r} names each at level INFO")
        .format(console.left_out, console.listed, image_prefix, console.first_left_out,
                globals.get("logger").attr("name"));
}

}  // namespace

void register_command_line(py::module_& m) {
    m.def("parse_args", &parse_args);
    m.def("main", &main_entry);
}

}  // namespace plimso::vocimport
