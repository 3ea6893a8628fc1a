"""Recovery: training a chosen set of parameters after compression."""

from velka_pro.algorithms.recovery.base import VelkaRecoverer

__all__ = ["VelkaRecoverer"]
