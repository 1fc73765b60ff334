from typing import Any

import numpy as np
import numpy.typing as npt

kEps: np.float64

# The flags are read as the interpreter reads them (truth, or == False), so any value goes.
def voc_ap(rec: npt.NDArray[Any], prec: npt.NDArray[Any], use_07_metric: Any = False) -> float: ...
def precision_recall_one_class(
    y_true: npt.NDArray[Any], y_score: npt.NDArray[Any], distinct_threshold: Any = True
) -> float: ...
def map_calculate(
    y_true: npt.NDArray[Any], y_score: npt.NDArray[Any], return_ap: Any = False
) -> float | tuple[float, npt.NDArray[np.float64]]: ...
