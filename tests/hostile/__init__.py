"""Hostile callers: every public class and function of every extension module, called with arguments built to break
them (see `runner` for what is checked, `factories` for how instances are made)."""
