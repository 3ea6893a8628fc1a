"""Adapters of recovery: which parameters of a compressed model are trained."""

from velka_pro.algorithms.recovery.adapters import utils
from velka_pro.algorithms.recovery.adapters.base import VelkaAdapter

__all__ = ["VelkaAdapter", "utils"]
