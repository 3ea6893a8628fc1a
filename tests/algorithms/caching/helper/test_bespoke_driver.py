"""CustomHelper on a denoising loop written by hand and on a tiny FLUX pipeline."""

from __future__ import annotations

import copy
import inspect

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from tests.fakes import Tap, assert_restored, owners, snapshot
from velka_pro import _toolkit
from velka_pro.algorithms.caching.helper.bespoke_driver import CustomHelper
from velka_pro.algorithms.caching.helper.cache_helper import CacheHelper
from velka_pro.algorithms.caching.helper.factory import create_cache_helper
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule

STEP_KEY = "num_inference_steps"


class FixedSchedule(CacheSchedule):
    """Flags from `plan`, padded with compute steps; logs its resets and per-step hooks."""

    def __init__(self, plan=(), log=None):
        super().__init__()
        self.plan = list(plan)
        self.log = [] if log is None else log
        self.latents = []

    def rescale(self, num_steps, **kwargs):
        self.log.append(("rescale", num_steps))
        self.schedule = (self.plan + [1] * num_steps)[:num_steps]

    def adapt_before_step(self, step, latent=None, **kwargs):
        self.log.append(("before", step))
        self.latents.append(latent)

    def adapt_after_step(self, step, noise_pred, latent=None, **kwargs):
        self.log.append(("after", step))


class SpyCache(ReuseCache):
    """A reuse cache that logs its calls; deep copies share the log and take the next index."""

    def __init__(self, log=None, family=None):
        super().__init__()
        self.log = [] if log is None else log
        self.family = [] if family is None else family
        self.index = len(self.family)
        self.family.append(self)
        self.calls = []

    def __deepcopy__(self, memo):
        return type(self)(self.log, self.family)

    def put(self, noise_pred, **kwargs):
        self.log.append(("put", self.index, kwargs["step"]))
        self.calls.append(("put", noise_pred, kwargs))
        super().put(noise_pred, **kwargs)

    def get(self, **kwargs):
        self.log.append(("get", self.index, kwargs["step"]))
        self.calls.append(("get", None, kwargs))
        return super().get(**kwargs)

    def reset(self):
        self.log.append(("reset", self.index))
        super().reset()


class Denoiser(torch.nn.Module):
    """A one-weight backbone that counts its runs; `tuple_output` returns (prediction, extra)."""

    def __init__(self, log=None, tuple_output=False):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.tensor(0.5), requires_grad=False)
        self.log = log
        self.tuple_output = tuple_output
        self.runs = 0
        self.fail_at = None

    def forward(self, hidden_states, timestep):
        """Predict the noise."""
        self.runs += 1
        if self.runs == self.fail_at:
            raise RuntimeError("interrupted")
        if self.log is not None:
            self.log.append(("backbone",))
        out = hidden_states * self.weight + timestep
        return (out, out * 0) if self.tuple_output else out


class HandPipeline:
    """A denoising loop written by hand, with `calls_per_step` backbone passes per step."""

    def __init__(self, backbone, calls_per_step=1):
        self.backbone = backbone
        self.calls_per_step = calls_per_step
        self.outputs = []

    def __call__(self, latent, num_inference_steps=4):
        """Generate."""
        for i in range(num_inference_steps):
            t = torch.tensor(1.0 - i / num_inference_steps)
            preds = []
            for k in range(self.calls_per_step):
                out = self.backbone(latent + k, t)
                self.outputs.append(out)
                preds.append(out[0] if isinstance(out, tuple) else out)
            latent = latent - 0.1 * sum(preds)
        return latent


class Replay:
    """Reference backbone: on a step flagged 0, pass k of the step returns pass k's last computed output."""

    def __init__(self, backbone, plan, calls_per_step):
        self.backbone, self.plan, self.calls = backbone, plan, calls_per_step
        self.count = 0
        self.last = {}

    def __call__(self, *args):
        step, k = divmod(self.count, self.calls)
        self.count += 1
        if self.plan[step]:
            out = self.backbone.forward(*args)
            self.last[k] = out[0] if isinstance(out, tuple) else out
        return (self.last[k],) if self.backbone.tuple_output else self.last[k]


