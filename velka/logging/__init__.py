"""Logging of the framework."""
