from typing import Any, NoReturn

class BasicAlgo:
    """Trains an instance of the Model class."""

    def __init__(self, **kwargs: Any) -> None: ...
    def fit(self, search_space: Any, run_mode: str = "ray") -> NoReturn: ...