X = torch.tensor([1.0, -2.0, 0.5])


@pytest.fixture
def hand():
    """An unconfigured helper with a logging schedule and cache, a backbone and a one-pass pipeline."""
    log = []
    backbone = Denoiser(log)
    return CustomHelper(FixedSchedule((), log), SpyCache(log)), backbone, HandPipeline(backbone), log


def configure(helper, backbone, pipe, calls=1):
    helper.configure(backbone, "forward", pipe, "__call__", STEP_KEY, calls)


# ---------------------------------------------------------------------------------------------------------------
# Construction and configuration


def test_new_helper_is_unconfigured_and_enable_does_nothing(hand):
    helper, backbone, pipe, _ = hand
    assert isinstance(helper, CacheHelper)
    assert list(vars(helper)) == ["schedule", "cache", "configured", "enabled", "pipe_num_steps"]
    assert (helper.configured, helper.enabled, helper.pipe_num_steps) == (False, False, 1)
    snap = snapshot(pipe, backbone)
    helper.enable()
    helper.disable()
    assert helper.enabled is False and not hasattr(helper, "step")
    assert_restored(snap)

    schedule, cache = PeriodicSchedule(), ReuseCache()
    built = create_cache_helper(pipe, schedule, cache, True)
    assert type(built) is CustomHelper and built.schedule is schedule and built.cache is cache
    assert (built.configured, built.enabled, built.pipe_num_steps) == (False, False, 1)


def test_configure_installs_both_hooks(hand):
    helper, backbone, pipe, _ = hand
    own_call = pipe.__call__
    configure(helper, backbone, pipe, 2)
    assert (helper.configured, helper.enabled) == (True, True)
    assert helper.pipe is pipe and helper.pipe_call_method == "__call__" and helper.step_argument == STEP_KEY
    # The helper computes through what its hook sits on.
    assert helper.pipe_call == _toolkit.hook_chain(pipe, "__call__")[0].call_below
    assert helper.num_backbone_calls == 2 and len(helper.cache_list) == 2 and helper.cache_list[0] is helper.cache
    assert (helper.step, helper.cache_index) == (0, 0)
    assert _toolkit.is_hook(vars(pipe)["__call__"]) and _toolkit.is_hook(vars(backbone)["forward"])


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"backbone_call_method": None}, TypeError, "`backbone_call_method` must be of type str, not NoneType"),
        ({"pipe_call_method": b"__call__"}, TypeError, "`pipe_call_method` must be of type str, not bytes"),
        ({"step_argument": None}, TypeError, "`step_argument` must be of type str, not NoneType"),
        ({"num_backbone_calls_per_step": True}, TypeError, "`num_backbone_calls_per_step` must be of type int, not bool"),
        ({"num_backbone_calls_per_step": 2.0}, TypeError, "`num_backbone_calls_per_step` must be of type int, not float"),
        ({"num_backbone_calls_per_step": 0}, ValueError, "^The parameter `num_backbone_calls_per_step` must be at least 1.(\n|$)"),
        ({"num_backbone_calls_per_step": -3}, ValueError, "`num_backbone_calls_per_step` must be at least 1"),
        ({"pipe_call_method": "generate"}, AttributeError, "generate"),
        ({"backbone_call_method": "predict"}, AttributeError, "predict"),
    ],
)
@pytest.mark.parametrize("configured", [False, True])
def test_refused_configure_changes_nothing(hand, change, error, message, configured):
    helper, backbone, pipe, _ = hand
    if configured:
        configure(helper, backbone, pipe)
    before = dict(vars(helper))
    snap = snapshot(pipe, backbone)
    args = dict(backbone=backbone, backbone_call_method="forward", pipe=pipe, pipe_call_method="__call__",
                step_argument=STEP_KEY, num_backbone_calls_per_step=1) | change
    with pytest.raises(error, match=message):
        helper.configure(**args)
    assert vars(helper) == before
    assert_restored(snap)
    if configured:  # still working
        pipe.__call__(X, num_inference_steps=2)
        assert helper.step == 2


