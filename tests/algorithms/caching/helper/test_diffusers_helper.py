"""DiffusersHelper on real tiny pipelines: step grouping, plans per generation, cache slots, packing and hooks.

Every generation runs with `output_type="latent"` on a few steps. A `Spy` watches the backbone from the outside
(torch module hooks, which see the helper's result for served calls too) and tells computed calls from served
ones by counting the backbone's input layer. `replay` checks a recorded generation against fresh cache modes, one
per call slot, driven by the final plan: every computed call must be `put` under its step and every served call
must be exactly what `get` gives for its step.
"""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from tests.fakes import Tap, owners
from velka.engine.velka_model import VelkaModel
from velka_pro import _toolkit
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.reactive_plan import AdaptiveSchedule
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

pytestmark = pytest.mark.filterwarnings(
    # DPMSolverMultistepScheduler.set_timesteps calls np.array on a tensor; harmless under numpy 2.
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)

# --------------------------------------------------------------------------------------------------------------
# Pipelines


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    build: object
    call_kwargs: dict
    calls_per_step: int = 1
    extra_steps: int = 0  # backbone steps beyond num_inference_steps (PNDM's PLMS runs one more)

    def steps(self, num_inference_steps):
        return num_inference_steps + self.extra_steps


TRUE_CFG = {"true_cfg_scale": 2.0, "negative_prompt": PROMPTS[1]}
SANA_SIZE = {"height": 128, "width": 128, "use_resolution_binning": False}

CASES = {
    case.name: case
    for case in (
        Case("flux", tiny_flux_pipeline, {}),
        Case("flux_true_cfg", tiny_flux_pipeline, TRUE_CFG, calls_per_step=2),
        Case("sd_pndm", functools.partial(tiny_sd_pipeline, scheduler="pndm"), {}, extra_steps=1),
        Case("sd_ddim", functools.partial(tiny_sd_pipeline, scheduler="ddim"), {}),
        Case("sana", tiny_sana_pipeline, SANA_SIZE),
    )
}
ALL = list(CASES)


def backbone_of(pipe):
    return pipe.transformer if hasattr(pipe, "transformer") else pipe.unet


def generate(pipe, case, steps, *, route="__call__", interrupt_after=None, **overrides):
    kwargs = dict(case.call_kwargs, **overrides)
    if interrupt_after is not None:

        def stop(p, i, t, callback_kwargs):
            if i == interrupt_after:
                p._interrupt = True
            return {}

        kwargs["callback_on_step_end"] = stop
    call = {"__call__": pipe.__call__, "direct": pipe, "velka_model": VelkaModel(pipe)}[route]
    return call(PROMPTS[0], generator=make_generator(0), num_inference_steps=steps, output_type="latent", **kwargs)[0]


# --------------------------------------------------------------------------------------------------------------
# Watching the backbone

# The layer every backbone runs once per computed call, and only then.
INPUT_LAYER = {"FluxTransformer2DModel": "x_embedder", "UNet2DConditionModel": "conv_in",
               "SanaTransformer2DModel": "patch_embed"}


@dataclasses.dataclass
class Call:
    latent: torch.Tensor
    args: tuple
    kwargs: dict
    output: torch.Tensor
    computed: bool


class Spy:
    """Records every backbone call (latent, arguments, prediction) and whether the backbone computed it."""

    def __init__(self, backbone):
        self.calls = []
        self._runs = 0
        self._seen = 0
        layer = getattr(backbone, INPUT_LAYER[type(backbone).__name__])
        self._handles = [
            layer.register_forward_pre_hook(self._count),
            backbone.register_forward_hook(self._record, with_kwargs=True),
        ]

    def _count(self, module, args):
        self._runs += 1

    def _record(self, module, args, kwargs, output):
        latent = args[0] if args else kwargs.get("hidden_states")
        prediction = output[0] if isinstance(output, (tuple, dict)) else output
        self.calls.append(Call(latent, args, dict(kwargs), prediction, self._runs > self._seen))
        self._seen = self._runs

    @property
    def computed(self):
        return sum(call.computed for call in self.calls)

    def clear(self):
        self.calls = []

    def remove(self):
        for handle in self._handles:
            handle.remove()


