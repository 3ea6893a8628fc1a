"""Fixtures of the recovery tests: configurations that publish a finetuner's settings, frozen pipelines, data."""

from __future__ import annotations

import pytest
import torch

from tests.tiny_data import ShapesDataset, hf_text_dataset
from velka import SmashConfig
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.base import VelkaAlgorithmBase
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.recovery.finetuners.caption_teacher import TextToImageDistiller
from velka_pro.algorithms.recovery.finetuners.caption_trainer import TextToImageFinetuner
from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner


def _probe(name: str, finetuner) -> type:
    """A recoverer that only publishes the finetuner's hyperparameters, as a recoverer does."""

    class Probe(VelkaAlgorithmBase):
        algorithm_name = name
        algorithm_group = "recoverer"

        def get_hyperparameters(self) -> list:
            return finetuner.get_hyperparameters()

        def model_check_fn(self, model) -> bool:
            return True

        def _apply(self, model, smash_config):
            return model

    return Probe


PROBES = {"probe_t2i": _probe("probe_t2i", TextToImageFinetuner), "probe_t2t": _probe("probe_t2t", TextToTextFinetuner),
          "probe_distill": _probe("probe_distill", TextToImageDistiller)}


@pytest.fixture
def recoverer_config(tmp_path):
    """`make(name, **settings)`: a configuration with the probe recoverer `name` selected and its view."""
    register_algorithms(PROBES)

    def make(name: str, batch_size=4, **settings):
        config = SmashConfig(batch_size=batch_size, cache_dir=tmp_path / "cache")
        config["recoverer"] = name
        for key, value in settings.items():
            config[f"{name}_{key}"] = value
        return config, SmashConfigPrefixWrapper(config, f"{name}_")

    yield make
    unregister_algorithms(PROBES)


@pytest.fixture
def image_data():
    """`make(size=64, n=(8, 4, 4))`: (train, validation, test) shape data sets of `size` pixels."""

    def make(size: int = 64, n: tuple[int, int, int] = (8, 4, 4)):
        return tuple(ShapesDataset(count, size, seed=seed) for seed, count in enumerate(n))

    return make


@pytest.fixture
def text_data():
    """`make(n=(24, 8, 8))`: (train, validation, test) text data sets with a "text" column."""

    def make(n: tuple[int, int, int] = (24, 8, 8)):
        return tuple(hf_text_dataset(count, seed) for seed, count in enumerate(n))

    return make


@pytest.fixture
def freeze_all_but():
    """`freeze(pipeline, *prefixes)`: freeze every module component, then make trainable the denoiser parameters
    whose names start with one of the prefixes; returns the denoiser."""

    def freeze(pipeline, *prefixes: str):
        for component in pipeline.components.values():
            if isinstance(component, torch.nn.Module):
                component.requires_grad_(False)
        denoiser = getattr(pipeline, "unet", None) or pipeline.transformer
        for name, parameter in denoiser.named_parameters():
            if prefixes and name.startswith(prefixes):
                parameter.requires_grad_(True)
        return denoiser

    return freeze
