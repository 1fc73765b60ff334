#pragma once

// What the files of the policykit module share: the module's attributes,
// read when they are used, so that callers can replace them; the functions
// that add each part to the module (policykit.cpp calls them); and the trial
// number that both the reward traces and the best-trial choice read.

#include "pyhelp/pyhelp.hpp"

namespace plimso::policykit {

// The module's attributes that its parts read when used (parse_log, logger,
// requests, REQUEST_TIMEOUT, send_request), so that callers can replace them.
inline ph::ModuleGlobals globals;

// Add, in this order: the search-space preparation (space.cpp), the policy
// documents (documents.cpp), the schedule expansion (schedule.cpp), the
// averaged display policy (display.cpp), the reward traces (traces.cpp), the
// best trial and its policy file (best_policy.cpp) and the result write-back
// (writeback.cpp).
void register_space(py::module_& m);
void register_documents(py::module_& m);
void register_schedule(py::module_& m);
void register_display(py::module_& m);
void register_traces(py::module_& m);
void register_best_policy(py::module_& m);
void register_write_back(py::module_& m);

// The trial number of a file: the first run of digits in its path relative
// to work_home (an empty work_home is the current directory), as an int.
py::object trial_number_of(py::handle path, py::handle work_home);

}  // namespace plimso::policykit
