"""OptimizationAgent: construction and its device test, target metrics, and the two search entries."""

from types import SimpleNamespace

import pytest
import torch

from velka import SmashConfig
from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
from velka.evaluation.metrics.metric_memory import DiskMemoryMetric
from velka.evaluation.metrics.metric_psnr import PairwisePSNR
from velka_pro.config_pilot import OptimizationAgent, config_pilot

from tests.config_pilot.conftest import ToyModel, messages, toy_task


class Movable(torch.nn.Module):
    """A module that records its moves; `refuse` makes a move to that device fail."""

    def __init__(self, refuse=None):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.zeros(1))
        self.refuse, self.moves = refuse, []

    def to(self, device):
        if str(device) == self.refuse:
            raise RuntimeError(f"no {device} here")
        self.moves.append(str(device))
        return self


@pytest.fixture
def cuda(monkeypatch):
    """Set whether the agent sees CUDA (only the agent module's view changes)."""

    def set_available(available: bool):
        fake = SimpleNamespace(cuda=SimpleNamespace(is_available=lambda: available))
        monkeypatch.setattr(config_pilot, "torch", fake)

    return set_available


def test_construction(velka_records, cuda):
    latency = LatencyMetric()
    task = toy_task(metrics=[latency, LatencyMetric(), PairwisePSNR()])
    model = Movable()
    agent = OptimizationAgent(model, task, device_cast_fn=print)
    assert (agent.model, agent.task, agent.device_cast_fn) == (model, task, print)
    assert agent.target_metrics == ["latency", "psnr"]
    assert isinstance(agent.smash_config, SmashConfig) and agent.smash_config.get_selected_algorithms() == {}
    assert model.moves == [] and velka_records == []  # a given cast function is neither called nor tested
    assert OptimizationAgent(model, toy_task(metrics=[]), print).target_metrics == []


@pytest.mark.parametrize("available, moves", [(True, ["cuda", "cpu", "cpu"]), (False, ["cpu", "cpu"])])
def test_default_device_test(available, moves, cuda, velka_records):
    cuda(available)
    model = Movable()
    agent = OptimizationAgent(model, toy_task())
    assert model.moves == moves  # the "cuda" leg only where CUDA is there; then back where it was
    assert agent.device_cast_fn is config_pilot.move_to_device
    assert messages(velka_records, "DEBUG") == ["Testing if default device cast function is supported..."]


def test_failed_device_test_moves_the_model_back(cuda):
    cuda(True)
    model = Movable(refuse="cuda")
    with pytest.raises(ValueError, match="^Model does not support device movement. Please provide a custom device "
                                         "cast function.(\n|$)"):
        OptimizationAgent(model, toy_task())
    assert model.moves == ["cpu"]  # moved back to where it was
    with pytest.raises(ValueError, match="device movement"):
        OptimizationAgent(object(), toy_task())


def test_tokenizer_processor_data_reach_the_configuration():
    agent = OptimizationAgent(ToyModel(), toy_task(), print)
    agent.add_tokenizer(tokenizer := object())
    agent.add_processor(processor := object())
    agent.add_data(data := object())
    assert (agent.smash_config.tokenizer, agent.smash_config.processor, agent.smash_config.data) == (
        tokenizer, processor, data)
    with pytest.raises(TypeError):
        agent.add_data(1, 2)


def test_set_target_metrics(velka_records):
    latency, psnr = LatencyMetric(), PairwisePSNR()
    agent = OptimizationAgent(ToyModel(), toy_task(metrics=[latency, psnr]), print)
    agent.set_target_metrics(["psnr", "latency", "psnr"])
    assert agent.target_metrics == ["psnr", "latency", "psnr"]  # order and repeats kept
    agent.set_target_metrics(["clip_score", LatencyMetric(), psnr, 7, "latency"])
    # A metric object outside the task is skipped even though a task metric carries its name.
    assert agent.target_metrics == ["psnr", "latency"]
    assert messages(velka_records, "WARNING") == [
        "Metric `'clip_score'` not found in the task metrics. Unable to set as target metric.",
        "Metric `'LatencyMetric()'` not found in the task metrics. Unable to set as target metric.",
    ]
    assert messages(velka_records, "ERROR") == [
        "Metric `'7'` can only be a `list[str|BaseMetric|StatefulMetric]`."]
    agent.set_target_metrics([])
    assert agent.target_metrics == []
    agent.target_metrics = ["latency"]
    with pytest.raises(TypeError, match="metrics"):
        agent.set_target_metrics(("latency",))
    assert agent.target_metrics == ["latency"]


