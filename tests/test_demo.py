"""The demo (`make demo`) and the wall-time helpers it shares with the benchmarks."""

import importlib.util
import itertools
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from benchmarks import timing
from tests.tiny_data import dominant_colour

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEMO = ROOT / "examples" / "demo.py"


class FakeClock:
    """perf_counter for the timing helpers: a call advances it by the duration the test gives that run."""

    def __init__(self):
        self.now = 0.0
        self.log = []

    def perf_counter(self):
        return self.now

    def run(self, name, durations):
        runs = itertools.count()

        def call(*args):
            self.log.append((name, *args))
            self.now += durations[next(runs)]

        return call


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(timing.time, "perf_counter", fake.perf_counter)
    return fake


def test_fastest_of_rounds_interleaves_and_keeps_each_calls_fastest_run(clock):
    # A disturbed run (5.0) in any round must not count, whatever its position.
    a = clock.run("a", [5.0, 1.0, 2.0])
    b = clock.run("b", [3.0, 4.0, 0.5])
    assert timing.fastest_of_rounds([a, b], 3) == [1.0, 0.5]
    assert clock.log == [("a",), ("b",)] * 3  # every round runs every call once, in order


def test_fastest_passes_sums_each_models_jobs_and_interleaves_models(clock):
    durations = {("m1", "j1"): [2.0, 1.0], ("m1", "j2"): [3.0, 4.0], ("m2", "j1"): [0.5, 0.7], ("m2", "j2"): [9.0, 1.5]}
    calls = {key: clock.run(key, values) for key, values in durations.items()}
    jobs = [lambda model, j=j: calls[model, j]() for j in ("j1", "j2")]
    assert timing.fastest_passes(["m1", "m2"], jobs, 2) == [1.0 + 3.0, 0.5 + 1.5]
    assert [entry[0] for entry in clock.log] == list(durations) * 2


def test_alternating_rounds_reverse_every_other_round_and_keep_samples_per_call(clock):
    # Each call's samples stay its own whatever position it ran in; no call runs first in every round.
    a, b, c = clock.run("a", [3.0, 1.0, 2.0]), clock.run("b", [0.5, 4.0, 0.25]), clock.run("c", [7.0, 6.0, 5.0])
    assert timing.interleaved_rounds([a, b, c], 3, alternate=True) == [[3.0, 1.0, 2.0], [0.5, 4.0, 0.25],
                                                                        [7.0, 6.0, 5.0]]
    assert [name for name, in clock.log] == list("abc" "cba" "abc")


def test_fastest_passes_alternates_whole_passes(clock):
    calls = {(m, j): clock.run((m, j), [1.0, 2.0]) for m in ("m1", "m2") for j in ("j1", "j2")}
    jobs = [lambda model, j=j: calls[model, j]() for j in ("j1", "j2")]
    assert timing.fastest_passes(["m1", "m2"], jobs, 2, alternate=True) == [2.0, 2.0]
    order = [entry[0] for entry in clock.log]
    assert order == list(calls) + list(reversed(calls))


@pytest.mark.parametrize("call, message", [
    (lambda: timing.fastest_of_rounds([lambda: None], 0), "rounds must be at least 1"),
    (lambda: timing.fastest_passes(["model"], [], 2), "at least one job"),
])
def test_timing_helpers_refuse_empty_measurements(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def load_demo():
    spec = importlib.util.spec_from_file_location("demo_under_test", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_demo_import_hides_only_the_torchvision_fallback_notes(tmp_path):
    """diffusers' imports make transformers note that torchvision is missing; the demo's output must not show
    those notes, but every other warning still reaches the user."""
    probe = (
        "import logging, runpy, sys\n"
        "runpy.run_path(sys.argv[1], run_name='demo_imported')\n"
        "logging.getLogger('transformers.utils.import_utils').warning('another import note')\n"
        "logging.getLogger('velka_pro').warning('our own warning')\n"
    )
    out = subprocess.run([sys.executable, "-c", probe, str(DEMO)], capture_output=True, text=True, cwd=tmp_path,
                         env=dict(os.environ), timeout=300)
    assert out.returncode == 0, out.stderr
    assert "torchvision" not in out.stderr + out.stdout
    assert "another import note" in out.stderr and "our own warning" in out.stderr


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    demo = load_demo()
    results = demo.main(["--quick", "--output", str(folder / "picture.png")])
    return demo, results, folder


def test_demo_tables_show_every_treatment_doing_its_work(quick_run):
    demo, results, _ = quick_run
    trained, large, video = results["trained"], results["large"], results["video"]
    assert list(trained) == list(demo.IMAGE_SETTINGS)
    assert list(large) == list(demo.LARGE_SETTINGS) and list(video) == list(demo.VIDEO_SETTINGS)
    for rows in (trained, large, video):
        base = rows["untreated"]
        assert base["token_share"] == 1.0 and base["plan"] == "-"
        for name, row in rows.items():
            assert math.isfinite(row["wall_s"]) and row["wall_s"] > 0 and row["speedup"] > 0
            if "ascendo" in name or "bottleneck" in name:
                # A resampled run processes fewer tokens and reports the plan it ran.
                assert row["token_share"] < 0.75 and row["plan"] != "-"
            if "auto" in name:
                assert row["calls"] < base["calls"]
    # The cacher alone keeps the untreated sample; every treatment keeps every caption's colour.
    assert trained["auto"]["psnr_db"] > 30
    assert all(row["caption_colour"] == len(demo.CAPTIONS[:2]) for row in trained.values())
    # The explanation under the small model's table compares a quarter of the tokens on both models.
    for costs in results["call_costs"].values():
        assert [c["token_share"] for c in costs] == [1.0, 0.25] and all(c["call_ms"] > 0 for c in costs)


def test_demo_picture_holds_only_the_trained_models_images(quick_run):
    demo, results, folder = quick_run
    assert sorted(p.name for p in folder.iterdir()) == ["picture.png"]
    picture = np.asarray(Image.open(folder / "picture.png").convert("RGB"))
    captions, rows = demo.CAPTIONS[:2], results["trained"]
    size, gap, label_width, header = demo.TRAINED_FLUX_SIZE * demo.ZOOM, demo.GAP, demo.LABEL_WIDTH, demo.HEADER
    assert picture.shape == (header + (size + gap) * len(rows) - gap, label_width + (size + gap) * len(captions) - gap,
                             3)
    for row_index, column in itertools.product(range(len(rows)), range(len(captions))):
        top, left = header + row_index * (size + gap), label_width + column * (size + gap)
        tile = picture[top:top + size, left:left + size]
        assert dominant_colour(tile) == captions[column].split()[1], (row_index, column)
