"""A CNN trained on the CPU, the model of searches on this machine.

This package's own model module at the name model_type gives; a deployment
on a cluster has its own model modules of that name instead. A
search trial builds ModelClassiferKovrin(conf) and drives it one epoch at a
time with step(), moving it between processes with get_state()/set_state()
and changing its augmentation policy with reset_policy(). evaluate(policy)
scores the current model on the validation images augmented by a policy.
"""

import io
import math
import os
import random
import re
import time

import torch
import yaml
from torch import nn
from torchvision import transforms

from vexmora.plimso.readers import imagefeed
from vexmora.plimso.utils.tagscore import map_calculate

CLASSIFIER_TYPES = ("single_label", "multi_labels")


def _positive_int(name, value, minimum=1):
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        raise ValueError(f"{name} must be an integer of at least {minimum}, got {value!r}")
    return value


def _count_classes(label_list):
    try:
        with open(label_list) as f:
            count = sum(1 for line in f if line.strip())
    except OSError as error:
        raise ValueError(f"label_list must name a file of class names, one a line, got {label_list!r} "
                         f"({error.strerror})") from None
    if count == 0:
        raise ValueError(f"the class list {label_list} names no class")
    return count


def _check_listed(name, path):
    # The loader's sampler would fail on an empty list with a message that names neither.
    with open(path, "rb") as f:
        if not f.read().strip():
            raise ValueError(f"the {name} list {path} lists no image")


def _check_labels(name, path, delimiter, classifier_type, n_classes):
    """Every label of the list at path an integer class index below n_classes, as the reader takes it."""
    pattern = re.compile(delimiter)
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = pattern.split(line.rstrip("\n"))
            if len(fields) != 2:
                continue  # the reader names a line it cannot split
            labels = fields[1].split(",")
            for label in labels if classifier_type == "multi_labels" else labels[:1]:
                try:
                    index = int(label)
                except ValueError:
                    index = -1
                if not 0 <= index < n_classes:
                    raise ValueError(f"the {name} list {path}: line {number}: label {label!r} is no class index "
                                     f"(an integer from 0 to {n_classes - 1}, the line of the class in the "
                                     f"label_list)")


