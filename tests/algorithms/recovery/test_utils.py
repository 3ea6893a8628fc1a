"""Helpers of the recovery engines: default maps, weight dtype, trainable parameters, keyword filtering."""

import pytest
import torch

from tests.tiny_models import tiny_flux_pipeline
from velka_pro.algorithms.recovery.utils import filter_kwargs, get_dtype, get_trainable_parameters, split_defaults


def test_split_defaults_text_first_in_order():
    text, numeric = split_defaults({"batch": 0, "optimizer": "AdamW", "lr": 1e-4, "report_to": "none", "flag": True})
    assert list(text.items()) == [("optimizer", "AdamW"), ("report_to", "none")]
    assert list(numeric.items()) == [("batch", 0), ("lr", 1e-4), ("flag", True)]
    assert split_defaults({}) == ({}, {})
    with pytest.raises(TypeError, match="`defaults`"):
        split_defaults([("a", 1)])


def test_dtype_of_modules_and_pipelines():
    assert get_dtype(torch.nn.Linear(2, 2).to(torch.bfloat16)) == torch.bfloat16
    assert get_dtype(torch.nn.Embedding(4, 2).half()) == torch.float16
    assert get_dtype(torch.nn.ReLU()) == torch.float32  # no weights at all
    quantized = torch.nn.Module()
    quantized.register_parameter("codes", torch.nn.Parameter(torch.zeros(2, dtype=torch.int8), requires_grad=False))
    quantized.scale = torch.nn.Parameter(torch.ones(1, dtype=torch.float16))
    assert get_dtype(quantized) == torch.float16  # the first floating-point weight
    pipe = tiny_flux_pipeline()
    pipe.text_encoder.to(torch.float16)
    assert get_dtype(pipe) == torch.float32  # the denoiser's, whatever the encoders hold
    pipe.transformer.to(torch.bfloat16)
    assert get_dtype(pipe) == torch.bfloat16


def test_trainable_parameters_of_modules_and_pipelines():
    shared = torch.nn.Linear(2, 2)
    model = torch.nn.Sequential(shared, torch.nn.Linear(2, 2), shared)
    model[1].weight.requires_grad_(False)
    assert [id(p) for p in get_trainable_parameters(model)] == [id(shared.weight), id(shared.bias), id(model[1].bias)]

    pipe = tiny_flux_pipeline()
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    assert get_trainable_parameters(pipe) == []
    pipe.transformer.norm_out.requires_grad_(True)
    pipe.vae.decoder.conv_out.requires_grad_(True)
    found = get_trainable_parameters(pipe)
    expected = list(pipe.transformer.norm_out.parameters()) + list(pipe.vae.decoder.conv_out.parameters())
    assert [id(p) for p in found] == [id(p) for p in expected]  # the denoiser's first
    torch.optim.AdamW(found)  # a form optimisers accept


def test_filter_kwargs_by_signature():
    accepted, other = filter_kwargs(torch.optim.AdamW, {"lr": 0.1, "eps": 1e-7, "momentum": 0.9})
    assert (accepted, other) == ({"lr": 0.1, "eps": 1e-7}, {"momentum": 0.9})
    assert filter_kwargs(torch.optim.SGD, {"eps": 1e-7}) == ({}, {"eps": 1e-7})

    def takes_any(a, /, b, *args, c=1, **kwargs):
        pass

    def positional_only(a, /, b, *args, c=1):
        pass

    given = {"a": 1, "b": 2, "c": 3, "d": 4}
    assert filter_kwargs(takes_any, given) == (given, {})
    assert filter_kwargs(positional_only, given) == ({"b": 2, "c": 3}, {"a": 1, "d": 4})
    with pytest.raises(TypeError, match="`kwargs`"):
        filter_kwargs(takes_any, [("a", 1)])
    with pytest.raises(TypeError):
        filter_kwargs(42, {})
