import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, FluxKontextPipeline

from tests.tiny_models import PROMPTS, make_generator, reference_image, tiny_flux_kontext_pipeline
from velka_pro import SmashConfig
from velka_pro.algorithms.resampling.loop_bridge.editflow_driver import FluxKontextHelper
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.smash import smash

MODES = ["bilinear", "bicubic", "area", "nearest"]
REFERENCE_STATE = [
    "latent_model_input",
    "image_latent",
    "scaled_image_latent",
    "image_h",
    "image_w",
    "image_latent_h",
    "image_latent_w",
]
# Generated 96 x 64 pixels (grid 6 x 4) from a 128 x 128 reference (grid 8 x 8). Kontext scales every generation to
# `max_area` and the reference to a preferred full-size resolution unless told otherwise.
SIZE = dict(height=96, width=64, max_area=96 * 64, _auto_resize=False)


@pytest.fixture(scope="module")
def pipe():
    return tiny_flux_kontext_pipeline()


@pytest.fixture(scope="module")
def image():
    return reference_image(128, 128)


def lightweight_pipe(scheduler=None, vae_scale_factor=8):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(),
        vae_scale_factor=vae_scale_factor,
        _execution_device=torch.device("cpu"),
        _pack_latents=FluxKontextPipeline._pack_latents,
        _unpack_latents=FluxKontextPipeline._unpack_latents,
    )


def first_backbone_kwargs(pipe, **call):
    """The keyword arguments of the untreated pipeline's first transformer call."""
    seen = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, kw: seen.append(dict(kw)), with_kwargs=True)
    try:
        pipe(num_inference_steps=2, generator=make_generator(), output_type="latent", **SIZE, **call)
    finally:
        handle.remove()
    return seen[0]


def pipeline_ids(rows, cols, kind):
    ids = FluxKontextPipeline._prepare_latent_image_ids(1, rows, cols, "cpu", torch.float32)
    ids[:, 0] = kind
    return ids


