import collections
import inspect
import types

import pytest
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler, WanImageToVideoPipeline

from tests.tiny_models import PROMPTS, make_generator, reference_image, tiny_wan_i2v_pipeline
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper
from velka_pro.algorithms.resampling.loop_bridge.stillmotion_driver import WanI2VHelper

MODES = ["trilinear", "area", "nearest"]
SIZE = dict(height=64, width=48, num_frames=9)  # latent 3 x 8 x 6 at full resolution, 3 x 4 x 2 at 0.5
CALL = dict(max_sequence_length=16, **SIZE)


@pytest.fixture(scope="module")
def pipe():
    return tiny_wan_i2v_pipeline()


@pytest.fixture(scope="module")
def image():
    return reference_image(64, 48)


def lightweight_pipe(scheduler=None, z_dim=16):
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(shift=3.0),
        vae_scale_factor_spatial=8,
        vae_scale_factor_temporal=4,
        vae=types.SimpleNamespace(config=types.SimpleNamespace(z_dim=z_dim)),
        _execution_device=torch.device("cpu"),
        transformer=types.SimpleNamespace(dtype=torch.float32),
    )


def helper_for(height, width, frames, steps=4, **pipe_options):
    helper = WanI2VHelper(lightweight_pipe(**pipe_options), "trilinear", list(MODES))
    helper.reset("image", height=height, width=width, num_frames=frames, num_inference_steps=steps)
    return helper


def first_backbone_kwargs(pipe, image, **call):
    """The keyword arguments of the untreated pipeline's first transformer call."""
    seen = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, kw: seen.append(dict(kw)), with_kwargs=True)
    try:
        pipe(image, num_inference_steps=2, generator=make_generator(), output_type="latent", **{**CALL, **call})
    finally:
        handle.remove()
    return seen[0]


def reset(helper, image, steps=4):
    helper.reset(image, num_inference_steps=steps, **SIZE)


