#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(policykit, m) {}
