"""Coarse dropout and rotation transforms for the augmentation operations."""

from types import ModuleType
from typing import Any, Mapping, Sequence

import numpy as np
import numpy.typing as npt

random: ModuleType

class CoarseDropout:
    """Fill holes of an image with one level, placed at random."""

    max_holes: Any
    max_height: Any
    max_width: Any
    min_holes: Any
    min_height: Any
    min_width: Any
    fill_value: Any
    always_apply: Any
    p: Any
    def __init__(
        self,
        max_holes: int = 8,
        max_height: int = 8,
        max_width: int = 8,
        min_holes: int | None = None,
        min_height: int | None = None,
        min_width: int | None = None,
        fill_value: float = 0,
        always_apply: bool = False,
        p: float = 0.5,
    ) -> None: ...
    def get_params_dependent_on_targets(
        self, params: Mapping[str, npt.ArrayLike]
    ) -> dict[str, list[tuple[int, int, int, int]]]: ...
    def apply(
        self, img: npt.ArrayLike, fill_value: float, holes: Sequence[Sequence[int]]
    ) -> np.ndarray: ...

class Rotate:
    """Rotate an image about its centre, bilinear, keeping its size."""

    limit: Any
    border_mode: Any
    value: Any
    always_apply: Any
    p: Any
    def __init__(
        self,
        limit: float = 90,
        border_mode: int = 4,
        value: float | Sequence[float] | None = None,
        always_apply: bool = False,
        p: float = 0.5,
    ) -> None: ...
    def apply(self, img: npt.ArrayLike, angle: float) -> np.ndarray: ...
