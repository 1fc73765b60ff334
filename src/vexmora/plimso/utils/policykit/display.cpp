// The averaged display policy of the policykit module: a policy schedule
// averaged over its epochs and operator repeats, by core/policy.

#include <cmath>
#include <string>
#include <vector>

#include "core/policy/schedule.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace core = plimso::core;

namespace plimso::policykit {

namespace policy = plimso::core::policy;

namespace {

using ph::steal;

// Flattens the schedule into two arrays for the core: epochs holds each pair's epoch count, and
// rows holds every value of every list, one list after another. The core then averages them over
// repeat.
py::list calculate_show_scheduler(py::object policy, py::object operators_repeat) {
    std::vector<double> epochs, rows;
    // A length of -1 means no list has been seen yet, so the first list sets the width and each
    // later list must match it. For example, lists of 4 and then 6 values raise "policy lists of
    // different lengths: 4 and 6".
    Py_ssize_t length = -1;
    for (py::handle pair : policy) {
        auto [n, values] = ph::unpack<2>(pair);
        epochs.push_back(ph::as_double(n));
        // PySequence_Fast gives an indexable view of a list or tuple; anything that is not a
        // sequence raises TypeError with this message.
        py::object fast = steal(PySequence_Fast(values.ptr(), "a policy must be a sequence of numbers"));
        Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
        if (length >= 0 && size != length) {
            ph::raise_value_error("policy lists of different lengths: " + std::to_string(length) +
                                  " and " + std::to_string(size));
        }
        length = size;
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t j = 0; j < size; ++j) rows.push_back(ph::as_double(items[j]));
    }
    // An empty schedule is refused here, before the core sees it.
    if (epochs.empty()) ph::raise_value_error("the policy schedule is empty: nothing to average");

    py::object repeat_value = ph::index(operators_repeat);
    // With a null exception argument, PyNumber_AsSsize_t clips a huge value to the Py_ssize_t
    // range instead of raising. Zero then raises the error an integer division would, and a
    // negative count raises ValueError.
    Py_ssize_t repeat = PyNumber_AsSsize_t(repeat_value.ptr(), nullptr);
    if (repeat == 0) ph::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (repeat < 0) ph::raise_value_error("operators_repeat must be positive");

    core::Result<std::vector<double>> averaged =
        policy::average_display_policy(epochs, rows, static_cast<std::size_t>(repeat));
    // The one invalid case is a weighted mean over no epochs: a division by zero.
    if (averaged.status().kind() == core::Kind::invalid) {
        ph::raise(PyExc_ZeroDivisionError, averaged.status().message());
    }
    // Any other failure status from the core is raised by ph::check.
    ph::check(averaged.status());
    const std::vector<double>& shown = averaged.value();
    py::list result(shown.size());
    // Only odd positions (1, 3, …) are checked for NaN and infinity; values at even positions pass
    // through unchecked.
    for (std::size_t j = 0; j < shown.size(); ++j) {
        // A magnitude is made a whole number the way int() does it.
        if (j % 2 == 1 && std::isnan(shown[j])) ph::raise_value_error("cannot convert float NaN to integer");
        if (j % 2 == 1 && std::isinf(shown[j])) {
            ph::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        }
        result[j] = py::float_(shown[j]);
    }
    return result;
}

}  // namespace

// Called by policykit.cpp while the module is built.
void register_display(py::module_& m) {
    m.def("calculate_show_scheduler", &calculate_show_scheduler, py::arg("policy"),
          py::arg("operators_repeat") = 2,
          "Average a policy schedule over its epochs and operator repeats into one display policy.");
}

}  // namespace plimso::policykit