def test_construction(pipe):
    modes = list(MODES)
    helper = WanI2VHelper(pipe, "area", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler and helper.shift == 3.0
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "area"
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (8.0, 4.0)
    assert helper.h is helper.w is helper.f is helper.num_steps is helper.latent is None
    assert "image" not in vars(helper) and "condition" not in vars(helper)
    assert str(inspect.signature(WanI2VHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list') -> 'None'"
    )
    assert WanI2VHelper.__doc__.startswith("Model-specific adapter for Wan image-to-video (I2V) pipelines.")


@pytest.mark.parametrize(
    "make_pipe, mode, error, message",
    [
        (lambda p: lightweight_pipe(), None, TypeError, "`sampling_mode`"),
        (lambda p: lightweight_pipe(), "bilinear", ValueError, r"^Invalid sampling mode: bilinear\."),
        (lambda p: lightweight_pipe(UniPCMultistepScheduler()), "area", ValueError,
         "UniPCMultistepScheduler has no `set_shift`"),
        (lambda p: WanImageToVideoPipeline(**{**p.components, "transformer_2": p.transformer}, boundary_ratio=0.9),
         "area", ValueError, r"one transformer \(the Wan 2\.1 layout\)"),
        (lambda p: WanImageToVideoPipeline(**p.components, expand_timesteps=True), "area", ValueError,
         r"expands timesteps per token \(`expand_timesteps`\)"),
    ],
)
def test_construction_errors(pipe, make_pipe, mode, error, message):
    with pytest.raises(error, match=message):
        WanI2VHelper(make_pipe(pipe), mode, list(MODES))


def test_reset_keeps_the_image():
    helper = helper_for(64, 48, 9)
    helper.reset("positional", image="keyword", height=64, width=48, num_frames=9, num_inference_steps=2)
    assert helper.image == "positional" and helper.last_image is None and helper.num_steps == 2
    helper.reset(image="keyword", last_image="last", height=64, width=48, num_frames=9, num_inference_steps=3)
    assert (helper.image, helper.last_image, helper.num_steps) == ("keyword", "last", 3)
    helper.reset(image=None, num_inference_steps=1)
    assert helper.image is None and helper.h is None
    # Without an image nothing changes, and the pipeline does not run (the resampler's reset comes first).
    helper.reset("image", height=64, width=48, num_frames=9, num_inference_steps=2)
    helper.latent = torch.zeros(1)
    before = dict(vars(helper))
    with pytest.raises(ValueError, match="^No image provided(\n|$)"):
        helper.reset(height=32, width=32, num_frames=5, num_inference_steps=7)
    assert vars(helper) == before


@pytest.mark.parametrize(
    "request_, s, video, latent",
    [
        ((480, 832, 81), 0.5, (81, 240, 416), (21, 30, 52)),
        ((480, 832, 81), 1.0, (81, 480, 832), (21, 60, 104)),
        ((480, 832, 81), 0.4, (81, 192, 320), (21, 24, 40)),
        ((720, 1280, 81), 0.5, (81, 352, 640), (21, 44, 80)),
        ((720, 1280, 81), 1.0, (81, 720, 1280), (21, 90, 160)),
        ((480, 832, 33), 0.3, (33, 144, 240), (9, 18, 30)),
        ((480, 832, 80), 1.0, (81, 480, 832), (21, 60, 104)),  # rounded as the pipeline rounds it
        ((64, 48, 1), 1.0, (1, 64, 48), (1, 8, 6)),
    ],
)
def test_shapes(request_, s, video, latent):
    helper = helper_for(*request_)
    assert helper._get_video_shape(s) == video and helper._get_latent_shape(s) == latent


def test_an_empty_stage_is_refused():
    helper = helper_for(64, 48, 9)
    for operation in (helper._get_latent_shape, helper._get_video_shape, helper.change_scheduler_timesteps):
        with pytest.raises(ValueError, match=r"scale factor 0\.3 for a request of 64 x 48 px, 9 frames: its latent "
                                             r"grid would be 3 x 2 x 0 cells"):
            operation(0.3)


@pytest.mark.parametrize("prompts", [PROMPTS[0], list(PROMPTS[:3])])
def test_first_latent_and_condition_follow_the_batch(pipe, image, prompts):
    kwargs = first_backbone_kwargs(pipe, image, prompt=prompts)
    before = dict(kwargs)
    helper = WanI2VHelper(pipe, "trilinear", list(MODES))
    reset(helper, image)
    assert helper.generate_first_latent(0.5, make_generator(3), kwargs) is None

    videos = kwargs["hidden_states"].shape[0]
    assert videos == (3 if isinstance(prompts, list) else 1)
    assert helper.latent.shape == (videos, 16, 3, 4, 2) and helper.latent.dtype == torch.float32
    # Frame mask (4 channels) and the encoded image (16), at the stage's size.
    assert helper.condition.shape == (videos, 20, 3, 4, 2)
    picture = pipe.video_processor.preprocess(image, height=32, width=16).to("cpu", dtype=torch.float32)
    expected = pipe.prepare_latents(picture, videos, 16, 32, 16, 9, torch.float32, "cpu", make_generator(3))
    assert torch.equal(helper.latent, expected[0]) and torch.equal(helper.condition, expected[1])
    assert all(not torch.equal(helper.latent[0], helper.latent[i]) for i in range(1, videos))
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


def test_first_latent_passes_the_generator_and_the_last_image(pipe, image, monkeypatch):
    helper = WanI2VHelper(pipe, "trilinear", list(MODES))
    helper.reset(image=image, last_image=image, num_inference_steps=2, **SIZE)
    calls = []
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: calls.append(args) or ("latent", "condition"))
    helper.generate_first_latent(0.5, None, {"hidden_states": torch.zeros(2, 36, 3, 8, 6)})
    ((picture, batch, channels, height, width, frames, dtype, device, generator, latents, last),) = calls
    assert (batch, channels, height, width, frames, dtype) == (2, 16, 32, 16, 9, torch.float32)
    assert generator is latents is None and picture.shape == last.shape == (1, 3, 32, 16)
    assert (helper.latent, helper.condition) == ("latent", "condition")


def test_at_full_resolution_the_pipelines_own_condition_is_used(pipe, image, monkeypatch):
    kwargs = first_backbone_kwargs(pipe, image, prompt=list(PROMPTS[:2]))
    helper = WanI2VHelper(pipe, "trilinear", list(MODES))
    reset(helper, image)
    picture = pipe.video_processor.preprocess(image, height=64, width=48).to("cpu", dtype=torch.float32)
    expected = pipe.prepare_latents(picture, 2, 16, 64, 48, 9, torch.float32, "cpu", make_generator(3))
    # No second encoding of the image: the latent is drawn as the pipeline draws it, the condition stays its own.
    monkeypatch.setattr(pipe, "prepare_latents", lambda *args: pytest.fail("image encoded again"))
    helper.generate_first_latent(1.0, make_generator(3), kwargs)
    assert torch.equal(helper.latent, expected[0]) and helper.condition is None
    assert torch.equal(kwargs["hidden_states"][:, 16:], expected[1])
    helper.change_scheduler_timesteps(1.0)
    step0 = dict(kwargs)
    helper.overwrite_kwargs(0, 1.0, step0)
    assert torch.equal(step0["hidden_states"], torch.cat([helper.latent, expected[1]], dim=1))
    later = dict(kwargs)
    helper.overwrite_kwargs(1, 1.0, later)
    assert later["hidden_states"] is kwargs["hidden_states"]  # exactly what the pipeline built
    noise = helper.generate_noise(torch.zeros(2, 16, 3, 4, 2), 1.0)
    assert noise.shape == (2, 16, 3, 8, 6) and helper.condition is None
    with pytest.raises(ValueError, match="list of generators of length 1, but requested an effective batch size of 2"):
        helper.generate_first_latent(1.0, [make_generator()], kwargs)


def test_a_failing_first_latent_leaves_the_helper_alone(pipe, monkeypatch):
    helper = WanI2VHelper(pipe, "trilinear", list(MODES))
    reset(helper, None)  # an image the video processor cannot take
    with pytest.raises(ValueError, match="Input is in incorrect format"):
        helper.generate_first_latent(0.5, None, {"hidden_states": torch.zeros(1, 36, 3, 8, 6)})
    assert helper.latent is None and "condition" not in vars(helper)


@pytest.fixture
def stage_run(pipe, image):
    """A helper at the first stage (0.5) of a guided run of two prompts, and the pipeline's first call."""
    kwargs = first_backbone_kwargs(pipe, image, prompt=list(PROMPTS[:2]))
    helper = WanI2VHelper(pipe, "trilinear", list(MODES))
    reset(helper, image)
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run):
    helper, captured = stage_run
    for _ in range(2):  # conditional and unconditional call of step 0
        kwargs = dict(captured)
        assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
        assert torch.equal(kwargs["hidden_states"], torch.cat([helper.latent, helper.condition], dim=1))
        assert kwargs["timestep"].dtype == torch.float32 and torch.equal(kwargs["timestep"], helper.timesteps[0].expand(2))
        untouched = set(captured) - {"hidden_states", "timestep"}
        assert untouched and all(kwargs[k] is captured[k] for k in untouched)

    # Later: the corner of the latent channels the pipeline passed, then the helper's condition.
    padded = torch.randn(2, 36, 3, 8, 6)
    kwargs = dict(captured, hidden_states=padded)
    helper.overwrite_kwargs(2, 0.5, kwargs)
    assert torch.equal(kwargs["hidden_states"], torch.cat([padded[:, :16, :3, :4, :2], helper.condition], dim=1))
    helper.scheduler.timesteps = None
    kwargs = dict(captured)
    helper.overwrite_kwargs(0, 0.5, kwargs)
    assert kwargs["timestep"] is captured["timestep"] and kwargs["hidden_states"].shape == (2, 36, 3, 4, 2)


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


