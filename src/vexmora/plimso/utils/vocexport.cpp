#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(vocexport, m) {}
