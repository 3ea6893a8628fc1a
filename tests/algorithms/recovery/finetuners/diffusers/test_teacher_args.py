"""Latent-argument functions: finding, reading and replacing a denoiser's latent argument."""

import functools
import logging
import types

import pytest
import torch
from peft import LoraConfig, get_peft_model

from tests import tiny_models as tm
from velka_pro.algorithms.recovery.finetuners.diffusers import teacher_args as ta


class Latent(torch.Tensor):
    pass


def holder(attr, forward):
    """A pipeline whose denoiser under `attr` has the given forward."""
    denoiser = torch.nn.Module()
    denoiser.forward = forward
    return types.SimpleNamespace(**{attr: denoiser})


@pytest.mark.parametrize(
    "build, expected", [(tm.tiny_sd_pipeline, ("sample", 0)), (tm.tiny_flux_pipeline, ("hidden_states", 0))]
)
def test_latent_argument_of_real_denoisers(build, expected):
    assert ta._get_expected_arg_name_and_idx(build()) == expected


def test_peft_wrapped_denoiser_reads_the_inner_forward():
    pipe = tm.tiny_sd_pipeline()
    pipe.unet = get_peft_model(pipe.unet, LoraConfig(r=2, target_modules=["to_q"]))
    assert ta._get_expected_arg_name_and_idx(pipe) == ("sample", 0)


@pytest.mark.parametrize(
    "forward, expected",
    [
        (lambda self, sample, timestep: None, ("sample", 0)),  # forward reported unbound
        (lambda timestep, self, sample: None, ("sample", 1)),
        (lambda timestep, sample, self: None, ("sample", 1)),  # `self` after the latent changes nothing
        (lambda timestep, extra, sample: None, ("sample", 2)),
    ],
)
def test_self_counts_only_before_the_latent(forward, expected):
    assert ta._get_expected_arg_name_and_idx(holder("unet", forward)) == expected


def test_resolver_failures(caplog, monkeypatch):
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline(\n|$)"):
        ta._get_expected_arg_name_and_idx(types.SimpleNamespace())
    with caplog.at_level(logging.ERROR, logger="velka"):
        with pytest.raises(ValueError, match="^Argument 'hidden_states' not found in the denoiser's signature(\n|$)"):
            ta.get_latent_extractor_fn(holder("transformer", lambda *args, **kwargs: None))
    assert caplog.messages == ["Argument 'hidden_states' not found in the denoiser's signature."]
    monkeypatch.setattr(ta, "get_denoiser_attr", lambda pipeline: (torch.nn.Linear(1, 1), "prior"))
    with pytest.raises(ValueError, match="^Unknown denoiser attribute: prior(\n|$)"):
        ta.get_latent_replacement_fn(object())


def test_factories_bind_name_and_position():
    pipe = tm.tiny_sd_pipeline()
    extract, replace = ta.get_latent_extractor_fn(pipe), ta.get_latent_replacement_fn(pipe)
    assert isinstance(extract, functools.partial) and extract.func is ta._extract_latent
    assert (extract.args, extract.keywords) == ((0,), {"arg_name": "sample"})
    assert replace.func is ta._replace_latent and (replace.args, replace.keywords) == ((0,), {"arg_name": "sample"})

    # Around a real call: record the latent, then run the denoiser on a replacement.
    latents, other = torch.randn(1, 4, 8, 8), torch.randn(1, 4, 8, 8)
    embeds = torch.randn(1, 77, 32)
    args, kwargs = (latents, torch.tensor([10])), {"encoder_hidden_states": embeds}
    assert extract(args, kwargs) is latents
    new_args, new_kwargs = replace(other, args, kwargs)
    assert new_args[0] is other and args[0] is latents and new_kwargs is kwargs
    with torch.no_grad():
        assert torch.equal(pipe.unet(*new_args, **new_kwargs).sample, pipe.unet(other, 10, embeds).sample)


X, Y, LATENT = torch.zeros(1), torch.ones(1), torch.full((1,), 2.0)


@pytest.mark.parametrize(
    "args, kwargs, name, index, expected",
    [
        ((X, Y), {"hidden_states": LATENT}, "hidden_states", 0, LATENT),  # the keyword wins
        ((X, LATENT), {"other": Y}, "hidden_states", 1, LATENT),  # else the position
        ((LATENT,), {"hidden_states": Y}, None, 0, LATENT),  # without a name, only the position
        ((X, Latent(LATENT)), {}, "sample", 1, LATENT),  # tensor subclasses count
    ],
)
def test_extract_and_replace_keyword_first(args, kwargs, name, index, expected):
    kwargs_before, args_before = dict(kwargs), tuple(args)
    assert torch.equal(ta._extract_latent(index, args, kwargs, arg_name=name), expected)
    assert kwargs == kwargs_before and args == args_before

    new = torch.full((1,), 9.0)
    new_args, new_kwargs = ta._replace_latent(index, new, args, kwargs, name)
    assert new_kwargs is kwargs and args == args_before
    if name is not None and name in kwargs_before:
        assert new_args is args and kwargs[name] is new and list(kwargs) == list(kwargs_before)
    else:
        assert new_args is not args and new_args[index] is new and kwargs == kwargs_before
        assert all(a is b for i, (a, b) in enumerate(zip(new_args, args)) if i != index)


def test_mismatch_messages():
    with pytest.raises(ValueError) as caught:
        ta._extract_latent(0, (), {"a": 1, "b": 2}, arg_name="hidden_states")
    assert str(caught.value) == (
        "Argument mismatch when extracting denoiser arguments: attempted to extract hidden_states at position 0, "
        "but found 0 positional arguments, and keyword arguments ['a', 'b']"
    )
    with pytest.raises(ValueError) as caught:
        ta._replace_latent(2, X, (X, Y), {})
    assert str(caught.value) == (
        "Argument mismatch when replacing denoiser arguments: attempted to replace None at position 2, "
        "but found 2 positional arguments, and keyword arguments []"
    )
    for value, shown in [(None, "<class 'NoneType'>"), ([1.0], "<class 'list'>")]:
        with pytest.raises(ValueError, match=f"^Expected a tensor, got {shown}(\n|$)"):
            ta._extract_latent(0, (X,), {"sample": value}, arg_name="sample")
    assert ta._replace_latent(0, "anything", (X,), {})[0] == ("anything",)  # replacing never tests the type


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ta._extract_latent(0, [X], {}), "`args`"),
        (lambda: ta._extract_latent(0, (X,), types.MappingProxyType({})), "`kwargs`"),
        (lambda: ta._extract_latent(True, (X,), {}), "`arg_idx`"),
        (lambda: ta._replace_latent(0.0, X, (X,), {}), "`arg_idx`"),
        (lambda: ta._replace_latent(0, X, (X,), {"sample": Y}, arg_name=b"sample"), "`arg_name`"),
    ],
)
def test_wrong_types_change_nothing(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_negative_positions_are_refused():
    kwargs = {"sample": Y}
    for call in (lambda: ta._extract_latent(-1, (X, Y), {}),
                 lambda: ta._replace_latent(-1, LATENT, (X, Y), kwargs, arg_name="sample")):
        with pytest.raises(ValueError, match="`arg_idx` must be at least 0"):
            call()
    assert kwargs == {"sample": Y}
