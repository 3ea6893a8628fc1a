"""Quick pick: the compatibility test of one candidate and the ranking chosen by the efficiency metric."""

import logging

import pytest

from velka import SmashConfig
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.base import VelkaAlgorithmBase
from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
from velka.evaluation.metrics.metric_memory import DiskMemoryMetric
from velka.evaluation.metrics.metric_psnr import PairwisePSNR
from velka.logging.logger import VelkaLoggerContext
from velka_pro.config_pilot import quick_pick as qp

from tests.config_pilot.conftest import ToyModel, messages, toy_task


def framework_algorithm(group, name, accept, compatible=None):
    return type(name.title().replace("_", ""), (VelkaAlgorithmBase,), {
        "algorithm_group": group,
        "algorithm_name": name,
        "compatible_algorithms": compatible or {},
        "get_hyperparameters": lambda self: [],
        "model_check_fn": lambda self, model: accept,
        "_apply": lambda self, model, smash_config: model,
    })


@pytest.fixture
def framework(monkeypatch, toys):
    """A framework quantizer the memory ranking names first, "awq", as a stand-in that refuses every model (this
    framework has none); "torch_compile" and "quanto" are the framework's own."""
    classes = {"awq": framework_algorithm("quantizer", "awq", False)}
    register_algorithms(classes)
    monkeypatch.setattr(qp, "VELKA_PRO_ALGORITHMS", {**qp.VELKA_PRO_ALGORITHMS, **classes})
    yield classes
    unregister_algorithms(classes)


class CountingConfig(SmashConfig):
    def __init__(self):
        super().__init__()
        self.loads, self.flushes = [], 0

    def load_dict(self, configuration):
        self.loads.append(dict(configuration))
        super().load_dict(configuration)

    def flush_configuration(self):
        self.flushes += 1
        super().flush_configuration()


def test_check_configuration_compatibility(toys, monkeypatch, velka_records):
    config = CountingConfig()
    assert qp.check_configuration_compatibility(ToyModel(), config, {"cacher": "toy_cache"}) is True
    assert config["cacher"] == "toy_cache" and config.flushes == 0  # accepted: stays loaded
    assert messages(velka_records, "DEBUG") == ["Checking configuration compatibility with {'cacher': 'toy_cache'}..."]
    # Cannot be loaded (unknown key) / refused by the model: flushed, false.
    assert qp.check_configuration_compatibility(ToyModel(), config, {"cacher": "nope"}) is False
    assert config.flushes == 1 and config["cacher"] is None
    assert qp.check_configuration_compatibility(object(), config, {"cacher": "toy_cache"}) is False
    assert config.flushes == 2 and config["cacher"] is None
    # The model is always checked against the registry, whatever the candidate.
    seen = []
    monkeypatch.setattr(qp, "check_model_compatibility", lambda m, c, registry: seen.append(registry))
    qp.check_configuration_compatibility(ToyModel(), config, {"cacher": "toy_cache"})
    assert seen == [qp.VELKA_PRO_ALGORITHMS]


@pytest.mark.parametrize("bad", [None, [("cacher", "auto")], type("D", (dict,), {})(cacher="toy_cache")])
def test_candidate_must_be_a_plain_dict(bad, velka_records):
    config = CountingConfig()
    with pytest.raises(TypeError, match="configuration_dict"):
        qp.check_configuration_compatibility(ToyModel(), config, bad)
    assert config.loads == [] and velka_records == []


def test_speed_ranking_picks_first_fitting_candidate(framework, velka_records):
    from tests.tiny_models import tiny_flux_pipeline

    config = CountingConfig()
    out = qp.quick_pick(tiny_flux_pipeline(), config, toy_task(metrics=[LatencyMetric()]), True)
    assert out is config
    assert config.get_selected_algorithms() == {"cacher": "auto", "compiler": "torch_compile"}
    assert config.loads == [{"cacher": "auto", "compiler": "torch_compile"}] * 2
    assert [m for m in messages(velka_records, "INFO") if m.startswith("Found configuration!")] == [
        "Found configuration! Recommended configuration: " + str(config)]


