"""Registry of the algorithm classes that packages hand to the framework."""

from __future__ import annotations

from collections.abc import Iterable, Mapping

from velka.algorithms.base import VelkaAlgorithmBase
from velka.config.smash_space import ALGORITHM_GROUPS

_ALGORITHMS: dict[str, type[VelkaAlgorithmBase]] = {}
_version = 0


def _check_class(cls: type) -> None:
    if not (isinstance(cls, type) and issubclass(cls, VelkaAlgorithmBase)):
        raise TypeError(f"{cls!r} is not a subclass of VelkaAlgorithmBase.")
    if not isinstance(cls.algorithm_name, str) or not cls.algorithm_name:
        raise ValueError(f"{cls.__name__} has no algorithm_name.")
    if cls.algorithm_group not in ALGORITHM_GROUPS:
        raise ValueError(f"{cls.__name__} has an unknown algorithm group {cls.algorithm_group!r}.")


def register_algorithms(classes: Mapping[str, type] | Iterable[type]) -> None:
    """Register algorithm classes, given as a map name -> class or as an iterable of classes.

    Registering the same class again does nothing; another class under a taken name raises
    `ValueError`, as does a map key that differs from the class's `algorithm_name`.
    """
    global _version
    if isinstance(classes, Mapping):
        items = list(classes.items())
    else:
        items = [(getattr(cls, "algorithm_name", None), cls) for cls in classes]
    for name, cls in items:
        _check_class(cls)
        if name != cls.algorithm_name:
            raise ValueError(f"Registry key {name!r} differs from algorithm_name {cls.algorithm_name!r}.")
        if _ALGORITHMS.get(name, cls) is not cls:
            raise ValueError(f"Another algorithm is already registered as {name!r}.")
    added = {name: cls for name, cls in items if name not in _ALGORITHMS}
    if added:
        _ALGORITHMS.update(added)
        _version += 1


def unregister_algorithms(names: Iterable[str]) -> None:
    """Remove the named algorithms from the registry (unknown names are ignored)."""
    global _version
    removed = [_ALGORITHMS.pop(name) for name in list(names) if name in _ALGORITHMS]
    if removed:
        _version += 1


def get_algorithms() -> dict[str, type[VelkaAlgorithmBase]]:
    """Return a copy of the registry: algorithm name -> class."""
    return dict(_ALGORITHMS)


def registry_version() -> int:
    """Return a number that changes whenever the registry changes."""
    return _version
