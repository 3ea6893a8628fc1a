"""The framework's compiler "torch_compile": `torch.compile` of a pipeline's denoiser or of a torch module."""

from __future__ import annotations

import shutil
import warnings
from typing import Any

import torch
from ConfigSpace import CategoricalHyperparameter

from velka.algorithms.compilation import VelkaCompiler
from velka.algorithms.targets import checked_choice, compute_module
from velka.engine.save import SAVE_FUNCTIONS

BACKENDS = ["inductor", "aot_eager", "eager"]
MODES = ["default", "reduce-overhead", "max-autotune", "max-autotune-no-cudagraphs"]


def _quiet_hook_boundary() -> None:
    """torch's tracer stops at the compiled hooks of the chain (C++ functions) and hints that it cannot trace them,
    once per process; the frames they call are traced again. That hint is expected here and not shown."""
    warnings.filterwarnings("ignore", message=r"Dynamo does not know how to trace the builtin `<unknown module>\.pybind11",
                            category=UserWarning)


def _code(fn: Any) -> Any:
    """The code object a callable runs (a bound method's function's), or None."""
    return getattr(getattr(fn, "__func__", fn), "__code__", None)


def _tracer_skips(fn: Any) -> bool:
    """Whether torch's tracer starts no frame in `fn` when it is reached from code it does not trace (it skips the
    frames of torch's own modules, `nn.Sequential.forward` among them, unless one is the compiled callable itself)."""
    from torch._dynamo import trace_rules

    code = _code(fn)
    return code is not None and bool(trace_rules.check(code))


class CompileHelper:
    """Runs `module.forward`, with whatever is hooked below it, through `torch.compile`.

    The hook sits on top of the forward's hook chain. With nothing hooked below it, the compiled callable is the
    module's own forward, as `torch.compile(module.forward)` compiles it (this covers modules made of torch's own
    classes, whose frames torch's tracer never starts in otherwise). With hooks below (a cache helper's), what lies
    below runs inside the compiled region, where torch traces every Python frame it can start in; a forward whose
    frames it cannot start in (torch's own classes) under such hooks would compile nothing, and is refused. The
    compiled callables are built on first use and are never copied: a deep copy of the model compiles its own, and
    torch reuses the graphs it traced for a module of the same structure. `disable()` restores the eager forward
    exactly.
    """

    def __init__(self, module: torch.nn.Module, backend: str = "inductor", mode: str = "default") -> None:
        if not isinstance(module, torch.nn.Module):
            raise TypeError(f"CompileHelper needs a torch module, not {type(module).__name__}.")
        if type(backend) is not str or backend not in BACKENDS:
            raise ValueError(f"Unknown backend {backend!r}; choose one of {BACKENDS}.")
        if type(mode) is not str or mode not in MODES:
            raise ValueError(f"Unknown mode {mode!r}; choose one of {MODES}.")
        self.module = module
        self.backend = backend
        self.mode = mode
        self.record: Any = None
        self._compiled: dict[str, Any] = {}

    @property
    def enabled(self) -> bool:
        return self.record is not None and bool(self.record.active)

    def enable(self) -> None:
        """Install the compiled forward (again at its own place in the chain after a `disable()`)."""
        from velka_pro import _toolkit

        if self.enabled:
            return
        previous = self.record
        self.record = _toolkit.install_hook(self.module, "forward", self, "_forward", previous)
        refusal = self._refusal()
        if refusal is not None:
            _toolkit.remove_hook(self.record)
            self.record = previous
            raise ValueError(refusal)
        self._compiled = {}  # the chain may have another base now

    def disable(self) -> None:
        """Put the eager forward back."""
        from velka_pro import _toolkit

        if self.enabled:
            _toolkit.remove_hook(self.record)

    def _hooks_below(self) -> bool:
        return self.record.chain.records[0] is not self.record

    def _refusal(self) -> str | None:
        """Why compiling here would compile nothing (None when it compiles)."""
        base = self.record.chain.base
        if not (self._hooks_below() and _tracer_skips(base)):
            return None
        records = list(self.record.chain.records)
        below = [type(record.owner).__name__ for record in records[: records.index(self.record)]]
        return (f"torch_compile would compile nothing on this {type(self.module).__name__}: its forward is torch's "
                f"own code, which torch's tracer does not start in below the hooks of {', '.join(below)} (it compiles "
                "it only as the compiled callable itself). Disable those helpers before compiling, or compile a "
                "module of your own class.")

    def _forward(self, *args: Any, **kwargs: Any) -> Any:
        key = "chain" if self._hooks_below() else "base"
        compiled = self._compiled.get(key)
        if compiled is None:
            refusal = self._refusal()
            if refusal is not None:
                raise ValueError(refusal)
            _quiet_hook_boundary()
            options: dict[str, Any] = {"backend": self.backend}
            if self.backend == "inductor":
                options["mode"] = self.mode
            compiled = torch.compile(self._below if key == "chain" else self.record.chain.base, **options)
            self._compiled[key] = compiled
        return compiled(*args, **kwargs)

    def _below(self, *args: Any, **kwargs: Any) -> Any:
        return self.record.call_below(*args, **kwargs)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_compiled"] = {}  # compiled for this object's chain; a copy compiles its own
        return state

    def __repr__(self) -> str:
        state = "enabled" if self.enabled else "disabled"
        return f"CompileHelper({type(self.module).__name__}, backend={self.backend!r}, mode={self.mode!r}, {state})"


