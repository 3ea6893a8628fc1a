"""Configuration of the framework: hyperparameter kinds, groups and `SmashConfig`."""