def replay(calls, plan, calls_per_step, make_cache):
    """Serve the recorded calls again from fresh cache modes, one per call slot, as `plan` says."""
    assert len(calls) == len(plan) * calls_per_step
    caches = [make_cache() for _ in range(calls_per_step)]
    for i, call in enumerate(calls):
        step, slot = divmod(i, calls_per_step)
        assert call.computed == bool(plan[step]), f"step {step} slot {slot}: plan says {plan[step]}"
        if plan[step]:
            caches[slot].put(noise_pred=call.output, step=step, schedule=list(plan), latent=call.latent)
        else:
            expected = caches[slot].get(step=step, latent=call.latent, schedule=list(plan))
            assert torch.equal(call.output, expected), f"served step {step} slot {slot}"


MODES = {
    "reuse": ReuseCache,
    "taylor": functools.partial(TaylorCache, max_order=2),
    "ab": functools.partial(MultistepCache, "ab"),
}


def auto_schedule(pipe, speed_factor):
    return AutoSchedule(model_name=type(pipe).__name__, scheduler_name=type(pipe.scheduler).__name__,
                        speed_factor=speed_factor)


SCHEDULES = {
    "periodic": lambda pipe: PeriodicSchedule(start_step=1, cache_interval=2),
    "auto": lambda pipe: auto_schedule(pipe, 0.5),
    "adaptive": lambda pipe: AdaptiveSchedule(threshold=0.2, max_skip_steps=2),
}


def helper_for(pipe, schedule, cache):
    helper = DiffusersHelper(schedule, cache, pipe, backbone_of(pipe))
    helper.enable()
    return helper


# --------------------------------------------------------------------------------------------------------------
# Construction


def test_construction_hooks_nothing_and_builds_no_plan():
    pipe = tiny_flux_pipeline()
    backbone = pipe.transformer
    cls, pipe_vars, backbone_vars = type(pipe), dict(vars(pipe)), dict(vars(backbone))
    schedule, cache = PeriodicSchedule(), ReuseCache()

    helper = DiffusersHelper(schedule, cache, pipe, backbone)

    assert helper.schedule is schedule and helper.cache_list == [cache] and helper.cache_list[0] is cache
    assert (helper.step, helper.cache_index, helper.enabled) == (0, 0, False)
    assert helper.backbone_call == backbone.forward and helper.backbone_call.__self__ is backbone
    assert schedule.schedule == []  # no _reset before a generation
    assert type(pipe) is cls and dict(vars(pipe)) == pipe_vars and dict(vars(backbone)) == backbone_vars


# --------------------------------------------------------------------------------------------------------------
# Plans and cache slots


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", ALL)
def test_plan_of_compute_steps_reproduces_the_uncached_output(name, mode):
    case, steps = CASES[name], 5
    pipe = case.build()
    spy = Spy(backbone_of(pipe))
    reference = generate(pipe, case, steps)
    plain_calls = spy.computed
    spy.clear()
    helper = helper_for(pipe, PeriodicSchedule(start_step=0, cache_interval=1), MODES[mode]())

    out = generate(pipe, case, steps)

    assert torch.equal(out, reference)
    assert spy.computed == len(spy.calls) == plain_calls == case.steps(steps) * case.calls_per_step
    assert helper.schedule.copy == [1] * case.steps(steps)
    assert helper.num_backbone_calls == len(helper.cache_list) == case.calls_per_step


@pytest.mark.parametrize("name", ALL)
def test_auto_schedule_at_full_speed_factor_is_exact(name):
    case, steps = CASES[name], 6
    pipe = case.build()
    reference = generate(pipe, case, steps)
    spy = Spy(backbone_of(pipe))
    helper_for(pipe, auto_schedule(pipe, 1.0), TaylorCache())
    assert torch.equal(generate(pipe, case, steps), reference)
    assert all(call.computed for call in spy.calls)


