#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(boxprep, m) {}
