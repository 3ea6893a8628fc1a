"""Decoding: faster decoders for autoregressive image models."""

from velka_pro.algorithms.decoding.base import VelkaDecoder

__all__ = ["VelkaDecoder"]
