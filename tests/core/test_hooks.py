"""Hooks on live objects: the battery every hook gets, on the toolkit's registry through the probe's `Offset`.

`Offset(k).enable(target, name)` hooks `target.<name>` so that k is added to what the callable below returns;
`disable()` takes the hook out of its chain.
"""

from __future__ import annotations

import abc
import copy
import functools
import inspect
import gc
import pickle
import weakref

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



def _hooked(target, name):
    """The hook records of `target.<name>`, top first."""
    return _toolkit.hook_chain(target, name)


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
        # The object itself is called through the hook as well.
        assert _same(_call(target, name, x, direct=True), reference + 1)
        assert offset.calls == 2
    # A hooked object still looks like its class.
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
    assert vars(lin)["forward"] is not earlier and vars(lin)["__vk_hooks__"]["forward"].had_instance
    assert torch.allclose(lin(X), torch.nn.Linear.forward(lin, X) + 1)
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
def test_stacked_hooks_nest_and_either_one_comes_out(factory, name, x, order):
    target = factory()
    reference = _call(target, name, x)
    before = _snapshot(target)

    lower, upper = Offset(1), Offset(10)
    lower.enable(target, name)
    head = getattr(target, name)
    upper.enable(target, name)
    assert getattr(target, name) is head  # one head per attribute; the chain grows below it
    assert _hooked(target, name) == [upper.record, lower.record]
    assert _close(_call(target, name, x), reference + 11)

    first, second = (lower, upper) if order == "lower first" else (upper, lower)
    assert first.disable() is True
    # The chain is rewired: no dead link stays, the other hook still runs.
    assert _hooked(target, name) == [second.record]
    assert _close(_call(target, name, x), reference + second.offset)
    if name == "__call__":
        assert _close(_call(target, name, x, direct=True), reference + second.offset)
    assert first.calls == 1
    assert second.disable() is True

    assert _same(_call(target, name, x), reference)
    if name == "__call__":
        assert _same(_call(target, name, x, direct=True), reference)
    _assert_restored(target, before)


def test_three_hooks_removed_middle_first_and_put_back_in_place():
    lin = _linear()
    reference = lin(X)
    before = _snapshot(lin)
    hooks = [Offset(k) for k in (1, 10, 100)]
    for h in hooks:
        h.enable(lin)
    assert hooks[1].disable() is True
    assert _hooked(lin, "forward") == [hooks[2].record, hooks[0].record]
    assert torch.allclose(lin(X), reference + 101)

    # Re-enabling with the same record puts it back at its own place, below the later hook.
    again = _toolkit.install_hook(lin, "forward", hooks[1], "_wrapped", hooks[1].record)
    assert again is hooks[1].record
    assert _hooked(lin, "forward") == [h.record for h in reversed(hooks)]

    assert [h.disable() for h in (hooks[0], hooks[2], hooks[1])] == [True, True, True]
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
    before = _snapshot(lin)
    offset = Offset(1)
    offset.enable(lin)

    replaced = lin.forward
    lin.forward = functools.update_wrapper(lambda *a, **k: replaced(*a, **k) * 2, replaced)
    foreign = lin.forward
    assert torch.allclose(lin(X), (reference + 1) * 2)

    assert offset.disable() is True
    assert lin.forward is foreign  # never stripped
    assert torch.equal(lin(X), reference * 2)
    # Hooking again goes below the foreign wrapper, into the chain it still calls.
    offset.enable(lin)
    assert lin.forward is foreign and torch.allclose(lin(X), (reference + 1) * 2)
    offset.disable()
    lin.forward = replaced  # the other library restores what it replaced
    assert torch.equal(lin(X), reference)  # the emptied chain gives the object its own attribute back
    _assert_restored(lin, before)


def test_an_installed_hook_keeps_its_owner_until_it_is_removed():
    lin = _linear()
    reference = lin(X)
    before = _snapshot(lin)
    keep, dropped = Offset(10), Offset(1)
    keep.enable(lin)
    dropped.enable(lin)
    record, gone = dropped.record, weakref.ref(dropped)
    del dropped
    gc.collect()
    # Nobody else refers to the owner: its hook runs on, in its place.
    assert gone() is not None and record.owner is gone()
    assert torch.allclose(lin(X), reference + 11)
    assert _hooked(lin, "forward") == [record, keep.record]
    assert record.remove() is True
    gc.collect()
    # Removed, the record keeps its owner weakly only.
    assert gone() is None and record.owner is None and not record.active
    assert torch.allclose(lin(X), reference + 10)
    keep.disable()
    _assert_restored(lin, before)


