import copy
import json
import random

import numpy as np
import pytest

import reference
from vexmora.plimso.transform.ops import aug_utils
from vexmora.plimso.transform.plimso_transform import OPERATIONS, PlimsoTransform
from vexmora.plimso.utils import policykit


def search_space(operator_space=("Cutout", "Rotate")):
    np.random.seed(1)
    return policykit.automl_proto_analyze({"operator_space": list(operator_space), "plimso_mode": "PBA",
                                           "operators_repeat": 2})


def pba_document(stretches, schedule_epoch):
    """A population-based policy document: [(start, end, [(name, prob, magnitude)])]."""
    return json.dumps({"plimso_mode": "PBA", "operators": [n for n, _, _ in stretches[0][2]],
                       "schedule_epoch": schedule_epoch, "schedule": [
                           {"start_epoch": start, "end_epoch": end,
                            "config": [{"name": n, "prob": p, "magtitude": m} for n, p, m in config]}
                           for start, end, config in stretches]})


def applied(engine, image, seed=3):
    random.seed(seed)
    return engine.apply(image)


def test_search_space_applies_like_the_plain_engine(noise_image):
    space = search_space()
    assert len(space["hp_policy"]) == 8
    ours = PlimsoTransform.create(copy.deepcopy(space), stage="search", train_epochs=10)
    plain = reference.PolicyEngine.create(space)
    image = noise_image(64, 48)
    for policy in ([1, 0.7, 1, 0.3] * 2, [0.5, 0.5, 0.5, 1.0] * 2, list(space["hp_policy"])):
        ours.reset_policy(policy)
        plain.reset_policy(policy)
        for seed in range(6):
            result = applied(ours, image, seed)
            assert result.dtype == np.uint8 and result.shape == (48, 64, 3)
            assert np.array_equal(result, applied(plain, image, seed))
    # Every epoch uses a search space's policy.
    ours.set_epoch(99)
    assert np.array_equal(applied(ours, image), applied(plain, image))


def test_probability_zero_leaves_the_pixels(noise_image):
    engine = PlimsoTransform.create({"operators": ["Rotate", "Cutout"], "hp_policy": [0, 1, 0.0, 1]})
    image = noise_image(64, 48, mode="L")
    result = applied(engine, image)
    assert result.shape == (48, 64, 3) and np.array_equal(result, np.asarray(image.convert("RGB")))


def test_population_policy_is_expanded_per_epoch(noise_image):
    # Epoch 0 does nothing, epoch 1 always cuts out; spread over 4 epochs.
    document = pba_document([(0, 0, [("Cutout", 0.0, 0.5)]), (1, 1, [("Cutout", 1.0, 0.5)])], schedule_epoch=2)
    image = noise_image(64, 48)
    for policy in (document, json.loads(document)):
        engine = PlimsoTransform.create(policy, stage="search", train_epochs=4)
        assert [[step[1] for step in steps] for steps in engine.epoch_steps] == [[0.0], [0.0], [1.0], [1.0]]
        assert np.array_equal(applied(engine, image), np.asarray(image))
        engine.set_epoch(2)
        assert not np.array_equal(applied(engine, image), np.asarray(image))
        engine.set_epoch(50)  # past the schedule: its last policy
        assert engine.steps == engine.epoch_steps[-1]
    assert "hp_policy" not in json.loads(document)
    with pytest.raises(ValueError, match="negative"):
        engine.set_epoch(-1)


def test_fastaa_draws_one_sub_policy_per_image(noise_image):
    document = {"plimso_mode": "FastAA", "operators": ["Cutout", "Rotate"],
                "schedule": [[["Cutout", 1.0, 0.8]], [["Rotate", 1.0, 1.0], ["Cutout", 0.0, 0.1]]]}
    engine = PlimsoTransform.create(json.dumps(document))
    image = noise_image(64, 48)
    for seed in range(8):
        random.seed(seed)
        index = random.randrange(2)
        steps = document["schedule"][index]
        expected = image
        for name, probability, magnitude in steps:
            expected = OPERATIONS[name].pil_transformer(probability, magnitude * aug_utils.PARAMETER_MAX)(expected)
        assert np.array_equal(applied(engine, image, seed), np.asarray(expected))
    engine.reset_policy([0, 0, 0, 0])
    assert np.array_equal(applied(engine, image), np.asarray(image))


@pytest.mark.parametrize("policy, error, match", [
    ({"operators": ["Cutout", "Blur"], "hp_policy": [1, 1, 1, 1]}, ValueError, "'Blur'"),
    ({"schedule": [[["Sharpness", 1, 1]]]}, ValueError, "'Sharpness'"),
    (pba_document([(0, 1, [("cutout", 1, 1)])], 2), ValueError, "'cutout'"),
    ({"operators": ["Cutout"], "hp_policy": [1]}, ValueError, "needs 2 values"),
    ({"operators": ["Cutout"]}, ValueError, "schedule, or operators and hp_policy"),
    ({"schedule": []}, ValueError, "non-empty"),
    ([1, 2], TypeError, "map or its JSON text"),
    ("{not json", json.JSONDecodeError, ""),
])
def test_bad_policies(policy, error, match):
    with pytest.raises(error, match=match):
        PlimsoTransform.create(policy, stage="search", train_epochs=3)


def test_reset_policy_checks_its_length():
    engine = PlimsoTransform.create(search_space())
    with pytest.raises(ValueError, match="needs 8 values"):
        engine.reset_policy([1, 1])
    without_operators = PlimsoTransform.create({"schedule": [[["Rotate", 1, 1]]]})
    with pytest.raises(ValueError, match="no operators"):
        without_operators.reset_policy([1, 1])


def test_operations_are_the_pixel_operations():
    from vexmora.plimso.transform.ops import pixelops
    assert OPERATIONS == {"Cutout": pixelops.cutout, "Rotate": pixelops.rotate}
