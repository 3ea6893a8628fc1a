"""CacheHelper, the base of the cache helpers, on the UNet of a real tiny Stable Diffusion pipeline."""

from __future__ import annotations

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_sd_pipeline
from tests.fakes import Tap
from velka_pro import _toolkit
from velka_pro.algorithms.caching.helper.cache_helper import CacheHelper
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.reactive_plan import AdaptiveSchedule
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

STEPS = 4  # PNDM runs the UNet STEPS + 1 times


class Counting(CacheHelper):
    """A helper whose backbone hook counts the calls and computes every one; `calls` set before the base runs."""

    def __init__(self, schedule, cache, backbone, method="forward", calls=None):
        if calls is not None:
            self.num_backbone_calls = calls
        self.seen = 0
        super().__init__(schedule, cache, backbone, method)

    def _wrapped_backbone_call(self, *args, **kwargs):
        self.seen += 1
        return self.backbone_call(*args, **kwargs)


@pytest.fixture
def pipe():
    return tiny_sd_pipeline(scheduler="pndm")


def generate(pipe):
    return pipe(PROMPTS[0], generator=make_generator(0), num_inference_steps=STEPS, output_type="latent")[0]


def is_empty(cache):
    return cache.cache is None or len(cache.cache) == 0


@pytest.mark.parametrize("calls", [None, 1, 3])
def test_construction_builds_one_cache_mode_per_backbone_call(pipe, calls):
    unet = pipe.unet
    schedule, cache = PeriodicSchedule(), TaylorCache(max_order=3)
    cache.put(torch.ones(2), step=0)
    unet_vars = dict(vars(unet))

    helper = Counting(schedule, cache, unet, calls=calls)

    n = 1 if calls is None else calls
    assert helper.num_backbone_calls == n
    assert len(helper.cache_list) == n and helper.cache_list[0] is cache
    assert len({id(c) for c in helper.cache_list}) == n
    assert all(type(c) is TaylorCache and c.max_order == 3 for c in helper.cache_list)
    assert helper.schedule is schedule and schedule.schedule == []
    assert (helper.step, helper.cache_index, helper.enabled) == (0, 0, False)
    assert helper.backbone_call == unet.forward and helper.backbone_call.__self__ is unet
    assert helper.backbone_call_method == "forward"
    assert dict(vars(unet)) == unet_vars


@pytest.mark.parametrize(
    "method, calls, error",
    [
        (None, None, TypeError),
        (b"forward", None, TypeError),
        ("forward", True, TypeError),
        ("forward", 2.0, TypeError),
        ("forward", "2", TypeError),
        ("forward", 0, ValueError),
        ("forward", -1, ValueError),
        ("no_such_method", None, AttributeError),
    ],
)
def test_construction_refuses(pipe, method, calls, error):
    with pytest.raises(error):
        Counting(PeriodicSchedule(), ReuseCache(), pipe.unet, method, calls=calls)
    assert "forward" not in vars(pipe.unet)


def test_enable_installs_the_objects_own_call_once_and_disable_restores(pipe):
    unet = pipe.unet
    reference = generate(pipe)
    unet_vars = dict(vars(unet))
    helper = Counting(PeriodicSchedule(), ReuseCache(), unet)

    helper.enable()
    hook = vars(unet)["forward"]
    helper.enable()
    assert vars(unet)["forward"] is hook and helper.enabled is True
    assert torch.equal(generate(pipe), reference)
    assert helper.seen == STEPS + 1

    # The hook finds the method on the object at each call, so an instance-level replacement runs too.
    helper._wrapped_backbone_call = lambda *args, **kwargs: (helper.backbone_call(*args, **kwargs)[0] * 0,)
    assert torch.count_nonzero(unet(*_unet_inputs(pipe))[0]) == 0
    del helper._wrapped_backbone_call

    helper.disable()
    assert helper.enabled is False and dict(vars(unet)) == unet_vars
    assert torch.equal(generate(pipe), reference) and helper.seen == STEPS + 1
    helper.disable()
    assert dict(vars(unet)) == unet_vars


def _unet_inputs(pipe):
    sample = torch.randn(1, 4, 8, 8, generator=make_generator(1))
    text = torch.randn(1, 77, pipe.unet.config.cross_attention_dim, generator=make_generator(2))
    return sample, torch.tensor(10), text


