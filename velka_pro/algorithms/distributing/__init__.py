"""Distributing: spreading a model's work over the processes of a distributed job."""

from velka_pro.algorithms.distributing.base import VelkaDistributer

__all__ = ["VelkaDistributer"]
