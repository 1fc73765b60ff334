import os
from typing import Any

import pandas as pd

from vexmora.plimso.data.sample import _parse_csv as _parse_csv, stratify_sample as stratify_sample

def sample_data(df: pd.DataFrame, sample: dict[str, Any] | None, classifier_type: str) -> pd.DataFrame: ...
def labelprep_converter(workspace: str | os.PathLike[str], data_config: dict[str, Any]) -> dict[str, Any]: ...
