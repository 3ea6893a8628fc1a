"""The framework's one logger and a context manager for its verbosity."""

from __future__ import annotations

import logging
import sys


class _StderrHandler(logging.StreamHandler):
    """Stream handler that writes to the current ``sys.stderr`` at every record."""

    def __init__(self) -> None:
        super().__init__(sys.stderr)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value) -> None:
        pass


velka_logger = logging.getLogger("velka")
velka_logger.setLevel(logging.INFO)
if not velka_logger.handlers:
    _handler = _StderrHandler()
    _handler.setFormatter(logging.Formatter("%(levelname)s - %(message)s"))
    velka_logger.addHandler(_handler)


class VelkaLoggerContext:
    """Set the level of `velka_logger` inside a ``with`` block and restore it on exit.

    `logging_level` (a level number or name) wins over `verbose`; otherwise a verbose
    context logs from INFO on and a quiet one from WARNING on.
    """

    def __init__(self, verbose: bool = False, logging_level: int | str | None = None) -> None:
        self.verbose = verbose
        self.logging_level = logging_level
        self._previous_level: int | None = None

    def __enter__(self) -> "VelkaLoggerContext":
        self._previous_level = velka_logger.level
        if self.logging_level is not None:
            velka_logger.setLevel(self.logging_level)
        else:
            velka_logger.setLevel(logging.INFO if self.verbose else logging.WARNING)
        return self

    def __exit__(self, exc_type, exc_value, traceback) -> bool:
        velka_logger.setLevel(self._previous_level)
        return False
