"""Kernel algorithms: base of the group "kernel"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaKernel(VelkaAlgorithmBase):
    """Base of the algorithms of the group "kernel"."""

    algorithm_group = "kernel"
