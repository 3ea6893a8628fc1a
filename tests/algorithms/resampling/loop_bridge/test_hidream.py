import collections
import inspect
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from diffusers import DDIMScheduler, FlowMatchEulerDiscreteScheduler, UniPCMultistepScheduler

from tests.tiny_models import PROMPTS, make_generator, tiny_hidream_pipeline
from velka_pro.algorithms.resampling.loop_bridge.hidream import HiDreamHelper
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper

MODES = ["bilinear", "bicubic", "area", "nearest"]
CALL = dict(height=64, width=64, max_sequence_length=16)  # latent 8 x 8 at full resolution


@pytest.fixture(scope="module")
def pipe():
    return tiny_hidream_pipeline()


def lightweight_pipe(scheduler=None, **members):
    """Without `default_sample_size` the helper keeps the requested size."""
    return types.SimpleNamespace(
        scheduler=scheduler or FlowMatchEulerDiscreteScheduler(),
        vae_scale_factor=8,
        _execution_device=torch.device("cpu"),
        **members,
    )


def helper_for(height, width, steps=4, **pipe_options):
    helper = HiDreamHelper(lightweight_pipe(**pipe_options), "bilinear", list(MODES))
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
    helper = HiDreamHelper(pipe, "nearest", modes)
    assert isinstance(helper, PipelineHelper)
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "nearest"
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (8.0, 4.0)
    assert type(helper.spatial_scaling_factor) is float
    assert helper.h is helper.w is helper.num_steps is helper.latent is helper.latent_model_input is None
    assert str(inspect.signature(HiDreamHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list') -> 'None'"
    )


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
        HiDreamHelper(lightweight_pipe(), mode, modes)


@pytest.mark.parametrize(
    "request_, generated",
    [
        ((1024, 1024), (1024, 1024)),
        ((1000, 1000), (1024, 1024)),  # scaled up to the default's area
        ((None, None), (1024, 1024)),  # the default size
        ((1024, 768), (1168, 880)),  # the default's area, rounded down to multiples of 16
        ((512, 2048), (512, 2048)),
    ],
)
def test_reset_takes_the_size_the_pipeline_generates(request_, generated):
    # HiDreamImagePipeline generates at the area of its default size, whatever the request.
    helper = helper_for(*request_, default_sample_size=128)
    assert (helper.h, helper.w) == generated and helper.num_steps == 4
    helper = helper_for(*request_)  # no default size: the request as it is
    assert (helper.h, helper.w) == request_


def test_reset_clears_the_input_and_a_failing_reset_changes_nothing(pipe):
    helper = HiDreamHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=64, width=64, num_inference_steps=2)
    helper.latent = helper.latent_model_input = torch.zeros(1)
    before = dict(vars(helper))
    with pytest.raises(TypeError):
        helper.reset(height="64", width=64, num_inference_steps=3)
    assert vars(helper) == before
    helper.reset(height=64, width=64, num_inference_steps=3)
    assert helper.latent is helper.latent_model_input is None and helper.num_steps == 3


@pytest.mark.parametrize(
    "size, s, grid, pixels",
    [
        ((1024, 1024), 0.5, (64, 64), (512, 512)),
        ((1024, 1024), 1.0, (128, 128), (1024, 1024)),
        ((1000, 1000), 0.5, (62, 62), (496, 496)),
        ((1024, 1024), 0.3, (38, 38), (304, 304)),  # 307.2 -> 307 -> 38 cells
    ],
)
def test_grid_and_image_shape(size, s, grid, pixels):
    helper = helper_for(*size)
    assert helper._get_latent_shape(s) == grid and helper._get_image_shape(s) == pixels
    assert all(type(v) is int for v in grid + pixels)


