"""What the agent's quick pick recommends on this machine, measured against the untreated models.

Speed (a latency task): the tiny FLUX of the caching benchmark (2 + 4 blocks, 4 heads of 64, 128 px), 28 steps;
untreated, "auto" alone, "torch_compile" alone (inductor) and the recommendation ("auto" + "torch_compile"), each
generation timed in interleaved rounds after one warm-up call (which compiles), best round kept; computed transformer
runs counted; the error of the final latents against the untreated ones.

Memory (a disk-memory task): a tiny Llama (hidden 64, two layers, trained on the grammar sentences of the recovery
benchmark); bytes that `save_pretrained` writes (the framework's `DiskMemoryMetric`), untreated and with the
recommendation ("quanto", 4 bits), and the perplexity on held-out sentences.

Run `python benchmarks/bench_quick_pick.py`; writes benchmarks/results/quick_pick.json.
"""

from __future__ import annotations

import copy
import json
import pathlib
import tempfile
import time

import torch

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "quick_pick.json"


class _Task:
    """The one thing quick pick reads of a task."""

    def __init__(self, metric) -> None:
        self.metric = metric

    def get_stateless_metrics(self):
        return [self.metric]


def recommend(model, metric) -> dict:
    from velka_pro import SmashConfig
    from velka_pro.config_pilot.quick_pick import quick_pick

    config = quick_pick(model, SmashConfig(), _Task(metric), False)
    return {key: config[key] for key in config if config[key] is not None}


def _transformer_runs(pipe) -> int:
    """Computed transformer runs of one generation, counted with the compiled forward switched off (a counting hook
    inside the compiled region would make torch trace it again at every call)."""
    from benchmarks.bench_caching import CallCounter, generate

    helper = getattr(pipe, "compile_helper", None)
    if helper is not None:
        helper.disable()
    counter = CallCounter(pipe.transformer)
    try:
        generate(pipe, 28)
        return counter.calls
    finally:
        counter.remove()
        if helper is not None:
            helper.enable()


def _speed(rounds: int) -> dict:
    from benchmarks.bench_caching import bench_pipeline, generate
    from velka.evaluation.metrics.metric_elapsed_time import LatencyMetric
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    base = bench_pipeline()
    picked = recommend(base, LatencyMetric())
    cases = {"untreated": {}, "auto": {"cacher": "auto"}, "torch_compile": {"compiler": "torch_compile"},
             "quick pick": picked}
    models, first_call = {}, {}
    for label, keys in cases.items():
        pipe = smash(copy.deepcopy(base), SmashConfig(keys)).model if keys else copy.deepcopy(base)
        start = time.perf_counter()
        out = generate(pipe, 28)  # warm-up: compiles where a compiler is chosen
        first_call[label] = time.perf_counter() - start
        models[label] = (pipe, out)
    times = {label: [] for label in cases}
    for _ in range(rounds):  # interleaved, so drifting load falls on all alike
        for label, (pipe, *_rest) in models.items():
            start = time.perf_counter()
            generate(pipe, 28)
            times[label].append(time.perf_counter() - start)
    reference = models["untreated"][1]
    rows = []
    for label in cases:
        pipe, out = models[label]
        calls = _transformer_runs(pipe)
        best = min(times[label])
        rows.append({"case": label, "config": cases[label], "best_s": best, "first_call_s": first_call[label],
                     "speed_up": min(times["untreated"]) / best, "transformer_runs": calls,
                     "max_abs_error": (out - reference).abs().max().item()})
    return {"recommended": picked, "rows": rows}


def _memory() -> dict:
    from tests.compression import grammar_sentences, perplexity, pretrained_causal_lm
    from velka.evaluation.metrics.metric_memory import DiskMemoryMetric, _save
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    base, tokenizer = pretrained_causal_lm(hidden_size=64, steps=300)
    texts = grammar_sentences(2000, seed=1000)
    held_out = [s for s in grammar_sentences(400, seed=7) if s not in set(texts)][:200]
    picked = recommend(base, DiskMemoryMetric())

    def saved_bytes(model) -> int:
        with tempfile.TemporaryDirectory() as folder:
            _save(model, folder)
            return sum(p.stat().st_size for p in pathlib.Path(folder).rglob("*") if p.is_file())

    treated = smash(copy.deepcopy(base), SmashConfig(picked)).model
    rows = []
    for label, model in (("untreated", base), ("quick pick", treated)):
        rows.append({"case": label, "bytes": saved_bytes(model), "perplexity": perplexity(model, tokenizer, held_out)})
    return {"recommended": picked, "rows": rows}


def run(rounds: int = 5) -> dict:
    result = {"speed": _speed(rounds), "memory": _memory()}
    speed, memory = result["speed"], result["memory"]
    print(f"latency task -> {speed['recommended']}")
    print("| case | transformer runs | first call s | best s | speed-up | max abs error |")
    for row in speed["rows"]:
        print(f"| {row['case']} | {row['transformer_runs']} | {row['first_call_s']:.2f} | {row['best_s']:.3f} | "
              f"{row['speed_up']:.2f} | {row['max_abs_error']:.2e} |")
    print(f"disk-memory task -> {memory['recommended']}")
    print("| case | saved bytes | ratio | perplexity |")
    for row in memory["rows"]:
        print(f"| {row['case']} | {row['bytes']} | {row['bytes'] / memory['rows'][0]['bytes']:.3f} | "
              f"{row['perplexity']:.3f} |")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(result, indent=2, default=str))
    return result


if __name__ == "__main__":
    torch.set_num_threads(1)
    run()
