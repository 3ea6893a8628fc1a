"""Training engines of recovery."""

from velka_pro.algorithms.recovery.finetuners.base import VelkaFinetuner

__all__ = ["VelkaFinetuner"]
