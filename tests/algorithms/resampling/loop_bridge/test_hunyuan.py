import collections
import inspect
import types

import pytest
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler

from tests.tiny_models import PROMPTS, make_generator, tiny_hunyuan_video_pipeline
from velka_pro.algorithms.resampling.loop_bridge.hunyuan import HunyuanHelper
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper

MODES = ["trilinear", "area", "nearest"]
CALL = dict(height=64, width=64, num_frames=9, max_sequence_length=16)  # latent 3 x 8 x 8 at full resolution


@pytest.fixture(scope="module")
def pipe():
    return tiny_hunyuan_video_pipeline()


def lightweight_pipe(scheduler=None):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(shift=7.0),
        vae_scale_factor_spatial=8,
        vae_scale_factor_temporal=4,
        _execution_device=torch.device("cpu"),
        transformer=types.SimpleNamespace(dtype=torch.float32, config=types.SimpleNamespace(in_channels=16)),
    )


def helper_for(height, width, frames, steps=4, **pipe_options):
    helper = HunyuanHelper(lightweight_pipe(**pipe_options), "trilinear", list(MODES))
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
    helper = HunyuanHelper(pipe, "nearest", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler and helper.shift == 7.0
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "nearest"
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (8.0, 4.0)
    assert helper.h is helper.w is helper.f is helper.num_steps is helper.latent is None
    assert str(inspect.signature(HunyuanHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list') -> 'None'"
    )
    assert HunyuanHelper.__doc__.startswith("Pipeline helper for the Hunyuan pipeline.")


@pytest.mark.parametrize(
    "scheduler, mode, modes, error, message",
    [
        (None, None, MODES, TypeError, "`sampling_mode`"),
        (None, "area", tuple(MODES), TypeError, "`valid_sampling_modes`"),
        (None, "bicubic", MODES, ValueError, r"^Invalid sampling mode: bicubic\. Available modes: \["),
        (UniPCMultistepScheduler(), "area", MODES, ValueError, r"^HunyuanHelper sets the scheduler's shift at every "
                                                               r"stage.*UniPCMultistepScheduler has no `set_shift`\.(\n|$)"),
        (FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True), "area", MODES, ValueError, "shifts dynamically"),
    ],
)
def test_construction_errors(scheduler, mode, modes, error, message):
    with pytest.raises(error, match=message):
        HunyuanHelper(lightweight_pipe(scheduler), mode, modes)


@pytest.mark.parametrize(
    "request_, s, latent, video",
    [
        ((720, 1280, 129), 0.5, (33, 44, 80), (129, 352, 640)),
        ((720, 1280, 129), 0.4, (33, 36, 64), (129, 288, 512)),
        ((720, 1280, 129), 1.0, (33, 90, 160), (129, 720, 1280)),
        ((544, 960, 129), 0.4, (33, 26, 48), (129, 208, 384)),  # 217.6 -> 26 latent rows
        ((720, 1280, 64), 1.0, (16, 90, 160), (61, 720, 1280)),  # the largest 4k + 1 not above 64
        ((720, 1280, 1), 1.0, (1, 90, 160), (1, 720, 1280)),
        ((720, 1280, 129), 1.5, (33, 134, 240), (129, 1072, 1920)),  # no upper bound on the factor
    ],
)
def test_shapes(request_, s, latent, video):
    helper = helper_for(*request_)
    assert helper._get_latent_shape(s) == latent and helper._get_video_shape(s) == video
    assert all(type(v) is int for v in latent + video)


@pytest.mark.parametrize(
    "request_, s, message",
    [
        ((64, 64, 9), 0.2, r"^HunyuanHelper cannot run a stage at scale factor 0\.2 for a request of 64 x 64 px, 9 "
                           r"frames: its latent grid would be 3 x 0 x 0 cells"),
        ((64, 64, 0), 1.0, r"latent grid would be 0 x 8 x 8 cells \(frames x height x width\)"),
    ],
)
def test_empty_grids_are_refused(request_, s, message):
    helper = helper_for(*request_)
    before = helper.scheduler.timesteps.clone()
    for operation in (helper._get_latent_shape, helper._get_video_shape, helper.change_scheduler_timesteps):
        with pytest.raises(ValueError, match=message):
            operation(s)
    assert torch.equal(helper.scheduler.timesteps, before) and helper.scheduler.shift == 7.0


@pytest.mark.parametrize("s, shift", [(0.999, 7.0), (1.0, 9.0), (1.5, 9.0)])
def test_change_scheduler_timesteps(monkeypatch, s, shift):
    helper = helper_for(720, 1280, 129)
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_shift", lambda value: calls.append(("set_shift", value)))
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append(("set_timesteps", a, kw)))
    helper.change_scheduler_timesteps(s)
    assert calls == [("set_shift", shift), ("set_timesteps", (4,), {"device": torch.device("cpu")})]