def test_memory_ranking_skips_refused_candidate(framework):
    from tests.tiny_models import tiny_causal_lm

    config = CountingConfig()
    qp.quick_pick(tiny_causal_lm()[0], config, toy_task(metrics=[DiskMemoryMetric()]), False)
    assert config.get_selected_algorithms() == {"quantizer": "quanto"}
    assert config["quanto_weight_bits"] == 4 and config.flushes == 1


def test_no_candidate_fits_says_why_each_was_refused(framework, monkeypatch, velka_records):
    # The memory ranking on a model that no quantizer fits; "torchao_autoquant" is not registered.
    monkeypatch.setattr(qp, "VelkaLoggerContext", lambda verbose: VelkaLoggerContext(logging_level=logging.DEBUG))
    config = CountingConfig()
    qp.quick_pick(ToyModel(), config, toy_task(metrics=[DiskMemoryMetric()]), False)
    assert config.get_selected_algorithms() == {}
    reasons = [
        ({"quantizer": "awq"}, "ValueError: The model is not compatible with the quantizer 'awq'."),
        ({"quantizer": "quanto", "quanto_weight_bits": 4},
         "ValueError: The model is not compatible with the quantizer 'quanto'."),
        ({"quantizer": "torchao_autoquant", "compiler": "torch_compile"},
         "ValueError: 'torchao_autoquant' is not a registered algorithm of the group 'quantizer'."),
        ({"quantizer": "torch_dynamic"},
         "ValueError: The model is not compatible with the quantizer 'torch_dynamic'."),
    ]
    assert [m for m in messages(velka_records, "DEBUG") if m.startswith("Candidate ")] == [
        f"Candidate {candidate} refused: {reason}" for candidate, reason in reasons]
    assert messages(velka_records, "ERROR") == [
        "No compatible configuration found. Returning an empty configuration. Refused: "
        + "; ".join(f"{candidate} ({reason})" for candidate, reason in reasons) + "."]


def test_efficiency_metric_choice(toys, velka_records):
    latency = LatencyMetric()
    # The same object twice counts once: no warning.
    qp.quick_pick(ToyModel(), SmashConfig(), toy_task(metrics=[latency, PairwisePSNR(), latency]), False)
    assert messages(velka_records, "WARNING") == []
    # Two metrics: the first in task order is used (a memory ranking here; a latency one would have tried "auto").
    memory = DiskMemoryMetric()
    config = CountingConfig()
    qp.quick_pick(ToyModel(), config, toy_task(metrics=[memory, latency]), False)
    assert messages(velka_records, "WARNING") == [
        "More than one benchmark efficiency metric found which is currently not supported for quick pick. \n"
        "Using first metric `'disk_memory'`."]
    assert config.loads[0] == {"quantizer": "awq"}


@pytest.mark.parametrize("metrics, message", [
    ([PairwisePSNR()], "No benchmark efficiency metric found"),
    ([type("Energy", (DiskMemoryMetric.__mro__[1],), {"compute": lambda s, m, d: None,
                                                     "__str__": lambda s: "Energy()"})()],
     "Energy\\(\\) is currently not yet supported."),
])
def test_unsupported_tasks(metrics, message, toys):
    config = CountingConfig()
    with pytest.raises(ValueError, match=message):
        qp.quick_pick(ToyModel(), config, toy_task(metrics=metrics), False)
    assert config.loads == [] and config.flushes == 0


def test_rankings_recommend_the_framework_algorithms_of_this_machine():
    """Without stand-ins: the first speed candidate for a FLUX pipeline, the first quantizer this framework has for a
    causal LM (the first memory candidate, "awq", is no algorithm here)."""
    from tests.tiny_models import tiny_causal_lm, tiny_flux_pipeline

    config = qp.quick_pick(tiny_flux_pipeline(), SmashConfig(), toy_task(metrics=[LatencyMetric()]), False)
    assert config.get_selected_algorithms() == {"cacher": "auto", "compiler": "torch_compile"}
    config = qp.quick_pick(tiny_causal_lm()[0], SmashConfig(), toy_task(metrics=[DiskMemoryMetric()]), False)
    assert config.get_selected_algorithms() == {"quantizer": "quanto"} and config["quanto_weight_bits"] == 4