class Unhookable:
    """A backbone that passes every check of `configure` but cannot carry a hook (no instance attributes)."""

    __slots__ = ()

    def forward(self, latent, t):
        return latent


@pytest.mark.parametrize("first_disabled", [False, True])
def test_configure_that_fails_while_hooking_leaves_the_helper_as_it_was(hand, first_disabled):
    helper, backbone, pipe, _ = hand
    configure(helper, backbone, pipe)
    if first_disabled:
        helper.disable()
    before = {key: hooked_as(value) for key, value in vars(helper).items()}
    chains = (owners(pipe, "__call__"), owners(backbone, "forward"))
    with pytest.raises(TypeError):
        configure(helper, Unhookable(), pipe)
    assert {key: hooked_as(value) for key, value in vars(helper).items()} == before
    # An enabled helper is hooked again, in the same places, and caches as before.
    assert (owners(pipe, "__call__"), owners(backbone, "forward")) == chains
    pipe.__call__(X, num_inference_steps=2)
    assert helper.step == (0 if first_disabled else 2)


def hooked_as(value):
    """A hook record (or a method bound to one) by what it hooks, whether it is in place; anything else as is.
    Hooks that come off and go back on are new records doing the same."""
    record = getattr(value, "__self__", value)
    if type(record).__name__ != "HookRecord":
        return value
    return (record.target, record.name, record.owner, record.method, record.active, value is not record)


@pytest.mark.parametrize("first_disabled", [False, True])
def test_configure_again_starts_afresh(hand, first_disabled):
    helper, backbone, pipe, _ = hand
    snap = snapshot(pipe, backbone)
    reference = HandPipeline(Denoiser(), 2)(X, num_inference_steps=3)
    configure(helper, backbone, pipe)
    if first_disabled:
        helper.disable()
    pipe.calls_per_step = 2
    configure(helper, backbone, pipe, 2)  # reads the pipeline's own method, not the hook
    assert not _toolkit.is_hook(helper.pipe_call) and not _toolkit.is_hook(helper.backbone_call)
    assert helper.num_backbone_calls == 2 and len(helper.cache_list) == 2
    assert torch.equal(pipe.__call__(X, num_inference_steps=3), reference)
    assert (helper.step, helper.cache_index, backbone.runs) == (3, 0, 6)
    helper.disable()
    assert_restored(snap)


# ---------------------------------------------------------------------------------------------------------------
# The per-step loop


