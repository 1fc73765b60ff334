#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(labelprep, m) {}
