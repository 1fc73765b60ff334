import os
from typing import Any

from vexmora.plimso.data.sample import _parse_csv as _parse_csv, random_sample as random_sample
from vexmora.plimso.utils import vocexport as vocexport, vocimport as vocimport

TRAIN_JOB_DATA_PATTERN: str
EVAL_JOB_DATA_PATTERN: str

def boxprep_converter(workspace: str | os.PathLike[str], data_config: dict[str, Any]) -> dict[str, Any]: ...
