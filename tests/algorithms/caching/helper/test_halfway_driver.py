"""MidpointHelper and get_last_cache_step: unit cases on a light pipeline, end to end on a tiny FLUX pipeline."""

from __future__ import annotations

import copy
import inspect
import logging
import math

import pytest
import torch
from diffusers import EulerDiscreteScheduler, FlowMatchEulerDiscreteScheduler

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from tests.fakes import Tap, snapshot, assert_restored, owners
from velka_pro import _toolkit
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.helper.factory import create_cache_helper
from velka_pro.algorithms.caching.helper.halfway_driver import MidpointHelper, get_last_cache_step
from velka_pro.algorithms.caching.mode.midpoint import MidpointCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

WARNING = (
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`. "
    "It might not work as expected with other schedulers."
)


class FixedSchedule(CacheSchedule):
    """Flags from `plan`, padded with compute steps; records `set_params`."""

    def __init__(self, plan=()):
        super().__init__()
        self.plan = list(plan)
        self.params = []

    def rescale(self, num_steps, **kwargs):
        self.schedule = (self.plan + [1] * num_steps)[:num_steps]

    def set_params(self, **kwargs):
        self.params.append(kwargs)


class SpyMidpointCache(MidpointCache):
    """A midpoint cache that keeps every record and counts its reads."""

    def __init__(self):
        super().__init__()
        self.records = []
        self.reads = 0
        self.params = []

    def put(self, noise_pred, **kwargs):
        self.records.append((kwargs["step"], noise_pred, kwargs))
        super().put(noise_pred, **kwargs)

    def get(self, **kwargs):
        self.reads += 1
        return super().get(**kwargs)

    def set_params(self, **kwargs):
        self.params.append(kwargs)


RESULT = object()


class RecordingScheduler(FlowMatchEulerDiscreteScheduler):
    """A flow-matching scheduler whose `step` only records its arguments."""

    def step(self, model_output=None, timestep=None, sample=None, return_dict=True):
        """Record one step."""
        self.calls.append((model_output, timestep, sample, return_dict))
        return RESULT


class Backbone(torch.nn.Module):
    """Records its calls; returns a 1-tuple of a constant prediction."""

    def __init__(self, value=7.0):
        super().__init__()
        self.value = value
        self.calls = []

    def forward(self, hidden_states=None, timestep=None, **kwargs):
        self.calls.append(dict(hidden_states=hidden_states, timestep=timestep, **kwargs))
        return (torch.full_like(hidden_states, self.value),)


class LightPipe:
    """Just what the helper reads of a pipeline."""

    def __init__(self, scheduler, transformer):
        self.scheduler = scheduler
        self.transformer = transformer

    def __call__(self, *args, **kwargs):
        return "generated"


def light(plan=(), num_steps=8, scheduler=None):
    """A helper on a light pipeline, reset to `num_steps` steps."""
    scheduler = scheduler if scheduler is not None else RecordingScheduler()
    vars(scheduler)["calls"] = []
    scheduler.set_timesteps(num_steps)
    helper = MidpointHelper(FixedSchedule(plan), MidpointCache(), LightPipe(scheduler, Backbone()), Backbone())
    helper._reset(num_steps)
    return helper


LATENT = torch.tensor([[0.5, -1.0, 2.0]])


def full(value):
    return torch.full_like(LATENT, value)


# ---------------------------------------------------------------------------------------------------------------
# get_last_cache_step


@pytest.mark.parametrize(
    "plan, step, expected",
    [
        ([1, 0, 0, 1, 0], 0, 2),
        ([1, 0, 0, 1, 0], 1, 2),
        ([1, 0, 0, 1, 0], 3, 4),
        ([1, 0, 0, 1, 0], 4, 4),
        ([1, 1, 0], 0, 0),
        ([1, 1, 1], 2, 2),
        ([1, 1, 1, 1, 0, 0, 0, 1], 3, 6),
    ],
)
def test_last_cache_step(plan, step, expected):
    schedule = FixedSchedule(plan)
    schedule.reset(len(plan))
    assert get_last_cache_step(schedule, step) == expected


@pytest.mark.parametrize("step, got", [(True, "bool"), (1.0, "float"), (None, "NoneType")])
def test_last_cache_step_takes_a_plain_int(step, got):
    schedule = FixedSchedule([1, 0, 1])
    schedule.reset(3)
    with pytest.raises(TypeError, match=f"`step` must be of type int, not {got}"):
        get_last_cache_step(schedule, step)


# ---------------------------------------------------------------------------------------------------------------
# Construction, reset, parameters


def test_factory_builds_the_helper_without_hooks(caplog):
    pipe = tiny_flux_pipeline()
    snap = snapshot(pipe, pipe.transformer, pipe.scheduler)
    schedule, cache = PeriodicSchedule(), MidpointCache()
    with caplog.at_level(logging.WARNING, logger="velka"):
        helper = create_cache_helper(pipe, schedule, cache, False)
    assert caplog.records == []
    assert type(helper) is MidpointHelper and isinstance(helper, DiffusersHelper)
    assert helper.schedule is schedule and helper.cache_list == [cache] and helper.enabled is False
    assert helper.scheduler is pipe.scheduler and helper.scheduler_call == pipe.scheduler.step
    assert type(helper.scheduler_cache) is MidpointCache and helper.scheduler_cache.cache is None
    assert helper.current_compute_step == 0
    names = list(vars(helper))
    added = ["scheduler", "scheduler_call", "scheduler_cache", "current_compute_step"]
    assert sorted(added, key=names.index) == added
    assert_restored(snap)


@pytest.mark.parametrize(
    "scheduler, warned",
    [(FlowMatchEulerDiscreteScheduler, False), (RecordingScheduler, False), (EulerDiscreteScheduler, True)],
)
def test_warning_for_other_schedulers(caplog, scheduler, warned):
    with caplog.at_level(logging.WARNING, logger="velka"):
        MidpointHelper(FixedSchedule(), MidpointCache(), LightPipe(scheduler(), Backbone()), Backbone())
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == ([("WARNING", WARNING)] if warned else [])


def test_reset_clears_the_scheduler_records():
    helper = light([1, 0, 1, 0])
    helper.scheduler_cache.put(full(1.0), step=0)
    helper.cache_list[0].put(full(2.0), step=0)
    helper.current_compute_step, helper.step, helper.cache_index = 3, 2, 1
    helper._reset(4)
    assert (helper.current_compute_step, helper.step, helper.cache_index) == (0, 0, 0)
    assert helper.scheduler_cache.cache is None and helper.cache_list[0].cache is None
    assert helper.schedule.copy == [1, 0, 1, 0]


@pytest.mark.parametrize("num_steps, got", [(True, "bool"), (4.0, "float"), (None, "NoneType")])
def test_reset_takes_a_plain_int_and_changes_nothing_else(num_steps, got):
    helper = light([1, 0, 1, 0])
    helper.scheduler_cache.put(full(1.0), step=0)
    helper.current_compute_step, helper.step = 3, 2
    before = dict(vars(helper))
    with pytest.raises(TypeError, match=f"`num_steps` must be of type int, not {got}"):
        helper._reset(num_steps)
    assert vars(helper) == before and helper.scheduler_cache.step == 0 and helper.schedule.num_steps == 8


def test_set_params_skips_the_scheduler_cache():
    helper = light()
    helper.cache_list.append(SpyMidpointCache())
    helper.cache_list[0] = SpyMidpointCache()
    helper.scheduler_cache = SpyMidpointCache()
    helper.set_params(speed_factor=0.3, order=2)
    assert [c.params for c in helper.cache_list] == [[{"speed_factor": 0.3, "order": 2}]] * 2
    assert helper.schedule.params == [{"speed_factor": 0.3, "order": 2}]
    assert helper.scheduler_cache.params == []


# ---------------------------------------------------------------------------------------------------------------
# The scheduler hook


def through_hook(helper):
    helper.enable()
    return helper.scheduler


@pytest.mark.parametrize(
    "records, step, current, label",
    [
        (0, 3, 0, 2),  # nothing recorded yet: the first record is taken whenever it comes
        (0, 0, 0, -1),
        (1, 5, 5, 4),  # the step after the middle of the last midpoint compute step
        (2, 1, 1, 0),
        (1, 4, 5, None),  # not due: nothing recorded
        (2, 0, 3, None),
    ],
)
def test_scheduler_hook_records_when_due(records, step, current, label):
    helper = light([1, 1, 0, 1, 0, 0, 1, 1])
    for i in range(records):
        helper.scheduler_cache.put(full(-1.0 - i), step=i - 1)
    before = (helper.scheduler_cache.step, helper.scheduler_cache.cache)
    helper.step, helper.current_compute_step = step, current
    output, sample, t = full(3.0), full(0.25), torch.tensor(500.0)

    assert through_hook(helper).step(output, t, sample, return_dict=False) is RESULT
    assert helper.scheduler.calls == [(output, t, sample, False)]
    if label is None:
        assert (helper.scheduler_cache.step, helper.scheduler_cache.cache) == before
    else:
        assert helper.scheduler_cache.step == label and helper.scheduler_cache.cache is output
        assert helper.scheduler_cache.step_prev == before[0]
    helper.disable()


def test_scheduler_hook_reads_the_model_output_keyword():
    helper = light()
    output = full(2.0)
    assert through_hook(helper).step(model_output=output, timestep=1.0, sample=LATENT) is RESULT
    assert helper.scheduler_cache.cache is output and helper.scheduler_cache.step == -1
    helper.disable()


def test_scheduler_call_without_model_output_raises():
    helper = light()
    scheduler = through_hook(helper)
    with pytest.raises(ValueError, match=r"^Model does not support midpoint caching\.(\n|$)"):
        scheduler.step(timestep=1.0, sample=LATENT)
    assert scheduler.calls == [] and helper.scheduler_cache.cache is None
    helper.disable()


# ---------------------------------------------------------------------------------------------------------------
# Arguments of the middle backbone call


def expected_timestep(helper, middle, like):
    t = helper.scheduler.timesteps
    value = (t[math.ceil(middle)] + t[math.floor(middle)]) / 2
    return value.expand(like.shape[0]).to(like.dtype) if like.dim() else value.to(like.dtype)


@pytest.mark.parametrize(
    "timestep, middle, normalised",
    [
        (torch.tensor(1.0), 4.5, True),  # a scalar of exactly 1 counts as normalised
        (torch.tensor(0.3, dtype=torch.float64), 2.0, True),
        (torch.tensor(500.0), 4.5, False),
        (torch.tensor([1.0]), 4.5, False),  # a first element of exactly 1 does not
        (torch.tensor([0.5, 2.0, 2.0, 2.0], dtype=torch.float16), 3.5, True),
        (torch.tensor([999.0, 0.1]), 6.0, False),
    ],
)
@pytest.mark.parametrize("by_keyword", [True, False])
def test_timestep_is_interpolated(timestep, middle, normalised, by_keyword):
    helper = light()
    extra = torch.ones(1)
    if by_keyword:
        args, kwargs = helper._change_timestep(middle, LATENT, extra, timestep=timestep, guidance=3.5)
        assert args[0] is LATENT and args[1] is extra and list(kwargs) == ["timestep", "guidance"]
        out = kwargs["timestep"]
    else:
        args, kwargs = helper._change_timestep(middle, LATENT, timestep, extra, guidance=3.5)
        assert type(args) is tuple and len(args) == 3 and args[0] is LATENT and args[2] is extra
        assert kwargs == {"guidance": 3.5}
        out = args[1]
    expected = expected_timestep(helper, middle, timestep)
    expected = expected / 1000 if normalised else expected
    assert out.dtype == timestep.dtype and out.shape == timestep.shape
    assert torch.equal(out, expected)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((LATENT,), {}, r"^Timestep must be provided\.(\n|$)"),
        ((), {"hidden_states": LATENT}, r"^Timestep must be provided\.(\n|$)"),
        ((LATENT, torch.ones(2, 1)), {}, r"^Timestep that is passed to the backbone must be a scalar or a 1D tensor\.(\n|$)"),
        ((), {"timestep": torch.ones(1, 1, 1)}, "must be a scalar or a 1D tensor"),
    ],
)
def test_timestep_errors(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        light()._change_timestep(2.5, *args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, expected_args, expected_kwargs",
    [
        (("old", "t", "x"), {"hidden_states": "old"}, ("old", "t", "x"), {"hidden_states": "new"}),
        (("old", "t", "x"), {"timestep": "t"}, ("new", "t", "x"), {"timestep": "t"}),
        ((), {"timestep": "t"}, ("new",), {"timestep": "t"}),
    ],
)
def test_latent_is_replaced(args, kwargs, expected_args, expected_kwargs):
    given = dict(kwargs)
    out_args, out_kwargs = light()._change_latent("new", *args, **given)
    assert (out_args, out_kwargs) == (expected_args, expected_kwargs)
    assert given == kwargs


def test_middle_latent_is_one_trapezoidal_step():
    helper = light()
    helper.scheduler_cache.put(full(1.0), step=1)
    helper.scheduler_cache.put(full(3.0), step=2)  # slope 2
    helper.step = 3
    sigmas = helper.scheduler.sigmas
    # Step 3 is in the first half of 8 steps (damping 0.5): 3 + 2 * 1 * 0.5 = 4; step 4.5 is not: 3 + 2 * 2.5 * 0.75.
    slope = (4.0 + 6.75) / 2
    expected = LATENT + slope * ((sigmas[5] + sigmas[4]) / 2 - sigmas[3])
    assert torch.allclose(helper._extrapolate_middle_latent(LATENT, 4.5), expected, rtol=0, atol=1e-6)

    helper.scheduler_cache = SpyMidpointCache()
    helper.scheduler_cache.put(full(1.0), step=2)
    out = helper._extrapolate_middle_latent(LATENT, 3.0)  # the middle is the step itself
    assert torch.equal(out, LATENT) and helper.scheduler_cache.reads == 2


# ---------------------------------------------------------------------------------------------------------------
# Compute steps


def flux_call_args(helper, step, latent=LATENT):
    """The backbone arguments of step `step` as a flow-matching pipeline passes them."""
    t = helper.scheduler.timesteps[step].expand(latent.shape[0]).to(latent.dtype)
    return dict(hidden_states=latent, timestep=t / 1000, guidance=None)


def test_compute_step_runs_the_backbone_at_the_middle_of_its_reuse_run():
    # Compute step 3, reuse steps 4 to 6, compute step 7.
    helper = light([1, 1, 1, 1, 0, 0, 0, 1])
    helper.scheduler_cache.put(full(1.0), step=1)
    helper.scheduler_cache.put(full(3.0), step=2)
    helper.cache_list[0].put(full(4.0), step=2)
    helper.step = 3
    kwargs = flux_call_args(helper, 3)
    middle_latent = helper._extrapolate_middle_latent(LATENT, 4.5)

    out = helper._compute_step(LATENT, **kwargs)
    (call,) = helper.backbone.calls
    assert torch.equal(call["hidden_states"], middle_latent)
    assert torch.equal(call["timestep"], expected_timestep(helper, 4.5, kwargs["timestep"]) / 1000)
    assert call["guidance"] is None and kwargs["hidden_states"] is LATENT  # the caller's dict is untouched
    cache = helper.cache_list[0]
    assert (cache.step_prev, cache.step) == (2, 4.5) and torch.equal(cache.cache, full(7.0))
    assert torch.allclose(out, full(4.0 + (7.0 - 4.0) / 2.5), rtol=0, atol=1e-6)  # interpolated at step 3
    assert helper.current_compute_step == 6


def test_compute_step_before_another_compute_step_returns_its_own_prediction():
    helper = light([1, 1, 1, 0])
    helper.scheduler_cache = SpyMidpointCache()
    helper.scheduler_cache.put(full(1.0), step=0)
    helper.cache_list[0].put(full(4.0), step=0)
    helper.step = 1
    kwargs = flux_call_args(helper, 1)

    out = helper._compute_step(LATENT, **kwargs)
    (call,) = helper.backbone.calls
    assert torch.equal(call["hidden_states"], LATENT) and torch.equal(call["timestep"], kwargs["timestep"])
    assert helper.scheduler_cache.reads == 2
    assert out is helper.cache_list[0].cache and helper.cache_list[0].step == 1.0
    assert helper.current_compute_step == 2


def test_step_zero_takes_the_plain_path():
    helper = light([1, 0, 1])
    helper.current_compute_step = 5
    kwargs = flux_call_args(helper, 0)
    out = helper._compute_step(LATENT, **kwargs)
    (call,) = helper.backbone.calls
    assert call["hidden_states"] is LATENT and call["timestep"] is kwargs["timestep"]
    assert helper.cache_list[0].step == 0 and out is helper.cache_list[0].cache
    assert helper.current_compute_step == 5


@pytest.mark.parametrize(
    "kwargs", [{"hidden_states": LATENT}, {"hidden_states": LATENT, "timestep": torch.ones(1, 1)}]
)
def test_refused_timestep_stores_nothing(kwargs):
    helper = light([1, 1, 0, 1])
    helper.scheduler_cache.put(full(1.0), step=0)
    helper.cache_list[0].put(full(4.0), step=0)
    helper.step = 1
    with pytest.raises(ValueError):
        helper._compute_step(LATENT, **kwargs)
    assert helper.backbone.calls == [] and helper.cache_list[0].step == 0 and helper.current_compute_step == 0


# ---------------------------------------------------------------------------------------------------------------
# Enable and disable


def test_enable_and_disable():
    helper = light()
    scheduler, own_step = helper.scheduler, helper.scheduler.step
    snap = snapshot(scheduler, helper.pipe, helper.backbone)
    helper.disable()  # never enabled: nothing to restore
    assert_restored(snap)

    helper.enable()
    hook = vars(scheduler)["step"]
    helper.enable()
    assert vars(scheduler)["step"] is hook and _toolkit.is_hook(hook)
    assert helper.scheduler_call == _toolkit.hook_chain(scheduler, "step")[0].call_below
    helper.disable()
    helper.disable()
    assert helper.enabled is False
    assert_restored(snap)


def test_disable_leaves_a_scheduler_hook_stacked_on_top():
    helper = light([1, 0])
    snap = snapshot(helper.scheduler)
    helper.enable()
    top = Tap(helper.scheduler, "step")
    helper.disable()
    assert top.on_top and owners(helper.scheduler, "step") == [top]
    assert helper.scheduler.step(full(1.0), 1.0, LATENT) is RESULT  # the helper's hook is out of the chain
    assert top.calls == 1 and helper.scheduler_cache.cache is None

    helper.enable()  # back in its own place, still below the other hook
    assert owners(helper.scheduler, "step") == [top, helper]
    output = full(2.0)
    assert helper.scheduler.step(output, 1.0, LATENT) is RESULT
    assert top.calls == 2 and helper.scheduler_cache.cache is output
    helper.disable()
    assert top.remove()
    assert_restored(snap)


# ---------------------------------------------------------------------------------------------------------------
# End to end on a tiny FLUX pipeline


def run(pipe, n):
    return pipe.__call__(PROMPTS[0], num_inference_steps=n, generator=make_generator(0), output_type="pt").images


def auto():
    return AutoSchedule(
        model_name="FluxPipeline", scheduler_name="FlowMatchEulerDiscreteScheduler", speed_factor=0.5,
        cache_mode="midpoint",
    )


def expected_labels(plan):
    """Step 0's output, then for each later compute step the output at the ceiling of its middle step."""
    labels = [0]
    for s in range(1, len(plan)):
        if plan[s]:
            last = next((k - 1 for k in range(s + 1, len(plan)) if plan[k]), len(plan) - 1)
            labels.append(math.ceil((s + last) / 2))
    return labels


@pytest.mark.parametrize("make_schedule", [auto, lambda: PeriodicSchedule(start_step=2, cache_interval=3)])
@pytest.mark.parametrize("num_steps", [8, 28])
def test_flux_generation_records_the_right_steps(make_schedule, num_steps):
    pipe = tiny_flux_pipeline()
    reference = run(pipe, num_steps)
    forward = Tap(pipe.transformer, "forward")  # below the helper: counts real runs
    received = Tap(pipe.scheduler, "step")  # below the helper: what the scheduler receives, in order
    helper = create_cache_helper(pipe, make_schedule(), MidpointCache(), False)
    helper.scheduler_cache = SpyMidpointCache()
    helper.enable()

    out = run(pipe, num_steps)
    plan = helper.schedule.copy
    assert len(plan) == num_steps and 0 in plan and torch.isfinite(out).all()
    assert forward.calls == sum(plan) and received.calls == num_steps
    records = helper.scheduler_cache.records
    assert [label for label, _, _ in records] == expected_labels(plan)
    for label, output, kwargs in records:
        assert output is received.args[label][0][0]  # the model output of the step it is labelled with
        assert kwargs["schedule"] == plan
    assert helper.step == num_steps
    assert (out - reference).abs().max() < 0.1  # near the uncached image, not equal to it
    assert not torch.equal(out, reference)


@pytest.mark.parametrize("num_steps", [8, 28])
def test_flux_all_compute_plan_reproduces_the_pipeline(num_steps):
    pipe = tiny_flux_pipeline()
    reference = run(pipe, num_steps)
    helper = create_cache_helper(pipe, PeriodicSchedule(start_step=0, cache_interval=1), MidpointCache(), False)
    helper.enable()
    assert torch.equal(run(pipe, num_steps), reference)
    assert helper.current_compute_step == num_steps  # every step went through the midpoint path


def test_flux_disable_restores_output_and_attributes():
    pipe = tiny_flux_pipeline()
    reference = run(pipe, 8)
    snap = snapshot(pipe, pipe.transformer, pipe.scheduler)
    own = pipe.__call__, pipe.transformer.forward, pipe.scheduler.step
    helper = create_cache_helper(pipe, auto(), MidpointCache(), False)
    helper.enable()
    for hook, original in zip((pipe.__call__, pipe.transformer.forward, pipe.scheduler.step), own):
        assert _toolkit.is_hook(hook)
        assert (hook.__name__, hook.__qualname__) == (original.__name__, original.__qualname__)
        assert inspect.signature(hook) == inspect.signature(original)
    cached = run(pipe, 8)
    assert torch.equal(run(pipe, 8), cached)  # each generation starts over
    assert torch.equal(pipe(PROMPTS[0], num_inference_steps=8, generator=make_generator(0), output_type="pt").images, cached)
    helper.disable()
    assert torch.equal(run(pipe, 8), reference)
    assert_restored(snap)


def test_flux_hooks_nest_with_another_components_hooks():
    pipe = tiny_flux_pipeline()
    reference = run(pipe, 8)
    snap = snapshot(pipe, pipe.transformer, pipe.scheduler)
    helper = create_cache_helper(pipe, PeriodicSchedule(start_step=2, cache_interval=3), MidpointCache(), False)
    helper.enable()
    cached = run(pipe, 8)

    top = Tap(pipe.transformer, "forward"), Tap(pipe.scheduler, "step"), Tap(pipe, "__call__")
    assert torch.equal(run(pipe, 8), cached)
    assert [t.calls for t in top] == [8, 8, 1]  # on top: every backbone call, served or not

    helper.disable()
    record = helper.scheduler_cache.step, helper.scheduler_cache.cache
    assert torch.equal(run(pipe, 8), reference)
    assert [t.calls for t in top] == [16, 16, 2]
    assert (helper.scheduler_cache.step, helper.scheduler_cache.cache) == record  # the helper's hooks are out

    helper.enable()  # back in its own place: the other hooks stay on top
    assert all(t.on_top for t in top)
    assert torch.equal(run(pipe, 8), cached)
    assert [t.calls for t in top] == [24, 24, 3]

    helper.disable()
    assert all(t.remove() for t in top)
    assert torch.equal(run(pipe, 8), reference)
    assert_restored(snap)


def test_flux_deepcopy_computes_with_the_copys_weights():
    def treated():
        pipe = tiny_flux_pipeline()
        pipe.cache_helper = create_cache_helper(
            pipe, PeriodicSchedule(start_step=2, cache_interval=3), MidpointCache(), False
        )
        pipe.cache_helper.enable()
        return pipe

    def halve(pipe):
        with torch.no_grad():
            for p in pipe.transformer.parameters():
                p.mul_(0.5)

    pipe = treated()
    original = run(pipe, 8)
    helper = pipe.cache_helper
    helper.step, helper.current_compute_step = 99, 99

    clone = copy.deepcopy(pipe)
    halve(clone)
    out = run(clone, 8)
    twin = treated()  # built fresh with the same weights
    halve(twin)
    assert torch.equal(out, run(twin, 8))
    assert not torch.equal(out, original)
    mirror = clone.cache_helper
    assert mirror is not helper and mirror.scheduler is clone.scheduler and mirror.backbone is clone.transformer
    assert mirror.scheduler_cache.cache is not None and mirror.step == 8
    assert (helper.step, helper.current_compute_step) == (99, 99)
    assert torch.equal(run(pipe, 8), original)


def test_scheduler_without_noise_levels_is_refused_at_construction():
    from tests.tiny_models import tiny_sd_pipeline
    from velka_pro.algorithms.caching.helper.halfway_driver import MidpointHelper
    from velka_pro.algorithms.caching.mode.midpoint import MidpointCache
    from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule

    pipe = tiny_sd_pipeline(scheduler="pndm")
    with pytest.raises(ValueError, match="needs a scheduler with `sigmas`"):
        MidpointHelper(PeriodicSchedule(), MidpointCache(), pipe, pipe.unet)
    assert "forward" not in vars(pipe.unet)
