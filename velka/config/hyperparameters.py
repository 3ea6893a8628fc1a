"""Hyperparameter kinds of the framework beyond those of ConfigSpace."""

from __future__ import annotations

from typing import Any

import numpy as np
from ConfigSpace import CategoricalHyperparameter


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
