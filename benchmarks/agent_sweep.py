"""The optimisation agent's stochastic sweep on a tiny FLUX pipeline, for real, on this CPU.

Objectives: latency (wall time of one generation) and PSNR of the images against the base model's on the same
seeds. The agent requires CUDA for a sweep; `run_sweep` fakes only that check (the agent module's view of
`torch.cuda.is_available`) and keeps every model on the CPU through its device-cast function.
`plot_sweep` draws every completed trial, the Pareto front and the chosen knee point with Pillow.
"""

from __future__ import annotations

import contextlib
import copy
import glob
import os
import time
import types
from dataclasses import dataclass, field

import joblib
import torch

from benchmarks.plotting import canvas
from tests.tiny_models import PROMPTS, tiny_flux_pipeline
from velka.data.velka_datamodule import VelkaDataModule
from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
from velka.evaluation.metrics.metric_psnr import PairwisePSNR
from velka.evaluation.task import Task

# A transformer that dominates a step (4 heads of 48, 2 + 2 blocks), 128 px, 12 steps: about 0.5 s a generation.
FLUX_OPTIONS = dict(num_layers=2, num_single_layers=2, num_attention_heads=4, attention_head_dim=48, sample_size=128)
MODEL_ARGS = dict(height=128, width=128, num_inference_steps=12, output_type="pt")


class PromptDataset(torch.utils.data.Dataset):
    """The shared test prompts, one per item."""

    def __len__(self) -> int:
        return len(PROMPTS)

    def __getitem__(self, index: int) -> str:
        return PROMPTS[index]


def flux_task() -> Task:
    """Latency and pairwise PSNR over the prompts; the task says "cuda", as the agent requires."""
    datamodule = VelkaDataModule(None, None, PromptDataset())
    return Task([LatencyMetric(), PairwisePSNR()], datamodule, device="cuda", model_args=MODEL_ARGS, seed=0)


def keep_on_cpu(model, device) -> None:
    """Device cast of the faked-GPU sweep: there is no GPU, every model stays on the CPU."""


@contextlib.contextmanager
def fake_cuda_check():
    """Let the agent's CUDA check pass; nothing else sees a GPU."""
    from velka_pro.config_pilot import config_pilot

    real = config_pilot.torch
    config_pilot.torch = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: True))
    try:
        yield
    finally:
        config_pilot.torch = real


@contextlib.contextmanager
def cpu_algorithms_only():
    """The sweep covers the pack's algorithms that run on this CPU. Algorithms that do not run on a CPU (their
    `runs_on` lacks "cpu", e.g. "fp4", whose FP4 kernels would run under Triton's interpreter here) leave the
    framework's registry for the sweep; the framework's own algorithms stay registered (the sweep marks the base
    model's self-comparison with "torch_compile") but answer no to every model, so no trial draws them."""
    from velka.algorithms import FRAMEWORK_ALGORITHMS, get_algorithms, register_algorithms, unregister_algorithms

    withdrawn = {name: cls for name, cls in get_algorithms().items() if "cpu" not in cls.runs_on}
    checks = {cls: cls.__dict__["model_check_fn"] for cls in FRAMEWORK_ALGORITHMS.values()}
    unregister_algorithms(withdrawn)
    for cls in checks:
        cls.model_check_fn = lambda self, model: False
    try:
        yield
    finally:
        for cls, check in checks.items():
            cls.model_check_fn = check
        register_algorithms(withdrawn)


@dataclass
class Timings:
    """Seconds spent in each part of the sweep, and call counts."""

    setup: float = 0.0  # the scan of compatible algorithms, the base model's evaluations, one collection
    sampling: float = 0.0  # drawing a configuration (optuna's sampler included)
    refusal_check: float = 0.0  # the checks that smash would run, before any copy
    copy: float = 0.0  # the deep copy of the base model
    smash_evaluate: float = 0.0
    cleanup: float = 0.0  # destroying the copy, freeing memory, removing the trial's cache directory
    callbacks: float = 0.0  # trial limit, failure run, trial record, Pareto front (with their file writes)
    calls: dict = field(default_factory=dict)

    def count(self, name: str) -> None:
        self.calls[name] = self.calls.get(name, 0) + 1


