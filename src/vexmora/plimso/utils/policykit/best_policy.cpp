// The best trial of a population-based search, the one whose reward trace
// holds the highest reward, and trial_result, which writes its policy file.

#include <string>

#include "core/files/files.hpp"
#include "pyhelp/classes.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace files = plimso::core::files;

namespace plimso::policykit {

namespace {

using ph::item, ph::steal, ph::truth;

py::tuple get_best_policy(py::object work_home, py::object /*cls_prefix*/, py::object reward_attr,
                          py::object /*epochs*/) {
    py::object directory = ph::module_attr("glob", "escape")(work_home);
    py::list traces = ph::module_attr("glob", "glob")(ph::join(directory, "pbt_*_result_trace.csv"));
    py::object read_csv = py::module_::import("pandas").attr("read_csv");
    py::object best_res = py::int_(0), best_trial_res_txt = py::none(), best_trial_num = py::int_(0);
    for (py::handle trace : traces) {
        // A trace that is no regular file (a link to a device) would never end.
        ph::check(files::check_regular_file(ph::fs_path(trace)), trace);
        py::object frame = read_csv(trace);
        py::object number = trial_number_of(trace, work_home);
        py::object log = ph::join(work_home, ph::percent("pbt_policy_%05d.txt", py::make_tuple(number)));
        if (!ph::isfile(log)) continue;
        py::object top = item(frame, reward_attr).attr("max")();
        // Less or equal: a later trace with the same maximum wins.
        if (truth(steal(PyObject_RichCompare(best_res.ptr(), top.ptr(), Py_LE)))) {
            best_res = top;
            best_trial_res_txt = log;
            best_trial_num = number;
        }
    }
    if (best_trial_res_txt.is_none()) ph::raise_assertion(py::str("no policy txt:{}").format(best_trial_res_txt));
    globals.log("info", py::str("best policy file:{}, {}:{}").format(best_trial_res_txt, reward_attr, best_res));
    return py::make_tuple(best_trial_res_txt, best_trial_num);
}

// The best-policy file: best_policy's text written unchanged to path, or to
// plimso_config.json inside path when it is a directory. The text is encoded
// before anything is written, so that a document that is not text leaves an
// existing file as it was. A link at the name this function chooses itself
// is replaced, never the file it points to; a path the caller names is
// written as open() would write it.
void dump_best_policy(py::object self, py::object path) {
    if (!truth(path)) ph::raise_assertion();
    const bool own_name = ph::isdir(path);
    py::object target = own_name ? py::object(ph::percent("%s/plimso_config.json", py::make_tuple(path))) : path;
    py::object text = self.attr("best_policy");
    if (!PyUnicode_Check(text.ptr())) ph::raise_type_error("write() argument must be str, not " + ph::type_name(text));
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    py::bytes data = text.attr("encode")(encoding);
    ph::write_file_atomic(target, std::string(data), /*follow_links=*/!own_name);
    globals.log("info", py::str("dump best policy to {}").format(target));
}

}  // namespace

void register_best_policy(py::module_& m) {
    m.def("get_best_policy", &get_best_policy, py::arg("work_home"), py::arg("cls_prefix") = "RayModel",
          py::arg("reward_attr") = "val_acc", py::arg("epochs") = 50,
          "Return (policy log path, trial number) of the trial whose reward trace holds the highest reward.");
    py::object cls = ph::new_class("trial_result", py::tuple(), m.attr("__name__"),
                                   "Holds a policy document and writes it to a file.");
    ph::add_initializer(
        cls, [](py::object self, py::object best_policy) { ph::set_attr(self, "best_policy", best_policy); },
        py::arg("best_policy"), "Hold the policy document best_policy.");
    ph::add_method(cls, "get_best_policy", [](py::object self) -> py::object { return self.attr("best_policy"); },
                   "Return the policy document this object holds.");
    ph::add_method(cls, "dump_best_policy", &dump_best_policy, py::arg("path") = py::none(),
                   "Write the policy document to path, or to plimso_config.json inside path when it is a "
                   "directory.");
    ph::set_attr(m, "trial_result", cls);
}

}  // namespace plimso::policykit
