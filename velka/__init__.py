"""Stand-in of the host framework `velka`: configuration, algorithm registry and smash."""

from velka.config.smash_config import SmashConfig
from velka.engine.velka_model import VelkaModel
from velka.smash import smash

__all__ = ["SmashConfig", "VelkaModel", "smash"]
