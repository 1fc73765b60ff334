// The search-algorithm base class. It is built as a plain Python class (base
// `object`, instances with a __dict__), so that concrete algorithms derive
// from it as from any other Python class.

#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;

namespace {

// __init__(self, **settings): the settings are accepted and not kept.
PyObject* basic_init(PyObject*, PyObject* args, PyObject*) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "__init__() takes 1 positional argument but %zd were given",
                     given);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(basic_init)),
    METH_VARARGS | METH_KEYWORDS,
    "__init__(self, **kwargs)\n\n"
    "Accept the algorithm's settings as keyword arguments, for example\n"
    "perturbation_interval (epochs between two exploit steps) and\n"
    "num_samples (number of trials); the base class keeps none of them."};

}  // namespace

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

    // pybind11 treats any function named __init__ as a constructor of its own
    // instances, so this one is a plain C function bound as a method.
    PyObject* init = PyCFunction_NewEx(&init_def, nullptr, m.attr("__name__").ptr());
    if (!init) throw py::error_already_set();
    PyObject* method = PyInstanceMethod_New(init);
    Py_DECREF(init);
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = py::reinterpret_steal<py::object>(method);
    cls.attr("fit") = py::cpp_function(
        [](py::object /*self*/, py::object /*search_space*/, py::object /*run_mode*/) {
            ph::raise_not_implemented();
        },
        py::name("fit"), py::is_method(cls), py::arg("search_space"),
        py::arg("run_mode") = "ray",
        "Run the search over search_space; left to a concrete algorithm.");
    m.attr("BasicAlgo") = cls;
}
