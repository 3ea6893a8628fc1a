"""velka_pro: algorithms of the velka framework for generative models."""

from velka import SmashConfig
from velka import VelkaModel as VelkaProModel  # the type of the model that `smash` returns

from velka_pro import algorithms  # registers the algorithms with the framework

__all__ = ["SmashConfig", "VelkaProModel"]
