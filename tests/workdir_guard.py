"""A test session fails when its tests wrote into the repository: tests write only under `tmp_path`.

The session that collects the results (the only one, or the controller under pytest-xdist) lists the files under
the root directory when it starts and again when it ends; a file that appeared, changed or disappeared meanwhile
fails the session and is named in the report. Folders that the interpreter, pytest and builds write are left out.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

SKIPPED_FOLDERS = {".git", ".venv", "build", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache"}
SKIPPED_SUFFIXES = (".so", ".pyc")  # written by builds and the interpreter

_BEFORE = pytest.StashKey[dict]()


def snapshot(root: str | os.PathLike) -> dict[str, tuple[int, int]]:
    """Size and modification time of every file under `root`, by relative path (symbolic links not followed)."""
    files = {}
    for folder, folders, names in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED_FOLDERS and not f.startswith("build-")]
        for name in names:
            if name.endswith(SKIPPED_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            try:
                stat = os.lstat(path)
            except FileNotFoundError:  # removed while the folder was listed
                continue
            files[os.path.relpath(path, root)] = (stat.st_size, stat.st_mtime_ns)
    return files


def changes(before: dict, after: dict) -> list[str]:
    """One line per file written, changed or removed between two snapshots."""
    return ([f"written: {p}" for p in sorted(after.keys() - before.keys())]
            + [f"changed: {p}" for p in sorted(before.keys() & after.keys()) if before[p] != after[p]]
            + [f"removed: {p}" for p in sorted(before.keys() - after.keys())])


def _root(config: pytest.Config) -> Path:
    return config.rootpath


def pytest_sessionstart(session: pytest.Session) -> None:
    if not hasattr(session.config, "workerinput"):  # xdist workers report to the controller, which checks
        session.config.stash[_BEFORE] = snapshot(_root(session.config))


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    before = session.config.stash.get(_BEFORE, None)
    if before is None:
        return
    found = changes(before, snapshot(_root(session.config)))
    if not found:
        return
    text = (f"Tests wrote into {_root(session.config)} (tests write only under tmp_path):\n"
            + "\n".join("  " + line for line in found))
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_sep("=", "files written outside tmp_path", red=True)
        reporter.write_line(text)
    else:
        sys.stderr.write(text + "\n")
    session.exitstatus = pytest.ExitCode.TESTS_FAILED