@pytest.mark.parametrize(
    "size, s, error, message",
    [
        ((64, 64), 0.2, ValueError, r"^HiDreamHelper cannot run a stage at scale factor 0\.2 for a request of 64 x 64 "
                                    r"px: its latent grid would be 0 x 0 cells \(height x width\)\. Every scaled side "
                                    r"needs at least 16 px"),
        ((64, None), 0.5, TypeError, "NoneType"),
        ((64, 64), float("inf"), OverflowError, None),
    ],
)
def test_sizes_it_cannot_take(size, s, error, message):
    helper = helper_for(*size)
    for operation in (helper._get_latent_shape, helper._get_image_shape, helper.change_scheduler_timesteps):
        with pytest.raises(error, match=message):
            operation(s)
    with pytest.raises(error, match=message):
        helper.scale(torch.zeros(1, 16, 8, 8), 1.0, s)


@pytest.mark.parametrize(
    "config, seq_len, shift",
    [
        ({}, 64 * 64, 0.63),  # a quarter of the cells (one per 2 x 2 patch) counts
        ({}, 128 * 128, 1.15),
        ({}, 32 * 32, 0.5),
        ({}, 1023, 0.5 + 0.65 * (255 - 256) / 3840),  # floor division first, then the line, not clamped
        ({"base_shift": 0.7, "max_shift": 1.35}, 64 * 64, 0.83),
    ],
)
def test_calculate_shift(config, seq_len, shift):
    helper = HiDreamHelper(lightweight_pipe(FlowMatchEulerDiscreteScheduler(**config)), "bilinear", MODES)
    assert helper._calculate_shift(seq_len) == pytest.approx(shift, abs=1e-12)
    assert HiDreamHelper(lightweight_pipe(DDIMScheduler()), "bilinear", MODES)._calculate_shift(4096) == (
        pytest.approx(0.63)
    )


def test_calculate_shift_errors():
    scheduler = FlowMatchEulerDiscreteScheduler(base_image_seq_len=4096, max_image_seq_len=4096)
    helper = HiDreamHelper(lightweight_pipe(scheduler), "bilinear", MODES)
    with pytest.raises(ZeroDivisionError):
        helper._calculate_shift(4096)
    for seq_len in (4096.0, False, np.int32(4096)):
        with pytest.raises(TypeError, match="`seq_len`"):
            helper._calculate_shift(seq_len)


@pytest.mark.parametrize(
    "scheduler, keys",
    [
        (FlowMatchEulerDiscreteScheduler(), {"device", "sigmas", "mu"}),
        (UniPCMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True), {"device"}),
        (DDIMScheduler(), None),
    ],
)
def test_change_scheduler_timesteps(monkeypatch, scheduler, keys):
    helper = helper_for(1024, 1024, scheduler=scheduler)
    calls = []
    monkeypatch.setattr(scheduler, "set_timesteps", lambda *a, **kw: calls.append((a, kw)))
    assert helper.change_scheduler_timesteps(0.5) is None
    if keys is None:
        assert calls == []  # another scheduler keeps its timesteps
        return
    ((args, kwargs),) = calls
    assert args == (4,) and set(kwargs) == keys and kwargs["device"] == torch.device("cpu")
    if "mu" in keys:
        assert np.array_equal(kwargs["sigmas"], [1.0, 0.75, 0.5, 0.25])
        assert kwargs["mu"] == pytest.approx(0.63)  # 64 x 64 cells


@pytest.mark.parametrize("steps, error", [(0, ZeroDivisionError), (None, TypeError)])
def test_step_counts_python_refuses_never_reach_the_scheduler(monkeypatch, steps, error):
    helper = helper_for(1024, 1024, steps=steps)
    monkeypatch.setattr(helper.scheduler, "set_timesteps", lambda *a, **kw: pytest.fail("scheduler reached"))
    with pytest.raises(error):
        helper.change_scheduler_timesteps(0.5)


