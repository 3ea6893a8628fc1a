"""The C++ toolkit's classes, methods, typed parameters and arithmetic, through the probe module."""

from __future__ import annotations

import abc
import collections
import copy
import enum
import faulthandler
import fractions
import functools
import inspect
import math
import os
import pickle
import pydoc
import re
import traceback

import numpy as np
import pytest
import torch
from lightning_utilities.core.overrides import is_overridden

import tests.core.toolkit_probe as probe
from tests.core.toolkit_probe import Adder, Scale, Shape, Square

MODULE = "tests.core.toolkit_probe"


class Circle(Shape):
    """Python subclass that implements the abstract method and overrides one method."""

    def area(self):
        return 3.0

    def describe(self, prefix="", *, upper=False):
        return "circle:" + super().describe(prefix, upper=upper)


class Blank(Shape):
    """Python subclass without the abstract method."""


class Cube(Square):
    """Python subclass that overrides nothing."""


# ---------------------------------------------------------------------------------------------------------------
# Classes


class Recording(type):
    created: list = []

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, namespace, **kwargs)
        mcls.created.append(name)
        return cls


class Registered(metaclass=Recording):
    subclasses: list = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Registered.subclasses.append(cls.__name__)


class Mixin:
    def mixed(self):
        return "mixed"


@pytest.mark.parametrize(
    "name, bases, metaclass",
    [
        ("OnABC", abc.ABC, abc.ABCMeta),
        ("OnModule", torch.nn.Module, type),
        ("OnDataset", torch.utils.data.Dataset, type),
        ("OnRecording", Registered, Recording),
        ("OnModuleAndMixin", (torch.nn.Module, Mixin), type),
    ],
)
def test_class_is_created_through_the_bases_metaclass(name, bases, metaclass):
    Recording.created.clear()
    Registered.subclasses.clear()
    cls = probe.derive(name, bases)
    bases = bases if isinstance(bases, tuple) else (bases,)

    assert type(cls) is metaclass
    assert cls.__bases__ == bases
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (MODULE, name, name)
    assert getattr(probe, name) is cls
    assert cls.__doc__ == "A derived class."
    if metaclass is Recording:
        assert Recording.created == [name] and Registered.subclasses == [name]
    obj = cls()
    assert obj.hello() == f"hello from {name}"
    assert "hello" in vars(cls) and "hello" not in vars(obj)
    if Mixin in bases:
        assert obj.mixed() == "mixed"
        assert isinstance(obj, torch.nn.Module)


def test_probe_classes_are_real_python_classes():
    assert type(Shape) is abc.ABCMeta
    assert Shape.__mro__ == (Shape, abc.ABC, object)
    assert Square.__mro__[:2] == (Square, Shape)
    assert issubclass(Scale, torch.nn.Module)
    for cls in (Shape, Square, Scale, Adder):
        assert (cls.__module__, cls.__qualname__) == (MODULE, cls.__name__)

    # State lives in the instance __dict__ as public attributes; a torch module registers its parameters.
    assert vars(Square(2, "sq")) == {"name": "sq", "side": 2.0}
    scale = Scale(3)
    assert [name for name, _ in scale.named_parameters()] == ["factor"]
    assert torch.equal(scale(torch.ones(2), scale=0.5), torch.full((2,), 1.5))


@pytest.mark.parametrize(
    "fn, qualname",
    [
        (Shape.__init__, "Shape.__init__"),
        (Shape.describe, "Shape.describe"),
        (Shape.area, "Shape.area"),
        (Square.area, "Square.area"),
        (Shape.make.__func__, "Shape.make"),
        (Shape.twice, "Shape.twice"),
        (Shape.label.fget, "Shape.label"),
        (Shape.title.fget, "Shape.title"),
        (Shape.title.fset, "Shape.title"),
        (Scale.forward, "Scale.forward"),
        (Adder.add, "Adder.add"),
        (probe.takes_int, "takes_int"),
    ],
)
def test_methods_are_named_like_python_functions(fn, qualname):
    assert inspect.isfunction(fn)
    assert (fn.__module__, fn.__qualname__, fn.__name__) == (MODULE, qualname, qualname.rsplit(".", 1)[-1])
    assert fn.__code__.co_name == fn.__name__


