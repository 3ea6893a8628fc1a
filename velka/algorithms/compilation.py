"""Compilation algorithms: base of the group "compiler"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaCompiler(VelkaAlgorithmBase):
    """Base of the algorithms of the group "compiler"."""

    algorithm_group = "compiler"
