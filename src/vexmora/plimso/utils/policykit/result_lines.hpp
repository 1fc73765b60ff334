#pragma once

// The trial result lines that the reward traces leave to the interpreter
// (result_lines.cpp), and the values of one call that the core holds by id.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/policy/trial_results.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace plimso::policykit {

namespace policy = plimso::core::policy;

// The values of one call that the core holds by id: rewards, policies and
// iteration keys that are not plain numbers, and the policies of the
// exploit records.
class ForeignValues {
public:
    std::uint64_t add(py::handle value) {
        objects_.append(value);
        return static_cast<std::uint64_t>(PyList_GET_SIZE(objects_.ptr()) - 1);
    }

    // One id per distinct key, as a dict tells keys apart (and refuses
    // unhashable ones with its own TypeError).
    std::uint64_t key(py::handle value) {
        PyObject* known = PyDict_GetItemWithError(keys_.ptr(), value.ptr());
        if (known != nullptr) return PyLong_AsUnsignedLongLong(known);
        if (PyErr_Occurred()) throw py::error_already_set();
        std::uint64_t id = add(value);
        if (PyDict_SetItem(keys_.ptr(), value.ptr(), py::int_(id).ptr()) < 0) throw py::error_already_set();
        return id;
    }

    py::object get(std::uint64_t id) const {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(objects_.ptr(), static_cast<Py_ssize_t>(id)));
    }

private:
    py::list objects_;
    py::dict keys_;
};

// A flat list of plain numbers as the core compares them (a bool is its
// integer); nothing for anything else, which is then compared with ==.
// A NaN is left to ==, which finds the decoder's one NaN object equal to itself.
std::optional<std::vector<policy::Scalar>> policy_numbers(py::handle value);

// Decodes line `number` (from 0) of result file `path` with the
// interpreter's json.loads (its errors are the call's, a JSONDecodeError
// naming the file and the line), builds the reward record as a dict (so that
// a reward key equal to "hp_policy" replaces the policy, as it does there)
// and files it under its training iteration.
void add_interpreted_line(py::handle text, py::handle path, std::size_t number, py::handle reward_attr,
                          py::handle loads, policy::TrialDetail& detail, ForeignValues& foreign);

// A result file read by the interpreter (open in text mode, every line): one
// that is not UTF-8 text, or under a locale whose text encoding is not UTF-8.
// Lines the core can read are still read by it. What is no regular file is
// refused, as the core refuses it.
policy::TrialDetail interpret_file(py::handle path, py::handle reward_attr, const policy::ResultKeys& keys,
                                   ForeignValues& foreign);

}  // namespace plimso::policykit
