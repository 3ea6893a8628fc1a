"""Training-scheduler functions on real diffusers schedulers, and their dispatch rules."""

import logging
import types

import pytest
import torch
from diffusers import (
    DDIMScheduler,
    DDPMScheduler,
    DPMSolverMultistepScheduler,
    EulerDiscreteScheduler,
    FlowMatchEulerDiscreteScheduler,
    PNDMScheduler,
)

from velka_pro.algorithms.recovery.finetuners.diffusers import noise_clock as nc


class StrText(str):
    pass


def fake(prediction_type=..., class_name=..., **members):
    """A scheduler whose config holds only what is given (absent: the attribute does not exist)."""
    config = types.SimpleNamespace()
    if prediction_type is not ...:
        config.prediction_type = prediction_type
    if class_name is not ...:
        config._class_name = class_name
    return types.SimpleNamespace(config=config, **members)


@pytest.mark.parametrize(
    "prediction_type, class_name, expected",
    [
        ("epsilon", "PNDMScheduler", "epsilon"),
        ("v_prediction", "X", "v_prediction"),
        ("flow_prediction", "DDPMScheduler", "flow_prediction"),
        ("my_FlowMatch_variant", "X", "flow_prediction"),
        ("Flow_Prediction", "X", "Flow_Prediction"),  # only the flowmatch test ignores case
        ("sample", "X", "sample"),
        (..., "FlowMatchEulerDiscreteScheduler", "flow_prediction"),
        (..., "EulerDiscreteScheduler", "EulerDiscreteScheduler"),
        (StrText("flow_prediction"), "X", "flow_prediction"),
    ],
)
def test_prediction_type(prediction_type, class_name, expected):
    result = nc.get_prediction_type(fake(prediction_type, class_name))
    assert result == expected and type(result) is str


def test_prediction_type_failures_and_schedulers_built_in_code():
    with pytest.raises(AttributeError):
        nc.get_prediction_type(fake(None, "X"))  # None has no lower-case form
    with pytest.raises(TypeError, match="prediction type"):
        nc.get_prediction_type(fake(StrText("epsilon"), "X"))
    with pytest.raises(AttributeError):
        nc.get_prediction_type(types.SimpleNamespace())
    # A scheduler built in code has no `_class_name` in its config: its class's name stands in.
    assert "_class_name" not in FlowMatchEulerDiscreteScheduler().config
    assert nc.get_prediction_type(FlowMatchEulerDiscreteScheduler()) == "flow_prediction"
    assert nc.get_prediction_type(fake(..., ...)) == "SimpleNamespace"
    loaded = FlowMatchEulerDiscreteScheduler.from_config({**FlowMatchEulerDiscreteScheduler().config,
                                                          "_class_name": "FlowMatchEulerDiscreteScheduler"})
    assert loaded.config._class_name == "FlowMatchEulerDiscreteScheduler"
    assert nc.get_prediction_type(loaded) == "flow_prediction"


@pytest.mark.parametrize(
    "native, expected_class",
    [
        (PNDMScheduler(beta_schedule="scaled_linear"), DDPMScheduler),
        (DDIMScheduler(prediction_type="v_prediction"), DDPMScheduler),
        (FlowMatchEulerDiscreteScheduler(shift=3.0), FlowMatchEulerDiscreteScheduler),
        (DPMSolverMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True),
         FlowMatchEulerDiscreteScheduler),
    ],
    ids=["pndm", "ddim-v", "flowmatch", "dpm-flow"],
)
def test_training_scheduler_is_a_new_object_from_the_config(native, expected_class):
    before = dict(native.config)
    training = nc.get_training_scheduler(native)
    assert type(training) is expected_class and training is not native
    assert training.config.num_train_timesteps == native.config.num_train_timesteps
    assert dict(native.config) == before