def test_helpers_hooked_and_removed_many_times_leave_nothing_behind():
    lin = _linear()
    before = _snapshot(lin)
    gc.collect()
    baseline = sum(type(o).__name__ in ("HookRecord", "HookChain", "Offset") for o in gc.get_objects())
    for cycle in range(2000):
        offset = Offset(cycle)
        offset.enable(lin)
        if cycle % 2:
            Offset(-1).enable(lin)  # a second owner nobody keeps, stacked on top
            _toolkit.hook_chain(lin, "forward")[0].remove()
        offset.disable()
    del offset
    gc.collect()
    assert sum(type(o).__name__ in ("HookRecord", "HookChain", "Offset") for o in gc.get_objects()) == baseline
    _assert_restored(lin, before)


class Shift:
    """A helper that adds `k` to a module's forward; `fail` makes `enable` raise after its hook is in (a helper that
    fails part-way), `flag` whether it keeps an `enabled` flag (else it is in effect while its hook is installed)."""

    def __init__(self, module, k, fail=False, flag=True):
        self.module, self.k, self.fail, self.record = module, k, fail, None
        if flag:
            self.enabled = False

    def enable(self):
        self.record = _toolkit.install_hook(self.module, "forward", self, "forward", self.record)
        if hasattr(self, "enabled"):
            self.enabled = True
        if self.fail:
            raise RuntimeError("enable failed")

    def disable(self):
        _toolkit.remove_hook(self.record)
        if hasattr(self, "enabled"):
            self.enabled = False

    def forward(self, *args):
        return self.record.call_below(*args) + self.k


def _failing_build():
    raise RuntimeError("build failed")


@pytest.mark.parametrize("flag", [True, False], ids=["enabled flag", "hooks only"])
@pytest.mark.parametrize("outcome", ["attached", "build fails", "enable fails part-way"])
@pytest.mark.parametrize("previous", ["none", "in effect", "disabled"])
def test_attach_retires_the_helper_in_effect_and_brings_it_back_on_failure(previous, outcome, flag):
    """The one attach rule: never two in effect; a failure leaves the model with the helper it held, as it was."""
    lin = _linear()
    reference = lin(X)
    old = None
    if previous != "none":
        old = _toolkit.attach_helper(lin, "shift_helper", lambda: Shift(lin, 100, flag=flag))
        if previous == "disabled":
            old.disable()
    before = _snapshot(lin)  # class and attribute names (a hook put back has a new head)
    expected_old = reference + (100 if previous == "in effect" else 0)
    assert torch.allclose(lin(X), expected_old)
    build = {"attached": lambda: Shift(lin, 1, flag=flag), "build fails": _failing_build,
             "enable fails part-way": lambda: Shift(lin, 1, fail=True, flag=flag)}[outcome]
    if outcome == "attached":
        new = _toolkit.attach_helper(lin, "shift_helper", build)
        assert lin.shift_helper is new and _toolkit.in_effect(new)
        assert old is None or not _toolkit.in_effect(old)
        assert torch.allclose(lin(X), reference + 1)  # the new helper alone, on the module's own forward
        new.disable()
    else:
        with pytest.raises(RuntimeError, match="failed"):
            _toolkit.attach_helper(lin, "shift_helper", build)
        assert type(lin) is before[0] and vars(lin).keys() == before[1].keys()
        assert getattr(lin, "shift_helper", None) is old
        assert [record.owner for record in _hooked(lin, "forward")] == ([old] if previous == "in effect" else [])
        assert old is None or _toolkit.in_effect(old) == (previous == "in effect")
        assert torch.allclose(lin(X), expected_old)
        if old is not None and previous == "in effect":
            old.disable()
    assert torch.equal(lin(X), reference) and not _toolkit.hooks(lin)


def test_attach_refuses_what_it_cannot_use():
    lin = _linear()
    before = _snapshot(lin)
    with pytest.raises(TypeError, match="build"):
        _toolkit.attach_helper(lin, "shift_helper", "not callable")
    with pytest.raises(TypeError, match="name"):
        _toolkit.attach_helper(lin, 3, lambda: Shift(lin, 1))
    _assert_restored(lin, before)


