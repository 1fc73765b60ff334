#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(tailrelay, m) {}
