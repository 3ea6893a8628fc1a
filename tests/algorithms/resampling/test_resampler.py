"""Resampler: on a fake pipeline whose helper logs every operation, then its hooks on the tiny FLUX pipeline.

The fake pipeline runs a diffusers-like loop: it fixes its timesteps once, then per step calls its backbone with
`hidden_states` and `timestep` keywords and its scheduler's `step(noise_pred, t, latents, return_dict=False)`. Its
latents are (1, 4, side / 8, side / 8); the helper resizes them by the stage's scale factor, and the scheduler's
timesteps depend on the scale factor they were set for, so every value tells which stage produced it.
"""

from __future__ import annotations

import copy
import inspect
import re
import types

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.resampling.loop_bridge import get_loop_bridge
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.algorithms.resampling.resampler import Resampler
from velka_pro.algorithms.resampling.schedule import get_ascendo_schedule
from velka_pro.algorithms.resampling.schedule.stage_plan import ResamplingSchedule
from velka_pro.smash import smash

# --------------------------------------------------------------------------------------------------------------
# Fakes


class Scheduler:
    """Records every step; its timesteps for a scale factor s are linspace(1000, 1000 / n, n) * (0.5 + s / 2)."""

    def __init__(self):
        self.timesteps = None
        self.calls = []

    def set_timesteps(self, num_steps, scale_factor=1.0, length=None):
        timesteps = torch.linspace(1000.0, 1000.0 / num_steps, num_steps) * (0.5 + scale_factor / 2)
        self.timesteps = timesteps[: length if length is not None else num_steps]

    def step(self, model_output, timestep, sample, return_dict=True):
        self.calls.append(types.SimpleNamespace(model_output=model_output, timestep=timestep, sample=sample,
                                                return_dict=return_dict))
        prev = sample - 0.01 * model_output
        return (prev,) if not return_dict else {"prev_sample": prev}


class Backbone(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.tensor(0.5))
        self.calls = []

    def forward(self, hidden_states, timestep):
        self.calls.append((tuple(hidden_states.shape), timestep))
        return hidden_states * self.weight + timestep.reshape(-1, 1, 1, 1) / 1000


class Pipe:
    vae_scale_factor = 8
    default_sample_size = 4  # 32 px, latents 4 x 4

    def __init__(self, calls_per_step=1):
        self.transformer = Backbone()
        self.scheduler = Scheduler()
        self.calls_per_step = calls_per_step

    def __call__(self, prompt=None, height=None, width=None, num_inference_steps=28, generator=None):
        height = height or self.default_sample_size * self.vae_scale_factor
        width = width or self.default_sample_size * self.vae_scale_factor
        latents = torch.randn(1, 4, height // 8, width // 8, generator=generator)
        self.scheduler.set_timesteps(num_inference_steps)
        for t in list(self.scheduler.timesteps):
            for _ in range(self.calls_per_step):
                noise_pred = self.transformer(hidden_states=latents, timestep=t.expand(1))
            latents = self.scheduler.step(noise_pred, t, latents, return_dict=False)[0]
        return latents


class Helper(PipelineHelper):
    """Resizes (1, 4, h / 8, w / 8) latents; logs (operation, arguments) for every call the Resampler makes."""

    def __init__(self, pipe, short_timesteps=False):
        super().__init__(pipe, "nearest", ["nearest", "bilinear"])
        self.log = []
        self.short_timesteps = short_timesteps

    def side(self, scale_factor):
        return int(self.h * scale_factor) // 8, int(self.w * scale_factor) // 8

    def reset(self, *args, **kwargs):
        self.log.append(("reset", args, kwargs))
        super().reset(*args, **kwargs)

    def generate_first_latent(self, scale_factor, generator, kwargs):
        self.log.append(("generate_first_latent", scale_factor))
        self.latent = torch.randn(1, 4, *self.side(scale_factor), generator=generator)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        self.log.append(("overwrite_kwargs", step, scale_factor))
        if step == 0:
            kwargs["hidden_states"] = self.latent
        kwargs["timestep"] = self.timesteps[step].expand(1)
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        self.log.append(("scale", scale_factor, scale_factor_next))
        return torch.nn.functional.interpolate(latent, size=self.side(scale_factor_next), mode=self.sampling_mode)

    def change_scheduler_timesteps(self, scale_factor):
        self.log.append(("change_scheduler_timesteps", scale_factor))
        length = 2 if self.short_timesteps and scale_factor == 1.0 else None
        self.scheduler.set_timesteps(self.num_steps, scale_factor, length)

    def extract_noise_pred(self, backbone_output, latent, scale_factor):
        self.log.append(("extract_noise_pred", scale_factor))
        return super().extract_noise_pred(backbone_output, latent, scale_factor)

    def generate_noise(self, latent, scale_factor):
        self.log.append(("generate_noise", scale_factor))
        return super().generate_noise(latent, scale_factor)

    def pad_scheduler_args(self, scale_factor, args):
        self.log.append(("pad_scheduler_args", scale_factor))
        return super().pad_scheduler_args(scale_factor, args)

    def unpad_scheduler_args(self, scale_factor, args):
        self.log.append(("unpad_scheduler_args", scale_factor))
        return super().unpad_scheduler_args(scale_factor, args)


class FlagSchedule:
    """A cache schedule whose plan serves every step from the cache."""

    def __init__(self):
        self.schedule = []
        self.rescaled = []

    @property
    def num_steps(self):
        return len(self.schedule)

    def rescale(self, num_steps, **kwargs):
        self.rescaled.append((num_steps, kwargs))
        self.schedule = [0] * num_steps

    def reset(self, num_steps):
        return self.rescale(num_steps)


class Mode:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def reset(self):
        self.log.append(self.name)


def plan(s1, f1, s2=1.0, f2=0.0):
    return ResamplingSchedule(s1, f1, s2, f2)


def build(stage_plan=None, pipe=None, caching=False, **helper_options):
    pipe = pipe or Pipe()
    if caching:
        resets = []
        modes = [Mode(resets, "a"), Mode(resets, "b")]
        pipe.cache_helper = types.SimpleNamespace(schedule=FlagSchedule(), cache_list=modes, resets=resets)
    helper = Helper(pipe, **helper_options)
    return Resampler(pipe, stage_plan or plan(0.5, 0.5), helper), pipe, helper


def run(pipe, steps=4, **kwargs):
    return pipe.__call__(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), **kwargs)


