"""Factorizing algorithms: base of the group "factorizer"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaFactorizer(VelkaAlgorithmBase):
    """Base of the algorithms of the group "factorizer"."""

    algorithm_group = "factorizer"
