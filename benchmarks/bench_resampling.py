"""Resampling on a tiny FLUX pipeline at 512 x 512 px (1024 image tokens), where attention makes the transformer's
cost grow with its image tokens.

Tables (one run, side by side):
  0. cost of one transformer call at each stage scale, against its share of the image tokens;
  1. tokens vs ideal: for each resampler setting, the image tokens the transformer processed (counted on its
     input layer, `x_embedder`, which sees the arguments as rewritten for the current resolution) as a share of the
     full-resolution run, the theoretical share of the stage plan (mean of scale_factor**2 over the steps), the
     wall-time ratio base / resampled and that ratio divided by the token-cost ideal 1 / token share;
  2. resampling over caching: "auto" (speed_factor 0.5) alone and with "ascendo"; computed steps, tokens,
     wall-time ratio, and whether every step after a stage change is computed;
  3. fidelity: PSNR and max abs error of the decoded image vs the untreated pipeline, for every case, next to
     the untreated pipeline from another seed (the level of an unrelated sample).

Wall times are medians of the denoising call (output_type="latent") over rounds that run every model once, so
that drifting machine load falls on all alike; the decoded image of each case comes from its warm-up run.
Run `python benchmarks/bench_resampling.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/resampling.json.
"""

from __future__ import annotations

import copy
import json
import math
import pathlib
import statistics
import sys
import time
import warnings

import torch