@pytest.mark.parametrize("schedule", ["periodic", "auto"])
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", ALL)
def test_served_steps_come_from_the_cache_mode_of_their_call_slot(name, mode, schedule):
    case, steps = CASES[name], 8
    pipe = case.build()
    spy = Spy(backbone_of(pipe))
    helper = helper_for(pipe, SCHEDULES[schedule](pipe), MODES[mode]())

    generate(pipe, case, steps)

    plan = helper.schedule.copy
    assert len(plan) == case.steps(steps) and 0 in plan
    assert spy.computed == sum(plan) * case.calls_per_step
    assert helper.num_backbone_calls == len(helper.cache_list) == case.calls_per_step
    assert len({id(c) for c in helper.cache_list}) == case.calls_per_step
    assert (helper.step, helper.cache_index) == (case.steps(steps), 0)
    replay(spy.calls, plan, case.calls_per_step, MODES[mode])


# Generations run one after the other on one helper; each must give what a fresh helper gives.
SEQUENCE = [
    {"steps": 6},
    {"steps": 4},
    {"steps": 8, "interrupt_after": 3},
    {"steps": 8},
    {"steps": 4, "num_images_per_prompt": 2},
    {"steps": 5},
]
SETUPS = {
    "taylor_periodic": (lambda pipe: PeriodicSchedule(start_step=1, cache_interval=2), MODES["taylor"]),
    "ab_auto": (lambda pipe: auto_schedule(pipe, 0.5), MODES["ab"]),
    "reuse_adaptive": (lambda pipe: AdaptiveSchedule(threshold=0.2, max_skip_steps=2), ReuseCache),
}


@pytest.mark.parametrize("setup", list(SETUPS))
@pytest.mark.parametrize("name", ALL)
def test_every_generation_starts_fresh_with_its_own_step_count(name, setup):
    case = CASES[name]
    make_schedule, make_cache = SETUPS[setup]
    pipe, fresh_pipe = case.build(), case.build()
    spy = Spy(backbone_of(pipe))
    helper = helper_for(pipe, make_schedule(pipe), make_cache())

    for generation in SEQUENCE:
        spy.clear()
        out = generate(pipe, case, **generation)

        fresh = helper_for(fresh_pipe, make_schedule(fresh_pipe), make_cache())
        expected = generate(fresh_pipe, case, **generation)
        fresh.disable()

        assert torch.equal(out, expected), generation
        assert helper.schedule.copy == fresh.schedule.copy
        assert len(helper.schedule) == case.steps(generation["steps"])
        if "interrupt_after" not in generation:
            assert spy.computed == sum(helper.schedule.copy) * case.calls_per_step


def test_scheduler_swapped_between_generations():
    """The step grouping and the step count follow the scheduler that the pipeline holds at each generation."""
    pipe = CASES["sd_ddim"].build()
    schedulers = {name: CASES[name].build().scheduler for name in ("sd_ddim", "sd_pndm")}
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))
    for name in ("sd_pndm", "sd_ddim", "sd_pndm"):
        case = CASES[name]
        pipe.scheduler = type(schedulers[name]).from_config(schedulers[name].config)
        out = generate(pipe, case, 6)

        fresh_pipe = case.build()
        fresh = helper_for(fresh_pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))
        assert torch.equal(out, generate(fresh_pipe, case, 6)), name
        assert helper.schedule.copy == fresh.schedule.copy and len(helper.schedule) == case.steps(6)
        assert (helper.step, helper.num_backbone_calls) == (case.steps(6), 1)


def test_backbone_calls_per_step_follow_true_classifier_free_guidance():
    case = CASES["flux"]
    pipe, fresh_pipe = case.build(), case.build()
    spy = Spy(pipe.transformer)
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))

    for steps, guidance, calls in [(6, {}, 1), (6, TRUE_CFG, 2), (5, {}, 1), (4, TRUE_CFG, 2), (1, {}, 1)]:
        spy.clear()
        out = generate(pipe, case, steps, **guidance)

        fresh = helper_for(fresh_pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))
        expected = generate(fresh_pipe, case, steps, **guidance)
        fresh.disable()

        assert torch.equal(out, expected), (steps, guidance)
        assert helper.num_backbone_calls == len(helper.cache_list) == calls
        assert (helper.step, helper.cache_index) == (steps, 0)
        plan = helper.schedule.copy
        assert spy.computed == sum(plan) * calls
        replay(spy.calls, plan, calls, MODES["taylor"])

    # The cache mode of a slot learned during a generation receives the broadcast too.
    generate(pipe, case, 4, **TRUE_CFG)
    helper.set_params(max_order=1, cache_interval=3)
    assert [c.max_order for c in helper.cache_list] == [1, 1]
    assert helper.schedule.cache_interval == 3


