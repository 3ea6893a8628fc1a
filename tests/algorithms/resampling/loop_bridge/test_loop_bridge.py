import collections
import inspect
import re
import types

import numpy as np
import pytest
import torch
from diffusers import FlowMatchEulerDiscreteScheduler

from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper

ABSTRACT = ["generate_first_latent", "overwrite_kwargs", "scale", "change_scheduler_timesteps"]
MODES = ["bilinear", "nearest"]


class Helper(PipelineHelper):
    """A minimal family: 4-channel latents at 1/8 of the pixel size."""

    def generate_first_latent(self, scale_factor, generator, kwargs):
        side = int(self.h * scale_factor) // int(self.spatial_scaling_factor)
        self.latent = torch.randn(1, 4, side, side, generator=generator)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        if step == 0:
            kwargs["hidden_states"] = self.latent
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        size = int(latent.shape[-1] * scale_factor_next / scale_factor)
        return torch.nn.functional.interpolate(latent, size=(size, size), mode=self.sampling_mode)

    def change_scheduler_timesteps(self, scale_factor):
        sigmas = np.linspace(1.0, 1.0 / self.num_steps, self.num_steps) * scale_factor
        self.scheduler.set_timesteps(self.num_steps, sigmas=sigmas)


class Delegating(PipelineHelper):
    """Defines every abstract operation by calling the base body."""

    def generate_first_latent(self, scale_factor, generator, kwargs):
        return super().generate_first_latent(scale_factor, generator, kwargs)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        return super().overwrite_kwargs(step, scale_factor, kwargs)

    def scale(self, latent, scale_factor, scale_factor_next):
        return super().scale(latent, scale_factor, scale_factor_next)

    def change_scheduler_timesteps(self, scale_factor):
        return super().change_scheduler_timesteps(scale_factor)


@pytest.fixture
def pipe():
    return types.SimpleNamespace(scheduler=FlowMatchEulerDiscreteScheduler())


@pytest.fixture
def helper(pipe):
    return Helper(pipe, "bilinear", list(MODES))


def test_construction(pipe):
    modes = list(MODES)
    helper = Helper(pipe, "nearest", modes)
    assert list(vars(helper)) == [
        "pipe",
        "scheduler",
        "h",
        "w",
        "f",
        "num_steps",
        "valid_sampling_modes",
        "sampling_mode",
        "spatial_scaling_factor",
        "temporal_scaling_factor",
        "latent",
    ]
    assert helper.pipe is pipe and helper.scheduler is pipe.scheduler
    assert helper.valid_sampling_modes is modes and helper.sampling_mode == "nearest"
    assert (helper.h, helper.w, helper.f, helper.num_steps, helper.latent) == (None,) * 5
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (8.0, 4.0)
    helper = Helper(pipe, "nearest", modes, 16, temporal_scaling_factor=True)
    assert (helper.spatial_scaling_factor, helper.temporal_scaling_factor) == (16.0, 1.0)
    assert type(helper.spatial_scaling_factor) is float and type(helper.temporal_scaling_factor) is float
    assert str(inspect.signature(PipelineHelper.__init__)) == (
        "(self, pipe, sampling_mode: 'str', valid_sampling_modes: 'list', spatial_scaling_factor: 'float' = 8.0, "
        "temporal_scaling_factor: 'float' = 4.0) -> 'None'"
    )


@pytest.mark.parametrize(
    "args, message",
    [
        (("bilinear", ("bilinear",)), "valid_sampling_modes"),
        ((None, MODES), "sampling_mode"),
        (("bilinear", MODES, "8"), "spatial_scaling_factor"),
        (("bilinear", MODES, 8.0, None), "temporal_scaling_factor"),
    ],
)
def test_argument_types_checked_before_anything_is_set(pipe, args, message):
    helper = Helper.__new__(Helper)
    with pytest.raises(TypeError, match=f"`{message}`"):
        PipelineHelper.__init__(helper, pipe, *args)
    assert vars(helper) == {}


@pytest.mark.parametrize(
    "mode, modes, accepted",
    [
        ("bilinear", ["bilinear", "nearest"], True),
        ("default", ["default"], True),
        ("default", ["bilinear", "nearest"], False),
        ("trilinear", ["bilinear", "nearest"], False),
        ("bilinear", [], False),
    ],
)
def test_mode_validation_in_constructor(pipe, mode, modes, accepted):
    if accepted:
        assert Helper(pipe, mode, modes).sampling_mode == mode
    else:
        message = f"Invalid sampling mode: {mode}. Available modes: {modes!r}"
        with pytest.raises(ValueError, match=f"^{re.escape(message)}(\n|$)"):
            Helper(pipe, mode, modes)


