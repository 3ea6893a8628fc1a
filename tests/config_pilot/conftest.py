"""A toy image model with toy algorithms, so that sweeps run in milliseconds with real measurements."""

from __future__ import annotations

import logging
import time

import pytest
import torch
from ConfigSpace import UniformFloatHyperparameter

from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.base import VelkaAlgorithmBase
from velka.algorithms.caching import VelkaCacher
from velka.data.velka_datamodule import VelkaDataModule
from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
from velka.evaluation.metrics.metric_psnr import PairwisePSNR
from velka.evaluation.task import Task
from velka.logging.logger import velka_logger


class ToyModel:
    """Makes a 3x8x8 image per prompt; `delay` seconds per call, `noise` added to the image (seeded)."""

    def __init__(self) -> None:
        self.delay = 0.002
        self.noise = 0.0
        self.calls = 0
        self.devices: list = []

    def __call__(self, prompts, generator=None, **kwargs):
        self.calls += 1
        time.sleep(self.delay)
        images = torch.stack([torch.full((3, 8, 8), (len(p) % 7) / 7.0) for p in prompts])
        if self.noise:
            images = images + self.noise * torch.rand(images.shape, generator=generator)
        return images

    def to(self, device):
        self.devices.append(str(device))
        return self


class ToyCacher(VelkaCacher):
    """Halves the delay, adds noise by `speed`."""

    algorithm_name = "toy_cache"
    compatible_algorithms = {"resampler": ["toy_resample"]}

    def get_hyperparameters(self) -> list:
        return [UniformFloatHyperparameter("speed", lower=0.1, upper=0.9, default_value=0.5)]

    def model_check_fn(self, model) -> bool:
        return isinstance(model, ToyModel)

    def _apply(self, model, smash_config):
        model.delay *= 1.0 - smash_config["speed"]
        model.noise += 0.1 * smash_config["speed"]
        return model


class ToyResampler(VelkaAlgorithmBase):
    algorithm_group = "resampler"
    algorithm_name = "toy_resample"
    compatible_algorithms = {"cacher": ["toy_cache"]}

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model) -> bool:
        return isinstance(model, ToyModel)

    def _apply(self, model, smash_config):
        model.delay *= 0.5
        model.noise += 0.3
        return model


TOYS = {"toy_cache": ToyCacher, "toy_resample": ToyResampler}


@pytest.fixture
def toys(monkeypatch):
    """The toy algorithms, registered with the framework and in the agent's registry view."""
    from velka_pro.config_pilot import quick_pick

    register_algorithms(TOYS)
    monkeypatch.setattr(quick_pick, "VELKA_PRO_ALGORITHMS", {**quick_pick.VELKA_PRO_ALGORITHMS, **TOYS})
    yield TOYS
    unregister_algorithms(TOYS)


class Prompts(torch.utils.data.Dataset):
    def __init__(self, n: int = 6) -> None:
        self.items = [f"prompt number {i}" + "!" * i for i in range(n)]

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index: int) -> str:
        return self.items[index]


def toy_task(device: str = "cuda", metrics=None) -> Task:
    metrics = metrics if metrics is not None else [LatencyMetric(n_iterations=2, n_warmup_iterations=0), PairwisePSNR()]
    return Task(metrics, VelkaDataModule(None, None, Prompts()), device=device, seed=0)


@pytest.fixture
def velka_records():
    """Every record of `velka_logger` from DEBUG on, whatever level a context sets meanwhile."""
    records: list[logging.LogRecord] = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep(level=logging.DEBUG)
    velka_logger.addHandler(handler)
    level = velka_logger.level
    velka_logger.setLevel(logging.DEBUG)
    yield records
    velka_logger.removeHandler(handler)
    velka_logger.setLevel(level)


def messages(records, level=None) -> list[str]:
    return [r.getMessage() for r in records if level is None or r.levelname == level]