def test_method_kinds_bind_like_python():
    sq = Square(3)
    circle = Circle.make("c")

    # Methods bind to the instance, classmethods to the class they are reached through, staticmethods to nothing.
    assert sq.describe.__self__ is sq and sq.describe.__func__ is Shape.describe
    assert sq.describe("a ", upper=True) == "A SQUARE"
    assert type(circle) is Circle and circle.name == "c"
    assert Square.make.__self__ is Square and circle.make.__self__ is Circle
    assert Shape.twice(3) == sq.twice(3) == 6
    assert inspect.isfunction(sq.twice)

    # Read-only and read-write properties.
    assert sq.label == "<square>"
    with pytest.raises(AttributeError):
        sq.label = "x"
    sq.title = "renamed"
    assert (sq.title, sq.name, sq.label) == ("renamed", "renamed", "<renamed>")
    with pytest.raises(TypeError, match="`value` must be of type str, not int"):
        sq.title = 5

    # Class attributes, shadowed per class and per instance.
    assert (Shape.SIDES, Square.SIDES, sq.SIDES, len(sq)) == (0, 4, 4, 4)
    sq.SIDES = 6
    assert (len(sq), Square.SIDES) == (6, 4)

    # Python subclasses reach the C++ implementation through super().
    assert circle.describe("big ") == "circle:big c"


@pytest.mark.parametrize(
    "cls, instantiable",
    [(Shape, False), (Blank, False), (probe.derive("Unfinished", Shape), False), (Square, True), (Circle, True)],
    ids=["abstract base", "python subclass without", "toolkit subclass without", "toolkit subclass with",
         "python subclass with"],
)
def test_abstract_methods(cls, instantiable):
    if instantiable:
        assert cls().area() in (1.0, 3.0)
        assert not getattr(cls.area, "__isabstractmethod__", False)
        assert not cls.__abstractmethods__
    else:
        with pytest.raises(TypeError, match="abstract method area"):
            cls()
        assert cls.__abstractmethods__ == frozenset({"area"})
        assert cls.area.__isabstractmethod__ is True


def test_help_texts():
    assert Shape.__doc__ == "Base class for shapes."
    assert Square.__doc__ == "A square."
    assert Shape.describe.__doc__ == "Describe the shape."
    assert Shape.make.__doc__ == "Build a shape of this class."
    assert Shape.twice.__doc__ == "Double an integer."
    assert Shape.label.__doc__ == "Label of the shape."
    assert Shape.title.__doc__ == "Name of the shape, settable."
    assert Shape.collect.__doc__ is None

    text = pydoc.render_doc(Shape, renderer=pydoc.plaintext)
    for line in [
        "class Shape(abc.ABC)",
        "Shape(name: 'str' = 'shape')",
        "describe(self, prefix: 'str' = '', *, upper: 'bool' = False) -> 'str'\n |      Describe the shape.",
        "make(name: 'str') from abc.ABCMeta\n |      Build a shape of this class.",
        "twice(value: 'int') -> 'int'\n |      Double an integer.",
        "label\n |      Label of the shape.",
        "SIDES = 0",
    ]:
        assert line in text
    assert "area(self) -> 'float'" in pydoc.render_doc(Square.area, renderer=pydoc.plaintext)


# ---------------------------------------------------------------------------------------------------------------
# Methods look like Python methods


@pytest.mark.parametrize(
    "obj, text",
    [
        (Shape.describe, "(self, prefix: 'str' = '', *, upper: 'bool' = False) -> 'str'"),
        (Square(2).describe, "(prefix: 'str' = '', *, upper: 'bool' = False) -> 'str'"),
        (Shape.collect, "(self, first, *rest, **options) -> 'tuple'"),
        (Shape.headline, "(self, prefix: 'str' = '* ') -> 'str'"),
        (Square, "(side: 'float' = 1.0, name: 'str' = 'square')"),
        (Square(2).area, "() -> 'float'"),
        (Square.make, "(name: 'str')"),
        (Shape.twice, "(value: 'int') -> 'int'"),
        (Scale.forward, "(self, x, scale: 'float' = 1.0)"),
        (probe.fail, "(kind: 'str', detail: 'str' = 'boom')"),
    ],
)
def test_signature(obj, text):
    assert str(inspect.signature(obj)) == text


