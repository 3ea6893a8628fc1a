"""Utilities of the distributing algorithms."""
