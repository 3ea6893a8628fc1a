import collections
import inspect
import math
import types

import pytest
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler, WanPipeline

from tests.tiny_models import PROMPTS, make_generator, tiny_wan_pipeline
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.algorithms.resampling.loop_bridge.wan import WanHelper

MODES = ["trilinear", "area", "nearest"]
CALL = dict(height=64, width=64, num_frames=9, max_sequence_length=16)  # latent 3 x 8 x 8 at full resolution


@pytest.fixture(scope="module")
def pipe():
    return tiny_wan_pipeline()


def lightweight_pipe(scheduler=None, spatial=8, temporal=4):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(shift=3.0),
        vae_scale_factor_spatial=spatial,
        vae_scale_factor_temporal=temporal,
        _execution_device=torch.device("cpu"),
        transformer=types.SimpleNamespace(dtype=torch.float32, config=types.SimpleNamespace(in_channels=16)),
    )


def helper_for(height, width, frames, steps=4, **pipe_options):
    helper = WanHelper(lightweight_pipe(**pipe_options), "trilinear", list(MODES))
    helper.reset(height=height, width=width, num_frames=frames, num_inference_steps=steps)
    return helper


def first_backbone_kwargs(pipe, **call):
    """The keyword arguments of the untreated pipeline's first transformer call."""
    seen = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, kw: seen.append(dict(kw)), with_kwargs=True)
    try:
        pipe(num_inference_steps=2, generator=make_generator(), output_type="latent", **{**CALL, **call})
    finally:
        handle.remove()
    return seen[0]


def test_construction(pipe):
    modes = list(MODES)
    helper = WanHelper(pipe, "area", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "area"
    # The pipeline's own factors; the configured shift of the scheduler.
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (8.0, 4.0)
    assert type(helper.temporal_scaling_factor) is float and helper.shift == 3.0
    assert helper.h is helper.w is helper.f is helper.num_steps is helper.latent is None
    assert WanHelper(lightweight_pipe(spatial=16), "area", modes).spatial_scaling_factor == 16.0
    assert str(inspect.signature(WanHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list') -> 'None'"
    )
    assert WanHelper.__doc__.startswith("Helper for Wan text-to-video (T2V) pipelines.")


def shiftless_scheduler(**config):
    return types.SimpleNamespace(config=config, set_shift=lambda shift: None, set_timesteps=lambda *a, **kw: None)


@pytest.mark.parametrize(
    "scheduler, mode, modes, error, message",
    [
        (None, None, MODES, TypeError, "`sampling_mode`"),
        (None, "area", tuple(MODES), TypeError, "`valid_sampling_modes`"),
        (None, "bilinear", MODES, ValueError, r"^Invalid sampling mode: bilinear\. Available modes: \["),
        # Wan's own UniPC scheduler sets its shift at construction only.
        (UniPCMultistepScheduler(flow_shift=3.0), "area", MODES, ValueError,
         r"^WanHelper sets the scheduler's shift at every stage, so it needs a scheduler with `set_shift` and a "
         r"`shift` in its configuration \(such as FlowMatchEulerDiscreteScheduler\); UniPCMultistepScheduler has no "
         r"`set_shift`\.(\n|$)"),
        (shiftless_scheduler(), "area", MODES, ValueError, r"; SimpleNamespace's `shift` is None, not a finite number"),
        (shiftless_scheduler(shift=math.nan), "area", MODES, ValueError, r"`shift` is nan"),
        (shiftless_scheduler(shift=True), "area", MODES, ValueError, r"`shift` is True"),
        (FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True), "area", MODES, ValueError,
         r"shifts dynamically \(`use_dynamic_shifting`\)"),
    ],
)
def test_construction_errors(scheduler, mode, modes, error, message):
    pipe = lightweight_pipe(scheduler)
    with pytest.raises(error, match=message):
        WanHelper(pipe, mode, modes)


def test_a_second_transformer_is_refused(pipe):
    two_experts = WanPipeline(**{**pipe.components, "transformer_2": pipe.transformer}, boundary_ratio=0.875)
    with pytest.raises(ValueError, match=r"^WanHelper supports pipelines with one transformer \(the Wan 2\.1 layout"):
        WanHelper(two_experts, "area", list(MODES))


@pytest.mark.parametrize(
    "request_, s, video, latent",
    [
        ((480, 832, 81), 0.5, (81, 240, 416), (21, 30, 52)),
        ((480, 832, 81), 1.0, (81, 480, 832), (21, 60, 104)),
        ((480, 832, 81), 0.4, (81, 192, 320), (21, 24, 40)),
        ((720, 1280, 81), 0.5, (81, 352, 640), (21, 44, 80)),  # 360 comes down to 352
        ((480, 832, 33), 0.3, (33, 144, 240), (9, 18, 30)),
        # A count not of the form 4n + 1 is rounded as the pipeline rounds it, for the video and the latent alike.
        ((480, 832, 80), 0.5, (81, 240, 416), (21, 30, 52)),
        ((480, 832, 82), 1.0, (81, 480, 832), (21, 60, 104)),
        ((64, 64, 1), 1.0, (1, 64, 64), (1, 8, 8)),
        ((64, 64, 0), 1.0, (1, 64, 64), (1, 8, 8)),
    ],
)
def test_shapes(request_, s, video, latent):
    helper = helper_for(*request_)
    assert helper._get_video_shape(s) == video and helper._get_latent_shape(s) == latent
    assert all(type(v) is int for v in video + latent)


@pytest.mark.parametrize(
    "request_, s, error, message",
    [
        ((64, 64, 9), 0.2, ValueError, r"^WanHelper cannot run a stage at scale factor 0\.2 for a request of 64 x 64 px, "
                                       r"9 frames: its latent grid would be 3 x 0 x 0 cells \(frames x height x width\)\. "
                                       r"Every scaled side needs at least 16 px"),
        ((64, None, 9), 0.5, TypeError, "NoneType"),
        ((64, 64, None), 0.5, TypeError, "NoneType"),
        ((64, 64, 9), math.nan, ValueError, "cannot convert float NaN to integer"),
    ],
)
def test_sizes_it_cannot_take(request_, s, error, message):
    helper = helper_for(*request_)
    for operation in (helper._get_latent_shape, helper._get_video_shape):
        with pytest.raises(error, match=message):
            operation(s)


@pytest.mark.parametrize("s, shift", [(0.999, 3.0), (0.5, 3.0), (1, 5.0), (1.0, 5.0), (1.5, 5.0)])
def test_change_scheduler_timesteps(monkeypatch, s, shift):
    helper = helper_for(480, 832, 81)
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_shift", lambda value: calls.append(("set_shift", value)))
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append(("set_timesteps", a, kw)))
    assert helper.change_scheduler_timesteps(s) is None
    assert calls == [("set_shift", shift), ("set_timesteps", (4,), {"device": torch.device("cpu")})]