def test_registry_is_queryable_and_readable():
    pipe = PipelineLike()
    lin = _linear()
    pipe.lin = lin
    a, b = Offset(1), Offset(2)
    a.enable(pipe, "__call__")
    b.enable(lin)
    assert set(_toolkit.hooks(pipe)) == {"__call__"} and set(_toolkit.hooks(lin)) == {"forward"}
    c = Offset(3)
    c.enable(lin)
    assert repr(_toolkit.hooks(lin)["forward"]) == "<HookChain Linear.forward: Offset._wrapped -> Offset._wrapped -> forward>"
    c.disable()
    assert "Linear.forward" in repr(b.record) and "Offset._wrapped" in repr(b.record)
    assert "<hooked" in repr(pipe.__call__)
    with b.record:  # a record is a removal handle
        assert torch.allclose(lin(X), torch.nn.Linear.forward(lin, X) + 2)
    assert _toolkit.hooks(lin) == {} and not b.record.active and "(removed)" in repr(b.record)
    a.disable()
    assert _toolkit.hooks(pipe) == {}


def _sequential():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2))


def _expected_sequential(model, offset):
    hidden = F.relu(F.linear(X, model[0].weight, model[0].bias) + offset)
    return F.linear(hidden, model[2].weight, model[2].bias)


def test_deepcopy_carries_hooks_whose_owner_is_copied_along():
    model = _sequential()
    offset = Offset(1.0)
    offset.enable(model[0])
    model.helper = offset  # the model owns its helper

    clone = copy.deepcopy(model)
    with torch.no_grad():
        for p in clone.parameters():
            p.mul_(-0.5)

    assert torch.allclose(clone(X), _expected_sequential(clone, 1.0))
    assert torch.allclose(model(X), _expected_sequential(model, 1.0))
    record = clone.helper.record
    assert _hooked(clone[0], "forward") == [record] and record.target is clone[0]
    assert record.owner is clone.helper is not offset
    assert (clone.helper.calls, offset.calls) == (1, 1)

    # Removing the original's hook leaves the copy's in place, and the other way round.
    assert offset.disable() is True
    assert "forward" not in vars(model[0])
    assert torch.allclose(model(X), _expected_sequential(model, 0.0))
    assert torch.allclose(clone(X), _expected_sequential(clone, 1.0))
    assert clone.helper.disable() is True
    assert torch.allclose(clone(X), _expected_sequential(clone, 0.0))
    assert "forward" not in vars(clone[0]) and type(clone[0]) is torch.nn.Linear


class Heavy:
    """An owner that holds a large object: copying a hooked module alone must not copy it."""

    copies = 0

    def __init__(self):
        self.offset = Offset(1.0)

    def __deepcopy__(self, memo):
        Heavy.copies += 1
        return Heavy()


def test_a_hooked_submodule_deep_copies_alone():
    model = _sequential()
    offset = Offset(1.0)
    offset.enable(model[0])
    offset.payload = Heavy()  # the owner (and what it holds) is not part of the copied module
    Heavy.copies = 0

    layer = copy.deepcopy(model[0])
    assert Heavy.copies == 0
    # The copy computes as the untreated layer, and its first call gives it its own attribute back.
    assert torch.equal(layer(X), F.linear(X, layer.weight, layer.bias))
    assert "forward" not in vars(layer) and type(layer) is torch.nn.Linear and "__vk_hooks__" not in vars(layer)
    # The original keeps its hook.
    assert torch.allclose(model[0](X), F.linear(X, model[0].weight, model[0].bias) + 1)


@pytest.mark.parametrize("factory", [Callable, _module_call], ids=["callable class", "torch module"])
def test_deepcopy_of_an_object_hooked_on_call(factory):
    target = factory()
    x = X if isinstance(target, torch.nn.Module) else 2.0
    reference = target(x)
    cls = type(target)
    offset = Offset(1)
    offset.enable(target, "__call__")
    target.helper = offset

    clone = copy.deepcopy(target)
    assert type(clone).__name__ == cls.__name__ and isinstance(clone, cls)
    assert _same(clone(x), reference + 1) and _same(clone.__call__(x), reference + 1)
    assert clone.helper is not offset and clone.helper.calls == 2 and offset.calls == 0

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
    model.helper = offset

    clone = copy.deepcopy(model)
    clone_target = clone[0] if target is not model else clone
    assert clone.helper.disable() is True
    assert _same(_call(clone, "__call__", x), reference)
    assert type(clone_target) is before[0]
    assert vars(clone_target).keys() == before[1].keys() | ({"helper"} if clone_target is clone else set())