@pytest.mark.parametrize("name", ALL)
def test_adaptive_schedule_decides_on_the_latent_of_each_step(name):
    case, steps = CASES[name], 12
    pipe = case.build()
    spy = Spy(backbone_of(pipe))
    schedule = AdaptiveSchedule(threshold=0.2, max_skip_steps=2)
    helper = helper_for(pipe, schedule, ReuseCache())

    generate(pipe, case, steps)

    n = case.steps(steps)
    firsts = spy.calls[:: case.calls_per_step]
    assert len(schedule.prev_latents) == n and len(schedule.mask) == n - schedule.MIN_HISTORY_LENGTH
    assert all(kept is call.latent for kept, call in zip(schedule.prev_latents, firsts))
    plan = schedule.copy
    assert plan[: schedule.MIN_HISTORY_LENGTH + 1] == [1] * (schedule.MIN_HISTORY_LENGTH + 1)
    assert 0 in plan
    assert spy.computed == sum(plan) * case.calls_per_step
    replay(spy.calls, plan, case.calls_per_step, ReuseCache)

    # The next generation clears the histories before its first decision.
    spy.clear()
    generate(pipe, case, 6)
    assert len(schedule.prev_latents) == case.steps(6)
    assert schedule.prev_latents[0] is spy.calls[0].latent


def test_step_is_one_past_the_prediction_that_the_scheduler_receives():
    """`step` advances after the last backbone call of a step, also when the previous generation had more calls."""
    pipes = {name: CASES[name].build() for name in ("flux", "sd_pndm", "sana")}
    seen = []

    def watch(pipe, helper):
        scheduler_step = pipe.scheduler.step

        def step(*args, **kwargs):
            seen.append((helper.step, helper.cache_index))
            return scheduler_step(*args, **kwargs)

        pipe.scheduler.step = step

    for pipe in pipes.values():
        watch(pipe, helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache()))
    runs = [("flux", 5, {}), ("flux", 5, TRUE_CFG), ("flux", 4, {}), ("flux", 1, TRUE_CFG), ("flux", 3, {}),
            ("sd_pndm", 4, {}), ("sd_pndm", 2, {}), ("sana", 4, {})]
    for name, steps, guidance in runs:
        seen.clear()
        generate(pipes[name], CASES[name], steps, **guidance)
        n = CASES[name].steps(steps)
        assert seen == [(k, 0) for k in range(1, n + 1)], (name, steps, guidance)


# --------------------------------------------------------------------------------------------------------------
# What subclasses rely on


class Probe(DiffusersHelper):
    """Computes through its own `_compute_step` (storing nothing) and records every `_reset`."""

    def __init__(self, *args):
        super().__init__(*args)
        self.resets = []
        self.computes = []

    def _reset(self, num_steps):
        self.resets.append(num_steps)
        super()._reset(num_steps)

    def _compute_step(self, latent, *args, **kwargs):
        self.computes.append((latent, args, kwargs))
        return self._unpack_noise_pred(self.backbone_call(*args, **kwargs))


@pytest.mark.parametrize("name", ["flux", "flux_true_cfg", "sd_pndm", "sana"])
def test_compute_step_and_reset_go_through_the_object(name):
    case = CASES[name]
    pipe = case.build()
    references = [generate(pipe, case, steps) for steps in (5, 3)]
    spy = Spy(backbone_of(pipe))
    helper = Probe(PeriodicSchedule(start_step=0, cache_interval=1), ReuseCache(), pipe, backbone_of(pipe))
    helper.enable()

    outputs = [generate(pipe, case, steps) for steps in (5, 3)]

    assert all(torch.equal(o, r) for o, r in zip(outputs, references))
    assert helper.resets == [case.steps(5), case.steps(3)]
    assert len(helper.computes) == len(spy.calls) == spy.computed
    for (latent, args, kwargs), call in zip(helper.computes, spy.calls):
        assert latent is call.latent
        assert len(args) == len(call.args) and all(a is b for a, b in zip(args, call.args))
        assert kwargs.keys() == call.kwargs.keys() and all(kwargs[k] is call.kwargs[k] for k in kwargs)
    # The base stored nothing for the steps that the subclass computed.
    assert all(cache.cache is None for cache in helper.cache_list)


