"""The optimisation agent on a tiny FLUX pipeline: a real sweep, its front and knee point, and everything the agent
adds to each trial's smash + evaluate (sampling, the refusal check, the deep copy, the cleanup, the callbacks with
their file writes, optuna's loop), with one trial's cleanup measured with and without the frozen heap."""

from __future__ import annotations

import json
import os
import tempfile
import time

from benchmarks.agent_sweep import Timings, cleanup_cost, knee_trial, load_study, plot_sweep, run_sweep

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
    parts = {name: getattr(timings, name) for name in ("sampling", "refusal_check", "copy", "cleanup", "callbacks")}
    # Everything the agent adds to the trials' smash + evaluate: the sweep minus the one-off setup minus smash +
    # evaluate. "rest" is the part of it no name above covers: optuna's trial loop (ask / tell, storage), the
    # progress bar and logging, the algorithms' own validation, the knee point, best_config and study.pkl.
    overhead = elapsed - timings.setup - timings.smash_evaluate
    parts["rest"] = overhead - sum(parts.values())
    per_trial = {name: 1000 * value / max(len(trials), 1) for name, value in parts.items()}
    smash_evaluate_per_trial = timings.smash_evaluate / max(smashed, 1)
    cleanup = cleanup_cost()
    knee = knee_trial(study)
    result = {
        "trials": len(trials),
        "states": states,
        "smash_calls": smashed,
        "sweep_s": elapsed,
        "setup_s": timings.setup,
        "smash_evaluate_s": timings.smash_evaluate,
        "overhead_s": overhead,
        "overhead_parts_s": parts,
        "overhead_per_trial_ms": per_trial,
        "overhead_per_trial_total_ms": 1000 * overhead / max(len(trials), 1),
        "smash_evaluate_per_trial_ms": 1000 * smash_evaluate_per_trial,
        "overhead_ratio": overhead / timings.smash_evaluate if timings.smash_evaluate else float("nan"),
        "cleanup_cost_s": cleanup,
        "calls": timings.calls,
        "base": study.trials[0].values,
        "front": [{"params": {k: v for k, v in t.params.items() if v is not None}, "values": t.values}
                  for t in study.best_trials],
        "knee": {"params": {k: v for k, v in knee.params.items() if v is not None}, "values": knee.values},
        "config": str(config),
        "wall_s": wall,
    }
    print(f"trials {len(trials)} {states}; smash + evaluate {timings.smash_evaluate:.2f} s over {smashed} smashed "
          f"trials ({1000 * smash_evaluate_per_trial:.0f} ms each); setup (scan, base evaluations) "
          f"{timings.setup:.2f} s; whole sweep {elapsed:.1f} s")
    print(f"agent overhead per trial (of {len(trials)}): {result['overhead_per_trial_total_ms']:.1f} ms = "
          f"{100 * result['overhead_ratio']:.2f} % of smash + evaluate")
    for name, value in per_trial.items():
        print(f"  {name:14s} {value:8.2f} ms per trial ({1000 * parts[name]:.1f} ms in all)")
    print("calls: " + ", ".join(f"{k} {v}" for k, v in sorted(timings.calls.items())))
    print(f"one trial's copy and cleanup, tiny FLUX, best of 5 interleaved rounds ({cleanup['heap_objects']} objects "
          f"on the heap): deep copy {1000 * cleanup['copy']:.1f} ms; cleanup (destroy + memory) with the whole heap "
          f"scanned {1000 * cleanup['cleanup_whole_heap']:.1f} ms, with the heap frozen as during the sweep's trials "
          f"{1000 * cleanup['cleanup_frozen_heap']:.1f} ms")
    print(f"base model: latency {study.trials[0].values[0]:.1f} ms, psnr {study.trials[0].values[1]:.1f} dB")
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