def test_the_scheduler_keeps_the_last_stage_shift():
    helper = helper_for(64, 64, 9)
    helper.change_scheduler_timesteps(0.5)
    low = helper.timesteps.clone()
    assert helper.scheduler.shift == 3.0
    helper.change_scheduler_timesteps(1.0)
    assert helper.scheduler.shift == 5.0 and len(low) == len(helper.timesteps) == 4
    assert (low[1:] < helper.timesteps[1:]).all()  # a larger shift keeps the noise level higher for longer


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda h: setattr(h, "shift", None), ValueError, r"`shift` is None, not a finite number"),
        (lambda h: setattr(h, "num_steps", None), TypeError, "`num_steps`"),
        (lambda h: setattr(h, "num_steps", 0), ValueError, r"`num_steps` must be at least 1, got 0"),
        (lambda h: setattr(h.scheduler, "set_shift", None), ValueError, "has no `set_shift`"),
    ],
)
def test_nothing_reaches_the_scheduler_before_the_checks(monkeypatch, change, error, message):
    helper = helper_for(64, 64, 9)
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: pytest.fail("scheduler reached"))
    change(helper)
    with pytest.raises(error, match=message):
        helper.change_scheduler_timesteps(0.5)
    assert helper.scheduler.shift == 3.0


def test_a_failing_set_timesteps_puts_the_shift_back(monkeypatch):
    helper = helper_for(64, 64, 9)

    def failing(*args, **kwargs):
        raise RuntimeError("device lost")

    monkeypatch.setattr(helper.scheduler, "set_timesteps", failing)
    with pytest.raises(RuntimeError, match="device lost"):
        helper.change_scheduler_timesteps(1.0)
    assert helper.scheduler.shift == 3.0


