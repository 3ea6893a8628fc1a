"""Model predicates on tiny real diffusers and transformers objects."""

import pytest
import torch

from velka.engine import model_checks as mc

PREDICATES = ["is_unet_pipeline", "is_transformer_pipeline", "is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline",
              "is_flux_pipeline", "is_diffusers_model", "is_causal_lm", "is_janus_llamagen_ar"]

EXPECTED_TRUE = {
    "tiny_flux_pipeline": {"is_transformer_pipeline", "is_flux_pipeline", "is_diffusers_model"},
    "tiny_sd_pipeline": {"is_unet_pipeline", "is_sd_pipeline", "is_diffusers_model"},
    "tiny_sdxl_pipeline": {"is_unet_pipeline", "is_sdxl_pipeline", "is_diffusers_model"},
    "tiny_sana_pipeline": {"is_transformer_pipeline", "is_sana_pipeline", "is_diffusers_model"},
    "tiny_flux_transformer": {"is_diffusers_model"},
    "tiny_unet": {"is_diffusers_model"},
    "tiny_causal_lm": {"is_causal_lm"},
    "tiny_janus": {"is_janus_llamagen_ar"},
}


@pytest.mark.parametrize("fixture", sorted(EXPECTED_TRUE))
def test_predicates_on_tiny_models(request, fixture):
    model = request.getfixturevalue(fixture)
    answers = {name: getattr(mc, name)(model) for name in PREDICATES}
    assert all(isinstance(a, bool) for a in answers.values())
    assert {name for name, a in answers.items() if a} == EXPECTED_TRUE[fixture]


class Unreadable:
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("no attribute access")


@pytest.mark.parametrize("model", [None, object(), {"transformer": 1}, torch.nn.Linear(2, 2), Unreadable()],
                         ids=["none", "object", "dict", "linear", "unreadable"])
def test_predicates_false_and_never_raise(model):
    assert not any(getattr(mc, name)(model) for name in PREDICATES)


def test_flux_rule_follows_the_transformer(tiny_flux_transformer, tiny_unet):
    from diffusers import DiffusionPipeline, FlowMatchEulerDiscreteScheduler, FluxPipeline

    class MyFluxPipeline(FluxPipeline):
        pass

    class CustomPipeline(DiffusionPipeline):
        def __init__(self, transformer, scheduler):
            super().__init__()
            self.register_modules(transformer=transformer, scheduler=scheduler)

    sub = MyFluxPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=None, tokenizer=None,
                         text_encoder_2=None, tokenizer_2=None, transformer=tiny_flux_transformer)
    custom = CustomPipeline(tiny_flux_transformer, FlowMatchEulerDiscreteScheduler())
    assert mc.is_flux_pipeline(sub) and mc.is_flux_pipeline(custom)
    assert mc.is_transformer_pipeline(custom) and not mc.is_unet_pipeline(custom)
    not_flux = CustomPipeline(tiny_unet, FlowMatchEulerDiscreteScheduler())
    assert mc.is_transformer_pipeline(not_flux) and not mc.is_flux_pipeline(not_flux)
    empty = CustomPipeline(None, FlowMatchEulerDiscreteScheduler())
    assert not mc.is_transformer_pipeline(empty) and not mc.is_flux_pipeline(empty)


def test_non_causal_transformers_model():
    from transformers import LlamaConfig, LlamaModel

    assert not mc.is_causal_lm(LlamaModel(LlamaConfig(vocab_size=32, hidden_size=8, intermediate_size=16,
                                                      num_hidden_layers=1, num_attention_heads=2)))


def test_raising_pipeline_attribute_gives_false():
    from diffusers import DiffusionPipeline

    class Broken(DiffusionPipeline):
        @property
        def transformer(self):
            raise RuntimeError("broken")

        unet = transformer

    broken = Broken()
    assert mc.is_diffusers_model(broken)
    assert not any(getattr(mc, name)(broken) for name in PREDICATES if name != "is_diffusers_model")
