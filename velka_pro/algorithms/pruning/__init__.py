"""Pruning: the prompt-padding pruner (its base `VelkaPruner` is the framework's)."""
