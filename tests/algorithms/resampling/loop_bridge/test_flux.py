import collections
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from diffusers import AutoencoderKL, DDIMScheduler, FlowMatchEulerDiscreteScheduler, FluxPipeline

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.algorithms.resampling.loop_bridge.flux import FluxHelper
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.smash import smash

MODES = ["bilinear", "bicubic", "area", "nearest"]


@pytest.fixture(scope="module")
def pipe():
    return tiny_flux_pipeline()


@pytest.fixture
def helper(pipe):
    helper = FluxHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=1024, width=1024, num_inference_steps=4)
    return helper


def flux_with_vae_factor_4():
    """A tiny FLUX pipeline whose autoencoder compresses 4x, so that one packed token covers 8 x 8 pixels."""
    pipe = tiny_flux_pipeline()
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(7)
        vae = AutoencoderKL(
            down_block_types=("DownEncoderBlock2D",) * 3,
            up_block_types=("UpDecoderBlock2D",) * 3,
            block_out_channels=(16, 32, 32),
            norm_num_groups=8,
            latent_channels=16,
            use_quant_conv=False,
            use_post_quant_conv=False,
            scaling_factor=0.3611,
            shift_factor=0.1159,
        ).eval()
    pipe = FluxPipeline(**{**pipe.components, "vae": vae})
    pipe.set_progress_bar_config(disable=True)
    assert pipe.vae_scale_factor == 4
    return pipe


def lightweight_pipe(vae_scale_factor=8, scheduler=None):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(),
        vae_scale_factor=vae_scale_factor,
        _execution_device=torch.device("cpu"),
        _pack_latents=FluxPipeline._pack_latents,
        _unpack_latents=FluxPipeline._unpack_latents,
    )


def first_backbone_kwargs(pipe, **call):
    """The keyword arguments of the untreated pipeline's first transformer call."""
    seen = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, kw: seen.append(dict(kw)), with_kwargs=True)
    try:
        pipe(num_inference_steps=2, generator=make_generator(), output_type="latent", **call)
    finally:
        handle.remove()
    return seen[0]


def test_construction(pipe):
    modes = list(MODES)
    helper = FluxHelper(pipe, "nearest", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "nearest"
    # One token per 2 x 2 latent patch, from the pipeline's own VAE factor.
    assert helper.spatial_scaling_factor == 16.0 and type(helper.spatial_scaling_factor) is float
    assert FluxHelper(lightweight_pipe(4), "nearest", modes).spatial_scaling_factor == 8.0
    assert helper.h is helper.w is helper.num_steps is helper.latent is None


@pytest.mark.parametrize(
    "pipe_, mode, modes, error, message",
    [
        (object(), None, MODES, TypeError, "`sampling_mode`"),
        (object(), "bilinear", tuple(MODES), TypeError, "`valid_sampling_modes`"),
        (lightweight_pipe(), "trilinear", MODES, ValueError, r"^Invalid sampling mode: trilinear\. Available modes: \["),
    ],
)
def test_construction_errors(pipe_, mode, modes, error, message):
    with pytest.raises(error, match=message):
        FluxHelper(pipe_, mode, modes)


@pytest.mark.parametrize(
    "vae_factor, size, s, grid, pixels",
    [
        (8, (1024, 1024), 0.5, (32, 32), (512, 512)),
        (8, (1024, 1024), 1, (64, 64), (1024, 1024)),
        (8, (1024, 768), 0.3, (19, 14), (304, 224)),  # 307.2 -> 307 -> 19 rows; 230.4 -> 230 -> 14 columns
        (8, (1000, 1024), 0.5, (31, 32), (496, 512)),
        (8, (1000, 1024), 1.0, (62, 64), (992, 1024)),  # even full resolution rounds down to a multiple of 16
        (8, (1024, 1024), 0.01, (0, 0), (0, 0)),
        (4, (1024, 1000), 0.5, (64, 62), (512, 496)),
    ],
)
def test_grid_and_stage_size(vae_factor, size, s, grid, pixels):
    helper = FluxHelper(lightweight_pipe(vae_factor), "bilinear", ["bilinear"])
    helper.reset(height=size[0], width=size[1])
    assert helper._get_latent_shape(s) == grid
    assert helper._get_image_shape(s) == pixels
    assert all(type(v) is int for v in grid + pixels)


@pytest.mark.parametrize("height, width, grid", [(None, None, (4, 4)), (96, None, (6, 4)), (None, 32, (4, 2))])
def test_missing_size_falls_back_to_the_pipeline_default(pipe, height, width, grid):
    # The tiny pipeline generates 64 x 64 pixels when the call gives no size.
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=height, width=width, num_inference_steps=2)
    assert helper._get_latent_shape(1.0) == grid
    assert helper._get_image_shape(0.5) == (grid[0] * 8, grid[1] * 8)
    assert (helper.h, helper.w) == (height, width)


