"""The resamplers through `smash` on the tiny FLUX pipeline, alone and over the cachers "auto" and "periodic".

A pre-hook on the transformer's input layer sees every computed backbone call (served steps never reach it) with
its token count, so each computed step shows the resolution it ran at. Every cache mode's `reset` is wrapped to
record when it ran, relative to those calls.
"""

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.algorithms.resampling.schedule import get_ascendo_schedule, get_bottleneck_sampling_schedule
from velka_pro.smash import smash

SIZE = 64  # 4 x 4 tokens of 16 x 16 px at full resolution; 2 x 2 at 0.5, 3 x 3 at 0.75, 1 x 1 at 0.4
RESAMPLERS = {
    "ascendo-2": ("ascendo", {"stages": 2}, lambda: get_ascendo_schedule(stages=2)),
    "ascendo-3": ("ascendo", {"stages": 3}, lambda: get_ascendo_schedule(stages=3)),
    "bottleneck": ("bottleneck", {}, get_bottleneck_sampling_schedule),
}


def tokens(scale_factor):
    return (int(SIZE * scale_factor) // 16) ** 2


@pytest.fixture(scope="module")
def shared():
    return tiny_flux_pipeline(sample_size=SIZE, num_single_layers=0)  # one joint block keeps steps cheap


@pytest.fixture
def pipe(shared):
    """The shared pipeline; afterwards its helpers are disabled and it must be untreated again."""
    yield shared
    for name in ("resampling_helper", "cache_helper"):
        helper = vars(shared).pop(name, None)
        if helper is not None:
            helper.disable()
    assert "__call__" not in vars(shared) and "forward" not in vars(shared.transformer)
    assert "step" not in vars(shared.scheduler)


@pytest.fixture(scope="module")
def base_shape(shared):
    with torch.no_grad():
        return shared(PROMPTS[0], num_inference_steps=2, generator=make_generator(0), output_type="pt").images.shape


class Events:
    """("compute", step, tokens) for every computed backbone call, ("reset", step) for every cache-mode reset."""

    def __init__(self, pipe):
        self.log = []
        self.resampler = pipe.resampling_helper
        self._handle = pipe.transformer.x_embedder.register_forward_pre_hook(
            lambda module, args: self.log.append(("compute", self.resampler.step, args[0].shape[1]))
        )
        if "cache_helper" in vars(pipe):
            for mode in pipe.cache_helper.cache_list:
                mode.reset = self._wrap(mode.reset)

    def _wrap(self, reset):
        def wrapped():
            self.log.append(("reset", self.resampler.step))
            return reset()

        return wrapped

    def computed(self):
        return {entry[1]: entry[2] for entry in self.log if entry[0] == "compute"}

    def close(self):
        self._handle.remove()


@pytest.mark.parametrize("steps", [4, 28, 50])
@pytest.mark.parametrize("cacher", [None, "auto", "periodic"])
@pytest.mark.parametrize("resampler", list(RESAMPLERS))
def test_smashed_generation_runs_each_stage_at_its_resolution(pipe, base_shape, resampler, cacher, steps):
    name, settings, factory = RESAMPLERS[resampler]
    config = SmashConfig()
    if cacher:
        config["cacher"] = cacher
    config["resampler"] = name
    for key, value in settings.items():
        config[f"{name}_{key}"] = value
    model = smash(pipe, config)
    assert pipe.resampling_helper.enabled and pipe.resampling_helper.use_caching is bool(cacher)

    events = Events(pipe)
    try:
        with torch.no_grad():
            images = model(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), output_type="pt").images
    finally:
        events.close()
    assert images.shape == base_shape and torch.isfinite(images).all()

    stage_plan = factory()
    stage_plan.reset(steps)
    plan = stage_plan.schedule
    assert plan[-1] == 1.0
    changes = [step for step in range(steps - 1) if plan[step] != plan[step + 1]]
    computed = events.computed()
    # Every computed step ran at its stage's resolution.
    assert computed == {step: tokens(plan[step]) for step in computed}
    if cacher is None:
        assert sorted(computed) == list(range(steps))
        return

    flags = pipe.cache_helper.schedule.schedule
    assert len(flags) == steps and sorted(computed) == [step for step in range(steps) if flags[step]]
    for change in changes:
        # The cache modes are emptied after the last step of the stage and the next step is computed.
        position = events.log.index(("compute", change, tokens(plan[change]))) if change in computed else -1
        after = events.log[position + 1 :]
        assert ("reset", change) in after
        assert after.index(("reset", change)) < after.index(("compute", change + 1, tokens(plan[change + 1])))


def test_applying_a_second_resampler_is_refused(pipe):
    config = SmashConfig()
    config["resampler"] = "bottleneck"
    smash(pipe, config)
    first = pipe.resampling_helper
    config["resampler"] = "ascendo"
    with pytest.raises(ValueError, match="already runs an enabled resampler"):
        smash(pipe, config)
    assert pipe.resampling_helper is first and first.enabled


def _latent(model, steps=6, **kwargs):
    with torch.no_grad():
        return model(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), output_type="latent",
                     **kwargs)[0]


@pytest.mark.parametrize("name", ["ascendo", "bottleneck"])
def test_a_callers_noise_schedule_passes_only_with_a_plan_that_reduces_nothing(pipe, name):
    """The resampler sets the schedule of every stage itself: a caller's `sigmas` or `timesteps` would be dropped
    silently, so a plan with a reduced stage refuses them before the transformer runs."""
    sigmas = torch.linspace(0.3, 0.05, 6).tolist()
    untreated = _latent(pipe, sigmas=sigmas)
    assert not torch.equal(untreated, _latent(pipe))  # the schedule matters
    config = SmashConfig({"resampler": name, f"{name}_downsampling_fraction": 0.0})
    assert torch.equal(_latent(smash(pipe, config), sigmas=sigmas), untreated)
    pipe.resampling_helper.disable()

    model = smash(pipe, SmashConfig({"resampler": name}))
    calls = []
    handle = pipe.transformer.register_forward_pre_hook(lambda module, args: calls.append(1))
    try:
        for key, value in (("sigmas", sigmas), ("sigmas", sigmas[:1]), ("timesteps", [900, 500])):
            with pytest.raises(ValueError, match=rf"a caller's `{key}` cannot be honoured\. Pass `num_inference_steps` "
                                                 r"alone, or disable the resampler"):
                _latent(model, **{key: value})
    finally:
        handle.remove()
    assert calls == []
    assert _latent(model, sigmas=None).shape == untreated.shape  # None is the pipeline's own default
