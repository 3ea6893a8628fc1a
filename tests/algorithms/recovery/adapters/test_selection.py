"""Parameter selection of the adapters: freezing, unfreezing by class or name, quantized parameters, and the norm and
bias adapters on top of it."""

import logging

import pytest
import torch
from transformers.models.llama.modeling_llama import LlamaRMSNorm

from tests.compression import Int4Linear
from tests.tiny_models import tiny_causal_lm, tiny_flux_pipeline
from velka_pro.algorithms.recovery.adapters import VelkaAdapter, utils
from velka_pro.algorithms.recovery.adapters.bias import BiasAdapter
from velka_pro.algorithms.recovery.adapters.norm import NORM_CLASS_NAMES, NormAdapter


def flags(module):
    return {name: p.requires_grad for name, p in module.named_parameters()}


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.LayerNorm(4)
        self.proj = torch.nn.Linear(4, 4)
        self.rms = LlamaRMSNorm(4)
        self.group = torch.nn.GroupNorm(2, 4)


class SubNorm(torch.nn.LayerNorm):
    pass


def frozen(module):
    module.requires_grad_(False)
    return module


def test_freeze_reaches_every_module_of_a_pipeline_and_nothing_else():
    pipe = tiny_flux_pipeline()
    outside = torch.nn.Linear(2, 2)
    utils.freeze_parameters(pipe)
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            assert not any(p.requires_grad for p in component.parameters())
    assert outside.weight.requires_grad
    codes = torch.nn.Module()
    codes.w = torch.nn.Parameter(torch.zeros(3, dtype=torch.int8), requires_grad=False)
    utils.freeze_parameters(codes)  # integer parameters are frozen already and stay so
    utils.freeze_parameters(object())  # nothing reachable: nothing to do


@pytest.mark.parametrize(
    "param, expected",
    [
        (torch.nn.Parameter(torch.ones(2)), True),
        (torch.nn.Parameter(torch.ones(2, dtype=torch.bfloat16)), True),
        (torch.ones(2), True),
        (torch.nn.Parameter(torch.zeros(2, dtype=torch.int8), requires_grad=False), False),
        (torch.nn.Parameter(torch.zeros(2, dtype=torch.uint8), requires_grad=False), False),
        (torch.nn.Parameter(torch.zeros(2).to(torch.float8_e4m3fn), requires_grad=False), False),
    ],
    ids=["float32", "bfloat16", "plain tensor", "int8 codes", "uint8 packed", "float8"],
)
def test_is_trainable(param, expected):
    assert utils.is_trainable(param) is expected


def test_is_trainable_refuses_wrapper_subclasses_inference_tensors_and_non_tensors():
    class Packed(torch.Tensor):  # a tensor subclass wrapping quantized data behind a float dtype
        pass

    assert utils.is_trainable(torch.ones(2).as_subclass(Packed)) is False
    with torch.inference_mode():
        made = torch.ones(2)
    assert utils.is_trainable(made) is False
    with pytest.raises(TypeError, match="`param`"):
        utils.is_trainable([1.0])


def test_unfreeze_by_class_counts_elements_once_and_matches_subclasses():
    model = frozen(torch.nn.Sequential(Block(), SubNorm(4)))
    model.append(model[0].norm)  # the same norm under two names
    activated, skipped = utils.unfreeze_submodules_by_class_name(model, target_classes=NORM_CLASS_NAMES)
    # LayerNorm 8 + LlamaRMSNorm 4 + GroupNorm 8 + the LayerNorm subclass 8; the shared norm once
    assert (activated, skipped) == (28, 0)
    assert not model[0].proj.weight.requires_grad and model[1].weight.requires_grad
    assert utils.unfreeze_submodules_by_class_name(frozen(Block()), target_classes=["Nothing"]) == (0, 0)


def test_unfreeze_by_name_selects_whole_name_components():
    model = frozen(torch.nn.Sequential(Block(), torch.nn.Linear(4, 2)))
    model.register_parameter("biased_weight", torch.nn.Parameter(torch.ones(3), requires_grad=False))
    activated, skipped = utils.unfreeze_parameters_by_name(model, target_modules=("bias",))
    assert (activated, skipped) == (4 + 4 + 4 + 2, 0)  # LayerNorm, Linear, GroupNorm, Linear
    assert [n for n, on in flags(model).items() if on] == ["0.norm.bias", "0.proj.bias", "0.group.bias", "1.bias"]
    assert utils.unfreeze_parameters_by_name(frozen(Block()), target_modules=["proj.bias"]) == (4, 0)


