// The imagefeed module: the libraries it loads, its constants, and its
// parts, each added by the file of its concern in imagefeed/.

#include <pybind11/eval.h>

#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

PYBIND11_MODULE(imagefeed, m) {
    using namespace plimso::imagefeed;
    set_attr(m, "__doc__",
             py::str("Image-list dataset, preprocessing pipelines, policy-augment transform and loader factory of "
                     "classification training."));

    // The libraries, in this order; a missing one fails the import.
    py::dict scope;
    py::exec(R"(
import re
import numpy as np
import six
import cv2
import os
import torch
from torch.utils.data import Dataset, DataLoader
from torchvision import transforms
from PIL import Image, ImageFile
from vexmora.plimso.transform.plimso_transform import PlimsoTransform
)",
             scope);
    for (const char* name : {"re", "np", "six", "cv2", "os", "torch", "Dataset", "DataLoader", "transforms", "Image",
                             "ImageFile", "PlimsoTransform"}) {
        set_attr(m, name, scope[name]);
    }
    globals.bind(m);
    bind_native_modules(scope);
    // Truncated image files are decoded as far as their data goes, for the
    // whole process, from now on.
    set_attr(m.attr("ImageFile"), "LOAD_TRUNCATED_IMAGES", py::bool_(true));

    py::dict stats;
    stats["mean"] = py::list(py::make_tuple(0.485, 0.456, 0.406));
    stats["std"] = py::list(py::make_tuple(0.229, 0.224, 0.225));
    set_attr(m, "__imagenet_stats", stats);

    register_pipelines(m);
    register_augment(m);
    register_dataset(m);
    register_loaders(m);
}
