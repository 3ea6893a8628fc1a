"""The optimisation agent on a tiny FLUX pipeline: a real sweep, its front and knee point, and the agent's own
overhead per trial (sampling, callbacks with their file writes, study bookkeeping) against smash + evaluate."""

from __future__ import annotations

import json
import os
import tempfile
import time

from benchmarks.agent_sweep import Timings, knee_trial, load_study, plot_sweep, run_sweep

RESULTS = os.path.join(os.path.dirname(__file__), "results")


def run(n_trials: int = 10) -> dict:
    os.makedirs(RESULTS, exist_ok=True)
    timings = Timings()
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        config, folder, elapsed = run_sweep(os.path.join(tmp, "runs") + "/", n_trials=n_trials, timings=timings)
        study = load_study(folder)
        plot = os.path.join(RESULTS, "agent_sweep.png")
        plot_sweep(study, plot)
        wall = time.perf_counter() - start
    trials = study.trials[1:]
    states = {}
    for trial in trials:
        states[trial.state.name] = states.get(trial.state.name, 0) + 1
    smashed = timings.calls.get("smash", 0)
    overhead = timings.sampling + timings.callbacks
    # What the study itself spends between trials (optuna bookkeeping, logging, the progress bar): the rest.
    rest = elapsed - overhead - timings.smash_evaluate - timings.copy_cleanup - timings.setup
    knee = knee_trial(study)
    result = {
        "trials": len(trials),
        "states": states,
        "smash_calls": smashed,
        "sampling_s": timings.sampling,
        "callbacks_s": timings.callbacks,
        "smash_evaluate_s": timings.smash_evaluate,
        "copy_cleanup_s": timings.copy_cleanup,
        "sweep_s": elapsed,
        "rest_s": rest,
        "overhead_per_trial_ms": 1000 * overhead / max(len(trials), 1),
        "smash_evaluate_per_trial_ms": 1000 * timings.smash_evaluate / max(smashed, 1),
        "overhead_ratio": overhead / timings.smash_evaluate if timings.smash_evaluate else float("nan"),
        "calls": timings.calls,
        "front": [{"params": {k: v for k, v in t.params.items() if v is not None}, "values": t.values}
                  for t in study.best_trials],
        "knee": {"params": {k: v for k, v in knee.params.items() if v is not None}, "values": knee.values},
        "config": str(config),
        "wall_s": wall,
        "setup_s": timings.setup,
    }
    print(f"trials {len(trials)} {states}; smash + evaluate {timings.smash_evaluate:.2f} s over {smashed} smashed "
          f"trials ({result['smash_evaluate_per_trial_ms']:.0f} ms each)")
    print(f"agent overhead: sampling {1000 * timings.sampling:.1f} ms ({timings.calls.get('sample_configuration', 0)} "
          f"calls), callbacks {1000 * timings.callbacks:.1f} ms ({timings.calls.get('best_trial_callback', 0)} front "
          f"callbacks); {result['overhead_per_trial_ms']:.2f} ms per trial = "
          f"{100 * result['overhead_ratio']:.3f} % of smash + evaluate")
    print(f"scan + base evaluations {timings.setup:.2f} s; deep copy + cleanup {timings.copy_cleanup:.2f} s; rest "
          f"(optuna's trial loop and logging, the knee point, the final writes) {rest:.2f} s; whole sweep "
          f"{elapsed:.1f} s")
    print("front:")
    for point in result["front"]:
        print(f"  latency {point['values'][0]:.1f} ms, psnr {point['values'][1]:.1f} dB: {point['params']}")
    print(f"knee: {result['knee']}")
    print(f"plot: {plot}")
    with open(os.path.join(RESULTS, "agent.json"), "w") as file:
        json.dump(result, file, indent=2, default=str)
    return result


if __name__ == "__main__":
    import torch

    torch.set_num_threads(1)
    run()
