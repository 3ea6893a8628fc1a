"""Resampling on a tiny FLUX pipeline at 512 x 512 px (1024 image tokens), where attention makes the transformer's
cost grow with its image tokens.

Tables (one run, side by side):
  0. cost of one transformer call at each stage scale (fastest of 7 rounds), against its share of the image
     tokens;
  1. tokens vs ideal: for each resampler setting, the image tokens the transformer processed (counted on its
     input layer, `x_embedder`, which sees the arguments as rewritten for the current resolution) as a share of the
     full-resolution run, the theoretical share of the stage plan (mean of scale_factor**2 over the steps), the
     wall-time ratio base / resampled and that ratio divided by the token-cost ideal 1 / token share;
  2. resampling over caching: "auto" (speed_factor 0.5) alone and with "ascendo"; computed steps, tokens,
     wall-time ratio, and whether every step after a stage change is computed;
  3. quality on the trained pipeline (`tests.tiny_models.trained_flux_pipeline`, 64 px, 28 steps, the captions and
     seeds of `benchmarks.quality`): for "ascendo" and "bottleneck" over their downsampling fraction, and "auto"
     with "ascendo": token share, wall-time speed-up, PSNR and SSIM of the decoded images vs the untreated ones,
     and the caption-match rate, next to the untreated pipeline with other seeds (the level of an unrelated sample).

Wall times are medians of the denoising call (output_type="latent") over rounds that run every model once, so
that drifting machine load falls on all alike.
Run `python benchmarks/bench_resampling.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/resampling.json.
"""

from __future__ import annotations

import copy
import functools
import json
import math
import pathlib
import statistics
import sys
import warnings

import torch

from benchmarks import quality
from benchmarks.timing import fastest_of_rounds, interleaved_rounds
from tests.tiny_models import TRAINED_FLUX_SIZE, make_generator, tiny_flux_pipeline, trained_flux_pipeline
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


def call_costs(pipe, step=None, scales=(1.0, 0.75, 0.5, 0.4), rounds: int = 7) -> list[dict]:
    """Time of one transformer call at each stage scale (fastest of `rounds` interleaved rounds after a warm-up), from
    the arguments of a real call: `step(pipe)` runs a one-step generation (by default the benchmark's prompt). The
    packed image tokens are redrawn on a grid of side int(side * scale), as a stage at that scale has them."""
    recorded = []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, k: recorded.append(dict(k)), with_kwargs=True)
    (step or (lambda p: generate(p, 1)))(pipe)
    handle.remove()
    kwargs = recorded[0]
    full = kwargs["hidden_states"]
    full_side = math.isqrt(full.shape[1])
    calls = []
    for scale in scales:
        side = int(full_side * scale)
        calls.append(dict(kwargs, hidden_states=torch.randn(1, side * side, full.shape[2], generator=make_generator(1)),
                          img_ids=pipe._prepare_latent_image_ids(1, side, side, "cpu", torch.float32)))
    runs = [functools.partial(pipe.transformer, **call) for call in calls]
    with torch.no_grad():
        interleaved_rounds(runs, 1)
        times = fastest_of_rounds(runs, rounds)
    rows = [{"scale": scale, "tokens": call["hidden_states"].shape[1], "call_ms": t * 1e3}
            for scale, call, t in zip(scales, calls, times)]
    for row in rows:
        row["cost_share"] = row["call_ms"] / rows[0]["call_ms"]
        row["token_share"] = row["tokens"] / full.shape[1]
    return rows


def warm_up(model, steps: int) -> dict:
    """A warm-up run under a probe, which stays on so that the timed runs can be checked against it.

    The probe sits on `transformer.x_embedder`: a pre-hook on the transformer itself sees the pipeline's arguments
    before the resampler rewrites them (a full-resolution latent at step 0) and also fires for cache-served steps.
    """
    helper = getattr(model, "resampling_helper", None)
    probe = Probe(model.transformer.x_embedder, (lambda: helper.step) if helper else None)
    generate(model, steps)
    return {"probe": probe, "calls": probe.calls, "tokens": probe.tokens,
            "computed_steps": list(probe.steps)}


def timed_rounds(models, steps: int, repeats: int) -> list[float]:
    """Median wall time of each model; every round runs each model once, so load drift falls on all alike."""
    calls = [functools.partial(generate, model, steps) for model in models]
    return [statistics.median(samples) for samples in interleaved_rounds(calls, repeats)]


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
            "runs_repeat": m["runs_repeat"]}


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
               "caching": []}
    resampled = [smashed_copy(pipe, resampler, settings) for resampler, settings in CASES]
    cached = [smashed_copy(pipe, resampler, settings, *CACHER) for resampler, settings in CACHED_CASES]
    for steps in steps_list:
        base, *runs = measure_all([pipe, *resampled, *cached], steps, repeats)
        assert base["calls"] == steps and base["tokens"] == steps * FULL_TOKENS
        for model, m, (resampler, settings) in zip(resampled, runs, CASES):
            results["resampling"].append(resampling_row(model, steps, m, base, resampler, settings))
        for model, m, (resampler, settings) in zip(cached, runs[len(CASES):], CACHED_CASES):
            results["caching"].append(caching_row(model, steps, m, base, resampler, settings))
    results["trained"] = trained_quality(quick)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    report_trained(results["trained"])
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


    if not all(r["runs_repeat"] for r in results["resampling"] + results["caching"]):
        print("\nNote: some timed runs processed other calls or tokens than their warm-up run.")
    if not all(r["calls"] == r["steps"] and r["tokens_match_plan"] for r in results["resampling"]):
        print("\nNote: some resampled runs did not compute every step at its stage's token count.")