def test_unsupported_prediction_type_warns_and_keeps_the_native_scheduler(caplog):
    native = EulerDiscreteScheduler(prediction_type="sample")
    with caplog.at_level(logging.WARNING, logger="velka"):
        assert nc.get_training_scheduler(native) is native
    assert caplog.messages == [
        "Could not infer a scheduler for finetuning EulerDiscreteScheduler, defaulting to the native scheduler, "
        "which may cause numerical issues."
    ]
    latents = torch.zeros(1, 2)
    with pytest.raises(ValueError, match="^Unknown prediction type or scheduler sample(\n|$)"):
        nc.get_target(native, latents, latents, torch.zeros(1))


def test_sample_timesteps_from_the_table_or_the_index():
    ddpm = DDPMScheduler()
    torch.manual_seed(0)
    drawn = nc.sample_timesteps(ddpm, 64, "cpu")
    torch.manual_seed(0)
    indices = torch.randint(0, 1000, (64,))
    assert drawn.dtype == torch.int64 and torch.equal(drawn, 999 - indices)  # DDPM's table is 999..0

    flow = FlowMatchEulerDiscreteScheduler(shift=3.0)
    torch.manual_seed(0)
    drawn = nc.sample_timesteps(flow, 64, torch.device("cpu"))
    assert drawn.dtype == flow.timesteps.dtype and torch.equal(drawn, flow.timesteps[indices])

    tableless = fake(**{"timesteps": None})
    tableless.config.num_train_timesteps = 1000
    torch.manual_seed(1)
    values = nc.sample_timesteps(tableless, 4096, "cpu")
    assert values.min() >= 0 and values.max() <= 999 and values.dtype == torch.int64
    assert nc.sample_timesteps(ddpm, 0, "cpu").shape == (0,)


def test_sample_timesteps_refuses_bad_sizes_and_short_tables():
    ddpm = DDPMScheduler()
    for bad in (True, 2.0, None):
        with pytest.raises(TypeError, match="`batch_size`"):
            nc.sample_timesteps(ddpm, bad, "cpu")
    inference = PNDMScheduler()
    inference.set_timesteps(28)
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match=r"has \d+ entries, fewer than its 1000 training timesteps") as caught:
        nc.sample_timesteps(inference, 4, "cpu")
    assert str(len(inference.timesteps)) in str(caught.value)
    assert torch.equal(torch.get_rng_state(), state)  # nothing drawn


def test_noising_dispatch():
    calls = []
    both = types.SimpleNamespace(add_noise=lambda *a: calls.append(("add", a)) or "added",
                                 scale_noise=lambda *a: calls.append(("scale", a)) or "scaled")
    scale_only = types.SimpleNamespace(scale_noise=lambda *a: calls.append(("scale", a)) or "scaled")
    assert nc.add_noise(both, "x", "n", "t") == "added"
    assert nc.add_noise(scale_only, "x", "n", "t") == "scaled"
    assert calls == [("add", ("x", "n", "t")), ("scale", ("x", "t", "n"))]  # timesteps before noise
    with pytest.raises(ValueError, match="^Unknown method for adding noise to latents(\n|$)"):
        nc.add_noise(types.SimpleNamespace(), "x", "n", "t")


def test_noise_and_targets_on_real_schedulers():
    generator = torch.Generator().manual_seed(0)
    latents = torch.randn(2, 4, 8, 8, generator=generator)
    noise = torch.randn(2, 4, 8, 8, generator=generator)

    ddpm = nc.get_training_scheduler(PNDMScheduler(beta_schedule="scaled_linear"))
    t = torch.tensor([10, 900])
    assert torch.equal(nc.add_noise(ddpm, latents, noise, t), ddpm.add_noise(latents, noise, t))
    assert nc.get_target(ddpm, latents, noise, t) is noise

    v = nc.get_training_scheduler(DDIMScheduler(prediction_type="v_prediction"))
    assert torch.equal(nc.get_target(v, latents, noise, t), v.get_velocity(latents, noise, t))

    flow = nc.get_training_scheduler(FlowMatchEulerDiscreteScheduler())
    t = flow.timesteps[torch.tensor([0, 500])]
    sigma = (t / 1000).view(-1, 1, 1, 1)
    assert torch.allclose(nc.add_noise(flow, latents, noise, t), sigma * noise + (1 - sigma) * latents)
    assert torch.equal(nc.get_target(flow, latents, noise, t), noise - latents)