def _timed(timings: Timings, bucket: str, name: str, fn):
    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            setattr(timings, bucket, getattr(timings, bucket) + time.perf_counter() - start)
            timings.count(name)

    return wrapper


@contextlib.contextmanager
def instrumented(timings: Timings):
    """Time the sweep's parts through the names its module reads at every call."""
    import gc

    from velka_pro.config_pilot import stochastic_sweep as sweep

    saved = {name: getattr(sweep, name) for name in (
        "construct_possible_methods_dict", "sample_configuration", "check_model_compatibility", "get_algorithms",
        "best_trial_callback", "n_complete_trials_callback", "n_failed_trials_callback", "record_trial_callback",
        "smash", "EvaluationAgent", "copy", "safe_memory_cleanup", "shutil", "gc")}

    class TimedEvaluationAgent(saved["EvaluationAgent"]):
        def evaluate(self, model):
            start = time.perf_counter()
            try:
                return super().evaluate(model)
            finally:
                if timings.calls.get("smash"):  # trials only, not the base evaluations
                    timings.smash_evaluate += time.perf_counter() - start
                else:
                    timings.setup += time.perf_counter() - start
                timings.count("evaluate")

    def smash(*args, **kwargs):
        smashed = saved["smash"](*args, **kwargs)
        smashed.destroy = _timed(timings, "cleanup", "destroy", smashed.destroy)
        return smashed

    sweep.construct_possible_methods_dict = _timed(
        timings, "setup", "construct_possible_methods_dict", saved["construct_possible_methods_dict"])
    sweep.sample_configuration = _timed(timings, "sampling", "sample_configuration", saved["sample_configuration"])
    for name in ("check_model_compatibility", "get_algorithms"):
        setattr(sweep, name, _timed(timings, "refusal_check", name, saved[name]))
    for name in ("best_trial_callback", "n_complete_trials_callback", "n_failed_trials_callback",
                 "record_trial_callback"):
        setattr(sweep, name, _timed(timings, "callbacks", name, saved[name]))
    sweep.smash = _timed(timings, "smash_evaluate", "smash", smash)
    sweep.EvaluationAgent = TimedEvaluationAgent
    sweep.copy = types.SimpleNamespace(deepcopy=_timed(timings, "copy", "deepcopy", copy.deepcopy))
    sweep.safe_memory_cleanup = _timed(timings, "cleanup", "safe_memory_cleanup", saved["safe_memory_cleanup"])
    sweep.shutil = types.SimpleNamespace(rmtree=_timed(timings, "cleanup", "rmtree", saved["shutil"].rmtree))
    sweep.gc = types.SimpleNamespace(collect=_timed(timings, "setup", "collect", gc.collect), freeze=gc.freeze,
                                     unfreeze=gc.unfreeze, get_freeze_count=gc.get_freeze_count)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(sweep, name, value)


def cleanup_cost(rounds: int = 5) -> dict:
    """Seconds of one trial's copy and cleanup on the sweep's tiny FLUX pipeline, with the heap as the sweep leaves
    it during its trials (the objects alive before frozen) and without (every collection scans the whole heap),
    measured in interleaved rounds, best of each."""
    import gc

    from velka import VelkaModel
    from velka.engine.utils import safe_memory_cleanup

    pipe = tiny_flux_pipeline(**FLUX_OPTIONS)
    best = {"copy": float("inf"), "cleanup_whole_heap": float("inf"), "cleanup_frozen_heap": float("inf")}
    objects = len(gc.get_objects())
    for _ in range(rounds):
        for frozen in (False, True):
            if frozen:
                gc.collect()
                gc.freeze()
            try:
                start = time.perf_counter()
                smashed = VelkaModel(copy.deepcopy(pipe))
                copied = time.perf_counter()
                smashed.destroy()
                safe_memory_cleanup()
                done = time.perf_counter()
            finally:
                if frozen:
                    gc.unfreeze()
            del smashed
            best["copy"] = min(best["copy"], copied - start)
            key = "cleanup_frozen_heap" if frozen else "cleanup_whole_heap"
            best[key] = min(best[key], done - copied)
    return {**best, "heap_objects": objects}


