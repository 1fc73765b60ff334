import io
import math
import random

import pytest
import torch

from model_classifer_orvane import ModelClassiferKovrin

POLICY = {"operators": ["Rotate", "Cutout"], "hp_policy": [0.5, 0.3, 0.5, 0.6]}
KEYS = {"val_acc", "train_loss", "data_time_s", "train_time_s"}


def config(root, **settings):
    settings = {"epochs": 4, "input_size": 16, "batch_size": 16, **settings}
    return {
        "task_config": {"task_type": "classifier", "classifier": settings},
        "data_config": {"train_img_prefix": str(root), "train_ann_file": str(root / "train.txt"),
                        "val_img_prefix": str(root), "val_ann_file": str(root / "val.txt"),
                        "label_list": str(root / "labels.txt")},
        "search_space": dict(POLICY),
        "resource_config": {"cpu": 1},
    }


def model(root, seed=0, **settings):
    torch.manual_seed(seed)
    return ModelClassiferKovrin(config(root, **settings))


def engine(m):
    return m.train_loader.dataset.transform.plimso_transform


def seeded_step(m, seed=1):
    torch.manual_seed(seed)
    random.seed(seed)
    return m.step()


def predictions(m):
    m.net.eval()
    images = next(iter(m.val_loader))[0]
    with torch.no_grad():
        return m.net(images)


def test_make_shapes_writes_lists_images_and_labels(shapes):
    assert (shapes / "labels.txt").read_text() == "circle\nsquare\ntriangle\n"
    lines = (shapes / "train.txt").read_text().splitlines()
    assert len(lines) == 48 and lines[0] == "train/circle_0000.jpg 0" and lines[-1].endswith(" 2")
    assert len((shapes / "val.txt").read_text().splitlines()) == 18
    assert all((shapes / line.split()[0]).is_file() for line in lines)


def test_steps_report_and_move_the_engine_epoch(shapes):
    m = model(shapes)
    results = [m.step(), m.step()]
    for result in results:
        assert set(result) == KEYS and all(type(v) is float for v in result.values())
        assert 0.0 <= result["val_acc"] <= 1.0 and math.isfinite(result["train_loss"])
        assert result["data_time_s"] >= 0.0 and result["train_time_s"] > 0.0
    # Epochs count from 0: the second step trained with the policy of epoch 1.
    assert m.epoch == 2 and engine(m).epoch == 1


def test_state_round_trip(shapes):
    trained = model(shapes, seed=0)
    seeded_step(trained)
    state = trained.get_state()
    assert isinstance(state, bytes)
    other = model(shapes, seed=5)
    assert not torch.equal(predictions(trained), predictions(other))
    other.set_state(state)
    assert other.epoch == 1
    assert torch.equal(predictions(trained), predictions(other))
    # The optimizer's momentum came along too: the next epochs train alike.
    a, b = seeded_step(trained, 2), seeded_step(other, 2)
    assert (a["train_loss"], a["val_acc"]) == (b["train_loss"], b["val_acc"])


def test_reset_policy_replaces_the_engine_policy(shapes):
    m = model(shapes)
    assert engine(m).steps == [("Rotate", 0.5, 0.3), ("Cutout", 0.5, 0.6)]
    m.reset_policy([0.9, 0.1, 0.0, 1.0])
    assert m.hp_policy == [0.9, 0.1, 0.0, 1.0]
    m.step()
    assert engine(m).steps == [("Rotate", 0.9, 0.1), ("Cutout", 0.0, 1.0)]
    with pytest.raises(ValueError, match="needs 4 values"):
        m.reset_policy([0.5])


