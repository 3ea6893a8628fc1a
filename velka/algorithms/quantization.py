"""Quantization algorithms: base of the group "quantizer"."""

from velka.algorithms.base import VelkaAlgorithmBase


class VelkaQuantizer(VelkaAlgorithmBase):
    """Base of the algorithms of the group "quantizer"."""

    algorithm_group = "quantizer"
