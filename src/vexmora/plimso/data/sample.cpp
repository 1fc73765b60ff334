// The sample module: the libraries it loads, and its parts, each added by the
// file of its concern in sample/: list parsing, and the samplers that shrink
// a list before a search trains on it.

#include "vexmora/plimso/data/sample/sample.hpp"

PYBIND11_MODULE(sample, m) {
    using namespace plimso::sample;
    m.doc() = "List parsing and random or class-stratified sampling of two-column list frames.";
    // Both are needed by every sampler; a missing one must fail the import.
    py::module_::import("pandas");
    ph::set_attr(m, "train_test_split", py::module_::import("sklearn.model_selection").attr("train_test_split"));
    ph::set_attr(m, "logger", ph::get_logger("vexmora.plimso.data.sample"));
    globals.bind(m);

    register_reading(m);
    register_sampling(m);
}
