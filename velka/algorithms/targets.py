"""What the framework's own algorithms treat in a model."""

from __future__ import annotations

from typing import Any

import torch

DENOISERS = ("transformer", "unet")


def denoiser_name(model: Any) -> str | None:
    """The attribute holding a diffusers pipeline's denoiser module, or None."""
    from velka.engine.model_checks import is_diffusers_model

    if isinstance(model, torch.nn.Module) or not is_diffusers_model(model):
        return None
    for name in DENOISERS:
        if isinstance(getattr(model, name, None), torch.nn.Module):
            return name
    return None


def compute_module(model: Any) -> torch.nn.Module | None:
    """The module that does the work: a pipeline's denoiser, a torch module itself; None for anything else."""
    if isinstance(model, torch.nn.Module):
        return model
    name = denoiser_name(model)
    return None if name is None else getattr(model, name)


def output_head(module: torch.nn.Module) -> torch.nn.Module | None:
    """A language model's output head (left unquantized: it may share its weight with the input embeddings)."""
    get = getattr(module, "get_output_embeddings", None)
    try:
        head = get() if callable(get) else None
    except Exception:  # transformers raises NotImplementedError for models without a head
        return None
    return head if isinstance(head, torch.nn.Module) else None


def module_names(module: torch.nn.Module, kinds: tuple[type, ...], skip: torch.nn.Module | None = None) -> list[str]:
    """Dotted names of the submodules of the given kinds, without `skip`."""
    return [name for name, sub in module.named_modules() if isinstance(sub, kinds) and sub is not skip and name]


def checked_choice(smash_config: Any, algorithm: str, key: str, choices: list) -> Any:
    """The configured value of `key`, refused with `ValueError` unless it is one of `choices`, of the same exact type
    (a bool is no int, a text subclass no text)."""
    value = smash_config[key]
    if not any(type(value) is type(choice) and value == choice for choice in choices):
        raise ValueError(f"{algorithm}_{key} must be one of {choices}, got {value!r}.")
    return value

