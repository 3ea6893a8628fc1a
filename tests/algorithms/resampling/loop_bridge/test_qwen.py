import collections
import inspect
import math
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, QwenImagePipeline

from tests.tiny_models import PROMPTS, make_generator, tiny_qwen_image_pipeline
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.algorithms.resampling.loop_bridge.qwen import QwenHelper

MODES = ["bilinear", "bicubic", "area", "nearest"]
CALL = dict(height=96, width=64, true_cfg_scale=1.0)  # grid 6 x 4 tokens at full resolution


@pytest.fixture(scope="module")
def pipe():
    return tiny_qwen_image_pipeline()


def lightweight_pipe(vae_scale_factor=8, scheduler=None):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(),
        vae_scale_factor=vae_scale_factor,
        _execution_device=torch.device("cpu"),
        _pack_latents=QwenImagePipeline._pack_latents,
        _unpack_latents=QwenImagePipeline._unpack_latents,
    )


def helper_for(height, width, steps=4, **pipe_options):
    helper = QwenHelper(lightweight_pipe(**pipe_options), "bilinear", list(MODES))
    helper.reset(height=height, width=width, num_inference_steps=steps)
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
    helper = QwenHelper(pipe, "nearest", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "nearest"
    # One token per 2 x 2 patch of the VAE latent: 16 pixels for the released autoencoder, read from the pipeline.
    assert helper.spatial_scaling_factor == 16.0 and type(helper.spatial_scaling_factor) is float
    assert QwenHelper(lightweight_pipe(4), "nearest", modes).spatial_scaling_factor == 8.0
    assert helper.h is helper.w is helper.num_steps is helper.latent is None
    assert str(inspect.signature(QwenHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list') -> 'None'"
    )
    assert QwenHelper.__doc__.startswith("Helper for Qwen pipeline.")


@pytest.mark.parametrize(
    "mode, modes, error, message",
    [
        (None, MODES, TypeError, "`sampling_mode`"),
        ("bilinear", tuple(MODES), TypeError, "`valid_sampling_modes`"),
        ("trilinear", MODES, ValueError, r"^Invalid sampling mode: trilinear\. Available modes: \["),
    ],
)
def test_construction_errors(mode, modes, error, message):
    with pytest.raises(error, match=message):
        QwenHelper(lightweight_pipe(), mode, modes)


@pytest.mark.parametrize(
    "size, s, grid, pixels",
    [
        ((1024, 1024), 0.5, (32, 32), (512, 512)),
        ((1328, 1024), 0.5, (41, 32), (656, 512)),  # int(664.0) // 16 = 41
        ((1000, 1000), 1.0, (62, 62), (992, 992)),  # not a multiple of 16: rounded down
        ((1024, 768), 0.3, (19, 14), (304, 224)),  # 307.2 -> 307 -> 19; 230.4 -> 230 -> 14
        ((1000.9, 64), 1, (62, 4), (992, 64)),  # a float size is truncated first, as int() does
    ],
)
def test_grid_and_image_shape(size, s, grid, pixels):
    helper = helper_for(*size)
    assert helper._get_latent_shape(s) == grid and helper._get_image_shape(s) == pixels
    assert all(type(v) is int for v in grid + pixels)


@pytest.mark.parametrize(
    "size, s, error, message",
    [
        ((64, 64), 0.1, ValueError, r"^QwenHelper cannot run a stage at scale factor 0\.1 for a request of 64 x 64 px: "
                                    r"its latent grid would be 0 x 0 tokens \(rows x columns\)\. Every scaled side "
                                    r"needs at least 16 px"),
        ((1024, 8), 1.0, ValueError, r"latent grid would be 64 x 0 tokens"),
        ((None, 64), 0.5, TypeError, "NoneType"),
        ((64, 64), math.nan, ValueError, "cannot convert float NaN to integer"),
        ((64, 10**400), 0.5, OverflowError, None),
    ],
)
def test_sizes_it_cannot_take(pipe, size, s, error, message):
    helper = helper_for(*size)
    for operation in (lambda: helper._get_latent_shape(s), lambda: helper._get_image_shape(s)):
        with pytest.raises(error, match=message):
            operation()


def test_an_empty_stage_is_refused_before_anything_changes(pipe):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[0])
    helper = QwenHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=96, width=64, num_inference_steps=4)
    helper.change_scheduler_timesteps(1.0)
    timesteps = helper.timesteps.clone()
    for operation in (
        lambda: helper.generate_first_latent(0.1, None, kwargs),
        lambda: helper.change_scheduler_timesteps(0.1),
        lambda: helper.overwrite_kwargs(0, 0.1, dict(kwargs)),
        lambda: helper.scale(kwargs["hidden_states"], 1.0, 0.1),
    ):
        with pytest.raises(ValueError, match="scale factor 0.1 for a request of 96 x 64 px"):
            operation()
    assert helper.latent is None and torch.equal(helper.timesteps, timesteps)


