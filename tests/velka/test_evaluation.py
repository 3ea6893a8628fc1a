"""The evaluation layer of the stand-in: data module, task, metrics measured for real, the evaluation agent."""

import json
import math
import tempfile
import time

import pytest
import torch

from velka import SmashConfig, VelkaModel, smash
from velka.data.velka_datamodule import VelkaDataModule
from velka.evaluation.evaluation_agent import EvaluationAgent
from velka.evaluation.inference import InferenceHandler, as_tensor
from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
from velka.evaluation.metrics.metric_memory import DiskMemoryMetric
from velka.evaluation.metrics.metric_psnr import PairwisePSNR
from velka.evaluation.task import Task

from tests.config_pilot.conftest import Prompts, ToyModel, toy_task, toys  # noqa: F401 (fixture)


def test_data_module_limits_and_loaders():
    module = VelkaDataModule(Prompts(5), Prompts(4), Prompts(6), dataloader_args={"batch_size": 2})
    assert [len(b) for b in module.test_dataloader()] == [2, 2, 2]
    module.limit_datasets(3)
    assert [len(module.train_dataset), len(module.val_dataset), len(module.test_dataset)] == [3, 3, 3]
    assert list(module.test_dataloader())[0] == ["prompt number 0", "prompt number 1!"]
    module.limit_datasets([1, 10, 0])
    assert [len(module.train_dataset), len(module.val_dataset), len(module.test_dataset)] == [1, 3, 0]
    with pytest.raises(ValueError, match="no train"):
        VelkaDataModule(None, None, Prompts()).train_dataloader()
    for bad in (True, 1.5, [1, 2]):
        with pytest.raises(TypeError):
            module.limit_datasets(bad)


def test_task_kinds():
    latency, psnr = LatencyMetric(), PairwisePSNR()
    task = Task([psnr, latency], VelkaDataModule(None, None, Prompts()), device="cpu")
    assert task.get_stateless_metrics() == [latency] and task.get_stateful_metrics() == [psnr]
    assert task.is_pairwise_evaluation() and not toy_task(metrics=[latency]).is_pairwise_evaluation()
    with pytest.raises(TypeError):
        Task(["latency"], VelkaDataModule(None, None, Prompts()))


def test_latency_is_measured_wall_time():
    model = ToyModel()
    model.delay = 0.01
    metric = LatencyMetric(n_iterations=3, n_warmup_iterations=2)
    handler = InferenceHandler(model, {}, seed=0)
    out = metric.compute(handler, toy_task().dataloader)
    assert model.calls == 5  # warm-up calls are made but not timed
    assert 10.0 <= out.result < 60.0 and out.name == "latency" and out.params["units"] == "ms"
    with pytest.raises(ValueError):
        LatencyMetric(n_iterations=0).compute(handler, toy_task().dataloader)


def test_disk_memory_is_saved_bytes(tmp_path):
    module = torch.nn.Linear(256, 256)
    out = DiskMemoryMetric().compute(InferenceHandler(module, {}, None), None)
    assert 256 * 257 * 4 <= out.params["bytes"] < 256 * 257 * 4 + 4096
    assert out.result == pytest.approx(out.params["bytes"] / 2**20)
    with pytest.raises(ValueError, match="Cannot save"):
        DiskMemoryMetric().compute(InferenceHandler(object(), {}, None), None)


def test_psnr():
    metric = PairwisePSNR()
    a = torch.zeros(2, 3, 4, 4)
    metric.update(None, a, a)
    assert metric.compute().result == 100.0  # identical images: the floor
    metric.reset()
    metric.update(None, a, a + 0.1)
    assert metric.compute().result == pytest.approx(20.0)
    with pytest.raises(ValueError, match="shapes differ"):
        metric.update(None, a, torch.zeros(2, 3, 4, 5))
    metric.reset()
    with pytest.raises(ValueError):
        metric.compute()


def test_outputs_as_tensors():
    from PIL import Image

    image = Image.new("RGB", (4, 2), (255, 0, 0))
    tensor = as_tensor([image])
    assert tensor.shape == (1, 3, 2, 4) and tensor[0, 0].eq(1).all() and tensor[0, 1].eq(0).all()
    assert as_tensor((torch.ones(1),)).item() == 1 and as_tensor(type("O", (), {"images": torch.zeros(2)})()).sum() == 0
    with pytest.raises(ValueError):
        as_tensor("text")


def test_evaluation_agent_pairwise(toys):
    task = toy_task()
    agent = EvaluationAgent(task)
    model = ToyModel()
    treated = smash(ToyModel(), SmashConfig({"cacher": "toy_cache"}))
    with pytest.raises(ValueError, match="base model first"):
        agent.evaluate(treated)
    base = agent.evaluate(model)
    assert [r.name for r in base] == ["latency"]  # the reference is recorded, nothing to compare yet
    self_check = SmashConfig()
    self_check["compiler"] = "torch_compile"  # a framework algorithm name: the wrapper counts as smashed
    assert [(r.name, r.result) for r in agent.evaluate(VelkaModel(model, smash_config=self_check))][0] == (
        "psnr", 100.0)
    results = {r.name: r.result for r in agent.evaluate(treated)}
    assert 10.0 < results["psnr"] < 100.0 and results["latency"] > 0


def test_smash_config_additions(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    config = SmashConfig({"cacher": "auto"})
    assert config._configuration.config_space["auto_speed_factor"].upper == 1.0
    first = config.cache_dir
    config.reset_cache_dir()
    assert not first.exists()  # made by the configuration and still empty: removed
    assert config.cache_dir != first and config.cache_dir.is_dir() and not any(config.cache_dir.iterdir())
    used = config.cache_dir
    (used / "f").write_text("x")
    config.reset_cache_dir()
    assert (used / "f").read_text() == "x"  # a folder holding files stays
    given = SmashConfig(cache_dir=tmp_path / "given")
    assert given.cache_dir.is_dir()
    given.reset_cache_dir()
    assert (tmp_path / "given").is_dir() and given.cache_dir.name.startswith("velka_")  # the caller's folder stays
    config.save_to_json(tmp_path)
    saved = json.loads((tmp_path / "smash_config.json").read_text())
    assert saved["cacher"] == "auto" and saved["auto_speed_factor"] == 0.5 and saved["device"] == "cpu"
    # The framework's own algorithms are registered: "torch_compile" checks the model like any other algorithm.
    config["cacher"] = None
    config["compiler"] = "torch_compile"
    with pytest.raises(ValueError, match="not compatible with the compiler 'torch_compile'"):
        smash(ToyModel(), config)
