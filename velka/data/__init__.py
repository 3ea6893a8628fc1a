"""Data modules of the framework."""