def hooked(obj, name):
    return name in vars(obj)


# --------------------------------------------------------------------------------------------------------------
# Construction


def test_construction_captures_and_installs_nothing():
    pipe = Pipe()
    below = pipe.__call__ = types.MethodType(lambda self, *a, **k: Pipe.__call__(self, *a, **k), pipe)
    resampler, _, helper = build(pipe=pipe)
    assert list(vars(resampler)) == [
        "pipe", "stage_plan", "loop_bridge", "backbone", "backbone_call", "pipe_call", "scheduler", "scheduler_step",
        "use_caching", "default_height", "default_width", "default_num_inference_steps", "default_num_frames",
        "generator", "step", "enabled",
    ]
    assert resampler.pipe_call is below  # read through the instance
    assert resampler.backbone is pipe.transformer and resampler.scheduler is pipe.scheduler
    assert resampler.backbone_call == pipe.transformer.forward and resampler.scheduler_step == pipe.scheduler.step
    assert (resampler.use_caching, resampler.generator, resampler.step, resampler.enabled) == (False, None, 0, False)
    assert not hooked(pipe.transformer, "forward") and not hooked(pipe.scheduler, "step")
    assert helper.log == [] and pipe.scheduler.timesteps is None


class FreshTimesteps(Scheduler):
    """Computes its timesteps afresh at every read, so nothing else holds the tensor a read returns."""

    @property
    def timesteps(self):
        return torch.linspace(1000.0, 250.0, 4)

    @timesteps.setter
    def timesteps(self, value):
        pass


def test_timestep_properties_keep_what_they_read_alive():
    pipe = Pipe()
    pipe.scheduler = FreshTimesteps()
    resampler, _, _ = build(pipe=pipe)
    for step in range(3):
        resampler.step = step
        garbage = [torch.full((4,), -1.0) for _ in range(20)]  # reuses memory a freed tensor would leave
        assert [float(resampler.t), float(resampler.t_next)] == [1000.0 - 250 * step, 750.0 - 250 * step]
        del garbage


def test_construction_with_a_cache_helper_captures_its_rescale():
    resampler, pipe, _ = build(caching=True)
    assert resampler.use_caching is True
    assert resampler.rescale == pipe.cache_helper.schedule.rescale
    assert not hooked(pipe.cache_helper.schedule, "rescale")