def _block(channels_in, channels_out, stride=1):
    return nn.Sequential(
        nn.Conv2d(channels_in, channels_out, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(channels_out),
        nn.ReLU(inplace=True),
        nn.MaxPool2d(2),
    )


class ModelClassiferKovrin:
    """Trains a three-block CNN on the image lists of a trial's configuration."""

    def __init__(self, config):
        self._configure(config)
        self.train_loader, self.val_loader = self._loaders(config["data_config"])
        self._eval_reader = None
        self._build_net()

    @classmethod
    def check_config(cls, config):
        """Raise for a setting of config that __init__ would refuse or a trial would fail on, reading no image.

        The search calls it before it writes anything, with the caller's lists
        (its data step has not sampled them yet).
        """
        model = cls.__new__(cls)
        model._configure(config)
        data = config["data_config"]
        for name, prefix in (("train_img_prefix", data["train_img_prefix"]), ("val_img_prefix", model.val_img_prefix)):
            if prefix and not os.path.isdir(prefix):
                raise ValueError(f"{name} must name the folder the list's images are in, got {prefix!r}")
        for name, path in (("training", data["train_ann_file"]), ("validation", model.val_ann_file)):
            _check_labels(name, path, model.delimiter, model.classifier_type, model.n_classes)

    @staticmethod
    def _settings(task):
        """The settings of the task section task, with those of its model YAML file in place."""
        task_type = task["task_type"]
        if task_type != "classifier":
            raise ValueError(f"ModelClassiferKovrin trains classifiers only; task_type is {task_type!r}")
        settings = dict(task[task_type])
        if "model_yaml" in settings:
            path = settings["model_yaml"]
            try:
                with open(path) as f:
                    overrides = yaml.safe_load(f)
            except OSError as error:
                raise ValueError(f"model_yaml must name a YAML file, got {path!r} ({error.strerror})") from None
            if not isinstance(overrides, dict):
                raise ValueError(f"the model YAML {path} must hold a map, not {type(overrides).__name__}")
            settings.update({k: overrides[k] for k in ("input_size", "batch_size", "lr") if k in overrides})
        return settings

    def _configure(self, config):
        """Check and keep the settings of config, its data lists' included."""
        settings = self._settings(config["task_config"])
        # A strided first convolution and three 2x poolings need at least 16 pixels a side.
        self.input_size = _positive_int("input_size", settings.get("input_size", 32), 16)
        self.batch_size = _positive_int("batch_size", settings.get("batch_size", 32))
        lr = settings.get("lr", 0.003)
        if isinstance(lr, bool) or not isinstance(lr, (int, float)) or not lr > 0:
            raise ValueError(f"lr must be a positive number, got {lr!r}")
        self.lr = float(lr)
        self.epochs = _positive_int("epochs", settings["epochs"])
        self.classifier_type = settings.get("classifier_type", "single_label")
        if self.classifier_type not in CLASSIFIER_TYPES:
            raise ValueError(f"classifier_type must be one of {', '.join(CLASSIFIER_TYPES)}, "
                             f"got {self.classifier_type!r}")
        # The reader caches every image at scale_size a side; the validation
        # pipeline centre-crops input_size out of it.
        self.scale_size = self.input_size * 8 // 7

        threads = config.get("resource_config", {}).get("cpu", 1)
        torch.set_num_threads(_positive_int("resource_config.cpu", threads))

        data = config["data_config"]
        self.n_classes = _count_classes(data["label_list"])
        self.delimiter = data.get("delimiter", " ")
        self.val_img_prefix = data["val_img_prefix"]
        self.val_ann_file = data["val_ann_file"]
        space = config["search_space"]
        self.operators = list(space["operators"])
        self.hp_policy = list(space["hp_policy"])
        for name, path in (("training", data["train_ann_file"]), ("validation", self.val_ann_file)):
            _check_listed(name, path)

    def _loaders(self, data):
        """The training and validation loaders of the lists in data, their images read into the cache."""
        return imagefeed.get_loaders(
            self.input_size, self.scale_size, workers=0,
            train_batch_size=self.batch_size, val_batch_size=self.batch_size,
            train_data_root=data["train_img_prefix"], val_data_root=self.val_img_prefix,
            train_list=data["train_ann_file"], val_list=self.val_ann_file,
            transform_mode="plimso", val_mode="crop",
            policy={"operators": self.operators, "hp_policy": self.hp_policy},
            hp_policy_epochs=self.epochs, cache_img=True, conf=self._reader_conf(), delimiter=self.delimiter)

    def _build_net(self):
        """The network, its optimizer and its loss."""
        # The first convolution strides and the first two blocks stay narrow:
        # they work on the largest maps, where a channel costs the most. The
        # global maximum keeps the strongest response of each feature wherever
        # it is, which learns a shape's corners in a few epochs where the
        # average washes them out.
        self.net = nn.Sequential(
            _block(3, 8, stride=2), _block(8, 16), _block(16, 64),
            nn.AdaptiveMaxPool2d(1), nn.Flatten(), nn.Linear(64, self.n_classes),
        )
        # AdamW, with a learning rate that falls to 0 along a cosine over the
        # trial's epochs: momentum SGD at a fixed rate swung from the best
        # accuracy back to chance from one epoch to the next.
        self.optimizer = torch.optim.AdamW(self.net.parameters(), lr=self.lr)
        if self.classifier_type == "single_label":
            self.criterion = nn.CrossEntropyLoss()
        else:
            self.criterion = nn.BCEWithLogitsLoss()
        self.epoch = 0

    def _reader_conf(self):
        return {"train_type": self.classifier_type, "class_num": self.n_classes}

    def _target(self, target):
        if self.classifier_type == "single_label":
            return target.long()
        # A multi-label target is a float64 row per image (a scalar for one class).
        return target.reshape(len(target), -1).float()

    def _score(self, loader):
        """(val_acc, seconds waiting for batches, seconds computing) of the model over loader."""
        self.net.eval()
        outputs, targets = [], []
        data_time = compute_time = 0.0
        with torch.no_grad():
            mark = time.perf_counter()
            for images, target in loader:
                start = time.perf_counter()
                data_time += start - mark
                outputs.append(self.net(images))
                targets.append(self._target(target))
                mark = time.perf_counter()
                compute_time += mark - start
        start = time.perf_counter()
        output, target = torch.cat(outputs), torch.cat(targets)
        if self.classifier_type == "single_label":
            acc = (output.argmax(1) == target).double().mean().item()
        else:
            acc = map_calculate(target.numpy(), torch.sigmoid(output).double().numpy())
        compute_time += time.perf_counter() - start
        return float(acc), data_time, compute_time

    def _learning_rate(self, progress):
        """The rate after progress epochs (a fraction within one): lr x (1 + cos(pi x progress / epochs)) / 2."""
        return self.lr * 0.5 * (1.0 + math.cos(math.pi * min(progress / self.epochs, 1.0)))

    def step(self):
        """Train one epoch, then score the validation list."""
        self.train_loader.dataset.set_epoch(self.epoch)
        self.net.train()
        data_time = compute_time = total_loss = 0.0
        seen = 0
        batches = len(self.train_loader)
        mark = time.perf_counter()
        for batch, (images, target) in enumerate(self.train_loader):
            start = time.perf_counter()
            data_time += start - mark
            # The rate follows from the epoch count alone, so a state copied
            # from another trial goes on at that trial's point of the schedule.
            for group in self.optimizer.param_groups:
                group["lr"] = self._learning_rate(self.epoch + batch / batches)
            loss = self.criterion(self.net(images), self._target(target))
            self.optimizer.zero_grad()
            loss.backward()
            self.optimizer.step()
            total_loss += loss.item() * len(images)
            seen += len(images)
            mark = time.perf_counter()
            compute_time += mark - start
        val_acc, val_data, val_compute = self._score(self.val_loader)
        self.epoch += 1
        return {"val_acc": val_acc, "train_loss": total_loss / seen,
                "data_time_s": data_time + val_data, "train_time_s": compute_time + val_compute}

    def reset_policy(self, hp_policy):
        """Put a new flat policy (probability, magnitude per operator) in force for the epochs to come."""
        self.train_loader.dataset.reset_policy(hp_policy)
        self.hp_policy = list(hp_policy)

    def get_state(self):
        """The model, the optimizer and the epoch count as bytes."""
        buffer = io.BytesIO()
        torch.save({"model": self.net.state_dict(), "optimizer": self.optimizer.state_dict(),
                    "epoch": self.epoch}, buffer)
        return buffer.getvalue()

    def set_state(self, state):
        """Restore what get_state returned."""
        loaded = torch.load(io.BytesIO(state), map_location="cpu")
        if not isinstance(loaded, dict) or not {"model", "optimizer", "epoch"} <= loaded.keys():
            raise ValueError("the state is not one that get_state wrote")
        self.net.load_state_dict(loaded["model"])
        self.optimizer.load_state_dict(loaded["optimizer"])
        self.epoch = loaded["epoch"]

    def evaluate(self, policy):
        """val_acc of the current model on the validation images augmented by policy.

        The images go through the validation pipeline's resize and centre crop,
        then the policy, so a policy that changes nothing scores val_acc; the
        random draws are the same at every call, and the process's random state
        is left as it was.
        """
        if self._eval_reader is None:
            self._eval_reader = imagefeed.PicReader(
                self.val_img_prefix, self.val_ann_file, cache_img=True, scale_size=self.scale_size,
                conf=self._reader_conf(), delimiter=self.delimiter)
        augment = imagefeed.plimsoment_preproccess(
            self.input_size, self.scale_size, pre_transform=False, policy=policy, hp_policy_epochs=self.epochs)
        augment.pre_transform = transforms.Compose(
            [transforms.Resize(self.scale_size), transforms.CenterCrop(self.input_size)])
        self._eval_reader.transform = augment
        loader = torch.utils.data.DataLoader(self._eval_reader, batch_size=self.batch_size, shuffle=False)
        python_state = random.getstate()
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(0)
            random.seed(0)
            try:
                return self._score(loader)[0]
            finally:
                random.setstate(python_state)
