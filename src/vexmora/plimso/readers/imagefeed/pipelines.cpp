// The preprocessing pipelines of the imagefeed module and their selection by
// mode; each is a composition of torchvision's own steps.

#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

namespace plimso::imagefeed {

namespace {

py::object scale_crop(py::object input_size, py::object scale_size, py::object normalize, py::object mode) {
    normalize = statistics_or(normalize);
    py::list steps;
    // The mode is checked before anything is built, so an unknown mode raises ValueError with no
    // steps made; with input_size 224 and scale_size 256, "crop" resizes to 256 and then cuts the
    // central 224.
    if (ph::equals(mode, "crop")) {
        steps.append(step("Resize", scale_size));
        steps.append(step("CenterCrop", input_size));
    } else if (ph::equals(mode, "no_crop")) {
        // "no_crop" resizes straight to input_size and never reads scale_size.
        steps.append(step("Resize", input_size));
    } else if (ph::equals(mode, "tta")) {
        // "tta" gives a random crop on each call, so the same image can come out differently each
        // time.
        steps.append(step("Resize", scale_size));
        steps.append(step("RandomResizedCrop", input_size));
    } else {
        ph::raise(PyExc_ValueError,
                  py::str("scale_crop: unknown mode {!r}; the modes are 'crop', 'no_crop' and 'tta'").format(mode));
    }
    // Every mode ends with ToTensor and then Normalize, in that order, because Normalize works on
    // the tensor that ToTensor makes.
    steps.append(step("ToTensor"));
    steps.append(normalize_step(normalize));
    // The step list is printed on every call, not only once.
    ph::print(py::str("t_list:{}").format(steps));
    return compose(steps);
}

// This is the training pipeline: a random resized crop and a random horizontal flip, so each call
// gives a different sample, then the same tensor and normalisation tail as scale_crop.
py::object inception_preproccess(py::object input_size, py::object normalize) {
    normalize = statistics_or(normalize);
    py::list steps;
    steps.append(step("RandomResizedCrop", input_size));
    steps.append(step("RandomHorizontalFlip"));
    steps.append(step("ToTensor"));
    steps.append(normalize_step(normalize));
    return compose(steps);
}

py::object plimsoment_preproccess(py::object input_size, py::object scale_size, py::object normalize,
                                  py::object pre_transform, py::kwargs kwargs) {
    // None becomes the ImageNet statistics, so PbaAugment always gets a mapping.
    normalize = statistics_or(normalize);
    // PbaAugment is looked up on the module when called; the caller's keywords are merged with
    // normalize and pre_transform.
    return ph::call_spread(globals.get("PbaAugment"), py::make_tuple(input_size, scale_size),
                           py::dict(py::arg("normalize") = normalize, py::arg("pre_transform") = pre_transform),
                           kwargs);
}

py::object get_transform(py::object augment, py::object mode, py::object input_size, py::object scale_size,
                         py::kwargs kwargs) {
    // Every branch normalises with the module's ImageNet statistics, whatever the caller's
    // keywords hold.
    py::object normalize = globals.get("__imagenet_stats");
    // With augmentation off, mode goes to scale_crop unchanged, so the default mode "normal"
    // reaches scale_crop's else branch and raises ValueError; only "crop", "no_crop" and "tta"
    // work here.
    if (!ph::truth(augment)) {
        // The builders are called through the module's attributes, so replacing scale_crop on the
        // module changes what this returns.
        return globals.get("scale_crop")(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                         py::arg("normalize") = normalize, py::arg("mode") = mode);
    }
    if (ph::equals(mode, "plimso")) {
        // No positional arguments are passed; input_size, scale_size and normalize go as keywords
        // beside the caller's keywords.
        return ph::call_spread(globals.get("plimsoment_preproccess"), py::tuple(),
                               py::dict(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                        py::arg("normalize") = normalize),
                               kwargs);
    }
    // Even with augmentation on, these two modes give the deterministic scale_crop pipeline.
    if (ph::equals(mode, "no_crop") || ph::equals(mode, "crop")) {
        return globals.get("scale_crop")(py::arg("input_size") = input_size, py::arg("scale_size") = scale_size,
                                         py::arg("normalize") = normalize, py::arg("mode") = mode);
    }
    // "normal", the default, is the usual training augmentation: the
    // inception-style random resized crop and horizontal flip.
    if (ph::equals(mode, "inception") || ph::equals(mode, "normal")) {
        return globals.get("inception_preproccess")(py::arg("input_size") = input_size,
                                                    py::arg("normalize") = normalize);
    }
    // Any other mode with augmentation on, "tta" included, ends in an AssertionError.
    ph::raise_assertion();
}

}  // namespace

void register_pipelines(py::module_& m) {
    m.def("scale_crop", &scale_crop, py::arg("input_size"), py::arg("scale_size") = py::none(),
          py::arg("normalize") = py::none(), py::arg("mode") = "crop",
          "The evaluation pipeline of mode: 'crop' (Resize(scale_size), CenterCrop(input_size)), 'no_crop'\n"
          "(Resize(input_size)) or 'tta' (Resize(scale_size), RandomResizedCrop(input_size)), then ToTensor()\n"
          "and Normalize(**normalize) (the ImageNet statistics when none); prints the steps as 't_list:[...]'.\n"
          "Another mode is a ValueError.");
    m.def("plimsoment_preproccess", &plimsoment_preproccess, py::arg("input_size"), py::arg("scale_size"),
          py::arg("normalize") = py::none(), py::arg("pre_transform") = true,
          "A new PbaAugment(input_size, scale_size, normalize=..., pre_transform=..., **kwargs); kwargs must\n"
          "hold policy and hp_policy_epochs.");
    m.def("inception_preproccess", &inception_preproccess, py::arg("input_size"), py::arg("normalize") = py::none(),
          "RandomResizedCrop(input_size), RandomHorizontalFlip(), ToTensor(), Normalize(**normalize).");
    // The defaults 224 and 256 give the usual pair of a 256 resize and a 224 crop.
    m.def("get_transform", &get_transform, py::arg("augment") = true, py::arg("mode") = "normal",
          py::arg("input_size") = 224, py::arg("scale_size") = 256,
          "The pipeline for augment and mode, normalised with the ImageNet statistics. Augmentation on:\n"
          "'plimso' (a PbaAugment; the keywords go on to it and must hold policy), 'no_crop' and 'crop'\n"
          "(scale_crop), 'inception' and the default 'normal' (inception_preproccess: random resized crop\n"
          "and flip); any other mode is an AssertionError. Augmentation off: scale_crop(mode=mode).");
}

}  // namespace plimso::imagefeed