# --------------------------------------------------------------------------------------------------------------
# Output packing


@pytest.fixture
def flux_calls():
    """A FLUX pipeline and the backbone keyword sets of one plain 4-step generation."""
    pipe = tiny_flux_pipeline()
    calls = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, k: calls.append(dict(k)), with_kwargs=True)
    generate(pipe, CASES["flux"], 4)
    handle.remove()
    return pipe, calls


UNSET = object()
OUTPUT_TUPLE, OUTPUT_CLASS = "tuple", "Transformer2DModelOutput"


@pytest.mark.parametrize("computed_asks", [True, False, UNSET], ids=["computed dict", "computed tuple", "computed default"])
@pytest.mark.parametrize("served_asks", [True, False, UNSET], ids=["served dict", "served tuple", "served default"])
def test_served_output_is_packed_as_the_call_asks(flux_calls, computed_asks, served_asks):
    pipe, calls = flux_calls
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())  # plan [1, 1, 0, 1]

    def call(step, return_dict):
        kwargs = dict(calls[step])
        kwargs.pop("return_dict", None)
        if return_dict is not UNSET:
            kwargs["return_dict"] = return_dict
        return pipe.transformer(**kwargs)

    first = call(0, UNSET)  # the backbone's default: its output class
    assert type(first).__name__ == OUTPUT_CLASS
    computed = call(1, computed_asks)
    served = call(2, served_asks)
    assert helper.schedule.copy == [1, 1, 0, 1] and helper.step == 3

    asked = computed_asks if served_asks is UNSET else served_asks
    expected = OUTPUT_TUPLE if asked is False else OUTPUT_CLASS
    assert type(served).__name__ == expected
    assert served[0] is computed[0]  # the reuse mode hands back the stored prediction


# --------------------------------------------------------------------------------------------------------------
# Hooks on the live pipeline


def snapshot(obj):
    return type(obj), dict(vars(obj))


def volatile_keys(pipe, case):
    """Instance attributes that a plain generation itself rebinds."""
    before = dict(vars(pipe))
    generate(pipe, case, 2)
    return {k for k, v in vars(pipe).items() if before.get(k, object()) is not v}


def assert_restored(obj, snap, volatile=()):
    cls, attrs = snap
    assert type(obj) is cls
    assert vars(obj).keys() == attrs.keys()
    assert [k for k, v in attrs.items() if k not in volatile and vars(obj)[k] is not v] == []


@pytest.mark.parametrize("name", ["flux", "sd_pndm", "sana"])
def test_hooks_keep_name_signature_and_wrapped_and_disable_restores(name):
    case, steps = CASES[name], 6
    pipe = case.build()
    backbone = backbone_of(pipe)
    reference = generate(pipe, case, steps)
    volatile = volatile_keys(pipe, case)
    pipe_snap, backbone_snap = snapshot(pipe), snapshot(backbone)
    forward, call = backbone.forward, pipe.__call__

    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    for hooked, original, attr in [(backbone.forward, forward, "forward"), (pipe.__call__, call, "__call__")]:
        assert _toolkit.is_hook(hooked)
        assert hooked.__name__ == attr and hooked.__qualname__ == original.__qualname__
        assert inspect.signature(hooked) == inspect.signature(original)
        assert hooked.__wrapped__ == original
    assert inspect.signature(pipe) == inspect.signature(call)
    assert isinstance(pipe, pipe_snap[0]) and type(pipe).__name__ == pipe_snap[0].__name__
    cached = generate(pipe, case, steps)
    assert not torch.equal(cached, reference)

    helper.disable()
    assert helper.enabled is False
    assert_restored(pipe, pipe_snap, volatile)
    assert_restored(backbone, backbone_snap)
    assert torch.equal(generate(pipe, case, steps), reference)
    assert torch.equal(generate(pipe, case, steps, route="direct"), reference)
    helper.disable()  # disabled already: nothing happens
    assert_restored(backbone, backbone_snap)


