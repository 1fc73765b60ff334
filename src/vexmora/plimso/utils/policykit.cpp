// The policykit module: the names it imports, and its parts, each added by
// the file of its concern in policykit/.

#include <pybind11/eval.h>

#include "vexmora/plimso/utils/policykit/policykit.hpp"

PYBIND11_MODULE(policykit, m) {
    using namespace plimso::policykit;
    m.doc() = "Policy utilities: search-space preparation, policy documents, schedule expansion "
              "and the averaged display policy; the reward traces of a population-based search's "
              "trials along their lineage, the best trial and its policy file, and the write-back "
              "of the search result to the result service.";

    // Exactly `from vexmora.plimso.transform.ops.utils import parse_log`: a missing
    // module or name fails the load with the ImportError that statement raises.
    py::dict scope;
    py::exec("from vexmora.plimso.transform.ops.utils import parse_log", scope);
    ph::set_attr(m, "parse_log", scope["parse_log"]);
    ph::set_attr(m, "logger", ph::get_logger("vexmora.plimso.utils.policykit"));
    globals.bind(m);

    register_space(m);
    register_documents(m);
    register_schedule(m);
    register_display(m);
    register_traces(m);
    register_best_policy(m);
    register_write_back(m);
}
