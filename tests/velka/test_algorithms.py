"""Algorithm bases and the registry."""

import importlib

import pytest

from velka.algorithms import (
    LazyAlgorithm,
    VelkaAlgorithmBase,
    algorithm_groups,
    get_algorithm,
    get_algorithms,
    register_algorithms,
    registry_version,
    unregister_algorithms,
)
from velka.algorithms.caching import VelkaCacher
from velka.algorithms.compilation import VelkaCompiler
from velka.algorithms.distillation import VelkaDistiller
from velka.algorithms.factorizing import VelkaFactorizer
from velka.algorithms.kernels import VelkaKernel
from velka.algorithms.pruning import VelkaPruner
from velka.algorithms.quantization import VelkaQuantizer


def test_group_bases():
    groups = {VelkaCacher: "cacher", VelkaQuantizer: "quantizer", VelkaPruner: "pruner", VelkaDistiller: "distiller",
              VelkaFactorizer: "factorizer", VelkaCompiler: "compiler", VelkaKernel: "kernel"}
    for base, group in groups.items():
        assert issubclass(base, VelkaAlgorithmBase) and base.algorithm_group == group
        with pytest.raises(TypeError):
            base()  # abstract


def test_base_defaults(dummies):
    algorithm = dummies["dummy_lonely"]()
    assert algorithm.import_algorithm_packages() == {}
    assert algorithm.compatible_algorithms == {} and algorithm.references == {}
    assert not (algorithm.tokenizer_required or algorithm.processor_required or algorithm.dataset_required)
    assert algorithm.save_fn is None and "cpu" in algorithm.runs_on
    assert not hasattr(algorithm, "_pre_smash_hook")


def test_missing_abstract_method_refused():
    class Incomplete(VelkaCacher):
        algorithm_name = "incomplete"

        def get_hyperparameters(self):
            return []

    with pytest.raises(TypeError):
        Incomplete()


def test_register_and_unregister(dummies):
    registry = get_algorithms()
    assert registry["dummy_cache"] is dummies["dummy_cache"]
    version = registry_version()
    register_algorithms(dummies)  # same classes again: nothing changes
    assert registry_version() == version
    registry.clear()  # a copy
    assert "dummy_cache" in get_algorithms()


def test_register_errors(dummies):
    class Other(dummies["dummy_lonely"]):
        pass

    with pytest.raises(ValueError, match="already registered"):
        register_algorithms([Other])
    with pytest.raises(ValueError, match="differs"):
        register_algorithms({"other_name": dummies["dummy_lonely"]})
    with pytest.raises(TypeError):
        register_algorithms([object])

    class NoGroup(VelkaAlgorithmBase):
        algorithm_name = "no_group"

    class NoName(VelkaCacher):
        pass

    for cls in (NoGroup, NoName):
        with pytest.raises(ValueError):
            register_algorithms([cls])
    assert "no_group" not in get_algorithms()
    unregister_algorithms(["never_registered"])


def test_velka_pro_registry_is_registered():
    module = importlib.import_module("velka_pro.algorithms")
    assert isinstance(module.VELKA_PRO_ALGORITHMS, dict)
    for name, cls in module.VELKA_PRO_ALGORITHMS.items():
        assert get_algorithms()[name] is cls


class LateCacher(VelkaCacher):
    """Registered lazily by the tests below."""

    algorithm_name = "late_cache"

    def get_hyperparameters(self):
        return []

    def model_check_fn(self, model):
        return True

    def _apply(self, model, smash_config):
        return model


def test_lazy_entries_load_when_asked_and_equal_their_class():
    entry = LazyAlgorithm("late_cache", "cacher", f"{__name__}:LateCacher")
    register_algorithms([entry])
    try:
        assert algorithm_groups()["late_cache"] == "cacher" and entry._cls is None  # known, not loaded
        assert get_algorithm("late_cache") is LateCacher and entry._cls is LateCacher
        version = registry_version()
        register_algorithms([LateCacher])  # the class a lazy entry names is the same algorithm
        register_algorithms([LazyAlgorithm("late_cache", "cacher", f"{__name__}:LateCacher")])
        assert registry_version() == version
        with pytest.raises(ValueError, match="already registered"):
            register_algorithms([LazyAlgorithm("late_cache", "cacher", f"{__name__}:Elsewhere")])
    finally:
        unregister_algorithms(["late_cache"])


@pytest.mark.parametrize(
    "name, group, target, error, message",
    [
        ("late_cache", "resampler", f"{__name__}:LateCacher", ValueError, "declares the cacher 'late_cache'"),
        ("other", "cacher", f"{__name__}:LateCacher", ValueError, "declares the cacher 'late_cache'"),
        ("late_cache", "cacher", f"{__name__}:Missing", AttributeError, "Missing"),
        ("late_cache", "cacher", "tests.velka.no_such_module:LateCacher", ModuleNotFoundError, "no_such_module"),
        ("late_cache", "cacher", "pytest:raises", TypeError, "not a subclass of VelkaAlgorithmBase"),
    ],
)
def test_a_lazy_entry_that_names_something_else_fails_when_loaded(name, group, target, error, message):
    entry = LazyAlgorithm(name, group, target)
    with pytest.raises(error, match=message):
        entry.load()
    assert entry._cls is None


@pytest.mark.parametrize("name, group, target", [("", "cacher", "a:B"), ("x", "cacher", "a"), ("x", "nope", "a:B")])
def test_lazy_entries_are_checked_when_made(name, group, target):
    with pytest.raises(ValueError):
        LazyAlgorithm(name, group, target)