def test_invalid_mode_message_lists_quoted_names(pipe):
    with pytest.raises(ValueError) as raised:
        Helper(pipe, "area", ["bilinear", "nearest"])
    assert str(raised.value) == "Invalid sampling mode: area. Available modes: ['bilinear', 'nearest']"


def test_pipeline_without_scheduler():
    with pytest.raises(AttributeError, match="scheduler"):
        Helper(types.SimpleNamespace(), "bilinear", MODES)


def test_abstract_base_and_incomplete_subclasses(pipe):
    with pytest.raises(TypeError, match="abstract"):
        PipelineHelper(pipe, "bilinear", MODES)
    assert PipelineHelper.__abstractmethods__ == frozenset(ABSTRACT)
    for missing in ABSTRACT:
        namespace = {name: getattr(Helper, name) for name in ABSTRACT if name != missing}
        incomplete = type("Incomplete", (PipelineHelper,), namespace)
        with pytest.raises(TypeError, match=missing):
            incomplete(pipe, "bilinear", MODES)


@pytest.mark.parametrize(
    "name, args",
    [
        ("generate_first_latent", (0.5, None, {})),
        ("overwrite_kwargs", (0, 1, {"hidden_states": None})),
        ("scale", (torch.zeros(1), 0.5, 1)),
        ("change_scheduler_timesteps", (1,)),
    ],
)
def test_base_bodies_raise_not_implemented(pipe, name, args):
    helper = Delegating(pipe, "bilinear", MODES)
    with pytest.raises(NotImplementedError) as raised:
        getattr(helper, name)(*args)
    assert raised.value.args == ()


@pytest.mark.parametrize(
    "name, args, parameter",
    [
        ("generate_first_latent", ("0.5", None, {}), "scale_factor"),
        ("overwrite_kwargs", (True, 0.5, {}), "step"),
        ("overwrite_kwargs", (0, None, {}), "scale_factor"),
        ("overwrite_kwargs", (0, 0.5, collections.OrderedDict()), "kwargs"),
        ("overwrite_kwargs", (0, 0.5, None), "kwargs"),
        ("scale", (torch.zeros(1), 0.5, "1"), "scale_factor_next"),
        ("change_scheduler_timesteps", (None,), "scale_factor"),
    ],
)
def test_base_bodies_check_arguments_first(pipe, name, args, parameter):
    helper = Delegating(pipe, "bilinear", MODES)
    with pytest.raises(TypeError, match=f"`{parameter}`"):
        getattr(helper, name)(*args)


@pytest.mark.parametrize(
    "name, args, error, parameter",
    [
        # Real by type, but not one float: a tensor of several elements, an int beyond the float range.
        ("extract_noise_pred", (torch.zeros(1), torch.ones(1), torch.ones(2)), TypeError, "scale_factor"),
        ("pad_scheduler_args", (torch.ones(2), ()), TypeError, "scale_factor"),
        ("generate_noise", (torch.zeros(1), 10**400), OverflowError, None),
        ("overwrite_kwargs", (2**70, 0.5, {}), OverflowError, None),
    ],
)
def test_base_bodies_refuse_values_that_do_not_convert(helper, name, args, error, parameter):
    with pytest.raises(error, match=None if parameter is None else f"`{parameter}`"):
        getattr(PipelineHelper, name)(helper, *args)


def test_set_params(helper):
    helper.set_params(sampling_mode="nearest", stage_1_fraction=0.3)
    assert helper.sampling_mode == "nearest"
    helper.set_params(stage_1_fraction=0.3, cache_interval=2)
    helper.set_params()
    assert helper.sampling_mode == "nearest"
    helper.valid_sampling_modes.append("bicubic")
    helper.set_params(sampling_mode="bicubic")
    assert helper.sampling_mode == "bicubic"


@pytest.mark.parametrize(
    "value, error", [("area", ValueError), ("default", ValueError), (None, TypeError), (1, TypeError)]
)
def test_failed_set_params_keeps_the_mode(helper, value, error):
    with pytest.raises(error, match="sampling mode: area" if value == "area" else None):
        helper.set_params(sampling_mode=value)
    assert helper.sampling_mode == "bilinear"


