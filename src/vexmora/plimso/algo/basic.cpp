// The search-algorithm base class. It is built as a plain Python class (base
// `object`, instances with a __dict__), so that concrete algorithms derive
// from it as from any other Python class.

#include "pyhelp/classes.hpp"
#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(basic, m) {
    m.doc() = "Base class of the search algorithms.";

    py::object cls = ph::new_class("BasicAlgo", py::tuple(), m.attr("__name__"), "Trains an instance of the Model class.");
    ph::add_initializer(cls, [](py::object /*self*/, py::kwargs /*settings*/) {},
                        "Accept the algorithm's settings as keyword arguments, for example\n"
                        "perturbation_interval (epochs between two exploit steps) and\n"
                        "num_samples (number of trials); the base class keeps none of them.");
    ph::add_method(
        cls, "fit",
        [](py::object /*self*/, py::object /*search_space*/, py::object /*run_mode*/) { ph::raise_not_implemented(); },
        py::arg("search_space"), py::arg("run_mode") = "ray",
        "Run the search over search_space; left to a concrete algorithm.");
    ph::set_attr(m, "BasicAlgo", cls);
}
