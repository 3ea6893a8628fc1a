"""`VelkaModel`, the wrapper that `smash` returns."""

from __future__ import annotations

from typing import Any

from velka.config.smash_config import SmashConfig


class VelkaModel:
    """A treated model with its configuration.

    Calling it calls ``model.__call__`` (so hooks installed as an instance attribute
    ``__call__`` run); other attributes are read from the model.
    """

    def __init__(self, model: Any, smash_config: SmashConfig | None = None) -> None:
        self.model = model
        self.smash_config = smash_config if smash_config is not None else SmashConfig()

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.model.__call__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        model = self.__dict__.get("model")
        if model is None or name.startswith("__"):
            raise AttributeError(name)
        return getattr(model, name)

    def destroy(self) -> None:
        """Drop the model and free its memory."""
        from velka.engine.utils import safe_memory_cleanup

        self.model = None
        safe_memory_cleanup()

    def __repr__(self) -> str:
        return f"VelkaModel({type(self.model).__name__}, {self.smash_config})"
