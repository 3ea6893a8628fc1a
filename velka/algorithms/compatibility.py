"""The compatibility rule of two algorithms of different groups.

A pair is accepted when either algorithm lists the other in its `compatible_algorithms` (the side that names the
other has handled the combination); `smash` applies the pair in the fixed group order. A pair that neither lists
is refused, with a message naming what each accepts of the other's group.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


def listed(algorithm: Any, group: str) -> list[str]:
    """The names `algorithm` lists as compatible in `group` (empty when its declaration is not a map of lists)."""
    compatible = getattr(algorithm, "compatible_algorithms", None)
    if not isinstance(compatible, Mapping):
        return []
    names = compatible.get(group)
    if isinstance(names, str) or not isinstance(names, (list, tuple)):
        return []
    return [name for name in names if isinstance(name, str)]


def lists(algorithm: Any, other: Any) -> bool:
    """Whether `algorithm` names `other` among the compatible algorithms of `other`'s group."""
    return other.algorithm_name in listed(algorithm, other.algorithm_group)


def _accepts(algorithm: Any, group: str) -> str:
    names = listed(algorithm, group)
    if not names:
        return f"{algorithm.algorithm_name!r} lists no {group}"
    return f"{algorithm.algorithm_name!r} accepts the {group}s " + ", ".join(repr(name) for name in names)


def incompatibility(a: Any, b: Any) -> str | None:
    """None when the pair is accepted, else the refusal message (algorithm classes or instances)."""
    if a.algorithm_group == b.algorithm_group:
        return f"The algorithms {a.algorithm_name!r} and {b.algorithm_name!r} are both of the group {a.algorithm_group!r}."
    if lists(a, b) or lists(b, a):
        return None
    return (
        f"The algorithms {a.algorithm_name!r} and {b.algorithm_name!r} are not compatible: "
        f"{_accepts(a, b.algorithm_group)}; {_accepts(b, a.algorithm_group)}."
    )
