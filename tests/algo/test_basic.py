import pytest

from vexmora.plimso.algo.basic import BasicAlgo


def test_class_shape():
    assert BasicAlgo.__bases__ == (object,)
    assert BasicAlgo.__doc__ == "Trains an instance of the Model class."
    assert "perturbation_interval" in BasicAlgo.__init__.__doc__
    assert "num_samples" in BasicAlgo.__init__.__doc__


@pytest.mark.parametrize("kwargs", [{}, {"perturbation_interval": 5, "num_samples": 8}])
def test_constructor_keeps_nothing(kwargs):
    assert vars(BasicAlgo(**kwargs)) == {}


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}),
    (({"operators": []}, "local"), {}),
    ((), {"search_space": 1, "run_mode": "ray"}),
])
def test_fit_is_not_implemented(args, kwargs):
    with pytest.raises(NotImplementedError) as info:
        BasicAlgo().fit(*args, **kwargs)
    assert info.value.args == ()


@pytest.mark.parametrize("call", [
    lambda: BasicAlgo(1),
    lambda: BasicAlgo().fit(),
    lambda: BasicAlgo().fit(1, "ray", 3),
    lambda: BasicAlgo().fit(1, other=2),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_subclass_overrides_fit():
    class Algo(BasicAlgo):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.seen = kwargs

        def fit(self, search_space, run_mode="ray"):
            return search_space, run_mode

    algo = Algo(num_samples=2)
    assert algo.seen == {"num_samples": 2}
    assert algo.fit("space") == ("space", "ray")
