"""Hooks on live objects: the battery every hook gets, on the toolkit's installer through the probe's `Offset`.

`Offset(k).enable(target, name)` replaces `target.<name>` by a hook that adds k to what the replaced callable
returns; `disable()` removes it.
"""

from __future__ import annotations

import abc
import copy
import functools
import inspect

import pytest
import torch
import torch.nn.functional as F

from tests.core.toolkit_probe import Offset, Scale
from velka_pro import _toolkit


class Plain:
    """A torch-free object with an ordinary method."""

    def __init__(self, k=2.0):
        self.k = k

    def step(self, x, scale=1.0):
        """Scale a number."""
        return x * self.k * scale


class Callable:
    """A torch-free callable class."""

    def __init__(self, k=3.0):
        self.k = k

    def __call__(self, x, scale=1.0):
        """Call with a number."""
        return x * self.k * scale


class AbstractCallable(abc.ABC):
    """A callable whose class is built by ABCMeta."""

    @abc.abstractmethod
    def weight(self): ...

    def __call__(self, x, scale=1.0):
        return x * self.weight() * scale


class ConcreteCallable(AbstractCallable):
    def weight(self):
        return 5.0


class PipelineLike:
    """Registers components and mirrors re-assigned config entries through `__setattr__`, as diffusers' pipelines do."""

    def __init__(self, k=4.0):
        object.__setattr__(self, "config", {})
        object.__setattr__(self, "set_names", [])
        self.register_modules(k=k)

    def register_modules(self, **modules):
        for name, value in modules.items():
            self.config[name] = value
            setattr(self, name, value)

    def __setattr__(self, name, value):
        self.set_names.append(name)
        if name in self.__dict__ and name in self.config:
            self.config[name] = value
        super().__setattr__(name, value)

    def __call__(self, x, scale=1.0):
        return x * self.k * scale


class SlotsCallable:
    """A callable whose class declares its slots (with an instance __dict__)."""

    __slots__ = ("__dict__",)

    def __call__(self, x, scale=1.0):
        return x * 6.0 * scale


def _linear():
    torch.manual_seed(0)
    return torch.nn.Linear(3, 2)


def _linear_with_instance_forward():
    """A module whose `forward` is already an instance attribute, as another library leaves it."""
    lin = _linear()
    lin.forward = functools.update_wrapper(functools.partial(torch.nn.Linear.forward, lin), torch.nn.Linear.forward)
    return lin


def _module_call():
    return torch.nn.Sequential(_linear(), torch.nn.ReLU())


X = torch.randn(4, 3, generator=torch.Generator().manual_seed(1))

# (factory, hooked attribute, input)
TARGETS = [
    pytest.param(_linear, "forward", X, id="torch forward"),
    pytest.param(_linear_with_instance_forward, "forward", X, id="torch forward already on the instance"),
    pytest.param(lambda: Scale(1.5), "forward", X, id="toolkit module forward"),
    pytest.param(Plain, "step", 2.0, id="plain method"),
    pytest.param(Callable, "__call__", 2.0, id="callable class __call__"),
    pytest.param(ConcreteCallable, "__call__", 2.0, id="ABC callable __call__"),
    pytest.param(_module_call, "__call__", X, id="torch module __call__"),
    pytest.param(PipelineLike, "__call__", 2.0, id="diffusers-like __call__"),
    pytest.param(SlotsCallable, "__call__", 2.0, id="slots callable __call__"),
]
STACK_TARGETS = [p for p in TARGETS if p.id in {
    "torch forward", "torch forward already on the instance", "callable class __call__", "torch module __call__",
    "diffusers-like __call__"}]


def _call(target, name, x, direct=False):
    fn = target if direct else getattr(target, name)
    return fn(x) if isinstance(x, torch.Tensor) else fn(x, scale=0.5)


def _same(a, b):
    return torch.equal(a, b) if isinstance(a, torch.Tensor) else a == b


def _close(a, b):
    return torch.allclose(a, b) if isinstance(a, torch.Tensor) else a == b


def _snapshot(obj):
    return type(obj), dict(vars(obj))


def _assert_restored(obj, snapshot):
    cls, attrs = snapshot
    assert type(obj) is cls
    assert vars(obj).keys() == attrs.keys()
    assert all(vars(obj)[k] is v for k, v in attrs.items())


@pytest.mark.parametrize("factory, name, x", TARGETS)
def test_hook_runs_and_disable_restores_everything(factory, name, x):
    target, sibling = factory(), factory()
    reference = _call(target, name, x)
    before = _snapshot(target)
    original = getattr(target, name)

    offset = Offset(1)
    offset.enable(target, name)
    assert _same(_call(target, name, x), reference + 1)
    assert offset.calls == 1
    if name == "__call__":
        # The object itself is called through the hook as well, and still looks like its class.
        assert _same(_call(target, name, x, direct=True), reference + 1)
        assert offset.calls == 2
        assert isinstance(target, before[0])
        assert (type(target).__name__, type(target).__qualname__, type(target).__module__) == (
            before[0].__name__, before[0].__qualname__, before[0].__module__)
    # Other instances of the class are untouched.
    assert type(sibling) is before[0] and _same(_call(sibling, name, x, direct=name == "__call__"), reference)

    assert offset.disable() is True
    assert _same(_call(target, name, x), reference)
    if name == "__call__":
        assert _same(_call(target, name, x, direct=True), reference)
    _assert_restored(target, before)
    assert getattr(target, name) == original
    calls = offset.calls
    assert offset.disable() is False  # a second disable changes nothing
    _assert_restored(target, before)
    assert offset.calls == calls


