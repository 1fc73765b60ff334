// The dropout_rotate module: the two image transforms the augmentation
// operations are built on, each added by the file of its concern in
// dropout_rotate/: a coarse dropout, which fills rectangular holes of an
// image with one level, and a rotation about the image centre. Their
// settings are plain, writable attributes, as the operations reconfigure one
// object on every call; the random choices come from the interpreter's
// `random` module, so that one random.seed reproduces a whole augmented
// epoch. The pixel work is in core/augment.

#include "vexmora/plimso/transform/ops/dropout_rotate/dropout_rotate.hpp"

PYBIND11_MODULE(dropout_rotate, m) {
    using namespace plimso::dropout_rotate;
    m.doc() = "Coarse dropout and rotation transforms for the augmentation operations.";
    ph::set_attr(m, "random", py::module_::import("random"));
    globals.bind(m);

    register_dropout(m);
    register_rotate(m);
}
