"""Enhancers: algorithms that refine a pipeline's output."""

from velka_pro.algorithms.enhancers.base import VelkaEnhancer

__all__ = ["VelkaEnhancer"]