@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_follows_the_batch(pipe, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, prompt=prompts, num_videos_per_prompt=per_prompt)
    before = dict(kwargs)
    helper = WanHelper(pipe, "trilinear", list(MODES))
    helper.reset(num_inference_steps=2, **{k: CALL[k] for k in ("height", "width", "num_frames")})
    assert helper.generate_first_latent(0.5, make_generator(3), kwargs) is None

    videos = kwargs["hidden_states"].shape[0]
    assert videos == (4 if per_prompt == 2 else 1)
    assert helper.latent.shape == (videos, 16, 3, 4, 4) and helper.latent.dtype == torch.float32
    expected = pipe.prepare_latents(videos, 16, 32, 32, 9, torch.float32, "cpu", make_generator(3))
    assert torch.equal(helper.latent, expected)
    assert all(not torch.equal(helper.latent[0], helper.latent[i]) for i in range(1, videos))
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_first_latent_hands_the_generator_on(pipe, monkeypatch):
    helper = WanHelper(pipe, "trilinear", list(MODES))
    helper.reset(height=64, width=64, num_frames=80, num_inference_steps=2)
    calls = []
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: calls.append(args) or "latent")
    helper.generate_first_latent(1.0, None, {"hidden_states": torch.zeros(2, 16, 21, 8, 8)})
    # batch, channels, height, width, frames (80 rounds to 81, as in the pipeline), dtype, device, generator, latents
    assert calls == [(2, 16, 64, 64, 81, torch.float32, pipe._execution_device, None, None)]


@pytest.fixture
def stage_run(pipe):
    """A helper at the first stage (0.5) of a guided run of two prompts, and the pipeline's first call."""
    kwargs = first_backbone_kwargs(pipe, prompt=list(PROMPTS[:2]))
    helper = WanHelper(pipe, "trilinear", list(MODES))
    helper.reset(num_inference_steps=4, **{k: CALL[k] for k in ("height", "width", "num_frames")})
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run, monkeypatch):
    helper, captured = stage_run
    # Both calls of step 0 (conditional, unconditional) get the first latent in the transformer's dtype.
    monkeypatch.setattr(type(helper.pipe.transformer), "dtype", property(lambda self: torch.bfloat16))
    for _ in range(2):
        kwargs = dict(captured)
        assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
        assert kwargs["hidden_states"].dtype == torch.bfloat16
        assert torch.equal(kwargs["hidden_states"], helper.latent.to(torch.bfloat16))
        # As the pipeline passes it: the scheduler's timestep, one per video, not cast.
        assert kwargs["timestep"].dtype == torch.float32 and torch.equal(kwargs["timestep"], helper.timesteps[0].expand(2))
        untouched = set(captured) - {"hidden_states", "timestep"}
        assert untouched and all(kwargs[k] is captured[k] for k in untouched)
    kwargs = dict(captured)
    helper.overwrite_kwargs(3, 0.5, kwargs)
    assert kwargs["hidden_states"] is captured["hidden_states"]
    assert torch.equal(kwargs["timestep"], helper.timesteps[3].expand(2))


def test_without_scheduler_timesteps_the_timestep_stays(stage_run):
    helper, captured = stage_run
    helper.scheduler.timesteps = None
    kwargs = dict(captured)
    helper.overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs["timestep"] is captured["timestep"] and kwargs["hidden_states"].shape == (2, 16, 3, 4, 4)


@pytest.mark.parametrize(
    "step, make_kwargs, error",
    [
        (True, dict, TypeError),
        (0.0, dict, TypeError),
        (0, collections.OrderedDict, TypeError),
        (1, lambda **kw: {k: v for k, v in kw.items() if k != "hidden_states"}, KeyError),
        (9, dict, IndexError),
    ],
)
def test_failing_overwrite_changes_nothing(stage_run, step, make_kwargs, error):
    helper, captured = stage_run
    kwargs = make_kwargs(**captured)
    before = dict(kwargs)
    with pytest.raises(error):
        helper.overwrite_kwargs(step, 0.5, kwargs)
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("frames, latent_frames", [(9, 3), (80, 21)])
def test_scale_keeps_the_frames(mode, frames, latent_frames):
    helper = helper_for(64, 48, frames)
    helper.set_params(sampling_mode=mode)
    latent = torch.randn(2, 16, latent_frames, 4, 2)  # the stage 0.5 grid
    out = helper.scale(latent, 0.5, 1)
    assert out.shape == (2, 16, latent_frames, 8, 6) and out.dtype == latent.dtype
    assert torch.equal(out, F.interpolate(latent, size=(latent_frames, 8, 6), mode=mode))
    assert torch.equal(helper.scale(latent, 0.25, 0.5), F.interpolate(latent, size=(latent_frames, 4, 2), mode=mode))