@pytest.mark.parametrize(
    "scheduler, seq_len, shift",
    [
        (FlowMatchEulerDiscreteScheduler(), 256, 0.5),
        (FlowMatchEulerDiscreteScheduler(), 1024, 0.63),
        (FlowMatchEulerDiscreteScheduler(), 4096, 1.15),
        (FlowMatchEulerDiscreteScheduler(), 64, 0.4675),  # not clamped, either side
        (FlowMatchEulerDiscreteScheduler(), 16384, 3.23),
        (FlowMatchEulerDiscreteScheduler(base_shift=0.7, max_shift=1.35), 1024, 0.83),
        (DDIMScheduler(), 1024, 0.63),  # a configuration without the keys uses the defaults
    ],
)
def test_calculate_shift(scheduler, seq_len, shift):
    helper = FluxHelper(lightweight_pipe(scheduler=scheduler), "bilinear", ["bilinear"])
    assert helper._calculate_shift(seq_len) == pytest.approx(shift, abs=1e-12)


@pytest.mark.parametrize("seq_len", [1024.0, True, np.int64(1024)])
def test_calculate_shift_takes_an_exact_int(helper, seq_len):
    with pytest.raises(TypeError, match="`seq_len`"):
        helper._calculate_shift(seq_len)


def test_change_scheduler_timesteps(helper, monkeypatch):
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    helper.change_scheduler_timesteps(0.5)
    ((args, kwargs),) = calls
    assert args == (4,) and set(kwargs) == {"device", "sigmas", "mu"}
    assert np.array_equal(kwargs["sigmas"], [1.0, 0.75, 0.5, 0.25])
    assert kwargs["mu"] == pytest.approx(0.63)  # the 32 x 32 grid of the stage
    assert kwargs["device"] == helper.pipe._execution_device


def test_timesteps_cover_the_whole_run_and_shift_with_the_stage(helper):
    helper.change_scheduler_timesteps(0.5)
    low = helper.timesteps.clone()
    helper.change_scheduler_timesteps(1.0)
    assert len(low) == len(helper.timesteps) == 4
    assert low[0] == helper.timesteps[0] == 1000
    assert (low[1:] < helper.timesteps[1:]).all()  # fewer tokens, smaller shift
    helper.reset(height=1024, width=1024, num_inference_steps=1)
    helper.change_scheduler_timesteps(0.5)
    assert helper.timesteps.tolist() == [1000.0]


def test_other_schedulers_keep_their_timesteps():
    scheduler = DDIMScheduler()
    scheduler.set_timesteps(5)
    before = scheduler.timesteps.clone()
    helper = FluxHelper(lightweight_pipe(scheduler=scheduler), "bilinear", ["bilinear"])
    helper.reset(height=1024, width=1024, num_inference_steps=4)
    assert helper.change_scheduler_timesteps(0.5) is None
    assert torch.equal(scheduler.timesteps, before)


def test_make_image_ids(helper):
    ids = FluxHelper._make_image_ids(2, 3, device="cpu")
    assert ids.dtype == torch.bfloat16 and ids.device.type == "cpu"
    assert ids.tolist() == [[1, 0, 0], [1, 0, 1], [1, 0, 2], [1, 1, 0], [1, 1, 1], [1, 1, 2]]
    assert (helper._make_image_ids(2, 3, bs=4, device="cpu")[:, 0] == 4).all()
    # With a first column of 0 and the pipeline's dtype, the ids are the pipeline's own.
    for rows, cols in [(4, 4), (3, 5)]:
        expected = FluxPipeline._prepare_latent_image_ids(1, rows, cols, "cpu", torch.float32)
        ids = FluxHelper._make_image_ids(rows, cols, bs=0, device="cpu", dtype=torch.float32)
        assert ids.dtype == expected.dtype and torch.equal(ids, expected)


@pytest.mark.parametrize("args", [(2.0, 3), (2, 3, True)])
def test_make_image_ids_takes_exact_ints(args):
    with pytest.raises(TypeError):
        FluxHelper._make_image_ids(*args, device="cpu")


