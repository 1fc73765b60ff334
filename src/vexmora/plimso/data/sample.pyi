import logging
import os
from typing import Any, Callable, Sequence

import pandas as pd

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

logger: logging.Logger
# Looked up here at call time, so callers may replace it.
train_test_split: Callable[..., list[Any]]

def _parse_csv(data_list: _Path, sep: str, names: Sequence[str] | None = None, img_suffix: str = "") -> pd.DataFrame: ...
def random_sample(
    df: pd.DataFrame, sample_ratio: float = 0.1, sample_min_num: float = 100, sample_max_num: float = 300
) -> pd.DataFrame: ...
def _multi_label_stratify_sample(
    df: pd.DataFrame, sample_ratio: float = 0.1, sample_min_num: float = 100, sample_max_num: float = 300
) -> pd.DataFrame: ...
def _single_label_stratify_sample(
    df: pd.DataFrame, sample_max_num: float = 1000, sample_nmu_each_class: float = 100, sample_ratio: float = 0
) -> pd.DataFrame: ...
def stratify_sample(
    df: pd.DataFrame,
    sample_ratio: float = 0.1,
    sample_min_num: float = 100,
    sample_max_num: float = 1000,
    sample_nmu_each_class: float = 100,
    train_type: str = "single_label",
) -> pd.DataFrame: ...