def test_construction(pipe):
    modes = list(MODES)
    helper = FluxKontextHelper(pipe, "area", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler and helper.valid_sampling_modes is modes
    assert helper.spatial_scaling_factor == 16.0 and type(helper.spatial_scaling_factor) is float
    assert list(vars(helper))[-7:] == [
        "image_latent",
        "scaled_image_latent",
        "latent_model_input",
        "image_h",
        "image_w",
        "image_latent_h",
        "image_latent_w",
    ]
    assert all(getattr(helper, name) is None for name in REFERENCE_STATE)
    assert not hasattr(helper, "image") and not hasattr(helper, "text_to_image")
    with pytest.raises(TypeError, match="`valid_sampling_modes`"):
        FluxKontextHelper(object(), "area", tuple(modes))


@pytest.mark.parametrize(
    "args, kwargs, text_to_image",
    [
        ((), {}, True),
        ((), {"image": None}, True),
        ((), {"image": "img"}, False),
        (("img", "a prompt"), {}, False),  # the pipeline's first parameter is the reference image
    ],
)
def test_reset(args, kwargs, text_to_image):
    helper = FluxKontextHelper(lightweight_pipe(), "bilinear", ["bilinear"])
    for name in REFERENCE_STATE + ["latent"]:
        setattr(helper, name, "stale")
    helper.reset(*args, height=96, width=64, num_inference_steps=4, **kwargs)
    assert helper.text_to_image is text_to_image
    assert helper.image == (None if text_to_image else "img")
    assert (helper.h, helper.w, helper.num_steps) == (96, 64, 4)
    assert all(getattr(helper, name) is None for name in REFERENCE_STATE + ["latent"])


@pytest.mark.parametrize(
    "size, image_size, s, grid, pixels, image_grid",
    [
        ((1024, 1024), (1024, 1024), 0.5, (32, 32), (512, 512), (32, 32)),
        ((1024, 768), (1008, 1024), 0.5, (32, 24), (512, 384), (31, 32)),  # 504 -> 31 rows
        ((1024, 1024), (1024, 1024), 0.7, (44, 44), (704, 704), (44, 44)),  # 716.8 -> 716 -> 44 rows
        ((1000, 1024), (1024, 1024), 0.5, (31, 32), (496, 512), (32, 32)),
        ((1024, 1024), (1024, 1024), 0.01, (0, 0), (0, 0), (0, 0)),
    ],
)
def test_grid_and_stage_size(size, image_size, s, grid, pixels, image_grid):
    helper = FluxKontextHelper(lightweight_pipe(), "bilinear", ["bilinear"])
    helper.h, helper.w = size
    helper.image_h, helper.image_w = image_size
    assert helper._get_latent_shape(s) == grid
    assert helper._get_image_shape(s) == pixels
    assert helper._get_image_latent_shape(s) == image_grid
    assert all(type(v) is int for v in grid + pixels + image_grid)


@pytest.mark.parametrize(
    "scheduler, seq_len, shift",
    [
        (FlowMatchEulerDiscreteScheduler(), 256, 0.5),
        (FlowMatchEulerDiscreteScheduler(), 1024, 0.63),
        (FlowMatchEulerDiscreteScheduler(), 16384, 3.23),
        (DDIMScheduler(), 1024, 0.63),
    ],
)
def test_calculate_shift(scheduler, seq_len, shift):
    helper = FluxKontextHelper(lightweight_pipe(scheduler), "bilinear", ["bilinear"])
    assert helper._calculate_shift(seq_len) == pytest.approx(shift, abs=1e-12)
    for wrong in (float(seq_len), True):
        with pytest.raises(TypeError, match="`seq_len`"):
            helper._calculate_shift(wrong)


def test_calculate_shift_with_equal_sequence_bounds():
    scheduler = FlowMatchEulerDiscreteScheduler(base_image_seq_len=256, max_image_seq_len=256)
    with pytest.raises(ZeroDivisionError):
        FluxKontextHelper(lightweight_pipe(scheduler), "bilinear", ["bilinear"])._calculate_shift(1024)


def test_change_scheduler_timesteps(monkeypatch):
    helper = FluxKontextHelper(lightweight_pipe(), "bilinear", ["bilinear"])
    helper.reset(height=1024, width=1024, num_inference_steps=4)
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    assert helper.change_scheduler_timesteps(0.5) is None
    ((args, kwargs),) = calls
    assert args == (4,) and kwargs["device"] == torch.device("cpu")
    assert np.array_equal(kwargs["sigmas"], [1.0, 0.75, 0.5, 0.25])
    assert kwargs["mu"] == pytest.approx(0.63)  # 1024 generated tokens; the reference does not count

    scheduler = DDIMScheduler()
    scheduler.set_timesteps(5)
    before = scheduler.timesteps.clone()
    helper = FluxKontextHelper(lightweight_pipe(scheduler), "bilinear", ["bilinear"])
    helper.reset(height=1024, width=1024, num_inference_steps=4)
    helper.change_scheduler_timesteps(0.5)
    assert torch.equal(scheduler.timesteps, before)


def test_make_image_ids():
    ids = FluxKontextHelper._make_image_ids(2, 3, bs=0, device="cpu")
    assert ids.dtype == torch.bfloat16
    assert ids.tolist() == [[0, 0, 0], [0, 0, 1], [0, 0, 2], [0, 1, 0], [0, 1, 1], [0, 1, 2]]
    assert (FluxKontextHelper._make_image_ids(2, 3, device="cpu")[:, 0] == 1).all()
    with pytest.raises(TypeError, match="`h`"):
        FluxKontextHelper._make_image_ids(2.0, 3, device="cpu")


@pytest.mark.parametrize("out_tokens, kept", [(1280, 256), (256, 256), (100, 100)])
def test_extract_noise_pred(out_tokens, kept):
    helper = FluxKontextHelper(lightweight_pipe(), "bilinear", ["bilinear"])
    output = torch.randn(2, out_tokens, 64)
    cut = helper.extract_noise_pred(output, torch.zeros(2, 256, 64), 1)
    assert torch.equal(cut, output[:, :kept])


@pytest.mark.parametrize("s, grid, image_grid", [(0.5, (3, 2), (4, 4)), (1.0, (6, 4), (8, 8))])
@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_with_a_reference(pipe, image, s, grid, image_grid, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, image=image, prompt=prompts, num_images_per_prompt=per_prompt)
    before = dict(kwargs)
    helper = FluxKontextHelper(pipe, "bilinear", ["bilinear"])
    # The sizes come from the pipeline's position rows, not from the call.
    helper.reset(image=image, height=None, width=None, num_inference_steps=2)
    helper.generate_first_latent(s, make_generator(1), kwargs)

    batch = kwargs["hidden_states"].shape[0]
    assert batch == (4 if per_prompt == 2 else 1)
    assert (helper.h, helper.w, helper.image_h, helper.image_w) == (96, 64, 128, 128)
    assert torch.equal(helper.image_latent, kwargs["hidden_states"][:, 24:])
    assert (helper.image_latent_h, helper.image_latent_w) == image_grid
    assert helper.latent.shape == (batch, grid[0] * grid[1], 64)
    assert helper.scaled_image_latent.shape == (batch, image_grid[0] * image_grid[1], 64)
    assert torch.equal(helper.latent_model_input, torch.cat([helper.latent, helper.scaled_image_latent], dim=1))
    if s == 1.0:
        # A full-size first stage encodes the reference exactly as the pipeline did.
        assert torch.equal(helper.scaled_image_latent, helper.image_latent)
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_first_latent_without_a_reference(pipe):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[1])
    helper = FluxKontextHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(height=1024, width=1024, num_inference_steps=2)  # the call's size is superseded by the ids
    helper.generate_first_latent(0.5, make_generator(1), kwargs)
    assert (helper.h, helper.w) == (96, 64)
    assert helper.latent.shape == (1, 6, 64) and helper.latent_model_input is helper.latent
    assert all(getattr(helper, name) is None for name in REFERENCE_STATE[1:])


