"""The optimisation agent: quick pick and stochastic sweep."""

from velka_pro.config_pilot.config_pilot import OptimizationAgent

__all__ = ["OptimizationAgent"]
