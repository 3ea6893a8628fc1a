"""The session check that fails a test run whose tests wrote into the repository."""

import os
import subprocess
import sys
import textwrap

import pytest

from tests.workdir_guard import changes, snapshot

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_snapshot_sees_written_changed_and_removed_files(tmp_path):
    (tmp_path / "kept.txt").write_text("a")
    (tmp_path / "changed.txt").write_text("a")
    (tmp_path / "removed.txt").write_text("a")
    for skipped in ("__pycache__", "build", ".git"):
        (tmp_path / skipped).mkdir()
    before = snapshot(tmp_path)
    (tmp_path / "changed.txt").write_text("bb")
    (tmp_path / "removed.txt").unlink()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "new.json").write_text("{}")
    for skipped in ("__pycache__/m.cpython-311.pyc", "build/x.o", ".git/index", "module.so"):
        (tmp_path / skipped).write_text("x")
    assert changes(before, snapshot(tmp_path)) == [
        f"written: sub{os.sep}new.json", "changed: changed.txt", "removed: removed.txt"]


@pytest.mark.parametrize("where, workers, failed", [
    ("cwd", 0, True),  # a relative path lands in the working directory: the repository
    ("tmp_path", 0, False),
    ("cwd", 2, True),  # under pytest-xdist the controller checks, after every worker finished
])
def test_a_session_whose_test_writes_into_the_repository_fails(where, workers, failed, tmp_path):
    suite = tmp_path / "repo"
    suite.mkdir()
    target = '"stray.txt"' if where == "cwd" else 'tmp_path / "fine.txt"'
    (suite / "test_writes.py").write_text(textwrap.dedent(f"""
        def test_writes(tmp_path):
            open({target}, "w").write("x")
    """))
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "tests.workdir_guard",
               "--rootdir", str(suite), str(suite)]
    if workers:
        command += ["-n", str(workers)]
    env = {**os.environ, "PYTHONPATH": ROOT}
    run = subprocess.run(command, cwd=suite, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == (1 if failed else 0), run.stdout + run.stderr
    assert ("written: stray.txt" in run.stdout) is failed
    assert "1 passed" in run.stdout  # the test itself passed: the session check failed the run
