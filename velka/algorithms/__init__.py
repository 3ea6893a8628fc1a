"""Algorithm bases, the algorithm registry and the framework's own algorithms (registered lazily at import)."""

from typing import Any

from velka.algorithms.base import VelkaAlgorithmBase
from velka.algorithms.registry import (
    LazyAlgorithm,
    algorithm_groups,
    get_algorithm,
    get_algorithms,
    register_algorithms,
    registry_version,
    unregister_algorithms,
)

# The framework's own algorithms: name -> (group, where the class lives). Packages register theirs next to these.
_FRAMEWORK_TABLE = {
    "torch_compile": ("compiler", "velka.algorithms.torch_compile:TorchCompileCompiler"),
    "quanto": ("quantizer", "velka.algorithms.quantizers:QuantoQuantizer"),
    "torch_dynamic": ("quantizer", "velka.algorithms.quantizers:TorchDynamicQuantizer"),
    "half": ("quantizer", "velka.algorithms.quantizers:HalfQuantizer"),
}
_FRAMEWORK_ENTRIES = [LazyAlgorithm(name, group, target) for name, (group, target) in _FRAMEWORK_TABLE.items()]
register_algorithms(_FRAMEWORK_ENTRIES)


def __getattr__(name: str) -> Any:
    # FRAMEWORK_ALGORITHMS (name -> class) imports the framework's own algorithms when first read.
    if name == "FRAMEWORK_ALGORITHMS":
        value = {entry.name: entry.load() for entry in _FRAMEWORK_ENTRIES}
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "FRAMEWORK_ALGORITHMS",
    "LazyAlgorithm",
    "VelkaAlgorithmBase",
    "algorithm_groups",
    "get_algorithm",
    "get_algorithms",
    "register_algorithms",
    "registry_version",
    "unregister_algorithms",
]
