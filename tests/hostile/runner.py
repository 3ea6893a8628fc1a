"""Calls every public method of every public class (and every public function) of every extension module listed in
modules.cmake with hostile arguments, and reports what went wrong.

    python -m tests.hostile.runner [--probe] [qualified name ...]   # one JSON report on the last line of stdout

For each case the process must survive, every failure must be a Python `Exception` other than `SystemError` with a
non-empty message, and a call that fails must leave the object's state (`vars()`, list, dict and tuple contents
compared, the project's own objects under it followed) as it was. The cases:

- construct: the class called with one argument hostile at a time (the others from the factory table);
- method: each public method (and each property setter) with one argument hostile at a time, `**kwargs` under the
  names the factory lists; a call that succeeds and changes the object is followed by the object's exercise;
- attribute: each public instance attribute set to a hostile value, then the object used: its properties, `len`,
  `str`, `repr`, item 0, and the factory's exercise (a generation for the helpers of pipelines);
- config: for algorithms, `_apply` with one hyperparameter hostile, then a generation.

Each target runs in a forked child of this process; when a case kills the child, the case is reported as a crash
and a new child carries on after it.
"""

from __future__ import annotations

import faulthandler
import functools
import importlib
import inspect
import json
import os
import signal
import sys
import tempfile
import time
import types
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Iterator

CASE_TIMEOUT = 60.0  # seconds; a case that takes longer is reported as hung

# Special methods that are not called as methods of an instance.
SKIPPED_DUNDERS = frozenset(
    {"__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__getattribute__",
     "__setattr__", "__delattr__", "__getattr__", "__dir__", "__reduce__", "__reduce_ex__", "__getstate__",
     "__setstate__", "__sizeof__", "__format__"}
)


def extension_modules() -> list[str]:
    """The project's extension modules, in the order of modules.cmake (test-only modules under tests/ left out)."""
    from tools.modules_list import extension_modules as listed

    return [module.name for module in listed(test_only=False)]


@dataclass
class Target:
    name: str  # module.Class or module.function
    obj: Any

    @property
    def is_class(self) -> bool:
        return inspect.isclass(self.obj)


def discover() -> list[Target]:
    """Every public class and function that an extension module defines."""
    targets = []
    for module_name in extension_modules():
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            if inspect.isclass(value) or inspect.isfunction(value) or inspect.isbuiltin(value):
                targets.append(Target(f"{module_name}.{name}", value))
    return targets


PROBE_MODULE = "tests.hostile.probe"  # classes written to fail, for the run's own tests (`--probe`)


@functools.lru_cache(maxsize=None)
def _project_modules() -> frozenset[str]:
    return frozenset(extension_modules()) | {PROBE_MODULE}


def signature_of(function) -> inspect.Signature | None:
    """The signature of a callable; for a pybind11 function, the one the first line of its doc declares."""
    try:
        return inspect.signature(function)
    except (TypeError, ValueError):
        pass
    name, doc = getattr(function, "__name__", ""), getattr(function, "__doc__", None) or ""
    if not doc.startswith(name + "("):
        return None
    namespace: dict = {}
    try:
        exec(compile("def f" + doc.split("\n", 1)[0][len(name):] + ": pass", "<doc>", "exec",
                     __import__("__future__").annotations.compiler_flag), namespace)
        return inspect.signature(namespace["f"])
    except Exception:  # noqa: BLE001 - a doc that is no signature
        return None


def _unwrap(member):
    return member.__func__ if isinstance(member, (classmethod, staticmethod)) else member


def public_members(cls: type, entry_points=()) -> list[tuple[str, Any]]:
    """(name, static member) of the methods and properties the project's modules give `cls`, by name."""
    project = _project_modules()
    out = []
    for name in sorted(dir(cls)):
        dunder = name.startswith("__") and name.endswith("__")
        if (name.startswith("_") and not dunder and name not in entry_points) or name in SKIPPED_DUNDERS:
            continue
        member = inspect.getattr_static(cls, name)
        function = member.fget if isinstance(member, property) else _unwrap(member)
        if getattr(function, "__module__", None) in project:
            out.append((name, member))
    return out


# ---------------------------------------------------------------------------------------------------------------
# Checks


def judge(exc: BaseException) -> str | None:
    """What is wrong with an exception a call raised, or None."""
    if not isinstance(exc, Exception):
        return f"raised {type(exc).__name__}, which is no Exception"
    if isinstance(exc, SystemError):
        return f"SystemError: {_message(exc)}"
    if not _message(exc).strip():
        return f"{type(exc).__name__} with an empty message"
    return None


