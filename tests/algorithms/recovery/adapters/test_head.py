"""HeadAdapter: the one top-level linear member named with "head" becomes trainable; anything else is a warning."""

import logging

import pytest
import torch

from tests.compression import Int4Linear
from tests.tiny_models import tiny_causal_lm
from velka_pro.algorithms.recovery.adapters import VelkaAdapter
from velka_pro.algorithms.recovery.adapters.head import HeadAdapter


class SubLinear(torch.nn.Linear):
    pass


def model_with(**members):
    model = torch.nn.Module()
    model.body = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.Linear(4, 4))
    model.body.inner_head = torch.nn.Linear(4, 4)  # nested: never a head
    for name, value in members.items():
        setattr(model, name, value)
    model.requires_grad_(False)
    return model


def trainable(model):
    return [name for name, p in model.named_parameters() if p.requires_grad]


@pytest.mark.parametrize(
    "members, expected",
    [
        ({"lm_head": torch.nn.Linear(4, 10)}, ["lm_head.weight", "lm_head.bias"]),
        ({"LM_HEAD": torch.nn.Linear(4, 10, bias=False)}, ["LM_HEAD.weight"]),
        ({"ClassificationHeads": torch.nn.Linear(4, 10)}, ["ClassificationHeads.weight", "ClassificationHeads.bias"]),
        ({"head": SubLinear(4, 10)}, ["head.weight", "head.bias"]),
        ({"lm_head": torch.nn.Linear(4, 10), "conv_head": torch.nn.Conv1d(4, 4, 1),
          "seq_head": torch.nn.Sequential(torch.nn.Linear(4, 4))}, ["lm_head.weight", "lm_head.bias"]),
    ],
    ids=["lm_head", "upper case, no bias", "inside a longer word", "a Linear subclass", "only Linear members"],
)
def test_one_head_becomes_trainable(members, expected, caplog):
    model = model_with(**members)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        result = HeadAdapter.activate(model, "any view", seed=3)
    assert result[0] is model
    assert result[1:] == (sum(p.numel() for n, p in model.named_parameters() if n in expected), 0)
    assert trainable(model) == expected and caplog.messages == []


@pytest.mark.parametrize(
    "members, listed",
    [
        ({}, "[]"),
        ({"lm_head": torch.nn.Linear(4, 10), "b_head": torch.nn.Linear(4, 2)}, "['b_head', 'lm_head']"),
    ],
    ids=["none", "two, in name order"],
)
def test_not_exactly_one_head_is_a_warning(members, listed, caplog):
    model = model_with(**members)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        assert HeadAdapter.activate(model) == (model, 0, 0)
    assert caplog.messages == [f"Found multiple heads but expected only one: {listed}. Skipping head finetuning."]
    assert trainable(model) == []


def test_one_head_under_two_names_is_one_head(caplog):
    head = torch.nn.Linear(4, 10)
    model = model_with(lm_head=head)
    model.output_head = head  # an alias (a torch module registers it as a second child)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        assert HeadAdapter.activate(model) == (model, 50, 0)
    assert caplog.messages == [] and head.weight.requires_grad and head.bias.requires_grad


def test_quantized_head_weight_is_skipped_and_its_bias_trained():
    head = Int4Linear(torch.nn.Linear(32, 8))
    model = model_with(lm_head=head)
    assert HeadAdapter.activate(model) == (model, 8, 32 * 8)
    assert trainable(model) == ["lm_head.bias"]


def test_language_model_head_and_declarations():
    model, _ = tiny_causal_lm()
    model.requires_grad_(False)
    _, activated, skipped = HeadAdapter.activate(model)
    assert (activated, skipped) == (model.lm_head.weight.numel(), 0)
    assert model.model.embed_tokens.weight.requires_grad  # tied with the head: one parameter
    assert issubclass(HeadAdapter, VelkaAdapter) and HeadAdapter.adapter_prefix == "head"
    assert HeadAdapter.get_hyperparameters("text_to_text") == [] and HeadAdapter.get_hyperparameters(a=1) == []
    assert HeadAdapter.pre_smash_hook(model, None, seed=1) is None
    with pytest.raises(TypeError):
        HeadAdapter.activate()
