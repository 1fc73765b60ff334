"""Cutout and rotation augmentation operations driven by a policy level."""

from types import ModuleType
from typing import Any, Callable

from PIL import Image as _PILImage

from .aug_utils import TransformT as _TransformT
from .dropout_rotate import CoarseDropout as CoarseDropout, Rotate as Rotate

random: ModuleType
np: ModuleType
Image: ModuleType
TransformT: type[_TransformT]
int_parameter: Callable[[Any, Any], int]
float_parameter: Callable[[Any, Any], float]
PARAMETER_MAX: int

class CoarseDropoutOverride(CoarseDropout):
    """CoarseDropoutOverride"""

    def reset_param(self, reset_height: int, reset_width: int) -> None: ...

_Operation = Callable[..., _PILImage.Image | Any]

def cutout_albumentations() -> _Operation:
    """# always apply , prob depend by total schedule"""

def rotate_albumentations() -> _Operation:
    """# always apply , prob depend by total schedule"""

cutout: _TransformT
rotate: _TransformT
