// The search-algorithm base class. It is built as a plain Python class (base
// `object`, instances with a __dict__), so that concrete algorithms derive
// from it as from any other Python class.

#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;

PYBIND11_MODULE(basic, m) {
    m.doc() = "Base class of the search algorithms.";

    py::dict ns;
    ns["__doc__"] = "Trains an instance of the Model class.";
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "BasicAlgo";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type("BasicAlgo", py::make_tuple(py::reinterpret_borrow<py::object>(
                                           reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                          ns);

    cls.attr("__init__") = py::cpp_function(
        [](py::object /*self*/, py::kwargs /*settings*/) {}, py::name("__init__"),
        py::is_method(cls),
        "Accept the algorithm's settings as keyword arguments, for example\n"
        "perturbation_interval (epochs between two exploit steps) and\n"
        "num_samples (number of trials); the base class keeps none of them.");
    cls.attr("fit") = py::cpp_function(
        [](py::object /*self*/, py::object /*search_space*/, py::object /*run_mode*/) {
            ph::raise_not_implemented();
        },
        py::name("fit"), py::is_method(cls), py::arg("search_space"),
        py::arg("run_mode") = "ray",
        "Run the search over search_space; left to a concrete algorithm.");
    m.attr("BasicAlgo") = cls;
}
