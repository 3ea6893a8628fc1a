"""Base class of every algorithm that the framework can apply."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any


class VelkaAlgorithmBase(ABC):
    """An algorithm: declares its hyperparameters, checks a model and applies itself to it.

    Subclasses set `algorithm_name`; a group base sets `algorithm_group`. The framework
    constructs the class without arguments. ``_validate_smash(model, smash_config)`` runs for every
    chosen algorithm before anything changes and raises on what `_apply` would refuse; an optional
    ``_pre_smash_hook(model, smash_config)`` runs after every check and before any algorithm is applied.
    """

    algorithm_name: str | None = None
    algorithm_group: str | None = None
    references: dict[str, str] = {}
    compatible_algorithms: dict[str, list[str]] = {}
    tokenizer_required: bool = False
    processor_required: bool = False
    dataset_required: bool = False
    runs_on: list[str] = ["cpu", "cuda"]
    save_fn: Any = None
    # True for an algorithm whose layers pass no gradient to what lies before them: no recoverer can follow it.
    blocks_gradients: bool = False

    @abstractmethod
    def get_hyperparameters(self) -> list:
        """Return new hyperparameter declarations with unprefixed names."""

    @abstractmethod
    def model_check_fn(self, model: Any) -> bool:
        """Return whether the algorithm can treat `model`."""

    @abstractmethod
    def _apply(self, model: Any, smash_config: Any) -> Any:
        """Apply the algorithm with its prefixed configuration view; return the model."""

    def _model_check_reason(self, model: Any) -> str | None:
        """Why `model_check_fn` refuses `model`, in whole sentences, or None when there is nothing to add. The
        framework asks only after a refusal and puts the reason after its own sentence."""
        return None

    def _validate_smash(self, model: Any, smash_config: Any) -> None:
        """Raise when `model` or the prefixed configuration view cannot be smashed; change nothing."""

    def import_algorithm_packages(self) -> dict[str, Any]:
        """Import what the algorithm loads late; return it by name."""
        return {}