@pytest.mark.parametrize("cls", [CacheHelper, Counting, DiffusersHelper])
def test_disable_without_construction_does_nothing(cls):
    helper = cls.__new__(cls)
    helper.disable()
    assert vars(helper) == {}


@pytest.mark.parametrize("where", ["over", "below"])
def test_enable_again_keeps_another_hook_in_the_call_path(pipe, where):
    """Another hook installed over this one (or below it while disabled) keeps running after enable()."""
    unet = pipe.unet
    reference = generate(pipe)
    unet_vars = dict(vars(unet))
    helper = Counting(PeriodicSchedule(), ReuseCache(), unet)
    helper.enable()
    if where == "over":
        tap = Tap(unet, "forward")
        helper.disable()  # leaves the chain; enabling puts it back below the tap
    else:
        helper.disable()
        tap = Tap(unet, "forward")

    helper.enable()
    helper.seen = 0
    assert torch.equal(generate(pipe), reference)
    assert helper.seen == tap.calls == STEPS + 1
    assert tap.on_top == (where == "over")

    helper.disable()
    _toolkit.remove_hook(tap.record)
    assert dict(vars(unet)) == unet_vars
    assert torch.equal(generate(pipe), reference)


SCHEDULES = {
    "periodic": lambda: PeriodicSchedule(start_step=1, cache_interval=2),
    "auto": lambda: AutoSchedule(model_name="StableDiffusionPipeline", scheduler_name="PNDMScheduler"),
    "adaptive": lambda: AdaptiveSchedule(threshold=0.1, max_skip_steps=2),
}


@pytest.mark.parametrize("name", list(SCHEDULES))
def test_reset_starts_the_schedule_every_cache_mode_and_the_counters_afresh(pipe, name):
    schedule = SCHEDULES[name]()
    schedule.reset(9)
    if name == "adaptive":
        for step in range(6):
            schedule.adapt_before_step(step, latent=torch.full((2,), float(step * step)))
        assert schedule.prev_latents and schedule.mask
    rescales = []
    rescale = schedule.rescale
    # A wrapper stored on the instance, as another component may leave there: reset must go through it.
    schedule.rescale = lambda num_steps, **kwargs: (rescales.append(num_steps), rescale(num_steps, **kwargs))[1]
    caches = [ReuseCache(), TaylorCache(max_order=2), MultistepCache("bdf")]
    helper = Counting(schedule, caches[0], pipe.unet, calls=3)
    helper.cache_list[:] = caches
    for step, cache in enumerate(caches):
        cache.put(noise_pred=torch.ones(3) * step, step=step)
    helper.step, helper.cache_index = 5, 2

    helper._reset(6)

    assert rescales == [6] and schedule.num_steps == len(schedule.copy) == 6
    assert all(is_empty(cache) for cache in caches)
    assert (helper.step, helper.cache_index) == (0, 0)
    if name == "adaptive":
        assert (schedule.prev_latents, schedule.diff_list, schedule.mask) == ([], [], [])
        assert schedule.copy == [1] * 6


def test_set_params_reaches_every_cache_mode_and_the_schedule(pipe):
    schedule = PeriodicSchedule(start_step=2, cache_interval=2)
    taylor = Counting(schedule, TaylorCache(max_order=2), pipe.unet, calls=3)
    taylor.set_params(max_order=1, order=3, cache_interval=3, start_step=1, threshold=0.5, unrelated=object())
    assert [c.max_order for c in taylor.cache_list] == [1, 1, 1]
    assert (schedule.cache_interval, schedule.start_step) == (3, 1)

    multistep = Counting(AdaptiveSchedule(), MultistepCache("ab"), pipe.unet, calls=2)
    multistep.set_params(order=3, method_type="bdf", threshold=0.5, max_skip_steps=1)
    assert [(c.order, c.method_type) for c in multistep.cache_list] == [(3, "bdf"), (3, "bdf")]
    assert (multistep.schedule.threshold, multistep.schedule.max_skip_steps) == (0.5, 1)

    reuse = Counting(PeriodicSchedule(), ReuseCache(), pipe.unet, calls=2)
    reuse.set_params(max_order=1, cache_interval=4)
    assert reuse.schedule.cache_interval == 4
