"""A treated pipeline under what users do to objects: copies, pickles, settings changed mid-generation."""

from __future__ import annotations

import copy
import pickle

import numpy as np
import pytest
import torch

from tests.fakes import Tap
from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig, _toolkit
from velka_pro.smash import smash


def _generate(pipe, steps=6, **kwargs):
    return pipe(PROMPTS[0], num_inference_steps=steps, output_type="latent", generator=make_generator(0), **kwargs)[0]


@pytest.fixture(scope="module")
def treated():
    """A tiny FLUX pipeline smashed with "auto" and "ascendo", and its output."""
    pipe = tiny_flux_pipeline()
    config = SmashConfig()
    config["cacher"] = "auto"
    config["resampler"] = "ascendo"
    smash(pipe, config)
    return pipe, _generate(pipe)


def test_a_hooked_transformer_deep_copies_alone(treated):
    pipe, _ = treated
    # One call of the transformer, as the untreated pipeline makes it.
    plain = tiny_flux_pipeline()
    tap = Tap(plain.transformer, "forward")
    _generate(plain, steps=1)
    args, kwargs = tap.args[0]
    tap.remove()

    memo = {}
    transformer = copy.deepcopy(pipe.transformer, memo)
    # Neither the helpers that own its hooks nor the rest of the pipeline were copied along.
    assert not {id(pipe.cache_helper), id(pipe.resampling_helper), id(pipe.vae), id(pipe)} & set(memo)
    out = transformer(*args, **kwargs)
    assert torch.equal(out[0], type(plain.transformer).forward(transformer, *args, **kwargs)[0])
    # Its first call dropped the hooks whose owners stayed with the original.
    assert "forward" not in vars(transformer) and "__vk_hooks__" not in vars(transformer)
    assert type(transformer) is type(plain.transformer)


def test_a_treated_pipeline_pickles_and_generates_the_same(treated):
    pipe, reference = treated
    loaded = pickle.loads(pickle.dumps(pipe))
    assert type(loaded).__name__ == "FluxPipeline" and _toolkit.is_hook(vars(loaded)["__call__"])
    assert loaded.cache_helper is not pipe.cache_helper and loaded.resampling_helper.pipe is loaded
    assert torch.equal(_generate(loaded), reference)
    loaded.resampling_helper.disable()
    loaded.cache_helper.disable()
    assert "__call__" not in vars(loaded) and type(loaded).__name__ == "FluxPipeline"


def test_a_shallow_copy_of_a_treated_pipeline_is_refused(treated):
    pipe, _ = treated
    with pytest.raises(TypeError, match="copy.copy of a FluxPipeline that carries hooks"):
        copy.copy(pipe)


@pytest.mark.parametrize("calls", [0, -1])
def test_a_broken_call_count_set_mid_generation_raises(calls):
    pipe = tiny_flux_pipeline()
    config = SmashConfig()
    config["cacher"] = "periodic"
    smash(pipe, config)

    def breaks(p, i, t, callback_kwargs):
        pipe.cache_helper.num_backbone_calls = calls
        return {}

    with pytest.raises(ValueError, match="`num_backbone_calls` must be at least 1"):
        _generate(pipe, callback_on_step_end=breaks)


class Hostile:
    """A value whose truth, equality and index raise."""

    def __bool__(self):
        raise RuntimeError("no truth")

    def __eq__(self, other):
        raise RuntimeError("no equality")

    __hash__ = object.__hash__

    def __index__(self):
        raise RuntimeError("no index")


@pytest.mark.parametrize(
    "poison, error, message",
    [
        (lambda helper, i: helper.schedule.schedule.__setitem__(i + 1, Hostile()), TypeError,
         "The result of `get_iter` must be of type int, not Hostile"),
        (lambda helper, i: setattr(helper, "_generation_pending", Hostile()), RuntimeError, "no truth"),
        (lambda helper, i: setattr(helper, "step", 2**70), ValueError, "The attribute `step` is out of range"),
    ],
    ids=["plan entry", "generation flag", "huge step"],
)
def test_hostile_state_set_mid_generation_raises_cleanly(poison, error, message):
    pipe = tiny_flux_pipeline()
    config = SmashConfig()
    config["cacher"] = "periodic"
    smash(pipe, config)

    def poisons(p, i, t, callback_kwargs):
        poison(pipe.cache_helper, i)
        return {}

    with pytest.raises(error, match=message):
        _generate(pipe, callback_on_step_end=poisons)


# ---------------------------------------------------------------------------------------------------------------
# What a treated call takes: what the untreated pipeline takes, counts of any integral kind converted once


@pytest.fixture(scope="module", params=["ascendo", "img2img_denoise"])
def counted(request):
    """A pipeline treated by a hook that reads the call's step count and size, and its output for plain ints."""
    pipe = tiny_flux_pipeline()
    group = "resampler" if request.param == "ascendo" else "enhancer"
    smash(pipe, SmashConfig({group: request.param}))
    return pipe, _images(pipe, 4)


def _images(pipe, steps, **kwargs):
    kwargs = {"height": 64, "width": 64, **kwargs}
    with torch.no_grad():
        return pipe(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), output_type="pt",
                    **kwargs).images


@pytest.mark.parametrize("steps, size", [(np.int64(4), {}), (torch.tensor(4), {}), (np.uint8(4), {"height": 64.0}),
                                         (4, {"height": np.int32(64), "width": torch.tensor(64.0)})],
                         ids=["numpy", "tensor", "float height", "numpy and tensor sizes"])
def test_counts_of_any_integral_kind_give_the_output_of_ints(counted, steps, size):
    pipe, reference = counted
    assert torch.equal(_images(pipe, steps, **size), reference)


@pytest.mark.parametrize("steps, size, error, message", [
    (10**20, {}, ValueError, "`num_inference_steps` must be an integer from 0 to 9223372036854775807, not 10{20}\\."),
    (-1, {}, ValueError, "`num_inference_steps` must be an integer from 0 to 9223372036854775807, not -1\\."),
    (4.0, {}, TypeError, "`num_inference_steps` must be an integer, not float\\."),
    (torch.tensor([4, 4]), {}, TypeError, "`num_inference_steps` must be an integer, not Tensor\\."),
    (4, {"height": 64.5}, ValueError, "`height` must be a whole number, not 64.5\\."),
    (4, {"width": float("nan")}, ValueError, "`width` must be a whole number, not nan\\."),
    (4, {"width": "64"}, TypeError, "`width` must be an integer, not str\\."),
], ids=["huge", "negative", "float steps", "two steps", "half pixel", "nan", "text"])
def test_counts_that_are_no_whole_number_are_refused_naming_the_argument(counted, steps, size, error, message):
    pipe, _ = counted
    calls = []
    handle = pipe.transformer.register_forward_pre_hook(lambda module, args: calls.append(1))
    try:
        with pytest.raises(error, match=f"^The argument {message}"):
            _images(pipe, steps, **size)
    finally:
        handle.remove()
    assert calls == []