from tests.tiny_models import make_generator, tiny_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.smash import smash

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "resampling.json"
PROMPT = "a lighthouse on a cliff at dusk"
SIZE = 512
FULL_TOKENS = (SIZE // 16) ** 2  # 8x autoencoder, 2x2 packing
TEXT_TOKENS = 16  # the prompt is 13 T5 tokens; padded to 16 the text stays a small part of the joint sequence
CASES = [("ascendo", {}), ("ascendo", {"stages": 3}), ("bottleneck", {})]
CACHER = ("auto", {"speed_factor": 0.5})
CACHED_CASES = [(None, {}), ("ascendo", {})]  # the cacher alone, then under the resampler


def bench_pipeline():
    """FLUX at 512 x 512 px: 1024 image tokens, attention over them dominates a transformer call."""
    return tiny_flux_pipeline(
        num_layers=1, num_single_layers=2, num_attention_heads=4, attention_head_dim=32, sample_size=SIZE
    )


class Probe:
    """Forward pre-hook counting calls and summed tokens (dim 1 of the first input), with the step of each call."""

    def __init__(self, module, step=None):
        self.calls, self.tokens, self.steps = 0, 0, []
        self._step = step
        self.handle = module.register_forward_pre_hook(self._count, with_kwargs=True)

    def _count(self, module, args, kwargs):
        hidden = kwargs["hidden_states"] if "hidden_states" in kwargs else args[0]
        self.calls += 1
        self.tokens += hidden.shape[1]
        if self._step is not None:
            self.steps.append(self._step())

    def remove(self):
        self.handle.remove()


def generate(model, steps: int, output_type: str = "latent", seed: int = 0):
    return model(PROMPT, num_inference_steps=steps, output_type=output_type, generator=make_generator(seed),
                 max_sequence_length=TEXT_TOKENS)[0]


def image_errors(image, reference) -> dict:
    """PSNR (images in [0, 1], peak 1) and max abs error of a decoded image."""
    a, b = torch.as_tensor(image).double(), torch.as_tensor(reference).double()
    mse = torch.mean((a - b) ** 2).item()
    return {"psnr_db": math.inf if mse == 0 else -10 * math.log10(mse), "max_abs_err": (a - b).abs().max().item()}


def smashed_copy(pipe, resampler: str | None, settings: dict, cacher: str | None = None, cacher_settings=None):
    config = SmashConfig()
    if cacher:
        config["cacher"] = cacher
        for key, value in (cacher_settings or {}).items():
            config[f"{cacher}_{key}"] = value
    if resampler:
        config["resampler"] = resampler
        for key, value in settings.items():
            config[f"{resampler}_{key}"] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return smash(copy.deepcopy(pipe), config)


def stage_tokens(scale: float) -> int:
    """Image tokens of a step at `scale`: the reduced side is floored to whole 16 px tokens."""
    return (int(SIZE * scale) // 16) ** 2


def stage_plan_of(model) -> list[float]:
    return list(model.resampling_helper.stage_plan.schedule)


def plan_summary(plan: list[float]) -> str:
    """Runs of equal scale factors, e.g. "0.5x11 1x17"."""
    runs = []
    for value in plan:
        if runs and runs[-1][0] == value:
            runs[-1][1] += 1
        else:
            runs.append([value, 1])
    return " ".join(f"{v:g}x{n}" for v, n in runs)


def case_name(resampler: str | None, settings: dict, cacher: str | None = None, cacher_settings=None) -> str:
    parts = []
    if cacher:
        parts.append(cacher + "".join(f" {k}={v}" for k, v in (cacher_settings or {}).items()))
    if resampler:
        parts.append(resampler + ("".join(f" {k}={v}" for k, v in settings.items()) or " defaults"))
    return " + ".join(parts)


def call_costs(pipe) -> list[dict]:
    """Median time of one transformer call at each stage scale, from the arguments of a real call."""
    recorded = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, k: recorded.append(dict(k)), with_kwargs=True)
    generate(pipe, 1)
    handle.remove()
    kwargs = recorded[0]
    calls, times = {}, {}
    for scale in (1.0, 0.75, 0.5, 0.4):
        side = int(SIZE * scale) // 16
        calls[scale] = dict(kwargs, hidden_states=torch.randn(1, side * side, 64, generator=make_generator(1)),
                            img_ids=pipe._prepare_latent_image_ids(1, side, side, "cpu", torch.float32))
        times[scale] = []
    with torch.no_grad():
        for round_ in range(8):  # rounds over the scales; the first is a warm-up
            for scale, call in calls.items():
                start = time.perf_counter()
                pipe.transformer(**call)
                if round_:
                    times[scale].append(time.perf_counter() - start)
    rows = [{"scale": scale, "tokens": call["hidden_states"].shape[1], "call_ms": statistics.median(times[scale]) * 1e3}
            for scale, call in calls.items()]
    for row in rows:
        row["cost_share"] = row["call_ms"] / rows[0]["call_ms"]
        row["token_share"] = row["tokens"] / FULL_TOKENS
    return rows


def warm_up(model, steps: int) -> dict:
    """A decoded warm-up run under a probe, which stays on so that the timed runs can be checked against it.

    The probe sits on `transformer.x_embedder`: a pre-hook on the transformer itself sees the pipeline's arguments
    before the resampler rewrites them (a full-resolution latent at step 0) and also fires for cache-served steps.
    """
    helper = getattr(model, "resampling_helper", None)
    probe = Probe(model.transformer.x_embedder, (lambda: helper.step) if helper else None)
    image = generate(model, steps, output_type="np")
    return {"probe": probe, "image": image, "calls": probe.calls, "tokens": probe.tokens,
            "computed_steps": list(probe.steps)}


def timed_rounds(models, steps: int, repeats: int) -> list[float]:
    """Median wall time of each model; every round runs each model once, so load drift falls on all alike."""
    times = [[] for _ in models]
    for _ in range(repeats):
        for model, samples in zip(models, times):
            start = time.perf_counter()
            generate(model, steps)
            samples.append(time.perf_counter() - start)
    return [statistics.median(samples) for samples in times]


def measure_all(models, steps: int, repeats: int) -> list[dict]:
    runs = [warm_up(model, steps) for model in models]
    for run_, wall in zip(runs, timed_rounds(models, steps, repeats)):
        probe = run_.pop("probe")
        probe.remove()
        run_["wall_s"] = wall
        run_["runs_repeat"] = probe.calls == run_["calls"] * (1 + repeats) and \
            probe.tokens == run_["tokens"] * (1 + repeats)
    return runs


def speed_row(steps: int, m: dict, base: dict) -> dict:
    share = m["tokens"] / (steps * FULL_TOKENS)
    ideal = 1 / share
    speedup = base["wall_s"] / m["wall_s"]
    return {"steps": steps, "calls": m["calls"], "tokens": m["tokens"], "token_share": share, "ideal": ideal,
            "base_s": base["wall_s"], "treated_s": m["wall_s"], "speedup": speedup, "of_ideal": speedup / ideal,
            "runs_repeat": m["runs_repeat"], **image_errors(m["image"], base["image"])}


def resampling_row(model, steps: int, m: dict, base: dict, resampler: str, settings: dict) -> dict:
    plan = stage_plan_of(model)
    return {"case": case_name(resampler, settings), "resampler": resampler, "settings": settings,
            "plan": plan_summary(plan), "theory_share": sum(s**2 for s in plan) / len(plan),
            "tokens_match_plan": m["tokens"] == sum(stage_tokens(s) for s in plan), **speed_row(steps, m, base)}


def caching_row(model, steps: int, m: dict, base: dict, resampler: str | None, settings: dict) -> dict:
    """The cache plan and the stage plan are read after the run; a stage change at step s must compute s + 1."""
    flags = [bool(f) for f in model.cache_helper.schedule.schedule]
    row = {"case": case_name(resampler, settings, *CACHER), "resampler": resampler, "computed_plan": sum(flags),
           **speed_row(steps, m, base)}
    if resampler:
        plan = stage_plan_of(model)
        changes = [s for s in range(steps - 1) if plan[s] != plan[s + 1]]
        computed = set(m["computed_steps"])
        row.update({"plan": plan_summary(plan), "theory_share": sum(s**2 for s in plan) / len(plan),
                    "stage_changes": changes,
                    "after_change_computed": all(flags[s + 1] and s + 1 in computed for s in changes)})
    return row


def run(quick: bool = False) -> dict:
    torch.set_num_threads(1)
    pipe = bench_pipeline()
    steps_list = [28] if quick else [28, 50]
    repeats = 1 if quick else 3
    results = {"torch_threads": torch.get_num_threads(), "size_px": SIZE, "image_tokens": FULL_TOKENS,
               "text_tokens": TEXT_TOKENS, "repeats": repeats, "call_costs": call_costs(pipe), "resampling": [],
               "caching": [], "other_seed": []}
    resampled = [smashed_copy(pipe, resampler, settings) for resampler, settings in CASES]
    cached = [smashed_copy(pipe, resampler, settings, *CACHER) for resampler, settings in CACHED_CASES]
    for steps in steps_list:
        base, *runs = measure_all([pipe, *resampled, *cached], steps, repeats)
        assert base["calls"] == steps and base["tokens"] == steps * FULL_TOKENS
        for model, m, (resampler, settings) in zip(resampled, runs, CASES):
            results["resampling"].append(resampling_row(model, steps, m, base, resampler, settings))
        for model, m, (resampler, settings) in zip(cached, runs[len(CASES):], CACHED_CASES):
            results["caching"].append(caching_row(model, steps, m, base, resampler, settings))
        other = generate(pipe, steps, output_type="np", seed=1)
        results["other_seed"].append({"steps": steps, "case": "untreated, seed 1 vs seed 0",
                                      **image_errors(other, base["image"])})
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    return results


def report(results: dict) -> None:
    print(f"Transformer call cost by stage scale ({results['size_px']} px, {results['text_tokens']} text tokens, "
          f"{results['torch_threads']} thread)")
    print(f"  {'scale':>5} {'tokens':>6} {'call ms':>8} {'cost share':>10} {'token share':>11}")
    for r in results["call_costs"]:
        print(f"  {r['scale']:>5g} {r['tokens']:>6} {r['call_ms']:>8.1f} {r['cost_share']:>10.3f} "
              f"{r['token_share']:>11.3f}")

    print(f"\nTokens and speed-up vs ideal (tiny FLUX {results['size_px']} px, {results['image_tokens']} image tokens; "
          f"wall = denoising call, median of {results['repeats']})")
    print(f"  {'steps':>5} {'case':<22} {'stage plan':<22} {'tokens':>7} {'share':>6} {'theory':>6} {'ideal':>6} "
          f"{'base s':>7} {'resamp s':>8} {'speedup':>7} {'of ideal':>8}")
    for r in results["resampling"]:
        print(f"  {r['steps']:>5} {r['case']:<22} {r['plan']:<22} {r['tokens']:>7} {r['token_share']:>6.3f} "
              f"{r['theory_share']:>6.3f} {r['ideal']:>6.2f} {r['base_s']:>7.3f} {r['treated_s']:>8.3f} "
              f"{r['speedup']:>7.2f} {r['of_ideal']:>8.3f}")

    print("\nResampling over caching (computed = calls reaching transformer.x_embedder)")
    print(f"  {'steps':>5} {'case':<40} {'computed':>8} {'tokens':>7} {'share':>6} {'ideal':>6} {'base s':>7} "
          f"{'treated s':>9} {'speedup':>7} {'of ideal':>8}  after each stage change")
    for r in results["caching"]:
        if r["resampler"]:
            after = (f"{'computed' if r['after_change_computed'] else 'NOT COMPUTED'} "
                     f"(step {', '.join(str(s + 1) for s in r['stage_changes'])}; plan {r['plan']})")
        else:
            after = "-"
        print(f"  {r['steps']:>5} {r['case']:<40} {r['calls']:>4}/{r['steps']:<3} {r['tokens']:>7} "
              f"{r['token_share']:>6.3f} {r['ideal']:>6.2f} {r['base_s']:>7.3f} {r['treated_s']:>9.3f} "
              f"{r['speedup']:>7.2f} {r['of_ideal']:>8.3f}  {after}")

    print("\nFidelity: decoded image vs the untreated pipeline (pixel values in [0, 1])")
    print(f"  {'steps':>5} {'case':<40} {'PSNR dB':>8} {'max abs err':>11}")
    for r in results["resampling"] + results["caching"] + results["other_seed"]:
        print(f"  {r['steps']:>5} {r['case']:<40} {r['psnr_db']:>8.1f} {r['max_abs_err']:>11.4f}")

    if not all(r["runs_repeat"] for r in results["resampling"] + results["caching"]):
        print("\nNote: some timed runs processed other calls or tokens than their warm-up run.")
    if not all(r["calls"] == r["steps"] and r["tokens_match_plan"] for r in results["resampling"]):
        print("\nNote: some resampled runs did not compute every step at its stage's token count.")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
