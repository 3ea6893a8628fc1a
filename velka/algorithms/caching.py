"""Caching algorithms: base of the group "cacher"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaCacher(VelkaAlgorithmBase):
    """Base of the algorithms of the group "cacher"."""

    algorithm_group = "cacher"
