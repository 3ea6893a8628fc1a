"""Test doubles shared by the test modules."""

from __future__ import annotations

from velka_pro import _toolkit


class Tap:
    """Another component's hook on the same method, through the toolkit: counts the calls, keeps their arguments,
    adds `offset` to what the callable below returns (when not 0) and passes them on."""

    def __init__(self, target, name, offset=0.0):
        self.target, self.name, self.offset = target, name, offset
        self.args = []
        self.record = _toolkit.install_hook(target, name, self, "_call")

    @property
    def calls(self):
        return len(self.args)

    @calls.setter
    def calls(self, value):
        if value != 0:
            raise ValueError("The call count can only be reset to 0.")
        self.args.clear()

    @property
    def on_top(self):
        """Whether this hook is the top of its chain (the one the attribute calls first)."""
        chain = _toolkit.hook_chain(self.target, self.name)
        return bool(chain) and chain[0] is self.record

    def _call(self, *args, **kwargs):
        self.args.append((args, kwargs))
        out = self.record.call_below(*args, **kwargs)
        return out + self.offset if self.offset else out

    def remove(self):
        return _toolkit.remove_hook(self.record)


def owners(target, name):
    """The owners of the hooks of `target.<name>`, top first."""
    return [record.owner for record in _toolkit.hook_chain(target, name)]


def snapshot(*objs):
    return [(obj, type(obj), dict(vars(obj))) for obj in objs]


def assert_restored(snap):
    """The class and the attribute names are back; callables (methods, components) are the very objects again,
    while plain values (counters, the pipeline's per-call settings) may have moved on but keep their type."""
    for obj, cls, attrs in snap:
        assert type(obj) is cls
        assert vars(obj).keys() == attrs.keys()
        for key, value in attrs.items():
            now = vars(obj)[key]
            assert now is value or (not callable(value) and type(now) is type(value)), key


# ---------------------------------------------------------------------------------------------------------------
# Algorithm tests: every call into the factories, predicates and the configuration lands in one ordered log.

CUSTOM_MODEL_HELP = (
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture."
)


class Log(list):
    """An ordered log of calls: `fake(name)` makes a callable that appends (name, args, keyword items)."""

    def fake(self, name, result=None, error=None):
        """A stand-in for `name` that logs its call, then raises `error` or returns `result` (called with the call's
        arguments when it is callable)."""

        def call(*args, **kwargs):
            self.append((name, args, list(kwargs.items())))
            if error is not None:
                raise error
            return result(*args, **kwargs) if callable(result) else result

        return call


class LoggedConfig(dict):
    """A configuration whose item reads are logged (wrapped by the real prefix view)."""

    def __init__(self, log, values):
        super().__init__(values)
        self.log = log

    def __getitem__(self, key):
        self.log.append(("read", key))
        return super().__getitem__(key)
