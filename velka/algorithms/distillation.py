"""Distillation algorithms: base of the group "distiller"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaDistiller(VelkaAlgorithmBase):
    """Base of the algorithms of the group "distiller"."""

    algorithm_group = "distiller"