def test_parameters_behave_as_declared():
    P = inspect.Parameter
    params = inspect.signature(Shape.collect).parameters
    assert [p.kind for p in params.values()] == [P.POSITIONAL_OR_KEYWORD] * 2 + [P.VAR_POSITIONAL, P.VAR_KEYWORD]
    assert inspect.signature(Shape.describe).parameters["upper"].kind is P.KEYWORD_ONLY
    assert Shape.describe.__annotations__ == {"prefix": "str", "upper": "bool", "return": "str"}
    assert Shape.describe.__defaults__ == ("",) and Shape.describe.__kwdefaults__ == {"upper": False}
    # Libraries test for a parameter by name, as a scheduler's `step` is probed for `eta`.
    assert set(inspect.signature(Square(1).describe).parameters) == {"prefix", "upper"}

    sq = Square(1, "sq")
    assert sq.collect(1, 2, 3, a=4) == (1, (2, 3), {"a": 4})
    assert sq.collect(first=1) == (1, (), {})
    assert sq.headline() == "* sq"
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        sq.describe("a", True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        sq.describe(nope=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'first'"):
        sq.collect()
    with pytest.raises(TypeError, match="multiple values for argument 'first'"):
        sq.collect(1, first=2)


def test_each_method_has_its_own_code():
    methods = [Shape.__init__, Shape.describe, Shape.collect, Shape.area, Square.__init__, Square.area,
               Shape.twice, Shape.make.__func__, Adder.add, Scale.forward]
    assert all(isinstance(m.__code__, type(test_each_method_has_its_own_code.__code__)) for m in methods)
    assert len({id(m.__code__) for m in methods}) == len(methods)


@pytest.mark.parametrize(
    "instance, method, parent, overridden",
    [
        (Circle(), "describe", Shape, True),
        (Circle(), "area", Shape, True),
        (Square(), "describe", Shape, False),
        (Cube(), "area", Square, False),
        (Cube(), "describe", Shape, False),
        (Square(), "area", Shape, True),
    ],
    ids=["python override", "python implements abstract", "inherited", "python subclass inherits",
         "inherited twice", "toolkit override of same signature"],
)
def test_override_check_by_code(instance, method, parent, overridden):
    """The check Lightning runs: `__code__` of the instance's method against the parent's, compared with !=."""
    assert is_overridden(method, instance, parent) is overridden


def test_code_of_same_named_methods_of_two_classes_differs():
    left, right = probe.derive("Left", object), probe.derive("Right", object)
    assert left.hello.__code__ != right.hello.__code__


def test_functools_wraps_of_a_method():
    @functools.wraps(Shape.describe)
    def logged(self, *args, **kwargs):
        return "log:" + Shape.describe(self, *args, **kwargs)

    assert logged.__wrapped__ is Shape.describe
    assert (logged.__name__, logged.__qualname__, logged.__module__, logged.__doc__) == (
        "describe", "Shape.describe", MODULE, "Describe the shape.")
    assert inspect.signature(logged) == inspect.signature(Shape.describe)

    class Logged(Square):
        describe = logged

    obj = Logged(1, "sq")
    assert obj.describe("> ", upper=True) == "log:> SQ"
    assert str(inspect.signature(obj.describe)) == "(prefix: 'str' = '', *, upper: 'bool' = False) -> 'str'"
    assert is_overridden("describe", obj, Shape) is False  # the check unwraps __wrapped__


def _roundtrips(value):
    return [copy.deepcopy(value), pickle.loads(pickle.dumps(value))]


@pytest.mark.parametrize(
    "fn", [Shape.describe, Square.area, Shape.area, Shape.twice, Adder.add, probe.takes_int, Square.make],
    ids=lambda fn: getattr(fn, "__qualname__", repr(fn)),
)
def test_functions_copy_and_pickle_by_qualified_name(fn):
    data = pickle.dumps(fn)
    assert fn.__qualname__.rsplit(".", 1)[-1].encode() in data and b"__code__" not in data
    for clone in _roundtrips(fn):
        if inspect.ismethod(fn):
            assert clone == fn and clone.__func__ is fn.__func__
        else:
            assert clone is fn


def test_instances_and_objects_holding_methods_copy_and_pickle():
    sq = Square(3, "sq")
    for clone in _roundtrips(sq):
        assert type(clone) is Square and vars(clone) == vars(sq) and clone.area() == 9.0
    holder = {"shape": sq, "bound": sq.describe, "fn": Shape.describe, "static": Shape.twice}
    for clone in _roundtrips(holder):
        assert clone["bound"].__self__ is clone["shape"] is not sq
        assert clone["bound"].__func__ is Shape.describe
        assert clone["fn"] is Shape.describe and clone["static"] is Shape.twice
        assert clone["bound"](upper=True) == "SQ"

    scale = Scale(2.5)
    for clone in _roundtrips(scale):
        assert type(clone) is Scale and clone.factor is not scale.factor
        assert torch.equal(clone(torch.ones(1)), scale(torch.ones(1)))
        with torch.no_grad():
            clone.factor.fill_(0)
        assert scale.factor.item() == 2.5

    module_cls = probe.derive("Picklable", torch.nn.Module)
    for clone in _roundtrips(module_cls()):
        assert type(clone) is module_cls and clone.hello() == "hello from Picklable"


class Raised(LookupError):
    pass


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("value", ValueError, "boom"),
        ("type", TypeError, "boom"),
        ("index", IndexError, "boom"),
        ("key", KeyError, "'boom'"),
        ("invalid_argument", ValueError, "boom"),
        ("out_of_range", IndexError, "boom"),
        ("missing_key", KeyError, "'boom'"),
        ("list_index", IndexError, "list index out of range"),
    ],
)
def test_cpp_exceptions_reach_python_with_their_type(kind, error, message):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert type(info.value) is error and str(info.value) == message
    frames = traceback.extract_tb(info.tb)
    assert frames[0].name == "test_cpp_exceptions_reach_python_with_their_type"
    # The generated function's source is registered: tracebacks show the line that called into C++.
    assert (frames[-1].filename, frames[-1].name) == (f"<generated {MODULE}.fail>", "fail")
    assert frames[-1].line == "return __vk_impl__(kind, detail)"


