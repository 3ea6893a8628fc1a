"""`smash(model, smash_config)`: the framework's smash over the registered velka_pro algorithms."""

from velka.smash import smash

__all__ = ["smash"]