@pytest.mark.parametrize(
    "config, seq_len, shift",
    [
        ({}, 256, 0.5),
        ({}, 1024, 0.63),
        ({}, 4096, 1.15),
        ({}, 64, 0.4675),  # not clamped, either side
        ({"base_shift": 0.7, "max_shift": 1.35}, 1024, 0.83),
        ({"max_shift": 0.9, "max_image_seq_len": 8192}, 1024, 0.5 + 0.4 * 768 / 7936),
    ],
)
def test_calculate_shift(config, seq_len, shift):
    helper = QwenHelper(lightweight_pipe(scheduler=FlowMatchEulerDiscreteScheduler(**config)), "bilinear", MODES)
    assert helper._calculate_shift(seq_len) == pytest.approx(shift, abs=1e-12)
    # A scheduler configuration without the keys uses the defaults.
    assert QwenHelper(lightweight_pipe(scheduler=DDIMScheduler()), "bilinear", MODES)._calculate_shift(1024) == (
        pytest.approx(0.63)
    )


def test_calculate_shift_errors():
    scheduler = FlowMatchEulerDiscreteScheduler(base_image_seq_len=4096, max_image_seq_len=4096)
    helper = QwenHelper(lightweight_pipe(scheduler=scheduler), "bilinear", MODES)
    # Python's division, not a NaN that would reach the scheduler.
    with pytest.raises(ZeroDivisionError):
        helper._calculate_shift(1024)
    for seq_len in (1024.0, True, np.int64(1024)):
        with pytest.raises(TypeError, match="`seq_len`"):
            helper._calculate_shift(seq_len)


def test_change_scheduler_timesteps(monkeypatch):
    helper = helper_for(1024, 1024)
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    helper.change_scheduler_timesteps(0.5)
    ((args, kwargs),) = calls
    assert args == (4,) and set(kwargs) == {"device", "sigmas", "mu"}
    assert np.array_equal(kwargs["sigmas"], [1.0, 0.75, 0.5, 0.25])
    assert kwargs["mu"] == pytest.approx(0.63) and kwargs["device"] == torch.device("cpu")  # 32 x 32 tokens
    helper.change_scheduler_timesteps(1.0)
    assert calls[-1][1]["mu"] == pytest.approx(1.15)  # 64 x 64 tokens


def test_timesteps_cover_the_whole_run_and_shift_with_the_stage():
    helper = helper_for(1024, 1024, scheduler=FlowMatchEulerDiscreteScheduler(use_dynamic_shifting=True))
    helper.change_scheduler_timesteps(0.5)
    low = helper.timesteps.clone()
    helper.change_scheduler_timesteps(1.0)
    assert len(low) == len(helper.timesteps) == 4 and low[0] == helper.timesteps[0] == 1000
    assert (low[1:] < helper.timesteps[1:]).all()  # fewer tokens, smaller shift
    helper.reset(height=1024, width=1024, num_inference_steps=1)
    helper.change_scheduler_timesteps(0.5)
    assert helper.timesteps.tolist() == [1000.0]


@pytest.mark.parametrize("steps, error", [(0, ZeroDivisionError), (None, TypeError)])
def test_step_counts_python_refuses_never_reach_the_scheduler(monkeypatch, steps, error):
    helper = helper_for(1024, 1024, steps=steps)
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: pytest.fail("scheduler reached"))
    with pytest.raises(error):
        helper.change_scheduler_timesteps(0.5)


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(5)
    before = scheduler.timesteps.clone()
    helper = helper_for(1024, 1024, scheduler=scheduler)
    assert helper.change_scheduler_timesteps(0.5) is None and torch.equal(scheduler.timesteps, before)


@pytest.mark.parametrize("s, grid", [(0.5, (3, 2)), (1.0, (6, 4))])
@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_follows_the_batch(pipe, s, grid, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, prompt=prompts, num_images_per_prompt=per_prompt)
    before = dict(kwargs)
    helper = QwenHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=96, width=64, num_inference_steps=2)
    assert helper.generate_first_latent(s, make_generator(3), kwargs) is None

    batch = kwargs["hidden_states"].shape[0]
    assert batch == (4 if per_prompt == 2 else 1)
    assert helper.latent.shape == (batch, grid[0] * grid[1], 64)
    assert helper.latent.dtype == kwargs["encoder_hidden_states"].dtype
    # Drawn by the pipeline from the call's generator, one distinct latent per image.
    expected = pipe.prepare_latents(batch, 16, grid[0] * 16, grid[1] * 16, torch.float32, "cpu", make_generator(3))
    assert torch.equal(helper.latent, expected)
    assert all(not torch.equal(helper.latent[0], helper.latent[i]) for i in range(1, batch))
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_first_latent_hands_the_generator_on(pipe, monkeypatch):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[0])
    helper = QwenHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=96, width=64, num_inference_steps=2)
    calls = []
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: calls.append(args) or "latent")
    for generator in (None, [make_generator(1)]):
        helper.generate_first_latent(0.5, generator, kwargs)
        assert calls[-1][6] is generator and calls[-1][7] is None and helper.latent == "latent"