def _cxx_compiler() -> str | None:
    from torch._inductor import config

    configured = config.cpp.cxx
    names = [configured] if isinstance(configured, str) else [name for name in configured or () if name]
    for name in [*names, "g++", "clang++"]:
        if name and shutil.which(name):
            return name
    return None


class TorchCompileCompiler(VelkaCompiler):
    """Compiles the denoiser of a diffusers pipeline, or a torch module (a causal LM, ...), with `torch.compile`.

    The first call traces and compiles (tens of seconds on a CPU for a small model); later calls, and calls of deep
    copies, run the compiled code. The compiled forward is a hook on top of the module's forward, so cache helpers
    applied before keep working and `model.compile_helper.disable()` gives back the eager model.
    """

    algorithm_name = "torch_compile"
    references = {"Docs": "https://pytorch.org/docs/stable/generated/torch.compile.html"}
    compatible_algorithms = {"quantizer": ["half", "quanto", "torch_dynamic"]}
    runs_on = ["cpu", "cuda"]
    save_fn = SAVE_FUNCTIONS.save_before_apply

    def get_hyperparameters(self) -> list:
        return [
            CategoricalHyperparameter(
                "backend", choices=list(BACKENDS), default_value="inductor",
                meta={"desc": "Compiler backend: 'inductor' generates kernels (a C++ compiler on a CPU); "
                              "'aot_eager' and 'eager' only trace, for checking a graph capture."}),
            CategoricalHyperparameter(
                "mode", choices=list(MODES), default_value="default",
                meta={"desc": "Inductor's compilation mode (the tracing-only backends take none)."}),
        ]

    def model_check_fn(self, model: Any) -> bool:
        return compute_module(model) is not None

    def _validate_smash(self, model: Any, smash_config: Any) -> None:
        if compute_module(model) is None:
            raise ValueError("torch_compile needs a torch module or a pipeline with a denoiser module.")
        backend = checked_choice(smash_config, self.algorithm_name, "backend", BACKENDS)
        checked_choice(smash_config, self.algorithm_name, "mode", MODES)
        if backend == "inductor" and str(getattr(smash_config, "device", "cpu")).startswith("cpu"):
            if _cxx_compiler() is None:
                raise ValueError("The 'inductor' backend needs a C++ compiler on the CPU (g++ or clang++ on the "
                                 "PATH); install one or choose the 'aot_eager' backend.")

    def _apply(self, model: Any, smash_config: Any) -> Any:
        from velka_pro import _toolkit

        module = compute_module(model)
        backend, mode = smash_config["backend"], smash_config["mode"]
        # The attach rule of every algorithm that attaches a helper: a compile helper in effect is retired first.
        _toolkit.attach_helper(model, "compile_helper", lambda: CompileHelper(module, backend=backend, mode=mode))
        return model