@pytest.mark.parametrize(
    "drop, error", [("encoder_hidden_states", KeyError), ("img_ids", TypeError), ("hidden_states", TypeError)]
)
def test_failing_first_latent_leaves_the_helper_alone(pipe, image, drop, error):
    kwargs = first_backbone_kwargs(pipe, image=image, prompt=PROMPTS[0])
    del kwargs[drop]
    helper = FluxKontextHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(image=image, height=None, width=None, num_inference_steps=2)
    before = dict(vars(helper))
    with pytest.raises(error):
        helper.generate_first_latent(0.5, None, kwargs)
    assert vars(helper).keys() == before.keys() and all(vars(helper)[k] is before[k] for k in before)


@pytest.fixture
def stage_run(pipe, image):
    """A helper at the first stage (0.5) of a two-prompt run with a reference, and the pipeline's first call."""
    kwargs = first_backbone_kwargs(pipe, image=image, prompt=list(PROMPTS[:2]))
    helper = FluxKontextHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(image=image, num_inference_steps=4)
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs_through_the_stages(stage_run):
    helper, captured = stage_run
    first = helper.latent
    kwargs = dict(captured)
    assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is helper.latent_model_input and helper.latent is first
    # Generated grid 3 x 2 (kind 0), then reference grid 4 x 4 (kind 1), in the pipeline's dtype.
    assert kwargs["img_ids"].dtype == captured["img_ids"].dtype
    assert torch.equal(kwargs["img_ids"], torch.cat([pipeline_ids(3, 2, 0), pipeline_ids(4, 4, 1)]))
    assert torch.equal(kwargs["timestep"], helper.timesteps[0].expand(2) / 1000)
    untouched = set(captured) - {"hidden_states", "img_ids", "timestep"}
    assert untouched and all(kwargs[k] is captured[k] for k in untouched)

    # Later steps: the pipeline passes its current (reduced) latent followed by its full-size reference tokens.
    latent = torch.randn(2, 6, 64)
    kwargs = dict(captured, hidden_states=torch.cat([latent, helper.image_latent], dim=1))
    helper.overwrite_kwargs(1, 0.5, kwargs)
    assert torch.equal(helper.latent, latent)
    assert torch.equal(kwargs["hidden_states"], torch.cat([latent, helper.scaled_image_latent], dim=1))
    assert torch.equal(kwargs["timestep"], helper.timesteps[1].expand(2) / 1000)

    # At full resolution the transformer input is exactly the pipeline's own.
    helper.scale(latent, 0.5, 1.0)
    kwargs = dict(captured)
    helper.overwrite_kwargs(2, 1.0, kwargs)
    assert torch.equal(kwargs["hidden_states"], captured["hidden_states"])
    assert torch.equal(kwargs["img_ids"], captured["img_ids"])


def test_overwrite_kwargs_without_a_reference(pipe):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[0])
    helper = FluxKontextHelper(pipe, "bilinear", ["bilinear"])
    helper.reset(num_inference_steps=4)
    helper.generate_first_latent(0.5, None, kwargs)
    helper.change_scheduler_timesteps(0.5)
    helper.overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs["hidden_states"] is helper.latent
    assert torch.equal(kwargs["img_ids"], pipeline_ids(3, 2, 0))


