import pytest

from vexmora.plimso.utils.callbacks import CustomStopper


def decisions(stopper, rewards, trial="t0", key="val_acc"):
    """The stopper's answers for one trial reporting `rewards`, one per iteration."""
    return [bool(stopper(trial, {"training_iteration": i, key: r})) for i, r in enumerate(rewards, start=1)]


def test_keeps_its_keywords_and_stops_at_epochs():
    stopper = CustomStopper(use_early_stopping=False, epochs=3)
    assert (stopper.use_early_stopping, stopper.epochs) == (False, 3)
    assert [stopper("t", {"training_iteration": i}) for i in (1, 2, 3, 4)] == [False, False, True, True]
    stopper = CustomStopper(use_early_stopping=True, reward_attr="val_map", epochs=9, baseline=0, patience=5,
                            min_delta=0.5)
    assert (stopper.reward_attr, stopper.epochs, stopper.baseline, stopper.patience, stopper.min_delta) == (
        "val_map", 9, 0, 5, 0.5)


@pytest.mark.parametrize("rewards, kwargs, expected", [
    # No rise above the baseline for `patience` iterations.
    ([0.1, 0.05, 0.1], {"baseline": 0.1, "patience": 3}, [False, False, True]),
    # Each rise by at least min_delta starts the count again.
    ([0.5, 0.75, 0.75, 1.0, 1.0, 1.0], {"baseline": 0.25, "patience": 2, "min_delta": 0.25},
     [False, False, False, False, False, True]),
    # A smaller rise does not count and does not move the best value: 0.5 is measured against 0.25.
    ([0.375, 0.5, 0.625, 0.625], {"baseline": 0.25, "patience": 2, "min_delta": 0.25}, [False, False, False, True]),
    # Epochs still end the trial while it improves.
    ([0.5, 0.6, 0.7, 0.8], {"patience": 2}, [False, False, False, True]),
])
def test_early_stopping(rewards, kwargs, expected):
    settings = {"baseline": 0.1, "patience": 30, "min_delta": 0.0, **kwargs}
    stopper = CustomStopper(use_early_stopping=True, reward_attr="val_acc", epochs=4 if kwargs == {"patience": 2} else 99,
                            **settings)
    assert decisions(stopper, rewards) == expected


def test_trials_are_followed_separately():
    stopper = CustomStopper(use_early_stopping=True, reward_attr="r", epochs=10, baseline=0, patience=2,
                            min_delta=0)
    assert decisions(stopper, [0.5, 0.5], trial="a", key="r") == [False, False]
    assert decisions(stopper, [0.1, 0.2], trial="b", key="r") == [False, False]
    assert stopper("a", {"training_iteration": 3, "r": 0.5}) is True


def test_refused_arguments():
    with pytest.raises(TypeError):
        CustomStopper(False, 3)
    with pytest.raises(TypeError):
        CustomStopper(use_early_stopping=False)
    with pytest.raises(TypeError):
        CustomStopper(use_early_stopping=False, epochs=3, unknown=1)
    with pytest.raises(TypeError):
        CustomStopper(use_early_stopping=True, epochs=3)
