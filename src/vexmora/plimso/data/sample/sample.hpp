#pragma once

// What the files of the sample module share: the module's attributes, read
// when they are used, so that callers can replace them; and the functions
// that add each part to the module (sample.cpp calls them).

#include "pyhelp/pyhelp.hpp"

namespace plimso::sample {

// train_test_split, logger and the samplers that stratify_sample dispatches
// to, read from the module when used.
inline ph::ModuleGlobals globals;

// Add, in this order: the list reader _parse_csv (reading.cpp) and the
// samplers (sampling.cpp).
void register_reading(py::module_& m);
void register_sampling(py::module_& m);

}  // namespace plimso::sample
