from typing import Any

from vexmora.plimso.algo import FastAA as FastAA, PBA as PBA
from vexmora.plimso.utils.confguard import (
    check_algo_config as check_algo_config,
    check_data_config as check_data_config,
    check_resource_config as check_resource_config,
    check_search_space as check_search_space,
    check_task_config as check_task_config,
)

class PlimsoExperiment:
    conf: dict[str, Any]
    algo: Any
    def __init__(self, conf: dict[str, Any]) -> None: ...
    @classmethod
    def create(
        cls,
        algo_config: dict[str, Any],
        task_config: dict[str, Any],
        resource_config: dict[str, Any],
        data_config: dict[str, Any],
        search_space: dict[str, Any] | None = None,
        fitter: Any = None,
    ) -> PlimsoExperiment: ...
    def _search(self) -> Any: ...
    def search(self) -> Any: ...
    def _train(self) -> Any: ...
    def train(self) -> Any: ...
