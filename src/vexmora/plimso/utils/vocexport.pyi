import os
from typing import Any, Callable, Mapping, Sequence

BBOX_OFFSET: int
# Called in place of the built-in writer when a caller replaces it.
unparse: Callable[..., Any]

def base_dict(filename: str, width: float, height: float, depth: int = 3) -> dict[str, Any]: ...
def base_object(size_info: Mapping[str, Any], name: str, bbox: Sequence[float]) -> dict[str, Any]: ...
def _convert_vocexport(
    image_prefix: str | os.PathLike[str],
    json_path: str | os.PathLike[str],
    output_anno_path: str | os.PathLike[str],
    output_anno_txt: str | os.PathLike[str],
) -> None: ...