@pytest.mark.parametrize("factory, name, x", TARGETS)
def test_hook_keeps_name_signature_and_wrapped(factory, name, x):
    target = factory()
    original = getattr(target, name)

    offset = Offset(1)
    offset.enable(target, name)
    hook = getattr(target, name)
    assert hook is not original and _toolkit.is_hook(hook)
    assert (hook.__name__, hook.__qualname__, hook.__doc__) == (
        original.__name__, original.__qualname__, original.__doc__)
    assert inspect.signature(hook) == inspect.signature(original)
    assert hook.__wrapped__ == original
    offset.disable()


@pytest.mark.parametrize("factory", [Callable, ConcreteCallable, PipelineLike])
def test_hooked_object_keeps_its_call_signature(factory):
    target = factory()
    signature = inspect.signature(target)
    offset = Offset(1)
    offset.enable(target, "__call__")
    assert inspect.signature(target) == signature


def test_restores_the_earlier_instance_value():
    lin = _linear_with_instance_forward()
    earlier = vars(lin)["forward"]
    offset = Offset(1)
    offset.enable(lin)
    assert vars(lin)["forward"] is not earlier and offset.record.had_instance
    offset.disable()
    assert vars(lin)["forward"] is earlier


def test_diffusers_like_setattr_sees_the_hook_and_config_is_untouched():
    pipe = PipelineLike()
    config = dict(pipe.config)
    offset = Offset(1)
    offset.enable(pipe, "__call__")
    assert "__call__" in pipe.set_names  # installed through the class's own __setattr__
    assert pipe(2.0) == pipe.__call__(2.0) == 9.0
    offset.disable()
    assert pipe.config == config and pipe(2.0) == 8.0 and type(pipe) is PipelineLike


@pytest.mark.parametrize("order", ["lower first", "upper first"])
@pytest.mark.parametrize("factory, name, x", STACK_TARGETS)
def test_stacked_hooks_nest(factory, name, x, order):
    target = factory()
    reference = _call(target, name, x)
    before = _snapshot(target)

    lower, upper = Offset(1), Offset(10)
    lower.enable(target, name)
    upper.enable(target, name)
    upper_hook = getattr(target, name)
    assert _close(_call(target, name, x), reference + 11)

    if order == "lower first":
        # The lower hook must not strip the one installed on top of it: it only passes through.
        assert lower.disable() is False
        assert getattr(target, name) is upper_hook
        assert _close(_call(target, name, x), reference + 10)
        if name == "__call__":
            assert _close(_call(target, name, x, direct=True), reference + 10)
        assert lower.calls == 1
        assert upper.disable() is True
    else:
        assert upper.disable() is True
        assert getattr(target, name) == lower.record.installed
        assert _same(_call(target, name, x), reference + 1)
        assert lower.disable() is True

    assert _same(_call(target, name, x), reference)
    if name == "__call__":
        assert _same(_call(target, name, x, direct=True), reference)
    _assert_restored(target, before)


def test_three_hooks_removed_middle_first():
    lin = _linear()
    reference = lin(X)
    before = _snapshot(lin)
    hooks = [Offset(k) for k in (1, 10, 100)]
    for h in hooks:
        h.enable(lin)
    assert [h.disable() for h in (hooks[1], hooks[0])] == [False, False]
    assert torch.allclose(lin(X), reference + 100)
    assert hooks[2].disable() is True
    assert torch.equal(lin(X), reference)
    _assert_restored(lin, before)

    hooks[0].enable(lin)  # the same owner can hook again
    assert torch.equal(lin(X), reference + 1)
    hooks[0].disable()
    _assert_restored(lin, before)


def test_foreign_wrapper_on_top_is_kept():
    """Another library wraps `forward` after us, keeping what it replaced."""
    lin = _linear()
    reference = lin(X)
    offset = Offset(1)
    offset.enable(lin)

    replaced = lin.forward
    lin.forward = functools.update_wrapper(lambda *a, **k: replaced(*a, **k) * 2, replaced)
    foreign = lin.forward
    assert torch.allclose(lin(X), (reference + 1) * 2)

    assert offset.disable() is False
    assert lin.forward is foreign
    assert torch.equal(lin(X), reference * 2)
    lin.forward = replaced  # the other library restores what it replaced: our hook now passes through
    assert torch.equal(lin(X), reference)
    assert offset.calls == 1


def _expected_sequential(model, offset):
    hidden = F.relu(F.linear(X, model[0].weight, model[0].bias) + offset)
    return F.linear(hidden, model[2].weight, model[2].bias)


def _sequential():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2))