def test_two_passes_per_step_call_by_call():
    log = []
    helper = CustomHelper(FixedSchedule([1, 0, 1], log), SpyCache(log))
    backbone = Denoiser(log)
    pipe = HandPipeline(backbone, calls_per_step=2)
    configure(helper, backbone, pipe, 2)
    log.clear()

    pipe.__call__(X, num_inference_steps=3)
    assert log == [
        ("rescale", 1), ("reset", 0), ("reset", 1),  # generation call
        ("rescale", 3), ("reset", 0), ("reset", 1),  # call 1: 3 steps, not 1
        ("before", 0), ("backbone",), ("put", 0, 0), ("after", 0),
        ("backbone",), ("put", 1, 0),  # call 2
        ("before", 1), ("get", 0, 1), ("after", 1),  # call 3
        ("get", 1, 1),  # call 4
        ("before", 2), ("backbone",), ("put", 0, 2), ("after", 2),  # call 5
        ("backbone",), ("put", 1, 2),  # call 6
    ]  # fmt: skip
    assert (helper.step, helper.cache_index, helper.pipe_num_steps, backbone.runs) == (3, 0, 3, 4)
    out = pipe.outputs
    assert out[2] is out[0] and out[3] is out[1]  # each pass is served from its own cache mode

    kind, noise_pred, kwargs = helper.cache_list[1].calls[0]
    assert kind == "put" and noise_pred is out[1]
    assert list(kwargs) == ["step", "schedule", "latent"] and kwargs["schedule"] == [1, 0, 1]
    assert kwargs["schedule"] is not helper.schedule.schedule and torch.equal(kwargs["latent"], X + 1)
    _, _, kwargs = helper.cache_list[0].calls[1]
    assert list(kwargs) == ["step", "latent", "schedule"] and kwargs["schedule"] == [1, 0, 1]

    # A seventh call without a new generation call finds the counter past the end and starts over.
    log.clear()
    backbone(X, torch.tensor(0.0))
    assert log[:3] == [("rescale", 3), ("reset", 0), ("reset", 1)]
    assert (helper.step, helper.cache_index) == (0, 1)


@pytest.mark.parametrize("calls_per_step", [1, 2])
@pytest.mark.parametrize("tuple_output", [False, True])
@pytest.mark.parametrize("start_step, interval", [(0, 1), (1, 2), (2, 3)])
def test_loop_serves_the_planned_steps(calls_per_step, tuple_output, start_step, interval):
    schedule = PeriodicSchedule(start_step=start_step, cache_interval=interval)
    helper = CustomHelper(schedule, ReuseCache())
    backbone = Denoiser(tuple_output=tuple_output)
    pipe = HandPipeline(backbone, calls_per_step)
    configure(helper, backbone, pipe, calls_per_step)

    out = pipe.__call__(X, num_inference_steps=7)
    plan = schedule.copy
    reference_backbone = Denoiser(tuple_output=tuple_output)
    expected = HandPipeline(Replay(reference_backbone, plan, calls_per_step), calls_per_step)(X, num_inference_steps=7)
    assert torch.equal(out, expected)
    assert backbone.runs == sum(plan) * calls_per_step
    assert (helper.step, helper.cache_index) == (7, 0)
    if interval == 1:
        assert torch.equal(out, HandPipeline(Denoiser(tuple_output=tuple_output), calls_per_step)(X, num_inference_steps=7))


@pytest.mark.parametrize("tuple_output", [False, True])
def test_output_form_follows_the_backbone(tuple_output):
    helper = CustomHelper(FixedSchedule([1, 0]), ReuseCache())
    backbone = Denoiser(tuple_output=tuple_output)
    pipe = HandPipeline(backbone)
    configure(helper, backbone, pipe)
    pipe.__call__(X, num_inference_steps=2)
    computed, served = pipe.outputs
    stored = helper.cache_list[0].cache
    if tuple_output:
        assert type(computed) is tuple and len(computed) == 1 and computed[0] is stored
        assert type(served) is tuple and len(served) == 1 and served[0] is stored
    else:
        assert computed is stored and served is stored
    assert helper.return_tuple is tuple_output


def test_every_generation_starts_at_step_zero():
    log = []
    helper = CustomHelper(FixedSchedule((), log), SpyCache(log))
    backbone = Denoiser(log)
    pipe = HandPipeline(backbone, calls_per_step=2)
    configure(helper, backbone, pipe, 2)

    backbone.fail_at = 3  # the generation stops at the first pass of step 1
    with pytest.raises(RuntimeError, match="interrupted"):
        pipe.__call__(X, num_inference_steps=5)
    assert (helper.step, helper.cache_index, helper.schedule.num_steps) == (1, 0, 5)
    backbone.fail_at = None
    backbone(X, torch.tensor(0.0))  # an odd number of passes leaves the index at 1
    assert (helper.step, helper.cache_index) == (1, 1)

    log.clear()
    pipe.__call__(X, num_inference_steps=3)
    assert log[:6] == [("rescale", 1), ("reset", 0), ("reset", 1), ("rescale", 3), ("reset", 0), ("reset", 1)]
    assert log[6] == ("before", 0)
    assert (helper.step, helper.cache_index, helper.schedule.num_steps) == (3, 0, 3)

    log.clear()
    pipe.__call__(X, num_inference_steps=1)  # the call's reset already has one step: no second reset
    assert [e for e in log if e[0] == "rescale"] == [("rescale", 1)]
    assert (helper.step, helper.cache_index) == (1, 0)


