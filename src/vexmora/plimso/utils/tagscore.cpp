// Average precision per class and its mean for multi-label scores. Arrays
// are read in place through the buffer protocol; the work runs without the
// GIL, over several threads for the per-class scores.

#include <pybind11/numpy.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/metrics/tagscore.hpp"
#include "pyhelp/pyhelp.hpp"

namespace py = pybind11;
namespace ph = plimso::pyhelp;
namespace core = plimso::core::metrics;

namespace {

// A read-only strided view of an argument, held for the duration of a call.
class Buffer {
public:
    Buffer(py::handle object, const char* name) : name_(name) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            ph::raise_type_error(std::string(name) + " must be a numeric array, not " +
                                 Py_TYPE(object.ptr())->tp_name);
        }
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    int ndim() const { return view_.ndim; }
    std::vector<Py_ssize_t> shape() const { return {view_.shape, view_.shape + view_.ndim}; }

    py::tuple shape_tuple() const {
        py::tuple t(view_.ndim);
        for (int i = 0; i < view_.ndim; ++i) t[i] = py::int_(view_.shape[i]);
        return t;
    }

    // The element type; anything but booleans, integers and real floating
    // point numbers is refused.
    std::pair<core::Dtype, bool> dtype() const {
        std::string format = view_.format ? view_.format : "B";
        bool swapped = false;
        if (!format.empty() && std::string("@=<>!").find(format[0]) != std::string::npos) {
            swapped = format[0] == '>' || format[0] == '!';
            format.erase(0, 1);
        }
        const Py_ssize_t size = view_.itemsize;
        if (format.size() == 1) {
            const char c = format[0];
            if (c == '?' && size == 1) return {core::Dtype::Bool, false};
            if (std::string("bhilqn").find(c) != std::string::npos) {
                switch (size) {
                    case 1: return {core::Dtype::Int8, swapped};
                    case 2: return {core::Dtype::Int16, swapped};
                    case 4: return {core::Dtype::Int32, swapped};
                    case 8: return {core::Dtype::Int64, swapped};
                }
            }
            if (std::string("BHILQN").find(c) != std::string::npos) {
                switch (size) {
                    case 1: return {core::Dtype::UInt8, swapped};
                    case 2: return {core::Dtype::UInt16, swapped};
                    case 4: return {core::Dtype::UInt32, swapped};
                    case 8: return {core::Dtype::UInt64, swapped};
                }
            }
            if (c == 'e' && size == 2) return {core::Dtype::Float16, swapped};
            if (c == 'f' && size == 4) return {core::Dtype::Float32, swapped};
            if (c == 'd' && size == 8) return {core::Dtype::Float64, swapped};
            if (c == 'g' && size == Py_ssize_t(sizeof(long double))) return {core::Dtype::LongDouble, swapped};
        }
        ph::raise_type_error(std::string(name_) + " must hold booleans, integers or real numbers, not '" +
                             (view_.format ? view_.format : "") + "'");
    }

    // Column 0 of a one-dimensional buffer, or the whole of a two-dimensional one.
    core::Matrix matrix() const {
        const auto [dtype, swapped] = this->dtype();
        const auto* data = static_cast<const unsigned char*>(view_.buf);
        if (view_.ndim == 1) return core::vector_view(data, dtype, swapped, view_.shape[0], view_.strides[0]);
        return core::Matrix{data, dtype, swapped, view_.shape[0], view_.shape[1], view_.strides[0], view_.strides[1]};
    }

private:
    const char* name_;
    Py_buffer view_{};
};

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// `value == False`, with the interpreter's equality and truth test.
bool equals_false(py::handle value) {
    PyObject* result = PyObject_RichCompare(value.ptr(), Py_False, Py_EQ);
    if (!result) throw py::error_already_set();
    return truth(py::reinterpret_steal<py::object>(result));
}