def test_cache_helper_lookup_errors_other_than_attribute_errors_propagate():
    class Failing(Pipe):
        @property
        def cache_helper(self):
            raise RuntimeError("broken")

    obj = Resampler.__new__(Resampler)
    with pytest.raises(RuntimeError, match="broken"):
        obj.__init__(Failing(), plan(0.5, 0.5), Helper(Pipe()))
    assert vars(obj) == {}


def signature_pipe(signature):
    namespace = {}
    exec(f"def __call__{signature}: pass", namespace)
    cls = type("Declared", (Pipe,), {"__call__": namespace["__call__"]})
    return cls()


@pytest.mark.parametrize(
    "signature, expected",
    [
        ("(self, height=None, width=None, num_inference_steps=28)", (1024, 1024, 28, None)),
        ("(self, height=720, width=1280, num_frames=81, num_inference_steps=50)", (720, 1280, 50, 81)),
        ("(self, prompt=None)", (1024, 1024, 50, None)),
        ("(self, height=0, width=0, num_inference_steps=0, num_frames=None)", (1024, 1024, 50, None)),
        # Declared without a default: the fallbacks, as for a falsy default.
        ("(self, height, width, num_inference_steps, num_frames)", (1024, 1024, 50, None)),
    ],
)
def test_defaults_come_from_the_class_call(signature, expected):
    pipe = signature_pipe(signature)
    pipe.__call__ = lambda *a, **k: None  # an instance hook does not hide the declared parameters
    resampler, _, _ = build(pipe=pipe)
    got = (resampler.default_height, resampler.default_width, resampler.default_num_inference_steps,
           resampler.default_num_frames)
    assert got == expected


# --------------------------------------------------------------------------------------------------------------
# enable / disable


def test_enable_and_disable_are_idempotent_and_restore_exactly():
    resampler, pipe, _ = build(caching=True)
    before = {obj: dict(vars(obj)) for obj in (pipe, pipe.transformer, pipe.scheduler, pipe.cache_helper.schedule)}
    resampler.disable()
    assert resampler.enabled is False
    for _ in range(2):
        resampler.enable()
        assert resampler.enabled is True
        targets = [(pipe, "__call__"), (pipe.transformer, "forward"), (pipe.scheduler, "step"),
                   (pipe.cache_helper.schedule, "rescale")]
        assert all(hooked(obj, name) for obj, name in targets)
    first = pipe.transformer.forward
    resampler.enable()
    assert pipe.transformer.forward is first
    for _ in range(2):
        resampler.disable()
        assert {obj: dict(vars(obj)) for obj in before} == before and type(pipe) is Pipe
    # The records stay with the resampler, out of their chains, so enabling puts each back in its place.
    assert not any(record.active for record in resampler._hooks)


def test_hooks_keep_names_and_signatures():
    resampler, pipe, _ = build()
    targets = [(pipe, "__call__"), (pipe.transformer, "forward"), (pipe.scheduler, "step")]
    originals = {name: getattr(obj, name) for obj, name in targets}
    resampler.enable()
    for obj, name in targets:
        hook = getattr(obj, name)
        assert hook.__name__ == name and hook.__wrapped__ == originals[name]
        assert inspect.signature(hook) == inspect.signature(originals[name])


def test_enable_that_fails_midway_takes_its_hooks_off_again():
    class SlotScheduler:  # no instance dict: the step hook cannot be installed
        __slots__ = ("timesteps", "calls")
        __init__, set_timesteps, step = Scheduler.__init__, Scheduler.set_timesteps, Scheduler.step

    pipe = Pipe()
    pipe.scheduler = SlotScheduler()
    resampler, _, _ = build(pipe=pipe)
    before = {obj: dict(vars(obj)) for obj in (pipe, pipe.transformer)}
    with pytest.raises(TypeError, match="without an instance __dict__"):
        resampler.enable()
    assert {obj: dict(vars(obj)) for obj in before} == before and type(pipe) is Pipe
    assert resampler.enabled is False and "_hooks" not in vars(resampler)


