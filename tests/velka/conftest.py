"""Dummy algorithms and a dummy pipeline for the tests of the stand-in framework."""

from __future__ import annotations

import pytest
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter, UniformFloatHyperparameter

from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.caching import VelkaCacher
from velka.algorithms.base import VelkaAlgorithmBase
from velka.config.hyperparameters import Boolean
from velka.config.target_modules import TargetModules


class VelkaResampler(VelkaAlgorithmBase):
    """A base for a new group, as velka_pro defines it."""

    algorithm_group = "resampler"


class DummyPipe:
    """A model that records what was applied to it and how it was called."""

    def __init__(self, accept: bool = True) -> None:
        self.accept = accept
        self.log: list = []

    def __call__(self, x):
        return ("class call", x)


class DummyCacher(VelkaCacher):
    algorithm_name = "dummy_cache"
    references = {"Paper": "https://example.org"}
    compatible_algorithms = {"resampler": ["dummy_resample", "dummy_oneway"]}
    get_hyperparameters_calls = 0

    def get_hyperparameters(self) -> list:
        type(self).get_hyperparameters_calls += 1
        return [
            UniformFloatHyperparameter("speed_factor", lower=0.0, upper=1.0, default_value=0.5, meta={"desc": "s"}),
            CategoricalHyperparameter("cache_mode", choices=["default", "taylor"], default_value="default"),
            OrdinalHyperparameter("interval", sequence=range(1, 5), default_value=2, meta={"desc": "i"}),
            Boolean("custom_model", default=False, meta={"desc": "c"}),
            TargetModules("target_modules", default_value={"include": ["*"]}, meta={"desc": "t"}),
        ]

    def model_check_fn(self, model) -> bool:
        return model.accept

    def import_algorithm_packages(self) -> dict:
        return {}

    def _apply(self, model, smash_config):
        model.log.append(("apply", self.algorithm_name, smash_config["speed_factor"], smash_config["cache_mode"]))
        model.cache_helper = self
        return model


class DummyResampler(VelkaResampler):
    algorithm_name = "dummy_resample"
    compatible_algorithms = {"cacher": ["dummy_cache"]}

    def get_hyperparameters(self) -> list:
        return [UniformFloatHyperparameter("scale_factor", lower=0.1, upper=1.0, default_value=0.5)]

    def model_check_fn(self, model) -> bool:
        return True

    def import_algorithm_packages(self) -> dict:
        self.imported = True
        return {"flag": True}

    def _pre_smash_hook(self, model, smash_config) -> None:
        model.log.append(("pre_smash_hook", self.algorithm_name, smash_config["scale_factor"]))

    def _apply(self, model, smash_config):
        assert self.imported  # same instance as the one asked for its packages
        model.log.append(("apply", self.algorithm_name, smash_config["scale_factor"], "cache_helper" in vars(model)))

        def hooked_call(x):
            return ("hooked", type(model).__call__(model, x))

        model.__call__ = hooked_call
        return model


class LonelyResampler(VelkaResampler):
    """Compatible with nothing."""

    algorithm_name = "dummy_lonely"

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model) -> bool:
        return True

    def _apply(self, model, smash_config):
        return model


class OneWayResampler(LonelyResampler):
    """Listed by the cacher but does not list it back."""

    algorithm_name = "dummy_oneway"


DUMMY_ALGORITHMS = {cls.algorithm_name: cls for cls in (DummyCacher, DummyResampler, LonelyResampler, OneWayResampler)}


@pytest.fixture
def dummies():
    """Register the dummy algorithms for one test."""
    register_algorithms(DUMMY_ALGORITHMS)
    yield DUMMY_ALGORITHMS
    unregister_algorithms(DUMMY_ALGORITHMS)


@pytest.fixture
def pipe_class():
    return DummyPipe


# Tiny real diffusers / transformers objects, built in-process from configs (no download).


@pytest.fixture(scope="session")
def tiny_flux_transformer():
    from diffusers import FluxTransformer2DModel

    return FluxTransformer2DModel(
        patch_size=1, in_channels=4, num_layers=1, num_single_layers=1, attention_head_dim=8,
        num_attention_heads=2, joint_attention_dim=16, pooled_projection_dim=16, axes_dims_rope=(2, 2, 4),
    )


@pytest.fixture(scope="session")
def tiny_flux_pipeline(tiny_flux_transformer):
    from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline

    return FluxPipeline(
        scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=None, tokenizer=None,
        text_encoder_2=None, tokenizer_2=None, transformer=tiny_flux_transformer,
    )


@pytest.fixture(scope="session")
def tiny_unet():
    from diffusers import UNet2DConditionModel

    return UNet2DConditionModel(
        block_out_channels=(8, 16), layers_per_block=1, sample_size=8, in_channels=4, out_channels=4,
        down_block_types=("CrossAttnDownBlock2D", "DownBlock2D"), up_block_types=("UpBlock2D", "CrossAttnUpBlock2D"),
        cross_attention_dim=16, norm_num_groups=4, attention_head_dim=2,
    )


def _ddpm():
    from diffusers import DDPMScheduler

    return DDPMScheduler(steps_offset=1, clip_sample=False)


@pytest.fixture(scope="session")
def tiny_sd_pipeline(tiny_unet):
    from diffusers import StableDiffusionPipeline

    return StableDiffusionPipeline(
        vae=None, text_encoder=None, tokenizer=None, unet=tiny_unet, scheduler=_ddpm(),
        safety_checker=None, feature_extractor=None, requires_safety_checker=False,
    )


@pytest.fixture(scope="session")
def tiny_sdxl_pipeline(tiny_unet):
    from diffusers import StableDiffusionXLPipeline

    return StableDiffusionXLPipeline(
        vae=None, text_encoder=None, text_encoder_2=None, tokenizer=None, tokenizer_2=None,
        unet=tiny_unet, scheduler=_ddpm(),
    )


@pytest.fixture(scope="session")
def tiny_sana_pipeline():
    from diffusers import FlowMatchEulerDiscreteScheduler, SanaPipeline, SanaTransformer2DModel

    transformer = SanaTransformer2DModel(
        in_channels=4, out_channels=4, num_attention_heads=2, attention_head_dim=4, num_layers=1,
        num_cross_attention_heads=2, cross_attention_head_dim=4, cross_attention_dim=8, caption_channels=8,
        sample_size=8, patch_size=1,
    )
    return SanaPipeline(
        tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
        scheduler=FlowMatchEulerDiscreteScheduler(),
    )


TINY_LLAMA = dict(vocab_size=64, hidden_size=16, intermediate_size=32, num_hidden_layers=1,
                  num_attention_heads=2, num_key_value_heads=2)


@pytest.fixture(scope="session")
def tiny_causal_lm():
    from transformers import LlamaConfig, LlamaForCausalLM

    return LlamaForCausalLM(LlamaConfig(**TINY_LLAMA))


@pytest.fixture(scope="session")
def tiny_janus():
    from transformers import JanusConfig, JanusForConditionalGeneration

    config = JanusConfig(
        text_config=dict(model_type="llama", **TINY_LLAMA),
        vision_config=dict(hidden_size=16, intermediate_size=32, num_hidden_layers=1, num_attention_heads=2,
                           image_size=16, patch_size=8, projection_dim=16),
        vq_config=dict(embed_dim=8, num_embeddings=16, base_channels=32, channel_multiplier=[1, 1],
                       num_res_blocks=1, latent_channels=32, projection_dim=16, image_token_embed_dim=16,
                       num_patches=4, in_channels=3, out_channels=3, hidden_size=16),
    )
    return JanusForConditionalGeneration(config)