@pytest.mark.parametrize("call", [lambda p: p.__call__(X), lambda p: p.__call__(X, 3), lambda p: p(X, steps=3)])
def test_generation_call_without_the_step_keyword_changes_nothing(hand, call):
    helper, backbone, pipe, log = hand
    configure(helper, backbone, pipe)
    pipe.__call__(X, num_inference_steps=3)
    before = dict(vars(helper))
    stored, plan, runs, count = helper.cache_list[0].cache, helper.schedule.copy, backbone.runs, len(log)
    with pytest.raises(ValueError, match=r"^The argument num_inference_steps was not found in the kwargs of the pipe call\.(\n|$)"):
        call(pipe)
    assert vars(helper) == before
    assert helper.cache_list[0].cache is stored and helper.schedule.copy == plan
    assert backbone.runs == runs and len(log) == count


def test_a_step_count_of_any_integral_kind_is_taken_as_an_int(hand):
    import numpy as np

    helper, backbone, pipe, log = hand
    configure(helper, backbone, pipe)
    reference = pipe.__call__(X, num_inference_steps=3)
    for steps in (np.int64(3), torch.tensor(3)):
        assert torch.equal(pipe.__call__(X, num_inference_steps=steps), reference)
        assert type(helper.pipe_num_steps) is int and helper.pipe_num_steps == 3
    runs = backbone.runs
    with pytest.raises(ValueError, match=r"^The argument `num_inference_steps` must be an integer from 0 to "):
        pipe.__call__(X, num_inference_steps=10**20)
    assert backbone.runs == runs


@pytest.mark.parametrize("value, got", [(True, "bool"), (3.0, "float"), ("3", "str"), (None, None)])
def test_step_count_must_be_an_int(hand, value, got):
    helper, backbone, pipe, log = hand
    configure(helper, backbone, pipe)
    pipe.__call__(X, num_inference_steps=3)
    helper.pipe_num_steps = value
    before = dict(vars(helper))
    count = len(log)
    # A count of None passes `_get_num_steps`; the schedule then refuses it.
    message = f"`_get_num_steps` must be of type int, not {got}" if got else "`num_steps` must be of type int"
    with pytest.raises(TypeError, match=message):
        backbone(X, torch.tensor(0.0))
    assert vars(helper) == before and len(log) == count


@pytest.mark.parametrize(
    "call, latent",
    [
        (lambda m: m(X, torch.tensor(0.0)), X),
        (lambda m: m(hidden_states=X, timestep=torch.tensor(0.0)), X),
        (lambda m: m.forward(timestep=torch.tensor(0.0)), None),
    ],
)
def test_latent_of_a_backbone_call(call, latent):
    class Keywords(Denoiser):
        def forward(self, hidden_states=None, timestep=None):
            return timestep * 2 if hidden_states is None else super().forward(hidden_states, timestep)

    schedule = FixedSchedule()
    helper = CustomHelper(schedule, SpyCache())
    backbone = Keywords()
    configure(helper, backbone, HandPipeline(backbone))
    call(backbone)
    seen = helper.cache_list[0].calls[0][2]["latent"]
    assert schedule.latents == [seen]
    if latent is None:
        assert type(seen) is torch.Tensor and seen.numel() == 0
    else:
        assert seen is latent


