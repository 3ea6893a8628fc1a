"""Registry of the algorithm classes that packages hand to the framework.

An entry is a class, or a lazy reference to one ("package.module:ClassName" with its group), imported the first time
the class is asked for: the names and groups of every registered algorithm are known without importing any of them,
and `smash` imports only the algorithms a configuration selects.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Mapping

from velka.algorithms.base import VelkaAlgorithmBase
from velka.config.smash_space import ALGORITHM_GROUPS


class LazyAlgorithm:
    """Where a registered algorithm class lives: its name, group and "module:ClassName"; loaded once, when asked."""

    __slots__ = ("name", "group", "target", "_cls")

    def __init__(self, name: str, group: str, target: str) -> None:
        module, _, qualname = target.partition(":")
        if not (isinstance(name, str) and name and module and qualname):
            raise ValueError(f"A lazy algorithm needs a name and a target 'module:ClassName', got {name!r}, {target!r}.")
        if group not in ALGORITHM_GROUPS:
            raise ValueError(f"{name!r} has an unknown algorithm group {group!r}.")
        self.name, self.group, self.target, self._cls = name, group, target, None

    def refers_to(self, cls: type) -> bool:
        return f"{cls.__module__}:{cls.__qualname__}" == self.target

    def load(self) -> type[VelkaAlgorithmBase]:
        if self._cls is None:
            module, _, qualname = self.target.partition(":")
            cls = importlib.import_module(module)
            for part in qualname.split("."):
                cls = getattr(cls, part)
            _check_class(cls)
            if (cls.algorithm_name, cls.algorithm_group) != (self.name, self.group):
                raise ValueError(
                    f"{self.target} is registered as the {self.group} {self.name!r} but declares the "
                    f"{cls.algorithm_group} {cls.algorithm_name!r}."
                )
            self._cls = cls
        return self._cls

    def __repr__(self) -> str:
        return f"LazyAlgorithm({self.name!r}, {self.group!r}, {self.target!r})"


_ALGORITHMS: dict[str, type[VelkaAlgorithmBase] | LazyAlgorithm] = {}
_version = 0


def _check_class(cls: type) -> None:
    if not (isinstance(cls, type) and issubclass(cls, VelkaAlgorithmBase)):
        raise TypeError(f"{cls!r} is not a subclass of VelkaAlgorithmBase.")
    if not isinstance(cls.algorithm_name, str) or not cls.algorithm_name:
        raise ValueError(f"{cls.__name__} has no algorithm_name.")
    if cls.algorithm_group not in ALGORITHM_GROUPS:
        raise ValueError(f"{cls.__name__} has an unknown algorithm group {cls.algorithm_group!r}.")


def _same(registered: type | LazyAlgorithm, new: type | LazyAlgorithm) -> bool:
    if isinstance(registered, LazyAlgorithm):
        return registered.target == new.target if isinstance(new, LazyAlgorithm) else registered.refers_to(new)
    return new.refers_to(registered) if isinstance(new, LazyAlgorithm) else registered is new


def register_algorithms(classes: Mapping[str, type | LazyAlgorithm] | Iterable[type | LazyAlgorithm]) -> None:
    """Register algorithm classes or lazy references, as a map name -> entry or as an iterable of entries.

    Registering the same class again does nothing (a class and a lazy reference to it are the same); another class
    under a taken name raises `ValueError`, as does a map key that differs from the entry's name.
    """
    global _version
    if isinstance(classes, Mapping):
        items = list(classes.items())
    else:
        items = [(_name(entry), entry) for entry in classes]
    for name, entry in items:
        if not isinstance(entry, LazyAlgorithm):
            _check_class(entry)
        if name != _name(entry):
            raise ValueError(f"Registry key {name!r} differs from algorithm_name {_name(entry)!r}.")
        if name in _ALGORITHMS and not _same(_ALGORITHMS[name], entry):
            raise ValueError(f"Another algorithm is already registered as {name!r}.")
    added = {name: entry for name, entry in items if name not in _ALGORITHMS}
    if added:
        _ALGORITHMS.update(added)
        _version += 1


def _name(entry: object) -> object:
    return entry.name if isinstance(entry, LazyAlgorithm) else getattr(entry, "algorithm_name", None)


def unregister_algorithms(names: Iterable[str]) -> None:
    """Remove the named algorithms from the registry (unknown names are ignored)."""
    global _version
    removed = [_ALGORITHMS.pop(name) for name in list(names) if name in _ALGORITHMS]
    if removed:
        _version += 1


def algorithm_groups() -> dict[str, str]:
    """Every registered algorithm's group, by name, without importing any algorithm."""
    return {
        name: entry.group if isinstance(entry, LazyAlgorithm) else entry.algorithm_group
        for name, entry in _ALGORITHMS.items()
    }


def get_algorithm(name: str) -> type[VelkaAlgorithmBase]:
    """The class registered as `name`, imported now if it was registered lazily; `KeyError` for an unknown name."""
    entry = _ALGORITHMS[name]
    return entry.load() if isinstance(entry, LazyAlgorithm) else entry


def get_algorithms() -> dict[str, type[VelkaAlgorithmBase]]:
    """Return a copy of the registry: algorithm name -> class (every lazily registered class is imported)."""
    return {name: get_algorithm(name) for name in list(_ALGORITHMS)}


def registry_version() -> int:
    """Return a number that changes whenever the registry changes."""
    return _version