@pytest.mark.parametrize("owner_on_model", [False, True], ids=["external owner", "owner held by the model"])
def test_deepcopy_of_a_hooked_model_uses_the_copy(owner_on_model):
    model = _sequential()
    offset = Offset(1.0)
    offset.enable(model[0])
    if owner_on_model:
        model.helper = offset

    clone = copy.deepcopy(model)
    with torch.no_grad():
        for p in clone.parameters():
            p.mul_(-0.5)

    assert torch.allclose(clone(X), _expected_sequential(clone, 1.0))
    assert torch.allclose(model(X), _expected_sequential(model, 1.0))
    record = clone[0].forward.__self__
    assert record.target is clone[0]
    assert record.owner is not offset and record.owner.record is record
    if owner_on_model:
        assert record.owner is clone.helper
    assert (record.owner.calls, offset.calls) == (1, 1)

    # Removing the original's hook leaves the copy's in place.
    assert offset.disable() is True
    assert "forward" not in vars(model[0])
    assert torch.allclose(model(X), _expected_sequential(model, 0.0))
    assert torch.allclose(clone(X), _expected_sequential(clone, 1.0))


@pytest.mark.parametrize("factory", [Callable, _module_call], ids=["callable class", "torch module"])
def test_deepcopy_of_an_object_hooked_on_call(factory):
    target = factory()
    x = X if isinstance(target, torch.nn.Module) else 2.0
    reference = target(x)
    cls = type(target)
    offset = Offset(1)
    offset.enable(target, "__call__")

    clone = copy.deepcopy(target)
    assert type(clone).__name__ == cls.__name__ and isinstance(clone, cls)
    assert _same(clone(x), reference + 1) and _same(clone.__call__(x), reference + 1)
    clone_owner = clone.__call__.__self__.owner
    assert clone_owner is not offset and clone_owner.calls == 2 and offset.calls == 0

    offset.disable()
    assert type(target) is cls and _same(target(x), reference)
    assert _same(clone(x), reference + 1)


@pytest.mark.parametrize(
    "factory, name, x",
    [
        pytest.param(_sequential, "forward", X, id="torch forward"),
        pytest.param(Callable, "__call__", 2.0, id="callable class __call__"),
        pytest.param(_module_call, "__call__", X, id="torch module __call__"),
    ],
)
def test_hook_of_a_copy_is_removed_exactly(factory, name, x):
    model = factory()
    target = model[0] if isinstance(model, torch.nn.Sequential) and name == "forward" else model
    reference = _call(model, "__call__", x)
    before = _snapshot(target)
    offset = Offset(1)
    offset.enable(target, name)

    clone = copy.deepcopy(model)
    clone_target = clone[0] if target is not model else clone
    clone_owner = getattr(clone_target, name).__self__.owner
    assert clone_owner.disable() is True
    assert _same(_call(clone, "__call__", x), reference)
    assert type(clone_target) is before[0]
    assert vars(clone_target).keys() == before[1].keys()


def test_object_without_instance_dict_is_refused_untouched():
    class Slotted:
        __slots__ = ()

        def __call__(self, x):
            return x

    obj = Slotted()
    with pytest.raises(TypeError, match="without an instance __dict__"):
        Offset(1).enable(obj, "__call__")
    assert type(obj) is Slotted and obj(1) == 1


class Tag:
    """Hook owner that appends its tag to what the replaced callable returns."""

    def __init__(self, tag):
        self.tag, self.record = tag, None

    def wrapped(self, *args, **kwargs):
        return _toolkit.hook_original(self.record)(*args, **kwargs) + self.tag if hasattr(_toolkit, "hook_original") \
            else self.record.original(*args, **kwargs) + self.tag


class Word:
    def say(self):
        return "w"


def test_reenabling_under_a_later_hook_switches_the_old_hook_back_on_in_place():
    obj, lower, upper = Word(), Tag("L"), Tag("U")
    lower.record = _toolkit.install_hook(obj, "say", lower, "wrapped")
    upper.record = _toolkit.install_hook(obj, "say", upper, "wrapped")
    assert obj.say() == "wLU"
    assert not _toolkit.remove_hook(lower.record)  # under `upper`: becomes a pass-through
    assert obj.say() == "wU"
    again = _toolkit.install_hook(obj, "say", lower, "wrapped", lower.record)
    assert again is lower.record and obj.say() == "wLU"  # same position, `upper` still on top
    assert _toolkit.remove_hook(upper.record) and _toolkit.remove_hook(lower.record)
    assert "say" not in vars(obj) and obj.say() == "w"
    # A record that was fully removed is not reused: a new hook is installed.
    fresh = _toolkit.install_hook(obj, "say", lower, "wrapped", lower.record)
    assert fresh is not lower.record and obj.say() == "wL"


def test_call_hook_over_an_earlier_instance_call_restores_the_class():
    class P:
        def __call__(self):
            return "class"

    p = P()
    p.__call__ = lambda: "instance"
    owner = Tag("!")
    owner.record = _toolkit.install_hook(p, "__call__", owner, "wrapped")
    assert p() == "instance!" and type(p).__name__ == "P"
    assert _toolkit.remove_hook(owner.record)
    assert type(p) is P and p() == "class" and p.__call__() == "instance"
