"""A real stochastic sweep of the tiny FLUX pipeline over the registered cachers, resamplers and enhancer.

Every trial smashes a deep copy for real and measures latency on this CPU and PSNR against the base model's
images on the same seeds. The sweep requires CUDA: only that check is faked here (see `fake_cuda_check`), and the
device-cast function keeps every model on the CPU.
"""

import json
import math
import os

from optuna.trial import TrialState
from PIL import Image

from benchmarks.agent_sweep import knee_trial, load_study, plot_sweep, run_sweep


def test_real_sweep_on_tiny_flux(tmp_path):
    config, folder, _ = run_sweep(str(tmp_path / "runs") + "/", n_trials=6, n_iterations=2)
    study = load_study(folder)

    base, *trials = study.trials
    assert base.user_attrs["info"] == "Initial base model evaluation." and base.values[1] == 100.0
    assert study.objectives == ["latency", "psnr"]
    assert sum(t.state == TrialState.COMPLETE for t in trials) == 6
    for trial in trials:  # only cachers, resamplers and the image-to-image enhancer fit the pipeline
        if trial.state != TrialState.COMPLETE:
            continue  # pruned: a duplicate (of the base model too) or a refused combination
        chosen = {k for k, v in trial.params.items() if v is not None and "_" not in k}
        assert chosen and chosen <= {"cacher", "resampler", "enhancer"}
    for trial in study.trials:
        if trial.state == TrialState.COMPLETE:
            assert trial.values[0] > 0 and math.isfinite(trial.values[0]) and 0 < trial.values[1] <= 100.0

    # The run folder holds the front (one folder per front trial), the knee point and the study.
    completed = [t.number for t in study.trials if t.state == TrialState.COMPLETE]
    front_folders = {f"trial_{completed.index(t.number) + 1}" for t in study.best_trials}
    assert {p for p in os.listdir(folder) if p.startswith("trial_")} == front_folders
    with open(os.path.join(folder, "best_config", "smash_config.json")) as file:
        saved = json.load(file)
    assert {k: v for k, v in saved.items() if k != "device"} == {k: config[k] for k in config}
    knee = knee_trial(study)
    assert {k: v for k, v in knee.params.items() if v is not None} == {k: config[k] for k in config
                                                                      if config[k] is not None}

    plot = tmp_path / "sweep.png"
    plot_sweep(study, str(plot))
    with Image.open(plot) as image:
        assert image.size == (900, 600)