def test_python_errors_pass_through_cpp_unchanged():
    error = Raised("inner")

    def inner(value):
        raise error

    with pytest.raises(Raised) as info:
        probe.call(inner, 1)
    assert info.value is error
    assert [f.name for f in traceback.extract_tb(info.tb)][-2:] == ["call", "inner"]

    # Errors raised inside a method body keep their type too.
    broken = Square.__new__(Square)
    with pytest.raises(AttributeError, match="side"):
        broken.area()


PROBE_SOURCE = "tests/core/toolkit_probe.cpp"


@pytest.mark.parametrize(
    "fail, where",
    [
        (lambda: probe.fail("value"), "fail"),  # a C++ exception, translated
        (lambda: probe.fail("invalid_argument"), "fail"),  # a standard C++ exception
        (lambda: probe.fail("list_index"), "fail"),  # a Python error raised inside the body
        (lambda: probe.fail(kind=None), "fail"),  # an argument check
        (lambda: Square.__new__(Square).area(), "Square.area"),  # a method body
    ],
)
def test_a_failure_inside_a_body_names_the_function_and_its_source(fail, where):
    with pytest.raises(Exception) as info:
        fail()
    assert info.value.__notes__ == [f"in {MODULE}.{where} (C++ body in {PROBE_SOURCE})"]
    assert f"C++ body in {PROBE_SOURCE}" in "".join(traceback.format_exception(info.value))


