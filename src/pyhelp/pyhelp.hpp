#pragma once

// The helper layer every binding module shares, by topic: errors (raising the
// interpreter's exceptions), objects (truth tests, lookups, attributes,
// unpacking, arithmetic), status (mapping a core status, errors naming their
// file), core calls (without the GIL; the choice between the core's path and
// the interpreter's), text (UTF-8 views, printing), module attributes read at
// call time, files and paths, and waiting on workers.
// copy.hpp (deep copies) and json.hpp (the JSON encoder) are included by the
// modules that need them.

#include "pyhelp/core_call.hpp"
#include "pyhelp/errors.hpp"
#include "pyhelp/files.hpp"
#include "pyhelp/module.hpp"
#include "pyhelp/objects.hpp"
#include "pyhelp/parallel.hpp"
#include "pyhelp/status.hpp"
#include "pyhelp/text.hpp"

// The two names every binding file writes its code with.
namespace py = pybind11;
namespace ph = plimso::pyhelp;
