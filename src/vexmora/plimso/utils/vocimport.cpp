#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(vocimport, m) {}
