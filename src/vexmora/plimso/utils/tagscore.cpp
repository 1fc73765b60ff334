#include "pyhelp/pyhelp.hpp"

PYBIND11_MODULE(tagscore, m) {}