def test_set_params_revalidates_the_current_mode(helper):
    helper.valid_sampling_modes.remove("bilinear")
    with pytest.raises(ValueError, match="Invalid sampling mode: bilinear"):
        helper.set_params(other=1)
    assert helper.sampling_mode == "bilinear"


def test_reset(helper):
    helper.latent = torch.zeros(1)
    helper.reset("a prompt", height=512, width=None, num_frames=81, num_inference_steps=28, guidance_scale=3.5)
    assert (helper.h, helper.w, helper.f, helper.num_steps, helper.latent) == (512, None, 81, 28, None)
    helper.latent = torch.zeros(1)
    helper.reset(1, 2, 3)
    assert (helper.h, helper.w, helper.f, helper.num_steps, helper.latent) == (None,) * 5
    height = 512.5
    helper.reset(height=height)
    assert helper.h is height
    assert helper.sampling_mode == "bilinear" and helper.spatial_scaling_factor == 8.0


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_generate_noise_is_seeded_with_zero_on_every_call(helper, dtype):
    latent = torch.ones(2, 4, 3, 5, dtype=dtype)
    torch.manual_seed(123)
    first = helper.generate_noise(latent, 0.5)
    torch.manual_seed(456)
    second = helper.generate_noise(torch.full_like(latent, 7.0), 1)
    expected = torch.randn(latent.shape, generator=torch.Generator("cpu").manual_seed(0), dtype=dtype)
    assert first.shape == latent.shape and first.dtype == dtype and first.device == latent.device
    assert torch.equal(first, second) and torch.equal(first, expected)
    assert first.std() > 0.5


def test_generate_noise_argument_errors(helper):
    with pytest.raises(TypeError, match="`scale_factor`"):
        helper.generate_noise(torch.zeros(2), "0.5")
    with pytest.raises(AttributeError):
        helper.generate_noise([0.0, 1.0], 0.5)


def test_default_pass_throughs(helper):
    args = (torch.zeros(1), torch.tensor(900.0), torch.ones(1))
    as_list = list(args)
    output = torch.zeros(3)
    assert helper.pad_scheduler_args(1, args) is args
    assert helper.unpad_scheduler_args(0.5, as_list) is as_list
    assert helper.extract_noise_pred(output, torch.ones(1), True) is output
    for call in (
        lambda: helper.pad_scheduler_args("1", args),
        lambda: helper.unpad_scheduler_args(None, args),
        lambda: helper.extract_noise_pred(output, None, "0.5"),
    ):
        with pytest.raises(TypeError, match="`scale_factor`"):
            call()


def test_timesteps_follow_the_captured_scheduler(pipe, helper):
    helper.reset(num_inference_steps=4)
    helper.change_scheduler_timesteps(1.0)
    assert helper.timesteps is pipe.scheduler.timesteps
    assert helper.timesteps.tolist() == pytest.approx([1000.0, 750.0, 500.0, 250.0])
    helper.change_scheduler_timesteps(0.5)
    assert helper.timesteps.tolist() == pytest.approx([500.0, 375.0, 250.0, 125.0])
    captured = pipe.scheduler
    pipe.scheduler = FlowMatchEulerDiscreteScheduler()
    assert helper.timesteps is captured.timesteps


def test_timesteps_of_a_scheduler_read_afresh_stay_alive(pipe):
    class Fresh(Helper):
        # A scheduler object made at every read: nothing but the property's own read holds it.
        scheduler = property(lambda self: types.SimpleNamespace(timesteps=torch.arange(4.0)), lambda self, v: None)

    helper = Fresh(pipe, "bilinear", list(MODES))
    for _ in range(3):
        garbage = [types.SimpleNamespace(timesteps=None) for _ in range(20)]
        assert helper.timesteps.tolist() == [0.0, 1.0, 2.0, 3.0]
        del garbage


def test_concrete_helper_through_one_generation(helper):
    helper.reset(height=64, width=64, num_inference_steps=4)
    helper.generate_first_latent(0.5, torch.Generator().manual_seed(1), {})
    assert helper.latent.shape == (1, 4, 4, 4)
    kwargs = {"hidden_states": torch.zeros(1, 4, 8, 8)}
    assert helper.overwrite_kwargs(0, 0.5, kwargs)["hidden_states"] is helper.latent
    upscaled = helper.scale(helper.latent, 0.5, 1.0)
    assert upscaled.shape == (1, 4, 8, 8)
    noise = helper.generate_noise(upscaled, 1.0)
    assert noise.shape == upscaled.shape
    helper.reset(height=64)
    assert helper.latent is None
