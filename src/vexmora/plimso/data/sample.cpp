#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(sample, m) {}