# --------------------------------------------------------------------------------------------------------
# Quality on the trained pipeline

TRAINED_TOKENS = (TRAINED_FLUX_SIZE // 8) ** 2  # 4x autoencoder, 2x2 packing


def trained_families(quick: bool) -> list[dict]:
    fractions = {"ascendo": (0.2, 0.6) if quick else (0.2, 0.4, 0.6), "bottleneck": (0.3, 0.7) if quick else
                 (0.3, 0.5, 0.7)}
    return [
        {"label": "ascendo (scale 0.5)", "cases": [
            (f"fraction {f}", "ascendo", {"downsampling_fraction": f}, None) for f in fractions["ascendo"]]},
        {"label": "ascendo, 3 stages", "cases": [
            (f"fraction {f}", "ascendo", {"downsampling_fraction": f, "stages": 3}, None)
            for f in fractions["ascendo"]]},
        {"label": "bottleneck (scale 0.4)", "cases": [
            (f"fraction {f}", "bottleneck", {"downsampling_fraction": f}, None) for f in fractions["bottleneck"]]},
        {"label": "auto + ascendo", "cases": [
            (f"auto {v}, defaults", "ascendo", {}, ("auto", {"speed_factor": v})) for v in (0.7, 0.5)]},
    ]


def trained_quality(quick: bool = False) -> dict:
    """Speed-up, token share, PSNR / SSIM vs untreated and caption match of resampled generations."""
    pipe = trained_flux_pipeline()
    work = quality.workload(quick)
    captions = [caption for caption, _ in work]
    rounds = 2 if quick else 3
    families = trained_families(quick)
    models, slots = [pipe], []
    for family in families:
        for name, resampler, settings, cacher in family.pop("cases"):
            model = smashed_copy(pipe, resampler, settings, *(cacher or (None, None)))
            models.append(model)
            slots.append((family, name, model, quality.first_pass(pipe, model, work)))
    base = quality.first_pass(pipe, pipe, work)
    walls = quality.timed_rounds(models, work, rounds)
    for family in families:
        family["rows"] = []
    for (family, name, model, first), wall in zip(slots, walls[1:]):
        family["rows"].append({"setting": name, "plan": plan_summary(stage_plan_of(model)), "calls": first["calls"],
                               "token_share": first["tokens"] / (quality.STEPS * TRAINED_TOKENS), "wall_s": wall,
                               "speedup": walls[0] / wall, **quality.scores(first["images"], base["images"], captions)})
    other = quality.decode(pipe, torch.cat([quality.generate_latent(pipe, c, seed + 50) for c, seed in work]))
    return {"steps": quality.STEPS, "size_px": TRAINED_FLUX_SIZE, "image_tokens": TRAINED_TOKENS,
            "generations": len(work), "rounds": rounds, "base_wall_s": walls[0],
            "base": quality.scores(base["images"], base["images"], captions),
            "other_seed": quality.scores(other, base["images"], captions), "trained_families": families}


def report_trained(t: dict) -> None:
    print(f"\nQuality on the trained pipeline ({t['size_px']} px, {t['image_tokens']} image tokens, {t['steps']} "
          f"steps, {t['generations']} generations per case; untreated {t['base_wall_s']:.2f} s, caption match "
          f"{t['base']['caption_match']:.0%})")
    print(f"  {'case':<22} {'setting':<18} {'stage plan':<20} {'runs':>5} {'tokens':>6} {'speedup':>7} "
          f"{'PSNR dB':>8} {'SSIM':>6} {'caption':>7}")
    for family in t["trained_families"]:
        for r in family["rows"]:
            print(f"  {family['label']:<22} {r['setting']:<18} {r['plan']:<20} {r['calls']:>5.1f} "
                  f"{r['token_share']:>6.3f} {r['speedup']:>7.2f} {r['psnr_db']:>8.1f} {r['ssim']:>6.3f} "
                  f"{r['caption_match']:>7.0%}")
    o = t["other_seed"]
    print(f"  {'untreated, other seeds':<22} {'':<18} {'':<20} {'':>5} {1:>6.3f} {'':>7} {o['psnr_db']:>8.1f} "
          f"{o['ssim']:>6.3f} {o['caption_match']:>7.0%}")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