def shares_storage(a, b):
    return a.untyped_storage().data_ptr() == b.untyped_storage().data_ptr()


@pytest.mark.parametrize("batch, z_dim", [(1, 16), (3, 16), (2, 48)])
def test_padding_for_the_scheduler(batch, z_dim):
    helper = helper_for(480, 832, 81, z_dim=z_dim)
    model_output = torch.randn(batch, z_dim, 21, 30, 52)
    sample = torch.randn(batch, z_dim, 21, 30, 52, dtype=torch.float64)
    t = torch.tensor(900.0)
    noise_padding, t_out, latent_padding = helper.pad_scheduler_args(0.5, (model_output, t, sample))
    assert t_out is t
    assert noise_padding.shape == latent_padding.shape == (batch, z_dim, 21, 60, 104)
    # Both are views of one zeroed full-grid buffer, in the promoted dtype of the two.
    assert shares_storage(noise_padding, latent_padding) and noise_padding._base is latent_padding._base
    assert noise_padding.dtype == latent_padding.dtype == torch.float64
    assert torch.equal(noise_padding[..., :30, :52], model_output.double())
    assert torch.equal(latent_padding[..., :30, :52], sample)
    assert not noise_padding[..., 30:, :].any() and not latent_padding[..., :, 52:].any()

    # Cut out again: views of the padded tensors, the stage's values exactly.
    cut_output, t_cut, cut_sample = helper.unpad_scheduler_args(0.5, [noise_padding, t, latent_padding])
    assert t_cut is t and shares_storage(cut_output, noise_padding) and shares_storage(cut_sample, latent_padding)
    assert torch.equal(cut_sample, sample) and torch.equal(cut_output, model_output.double())

    # At full resolution the corner is the whole grid: the tensors pass as they are.
    full = (model_output, t, sample)
    assert all(a is b for a, b in zip(helper.pad_scheduler_args(1.0, full), full))
    out = helper.unpad_scheduler_args(1.0, full)
    assert out[0].shape == model_output.shape and shares_storage(out[0], model_output)