def test_a_second_resampler_is_refused_while_one_is_enabled():
    first, pipe, _ = build()
    first.enable()
    second = Resampler(pipe, plan(0.5, 0.5), Helper(pipe))
    hooks = {name: getattr(obj, name) for obj, name in [(pipe, "__call__"), (pipe.transformer, "forward")]}
    with pytest.raises(ValueError, match="Another resampler is enabled on this pipeline"):
        second.enable()
    assert second.enabled is False and "_hooks" not in vars(second)
    assert {name: getattr(obj, name) for obj, name in [(pipe, "__call__"), (pipe.transformer, "forward")]} == hooks
    first.disable()
    second.enable()
    assert second.enabled


# --------------------------------------------------------------------------------------------------------------
# One generation


def expected_log(changes_at_zero):
    """Helper operations of a 4-step generation over [0.5, 0.5, 1, 1], or [0.5, 1, 1, 1] with a change at step 0."""
    log = [("generate_first_latent", 0.5), ("change_scheduler_timesteps", 0.5), ("overwrite_kwargs", 0, 0.5),
           ("unpad_scheduler_args", 0.5), ("extract_noise_pred", 0.5)]
    transition = [("scale", 0.5, 1.0), ("change_scheduler_timesteps", 1.0), ("generate_noise", 1.0)]
    if changes_at_zero:
        return log + transition + [("pad_scheduler_args", 1.0)] + [
            op for step in (1, 2, 3)
            for op in [("overwrite_kwargs", step, 1.0), ("unpad_scheduler_args", 1.0), ("pad_scheduler_args", 1.0)]
        ]
    return log + [("pad_scheduler_args", 0.5), ("overwrite_kwargs", 1, 0.5), ("unpad_scheduler_args", 0.5)] + \
        transition + [("pad_scheduler_args", 1.0)] + [
            op for step in (2, 3)
            for op in [("overwrite_kwargs", step, 1.0), ("unpad_scheduler_args", 1.0), ("pad_scheduler_args", 1.0)]
        ]


@pytest.mark.parametrize("changes_at_zero", [False, True], ids=["change-at-1", "change-at-0"])
def test_generation_calls_the_helper_in_order_and_the_backbone_at_each_stage(changes_at_zero):
    stage_plan = plan(0.5, 0.25 if changes_at_zero else 0.5)
    resampler, pipe, helper = build(stage_plan)
    resampler.enable()
    out = run(pipe, height=32, width=32)

    assert helper.log[0] == ("reset", (PROMPTS[0],), {
        "num_inference_steps": 4, "generator": resampler.generator, "height": 32, "width": 32, "num_frames": None})
    assert helper.log[1:] == expected_log(changes_at_zero)
    low = 1 if changes_at_zero else 2
    assert [shape for shape, _ in pipe.transformer.calls] == [(1, 4, 2, 2)] * low + [(1, 4, 4, 4)] * (4 - low)
    # Both get the entry at the Resampler's step of the list in force: the scheduler's list changes before the
    # step at a stage change.
    low_list, full_list = (torch.linspace(1000.0, 250.0, 4) * 0.75).tolist(), torch.linspace(1000.0, 250.0, 4).tolist()
    backbone = low_list[:low] + full_list[low:]
    scheduler = low_list[: low - 1] + full_list[low - 1 :]
    assert [t.item() for _, t in pipe.transformer.calls] == backbone
    assert [call.timestep.item() for call in pipe.scheduler.calls] == scheduler
    assert out.shape == (1, 4, 4, 4) and resampler.step == 4


def test_step_zero_runs_from_the_helpers_first_latent():
    resampler, pipe, helper = build()
    resampler.enable()
    run(pipe, height=32, width=32)
    first = pipe.scheduler.calls[0]
    assert first.sample is helper.latent and first.sample.shape == (1, 4, 2, 2)
    # Drawn with the call's generator, after the pipeline drew its own full-resolution latent.
    generator = make_generator(0)
    torch.randn(1, 4, 4, 4, generator=generator)
    assert torch.equal(helper.latent, torch.randn(1, 4, 2, 2, generator=generator))
    assert first.return_dict is False


def test_two_backbone_calls_per_step_build_one_first_latent():
    resampler, pipe, helper = build(pipe=Pipe(calls_per_step=2))
    resampler.enable()
    run(pipe, height=32, width=32)
    ops = [entry[0] for entry in helper.log]
    assert ops.count("generate_first_latent") == 1 and ops.count("overwrite_kwargs") == 8
    # A second generation starts again at step 0 with a new first latent.
    run(pipe, height=32, width=32)
    assert [entry[0] for entry in helper.log].count("generate_first_latent") == 2