def run_sweep(log_dir: str, n_trials: int = 10, n_iterations: int = 3, n_warmup_iterations: int = 1,
              seed: int = 42, timings: Timings | None = None, verbose: bool = False):
    """Run the agent's sweep; returns (configuration, run folder, seconds of the whole call)."""
    from velka_pro.config_pilot import OptimizationAgent

    pipe = tiny_flux_pipeline(**FLUX_OPTIONS)
    agent = OptimizationAgent(pipe, flux_task(), device_cast_fn=keep_on_cpu)
    timing = instrumented(timings) if timings is not None else contextlib.nullcontext()
    start = time.perf_counter()
    with fake_cuda_check(), cpu_algorithms_only(), timing:
        config = agent.stochastic_sweep(n_trials=n_trials, n_iterations=n_iterations,
                                        n_warmup_iterations=n_warmup_iterations, return_config=True,
                                        verbose=verbose, seed=seed, log_dir=log_dir)
    elapsed = time.perf_counter() - start
    (folder,) = glob.glob(glob.escape(log_dir) + "optagent_run_*")  # the prefix joined as text
    return config, folder + "/", elapsed


def load_study(run_folder: str):
    return joblib.load(os.path.join(run_folder, "study.pkl"))


def knee_trial(study):
    """The front trial that the knee-point rule picks (recomputed on the loaded study)."""
    from velka import SmashConfig
    from velka_pro.config_pilot.sweep_tools import construct_final_config

    config = construct_final_config(study, SmashConfig())
    chosen = {key: config[key] for key in config if config[key] is not None}
    for trial in study.best_trials:
        if {k: v for k, v in trial.params.items() if v is not None} == chosen:
            return trial
    raise AssertionError("The knee-point configuration matches no front trial.")


def _label(trial) -> str:
    names = [v for k, v in trial.params.items() if v is not None and "_" not in k]
    return "+".join(names) if names else "base"


def plot_sweep(study, path: str, size: tuple[int, int] = (900, 600)) -> None:
    """Latency (x) against PSNR (y) of every completed trial (grey; the base model a black square); the front
    joined and ringed in blue; the knee in red."""
    complete = [t for t in study.trials if t.state.name == "COMPLETE"]
    front = sorted(study.best_trials, key=lambda t: t.values[0])
    knee = knee_trial(study)
    left, right, top, bottom = 80, 30, 40, 60
    xs = [t.values[0] for t in complete]
    ys = [t.values[1] for t in complete]
    x0, x1 = min(xs), max(xs)
    y0, y1 = min(ys), max(ys)
    x_pad, y_pad = max((x1 - x0) * 0.08, 1e-6), max((y1 - y0) * 0.08, 1e-6)
    x0, x1, y0, y1 = x0 - x_pad, x1 + x_pad, y0 - y_pad, y1 + y_pad

    image, draw, font, to_px = canvas(size, (left, right, top, bottom), (x0, x1), (y0, y1),
                                      "latency per generation (ms), lower is better",
                                      "PSNR vs base model (dB), higher is better", x_format="{:.0f}")
    draw.line([to_px(*t.values) for t in front], fill=(60, 120, 220), width=2)
    for trial in complete:
        x, y = to_px(*trial.values)
        draw.ellipse([x - 4, y - 4, x + 4, y + 4], fill=(150, 150, 150))
    for trial in front:
        x, y = to_px(*trial.values)
        draw.ellipse([x - 7, y - 7, x + 7, y + 7], outline=(60, 120, 220), width=2)
        draw.text((x + 9, y - 14), _label(trial), fill=(60, 120, 220), font=font)
    x, y = to_px(*study.trials[0].values)  # the base model
    draw.rectangle([x - 4, y - 4, x + 4, y + 4], fill="black")
    draw.text((x + 9, y + 4), "base model", fill="black", font=font)
    x, y = to_px(*knee.values)
    draw.ellipse([x - 6, y - 6, x + 6, y + 6], fill=(220, 40, 40))
    draw.text((x + 9, y + 2), "knee", fill=(220, 40, 40), font=font)
    image.save(path)
