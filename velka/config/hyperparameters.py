"""Hyperparameter kinds of the framework beyond those of ConfigSpace."""

from __future__ import annotations

from typing import Any

import numpy as np
from ConfigSpace import CategoricalHyperparameter, UniformFloatHyperparameter


class Boolean(CategoricalHyperparameter):
    """A categorical hyperparameter with the choices True and False.

    Only real booleans are legal values: ``1`` or ``"True"`` are refused.
    """

    def __init__(self, name: str, default: bool = False, meta: dict | None = None) -> None:
        super().__init__(name, choices=[True, False], default_value=default, meta=meta)

    def legal_value(self, value: Any) -> Any:
        if isinstance(value, np.ndarray):
            return super().legal_value(value)
        return isinstance(value, (bool, np.bool_))


class OpenLowerUniformFloat(UniformFloatHyperparameter):
    """A uniform float hyperparameter whose lower bound is excluded: legal values lie in (lower, upper].

    For a setting that its algorithm refuses at the bound itself (a share of steps that must be positive): the
    configuration refuses that value when it is set, not the algorithm in the middle of `smash`.
    """

    def legal_value(self, value: Any) -> Any:
        legal = super().legal_value(value)
        if isinstance(value, np.ndarray):
            return legal & (value > self.lower)
        try:
            return bool(legal) and value > self.lower
        except TypeError:
            return False

    def __str__(self) -> str:
        text = super().__str__()
        return text.replace("Range: [", "Range: (", 1)