@pytest.mark.parametrize(
    "cls, method, source, broken",
    [
        # A class built by a shared helper in a header: the note names the file that holds each body, the module's
        # own for a body it hands to the helper, the header's for a body the helper writes.
        ("Fp4Quantizer", "_validate_smash", "quantization/fp4.cpp", None),
        ("AscendoResampler", "_apply", "resampling/resampler_frame.hpp", None),
        ("AscendoResampler", "get_hyperparameters", "resampling/ascendo.cpp", "UniformFloatHyperparameter"),
        ("AutoCacher", "_apply", "caching/tuned_memo.cpp", None),
        ("PeriodicCacher", "_apply", "caching/cyclic_memo.cpp", None),
        ("AdaptiveCacher", "_apply", "caching/reactive_memo.cpp", None),
        ("PeriodicCacher", "get_hyperparameters", "caching/cyclic_memo.cpp", "OrdinalHyperparameter"),
    ],
)
def test_a_note_names_the_file_of_the_body_not_of_the_class_helper(cls, method, source, broken, monkeypatch):
    import sys

    import velka_pro.algorithms as algorithms

    algorithm = getattr(algorithms, cls)()
    arguments = (object(), object())
    if broken:  # a name the body reads from its module when it runs
        def refuse(*args, **kwargs):
            raise TypeError("refused")

        monkeypatch.setattr(sys.modules[type(algorithm).__module__], broken, refuse)
        arguments = ()
    with pytest.raises(TypeError) as info:
        getattr(algorithm, method)(*arguments)
    assert info.value.__notes__[-1] == (
        f"in {type(algorithm).__module__}.{cls}.{method} (C++ body in velka_pro/algorithms/{source})")


def test_notes_follow_the_calls_through_cpp_and_leave_control_flow_alone():
    error = Raised("inner")

    def inner():
        raise error

    with pytest.raises(Raised) as info:
        probe.call(probe.call, inner)
    # Same object, one note per C++ body it passed, innermost first.
    assert info.value is error
    assert info.value.__notes__ == [f"in {MODULE}.call (C++ body in {PROBE_SOURCE})"] * 2

    def stop():
        raise StopIteration

    with pytest.raises(StopIteration) as info:
        probe.call(stop)
    assert not hasattr(info.value, "__notes__")


