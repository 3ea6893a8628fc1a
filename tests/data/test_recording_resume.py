"""A recording killed (SIGKILL) in the middle of a write, then started again, ends as an uninterrupted one."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

from tests import tiny_models as tm
from tests.data import record_worker
from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Counting:
    """The teacher, counting its calls."""

    def __init__(self, pipe):
        self.pipe, self.unet, self.prompts = pipe, pipe.unet, []

    @property
    def _progress_bar_config(self):
        return self.pipe._progress_bar_config

    def set_progress_bar_config(self, **kwargs):
        self.pipe.set_progress_bar_config(**kwargs)

    def __call__(self, prompt, **kwargs):
        self.prompts.append(prompt)
        return self.pipe(prompt, **kwargs)


def files(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_a_killed_recording_resumes_where_it_stopped(tmp_path):
    pipeline_dir = tmp_path / "teacher"
    tm.tiny_sd_pipeline(scheduler="ddim").save_pretrained(pipeline_dir)
    killed, flag = tmp_path / "killed", tmp_path / "writing"
    worker = subprocess.Popen(
        [sys.executable, "-m", "tests.data.record_worker", str(pipeline_dir), str(killed), "2", str(flag)],
        cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 120
        while not flag.exists():
            assert worker.poll() is None, worker.stderr.read().decode()[-3000:]
            assert time.monotonic() < deadline, "the worker did not reach the third sample"
            time.sleep(0.05)
        os.kill(worker.pid, signal.SIGKILL)
    finally:
        worker.kill()
        worker.wait()
        worker.stderr.close()
    assert worker.returncode == -signal.SIGKILL

    # Killed while writing train/2.pt: half of it lies under its temporary name, nothing under the final one.
    train = killed / "train"
    (partial,) = train.glob(".2.pt.*.partial")
    assert sorted(p.name for p in train.iterdir()) == [partial.name, "0.pt", "1.pt"]
    assert sorted(p.name for p in killed.iterdir()) == ["parameters.json", "train"]

    teacher = Counting(record_worker.load_teacher(pipeline_dir))
    resumed = DiffusionDistillationDataModule(teacher, record_worker.captions(), killed,
                                              pipeline_kwargs=dict(record_worker.PIPELINE_KWARGS))
    assert resumed.seed == record_worker.SEED  # the stored seed
    assert len(teacher.prompts) == 5 - 2 + 2 + 1  # only the missing samples are recorded

    uninterrupted = tmp_path / "uninterrupted"
    DiffusionDistillationDataModule(Counting(record_worker.load_teacher(pipeline_dir)), record_worker.captions(),
                                    uninterrupted, seed=record_worker.SEED,
                                    pipeline_kwargs=dict(record_worker.PIPELINE_KWARGS))
    expected = files(uninterrupted)
    assert sorted(expected) == ["parameters.json", "test/0.pt", "train/0.pt", "train/1.pt",
                                "train/2.pt", "train/3.pt", "train/4.pt", "val/0.pt", "val/1.pt"]
    assert files(killed) == expected  # byte for byte, the temporary file gone
