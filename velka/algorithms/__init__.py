"""Algorithm bases, the algorithm registry and the framework's own algorithms (registered at import)."""

from velka.algorithms.base import VelkaAlgorithmBase
from velka.algorithms.registry import get_algorithms, register_algorithms, registry_version, unregister_algorithms
from velka.algorithms.quantizers import HalfQuantizer, QuantoQuantizer, TorchDynamicQuantizer
from velka.algorithms.torch_compile import TorchCompileCompiler

# The framework's own algorithms: name -> class. Packages register theirs next to these.
FRAMEWORK_ALGORITHMS: dict = {
    cls.algorithm_name: cls for cls in (TorchCompileCompiler, QuantoQuantizer, TorchDynamicQuantizer, HalfQuantizer)
}
register_algorithms(FRAMEWORK_ALGORITHMS)

__all__ = [
    "FRAMEWORK_ALGORITHMS",
    "VelkaAlgorithmBase",
    "get_algorithms",
    "register_algorithms",
    "registry_version",
    "unregister_algorithms",
]
