"""Pruning algorithms: base of the group "pruner"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaPruner(VelkaAlgorithmBase):
    """Base of the algorithms of the group "pruner"."""

    algorithm_group = "pruner"
