"""Hostile values at the recoverers' and adapters' doors: a Python exception with a message, and the model as it
came."""

import math

import pytest
import torch

from tests.tiny_models import tiny_causal_lm
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.recovery.adapters import utils
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter
from velka_pro.algorithms.recovery.revo import TextToTextREVORecoverer


class Raises:
    """Every conversion and comparison raises."""

    def _fail(self, *args):
        raise RuntimeError("hostile value")

    __bool__ = __eq__ = __ne__ = __lt__ = __gt__ = __index__ = __int__ = __float__ = __mul__ = __rmul__ = _fail
    __hash__ = object.__hash__


class Config(dict):
    def __init__(self, tmp_path, device="cpu", **items):
        super().__init__({f"text_to_text_revo_{k}": v for k, v in items.items()})
        self.device, self.cache_dir = device, tmp_path


def state(model):
    return ({n: p.detach().clone() for n, p in model.named_parameters()},
            {n: (p.requires_grad, m.training) for n, p in model.named_parameters() for m in [model]},
            {n: type(m) for n, m in model.named_modules()}, sorted(vars(model)))


def same(a, b):
    return all(torch.equal(a[0][k], b[0][k]) for k in a[0]) and a[1:] == b[1:]


LORA = dict(lora_variant="lora", lora_target_modules=None, lora_r=4, lora_alpha_r_ratio=2.0, lora_dropout=0.0)


@pytest.mark.parametrize(
    "items, device, error",
    [
        ({"seed": Raises()}, "cpu", (TypeError, RuntimeError)),
        ({"seed": float("nan")}, "cpu", (TypeError, RuntimeError)),
        ({"seed": 10**40}, "cpu", (RuntimeError, OverflowError, ValueError)),
        ({"seed": None}, "cpu", (TypeError, RuntimeError)),
        ({"seed": 1}, Raises(), RuntimeError),
        ({"seed": 1, **LORA, "lora_variant": Raises()}, "cpu", RuntimeError),
        ({"seed": 1, **LORA, "lora_r": Raises()}, "cpu", TypeError),
        ({"seed": 1, **LORA, "lora_r": 10**40}, "cpu", (OverflowError, ValueError)),
        ({"seed": 1, **LORA, "lora_alpha_r_ratio": float("nan")}, "cpu", ValueError),
        ({"seed": 1, **LORA, "lora_alpha_r_ratio": Raises()}, "cpu", RuntimeError),
        ({"seed": 1, **LORA, "lora_dropout": Raises()}, "cpu", RuntimeError),
        ({"seed": 1, **LORA, "lora_dropout": math.inf}, "cpu", ValueError),
    ],
    ids=["seed raises", "seed nan", "seed huge", "seed None", "device raises", "variant raises", "rank raises",
         "rank huge", "ratio nan", "ratio raises", "dropout raises", "dropout inf"],
)
def test_hostile_configuration_leaves_the_model_as_it_came(tmp_path, items, device, error):
    model = tiny_causal_lm()[0]
    recoverer = TextToTextREVORecoverer()
    before = state(model)
    with pytest.raises(error):
        recoverer._apply(model, SmashConfigPrefixWrapper(Config(tmp_path, device, **items), "text_to_text_revo_"))
    assert same(state(model), before) and not any(n.endswith("lora_A") for n, _ in model.named_modules())
    assert recoverer.seed_generator is None


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: utils.unfreeze_parameters_by_name(m, target_modules=Raises()), TypeError),
        (lambda m: utils.unfreeze_submodules_by_class_name(m, target_classes=[Raises()]), TypeError),
        (lambda m: utils.is_trainable(Raises()), TypeError),
        (lambda m: LoraAdapter.get_hyperparameters(Raises()), TypeError),
        (lambda m: LoraAdapter.activate(m, {"variant": "lora"}, seed=Raises()), TypeError),
        (lambda m: LoraAdapter.pre_smash_hook(m, {"variant": Raises()}), RuntimeError),
        (lambda m: LoraAdapter.activate(Raises(), {"variant": "lora"}), TypeError),
        (lambda m: TextToTextREVORecoverer(Raises()), RuntimeError),
    ],
)
def test_hostile_arguments(call, error):
    model = tiny_causal_lm()[0]
    before = state(model)
    with pytest.raises(error):
        call(model)
    assert same(state(model), before)