@pytest.mark.parametrize("guidance", [5.0, 1.0])
@pytest.mark.parametrize("prompts, per_prompt", [(PROMPTS[0], 1), (list(PROMPTS[:2]), 2)])
def test_first_latent_follows_the_batch(pipe, guidance, prompts, per_prompt):
    kwargs = first_backbone_kwargs(pipe, prompt=prompts, num_images_per_prompt=per_prompt, guidance_scale=guidance)
    before = dict(kwargs)
    helper = HiDreamHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=64, width=64, num_inference_steps=2)
    assert helper.generate_first_latent(0.5, make_generator(3), kwargs) is None

    images = 4 if per_prompt == 2 else 1
    guided = guidance > 1
    assert kwargs["hidden_states"].shape[0] == images * (2 if guided else 1)
    assert helper.latent.shape == (images, 16, 4, 4) and helper.latent.dtype == kwargs["pooled_embeds"].dtype
    expected = pipe.prepare_latents(images, 16, 32, 32, torch.float32, "cpu", make_generator(3))
    assert torch.equal(helper.latent, expected)
    assert all(not torch.equal(helper.latent[0], helper.latent[i]) for i in range(1, images))
    if guided:
        assert torch.equal(helper.latent_model_input, torch.cat([helper.latent, helper.latent]))
    else:
        assert helper.latent_model_input is helper.latent
    assert kwargs.keys() == before.keys() and all(kwargs[k] is before[k] for k in kwargs)


@pytest.mark.parametrize("drop", ["pooled_embeds", "hidden_states"])
def test_failing_first_latent_leaves_the_helper_alone(pipe, drop):
    kwargs = first_backbone_kwargs(pipe, prompt=PROMPTS[0])
    del kwargs[drop]
    helper = HiDreamHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=64, width=64, num_inference_steps=2)
    with pytest.raises(KeyError, match=drop):
        helper.generate_first_latent(0.5, None, kwargs)
    assert helper.latent is helper.latent_model_input is None


@pytest.fixture
def stage_run(pipe):
    """A helper at the first stage (0.5) of a guided 64 x 64 run of two prompts, and the pipeline's first call."""
    kwargs = first_backbone_kwargs(pipe, prompt=list(PROMPTS[:2]))
    helper = HiDreamHelper(pipe, "bilinear", list(MODES))
    helper.reset(height=64, width=64, num_inference_steps=4)
    helper.generate_first_latent(0.5, make_generator(), kwargs)
    helper.change_scheduler_timesteps(0.5)
    return helper, kwargs


def test_overwrite_kwargs(stage_run):
    helper, captured = stage_run
    kwargs = dict(captured)
    assert helper.overwrite_kwargs(0, 0.5, kwargs) is kwargs
    assert kwargs["hidden_states"] is helper.latent_model_input and kwargs["hidden_states"].shape == (4, 16, 4, 4)
    # The scheduler's timestep itself (not divided), one per row of the doubled batch.
    assert torch.equal(kwargs["timesteps"], helper.timesteps[0].expand(4))
    untouched = set(captured) - {"hidden_states", "timesteps"}
    assert untouched and all(kwargs[k] is captured[k] for k in untouched)
    kwargs = dict(captured)
    helper.overwrite_kwargs(2, 1.0, kwargs)
    assert kwargs["hidden_states"] is captured["hidden_states"]
    assert torch.equal(kwargs["timesteps"], helper.timesteps[2].expand(4))


@pytest.mark.parametrize(
    "step, make_kwargs, error",
    [
        (False, dict, TypeError),
        (0, collections.OrderedDict, TypeError),
        (0, lambda **kw: {k: v for k, v in kw.items() if k != "hidden_states"}, KeyError),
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
@pytest.mark.parametrize("s", [0.5, 1.0, 0.25])
def test_scale_depends_only_on_the_next_factor(mode, s):
    helper = helper_for(128, 96)
    helper.set_params(sampling_mode=mode)
    latent = torch.randn(2, 16, 8, 6)
    out = helper.scale(latent, s, 1.0)
    assert out.shape == (2, 16, 16, 12) and torch.equal(out, F.interpolate(latent, size=(16, 12), mode=mode))
    assert helper.scale(latent, s, 0.5).shape == (2, 16, 8, 6)
