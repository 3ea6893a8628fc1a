"""Algorithm bases and the algorithm registry."""

from velka.algorithms.base import VelkaAlgorithmBase
from velka.algorithms.registry import get_algorithms, register_algorithms, registry_version, unregister_algorithms

__all__ = ["VelkaAlgorithmBase", "get_algorithms", "register_algorithms", "registry_version", "unregister_algorithms"]