@pytest.mark.parametrize("args", [(1, 2), (1, 2, 3, 4), 5])
def test_scheduler_arguments_must_be_three(args):
    helper = helper_for(64, 48, 9)
    for operation in (helper.pad_scheduler_args, helper.unpad_scheduler_args):
        with pytest.raises((ValueError, TypeError), match="unpack"):
            operation(0.5, args)


def test_generate_noise_rebuilds_the_condition(stage_run, image):
    helper, _ = stage_run
    generator_state = make_generator().get_state()
    helper.condition = None
    latent = torch.randn(2, 16, 3, 8, 6, dtype=torch.bfloat16)
    noise = helper.generate_noise(latent, 0.5)
    # float32 noise at the stage's grid, the same for every call, and the condition at the stage's size.
    assert noise.shape == (2, 16, 3, 4, 2) and noise.dtype == torch.float32
    assert torch.equal(noise, helper.generate_noise(latent, 0.5)) and not torch.equal(noise[0], noise[1])
    picture = helper.pipe.video_processor.preprocess(image, height=32, width=16).to("cpu", dtype=torch.float32)
    expected = helper.pipe.prepare_latents(picture, 2, 16, 32, 16, 9, torch.float32, "cpu", make_generator(0))
    assert torch.equal(noise, expected[0]) and torch.equal(helper.condition, expected[1])
    # Full resolution: the same draw, without a condition of its own.
    full = helper.generate_noise(latent, 1.0)
    assert full.shape == (2, 16, 3, 8, 6) and helper.condition is None
    assert torch.equal(full, torch.randn(2, 16, 3, 8, 6, generator=make_generator(0)))
    assert torch.equal(make_generator().get_state(), generator_state)


@pytest.mark.parametrize("mode, align", [("trilinear", {"align_corners": False}), ("area", {}), ("nearest", {})])
def test_scale(mode, align):
    helper = helper_for(64, 48, 9)
    helper.set_params(sampling_mode=mode)
    latent = torch.randn(2, 16, 3, 4, 2)
    out = helper.scale(latent, 0.5, 1)
    assert out.shape == (2, 16, 3, 8, 6) and torch.equal(out, F.interpolate(latent, size=(3, 8, 6), mode=mode, **align))


@pytest.mark.parametrize("s, shift", [(0.999, 3.0), (1.0, 5.0)])
def test_change_scheduler_timesteps(monkeypatch, s, shift):
    helper = helper_for(64, 48, 9)
    calls = []
    monkeypatch.setattr(helper.scheduler, "set_shift", lambda value: calls.append(value))
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    helper.change_scheduler_timesteps(s)
    assert calls == [shift, ((4,), {"device": torch.device("cpu")})]