def test_quantized_parameters_stay_frozen_and_are_counted_as_skipped():
    model = frozen(torch.nn.Sequential(Int4Linear(torch.nn.Linear(32, 4)), torch.nn.LayerNorm(4)))
    model[0].register_parameter("extra", torch.nn.Parameter(torch.zeros(5, dtype=torch.int8), requires_grad=False))
    assert utils.unfreeze_parameters_by_name(model, target_modules=("weight",)) == (4, 32 * 4)
    assert not model[0].weight.requires_grad and model[1].weight.requires_grad

    class QuantizedNorm(torch.nn.LayerNorm):
        def __init__(self):
            super().__init__(4)
            self.weight = torch.nn.Parameter(torch.zeros(4, dtype=torch.int8), requires_grad=False)

    assert utils.unfreeze_submodules_by_class_name(frozen(QuantizedNorm()), target_classes=["LayerNorm"]) == (4, 4)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda m: utils.unfreeze_submodules_by_class_name(m, target_classes="LayerNorm"), TypeError, "single text"),
        (lambda m: utils.unfreeze_submodules_by_class_name(m, target_classes=["LayerNorm", 3]), TypeError,
         "`target_classes`"),
        (lambda m: utils.unfreeze_parameters_by_name(m, target_modules=None), TypeError, "not iterable"),
        (lambda m: utils.unfreeze_parameters_by_name(object(), target_modules=("bias",)), TypeError, "`model`"),
        (lambda m: utils.unfreeze_submodules_by_class_name(m), TypeError, "target_classes"),
    ],
)
def test_bad_selections_change_nothing(call, error, match):
    model = frozen(Block())
    before = flags(model)
    with pytest.raises(error, match=match):
        call(model)
    assert flags(model) == before


def test_adapter_base_is_abstract_and_its_pre_smash_hook_does_nothing():
    assert VelkaAdapter.pre_smash_hook(torch.nn.Linear(2, 2), None, seed=3) is None
    with pytest.raises(NotImplementedError):
        VelkaAdapter.activate(torch.nn.Linear(2, 2), None)
    with pytest.raises(TypeError):
        VelkaAdapter()


def test_norm_class_names():
    assert NORM_CLASS_NAMES == ("BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm",
                                "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm")


@pytest.mark.parametrize(
    "adapter, prefix, trainable",
    [
        (NormAdapter, "norm", ["norm.weight", "norm.bias", "rms.weight", "group.weight", "group.bias", "torch_rms.weight"]),
        (BiasAdapter, "bias", ["norm.bias", "proj.bias", "group.bias"]),
    ],
)
def test_in_place_adapters(adapter, prefix, trainable, caplog):
    assert issubclass(adapter, VelkaAdapter) and adapter.adapter_prefix == prefix
    first, second = adapter.get_hyperparameters("text_to_image"), adapter.get_hyperparameters()
    assert first == [] and second == [] and first is not second
    assert adapter.get_hyperparameters("text_to_text", r=3) == []
    assert adapter.pre_smash_hook(torch.nn.Linear(2, 2), None) is None

    model = Block()
    model.torch_rms = torch.nn.RMSNorm(4)  # torch's own and the Llama RMS norm, both in one call
    frozen(model)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        result = adapter.activate(model, {"ignored": True}, seed=7)
    assert result[0] is model and result[2] == 0
    assert result[1] == sum(p.numel() for n, p in model.named_parameters() if n in trainable)
    assert [n for n, on in flags(model).items() if on] == trainable
    assert caplog.messages == []
    assert adapter.activate(model=frozen(torch.nn.ReLU()))[1:] == (0, 0)
    with pytest.raises(TypeError):
        adapter.activate()


def test_in_place_adapters_on_a_language_model():
    model, _ = tiny_causal_lm()
    frozen(model)
    _, norms, _ = NormAdapter.activate(model, None)
    assert norms == sum(p.numel() for n, p in model.named_parameters() if "norm" in n)
    assert BiasAdapter.activate(model, None)[1:] == (0, 0)  # Llama has no biases