def _message(exc: BaseException) -> str:
    try:
        return str(exc)
    except Exception as inner:  # noqa: BLE001
        return f"<str() of the exception raised {type(inner).__name__}>"


def checked(call: Callable[[], Any]) -> tuple[bool, str | None]:
    """(succeeded, what is wrong with its exception)."""
    ok, problem, _ = checked_type(call)
    return ok, problem


def checked_type(call: Callable[[], Any]) -> tuple[bool, str | None, type | None]:
    """(succeeded, what is wrong with its exception, the exception's type)."""
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - judged
        return False, judge(exc), type(exc)
    return True, None, None


# Parameters that index or count steps: an integer beyond 64 bits must fail as any other out-of-range one does.
INDEX_PARAMETERS = frozenset({"idx", "index", "step", "layer_idx"})
HUGE = {"2**64": 2**62, "-2**64": -(2**62)}  # hostile label -> an out-of-range value that fits 64 bits


def snapshot(obj, project=None, depth=0, seen=None):
    """The state of an object: its `vars()`, containers by their items, tensors by identity, version and shape, the
    project's own objects under it followed."""
    project = project if project is not None else _project_modules()
    seen = seen if seen is not None else set()
    seen.add(id(obj))
    try:
        attrs = dict(vars(obj))
    except TypeError:
        return None
    return {key: _describe(value, project, depth, seen) for key, value in attrs.items()}


def _describe(value, project, depth, seen):
    import torch

    kind = type(value)
    if value is None or kind in (bool, int, float, complex, str, bytes):
        return ("value", kind.__name__, repr(value))
    if kind in (list, tuple):
        return (kind.__name__, id(value), [_describe(item, project, depth, seen) for item in value[:10000]])
    if kind is dict:
        return ("dict", id(value), [(repr(k) if type(k) in (str, int) else id(k), _describe(v, project, depth, seen))
                                    for k, v in list(value.items())[:10000]])
    if isinstance(value, torch.Tensor):
        return ("tensor", id(value), value._version, tuple(value.shape))
    hooked = _hook_of(value)
    if hooked is not None:
        return hooked
    module = getattr(kind, "__module__", "") or ""
    if depth < 3 and module in project and id(value) not in seen:
        return ("object", id(value), snapshot(value, project, depth + 1, seen))
    return ("identity", id(value))


def _hook_of(value):
    """A hook record, or a method bound to one, by what it hooks and whether it is in place: a hook taken off and put
    back is a new record that does the same."""
    record = value.__self__ if isinstance(value, types.MethodType) else value
    if type(record).__name__ != "HookRecord" or type(record).__module__ != "velka_pro._toolkit":
        return None
    try:
        return ("hook", id(record.target), record.name, id(record.owner), record.method, bool(record.active),
                value is record)
    except Exception:  # noqa: BLE001 - a record whose attributes were made hostile: by identity
        return ("identity", id(value))


def changed_keys(before, after) -> list[str]:
    if before is None or after is None:
        return []
    keys = sorted(set(before) | set(after))
    return [key for key in keys if before.get(key) != after.get(key)]


# ---------------------------------------------------------------------------------------------------------------
# Cases


class NeedsFactory(Exception):
    """A class the run cannot build."""


@dataclass
class Case:
    member: str  # "construct", "method name", "property name", "attribute name", "config name", "call"
    label: str  # the hostile argument
    run: Callable[[], list[str]]  # the findings


