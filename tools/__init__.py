"""Development tools of the repository (stub generator, the module list)."""
