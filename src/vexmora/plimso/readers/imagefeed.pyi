"""Image-list dataset, preprocessing pipelines, policy-augment transform and loader factory of classification training."""

import os as _os
from types import ModuleType
from typing import Any, Callable, Mapping

from PIL import Image as _PILImage
from torch import Tensor
from torch.utils.data import DataLoader as DataLoader, Dataset as Dataset
from torchvision.transforms import Compose

from vexmora.plimso.transform.plimso_transform import PlimsoTransform as PlimsoTransform

re: ModuleType
np: ModuleType
six: ModuleType
cv2: ModuleType
os: ModuleType
torch: ModuleType
transforms: ModuleType
Image: ModuleType
ImageFile: ModuleType

__imagenet_stats: dict[str, list[float]]

def scale_crop(
    input_size: int | tuple[int, int],
    scale_size: int | tuple[int, int] | None = None,
    normalize: Mapping[str, Any] | None = None,
    mode: str = "crop",
) -> Compose: ...

class PbaAugment:
    """pytorch 分类 PbaAugment transform"""

    normalize: Mapping[str, Any]
    plimso_transform: Any
    pre_transform: Callable[[_PILImage.Image], _PILImage.Image] | None
    post_transform: Compose
    def __init__(
        self,
        input_size: int | tuple[int, int] = 224,
        scale_size: int | tuple[int, int] = 256,
        normalize: Mapping[str, Any] | None = None,
        pre_transform: bool = True,
        **kwargs: Any,
    ) -> None: ...
    def __call__(self, img: _PILImage.Image) -> Tensor: ...
    def set_epoch(self, indx: int) -> None: ...
    def reset_policy(self, new_hparams: Any) -> None: ...

def plimsoment_preproccess(
    input_size: int | tuple[int, int],
    scale_size: int | tuple[int, int],
    normalize: Mapping[str, Any] | None = None,
    pre_transform: bool = True,
    **kwargs: Any,
) -> PbaAugment: ...
def inception_preproccess(input_size: int | tuple[int, int], normalize: Mapping[str, Any] | None = None) -> Compose: ...
def get_transform(
    augment: bool = True,
    mode: str = "normal",
    input_size: int | tuple[int, int] = 224,
    scale_size: int | tuple[int, int] = 256,
    **kwargs: Any,
) -> Compose | PbaAugment: ...

class PicRecord:
    """One line of an image list."""

    _data: list[str]
    def __init__(self, row: list[str]) -> None: ...
    @property
    def sub_path(self) -> str: ...
    @property
    def label(self) -> str: ...

class PicReader(Dataset[Any]):
    """The images and targets of an image list, optionally from a cache of
    pre-resized images."""

    root_path: str | None
    list_file: str | _os.PathLike[str]
    transform: Callable[[_PILImage.Image], Any] | None
    meta: bool
    class_to_id_dict: Mapping[str, Any] | None
    train_type: str
    class_num: int
    pic_list: list[PicRecord]
    cache_img: bool
    cache_img_buff: dict[str, _PILImage.Image]
    def __init__(
        self,
        root_path: str | None,
        list_file: str | _os.PathLike[str],
        meta: bool = False,
        transform: Callable[[_PILImage.Image], Any] | None = None,
        class_to_id_dict: Mapping[str, Any] | None = None,
        cache_img: bool = False,
        **kwargs: Any,
    ) -> None: ...
    def _get_all_img(self, **kwargs: Any) -> None: ...
    def _load_image(self, directory: str) -> _PILImage.Image: ...
    def _parse_list(self, **kwargs: Any) -> None: ...
    def __getitem__(self, index: int) -> tuple[Any, Any] | tuple[Any, Any, str]: ...
    def get(self, record: PicRecord) -> tuple[Any, Any] | tuple[Any, Any, str]: ...
    def __len__(self) -> int: ...
    def set_meta(self, meta: bool) -> None: ...
    def set_epoch(self, epoch: int) -> None: ...
    def reset_policy(self, new_hparams: Any) -> None: ...

def _parse(value: Any, function: Callable[[Any], Any], fmt: str) -> Any: ...
def _read_classes(csv_file: str | _os.PathLike[str], /) -> dict[str, int]: ...
def get_loaders(
    input_size: int | tuple[int, int],
    scale_size: int | tuple[int, int],
    workers: int = 1,
    val_batch_size: int = 16,
    train_batch_size: int = 16,
    train_data_root: str = "",
    val_data_root: str = "",
    train_list: str | None = "",
    val_list: str | None = "",
    val_shuffle: bool = False,
    train_shuffle: bool = True,
    transform_mode: str = "normal",
    val_mode: str = "crop",
    plimso_file: str | None = None,
    hp_policy_epochs: int = 200,
    epoch_nums: int = 0,
    is_train: bool = True,
    use_class_map: bool = False,
    cache_img: bool = False,
    **kwargs: Any,
) -> tuple[DataLoader[Any] | None, DataLoader[Any]]: ...