void require_vectors(const Buffer& a, const Buffer& b, const char* a_name, const char* b_name) {
    if (a.ndim() != 1 || b.ndim() != 1) {
        ph::raise_value_error(std::string(a_name) + " and " + b_name + " must be one-dimensional arrays");
    }
    if (a.shape()[0] != b.shape()[0]) {
        ph::raise_value_error(std::string(a_name) + " length " + std::to_string(a.shape()[0]) +
                              " is different from " + b_name + " length " + std::to_string(b.shape()[0]));
    }
}

double voc_ap(py::object rec, py::object prec, py::object use_07_metric) {
    const bool eleven = truth(use_07_metric);
    Buffer r(rec, "rec"), p(prec, "prec");
    require_vectors(r, p, "rec", "prec");
    const core::Matrix rm = r.matrix(), pm = p.matrix();
    py::gil_scoped_release release;
    return core::voc_ap(rm, pm, eleven);
}

double precision_recall_one_class(py::object y_true, py::object y_score, py::object distinct_threshold) {
    Buffer t(y_true, "y_true"), s(y_score, "y_score");
    require_vectors(t, s, "y_true", "y_score");
    const core::Matrix tm = t.matrix(), sm = s.matrix();
    const bool distinct = !equals_false(distinct_threshold);
    if (sm.rows == 0) ph::raise_index_error(core::EmptyColumn().what());
    py::gil_scoped_release release;
    return core::precision_recall_one_class(tm, sm, distinct);
}

py::object map_calculate(py::object y_true, py::object y_score, py::object return_ap) {
    Buffer t(y_true, "y_true"), s(y_score, "y_score");
    if (t.shape() != s.shape()) {
        ph::raise_assertion(py::str("y_true shape {} is different from y_score shape {}!")
                                .format(t.shape_tuple(), s.shape_tuple()));
    }
    if (s.ndim() == 0) ph::raise_index_error("tuple index out of range");
    // A one-dimensional array has as many classes as elements; only when there
    // is a first one does taking its column fail.
    if (s.ndim() == 1 && s.shape()[0] > 0) {
        ph::raise_index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
    }
    if (s.ndim() > 2) {
        ph::raise_value_error("y_true and y_score must be two-dimensional, not " + std::to_string(s.ndim()) +
                              "-dimensional");
    }
    core::Matrix tm, sm;  // no class at all for an empty one-dimensional array
    if (s.ndim() == 2) {
        tm = t.matrix();
        sm = s.matrix();
    }
    if (sm.cols > 0 && sm.rows == 0) ph::raise_index_error(core::EmptyColumn().what());

    py::array_t<double> score(sm.cols);
    double* out = score.mutable_data();
    double mAP;
    {
        py::gil_scoped_release release;
        // 0: one worker per processor this thread may run on (its affinity mask).
        core::score_classes(tm, sm, out, 0);
        mAP = core::mean(out, std::size_t(sm.cols));
    }
    if (sm.cols == 0 && PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) != 0) {
        throw py::error_already_set();
    }
    if (truth(return_ap)) return py::make_tuple(mAP, score);
    return py::float_(mAP);
}

}  // namespace

PYBIND11_MODULE(tagscore, m) {
    m.attr("kEps") = py::module_::import("numpy").attr("finfo")(py::module_::import("numpy").attr("float64")).attr("eps");

    m.def("voc_ap", &voc_ap, py::arg("rec"), py::arg("prec"), py::arg("use_07_metric") = false,
          "Average precision of one recall/precision curve: the 11-point form when use_07_metric is true, "
          "else the area under the interpolated curve.");
    m.def("precision_recall_one_class", &precision_recall_one_class, py::arg("y_true"), py::arg("y_score"),
          py::arg("distinct_threshold") = true,
          "Average precision (area form) of one class, one threshold per distinct score or, when "
          "distinct_threshold == False, one per sample.");
    m.def("map_calculate", &map_calculate, py::arg("y_true"), py::arg("y_score"), py::arg("return_ap") = false,
          "Mean over the classes (columns) of their average precision; with return_ap, the pair "
          "(mean, per-class array).");
}