@pytest.mark.parametrize("s, grid", [(0.5, (3, 2)), (0.75, (4, 3)), (1.0, (6, 4))])
@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_at_each_scale_follows_the_pipeline_batch(pipe, s, grid, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, prompt=prompts, num_images_per_prompt=per_prompt, height=96, width=64)
    before = dict(kwargs)
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=96, width=64, num_inference_steps=2)
    assert helper.generate_first_latent(s, make_generator(3), kwargs) is None

    batch = kwargs["hidden_states"].shape[0]
    assert batch == (2 * per_prompt if isinstance(prompts, list) else 1)
    assert helper.latent.shape == (batch, grid[0] * grid[1], 64)
    assert helper.latent.dtype == kwargs["encoder_hidden_states"].dtype
    # Drawn by the pipeline from the call's generator, for the stage size.
    expected, _ = pipe.prepare_latents(batch, 16, grid[0] * 16, grid[1] * 16, torch.float32, "cpu", make_generator(3))
    assert torch.equal(helper.latent, expected)
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_failing_first_latent_leaves_the_helper_alone(pipe, monkeypatch):
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=64, width=64, num_inference_steps=2)
    with pytest.raises(KeyError, match="encoder_hidden_states"):
        helper.generate_first_latent(1.0, None, {"hidden_states": torch.zeros(1, 16, 64)})
    assert helper.latent is None
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: (1, 2, 3))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)(\n|$)"):
        helper.generate_first_latent(1.0, None, {"encoder_hidden_states": torch.zeros(1, 4, 32)})
    assert helper.latent is None


@pytest.fixture
def stage_run(pipe):
    """A helper at the first stage (0.5) of a 96 x 64 run for two prompts, and the pipeline's first call."""
    kwargs = first_backbone_kwargs(pipe, prompt=list(PROMPTS[:2]), height=96, width=64)
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=96, width=64, num_inference_steps=4)
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run):
    helper, captured = stage_run
    kwargs = dict(captured)
    assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is helper.latent
    # Position ids of the 3 x 2 stage grid, as the pipeline builds them (first column 0, its dtype).
    assert kwargs["img_ids"].dtype == captured["img_ids"].dtype
    assert torch.equal(kwargs["img_ids"], FluxPipeline._prepare_latent_image_ids(1, 3, 2, "cpu", torch.float32))
    assert torch.equal(kwargs["timestep"], helper.timesteps[0].expand(2) / 1000)
    untouched = set(captured) - {"hidden_states", "img_ids", "timestep"}
    assert untouched and all(kwargs[k] is captured[k] for k in untouched)

    # Later steps keep the pipeline's latent; at full resolution the ids are exactly the pipeline's.
    helper.change_scheduler_timesteps(1.0)
    kwargs = dict(captured)
    helper.overwrite_kwargs(2, 1.0, kwargs)
    assert kwargs["hidden_states"] is captured["hidden_states"]
    assert torch.equal(kwargs["img_ids"], captured["img_ids"])
    assert torch.equal(kwargs["timestep"], helper.timesteps[2].expand(2) / 1000)


def test_timestep_takes_the_batch_and_dtype_of_the_incoming_latent(stage_run):
    helper, _ = stage_run
    kwargs = {"hidden_states": torch.zeros(2, 6, 64, dtype=torch.bfloat16)}
    helper.overwrite_kwargs(1, 0.5, kwargs)
    assert kwargs["timestep"].dtype == torch.bfloat16 and kwargs["timestep"].shape == (2,)
    helper.overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs["timestep"].tolist() == [1.0, 1.0]
    assert kwargs["img_ids"].dtype == torch.bfloat16  # no ids passed: bfloat16