def test_stage_transition_renoises_the_resized_clean_estimate():
    resampler, pipe, helper = build()  # [0.5, 0.5, 1, 1]: change at step 1
    outputs = []
    pipe.transformer.register_forward_hook(lambda module, args, output: outputs.append(output))
    resampler.enable()
    run(pipe, height=32, width=32)

    change = pipe.scheduler.calls[1]
    x_t = pipe.scheduler.calls[0].sample - 0.01 * pipe.scheduler.calls[0].model_output
    t_old = (torch.linspace(1000.0, 250.0, 4) * 0.75)[1]
    x_0 = torch.nn.functional.interpolate(x_t - outputs[1] * t_old / 1000, size=(4, 4), mode="nearest")
    noise = torch.randn(x_0.shape, generator=torch.Generator().manual_seed(0))
    new_timesteps = torch.linspace(1000.0, 250.0, 4)
    sigma_next = new_timesteps[2] / 1000
    assert torch.equal(change.model_output, torch.zeros(1, 4, 4, 4))
    assert change.timestep == new_timesteps[1]
    torch.testing.assert_close(change.sample, x_0 * (1 - sigma_next) + noise * sigma_next)
    # The pipeline continues from the re-noised latent at the new resolution.
    assert torch.equal(pipe.scheduler.calls[2].sample, change.sample)


def test_short_new_timestep_list_hands_over_the_resized_estimate():
    resampler, pipe, helper = build(short_timesteps=True)
    helper.reset(height=32, width=32, num_inference_steps=4)
    resampler.stage_plan.reset(4)
    helper.change_scheduler_timesteps(0.5)
    resampler.step = 1
    x_t, noise_pred = torch.ones(1, 4, 2, 2), torch.full((1, 4, 2, 2), 2.0)
    result = resampler._wrapped_scheduler_step(noise_pred, 999, x_t, return_dict=False)
    t = (torch.linspace(1000.0, 250.0, 4) * 0.75)[1]
    call = pipe.scheduler.calls[-1]
    assert torch.equal(call.sample, torch.full((1, 4, 4, 4), 1 - 2 * t.item() / 1000))
    assert call.timestep == 750.0  # the new (full-resolution, two-entry) list at index 1
    assert torch.equal(result[0], call.sample) and resampler.step == 2


def test_ordinary_step_passes_the_current_timestep_and_returns_the_result():
    resampler, pipe, helper = build(plan(0.5, 0.0))
    helper.reset(height=32, width=32, num_inference_steps=4)
    resampler.stage_plan.reset(4)
    pipe.scheduler.set_timesteps(4)
    resampler.step = 2
    noise_pred, latent = torch.ones(1, 4, 4, 4), torch.zeros(1, 4, 4, 4)
    result = resampler._wrapped_scheduler_step(noise_pred, torch.tensor(3.0), latent, return_dict=True)
    call = pipe.scheduler.calls[-1]
    assert call.model_output is noise_pred and call.sample is latent and call.return_dict is True
    assert call.timestep == pipe.scheduler.timesteps[2]
    assert torch.equal(result["prev_sample"], -0.01 * noise_pred) and resampler.step == 3