def test_enable_twice_installs_once():
    case = CASES["flux"]
    pipe = case.build()
    reference = generate(pipe, case, 6)
    volatile = volatile_keys(pipe, case)
    pipe_snap, backbone_snap = snapshot(pipe), snapshot(pipe.transformer)
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    hooks = vars(pipe)["__call__"], vars(pipe.transformer)["forward"]
    cached = generate(pipe, case, 6)

    helper.enable()
    assert (vars(pipe)["__call__"], vars(pipe.transformer)["forward"]) == hooks
    assert hooks[0] is vars(pipe)["__call__"] and hooks[1] is vars(pipe.transformer)["forward"]
    assert torch.equal(generate(pipe, case, 6), cached)

    helper.disable()
    assert_restored(pipe, pipe_snap, volatile)
    assert_restored(pipe.transformer, backbone_snap)
    assert torch.equal(generate(pipe, case, 6), reference)


class Unhookable:
    """A backbone whose `forward` cannot be replaced on the instance (no instance __dict__)."""

    __slots__ = ()

    def forward(self, *args, **kwargs):
        return args


def test_failed_enable_leaves_the_pipeline_unhooked():
    case = CASES["flux"]
    pipe = case.build()
    reference = generate(pipe, case, 4)
    volatile = volatile_keys(pipe, case)
    pipe_snap = snapshot(pipe)
    helper = DiffusersHelper(PeriodicSchedule(), ReuseCache(), pipe, Unhookable())
    for _ in range(2):
        with pytest.raises(TypeError, match="Unhookable"):
            helper.enable()
        assert helper.enabled is False
        assert_restored(pipe, pipe_snap, volatile)
    assert torch.equal(generate(pipe, case, 4), reference)


@pytest.mark.parametrize("first_off", ["helper", "tap"])
@pytest.mark.parametrize("position", ["tap below", "tap above"])
@pytest.mark.parametrize("attr", ["forward", "__call__"])
def test_stacked_with_another_hook(attr, position, first_off):
    case, steps = CASES["flux"], 6
    pipe = case.build()
    target = pipe.transformer if attr == "forward" else pipe
    reference = generate(pipe, case, steps)
    volatile = volatile_keys(pipe, case)
    snaps = [snapshot(pipe), snapshot(pipe.transformer)]
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    cached = generate(pipe, case, steps)
    helper.disable()
    computed_steps = sum(helper.schedule.copy)

    if position == "tap below":
        tap = Tap(target, attr)
        helper.enable()
    else:
        helper.enable()
        tap = Tap(target, attr)
    # The tap sees the pipeline call, every backbone call from above, the computed ones from below.
    seen = 1 if attr == "__call__" else (steps if position == "tap above" else computed_steps)

    assert torch.equal(generate(pipe, case, steps), cached)
    assert tap.calls == seen

    tap.calls = 0
    if first_off == "helper":
        helper.disable()
        assert torch.equal(generate(pipe, case, steps), reference)
        assert tap.calls == (1 if attr == "__call__" else steps)
        tap.remove()
    else:
        tap.remove()
        assert torch.equal(generate(pipe, case, steps), cached)
        assert tap.calls == 0
        helper.disable()

    assert_restored(pipe, snaps[0], volatile)
    assert_restored(pipe.transformer, snaps[1])
    assert torch.equal(generate(pipe, case, steps), reference)