@pytest.mark.parametrize("step, kwargs, error", [(True, {}, TypeError), (1, {"img_ids": None}, KeyError)])
def test_failing_overwrite_changes_nothing(stage_run, step, kwargs, error):
    helper, _ = stage_run
    latent, before = helper.latent, dict(kwargs)
    with pytest.raises(error):
        helper.overwrite_kwargs(step, 0.5, kwargs)
    assert kwargs == before and helper.latent is latent


@pytest.mark.parametrize("step", [9, 2**64, -(2**64)])
def test_step_past_the_timesteps_is_an_index_error(stage_run, step):
    helper, captured = stage_run
    kwargs, latent = dict(captured), helper.latent
    with pytest.raises(IndexError, match=f"^The step {step} is out of range for 4 timesteps.(\n|$)"):
        helper.overwrite_kwargs(step, 0.5, kwargs)
    assert kwargs == captured and helper.latent is latent


@pytest.fixture
def worked_example(pipe):
    """1024 x 768 pixels generated from a 1024 x 1024 reference."""

    def make(mode="bilinear", reference=True):
        helper = FluxKontextHelper(pipe, mode, list(MODES))
        helper.reset(image="img" if reference else None, num_inference_steps=4)
        helper.h, helper.w = 1024, 768
        if reference:
            helper.image_h = helper.image_w = 1024
            helper.image_latent = torch.randn(1, 4096, 64)
            helper.image_latent_h = helper.image_latent_w = 32
        return helper

    return make


@pytest.mark.parametrize("mode", MODES)
def test_scale_through_three_stages(worked_example, mode):
    helper = worked_example(mode)
    out = helper.scale(torch.randn(1, 768, 64), 0.5, 0.75)
    assert out.shape == (1, 1728, 64)
    assert helper.scaled_image_latent.shape == (1, 2304, 64)
    assert (helper.image_latent_h, helper.image_latent_w) == (48, 48)
    out = helper.scale(out, 0.75, 1.0)
    assert out.shape == (1, 3072, 64)
    assert helper.scaled_image_latent is helper.image_latent
    assert (helper.image_latent_h, helper.image_latent_w) == (64, 64)


def test_scale_just_below_full_resolution_resizes_the_reference(worked_example):
    helper = worked_example()
    helper.scale(torch.randn(1, 768, 64), 0.5, 0.999)
    assert (helper.image_latent_h, helper.image_latent_w) == (63, 63)
    assert helper.scaled_image_latent.shape == (1, 3969, 64)


def test_scale_without_a_reference(worked_example):
    helper = worked_example(reference=False)
    assert helper.scale(torch.randn(2, 768, 64), 0.5, 1.0).shape == (2, 3072, 64)
    assert all(getattr(helper, name) is None for name in REFERENCE_STATE)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("vae_factor", [8, 4])
def test_scale_resizes_in_the_pipeline_layout(mode, vae_factor):
    pipe = lightweight_pipe(vae_scale_factor=vae_factor)
    helper = FluxKontextHelper(pipe, mode, list(MODES))
    assert helper.spatial_scaling_factor == 2 * vae_factor
    helper.reset(image="img", num_inference_steps=4)
    side = 2 * vae_factor  # pixels per token
    helper.h, helper.w = 10 * side, 6 * side
    helper.image_h = helper.image_w = 4 * side
    reference = torch.randn(2, 8, 8, 8)  # 8 channels: the packing follows the latent
    helper.image_latent = pipe._pack_latents(reference, 2, 8, 8, 8)
    unpacked = torch.randn(2, 8, 10, 6)  # grid 5 x 3 at s = 0.5
    out = helper.scale(pipe._pack_latents(unpacked, 2, 8, 10, 6), 0.5, 1.0)
    resized = pipe._unpack_latents(out, 10 * side, 6 * side, vae_factor)
    assert torch.equal(resized, F.interpolate(unpacked, size=(20, 12), mode=mode))
    helper.scale(out, 1.0, 0.5)
    expected = F.interpolate(reference, size=(4, 4), mode=mode)
    assert torch.equal(pipe._unpack_latents(helper.scaled_image_latent, 2 * side, 2 * side, vae_factor), expected)


def test_failing_scale_leaves_the_helper_alone(worked_example):
    helper = worked_example()
    before = dict(vars(helper))
    with pytest.raises(RuntimeError):
        helper.scale(torch.randn(1, 700, 64), 0.5, 0.75)  # not the 32 x 24 tokens of the stage
    assert all(vars(helper)[k] is before[k] for k in before)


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