def test_enable_and_disable_are_idempotent(hand):
    helper, backbone, pipe, log = hand
    snap = snapshot(pipe, backbone)
    configure(helper, backbone, pipe)
    hooks = vars(pipe)["__call__"], vars(backbone)["forward"]
    helper.enable()
    assert (vars(pipe)["__call__"], vars(backbone)["forward"]) == hooks

    helper.disable()
    helper.disable()
    assert helper.enabled is False
    assert_restored(snap)
    state = dict(vars(helper))
    log.clear()
    pipe.__call__(X, num_inference_steps=5)  # reaches the pipeline and backbone directly: nothing counted
    assert vars(helper) == state and log == [("backbone",)] * 5

    helper.enable()
    pipe.__call__(X, num_inference_steps=5)
    assert helper.step == 5 and helper.pipe_num_steps == 5


# ---------------------------------------------------------------------------------------------------------------
# Hooks on a hand-written pipeline and on a tiny FLUX pipeline


def hand_setup():
    backbone = Denoiser()
    pipe = HandPipeline(backbone)
    return pipe, backbone, lambda p, n=6: p.__call__(X, num_inference_steps=n)


def flux_setup():
    pipe = tiny_flux_pipeline()

    def run(p, n=6):
        return p.__call__(PROMPTS[0], num_inference_steps=n, generator=make_generator(0), output_type="pt").images

    return pipe, pipe.transformer, run


SETUPS = [pytest.param(hand_setup, id="hand"), pytest.param(flux_setup, id="flux")]


def backbone_of(pipe):
    return pipe.transformer if hasattr(pipe, "transformer") else pipe.backbone


def treat(pipe, schedule=None, attach=False):
    if schedule is None:
        schedule = PeriodicSchedule(start_step=1, cache_interval=2)
    helper = CustomHelper(schedule, ReuseCache())
    helper.configure(backbone_of(pipe), "forward", pipe, "__call__", STEP_KEY)
    if attach:  # as a caching algorithm leaves it
        pipe.cache_helper = helper
    return helper


@pytest.mark.parametrize("setup", SETUPS)
def test_disable_restores_output_and_attributes(setup):
    pipe, backbone, run = setup()
    reference = run(pipe)
    snap = snapshot(pipe, backbone)
    below = Tap(backbone, "forward")  # counts the backbone's real runs
    helper = CustomHelper(PeriodicSchedule(start_step=1, cache_interval=2), ReuseCache())
    helper.configure(backbone, "forward", pipe, "__call__", STEP_KEY)
    cached = run(pipe)
    assert below.calls == sum(helper.schedule.copy) == 4  # steps 0, 1, 3, 5 of 6
    assert not torch.equal(cached, reference)
    assert torch.equal(run(pipe), cached)  # a second generation repeats the first

    helper.disable()
    assert torch.equal(run(pipe), reference)
    below.remove()
    assert_restored(snap)


@pytest.mark.parametrize("setup", SETUPS)
def test_all_compute_plan_reproduces_the_pipeline(setup):
    pipe, backbone, run = setup()
    reference = run(pipe, 5)
    helper = treat(pipe, PeriodicSchedule(start_step=0, cache_interval=1))
    assert torch.equal(run(pipe, 5), reference)
    assert helper.step == 5


@pytest.mark.parametrize("setup", SETUPS)
def test_hooks_keep_names_and_signatures(setup):
    pipe, backbone, run = setup()
    own_call, own_forward = pipe.__call__, backbone.forward
    helper = treat(pipe)
    for hook, own in ((pipe.__call__, own_call), (backbone.forward, own_forward)):
        assert _toolkit.is_hook(hook)
        assert (hook.__name__, hook.__qualname__, hook.__doc__) == (own.__name__, own.__qualname__, own.__doc__)
        assert inspect.signature(hook) == inspect.signature(own)
    assert inspect.signature(pipe) == inspect.signature(own_call)
    assert isinstance(pipe, type(own_call.__self__))
    run(lambda *a, **k: pipe(*a, **k), 3)  # calling the object itself goes through the hook too
    assert (helper.pipe_num_steps, helper.step) == (3, 3)