@pytest.mark.parametrize("drop", ["encoder_hidden_states", "hidden_states"])
def test_failing_first_latent_leaves_the_helper_alone(pipe, drop):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[0])
    del kwargs[drop]
    helper = QwenHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=96, width=64, num_inference_steps=2)
    with pytest.raises(KeyError, match=drop):
        helper.generate_first_latent(0.5, None, kwargs)
    assert helper.latent is None


@pytest.fixture
def stage_run(pipe):
    """A helper at the first stage (0.5) of a 96 x 64 run of two prompts, two images each, and the first call."""
    kwargs = first_backbone_kwargs(pipe, prompt=list(PROMPTS[:2]), num_images_per_prompt=2)
    helper = QwenHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=96, width=64, num_inference_steps=4)
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run):
    helper, captured = stage_run
    kwargs = dict(captured)
    assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is helper.latent
    # The pipeline's layout of `img_shapes` (one entry per prompt) for the 3 x 2 stage grid.
    assert captured["img_shapes"] == [[(1, 6, 4)]] * 2 and kwargs["img_shapes"] == [[(1, 3, 2)]] * 2
    assert torch.equal(kwargs["timestep"], helper.timesteps[0].expand(4) / 1000)
    untouched = set(captured) - {"hidden_states", "img_shapes", "timestep"}
    assert untouched and all(kwargs[k] is captured[k] for k in untouched)

    # Later steps keep the pipeline's latent; at full resolution the arguments are exactly the pipeline's.
    helper.change_scheduler_timesteps(1.0)
    kwargs = dict(captured)
    helper.overwrite_kwargs(2, 1.0, kwargs)
    assert kwargs["hidden_states"] is captured["hidden_states"]
    assert kwargs["img_shapes"] == captured["img_shapes"]
    assert torch.equal(kwargs["timestep"], helper.timesteps[2].expand(4) / 1000)


def test_timestep_takes_the_batch_and_dtype_of_the_incoming_latent(stage_run):
    helper, _ = stage_run
    kwargs = {"hidden_states": torch.zeros(3, 6, 64, dtype=torch.bfloat16)}
    helper.overwrite_kwargs(1, 0.5, kwargs)
    assert kwargs["timestep"].dtype == torch.bfloat16 and kwargs["timestep"].shape == (3,)
    assert kwargs["img_shapes"] == [[(1, 3, 2)]]  # none passed: one entry
    helper.overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs["timestep"].tolist() == [1.0] * 3


@pytest.mark.parametrize(
    "step, make_kwargs, error",
    [
        (True, dict, TypeError),
        (0, collections.OrderedDict, TypeError),
        (1, lambda **kw: {k: v for k, v in kw.items() if k != "hidden_states"}, KeyError),
        (9, dict, IndexError),  # past the scheduler's timesteps
    ],
)
def test_failing_overwrite_changes_nothing(stage_run, step, make_kwargs, error):
    helper, captured = stage_run
    kwargs = make_kwargs(**captured)
    before, latent = dict(kwargs), helper.latent
    with pytest.raises(error):
        helper.overwrite_kwargs(step, 0.5, kwargs)
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)
    assert helper.latent is latent


@pytest.mark.parametrize(
    "size, s, s_next, tokens, tokens_next",
    [
        ((1024, 1024), 0.5, 1.0, 1024, 4096),
        ((1328, 1024), 0.5, 1.0, 41 * 32, 83 * 64),  # 166 x 128 latent cells
        ((1024, 768), 1.0, 0.5, 3072, 768),
        ((1024, 1024), 0.5, 0.5, 1024, 1024),
    ],
)
def test_scale_shapes(size, s, s_next, tokens, tokens_next):
    helper = helper_for(*size)
    assert helper.scale(torch.randn(2, tokens, 64), s, s_next).shape == (2, tokens_next, 64)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("channels", [16, 8])
def test_scale_resizes_in_the_pipeline_layout(mode, channels):
    helper = helper_for(160, 96)
    helper.set_params(sampling_mode=mode)
    unpacked = torch.randn(2, channels, 1, 10, 6)  # grid 5 x 3 at s = 0.5, one frame
    packed = QwenImagePipeline._pack_latents(unpacked, 2, channels, 10, 6)
    assert torch.equal(helper.scale(packed, 0.5, 0.5), packed)  # same grid: nothing changes
    out = helper.scale(packed, 0.5, 1.0)
    assert out.shape == (2, 60, 4 * channels)
    resized = QwenImagePipeline._unpack_latents(out, 160, 96, 8)
    assert torch.equal(resized[:, :, 0], F.interpolate(unpacked[:, :, 0], size=(20, 12), mode=mode))
    if mode == "nearest":
        assert torch.equal(resized, unpacked.repeat_interleave(2, dim=3).repeat_interleave(2, dim=4))
