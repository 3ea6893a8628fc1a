"""Device, dtype and memory utilities, and the save strategies."""

import logging

import pytest
import torch

from velka import VelkaModel
from velka.engine.save import SAVE_FUNCTIONS
from velka.engine.utils import determine_dtype, get_device, get_device_type, move_to_device, safe_memory_cleanup


class Holder:
    """A pipeline-like object holding torch modules as attributes."""

    def __init__(self, **modules):
        vars(self).update(modules)


def test_get_device_of_modules_pipelines_and_wrappers(tiny_flux_pipeline):
    linear = torch.nn.Linear(2, 2)
    assert get_device(linear) == "cpu" and get_device_type(linear) == "cpu"
    assert get_device(tiny_flux_pipeline) == "cpu"
    assert get_device(VelkaModel(linear)) == "cpu"
    assert get_device(torch.nn.ReLU()) == "cpu"  # no tensors
    assert get_device(object()) == "cpu"
    linear.to(device=get_device(linear))


def test_device_of_a_dispatched_model():
    model = torch.nn.Linear(2, 2)
    model.hf_device_map = {"a": "cpu", "b": 0}
    assert get_device(model) == "accelerate"
    assert get_device_type(model) == "accelerator"
    move_to_device(model, "accelerate")
    with pytest.raises(ValueError):
        move_to_device(torch.nn.Linear(2, 2), "accelerate")


def test_move_to_device():
    model = torch.nn.Linear(2, 2).to(torch.float16)
    move_to_device(model, "cpu")
    move_to_device(VelkaModel(model), torch.device("cpu"))
    assert get_device(model) == "cpu"
    with pytest.raises(ValueError, match="Could not move"):
        move_to_device(object(), "cpu")
    with pytest.raises(ValueError):
        move_to_device(model, "no_such_device")


def test_move_to_device_can_only_warn(caplog):
    with caplog.at_level(logging.WARNING, logger="velka"):
        move_to_device(object(), "cpu", raise_error=False)
    assert "Could not move" in caplog.text


def test_determine_dtype(tiny_flux_transformer):
    assert determine_dtype(torch.nn.Linear(2, 2).to(torch.bfloat16)) == torch.bfloat16
    assert determine_dtype(torch.nn.ReLU()) == torch.float32
    pipe = Holder(text_encoder=torch.nn.Linear(2, 2), transformer=torch.nn.Linear(2, 2).to(torch.float16))
    assert determine_dtype(pipe) == torch.float16  # the backbone decides
    assert determine_dtype(VelkaModel(pipe)) == torch.float16
    assert determine_dtype(tiny_flux_transformer) == torch.float32
    embedding_only = torch.nn.Embedding(3, 2)
    embedding_only.register_buffer("ids", torch.zeros(2, dtype=torch.long))
    assert determine_dtype(embedding_only) == torch.float32


def test_safe_memory_cleanup():
    assert safe_memory_cleanup() is None


def test_save_functions():
    assert SAVE_FUNCTIONS.save_before_apply is SAVE_FUNCTIONS("save_before_apply")
    assert SAVE_FUNCTIONS.reapply.name == "reapply"
    assert SAVE_FUNCTIONS.reapply != SAVE_FUNCTIONS.save_before_apply