@pytest.mark.parametrize("setup", SETUPS)
def test_hooks_nest_with_another_components_hooks(setup):
    pipe, backbone, run = setup()
    reference = run(pipe)
    snap = snapshot(pipe, backbone)
    helper = treat(pipe)
    cached = run(pipe)

    # Installed on top: runs on every backbone call, served or not, around the helper's hook.
    top_forward, top_call = Tap(backbone, "forward"), Tap(pipe, "__call__")
    assert torch.equal(run(pipe), cached)
    assert (top_forward.calls, top_call.calls, helper.step) == (6, 1, 6)

    helper.disable()  # the hooks on top stay; the helper's own come out of the chains
    assert _toolkit.is_hook(vars(backbone)["forward"]) and top_forward.on_top
    assert torch.equal(run(pipe), reference)
    assert (top_forward.calls, top_call.calls, helper.step) == (12, 2, 6)

    helper.enable()  # back in its own place: the other hooks stay on top
    assert top_forward.on_top and top_call.on_top
    assert torch.equal(run(pipe), cached)
    assert (top_forward.calls, top_call.calls, helper.step) == (18, 3, 6)

    helper.disable()
    assert top_forward.remove() and top_call.remove()
    assert torch.equal(run(pipe), reference)
    assert_restored(snap)


def test_hook_below_sees_only_computed_steps_and_offsets():
    pipe, backbone, run = hand_setup()
    below = Tap(backbone, "forward", offset=1.0)
    helper = treat(pipe, FixedSchedule([1, 0, 0, 1]))
    run(pipe, 4)
    assert below.calls == 2
    assert pipe.outputs[1] is pipe.outputs[0] and pipe.outputs[2] is pipe.outputs[0]
    assert torch.equal(pipe.outputs[0], (X * 0.5 + 1.0) + 1.0)
    helper.disable()
    below.remove()


@pytest.mark.parametrize("setup", SETUPS)
def test_deepcopy_computes_with_the_copys_weights(setup):
    pipe, backbone, run = setup()
    helper = treat(pipe, PeriodicSchedule(start_step=0, cache_interval=1), attach=True)
    original = run(pipe, 4)
    helper.step = 99

    clone = copy.deepcopy(pipe)
    clone_backbone = backbone_of(clone)
    with torch.no_grad():
        for p in clone_backbone.parameters():
            p.mul_(0.5)
    out = run(clone, 4)
    assert clone.cache_helper is not helper and clone.cache_helper.pipe is clone
    assert clone.cache_helper.backbone is clone_backbone and clone.cache_helper.step == 4
    assert not torch.equal(out, original) and helper.step == 99
    clone.cache_helper.disable()
    assert torch.equal(run(clone, 4), out)  # the copy's own weights, with or without the helper
    assert "__call__" not in vars(clone) and "forward" not in vars(clone_backbone)
    assert torch.equal(run(pipe, 4), original) and helper.step == 4


def test_configure_after_an_enabled_resampler_is_refused():
    from types import SimpleNamespace

    log = []
    helper = CustomHelper(FixedSchedule([1, 0, 1], log), SpyCache(log))
    backbone = Denoiser(log)
    pipe = HandPipeline(backbone, calls_per_step=1)
    pipe.resampling_helper = SimpleNamespace(enabled=True)
    before = dict(vars(helper))
    with pytest.raises(ValueError, match="before resampling"):
        configure(helper, backbone, pipe, 1)
    assert vars(helper) == before and not helper.configured
    pipe.resampling_helper.enabled = False
    configure(helper, backbone, pipe, 1)
    assert helper.configured and helper.enabled