def test_hostile_metric_names_fail_cleanly():
    class Hostile:
        def __eq__(self, other):
            raise ArithmeticError("no comparison")

        __hash__ = object.__hash__

    task = toy_task(metrics=[LatencyMetric()])
    task.metrics[0].metric_name = Hostile()
    agent = OptimizationAgent(ToyModel(), toy_task(), print)
    agent.task = task
    with pytest.raises(ArithmeticError):
        agent.set_target_metrics(["latency"])
    assert agent.target_metrics == ["latency", "psnr"]


def test_quick_pick_entry(cuda, monkeypatch):
    cuda(False)
    agent = OptimizationAgent(ToyModel(), toy_task(metrics=[LatencyMetric()]), print)
    config = agent.quick_pick(return_config=True)
    assert config is agent.smash_config  # runs without CUDA when only the configuration is asked for
    with pytest.raises(RuntimeError, match="^CUDA is not available. OptimizationAgent is currently only supported "
                                           "on GPUs.(\n|$)"):
        agent.quick_pick()
    cuda(True)
    smashed = agent.quick_pick()
    assert smashed.model is agent.model and smashed.smash_config is agent.smash_config


class Recorder:
    def __init__(self, returns):
        self.returns, self.kwargs = returns, None

    def __call__(self, **kwargs):
        self.kwargs = kwargs
        return self.returns


def test_stochastic_sweep_entry(cuda, monkeypatch):
    cuda(True)
    casts = []
    warmup_only = SimpleNamespace(metric_name="warm", n_warmup_iterations=1)
    task = toy_task(metrics=[LatencyMetric(n_iterations=100, n_warmup_iterations=10), DiskMemoryMetric()])
    task.metrics.append(warmup_only)
    agent = OptimizationAgent(ToyModel(), task, lambda model, device: casts.append(device))
    sweep = Recorder(SmashConfig())
    monkeypatch.setattr(config_pilot, "stochastic_sweep", sweep)
    assert agent.stochastic_sweep(return_config=True) is sweep.returns
    assert sweep.kwargs == dict(model=agent.model, smash_config=agent.smash_config, task=task,
                                device_cast_fn=agent.device_cast_fn, verbose=False, seed=42, n_trials=15,
                                target_metrics=agent.target_metrics, log_dir="")
    assert casts == ["cuda"]  # the model ends on CUDA, also when only the configuration is returned
    assert (task.metrics[0].n_iterations, task.metrics[0].n_warmup_iterations) == (15, 5)
    assert warmup_only.n_warmup_iterations == 5 and not hasattr(warmup_only, "n_iterations")
    assert len(task.datamodule.test_dataset) == 6 and len(list(task.dataloader)) == 6
    agent.stochastic_sweep(n_iterations=2, n_warmup_iterations=0)  # smashed with the returned configuration
    assert len(list(task.dataloader)) == 2 and task.metrics[0].n_iterations == 2


@pytest.mark.parametrize("available, device, message", [
    (False, "cpu", "CUDA is not available"),  # the CUDA message first
    (False, "cuda", "CUDA is not available"),
    (True, "cpu", "Task device is not CUDA. OptimizationAgent is currently only supported on CUDA."),
    (True, "cuda:0", "Task device is not CUDA"),
])
def test_stochastic_sweep_refusals(available, device, message, cuda):
    cuda(available)
    task = toy_task(device=device)
    agent = OptimizationAgent(ToyModel(), task, print)
    loader = task.dataloader
    with pytest.raises(RuntimeError, match=message):
        agent.stochastic_sweep()
    assert task.dataloader is loader and task.metrics[0].n_iterations == 2  # nothing changed


@pytest.mark.parametrize("kwargs", [dict(n_trials=True), dict(log_dir=None), dict(seed=1.0), dict(n_iterations="3")])
def test_stochastic_sweep_types(kwargs, cuda):
    cuda(True)
    task = toy_task()
    with pytest.raises(TypeError):
        OptimizationAgent(ToyModel(), task, print).stochastic_sweep(**kwargs)
    assert task.metrics[0].n_iterations == 2


@pytest.mark.parametrize("kwargs, targets, error, match", [
    (dict(n_trials=0), None, ValueError, "`n_trials` must be at least 1"),
    (dict(), [], ValueError, "None of the target metrics"),  # a task without metrics gives no targets either
    (dict(log_dir="file/runs"), None, NotADirectoryError, "is not a folder"),
])
def test_stochastic_sweep_refuses_before_changing_the_task(kwargs, targets, error, match, cuda, tmp_path):
    cuda(True)
    (tmp_path / "file").write_text("x")
    if "log_dir" in kwargs:
        kwargs["log_dir"] = str(tmp_path / kwargs["log_dir"])
    task = toy_task()
    agent = OptimizationAgent(ToyModel(), task, print)
    if targets is not None:
        agent.set_target_metrics(targets)
    loader = task.dataloader
    with pytest.raises(error, match=match):
        agent.stochastic_sweep(**kwargs)
    assert task.dataloader is loader and task.metrics[0].n_iterations == 2  # nothing changed