@pytest.mark.parametrize(
    "factory, name, x",
    [
        pytest.param(_sequential, "forward", X, id="torch forward"),
        pytest.param(_module_call, "__call__", X, id="torch module __call__"),
        pytest.param(PipelineLike, "__call__", 2.0, id="diffusers-like __call__"),
    ],
)
def test_hooked_objects_pickle_with_their_hooks(factory, name, x):
    model = factory()
    target = model[0] if name == "forward" else model
    reference = _call(model, "__call__", x)
    offset = Offset(1)
    offset.enable(target, name)
    object.__setattr__(model, "helper", offset)

    loaded = pickle.loads(pickle.dumps(model))
    loaded_target = loaded[0] if name == "forward" else loaded
    assert _toolkit.is_hook(getattr(loaded_target, name)) and type(loaded_target).__name__ == type(target).__name__
    expected = _expected_sequential(loaded, 1.0) if name == "forward" else reference + 1
    assert _close(_call(loaded, "__call__", x), expected) and loaded.helper.calls == 1
    assert _hooked(loaded_target, name) == [loaded.helper.record]
    assert loaded.helper.disable() is True
    assert _same(_call(loaded, "__call__", x), reference) and type(loaded_target) is type(target).__mro__[1]


@pytest.mark.parametrize("factory, name", [(_linear, "forward"), (Callable, "__call__")])
def test_shallow_copy_of_a_hooked_object_is_refused(factory, name):
    target = factory()
    offset = Offset(1)
    offset.enable(target, name)
    with pytest.raises(TypeError, match="copy.copy of a .* that carries hooks"):
        copy.copy(target)
    offset.disable()
    assert type(copy.copy(target)) is type(target)


def test_object_without_instance_dict_is_refused_untouched():
    class Slotted:
        __slots__ = ()

        def __call__(self, x):
            return x

    obj = Slotted()
    with pytest.raises(TypeError, match="without an instance __dict__"):
        Offset(1).enable(obj, "__call__")
    assert type(obj) is Slotted and obj(1) == 1


class Refusing:
    """An object whose __setattr__ refuses the hooked name, and whose __delattr__ can be made to fail."""

    fail_delete = False

    def step(self, x):
        return x

    def __setattr__(self, name, value):
        if name == "step" and getattr(self, "refuse", False):
            raise RuntimeError("no")
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if Refusing.fail_delete and name == "step":
            raise RuntimeError("kept")
        object.__delattr__(self, name)


def test_install_and_remove_are_atomic():
    obj = Refusing()
    obj.refuse = True
    offset = Offset(1)
    with pytest.raises(RuntimeError, match="no"):
        offset.enable(obj, "step")
    assert type(obj) is Refusing and vars(obj) == {"refuse": True} and obj.step(1) == 1

    obj.refuse = False
    offset.enable(obj, "step")
    Refusing.fail_delete = True
    try:
        with pytest.raises(RuntimeError, match="kept"):
            offset.disable()
        # Nothing changed: the hook is still in its chain and runs.
        assert offset.record.active and _hooked(obj, "step") == [offset.record] and obj.step(1) == 2
    finally:
        Refusing.fail_delete = False
    assert offset.disable() is True and obj.step(1) == 1 and "step" not in vars(obj) and type(obj) is Refusing


def test_call_hook_over_an_earlier_instance_call_restores_the_class():
    class P:
        def __call__(self):
            return "class"

    class Tag:
        def __init__(self, tag):
            self.tag, self.record = tag, None

        def wrapped(self, *args, **kwargs):
            return self.record.call_below(*args, **kwargs) + self.tag

    p = P()
    p.__call__ = lambda: "instance"
    owner = Tag("!")
    owner.record = _toolkit.install_hook(p, "__call__", owner, "wrapped")
    assert p() == "instance!" and type(p).__name__ == "P"
    assert _toolkit.remove_hook(owner.record)
    assert type(p) is P and p() == "class" and p.__call__() == "instance"


def test_two_attributes_of_one_object_route_calls_only_while_call_is_hooked():
    mod = _module_call()
    reference = mod(X)
    on_forward, on_call = Offset(1), Offset(10)
    on_forward.enable(mod[0])
    on_call.enable(mod, "__call__")
    on_forward_mod = Offset(100)
    on_forward_mod.enable(mod, "forward")
    assert torch.allclose(mod(X), F.relu(F.linear(X, mod[0].weight, mod[0].bias) + 1) + 110)
    on_call.disable()
    assert "__call__" not in type(mod).__dict__  # forward is still hooked: no call routing any more
    assert torch.allclose(mod(X), F.relu(F.linear(X, mod[0].weight, mod[0].bias) + 1) + 100)
    on_forward_mod.disable()
    on_forward.disable()
    assert type(mod) is torch.nn.Sequential and torch.equal(mod(X), reference)