def test_a_shift_of_none_never_reaches_the_scheduler(monkeypatch):
    helper = helper_for(64, 64, 9)
    helper.shift = None
    monkeypatch.setattr(helper.scheduler, "set_shift", lambda value: pytest.fail("scheduler reached"))
    for s in (0.5, 1.0):
        with pytest.raises(ValueError, match=r"`shift` is None, not a finite number"):
            helper.change_scheduler_timesteps(s)


@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_follows_the_batch(pipe, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, prompt=prompts, num_videos_per_prompt=per_prompt)
    before = dict(kwargs)
    helper = HunyuanHelper(pipe, "trilinear", list(MODES))
    helper.reset(num_inference_steps=2, **{k: CALL[k] for k in ("height", "width", "num_frames")})
    assert helper.generate_first_latent(0.5, make_generator(3), kwargs) is None

    videos = kwargs["hidden_states"].shape[0]
    assert videos == (4 if per_prompt == 2 else 1)
    expected = pipe.prepare_latents(videos, 16, 32, 32, 9, torch.float32, "cpu", make_generator(3))
    assert helper.latent.dtype == torch.float32 and torch.equal(helper.latent, expected)
    assert all(not torch.equal(helper.latent[0], helper.latent[i]) for i in range(1, videos))
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_first_latent_needs_the_hidden_states_first(pipe, monkeypatch):
    helper = HunyuanHelper(pipe, "trilinear", list(MODES))
    helper.reset(height=None, width=64, num_frames=9, num_inference_steps=2)  # a size the arithmetic refuses
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: pytest.fail("pipeline reached"))
    with pytest.raises(KeyError, match="hidden_states"):
        helper.generate_first_latent(0.5, None, {})
    with pytest.raises(TypeError):
        helper.generate_first_latent(0.5, None, {"hidden_states": torch.zeros(1, 16, 3, 8, 8)})
    assert helper.latent is None


@pytest.fixture
def stage_run(pipe):
    kwargs = first_backbone_kwargs(pipe, prompt=list(PROMPTS[:2]))
    helper = HunyuanHelper(pipe, "trilinear", list(MODES))
    helper.reset(num_inference_steps=4, **{k: CALL[k] for k in ("height", "width", "num_frames")})
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run, monkeypatch):
    helper, captured = stage_run
    monkeypatch.setattr(type(helper.pipe.transformer), "dtype", property(lambda self: torch.bfloat16))
    kwargs = dict(captured)
    assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    # The float32 first latent goes in the transformer's dtype; the timestep keeps the latent's, as in the pipeline.
    assert torch.equal(kwargs["hidden_states"], helper.latent.to(torch.bfloat16))
    assert kwargs["timestep"].dtype == torch.float32 and torch.equal(kwargs["timestep"], helper.timesteps[0].expand(2))
    untouched = set(captured) - {"hidden_states", "timestep"}
    assert untouched and all(kwargs[k] is captured[k] for k in untouched)
    kwargs = {**captured, "hidden_states": captured["hidden_states"].to(torch.bfloat16)}
    helper.overwrite_kwargs(3, 0.5, kwargs)
    assert kwargs["hidden_states"].dtype == kwargs["timestep"].dtype == torch.bfloat16
    helper.scheduler.timesteps = None
    kwargs = dict(captured)
    helper.overwrite_kwargs(1, 0.5, kwargs)
    assert kwargs["timestep"] is captured["timestep"]


@pytest.mark.parametrize(
    "step, make_kwargs, error",
    [
        (True, dict, TypeError),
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
def test_scale(mode):
    helper = helper_for(720, 1280, 129)
    helper.set_params(sampling_mode=mode)
    latent = torch.randn(1, 16, 33, 44, 80)
    for s in (0.5, 0.7):  # the current factor plays no part
        out = helper.scale(latent, s, 1.0)
        assert out.shape == (1, 16, 33, 90, 160)
        assert torch.equal(out, F.interpolate(latent, size=(33, 90, 160), mode=mode))