def test_evaluate_is_repeatable_and_leaves_the_random_state(shapes):
    m = model(shapes)
    val_acc = m.step()["val_acc"]
    fastaa = {"operators": ["Rotate", "Cutout"], "schedule": [[["Rotate", 0.9, 0.8], ["Cutout", 0.9, 0.9]],
                                                             [["Cutout", 1.0, 1.0]]]}
    seed_both = lambda: (random.seed(7), torch.manual_seed(7))
    seed_both()
    expected = random.random(), torch.rand(1)
    seed_both()
    first = m.evaluate(fastaa)
    assert (random.random(), torch.rand(1)) == expected
    assert m.evaluate(fastaa) == first and 0.0 <= first <= 1.0
    # A policy that changes no pixel scores what the validation pass scored.
    assert m.evaluate({"operators": ["Rotate"], "hp_policy": [0.0, 1.0]}) == val_acc


def test_model_yaml_overrides_the_settings(shapes, tmp_path):
    path = tmp_path / "model.yaml"
    path.write_text("input_size: 24\nbatch_size: 5\nlr: 0.01\nother: 1\n")
    m = model(shapes, model_yaml=str(path), input_size=32)
    assert (m.input_size, m.batch_size, m.lr) == (24, 5, 0.01)
    images = next(iter(m.train_loader))[0]
    assert images.shape == (5, 3, 24, 24)


@pytest.mark.parametrize("change, error, match", [
    (lambda c, tmp: c["task_config"].update(task_type="detector", detector={"epochs": 1}),
     ValueError, "trains classifiers only"),
    (lambda c, tmp: c["task_config"]["classifier"].update(model_yaml=str(tmp / "list.yaml")),
     ValueError, "list.yaml must hold a map"),
    (lambda c, tmp: c["task_config"]["classifier"].pop("epochs"), KeyError, "epochs"),
    (lambda c, tmp: c["task_config"]["classifier"].update(classifier_type="multi"), ValueError, "classifier_type"),
    (lambda c, tmp: c["task_config"]["classifier"].update(input_size=4), ValueError, "input_size"),
    (lambda c, tmp: c["data_config"].pop("label_list"), KeyError, "label_list"),
    (lambda c, tmp: c["data_config"].update(train_ann_file=str(tmp / "empty.txt")), ValueError, "lists no image"),
])
def test_bad_configurations(shapes, tmp_path, change, error, match):
    (tmp_path / "list.yaml").write_text("- 1\n- 2\n")
    (tmp_path / "empty.txt").write_text("")
    conf = config(shapes)
    change(conf, tmp_path)
    with pytest.raises(error, match=match):
        ModelClassiferKovrin(conf)


def test_set_state_rejects_foreign_bytes(shapes):
    m = model(shapes)
    buffer = io.BytesIO()
    torch.save({"weights": 1}, buffer)
    with pytest.raises(ValueError, match="not one that get_state wrote"):
        m.set_state(buffer.getvalue())


def test_multi_labels(shapes, tmp_path):
    for split in ("train", "val"):
        lines = (shapes / f"{split}.txt").read_text().splitlines()
        # Every image also carries the next class.
        (tmp_path / f"{split}.txt").write_text("".join(
            f"{shapes / path} {label},{(int(label) + 1) % 3}\n" for path, label in (line.split() for line in lines)))
    conf = config(shapes, classifier_type="multi_labels")
    conf["data_config"].update(train_img_prefix="", val_img_prefix="", train_ann_file=str(tmp_path / "train.txt"),
                               val_ann_file=str(tmp_path / "val.txt"))
    torch.manual_seed(0)
    m = ModelClassiferKovrin(conf)
    targets = next(iter(m.train_loader))[1]
    assert targets.shape == (16, 3) and targets.sum(1).tolist() == [2.0] * 16
    result = m.step()
    # The mean average precision of three classes each on two thirds of the images.
    assert 0.3 <= result["val_acc"] <= 1.0 and math.isfinite(result["train_loss"])
    assert m.evaluate(POLICY) == m.evaluate(POLICY)
    # The mean average precision follows every score, so this is the exact validation pass.
    assert m.evaluate({"operators": ["Rotate"], "hp_policy": [0.0, 1.0]}) == result["val_acc"]

