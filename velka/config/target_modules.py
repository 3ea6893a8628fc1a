"""Target-module selections: {"include": patterns, "exclude": patterns} over dotted module paths."""

from __future__ import annotations

from fnmatch import fnmatchcase
from typing import Any, Callable, Dict, List, Literal

import numpy as np
import torch
from ConfigSpace import Constant

TARGET_MODULES_TYPE = Dict[Literal["include", "exclude"], List[str]]


def check_target_modules(value: Any) -> None:
    """Raise `ValueError` unless `value` is None or a valid target-modules map."""
    if value is None:
        return
    if not isinstance(value, dict):
        raise ValueError(f"Target modules must be a dict or None, got {type(value).__name__}.")
    for key, patterns in value.items():
        if key not in ("include", "exclude"):
            raise ValueError(f"Unknown target-modules key {key!r}: expected 'include' or 'exclude'.")
        if not isinstance(patterns, list) or not all(isinstance(p, str) for p in patterns):
            raise ValueError(f"Target modules {key!r} must be a list of strings.")


class TargetModules(Constant):
    """Hyperparameter whose value is a target-modules map or None (not sampled)."""

    documentation_name_with_link = "Target Modules (velka.config.target_modules)"

    def __init__(self, name: str, default_value: TARGET_MODULES_TYPE | None = None, meta: dict | None = None) -> None:
        check_target_modules(default_value)
        super().__init__(name, default_value, meta)

    def legal_value(self, value: Any) -> Any:
        if isinstance(value, np.ndarray):
            return super().legal_value(value)
        try:
            check_target_modules(value)
        except ValueError:
            return False
        return True


def is_targeted(path: str, target_modules: TARGET_MODULES_TYPE) -> bool:
    """Whether a dotted module path matches an include pattern and no exclude pattern.

    A missing "include" selects everything ("*"); a missing "exclude" excludes nothing.
    """
    include = target_modules.get("include", ["*"])
    exclude = target_modules.get("exclude", [])
    return any(fnmatchcase(path, p) for p in include) and not any(fnmatchcase(path, p) for p in exclude)


def _roots(model: Any) -> list[tuple[str | None, torch.nn.Module]]:
    if isinstance(model, torch.nn.Module):
        return [(None, model)]
    return [
        (name, value)
        for name, value in getattr(model, "__dict__", {}).items()
        if not name.startswith("_") and isinstance(value, torch.nn.Module)
    ]


def targeted_nn_roots(
    model: Any, target_modules: TARGET_MODULES_TYPE
) -> list[tuple[str | None, torch.nn.Module, list[str]]]:
    """The root modules of `model` that hold targeted modules, with the targeted paths below each; changes nothing.

    The root is `model` itself when it is a torch module (`attr_name` None), else each torch module held in an
    attribute of `model` (a pipeline's components). Patterns match the full dotted path from `model`
    ("transformer.blocks.0"); the paths are relative to the root and never name the root itself. Returns
    ``(attr_name, root, subpaths)`` for every root with at least one targeted module.
    """
    check_target_modules(target_modules)
    out = []
    for attr_name, root in _roots(model):
        prefix = "" if attr_name is None else attr_name + "."
        subpaths = [path for path, _ in root.named_modules() if path and is_targeted(prefix + path, target_modules)]
        if subpaths:
            out.append((attr_name, root, subpaths))
    return out


def map_targeted_nn_roots(
    fn: Callable[[str | None, torch.nn.Module, list[str]], Any],
    model: Any,
    target_modules: TARGET_MODULES_TYPE,
) -> Any:
    """Call ``fn(attr_name, root, subpaths)`` for every root of `targeted_nn_roots(model, target_modules)`.

    The result of `fn` replaces the root. Returns the model.
    """
    for attr_name, root, subpaths in targeted_nn_roots(model, target_modules):
        new_root = fn(attr_name, root, subpaths)
        if attr_name is None:
            model = new_root
        else:
            setattr(model, attr_name, new_root)
    return model
