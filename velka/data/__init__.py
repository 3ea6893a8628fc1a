"""Data of the framework: data modules and the collate functions of their loaders."""