@pytest.mark.parametrize(
    "step, make_kwargs, error",
    [
        (True, dict, TypeError),
        (0, collections.OrderedDict, TypeError),
        (1, lambda **kw: {k: v for k, v in kw.items() if k != "hidden_states"}, KeyError),
        (9, dict, IndexError),  # past the scheduler's timesteps
        (2**64, dict, IndexError),  # beyond 64 bits, out of range all the same
        (-(2**64), dict, IndexError),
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


def test_step_count_is_checked_before_the_timesteps_are_built(stage_run):
    helper, _ = stage_run
    timesteps = helper.timesteps
    helper.num_steps = type("Countlike", (), {"__index__": lambda self: 4, "__rtruediv__": lambda self, other: [[0.5]]})()
    with pytest.raises(TypeError, match="`num_steps` must be of type int"):
        helper.change_scheduler_timesteps(1.0)
    assert helper.timesteps is timesteps


@pytest.mark.parametrize(
    "size, s, s_next, tokens, tokens_next",
    [((1024, 1024), 0.5, 1.0, 1024, 4096), ((1024, 1024), 0.4, 0.6, 625, 1444), ((1024, 768), 1.0, 0.5, 3072, 768)],
)
def test_scale_shapes(pipe, size, s, s_next, tokens, tokens_next):
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=size[0], width=size[1])
    assert helper.scale(torch.randn(2, tokens, 64), s, s_next).shape == (2, tokens_next, 64)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("channels", [16, 8])
def test_scale_resizes_in_the_pipeline_layout(pipe, mode, channels):
    helper = FluxHelper(pipe, mode, list(MODES))
    helper.reset(height=160, width=96)
    unpacked = torch.randn(2, channels, 10, 6)  # grid 5 x 3 at s = 0.5
    packed = pipe._pack_latents(unpacked, 2, channels, 10, 6)
    # Same grid: nothing changes.
    assert torch.equal(helper.scale(packed, 0.5, 0.5), packed)
    # Exact doubling with "nearest" repeats every latent position 2 x 2.
    out = helper.scale(packed, 0.5, 1.0)
    assert out.shape == (2, 60, 4 * channels)
    resized = pipe._unpack_latents(out, 160, 96, pipe.vae_scale_factor)
    assert torch.equal(resized, F.interpolate(unpacked, size=(20, 12), mode=mode))
    if mode == "nearest":
        assert torch.equal(resized, unpacked.repeat_interleave(2, dim=2).repeat_interleave(2, dim=3))


def test_scale_on_a_pipeline_with_another_vae_factor():
    pipe = flux_with_vae_factor_4()
    helper = FluxHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=64, width=48)
    unpacked = torch.randn(1, 16, 8, 6)  # grid 4 x 3 = 32 x 24 pixels at s = 0.5
    out = helper.scale(pipe._pack_latents(unpacked, 1, 16, 8, 6), 0.5, 1.0)
    assert out.shape == (1, 48, 64)
    assert torch.equal(pipe._unpack_latents(out, 64, 48, 4), F.interpolate(unpacked, size=(16, 12), mode="bilinear"))


# ---------------------------------------------------------------------------------------------------------------
# Through `smash` with "ascendo"


def smashed(pipe, **settings):
    config = SmashConfig()
    config["resampler"] = "ascendo"
    for key, value in settings.items():
        config[f"ascendo_{key}"] = value
    return smash(pipe, config)


def tokens_per_call(pipe):
    """Token counts that reach the transformer, one per call (after the resampler's rewrite)."""
    counts = []
    pipe.transformer.x_embedder.register_forward_pre_hook(lambda module, args: counts.append(args[0].shape[1]))
    return counts


def test_full_resolution_run_is_the_pipeline_run():
    # Without reduced steps the hooks pass straight through: the output is the untreated pipeline's bit for bit, for
    # every image of the batch, and the helper builds nothing.
    pipe = tiny_flux_pipeline()
    call = dict(prompt=list(PROMPTS[:2]), num_images_per_prompt=2, height=96, width=64, num_inference_steps=4)
    base = pipe(generator=make_generator(), output_type="latent", **call).images
    model = smashed(pipe, downsampling_fraction=0.0)
    out = model(generator=make_generator(), output_type="latent", **call).images
    assert out.shape == (4, 24, 64) and torch.equal(out, base)
    assert pipe.resampling_helper.loop_bridge.latent is None


@pytest.mark.parametrize(
    "build, size, stages, mode, tokens",
    [
        (tiny_flux_pipeline, (128, 96), 2, "default", [12] * 4 + [48] * 4),
        (tiny_flux_pipeline, (128, 96), 3, "area", [12, 12, 24, 24] + [48] * 4),
        (flux_with_vae_factor_4, (64, 48), 3, "nearest", [12, 12, 24, 24] + [48] * 4),
    ],
)
def test_ascendo_ends_at_full_resolution(build, size, stages, mode, tokens):
    pipe = build()
    model = smashed(pipe, stages=stages, downsampling_fraction=0.5, sampling_mode=mode)
    counts = tokens_per_call(pipe)
    call = dict(height=size[0], width=size[1], num_inference_steps=8)
    latents = model(PROMPTS[0], generator=make_generator(), output_type="latent", **call).images
    assert counts == tokens
    assert latents.shape == (1, tokens[-1], 64) and torch.isfinite(latents).all()
    images = model(PROMPTS[0], generator=make_generator(), output_type="np", **call).images
    assert images.shape == (1, *size, 3) and np.isfinite(images).all()


def test_ascendo_without_size():
    pipe = tiny_flux_pipeline()
    model = smashed(pipe, downsampling_fraction=0.5)
    counts = tokens_per_call(pipe)
    out = model(PROMPTS[0], height=None, width=None, num_inference_steps=4, output_type="latent").images
    assert out.shape == (1, 16, 64) and counts == [4, 4, 16, 16]
