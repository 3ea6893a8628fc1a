"""Step plans of the deprecated cachers and their Taylor cache helper."""

from __future__ import annotations

import copy
import functools
import inspect
import types

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sd_pipeline
from tests.fakes import Tap, owners, snapshot as _snapshot, assert_restored as _assert_restored
from velka_pro import _toolkit
from velka_pro.algorithms.caching.mode.series_store import TaylorCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.skip_rank import FIDELITY_SKIP_RANKS
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule
from velka_pro.algorithms.caching.utils import (
    PlanSchedule,
    TaylorCacheHelper,
    create_cyclic_plan,
    create_tuned_plan,
    get_model_backbone,
)

FLUX_RANKS = FIDELITY_SKIP_RANKS["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]


# --------------------------------------------------------------------------------------------------------
# Plans


@pytest.mark.parametrize(
    "num_steps, cache_interval, start_step, plan",
    [
        (10, 2, 2, [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]),
        (8, 3, 0, [1, 0, 0, 1, 0, 0, 1, 1]),
        (6, 1, 0, [1] * 6),
        (3, 2, 5, [1, 1, 1]),  # a start past the end: the plan still covers exactly the run
        (1, 7, 0, [1]),
    ],
)
def test_cyclic_plan_examples(num_steps, cache_interval, start_step, plan):
    assert create_cyclic_plan(num_steps, cache_interval=cache_interval, start_step=start_step) == plan


def test_cyclic_plan_follows_the_periodic_schedule():
    for start in range(0, 5):
        for interval in range(1, 5):
            factory = functools.partial(create_cyclic_plan, cache_interval=interval, start_step=start)
            schedule = PeriodicSchedule(start_step=start, cache_interval=interval)
            for num_steps in range(1, 40):
                schedule.reset(num_steps)
                plan = factory(num_steps)
                assert plan == schedule.schedule[:num_steps]
                assert len(plan) == num_steps and plan[0] == 1


@pytest.mark.parametrize("speed_factor", [0.2, 0.5, 0.75, 1.0])
@pytest.mark.parametrize("num_steps", [1, 8, 28, 50, 77])
def test_tuned_plan_follows_the_automatic_schedule(speed_factor, num_steps):
    schedule = AutoSchedule(
        model_name="FluxPipeline", scheduler_name="FlowMatchEulerDiscreteScheduler", speed_factor=speed_factor
    )
    schedule.reset(num_steps)
    plan = functools.partial(create_tuned_plan, speed_factor=speed_factor, skip_ranks=FLUX_RANKS)(num_steps)
    assert plan == schedule.schedule
    assert len(plan) == num_steps and plan[0] == 1
    if speed_factor == 1.0:
        assert plan == [1] * num_steps


def test_tuned_plan_reads_the_given_ranks():
    # Five base steps, two computed: the first three ranked steps are served.
    assert create_tuned_plan(5, speed_factor=0.5, skip_ranks={4: [2, 1, 3, 0]}) == [1, 0, 0, 0, 1]
    assert create_tuned_plan(5, speed_factor=1, skip_ranks={4: [2, 1, 3, 0]}) == [1] * 5


@pytest.mark.parametrize(
    "fn, kwargs, error, match",
    [
        (create_cyclic_plan, dict(num_steps=0, cache_interval=2, start_step=2), ValueError, "`num_steps`"),
        (create_cyclic_plan, dict(num_steps=True, cache_interval=2, start_step=2), TypeError, "num_steps"),
        (create_cyclic_plan, dict(num_steps=8, cache_interval=0, start_step=2), ValueError, "`cache_interval`"),
        (create_cyclic_plan, dict(num_steps=8, cache_interval=2, start_step=-1), ValueError, "`start_step`"),
        (create_cyclic_plan, dict(num_steps=8, cache_interval=2.0, start_step=2), TypeError, "cache_interval"),
        (create_cyclic_plan, dict(num_steps=8, cache_interval=2, start_step=None), TypeError, "start_step"),
        (create_tuned_plan, dict(num_steps=0, speed_factor=0.5, skip_ranks=FLUX_RANKS), ValueError, "`num_steps`"),
        (create_tuned_plan, dict(num_steps=8.0, speed_factor=0.5, skip_ranks=FLUX_RANKS), TypeError, "num_steps"),
        (create_tuned_plan, dict(num_steps=8, speed_factor="0.5", skip_ranks=FLUX_RANKS), TypeError, "speed_factor"),
        (create_tuned_plan, dict(num_steps=8, speed_factor=0.0, skip_ranks=FLUX_RANKS), ValueError, "speed_factor"),
        (create_tuned_plan, dict(num_steps=8, speed_factor=1.5, skip_ranks=FLUX_RANKS), ValueError, "speed_factor"),
        (create_tuned_plan, dict(num_steps=8, speed_factor=0.5, skip_ranks={}), ValueError, "`skip_ranks`"),
        (create_tuned_plan, dict(num_steps=8, speed_factor=0.5, skip_ranks=[[1, 2]]), TypeError, "skip_ranks"),
    ],
)
def test_plan_errors(fn, kwargs, error, match):
    with pytest.raises(error, match=match):
        fn(**kwargs)


def test_plan_schedule_normalises_the_factory_plan():
    schedule = PlanSchedule(lambda n: [False, None, "x", 0.0, [], (1,), True][:n])
    schedule.reset(7)
    # Flags become 0/1; the first step computes whatever the factory says.
    assert schedule.schedule == [1, 0, 1, 0, 0, 1, 1] and schedule[1] == 0
    before = schedule.schedule
    with pytest.raises(ValueError, match="^The step plan for 4 steps holds 3 flags"):
        PlanSchedule(lambda n: [1] * (n - 1)).reset(4)
    with pytest.raises(TypeError, match="plan_factory"):
        PlanSchedule([1, 0])
    assert schedule.schedule is before


# --------------------------------------------------------------------------------------------------------
# TaylorCacheHelper on a stub pipeline: the backbone's output grows linearly with the step index, so once two
# steps are computed a Taylor expansion of any order extrapolates the served steps exactly, at the right step
# distances.


class LinearBackbone(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, hidden_states, timestep=None, return_dict=False):
        self.calls += 1
        return (hidden_states + 3.0 * timestep + 1.0,)


class StubPipe:
    """Calls its backbone `calls_per_step` times per step (separate guidance passes), each on its own latent."""

    def __init__(self, calls_per_step=1):
        self.backbone = LinearBackbone()
        self.scheduler = types.SimpleNamespace(timesteps=torch.arange(4.0), _step_index=None)
        self.calls_per_step = calls_per_step

    def __call__(self, num_inference_steps=4):
        self.scheduler.timesteps = torch.arange(float(num_inference_steps))
        outputs = []
        for i, t in enumerate(self.scheduler.timesteps):
            self.scheduler._step_index = i
            for j in range(self.calls_per_step):
                outputs.append(self.backbone(torch.full((2,), 100.0 * j), timestep=t)[0])
        return outputs


@pytest.mark.parametrize("calls_per_step", [1, 2])
@pytest.mark.parametrize("max_order", [1, 2, 4])
@pytest.mark.parametrize("interval, start, num_steps", [(2, 2, 12), (3, 2, 10), (4, 3, 9)])
def test_served_steps_are_taylor_extrapolations_of_the_computed_ones(
    calls_per_step, max_order, interval, start, num_steps
):
    pipe = StubPipe(calls_per_step)
    reference = pipe(num_steps)
    factory = functools.partial(create_cyclic_plan, cache_interval=interval, start_step=start)
    helper = TaylorCacheHelper(pipe, pipe.backbone, factory, max_order)
    helper.enable()
    for generation in range(2):  # a second generation starts over
        pipe.backbone.calls = 0
        outputs = pipe.__call__(num_steps)
        plan = factory(num_steps)
        assert helper.schedule.schedule == plan
        assert pipe.backbone.calls == calls_per_step * sum(plan)
        for out, ref in zip(outputs, reference, strict=True):
            torch.testing.assert_close(out, ref, rtol=0, atol=1e-5)
            assert torch.isfinite(out).all()


def test_helper_follows_the_step_count_and_changed_settings():
    pipe = StubPipe()
    factory = functools.partial(create_cyclic_plan, cache_interval=3, start_step=1)
    helper = TaylorCacheHelper(pipe, pipe.backbone, factory, 1)
    helper.enable()
    pipe.__call__(8)
    assert helper.schedule.schedule == factory(8)
    factory.keywords["cache_interval"] = 2  # read at the next generation
    pipe.backbone.calls = 0
    pipe.__call__(11)
    assert helper.schedule.schedule == create_cyclic_plan(11, cache_interval=2, start_step=1)
    assert pipe.backbone.calls == sum(helper.schedule.schedule)


def test_constructor():
    pipe = StubPipe()
    factory = functools.partial(create_cyclic_plan, cache_interval=2, start_step=2)
    before = dict(vars(pipe)), dict(vars(pipe.backbone))
    helper = TaylorCacheHelper(pipe, pipe.backbone, factory, 3)
    assert helper.plan_factory is factory and helper.pipe is pipe
    assert isinstance(helper.cache_list[0], TaylorCache) and helper.cache_list[0].max_order == 3
    assert helper.schedule.schedule == factory(50) and not helper.enabled
    assert (dict(vars(pipe)), dict(vars(pipe.backbone))) == before  # nothing installed
    assert list(inspect.signature(TaylorCacheHelper).parameters) == ["model", "backbone", "plan_factory", "max_order"]


@pytest.mark.parametrize(
    "factory, max_order, error, match",
    [
        (functools.partial(create_cyclic_plan, cache_interval=2, start_step=2), 0, ValueError, "`max_order`"),
        (functools.partial(create_cyclic_plan, cache_interval=2, start_step=2), 5, ValueError, "`max_order`"),
        (functools.partial(create_cyclic_plan, cache_interval=2, start_step=2), 2.0, TypeError, "max_order"),
        # Settings that cannot make a plan fail when the helper is built, not in the middle of a generation.
        (functools.partial(create_cyclic_plan, cache_interval=0, start_step=2), 1, ValueError, "`cache_interval`"),
        (functools.partial(create_tuned_plan, speed_factor=0.0, skip_ranks=FLUX_RANKS), 1, ValueError, "speed_factor"),
        ("not callable", 1, TypeError, "plan_factory"),
    ],
)
def test_constructor_errors(factory, max_order, error, match):
    pipe = StubPipe()
    with pytest.raises(error, match=match):
        TaylorCacheHelper(pipe, pipe.backbone, factory, max_order)


# --------------------------------------------------------------------------------------------------------
# TaylorCacheHelper on tiny real pipelines


def _generate(pipe, steps=6, direct=False):
    call = pipe if direct else pipe.__call__
    return call(PROMPTS[0], num_inference_steps=steps, output_type="latent", generator=make_generator(0))[0]


class ComputeCounter:
    """Counts the backbone's real computations: its first layer runs only when the backbone does."""

    def __init__(self, backbone):
        first = backbone.x_embedder if hasattr(backbone, "x_embedder") else backbone.conv_in
        self.calls = 0
        self.handle = first.register_forward_hook(self._count)

    def _count(self, *_):
        self.calls += 1


PIPELINES = [pytest.param(tiny_flux_pipeline, 6, id="flux"), pytest.param(tiny_sd_pipeline, 7, id="sd")]


@pytest.mark.parametrize("build, calls_per_run", PIPELINES)  # SD with PNDM: one backbone call more than steps
@pytest.mark.parametrize(
    "factory",
    [
        functools.partial(create_cyclic_plan, cache_interval=1, start_step=0),
        functools.partial(create_cyclic_plan, cache_interval=3, start_step=1),
        functools.partial(create_tuned_plan, speed_factor=1.0, skip_ranks=FLUX_RANKS),
        functools.partial(create_tuned_plan, speed_factor=0.4, skip_ranks=FLUX_RANKS),
    ],
    ids=["every step", "interval 3", "tuned 1.0", "tuned 0.4"],
)
def test_pipelines_compute_the_planned_steps(build, calls_per_run, factory):
    pipe = build()
    reference = _generate(pipe)
    backbone = get_model_backbone(pipe)
    helper = TaylorCacheHelper(pipe, backbone, factory, 2)
    helper.enable()
    counter = ComputeCounter(backbone)
    out = _generate(pipe)
    plan = factory(calls_per_run)
    assert helper.schedule.schedule == plan
    assert counter.calls == sum(plan)
    if all(plan):
        assert torch.equal(out, reference)
    else:
        assert torch.isfinite(out).all() and not torch.equal(out, reference)


# The hook battery.


@pytest.fixture
def treated_flux():
    """A tiny FLUX pipeline, its untreated output, its state before treatment and its helper (not enabled)."""
    pipe = tiny_flux_pipeline()
    reference = _generate(pipe)
    snapshot = _snapshot(pipe, pipe.transformer)
    factory = functools.partial(create_cyclic_plan, cache_interval=3, start_step=1)
    helper = TaylorCacheHelper(pipe, pipe.transformer, factory, 2)
    return pipe, reference, snapshot, helper


def test_disable_restores_output_and_dict(treated_flux):
    pipe, reference, snapshot, helper = treated_flux
    helper.enable()
    helper.enable()  # enabling twice installs nothing more
    assert owners(pipe.transformer, "forward") == [helper]
    cached = _generate(pipe, direct=True)  # a direct call reaches the hook as well
    assert not torch.equal(cached, reference) and helper.step > 0
    helper.disable()
    _assert_restored(snapshot)
    assert torch.equal(_generate(pipe), reference)
    assert torch.equal(_generate(pipe, direct=True), reference)


def test_hooks_keep_names_and_signatures(treated_flux):
    pipe, _, _, helper = treated_flux
    originals = {"call": pipe.__call__, "forward": pipe.transformer.forward}
    call_signature = inspect.signature(pipe)
    helper.enable()
    for hook, original in [(pipe.__call__, originals["call"]), (pipe.transformer.forward, originals["forward"])]:
        assert _toolkit.is_hook(hook)
        assert (hook.__name__, hook.__qualname__, hook.__doc__) == (
            original.__name__, original.__qualname__, original.__doc__)
        assert inspect.signature(hook) == inspect.signature(original)
        assert hook.__wrapped__ == original
    assert inspect.signature(pipe) == call_signature
    assert type(pipe).__name__ == "FluxPipeline"


@pytest.mark.parametrize("order", ["tap below", "tap above"])
def test_hooks_nest_with_another_component(treated_flux, order):
    pipe, reference, snapshot, helper = treated_flux
    if order == "tap below":
        taps = [Tap(pipe.transformer, "forward"), Tap(pipe, "__call__")]
        helper.enable()
    else:
        helper.enable()
        taps = [Tap(pipe.transformer, "forward"), Tap(pipe, "__call__")]
    counter = ComputeCounter(pipe.transformer)
    _generate(pipe)
    plan = helper.schedule.schedule
    assert counter.calls == sum(plan) and taps[1].calls == 1
    # Below the helper the tap sees computed steps only; above it, every step.
    assert taps[0].calls == (sum(plan) if order == "tap below" else len(plan))
    helper.disable()
    assert torch.equal(_generate(pipe), reference) and taps[1].calls == 2  # the taps still run
    for tap in taps:
        tap.remove()
    _assert_restored(snapshot)
    assert torch.equal(_generate(pipe), reference)


def test_deepcopy_computes_with_the_copy(treated_flux):
    pipe, _, _, helper = treated_flux
    helper.plan_factory.keywords.update(cache_interval=1, start_step=0)  # every step computed: exact outputs
    pipe.cache_helper = helper
    helper.enable()
    twin = copy.deepcopy(pipe)
    with torch.no_grad():
        twin.transformer.proj_out.weight.mul_(0.5)
    expected = copy.deepcopy(twin)
    expected.cache_helper.disable()
    out_twin = _generate(twin)
    assert torch.equal(out_twin, _generate(expected))
    assert twin.cache_helper.step > 0 and helper.step == 0  # the copy's hooks drive the copy's helper
    assert not torch.equal(out_twin, _generate(pipe))