# ---------------------------------------------------------------------------------------------------------------
# Typed parameters and results


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Count(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize(
    "fn, value, expected",
    [
        (probe.takes_int, 5, 5),
        (probe.takes_int, -(2**63), -(2**63)),
        (probe.takes_str, "text", "text"),
        (probe.takes_float, 1.5, 1.5),
        (probe.takes_float, 2, 2.0),
        (probe.takes_float, True, 1.0),
        (probe.takes_float, np.float32(1.5), 1.5),
        (probe.takes_float, np.float64(-0.25), -0.25),
        (probe.takes_float, np.int64(3), 3.0),
        (probe.takes_float, torch.tensor(2.5), 2.5),
        (probe.takes_float, torch.tensor(4, dtype=torch.int32), 4.0),
        (probe.takes_float, fractions.Fraction(1, 4), 0.25),
    ],
    ids=lambda v: type(v).__name__ if not callable(v) else v.__name__,
)
def test_accepted_values(fn, value, expected):
    out = fn(value)
    assert type(out) is type(expected) and out == expected


@pytest.mark.parametrize("fn, value", [(probe.takes_list, [1]), (probe.takes_dict, {"a": 1})])
def test_containers_are_passed_not_copied(fn, value):
    assert fn(value) is value


@pytest.mark.parametrize(
    "fn, value, expected, received",
    [
        (probe.takes_int, True, "int", "bool"),
        (probe.takes_int, None, "int", "NoneType"),
        (probe.takes_int, 1.0, "int", "float"),
        (probe.takes_int, "1", "int", "str"),
        (probe.takes_int, np.int64(1), "int", "numpy.int64"),
        (probe.takes_int, Count.ONE, "int", "Count"),
        (probe.takes_str, None, "str", "NoneType"),
        (probe.takes_str, StrSub("a"), "str", "StrSub"),
        (probe.takes_str, b"a", "str", "bytes"),
        (probe.takes_list, None, "list", "NoneType"),
        (probe.takes_list, (1,), "list", "tuple"),
        (probe.takes_list, ListSub(), "list", "ListSub"),
        (probe.takes_dict, None, "dict", "NoneType"),
        (probe.takes_dict, DictSub(), "dict", "DictSub"),
        (probe.takes_dict, collections.OrderedDict(), "dict", "collections.OrderedDict"),
        (probe.takes_dict, collections.defaultdict(int), "dict", "collections.defaultdict"),
        (probe.takes_float, "1.0", "float", "str"),
        (probe.takes_float, None, "float", "NoneType"),
        (probe.takes_float, 1j, "float", "complex"),
        (probe.takes_float, np.complex128(1), "float", "numpy.complex128"),
        (probe.takes_float, np.complex64(1), "float", "numpy.complex64"),
        (probe.takes_float, b"1", "float", "bytes"),
        (probe.takes_float, torch.ones(2), "float", "Tensor"),
        (probe.takes_float, torch.tensor(1 + 1j), "float", "Tensor"),
    ],
    ids=lambda v: v.__name__ if callable(v) and hasattr(v, "__code__") else None,
)
def test_refused_values_name_parameter_and_types(fn, value, expected, received):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == f"The parameter `value` must be of type {expected}, not {received} (in {fn.__name__})."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Square(side="2"), "The parameter `side` must be of type float, not str (in Square.__init__)."),
        (lambda: Scale(factor=None), "The parameter `factor` must be of type float, not NoneType (in Scale.__init__)."),
        (lambda: Square().describe(prefix=1), "The parameter `prefix` must be of type str, not int (in Shape.describe)."),
        (lambda: Scale()(torch.ones(1), scale="x"), "The parameter `scale` must be of type float, not str (in Scale.forward)."),
        (lambda: probe.fail(kind=None), "The parameter `kind` must be of type str, not NoneType (in fail)."),
        (lambda: Adder().add(True), "The parameter `value` must be of type int, not bool (in Adder.add)."),
        (lambda: Shape.twice(2.0), "The parameter `value` must be of type int, not float (in Shape.twice)."),
    ],
)
def test_methods_check_their_parameters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # Object parameters are checked from their declaration alone, first mismatch first.
        ({"count": True, "label": 1}, "The parameter `count` must be of type int, not bool"),
        ({"count": 1, "label": StrSub("a")}, "The parameter `label` must be of type str, not StrSub"),
        ({"count": 1, "label": "a", "items": [1]}, "The parameter `items` must be of type tuple, not list"),
        ({"count": 1, "label": "a", "size": "1"}, "The parameter `size` must be of type float, not str"),
    ],
)
def test_declared_parameters_are_checked_before_the_body(kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.takes_declared(**kwargs)
    assert str(info.value) == f"{message} (in takes_declared)."
    # Values kept as given: a declared float is checked, not converted, when the body takes an object.
    assert probe.takes_declared(2, "b", items=(1,), size=3) == (2, "b", (1,), 3)


def test_a_body_type_its_declaration_contradicts_is_refused_when_made():
    with pytest.raises(RuntimeError, match=r"wrong: the C\+\+ body takes the parameter `value` as int; declare it `value: int`"):
        probe.declare_wrongly()
    assert not hasattr(probe, "wrong")


def test_int_out_of_range_is_an_overflow_error():
    with pytest.raises(OverflowError):
        probe.takes_int(2**63)


@pytest.mark.parametrize(
    "fn, value, received",
    [
        (probe.result_int, 3, None),
        (probe.result_int, None, None),
        (probe.result_int, True, "bool"),
        (probe.result_int, 3.0, "float"),
        (probe.result_list, [1], None),
        (probe.result_list, None, None),
        (probe.result_list, (1,), "tuple"),
        (probe.result_list, ListSub(), "ListSub"),
        (probe.result_dict, {}, None),
        (probe.result_dict, None, None),
        (probe.result_dict, collections.OrderedDict(), "collections.OrderedDict"),
        (probe.result_tuple, (1,), None),
        (probe.result_tuple, None, None),
        (probe.result_tuple, [1], "list"),
    ],
)
def test_result_checks(fn, value, received):
    """None passes every result check; other values must be of the exact type."""
    if received is None:
        assert fn(value) is value
    else:
        expected = fn.__name__.split("_")[1]
        with pytest.raises(TypeError) as info:
            fn(value)
        assert str(info.value) == f"The result of `{fn.__name__}` must be of type {expected}, not {received}."


def test_declared_result_of_a_method_is_checked():
    sq = Square()
    sq.SIDES = True  # len() itself would accept a bool
    with pytest.raises(TypeError, match=re.escape("The result of `__len__` must be of type int, not bool.")):
        len(sq)


# ---------------------------------------------------------------------------------------------------------------
# Floor division and modulo with Python's semantics


def _same(got, expected):
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float):
        return got == expected and math.copysign(1.0, got) == math.copysign(1.0, expected)
    return got == expected