class Harness:
    """The cases of one target."""

    def __init__(self, target: Target):
        from tests.hostile import factories, values

        self.target = target
        self.factories = factories
        self.values = values
        self.ctx = factories.shared_context()
        self.factory = factories.FACTORIES.get(target.name) if target.is_class else None
        self.attribute_values = self.factory.attribute_values if self.factory else values.FOR_ATTRIBUTES
        self._instance = None

    # -- instances -----------------------------------------------------------------------------------------------

    def build(self):
        self.ctx.scratch.clear()
        if self.factory is not None:
            return self.factory.make(self.ctx)
        return self.target.obj()

    def instance(self):
        if self._instance is None:
            self._instance = self.build()
        return self._instance

    def spoil(self):
        self._instance = None

    # -- arguments -----------------------------------------------------------------------------------------------

    def baseline(self, owner: str, parameter: inspect.Parameter):
        table = {}
        if self.factory is not None:
            table = self.factory.args.get(owner, {})
        elif not self.target.is_class:
            table = self.factories.FUNCTION_ARGS.get(self.target.name, {})
        if parameter.name in table:
            return table[parameter.name](self.ctx)
        if parameter.default is not inspect.Parameter.empty:
            return parameter.default
        if parameter.name in self.factories.COMMON_ARGS:
            return self.factories.COMMON_ARGS[parameter.name](self.ctx)
        annotation = parameter.annotation if isinstance(parameter.annotation, str) else ""
        for word, value in (("Tensor", None), ("int", 1), ("float", 0.5), ("str", "default"), ("bool", False),
                            ("list", []), ("List", []), ("dict", {}), ("Dict", {}), ("Sequence", ())):
            if annotation.startswith(word) or annotation.startswith("Optional[" + word):
                if word == "Tensor":
                    import torch

                    return torch.zeros(1, 4, 8)
                return value
        return None

    def kwargs_keys(self, owner: str) -> list[str]:
        keys = list(self.factory.args.get(owner, {})) if self.factory is not None else []
        keys += list(self.factory.kwargs_keys) if self.factory is not None else []
        if self.target.is_class and owner != "__init__":
            try:
                init = inspect.signature(self.target.obj.__init__)
                keys += [p for p in init.parameters if p not in ("self", "args", "kwargs")]
            except (TypeError, ValueError):
                pass
        for key in ("step", "latent", "schedule", "noise_pred"):
            keys.append(key)
        return list(dict.fromkeys(keys))

    def calls(self, owner: str, function) -> Iterator[tuple[str, Callable[[Callable[[], Any]], tuple, dict]]]:
        """(label of the hostile argument, builder of (args, kwargs) given the hostile value's maker)."""
        signature = signature_of(function)
        params = list(signature.parameters.values()) if signature else []
        if params and params[0].name in ("self", "cls") and not isinstance(function, staticmethod):
            params = params[1:]

        def arguments(hostile_name, make_hostile):
            args, kwargs = [], {}
            for p in params:
                if p.kind == p.VAR_POSITIONAL:
                    if hostile_name == "*" + p.name:
                        args.append(make_hostile())
                    continue
                if p.kind == p.VAR_KEYWORD:
                    for key, maker in (self.factory.args.get(owner, {}).items() if self.factory else []):
                        if key not in {q.name for q in params}:
                            kwargs[key] = maker(self.ctx)
                    if hostile_name and hostile_name.startswith("**"):
                        kwargs[hostile_name[2:]] = make_hostile()
                    continue
                value = make_hostile() if p.name == hostile_name else self.baseline(owner, p)
                if p.kind == p.POSITIONAL_ONLY:
                    args.append(value)
                else:
                    kwargs[p.name] = value
            return args, kwargs

        names = []
        for p in params:
            if p.kind == p.VAR_POSITIONAL:
                names.append("*" + p.name)
            elif p.kind == p.VAR_KEYWORD:
                names += ["**" + key for key in self.kwargs_keys(owner)]
            else:
                names.append(p.name)
        if not names:
            yield "no arguments", lambda make: arguments(None, make)
            return
        for name in names:
            for label, _ in self.values.HOSTILE:
                yield f"{name.lstrip('*')}={label}", (lambda make, name=name: arguments(name, make))

    # -- the cases -----------------------------------------------------------------------------------------------

    def cases(self) -> Iterator[Case]:
        if not self.target.is_class:
            yield from self.function_cases()
            return
        try:
            self.instance()
        except Exception as exc:  # noqa: BLE001 - reported with what to do about it
            raise NeedsFactory(
                f"cannot build an instance ({type(exc).__name__}: {_message(exc)}); add a factory for "
                f"'{self.target.name}' to FACTORIES in tests/hostile/factories.py"
            ) from exc
        self.spoil()
        cls = self.target.obj
        entry_points = self.factory.entry_points if self.factory else ()
        yield Case("baseline", "factory instance", self.baseline_case)
        if not inspect.isabstract(cls):
            yield from self.construct_cases()
        for name, member in public_members(cls, entry_points):
            if isinstance(member, property):
                if member.fset is not None:
                    yield from self.setter_cases(name)
            else:
                yield from self.method_cases(name, member)
        yield from self.attribute_cases()
        if "_apply" in entry_points:
            yield from self.config_cases()

    def huge_int_mismatch(self, label, raised, build, call) -> list[str]:
        """An index beyond 64 bits must fail with the type an out-of-range index within 64 bits fails with."""
        name, _, value = label.partition("=")
        if name not in INDEX_PARAMETERS or value not in HUGE:
            return []
        args, kwargs = build(lambda: HUGE[value])
        ok, _, reference = checked_type(lambda: call(*args, **kwargs))
        self.spoil()
        # Only an out-of-range failure is compared; any other says the arguments around it were not usable.
        if ok or reference is raised or not issubclass(reference, (IndexError, ValueError, KeyError)):
            return []
        return [f"{raised.__name__} where {HUGE[value]} gives {reference.__name__}"]

    def baseline_case(self):
        """The factory's instance, used as the exercise uses it: nothing may fail (else the cases test nothing)."""
        obj = self.instance()
        self.spoil()
        failures = []
        steps = list(self.factory.exercise(self.ctx, obj)) if self.factory and self.factory.exercise else []
        for label, call in steps:
            try:
                call()
            except BaseException as exc:  # noqa: BLE001 - reported
                failures.append(f"baseline {label} failed: {type(exc).__name__}: {_message(exc)}")
        return failures

    def _value(self, label):
        return self.values.BY_LABEL[label.rsplit("=", 1)[-1]] if "=" in label else (lambda: None)

    def function_cases(self):
        for label, build in self.calls(self.target.name, self.target.obj):
            def run(label=label, build=build):
                self.ctx.restore()
                args, kwargs = build(self._value(label))
                ok, problem, raised = checked_type(lambda: self.target.obj(*args, **kwargs))
                findings = [problem] if problem else []
                if not ok:
                    findings += self.huge_int_mismatch(label, raised, build, self.target.obj)
                return findings

            yield Case("call", label, run)

    def construct_cases(self):
        cls = self.target.obj
        for label, build in self.calls("__init__", cls.__init__):
            def run(label=label, build=build):
                self.ctx.scratch.clear()
                self.ctx.scratch["pipe"] = self.ctx.pipe("flux")
                args, kwargs = build(self._value(label))
                made = []
                ok, problem = checked(lambda: made.append(cls(*args, **kwargs)))
                findings = [problem] if problem else []
                if ok and label.rsplit("=", 1)[-1] in self.attribute_values:
                    findings += [f"then {f}" for f in self.exercise(made[0])]
                return findings

            yield Case("construct", label, run)

    def method_cases(self, name, member):
        function = _unwrap(member)
        static = isinstance(member, staticmethod)
        for label, build in self.calls(name, member if static else function):
            def run(label=label, build=build):
                obj = self.instance()
                bound = getattr(type(obj) if isinstance(member, (classmethod, staticmethod)) else obj, name)
                args, kwargs = build(self._value(label))
                before = snapshot(obj)
                ok, problem, raised = checked_type(lambda: bound(*args, **kwargs))
                after = snapshot(obj)
                findings = [problem] if problem else []
                changed = changed_keys(before, after)
                if not ok and changed:
                    findings.append(f"failed call changed {', '.join(changed)}")
                if changed or not ok and problem:
                    self.spoil()
                if ok and changed and label.rsplit("=", 1)[-1] in self.attribute_values:
                    findings += [f"then {f}" for f in self.exercise(obj)]
                    self.spoil()
                if not ok and not changed:
                    findings += self.huge_int_mismatch(label, raised, build, lambda *a, **k: bound(*a, **k))
                return findings

            yield Case(f"method {name}", label, run)

    def setter_cases(self, name):
        for label, make in self.values.HOSTILE:
            def run(make=make):
                obj = self.instance()
                before = snapshot(obj)
                ok, problem = checked(lambda: setattr(obj, name, make()))
                after = snapshot(obj)
                findings = [problem] if problem else []
                changed = changed_keys(before, after)
                if not ok and changed:
                    findings.append(f"failed call changed {', '.join(changed)}")
                if ok:
                    findings += [f"then {f}" for f in self.exercise(obj)]
                self.spoil()
                return findings

            yield Case(f"property {name}", label, run)

    def attribute_cases(self):
        try:
            names = [name for name in vars(self.instance()) if not name.startswith("_")]
        finally:
            self.spoil()
        for name in names:
            for label in self.attribute_values:
                def run(name=name, label=label):
                    obj = self.instance()
                    self.spoil()
                    ok, problem = checked(lambda: setattr(obj, name, self.values.BY_LABEL[label]()))
                    findings = [problem] if problem else []
                    if ok:
                        findings += self.exercise(obj)
                    return findings

                yield Case(f"attribute {name}", label, run)

            if self.factory is not None and self.factory.mid_generation:
                for label in self.values.FOR_NESTED:
                    yield Case(f"attribute {name} during generation", label,
                               lambda name=name, label=label: self.set_during_generation(name, label))

        if self.factory is not None and self.factory.mid_generation:
            for path in self.nested_attributes():
                for label in self.values.FOR_NESTED:
                    yield Case(f"attribute {path} during generation", label,
                               lambda path=path, label=label: self.set_during_generation(path, label))

    def nested_attributes(self) -> list[str]:
        """`name.attribute` of the public attributes of the project's objects the instance holds (directly or as
        the first item of a list)."""
        project = _project_modules()
        out = []
        try:
            for name, value in vars(self.instance()).items():
                if name.startswith("_"):
                    continue
                if type(value) is list and value:
                    name, value = f"{name}[0]", value[0]
                if getattr(type(value), "__module__", None) in project and hasattr(value, "__dict__"):
                    out += [f"{name}.{inner}" for inner in vars(value) if not inner.startswith("_")]
        finally:
            self.spoil()
        return out

    def set_during_generation(self, path, label):
        """The attribute (`name` or `name.inner`, `name[0].inner`) set from a step callback after the first step,
        then the generation goes on."""
        obj = self.instance()
        self.spoil()
        pipe = self.ctx.scratch["pipe"]
        value = self.values.BY_LABEL[label]()

        def callback(pipeline, step, timestep, callback_kwargs):
            if step == 0:
                owner, _, name = ("self." + path).rpartition(".")
                setattr(eval(owner, {"self": obj}), name, value)
            return {}

        findings = []
        for what, call in (("generation", lambda: self.ctx.generate(pipe, callback_on_step_end=callback)),
                           ("disable", getattr(obj, "disable", lambda: None))):
            _, problem = checked(call)
            if problem:
                findings.append(f"{what}: {problem}")
        return findings

    def config_cases(self):
        try:
            params = self.instance().get_hyperparameters()
            names = [hp.name for hp in params]
        finally:
            self.spoil()
        for name in names:
            for label in self.attribute_values:
                def run(name=name, label=label):
                    algorithm = self.instance()
                    self.spoil()
                    config = self.factories.default_config(algorithm)
                    config[name] = self.values.BY_LABEL[label]()
                    pipe = self.ctx.pipe("flux")
                    ok, problem = checked(lambda: algorithm._apply(pipe, config))
                    findings = [problem] if problem else []
                    if ok:
                        _, problem = checked(lambda: self.ctx.generate(pipe))
                        findings += [f"then generation: {problem}"] if problem else []
                    return findings

                yield Case(f"config {name}", label, run)

    def exercise(self, obj) -> list[str]:
        """Use an object whose state a hostile value reached: read its properties, `len`, `str`, `repr`, item 0,
        then the factory's exercise. Returns what went wrong."""
        findings = []
        steps = []
        for name, member in public_members(type(obj)):
            if isinstance(member, property):
                steps.append((f"read {name}", lambda name=name: getattr(obj, name)))
        for dunder, call in (("__len__", len), ("__str__", str), ("__repr__", repr)):
            if any(name == dunder for name, _ in public_members(type(obj))):
                steps.append((dunder.strip("_"), lambda call=call: call(obj)))
        if any(name == "__getitem__" for name, _ in public_members(type(obj))):
            steps.append(("item 0", lambda: obj[0]))
        for label, call in steps:
            _, problem = checked(call)
            if problem:
                findings.append(f"{label}: {problem}")
        if self.factory is not None and self.factory.exercise is not None:
            try:
                for label, call in self.factory.exercise(self.ctx, obj):
                    _, problem = checked(call)
                    if problem:
                        findings.append(f"{label}: {problem}")
            except Exception as exc:  # noqa: BLE001 - an exercise that cannot even start is judged like a call
                problem = judge(exc)
                if problem:
                    findings.append(f"exercise: {problem}")
        return findings