def test_full_resolution_run_is_the_pipeline_run(image):
    # Without reduced steps the hooks pass straight through: the output is the untreated pipeline's bit for bit, for
    # every image of the batch, and the helper builds nothing.
    pipe = tiny_flux_kontext_pipeline()
    call = dict(image=image, prompt=list(PROMPTS[:2]), num_images_per_prompt=2, num_inference_steps=4, **SIZE)
    base = pipe(generator=make_generator(), output_type="latent", **call).images
    model = smashed(pipe, downsampling_fraction=0.0)
    out = model(generator=make_generator(), output_type="latent", **call).images
    assert out.shape == (4, 24, 64) and torch.equal(out, base)
    assert pipe.resampling_helper.loop_bridge.latent_model_input is None


@pytest.mark.parametrize(
    "stages, mode, reference, tokens",
    [
        # generated 6 | 12 | 24 tokens at 0.5 | 0.75 | 1.0, reference 16 | 36 | 64
        (3, "default", "keyword", [22, 22, 48, 48] + [88] * 4),
        (3, "area", "keyword", [22, 22, 48, 48] + [88] * 4),
        (2, "nearest", "positional", [22] * 4 + [88] * 4),
        (2, "bicubic", None, [6] * 4 + [24] * 4),
    ],
)
def test_ascendo_ends_at_full_resolution(image, stages, mode, reference, tokens):
    pipe = tiny_flux_kontext_pipeline()
    model = smashed(pipe, stages=stages, downsampling_fraction=0.5, sampling_mode=mode)
    counts = tokens_per_call(pipe)
    if reference == "positional":
        args, kwargs = (image, PROMPTS[0]), {}
    else:
        args, kwargs = (), {"prompt": PROMPTS[0], **({"image": image} if reference else {})}
    call = dict(num_inference_steps=8, generator=make_generator(), **SIZE)
    latents = model(*args, output_type="latent", **kwargs, **call).images
    assert counts == tokens
    assert latents.shape == (1, 24, 64) and torch.isfinite(latents).all()
    images = model(*args, output_type="np", **kwargs, **call).images
    assert images.shape == (1, 96, 64, 3) and np.isfinite(images).all()


@pytest.mark.parametrize("s, mode", [(0.5, "bilinear"), (0.5, "nearest"), (1.0, "bilinear")])
def test_first_latent_with_a_latent_reference(pipe, s, mode):
    # A reference given as a VAE latent (16 channels, 16 x 16 cells = 128 x 128 px) is resized in latent space.
    reference = torch.randn(1, 16, 16, 16, generator=make_generator(5))
    kwargs = first_backbone_kwargs(pipe, image=reference, prompt=PROMPTS[0])
    helper = FluxKontextHelper(pipe, mode, list(MODES))
    helper.reset(image=reference, height=None, width=None, num_inference_steps=2)
    assert helper.text_to_image is False
    helper.generate_first_latent(s, make_generator(1), kwargs)
    rows = int(8 * s)
    assert (helper.image_h, helper.image_w) == (128, 128) and helper.image_latent_h == helper.image_latent_w == rows
    scaled = reference if s == 1.0 else F.interpolate(reference, size=(2 * rows, 2 * rows), mode=mode)
    assert torch.equal(helper.scaled_image_latent, pipe._pack_latents(scaled, 1, 16, 2 * rows, 2 * rows))
    if s == 1.0:
        assert torch.equal(helper.scaled_image_latent, helper.image_latent)  # the pipeline's own reference tokens


@pytest.mark.parametrize("stages, tokens", [(2, [22] * 4 + [88] * 4), (3, [22, 22, 48, 48] + [88] * 4)])
def test_ascendo_with_a_latent_reference(stages, tokens):
    pipe = tiny_flux_kontext_pipeline()
    reference = torch.randn(1, 16, 16, 16, generator=make_generator(5))
    base = pipe(image=reference, prompt=PROMPTS[0], num_inference_steps=8, generator=make_generator(),
                output_type="latent", **SIZE).images
    model = smashed(pipe, stages=stages, downsampling_fraction=0.5)
    counts = tokens_per_call(pipe)
    latents = model(image=reference, prompt=PROMPTS[0], num_inference_steps=8, generator=make_generator(),
                    output_type="latent", **SIZE).images
    assert counts == tokens and latents.shape == base.shape == (1, 24, 64) and torch.isfinite(latents).all()