INT_PAIRS = [(a, b) for a in (-7, -6, -1, 0, 1, 6, 7) for b in (-3, -2, 1, 2, 3)]
INT_PAIRS += [(-(2**62) - 1, 3), (2**62, -7), (-(2**63), 1), (2**63 - 1, -1)]
FLOAT_PAIRS = [(7.5, 2.0), (-7.5, 2.0), (7.5, -2.0), (-7.5, -2.0), (-7, 2.5), (7.5, -2), (-1.0, 0.1), (0.3, 0.1),
               (-0.7, 0.1), (1e300, 1e-300)]
# a / b rounds up to a whole number where Python's // does not (1.0 // 0.1 == 9.0)
FLOAT_PAIRS += [(1.0, 0.1), (-1.0, -0.1), (0.5, 0.1), (2.0, 0.2)]
# zero remainders and quotients carry the signs Python gives them
FLOAT_PAIRS += [(4.0, -2.0), (-4.0, 2.0), (0.0, -3.0), (-0.0, 1.0), (0.0, 1e-300)]


@pytest.mark.parametrize("a, b", INT_PAIRS + FLOAT_PAIRS)
def test_floordiv_and_mod_match_python(a, b):
    assert _same(probe.floordiv(a, b), a // b)
    assert _same(probe.pymod(a, b), a % b)


@pytest.mark.parametrize("fn", [probe.floordiv, probe.pymod])
@pytest.mark.parametrize("a, b", [(1, 0), (1.0, 0.0), (1, 0.0), (-1.0, 0)])
def test_division_by_zero(fn, a, b):
    with pytest.raises(ZeroDivisionError):
        fn(a, b)


def _in_child(fn, *args):
    """Runs fn(*args) in a forked child; returns (exit status, repr of result or exception type name)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        faulthandler.disable()
        os.close(read)
        try:
            text = repr(fn(*args))
        except Exception as exc:  # noqa: BLE001
            text = type(exc).__name__
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as stream:
        text = stream.read()
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), text


@pytest.mark.parametrize("fn, accepted", [(probe.floordiv, {repr(2**63), "OverflowError"}), (probe.pymod, {"0"})])
def test_smallest_int_by_minus_one_does_not_crash(fn, accepted):
    """The one quotient that overflows a 64-bit int; a crash would end the test run, so it runs in a child."""
    status, text = _in_child(fn, -(2**63), -1)
    assert status == 0 and text in accepted


# ---------------------------------------------------------------------------------------------------------------
# super(), frame inspection, class keywords and decorators, generated source, arity


def test_methods_call_their_base_through_super():
    rect = probe.Rectangle(3.0, stretch=2.0)
    assert (rect.name, rect.side, rect.stretch, rect.area()) == ("rectangle", 3.0, 2.0, 18.0)
    # The `__class__` cell of a method is its own class, as for a method defined in a class statement.
    cell = dict(zip(probe.Rectangle.area.__code__.co_freevars, probe.Rectangle.area.__closure__))["__class__"]
    assert cell.cell_contents is probe.Rectangle


def test_lightning_reads_the_hyperparameters_and_overrides_of_a_cpp_module():
    import pytorch_lightning as pl

    tiny_cls = probe.lightning_module_class()
    module = tiny_cls(0.5, 3, name="x")
    assert dict(module.hparams) == {"lr": 0.5, "width": 3, "name": "x"}
    assert dict(tiny_cls().hparams) == {"lr": 0.1, "width": 4, "name": "tiny"}
    assert is_overridden("training_step", module, pl.LightningModule)
    assert not is_overridden("validation_step", module, pl.LightningModule)
    # One real optimisation step through Lightning's loop.
    data = torch.utils.data.DataLoader(torch.randn(4, 3), batch_size=2)
    before = module.layer.weight.detach().clone()
    trainer = pl.Trainer(max_steps=1, accelerator="cpu", devices=1, logger=False, enable_checkpointing=False,
                         enable_progress_bar=False, enable_model_summary=False)
    trainer.fit(module, data)
    assert not torch.equal(module.layer.weight, before)


def test_class_keywords_and_decorators_apply_before_the_class_is_bound():
    seen = []

    class Base:
        def __init_subclass__(cls, tag=None, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.tag = tag

    def register(cls):
        seen.append(cls.__name__)
        cls.registered = True
        return cls

    def rename(cls):
        cls.order = seen[:]
        return cls

    cls = probe.derive_with("Tagged", Base, {"tag": "t"}, [register, rename])
    assert (cls.tag, cls.registered, cls.order) == ("t", True, ["Tagged"])
    assert probe.Tagged is cls and cls().who() == "Tagged"


def test_generated_source_is_shown_by_inspect():
    source = inspect.getsource(probe.Square.area)
    assert source.startswith("    def area(self) -> float:") and "__vk_impl__(self)" in source
    assert inspect.getsourcefile(probe.Square.area) == f"<generated {MODULE}.Square.area>"


def test_a_body_that_does_not_match_its_signature_is_refused_when_the_class_is_built():
    with pytest.raises(RuntimeError, match=r"Mismatched\.method: the declared signature \(self, a, b\) has 3 "
                                           r"parameters, its C\+\+ body takes 2"):
        probe.mismatched_class()


# ---------------------------------------------------------------------------------------------------------------
# Context managers and transactions


class Manager:
    def __init__(self, suppress=False):
        self.events, self.suppress = [], suppress

    def __enter__(self):
        self.events.append("enter")
        return "entered"

    def __exit__(self, kind, value, trace):
        self.events.append(("exit", kind, str(value) if value is not None else None, trace is not None))
        return self.suppress


def test_with_context_enters_exits_and_passes_exceptions():
    cm = Manager()
    assert probe.run_in(cm, lambda entered: entered + "!") == "entered!"
    assert cm.events == ["enter", ("exit", None, None, False)]

    cm = Manager()
    with pytest.raises(KeyError, match="inner"):
        probe.run_in(cm, lambda entered: {}["inner"])
    assert cm.events[1][:3] == ("exit", KeyError, "'inner'") and cm.events[1][3]

    cm = Manager()
    with pytest.raises(ValueError, match="raised in C\\+\\+"):
        probe.run_in(cm, None)
    assert cm.events[1][:3] == ("exit", ValueError, "raised in C++")

    cm = Manager(suppress=True)
    assert probe.run_in(cm, lambda entered: 1 / 0) is None
    assert cm.events[1][1] is ZeroDivisionError

    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        probe.run_in(object(), lambda entered: None)


def test_with_context_runs_torch_and_lightning_managers():
    from pytorch_lightning.utilities.seed import isolate_rng

    torch.manual_seed(1)
    state = torch.random.get_rng_state()
    probe.run_in(isolate_rng(), lambda _: torch.rand(3))
    assert torch.equal(torch.random.get_rng_state(), state)
    out = probe.run_in(torch.no_grad(), lambda _: torch.ones(1, requires_grad=True) * 2)
    assert not out.requires_grad and torch.is_grad_enabled()


class Holder:
    def __init__(self):
        self.a, self.b = 1, 2


@pytest.mark.parametrize("error", [None, RuntimeError("late failure")])
def test_transactions_commit_or_undo_every_change(error):
    obj, kept = Holder(), Holder()
    before, kept_before = dict(vars(obj)), dict(vars(kept))
    if error is None:
        probe.change_then_fail(obj, {"a": 10, "c": 3}, ["b"], kept, None)
        assert vars(obj) == {"a": 10, "c": 3} and kept.touched
        return
    with pytest.raises(RuntimeError, match="late failure"):
        probe.change_then_fail(obj, {"a": 10, "c": 3}, ["b"], kept, error)
    assert vars(obj) == before and vars(kept) == kept_before


class FloatRaises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def test_errors_of_a_values_own_conversion_are_not_disguised():
    # A value that cannot be one number is of the wrong type; resource errors keep their own type.
    with pytest.raises(TypeError, match="The parameter `value` must be of type float, not .*FloatRaises"):
        probe.takes_float(FloatRaises(ValueError("not a number")))
    with pytest.raises(MemoryError):
        probe.takes_float(FloatRaises(MemoryError()))
    with pytest.raises(OverflowError):
        probe.takes_float(10**400)