# ---------------------------------------------------------------------------------------------------------------
# Running, one forked child per target


def _coverage_note(target: Target, targets: list[Target]) -> str | None:
    """Why a class gets no cases of its own (an abstract class with concrete subclasses among the targets)."""
    if not target.is_class or not inspect.isabstract(target.obj):
        return None
    concrete = [t.name for t in targets if t.is_class and t.obj is not target.obj and issubclass(t.obj, target.obj)
                and not inspect.isabstract(t.obj)]
    if concrete:
        return "abstract; its methods run on " + ", ".join(concrete)
    return None


def _child(target: Target, start: int, fd: int) -> None:
    def emit(kind, payload):
        os.write(fd, (kind + " " + json.dumps(payload) + "\n").encode())

    harness = Harness(target)
    count = 0
    try:
        for index, case in enumerate(harness.cases()):
            count = index + 1
            if index < start:
                continue
            emit("B", [index, case.member, case.label])
            faulthandler.dump_traceback_later(CASE_TIMEOUT, exit=True)
            try:
                findings = case.run()
            except BaseException as exc:  # noqa: BLE001 - the harness itself failed on this case
                findings = [f"harness error: {type(exc).__name__}: {_message(exc)}"]
            finally:
                faulthandler.cancel_dump_traceback_later()
            for finding in findings:
                emit("F", [index, case.member, case.label, finding])
    except BaseException as exc:  # noqa: BLE001 - enumerating the cases failed (no factory, a broken factory)
        emit("X", _message(exc) if isinstance(exc, NeedsFactory) else f"{type(exc).__name__}: {_message(exc)}")
    emit("E", count)


