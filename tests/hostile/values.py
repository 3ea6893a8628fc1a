"""Hostile argument values: objects whose special methods raise, non-finite and oversized numbers, None, tensors of
no or the wrong shape, and values of the wrong type.

Every entry is (label, maker); a maker builds a fresh value per call, so a value one call changed in place never
reaches the next.
"""

from __future__ import annotations

import math

import torch


class HostileError(Exception):
    """What every hostile special method raises."""


def _raises(what):
    def method(self, *args, **kwargs):
        raise HostileError(f"hostile {what} called")

    method.__name__ = what
    return method


def _raising(*names):
    """Class decorator: the named methods raise HostileError."""

    def decorate(cls):
        for name in names:
            setattr(cls, name, _raises(name))
        return cls

    return decorate


class _Named:
    def __repr__(self):
        return f"<{type(self).__name__}>"


class RaisingBool(_Named):
    __bool__ = _raises("__bool__")


class RaisingEq(_Named):
    __eq__ = _raises("__eq__")
    __ne__ = _raises("__ne__")
    __hash__ = object.__hash__


class RaisingIndex(_Named):
    __index__ = _raises("__index__")
    __int__ = _raises("__int__")


class RaisingFloat(_Named):
    __float__ = _raises("__float__")


class RaisingLen(_Named):
    __len__ = _raises("__len__")
    __getitem__ = _raises("__getitem__")


class RaisingIter(_Named):
    __iter__ = _raises("__iter__")


class RaisingHash(_Named):
    __hash__ = _raises("__hash__")


_EVERY_DUNDER = (
    "__bool__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__index__", "__int__",
    "__float__", "__len__", "__iter__", "__getitem__", "__contains__", "__call__", "__add__", "__sub__", "__mul__",
    "__truediv__", "__neg__",
)


@_raising(*_EVERY_DUNDER)
class RaisingEverything(_Named):
    """Every special method raises, and so does reading any attribute it does not have (not as AttributeError)."""

    def __getattr__(self, name):
        raise HostileError(f"hostile attribute {name!r} read")


class FalseFriend(_Named):
    """Goes along with everything duck-typed code does to it (attributes, calls, items, numbers, comparisons all give
    another FalseFriend or a small number) until its truth is asked, which raises."""

    __bool__ = _raises("__bool__")

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return FalseFriend()

    def __call__(self, *args, **kwargs):
        return FalseFriend()

    def __getitem__(self, key):
        return FalseFriend()

    def __iter__(self):
        return iter([FalseFriend() for _ in range(6)])

    def __len__(self):
        return 6

    def __index__(self):
        return 6

    __int__ = __index__

    def __float__(self):
        return 0.5

    def _friend(self, *args):
        return FalseFriend()

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _friend
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __mod__ = _friend
    __neg__ = _friend
    __hash__ = object.__hash__


@_raising("__bool__", "__eq__", "__ne__", "__hash__", "__index__", "__float__", "__lt__", "__le__", "__gt__", "__ge__")
class EvilInt(int):
    """An int whose special methods raise: passes `isinstance(x, int)`, fails when used."""

    def __repr__(self):
        return "<EvilInt>"


@_raising("__bool__", "__eq__", "__ne__", "__hash__", "__float__", "__lt__", "__le__", "__gt__", "__ge__")
class EvilFloat(float):
    def __repr__(self):
        return "<EvilFloat>"


@_raising("__len__", "__iter__", "__getitem__", "__eq__", "__bool__")
class EvilList(list):
    def __repr__(self):
        return "<EvilList>"


@_raising("__len__", "__iter__", "__getitem__", "__contains__", "keys", "items", "values", "get")
class EvilDict(dict):
    def __repr__(self):
        return "<EvilDict>"


@_raising("__eq__", "__ne__", "__hash__", "__len__")
class EvilStr(str):
    def __repr__(self):
        return "<EvilStr>"


HOSTILE = (
    ("raising everything", RaisingEverything),
    ("raising __bool__", RaisingBool),
    ("raising __eq__", RaisingEq),
    ("raising __index__", RaisingIndex),
    ("raising __float__", RaisingFloat),
    ("raising __len__", RaisingLen),
    ("raising __iter__", RaisingIter),
    ("raising __hash__", RaisingHash),
    ("duck-typed, raising truth", FalseFriend),
    ("int subclass raising", lambda: EvilInt(2)),
    ("float subclass raising", lambda: EvilFloat(0.5)),
    ("list subclass raising", lambda: EvilList([1, 0, 1])),
    ("dict subclass raising", lambda: EvilDict(a=1)),
    ("str subclass raising", lambda: EvilStr("default")),
    ("nan", lambda: math.nan),
    ("inf", lambda: math.inf),
    ("-inf", lambda: -math.inf),
    ("2**64", lambda: 2**64),
    ("-2**64", lambda: -(2**64)),
    ("None", lambda: None),
    ("0", lambda: 0),
    ("-1", lambda: -1),
    ("True", lambda: True),
    ("'text'", lambda: "text"),
    ("object()", object),
    ("list of raising items", lambda: [RaisingEverything() for _ in range(6)]),
    ("dict of raising values", lambda: {key: RaisingEverything() for key in (0, 1, "step")}),
    ("empty tensor", lambda: torch.empty(0)),
    ("wrong-shape tensor", lambda: torch.zeros(2, 3, 5, 7)),
    ("0-d tensor", lambda: torch.tensor(0.5)),
)

# The values an attribute is set to before the object is used: one of each kind, to keep the generations few.
FOR_ATTRIBUTES = (
    "raising everything", "raising __bool__", "duck-typed, raising truth", "int subclass raising",
    "list subclass raising", "list of raising items", "nan", "2**64", "None", "0", "-1", "'text'", "empty tensor",
)

# Fewer where each use is a generation of a pipeline: the duck-typed object stands for every raising truth test.
FOR_GENERATIONS = ("raising everything", "duck-typed, raising truth", "list of raising items", "nan", "2**64", "None", "0")
# The values attributes are set to in the middle of a generation (the helper's own, and those of the schedules,
# cache modes and plans it holds).
FOR_NESTED = ("raising everything", "duck-typed, raising truth", "None", "0")

BY_LABEL = dict(HOSTILE)