@pytest.mark.parametrize("attr", ["forward", "__call__"])
def test_enable_again_under_a_hook_installed_over_it(attr):
    """Disabling under another component's hook and enabling again keeps that hook in the call path."""
    case, steps = CASES["flux"], 6
    pipe = case.build()
    target = pipe.transformer if attr == "forward" else pipe
    reference = generate(pipe, case, steps)
    volatile = volatile_keys(pipe, case)
    snaps = [snapshot(pipe), snapshot(pipe.transformer)]
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    cached = generate(pipe, case, steps)
    tap = Tap(target, attr)
    per_generation = 1 if attr == "__call__" else steps

    helper.disable()
    assert torch.equal(generate(pipe, case, steps), reference)
    helper.enable()
    assert helper.enabled is True
    assert tap.on_top  # the other hook stays on top
    tap.args.clear()
    assert torch.equal(generate(pipe, case, steps), cached)
    assert tap.calls == per_generation
    # A generation interrupted and then run in full still starts fresh: the pipeline hook works.
    generate(pipe, case, steps, interrupt_after=1)
    assert torch.equal(generate(pipe, case, steps), cached)
    assert tap.calls == 3 * per_generation - (steps - 2 if attr == "forward" else 0)

    helper.disable()
    tap.remove()
    assert_restored(pipe, snaps[0], volatile)
    assert_restored(pipe.transformer, snaps[1])
    assert torch.equal(generate(pipe, case, steps), reference)


def test_hook_installed_below_while_disabled_runs_on_computed_steps():
    case, steps = CASES["flux"], 6
    pipe = case.build()
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    cached = generate(pipe, case, steps)
    helper.disable()

    tap = Tap(pipe.transformer, "forward")
    helper.enable()
    assert torch.equal(generate(pipe, case, steps), cached)
    assert tap.calls == sum(helper.schedule.copy)
    helper.disable()
    tap.remove()
    assert "forward" not in vars(pipe.transformer)


@pytest.mark.parametrize("name", ["flux", "sd_ddim"])
def test_deepcopy_computes_with_the_copy(name):
    case, steps = CASES[name], 6
    pipe = case.build()
    backbone = backbone_of(pipe)
    pipe.cache_helper = helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    cached = generate(pipe, case, steps)

    twin = copy.deepcopy(pipe)
    twin_backbone, twin_helper = backbone_of(twin), twin.cache_helper
    assert twin_helper is not helper and type(twin) is type(pipe)
    assert owners(twin, "__call__") == [twin_helper] and owners(twin_backbone, "forward") == [twin_helper]
    assert twin_helper.pipe is twin and twin_helper.backbone is twin_backbone
    assert twin_helper.backbone_call.__self__.target is twin_backbone and twin_helper.pipe_call.__self__.target is twin
    assert torch.equal(generate(twin, case, steps), cached)

    spy, twin_spy = Spy(backbone), Spy(twin_backbone)
    with torch.no_grad():
        for p in twin_backbone.parameters():
            p.mul_(1.25)
    twin_out = generate(twin, case, steps)
    assert not torch.equal(twin_out, cached)
    assert spy.calls == [] and twin_spy.computed == sum(twin_helper.schedule.copy)
    assert torch.equal(generate(pipe, case, steps), cached)

    # Disabling the copy leaves the original hooked.
    twin_helper.disable()
    assert "forward" not in vars(twin_backbone) and "__call__" not in vars(twin)
    assert type(twin) is type(pipe).__vk_routed_from__
    assert helper.enabled and _toolkit.is_hook(vars(backbone)["forward"])
    assert torch.equal(generate(pipe, case, steps), cached)


@pytest.mark.parametrize("route", ["direct", "__call__", "velka_model"])
def test_every_call_route_starts_a_generation(route):
    """After an interrupted generation the next one must start at step 0, whichever way the pipeline is called."""
    case = CASES["flux_true_cfg"]
    pipe, fresh_pipe = case.build(), case.build()
    helper = helper_for(pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))
    fresh = helper_for(fresh_pipe, PeriodicSchedule(start_step=1, cache_interval=2), TaylorCache(max_order=2))
    expected = generate(fresh_pipe, case, 8)

    generate(pipe, case, 8, route=route, interrupt_after=2)
    assert helper.step == 3
    out = generate(pipe, case, 8, route=route)
    assert torch.equal(out, expected)
    assert (helper.step, helper.num_backbone_calls) == (8, 2)
    assert fresh.enabled