def run_target(target: Target) -> dict:
    findings, start, cases, error = [], 0, 0, None
    while True:
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            code = 0
            try:
                _child(target, start, write_fd)
            except BaseException:  # noqa: BLE001
                code = 3
            finally:
                os._exit(code)
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as stream:
            lines = stream.read().decode().splitlines()
        _, status = os.waitpid(pid, 0)
        last, finished = None, False
        for line in lines:
            kind, _, payload = line.partition(" ")
            payload = json.loads(payload)
            if kind == "B":
                last = payload
            elif kind == "F":
                findings.append({"member": payload[1], "case": payload[2], "finding": payload[3]})
            elif kind == "X":
                error = payload
            elif kind == "E":
                finished, cases = True, payload
        if finished:
            break
        how = _death(status)
        if last is None:
            error = f"the process died before the first case: {how}"
            break
        findings.append({"member": last[1], "case": last[2], "finding": f"crash: {how}"})
        start = last[0] + 1
    return {"cases": cases, "findings": findings, "error": error}


def _death(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    code = os.WEXITSTATUS(status)
    return "hung (timed out)" if code == 1 else f"exited with status {code}"


JOBS = int(os.environ.get("HOSTILE_JOBS", "3"))  # targets run side by side


def _run_named(name: str) -> tuple[str, dict]:
    module, _, attribute = name.rpartition(".")
    target = Target(name, getattr(importlib.import_module(module), attribute))
    began = time.perf_counter()
    result = run_target(target)
    result["seconds"] = round(time.perf_counter() - began, 2)
    return name, result


def main(argv: list[str]) -> int:
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    # A hostile text given where a model, tokenizer or processor may be named must not reach out to a hub.
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    warnings.simplefilter("ignore")
    import multiprocessing

    import torch

    torch.set_num_threads(1)
    from tests.hostile import factories

    probe = "--probe" in argv
    argv = [arg for arg in argv if arg != "--probe"]
    targets = discover()
    if probe:
        targets.append(Target(f"{PROBE_MODULE}.Crashy", importlib.import_module(PROBE_MODULE).Crashy))
    # The shared pipelines are built once, before any fork: every child starts from them.
    factories.shared_context().prepare()
    chosen = [t for t in targets if not argv or t.name in argv]
    report, queue = {}, []
    for target in chosen:
        note = _coverage_note(target, targets)
        if note is not None:
            report[target.name] = {"cases": 0, "findings": [], "error": None, "note": note}
        else:
            queue.append(target.name)
    # The helpers of pipelines (many generations) first, so the side-by-side runs end together.
    heavy = {name for name, f in factories.FACTORIES.items() if f.mid_generation or f.exercise is not None}
    queue.sort(key=lambda name: name not in heavy)
    # Files that factories, or calls given a hostile text as a path, write go under one folder of the run (also the
    # working folder of every child), removed at its end: children exit without cleaning up.
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="hostile-") as folder:
        os.environ["HOSTILE_TMP"] = folder
        os.chdir(folder)
        try:
            with multiprocessing.get_context("fork").Pool(max(1, JOBS)) as pool:
                for name, result in pool.imap_unordered(_run_named, queue):
                    report[name] = result
        finally:
            os.chdir(here)
    print(json.dumps({name: report[name] for name in [t.name for t in chosen]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
