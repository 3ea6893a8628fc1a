"""`smash` is a transaction, and what users do with treated pipelines either works or is refused clearly."""

from __future__ import annotations

import copy
import warnings

import pytest
import torch
from diffusers import FluxPipeline

from tests.fakes import Tap
from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms.caching.helper.factory import create_cache_helper
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.resampling.resampler import Resampler
from velka_pro.smash import smash


def _generate(pipe, steps=8, size=64, **kwargs):
    return pipe(PROMPTS[0], num_inference_steps=steps, height=size, width=size, output_type="latent",
                generator=make_generator(0), **kwargs)[0]


def _config(**keys) -> SmashConfig:
    config = SmashConfig()
    for key in sorted(keys, key=lambda k: k not in ("cacher", "resampler")):
        config[key] = keys[key]
    return config


@pytest.fixture(scope="module")
def base():
    pipe = tiny_flux_pipeline()
    return pipe, _generate(pipe)


@pytest.fixture
def flux(base):
    pipe, reference = base
    return copy.deepcopy(pipe), reference


def test_a_second_smash_that_fails_leaves_the_working_treatment(flux):
    pipe, reference = flux
    smash(pipe, _config(cacher="auto", resampler="ascendo"))
    treated = _generate(pipe)
    helpers = pipe.cache_helper, pipe.resampling_helper
    with pytest.raises(ValueError, match="Apply caching before resampling"):
        smash(pipe, _config(cacher="auto", resampler="ascendo"))
    assert (pipe.cache_helper, pipe.resampling_helper) == helpers and all(h.enabled for h in helpers)
    assert torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize(
    "keys, message",
    [
        ({"ascendo_sampling_mode": "trilinear"}, "Invalid sampling mode"),
        ({"ascendo_downsampling_fraction": 1.0}, "fraction"),
    ],
)
def test_a_failed_smash_undoes_the_algorithms_applied_before(flux, keys, message):
    pipe, reference = flux
    before = dict(vars(pipe)), type(pipe)
    with pytest.raises(ValueError, match=message):
        smash(pipe, _config(cacher="auto", resampler="ascendo", **keys))
    assert (dict(vars(pipe)), type(pipe)) == before and not _toolkit.hooks(pipe.transformer)
    assert torch.equal(_generate(pipe), reference)


def test_hooks_of_the_resampler_serve_other_callers_untouched(flux):
    pipe, reference = flux
    tap = Tap(pipe.transformer, "forward")
    _generate(pipe, steps=1)
    args, kwargs = tap.args[0]
    tap.remove()
    direct = pipe.transformer(*args, **kwargs)[0]

    smash(pipe, _config(resampler="ascendo"))
    assert torch.equal(pipe.transformer(*args, **kwargs)[0], direct)  # before a generation
    treated = _generate(pipe)
    assert torch.equal(pipe.transformer(*args, **kwargs)[0], direct)  # after one
    # A second pipeline made of the same components runs untreated.
    twin = FluxPipeline(**pipe.components)
    twin.set_progress_bar_config(disable=True)
    assert torch.equal(_generate(twin), reference)
    assert torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize(
    "resampler, size, keys",
    [("ascendo", 16, {}), ("bottleneck", 32, {}), ("ascendo", 64, {"ascendo_scale_factor": 0.1})],
)
def test_sizes_too_small_for_a_stage_are_refused_before_the_pipeline_runs(flux, resampler, size, keys):
    pipe, _ = flux
    smash(pipe, _config(resampler=resampler, **keys))
    calls = Tap(pipe.transformer, "forward")
    with pytest.raises(ValueError, match=f"The size {size} x {size} is too small for the scale factor"):
        _generate(pipe, size=size)
    assert calls.calls == 0


def test_a_callers_latents_are_refused_under_the_resampler(flux):
    pipe, _ = flux
    smash(pipe, _config(resampler="ascendo"))
    latents = torch.randn(1, 16, 64, generator=torch.Generator().manual_seed(3))
    with pytest.raises(ValueError, match="`latents` cannot be honoured"):
        _generate(pipe, latents=latents)


def test_the_block_cacher_refuses_true_guidance(flux):
    pipe, _ = flux
    with pytest.warns(DeprecationWarning):
        smash(pipe, _config(cacher="legacy_block_memo"))
    with pytest.raises(ValueError, match="does not support true classifier-free guidance"):
        _generate(pipe, true_cfg_scale=2.0, negative_prompt="blurry")
    assert torch.isfinite(_generate(pipe, true_cfg_scale=2.0)).all()  # no negative prompt: one pass per step


def test_one_backbone_serves_one_cache_helper(flux):
    pipe, reference = flux
    smash(pipe, _config(cacher="periodic"))
    treated = _generate(pipe)
    twin = FluxPipeline(**pipe.components)
    twin.set_progress_bar_config(disable=True)
    with pytest.raises(ValueError, match="already carries an enabled cache helper"):
        smash(twin, _config(cacher="auto"))
    assert "cache_helper" not in vars(twin) and torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize("config", [None, {"cacher": "auto"}, "auto"])
def test_smash_needs_a_smash_config(flux, config):
    pipe, _ = flux
    with pytest.raises(TypeError, match="`smash_config` must be a SmashConfig"):
        smash(pipe, config)


@pytest.mark.parametrize(
    "key, value",
    [("periodic_cache_interval", 2.0), ("periodic_cache_interval", True), ("periodic_start_step", "2")],
)
def test_values_of_the_wrong_type_are_refused_when_set(key, value):
    config = _config(cacher="periodic")
    with pytest.raises(ValueError, match="Illegal value"):
        config[key] = value


@pytest.mark.parametrize("key, value", [("auto_speed_factor", True), ("auto_speed_factor", "0.5")])
def test_float_values_of_the_wrong_type_are_refused_when_set(key, value):
    config = _config(cacher="auto")
    with pytest.raises(ValueError, match="Illegal value"):
        config[key] = value
    config[key] = 1  # an int is a real number
    assert config[key] == 1


def test_parts_of_the_wrong_kind_are_refused_when_built(flux):
    pipe, _ = flux
    with pytest.raises(TypeError, match="`schedule` must be of type CacheSchedule, not NoneType"):
        create_cache_helper(pipe, None, ReuseCache(), False)
    with pytest.raises(TypeError, match="`cache` must be of type Cache, not NoneType"):
        create_cache_helper(pipe, PeriodicSchedule(), None, False)
    with pytest.raises(TypeError, match="`stage_plan` must be of type ResamplingSchedule, not NoneType"):
        Resampler(pipe, None, None)


def test_deprecation_warnings_point_at_the_users_call(flux):
    pipe, _ = flux
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        smash(pipe, _config(cacher="taylor"))
    assert [w.filename for w in caught if w.category is DeprecationWarning] == [__file__]