@pytest.mark.parametrize(
    "unpadded, error, message",
    [
        ([1, 2, 3], None, None),
        ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
        ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_unpadded_scheduler_arguments_must_be_three(unpadded, error, message):
    resampler, pipe, helper = build(plan(1.0, 0.0))
    helper.reset(height=32, width=32, num_inference_steps=4)
    resampler.stage_plan.reset(4)
    pipe.scheduler.set_timesteps(4)
    resampler.step = 1
    helper.unpad_scheduler_args = lambda scale_factor, args: unpadded
    if error is None:
        resampler._wrapped_scheduler_step(torch.zeros(1))
        assert resampler.step == 2
    else:
        with pytest.raises(error, match=re.escape(message)):
            resampler._wrapped_scheduler_step(torch.zeros(1))
        assert resampler.step == 1 and pipe.scheduler.calls == []


# --------------------------------------------------------------------------------------------------------------
# The pipeline call


def test_pipeline_receives_exactly_the_callers_arguments():
    pipe = Pipe()
    received = []

    def below(self, *args, **kwargs):
        received.append((args, kwargs))
        return Pipe.__call__(self, *args, **kwargs)

    pipe.__call__ = types.MethodType(below, pipe)
    resampler, _, helper = build(pipe=pipe)
    resampler.enable()
    pipe.__call__(PROMPTS[0])
    assert received == [((PROMPTS[0],), {})]
    assert resampler.stage_plan.num_steps == helper.num_steps == 28 and resampler.step == 28
    assert resampler.generator is None and helper.log[1] == ("generate_first_latent", 0.5)
    resampler.disable()
    assert pipe.__call__ == types.MethodType(below, pipe)


@pytest.mark.parametrize(
    "kwargs, size",
    [
        ({}, 32),  # the pipeline's own default: default_sample_size * vae_scale_factor
        ({"height": None, "width": None}, 32),
        ({"height": 64, "width": 64}, 64),
    ],
)
def test_size_falls_back_as_the_pipeline_does(kwargs, size):
    resampler, pipe, helper = build()
    resampler.enable()
    out = run(pipe, **kwargs)
    assert (helper.h, helper.w) == (size, size) and out.shape == (1, 4, size // 8, size // 8)


def test_size_without_a_pipeline_rule_takes_the_resamplers_default():
    pipe = Pipe()
    resampler, _, helper = build(pipe=pipe)
    pipe.default_sample_size = None
    helper.reset = lambda *args, **kwargs: helper.log.append(kwargs)
    resampler.enable()
    with pytest.raises(TypeError):  # the pipeline itself cannot size its latent without a default
        run(pipe)
    assert helper.log[0]["height"] == helper.log[0]["width"] == 1024


@pytest.mark.parametrize(
    "stage_plan, kwargs, error, message",
    [
        (None, {"num_inference_steps": None}, TypeError, "^The argument `num_inference_steps` must be an integer, not "
                                                         "NoneType: the resampler plans its stages from the step count"),
        (None, {"num_inference_steps": 4.0}, TypeError, "^The argument `num_inference_steps` must be an integer, not "
                                                        "float\\."),
        ((0.5, 0.5, 0.75, 0.5), {"num_inference_steps": 4}, ValueError,
         "must end at full resolution: for 4 steps its last step runs at scale factor 0.75, not 1.0"),
        # The range check passes these; the plan's allocation failed with an empty message.
        (None, {"num_inference_steps": 2**62}, MemoryError,
         "^The argument `num_inference_steps` is 4611686018427387904: the resampler plans a scale factor for every "
         "step, and a plan of that many steps does not fit in memory\\."),
        (None, {"num_inference_steps": torch.tensor(2**40)}, MemoryError,
         "^The argument `num_inference_steps` is 1099511627776: "),
    ],
)
def test_refused_call_runs_nothing_and_keeps_the_state(stage_plan, kwargs, error, message):
    resampler, pipe, helper = build(stage_plan and plan(*stage_plan))
    resampler.step, resampler.generator = 3, "previous"
    resampler.enable()
    with pytest.raises(error, match=message) as raised:
        pipe.__call__(PROMPTS[0], generator=make_generator(0), **kwargs)
    if error is MemoryError:  # the stage plan's own error, naming its parameter, is the cause
        assert isinstance(raised.value.__cause__, MemoryError)
        assert str(raised.value.__cause__).startswith("The parameter `num_steps` is ")
    assert (resampler.step, resampler.generator) == (3, "previous")
    assert pipe.transformer.calls == [] and pipe.scheduler.calls == []


def test_backbone_arguments_must_be_a_mapping():
    resampler, pipe, helper = build()
    helper.reset(height=32, width=32, num_inference_steps=4)
    resampler.stage_plan.reset(4)
    helper.latent = torch.zeros(1, 4, 2, 2)
    pipe.scheduler.set_timesteps(4)
    kwargs = {"hidden_states": torch.zeros(1, 4, 2, 2), "timestep": torch.ones(1)}

    helper.overwrite_kwargs = lambda step, scale_factor, kw: types.MappingProxyType(kw)
    out = resampler._wrapped_backbone_call(**kwargs)
    assert torch.equal(out, torch.full((1, 4, 2, 2), 0.001))
    for value, name in [(None, "NoneType"), ([1], "list")]:
        helper.overwrite_kwargs = lambda step, scale_factor, kw, value=value: value
        with pytest.raises(TypeError, match=f"^argument after \\*\\* must be a mapping, not {name}(\n|$)"):
            resampler._wrapped_backbone_call(**kwargs)
    assert len(pipe.transformer.calls) == 1


# --------------------------------------------------------------------------------------------------------------
# Caching


@pytest.mark.parametrize(
    "stage_plan, steps, cache_steps, forced",
    [
        (plan(0.5, 0.2, 0.75, 0.2), 28, 28, [5, 10]),
        (plan(1.0, 0.0), 28, 28, []),
        (plan(0.5, 0.2, 0.75, 0.2), 28, 10, [5]),  # the change at step 9 points past a 10-step plan
        (plan(0.5, 0.2, 0.75, 0.2), 28, 1, []),
        (plan(0.5, 0.25), 4, 4, [1]),  # a change at step 0
        (plan(0.5, 0.2, 0.75, 0.2), 28, 29, [5, 10]),
    ],
    ids=["three-stages", "one-stage", "short-plan", "one-step-plan", "change-at-0", "longer-plan"],
)
def test_rescale_hook_computes_the_first_step_of_every_later_stage(stage_plan, steps, cache_steps, forced):
    resampler, pipe, _ = build(stage_plan, caching=True)
    resampler.enable()
    resampler._active_calls = 1  # as inside a call of the pipeline
    resampler.stage_plan.reset(steps)
    schedule = pipe.cache_helper.schedule
    schedule.reset(cache_steps)
    assert schedule.rescaled == [(cache_steps, {})]
    assert schedule.schedule == [int(step in forced) for step in range(cache_steps)]
    schedule.rescale(cache_steps, extra=1)
    assert schedule.rescaled[-1] == (cache_steps, {"extra": 1})


def test_rescale_hook_checks_its_step_count_first():
    resampler, pipe, _ = build(caching=True)
    resampler.enable()
    resampler._active_calls = 1  # as inside a call of the pipeline
    with pytest.raises(TypeError, match="num_steps"):
        pipe.cache_helper.schedule.rescale(True)
    with pytest.raises(AttributeError, match="num_steps"):  # the stage plan was never reset
        pipe.cache_helper.schedule.rescale(4)
    assert pipe.cache_helper.schedule.rescaled == [(4, {})]


@pytest.mark.parametrize("caching", [False, True])
def test_cache_modes_are_reset_after_each_change(caching):
    resampler, pipe, _ = build(plan(0.5, 0.25, 0.75, 0.25), caching=caching)  # changes at steps 0 and 1 of 4
    reset_at = []
    if caching:
        pipe.cache_helper.cache_list[0].reset = lambda: reset_at.append((resampler.step, len(pipe.scheduler.calls)))
    resampler.enable()
    run(pipe, height=32, width=32)
    assert reset_at == ([(0, 1), (1, 2)] if caching else [])
    if caching:
        assert pipe.cache_helper.resets == ["b", "b"]


def test_cache_helper_without_cache_modes_is_left_alone():
    pipe = Pipe()
    pipe.cache_helper = types.SimpleNamespace(schedule=FlagSchedule())  # an unconfigured custom helper
    resampler, _, _ = build(pipe=pipe)
    resampler.enable()
    out = run(pipe, height=32, width=32)
    assert out.shape == (1, 4, 4, 4)


# --------------------------------------------------------------------------------------------------------------
# set_params


def test_set_params_reaches_both_and_applies_at_the_next_call():
    resampler, pipe, helper = build(plan(0.5, 0.5))
    resampler.enable()
    run(pipe, height=32, width=32)
    resampler.set_params(sampling_mode="bilinear", stage_1_fraction=0.25, unrelated=1)
    assert helper.sampling_mode == "bilinear" and resampler.stage_plan.stage_1_fraction == 0.25
    assert resampler.stage_plan.schedule == [0.5, 0.5, 1.0, 1.0]
    run(pipe, height=32, width=32)
    assert resampler.stage_plan.schedule == [0.5, 1.0, 1.0, 1.0]


def test_refused_set_params_changes_neither():
    resampler, _, helper = build(plan(0.5, 0.5))
    with pytest.raises(ValueError, match="Invalid sampling mode: cubic"):
        resampler.set_params(sampling_mode="cubic", stage_1_scale_factor=0.25)
    assert resampler.stage_plan.stage_1_scale_factor == 0.5 and helper.sampling_mode == "nearest"


# --------------------------------------------------------------------------------------------------------------
# Hooks on the tiny FLUX pipeline

FLUX_STEPS = 6


@pytest.fixture(scope="module")
def flux():
    return tiny_flux_pipeline(sample_size=64, num_single_layers=0)


def generate(model, steps=FLUX_STEPS, route="__call__"):
    call = model if route == "direct" else model.__call__
    with torch.no_grad():
        return call(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), output_type="latent").images


def state(pipe):
    """What the hooks may touch: the pipeline's class and the instance attributes of every hooked object."""
    objects = [pipe, pipe.transformer, pipe.scheduler]
    if "cache_helper" in vars(pipe):
        objects.append(pipe.cache_helper.schedule)
    return type(pipe), [set(vars(obj)) for obj in objects]


def hook_owners(pipe):
    """Owners of the active hooks on the pipeline's call and the transformer's forward, outermost first."""
    owners = []
    for target, name in [(pipe, "__call__"), (pipe.transformer, "forward")]:
        owners.extend((name, type(record.owner).__name__) for record in _toolkit.hook_chain(target, name))
    return owners


def attach_resampler(pipe):
    resampler = Resampler(pipe, get_ascendo_schedule(), get_loop_bridge(pipe, sampling_mode="default"))
    resampler.enable()
    return resampler


def attach_cache(pipe):
    helper = DiffusersHelper(PeriodicSchedule(start_step=0, cache_interval=1), ReuseCache(), pipe, pipe.transformer)
    helper.enable()
    return helper


@pytest.fixture
def pristine(flux):
    generate(flux)
    before = state(flux)
    yield flux
    for name in ("resampling_helper", "cache_helper"):
        helper = vars(flux).pop(name, None)
        if helper is not None:
            helper.disable()
    assert state(flux) == before


def test_flux_disable_gives_back_the_untreated_output(pristine):
    base = generate(pristine)
    resampler = attach_resampler(pristine)
    treated = generate(pristine)
    assert treated.shape == base.shape and not torch.equal(treated, base)
    assert torch.equal(generate(pristine, route="direct"), treated)
    resampler.disable()
    assert torch.equal(generate(pristine), base)


@pytest.mark.parametrize("cache_below", [True, False], ids=["cache-below", "cache-above"])
@pytest.mark.parametrize("first_off", ["resampler", "cache"])
def test_flux_nests_with_the_cache_helpers_hooks(pristine, cache_below, first_off):
    base = generate(pristine)
    resampler = attach_resampler(pristine)
    resampled = generate(pristine)
    resampler.disable()
    before = state(pristine)

    # The cache plan computes every step, so the stack must give exactly what its resampler gives alone.
    if cache_below:
        cache, resampler = attach_cache(pristine), None
        pristine.cache_helper = cache
        resampler = attach_resampler(pristine)
        assert resampler.use_caching
    else:
        resampler, cache = attach_resampler(pristine), attach_cache(pristine)
    assert torch.equal(generate(pristine), resampled)

    stacked = hook_owners(pristine)
    first, second = (resampler, cache) if first_off == "resampler" else (cache, resampler)
    first.disable()
    assert torch.equal(generate(pristine), resampled if first is cache else base)
    # Enabled again, it takes its old place in the stack.
    first.enable()
    assert hook_owners(pristine) == stacked and torch.equal(generate(pristine), resampled)
    first.disable()
    second.disable()
    vars(pristine).pop("cache_helper", None)
    assert state(pristine) == before
    assert torch.equal(generate(pristine), base)


def test_flux_deepcopy_computes_with_the_copys_weights(pristine):
    config = SmashConfig()
    config["cacher"] = "periodic"
    config["resampler"] = "ascendo"
    smash(pristine, config)
    treated = generate(pristine)
    clone = copy.deepcopy(pristine)
    assert clone.resampling_helper.pipe is clone and clone.resampling_helper.backbone is clone.transformer
    assert torch.equal(generate(clone), treated)

    with torch.no_grad():
        for parameter in clone.transformer.parameters():
            parameter.mul_(0.5)
    changed = generate(clone, steps=FLUX_STEPS - 1)
    assert changed.shape == treated.shape and not torch.equal(changed, treated)
    assert pristine.resampling_helper.step == FLUX_STEPS and clone.resampling_helper.step == FLUX_STEPS - 1
    assert torch.equal(generate(pristine), treated)
    clone.resampling_helper.disable()
    clone.cache_helper.disable()
