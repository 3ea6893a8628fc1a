"""Caching: overhead and speed-up on a tiny FLUX pipeline sized so that its transformer dominates a denoising step,
and quality at matched speed-up on the trained tiny FLUX pipeline, against diffusers' own cache hooks.

Tables (one run, side by side):
  1. hook overhead per backbone call: a computed call through the cache helper's hook vs a plain call;
  2. speed-up vs ideal (random-weight FLUX, transformer-dominated): for each cacher setting, computed steps / steps,
     wall-time ratio base / smashed, and that ratio divided by the ideal steps / computed steps;
  3. quality on the trained pipeline (`tests.tiny_models.trained_flux_pipeline`, 28 steps, the captions and seeds
     of `benchmarks.quality`): every cacher and cache mode over its speed knob, and diffusers' cache hooks over
     theirs, each configured as its documentation intends (first-block cache, pyramid attention broadcast,
     FasterCache, TaylorSeer with its documented warm-up and a longer one, MagCache calibrated on other seeds):
     wall-time speed-up, PSNR and SSIM of the decoded images vs the untreated ones, caption-match rate;
  4. quality at matched work, the comparison that reproduces: each family's best setting (highest PSNR) among those
     that run at most 1/1.5, 1/2, 1/2.5 and 1/3 of the untreated run's transformer-block work (counted: the larger
     of the blocks' attention and MLP runs, as a share of the untreated run's), with its speed-up; the settings are
     chosen by counts, so every run chooses the same ones and only their speed-ups move. Then, at each of these
     targets, the best of ours against the best diffusers hook, timed again on their own in alternating rounds with
     the untreated pipeline (the paired timing);
  5. quality at matched speed-up, for comparison: each family's best measured setting at least that fast (5 % slack
     for timing noise). This choice follows the timing, so its winners and margins change from run to run;
  6. exactness: a plan that computes every step reproduces the uncached output bit for bit, for every cacher that
     has such a setting ("adaptive" decides per step and has none).

Run `python benchmarks/bench_caching.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/caching.json; the speed / quality plot is docs/speed_quality.png (`benchmarks.quality`).
"""

from __future__ import annotations

import ast
import contextlib
import copy
import io
import json
import pathlib
import statistics
import sys
import time
import warnings

import torch

from benchmarks import quality
from benchmarks.timing import fastest_of_rounds
from tests.tiny_models import make_generator, tiny_flux_pipeline, trained_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.smash import smash

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "caching.json"
PROMPT = "a lighthouse on a cliff at dusk"


def bench_pipeline():
    """FLUX with a transformer large enough to dominate a step, at 128 x 128 pixels (64 image tokens)."""
    return tiny_flux_pipeline(
        num_layers=2, num_single_layers=4, num_attention_heads=4, attention_head_dim=64, sample_size=128
    )


class CallCounter:
    """Counts the transformer's computed calls: its input projection runs only when it really computes (the cache
    helper replaces `forward`, so a hook on the transformer itself would count served steps too)."""

    def __init__(self, transformer):
        self.calls = 0
        self.handle = transformer.x_embedder.register_forward_pre_hook(self._count)

    def _count(self, *_):
        self.calls += 1

    def remove(self):
        self.handle.remove()


def generate(model, steps: int) -> torch.Tensor:
    return model(PROMPT, num_inference_steps=steps, output_type="latent", generator=make_generator(0),
                 max_sequence_length=64)[0]


def smashed_copy(pipe, cacher: str, **settings):
    config = SmashConfig()
    config["cacher"] = cacher
    for key, value in settings.items():
        config[f"{cacher}_{key}"] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return smash(copy.deepcopy(pipe), config)


def hook_overhead(pipe, repeats: int) -> dict:
    """Per-call cost of the cache helper's backbone hook on computed steps.

    The backbone calls of a real 28-step generation are recorded, then replayed with the scheduler's step counter
    set as the pipeline sets it, against a backbone that only returns a stored output: once straight, once
    through the helper of a plan that computes every step. The difference is the helper's own cost per call.
    """
    transformer, steps = pipe.transformer, 28
    calls = []
    handle = transformer.register_forward_pre_hook(lambda m, a, k: calls.append(dict(k)), with_kwargs=True)
    generate(pipe, steps)
    handle.remove()
    output = transformer(**calls[0])

    treated = smashed_copy(pipe, "periodic", cache_interval=1, start_step=0)
    helper, scheduler = treated.cache_helper, treated.scheduler
    hooked = treated.transformer.forward
    helper.backbone_call = lambda *args, **kwargs: output

    def stored(*args, **kwargs):
        return output

    def replay(fn) -> float:
        start = time.perf_counter()
        for _ in range(repeats):
            helper._generation_pending = True
            for i, kwargs in enumerate(calls):
                scheduler._step_index = i if i else None
                fn(**kwargs)
        return (time.perf_counter() - start) / (repeats * len(calls))

    with torch.no_grad():
        rounds = [(replay(stored), replay(hooked)) for _ in range(7)]
        real = []
        for _ in range(10):
            start = time.perf_counter()
            transformer(**calls[1])
            real.append(time.perf_counter() - start)
    plain_s = statistics.median(r[0] for r in rounds)
    hooked_s = statistics.median(r[1] for r in rounds)
    return {"plain_us": plain_s * 1e6, "hooked_us": hooked_s * 1e6, "added_us": (hooked_s - plain_s) * 1e6,
            "backbone_call_us": statistics.median(real) * 1e6}


def speedups(pipe, steps_list, repeats: int) -> list[dict]:
    settings = [
        ("periodic", {"cache_interval": 2}),
        ("periodic", {"cache_interval": 3}),
        ("auto", {"speed_factor": 0.3}),
        ("auto", {"speed_factor": 0.5}),
        ("auto", {"speed_factor": 0.7}),
        ("adaptive", {}),
    ]
    rows = []
    for steps in steps_list:
        generate(pipe, steps)  # warm-up
        models, computed = [], []
        for cacher, kw in settings:
            model = smashed_copy(pipe, cacher, **kw)
            counter = CallCounter(model.transformer)
            generate(model, steps)  # also the warm-up
            computed.append(counter.calls)
            counter.remove()
            models.append(model)
        base_time, *walls = fastest_of_rounds([lambda m=m: generate(m, steps) for m in [pipe, *models]], repeats,
                                              alternate=True)
        for (cacher, kw), calls, wall in zip(settings, computed, walls):
            ratio, ideal = base_time / wall, steps / calls
            rows.append({"steps": steps, "cacher": cacher, "settings": kw, "computed": calls,
                         "base_s": base_time, "smashed_s": wall, "speedup": ratio, "ideal": ideal,
                         "of_ideal": ratio / ideal})
    return rows


# --------------------------------------------------------------------------------------------------------
# Quality at matched speed-up, on the trained pipeline

TARGETS = (1.5, 2.0, 2.5, 3.0)
MODES = ("default", "taylor", "ab", "bdf", "midpoint")


def our_families(quick: bool) -> list[dict]:
    """Every cacher, every cache mode it takes, over its speed knob (other settings at their defaults). The interval
    plans also run interval 2 from step 10, their slowest setting, for the speed-ups below 2x; the speed factors
    include the reciprocals of the target speed-ups, so that a measured point lies near each."""
    intervals = [(2, 10), (2, 2), (4, 2)] if quick else [(2, 10), (2, 2), (3, 2), (4, 2), (6, 2)]
    speeds = (0.5, 0.3) if quick else (0.75, 0.67, 0.5, 0.4, 0.33, 0.25)
    thresholds = (0.01, 0.1) if quick else (0.001, 0.003, 0.01, 0.03, 0.1)
    modes = MODES[:2] if quick else MODES

    def interval_cases(cacher: str, **extra) -> list:
        return [(f"interval {i}" + (f", from step {s}" if s != 2 else ""), cacher,
                 {"cache_interval": i, "start_step": s, **extra}) for i, s in intervals]

    families = []
    for mode in modes:
        families.append({"label": f"periodic, {mode}", "cases": interval_cases("periodic", cache_mode=mode)})
    for mode in modes:
        families.append({"label": f"auto, {mode}", "cases": [
            (f"speed {v}", "auto", {"speed_factor": v, "cache_mode": mode}) for v in speeds]})
    for mode in (m for m in modes if m != "midpoint"):  # "adaptive" takes no midpoint mode
        families.append({"label": f"adaptive, {mode}", "cases": [
            (f"threshold {t}", "adaptive", {"threshold": t, "cache_mode": mode}) for t in thresholds]})
    families.append({"label": "taylor (deprecated)", "cases": interval_cases("taylor")})
    families.append({"label": "taylor_auto (deprecated)", "cases": [
        (f"speed {v}", "taylor_auto", {"speed_factor": v}) for v in speeds]})
    families.append({"label": "legacy_block_memo (deprecated)", "cases": interval_cases("legacy_block_memo")})
    for family in families:
        family["ours"] = True
        family["cases"] = [(name, lambda pipe, c=cacher, kw=kw: smashed_copy(pipe, c, **kw)) for name, cacher, kw
                           in family["cases"]]
    return families


def calibrate_mag_ratios(pipe, steps: int) -> list[float]:
    """MagCache's per-step magnitude ratios for this model, from its calibration mode (which prints them), averaged
    over captions and seeds that the measured passes do not use."""
    from diffusers.hooks import MagCacheConfig

    runs = []
    for caption in quality.CAPTIONS[:4]:
        model = copy.deepcopy(pipe)
        model.transformer.enable_cache(MagCacheConfig(calibrate=True, num_inference_steps=steps))
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            quality.generate_latent(model, caption, seed=100, steps=steps)
        lists = [line for line in printed.getvalue().splitlines() if line.startswith("[") and line.endswith("]")]
        runs.append(ast.literal_eval(lists[-1]))
    return [statistics.fmean(values) for values in zip(*runs)]


def peer_families(pipe, quick: bool) -> list[dict]:
    """diffusers' cache hooks in the pinned version, each over its speed knob and otherwise as its documentation
    intends. Pyramid attention broadcast and FasterCache skip attention only in a window of timesteps that their
    documentation leaves to the user: both run with their default window and with every step open to them
    (FasterCache from the third step: it has no output to serve before two computed ones); FasterCache also runs
    with the attention weight its documentation recommends (rising from 0 to 1 over the denoising) in place of its
    constant fallback. TaylorSeer runs as documented (first-order factors in float32, caching from step 3) and with
    a longer warm-up (from step 5), standard and lite. SeaCache is left out: it serves video transformers only."""
    from diffusers.hooks import (FasterCacheConfig, FirstBlockCacheConfig, MagCacheConfig,
                                 PyramidAttentionBroadcastConfig, TaylorSeerCacheConfig)

    def hooked(make_config):
        def build(base):
            model = copy.deepcopy(base)
            model.transformer.enable_cache(make_config(model))
            return model
        return build

    def timestep(model):
        return lambda: model._current_timestep

    def rising(model):
        # 0 at the first timestep (1000), 1 at the last (0)
        return lambda _module: 1.0 - float(model._current_timestep) / 1000.0

    def faster_cache(r, window, weighted):
        def make(m):
            extra = {"attention_weight_callback": rising(m)} if weighted else {}
            return FasterCacheConfig(spatial_attention_block_skip_range=r, spatial_attention_timestep_skip_range=window,
                                     is_guidance_distilled=True, current_timestep_callback=timestep(m), **extra)
        return make

    def taylor_seer(i, warm_up, lite):
        return lambda m: TaylorSeerCacheConfig(cache_interval=i, disable_cache_before_step=warm_up, max_order=1,
                                               taylor_factors_dtype=torch.float32, use_lite_mode=lite)

    ranges = (2, 4) if quick else (2, 3, 4, 6)
    standard = (2, 4) if quick else (2, 3, 4, 5, 6)
    lite = (2, 4) if quick else (2, 3, 4, 5, 6, 8)
    warm_ups = (3,) if quick else (3, 5)
    families = [
        {"label": "diffusers first-block cache", "cases": [
            (f"threshold {t}", hooked(lambda m, t=t: FirstBlockCacheConfig(threshold=t)))
            for t in ((0.1, 0.4) if quick else (0.05, 0.1, 0.2, 0.25, 0.3, 0.4, 0.5))]},
        {"label": "diffusers PAB, default window", "cases": [
            (f"skip {r}", hooked(lambda m, r=r: PyramidAttentionBroadcastConfig(
                spatial_attention_block_skip_range=r, current_timestep_callback=timestep(m)))) for r in ranges]},
        {"label": "diffusers PAB, every step", "cases": [
            (f"skip {r}", hooked(lambda m, r=r: PyramidAttentionBroadcastConfig(
                spatial_attention_block_skip_range=r, spatial_attention_timestep_skip_range=(-1, 1001),
                current_timestep_callback=timestep(m)))) for r in ranges]},
        {"label": "diffusers FasterCache, default window", "cases": [
            (f"skip {r}", hooked(faster_cache(r, (-1, 681), False))) for r in ranges]},
        {"label": "diffusers FasterCache, from step 2", "cases": [
            (f"skip {r}", hooked(faster_cache(r, (-1, 970), False))) for r in ranges]},
        {"label": "diffusers FasterCache, from step 2, rising weight", "cases": [
            (f"skip {r}", hooked(faster_cache(r, (-1, 970), True))) for r in ranges]},
    ]
    for mode, intervals in (("", standard), (" lite,", lite)):
        for warm_up in warm_ups:
            families.append({"label": f"diffusers TaylorSeer,{mode} from step {warm_up}", "cases": [
                (f"interval {i}", hooked(taylor_seer(i, warm_up, bool(mode)))) for i in intervals]})
    try:
        ratios = calibrate_mag_ratios(pipe, quality.STEPS)
    except Exception as exc:  # reported in the table, not fatal
        families.append({"label": "diffusers MagCache", "error": f"calibration: {type(exc).__name__}: {exc}",
                         "cases": []})
    else:
        families.append({"label": "diffusers MagCache (calibrated)", "mag_ratios": ratios, "cases": [
            (f"threshold {t}", hooked(lambda m, t=t: MagCacheConfig(
                threshold=t, num_inference_steps=quality.STEPS, mag_ratios=list(ratios))))
            for t in ((0.06, 0.3) if quick else (0.03, 0.06, 0.12, 0.24, 0.5))]})
    for family in families:
        family["ours"] = False
    return families


class BlockWork:
    """Counts the blocks' attention runs (query projections) and MLP runs (`ff` of the double blocks, `proj_mlp` of
    the single ones), for hooks that skip work inside the transformer: a served step that skips a whole block skips
    both, a hook that skips attention only keeps the MLPs running."""

    def __init__(self, transformer):
        double, single = list(transformer.transformer_blocks), list(transformer.single_transformer_blocks)
        self.blocks = len(double) + len(single)
        self.attention = self.mlp = 0
        self.handles = [b.attn.to_q.register_forward_pre_hook(self._attention) for b in double + single]
        self.handles += [b.ff.register_forward_pre_hook(self._mlp) for b in double]
        self.handles += [b.proj_mlp.register_forward_pre_hook(self._mlp) for b in single]

    def _attention(self, *_):
        self.attention += 1

    def _mlp(self, *_):
        self.mlp += 1

    def shares(self, generations: int) -> dict:
        """Shares of the untreated run's attention and MLP runs; `work` is the larger."""
        full = self.blocks * quality.STEPS * generations
        attention, mlp = self.attention / full, self.mlp / full
        return {"attention_share": attention, "mlp_share": mlp, "work": max(attention, mlp)}

    def remove(self):
        for handle in self.handles:
            handle.remove()


def paired(pipe, families: list[dict], models: dict, work: list[tuple[str, int]], rounds: int) -> list[dict]:
    """At each target, the best of ours against the best diffusers hook among the settings of at most that share of
    the block work (`quality.best_within_work`), timed again on their own: the two and the untreated pipeline in
    alternating rounds."""
    out = []
    for target in TARGETS:
        best = {}
        for family in families:
            row = family["work_matched"][str(target)]
            side = "ours" if family["ours"] else "hooks"
            if row is not None and (side not in best or row["psnr_db"] > best[side][1]["psnr_db"]):
                best[side] = (family["label"], row)
        entry = {"target": target}
        if len(best) == 2:
            picks = [best["ours"], best["hooks"]]
            base, *walls = quality.timed_rounds([pipe, *(models[(label, row["setting"])] for label, row in picks)],
                                                work, rounds, alternate=True)
            for side, (label, row), wall in zip(("ours", "hooks"), picks, walls):
                entry[side] = {"family": label, "setting": row["setting"], "work": row["work"],
                               "psnr_db": row["psnr_db"], "ssim": row["ssim"], "wall_s": wall, "speedup": base / wall}
            entry["margin_db"] = entry["ours"]["psnr_db"] - entry["hooks"]["psnr_db"]
            entry["wall_ratio"] = entry["ours"]["wall_s"] / entry["hooks"]["wall_s"]
        out.append(entry)
    return out


def trained_quality(quick: bool = False) -> dict:
    """Every family's cases on the trained pipeline: speed-up, PSNR / SSIM vs untreated, caption match, block work."""
    pipe = trained_flux_pipeline()
    work = quality.workload(quick)
    captions = [caption for caption, _ in work]
    rounds = 2 if quick else 3
    families = our_families(quick) + peer_families(pipe, quick)
    models, slots = [pipe], []
    for family in families:
        family["rows"] = []
        for name, build in family["cases"]:
            try:
                model = build(pipe)
                counter = BlockWork(model.transformer)
                first = quality.first_pass(pipe, model, work)
                counter.remove()
            except Exception as exc:  # a case that does not run on this pipeline is reported, not fatal
                family["rows"].append({"setting": name, "error": f"{type(exc).__name__}: {exc}"})
                continue
            first.update(counter.shares(len(work)))
            models.append(model)
            slots.append((family, name, first))
    base = quality.first_pass(pipe, pipe, work)
    walls = quality.timed_rounds(models, work, rounds, alternate=True)
    base_wall = walls[0]
    for (family, name, first), wall in zip(slots, walls[1:]):
        family["rows"].append({"setting": name, "calls": first["calls"], "attention_share": first["attention_share"],
                               "mlp_share": first["mlp_share"], "work": first["work"], "wall_s": wall,
                               "speedup": base_wall / wall,
                               **quality.scores(first["images"], base["images"], captions)})
    other = quality.decode(pipe, torch.cat([quality.generate_latent(pipe, c, seed + 50) for c, seed in work]))
    for family in families:
        family.pop("cases")
        good = [r for r in family["rows"] if "error" not in r]
        family["work_matched"] = {str(t): quality.best_within_work(good, t) for t in TARGETS}
        family["matched"] = {str(t): quality.best_reaching(good, t) for t in TARGETS}
    by_setting = {(family["label"], name): model for (family, name, _), model in zip(slots, models[1:])}
    return {"steps": quality.STEPS, "generations": len(work), "rounds": rounds, "base_wall_s": base_wall,
            "base": quality.scores(base["images"], base["images"], captions) | {"calls": base["calls"]},
            "other_seed": quality.scores(other, base["images"], captions), "families": families,
            "targets": list(TARGETS), "paired_rounds": rounds + 2,
            "paired": paired(pipe, families, by_setting, work, rounds + 2)}


def exactness(pipe, steps: int) -> list[dict]:
    base = generate(pipe, steps)
    cases = [
        ("periodic", {"cache_interval": 1, "start_step": 0}),
        ("auto", {"speed_factor": 1.0}),
        ("taylor", {"cache_interval": 1}),
        ("taylor_auto", {"speed_factor": 1.0}),
        ("legacy_block_memo", {"cache_interval": 1}),
    ]
    rows = []
    for cacher, kw in cases:
        out = generate(smashed_copy(pipe, cacher, **kw), steps)
        rows.append({"cacher": cacher, "settings": kw, "identical": bool(torch.equal(out, base))})
    return rows


def run(quick: bool = False) -> dict:
    torch.set_num_threads(1)
    pipe = bench_pipeline()
    steps_list = [28] if quick else [28, 50]
    repeats = 1 if quick else 3
    results = {
        "hook_overhead": hook_overhead(pipe, 20 if quick else 100),
        "speedups": speedups(pipe, steps_list, repeats),
        "trained": trained_quality(quick),
        "exactness": exactness(pipe, 10),
        "torch_threads": torch.get_num_threads(),
    }
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    return results


def report(results: dict) -> None:
    h = results["hook_overhead"]
    print("Hook overhead per backbone call (computed step)")
    print(f"  stored-output backbone {h['plain_us']:.1f} us, through the hook {h['hooked_us']:.1f} us: "
          f"+{h['added_us']:.1f} us per call; one real backbone call {h['backbone_call_us']:.0f} us "
          f"(+{100 * h['added_us'] / h['backbone_call_us']:.2f}%)")
    print("\nSpeed-up vs ideal (tiny FLUX, transformer-dominated, 1 thread)")
    print(f"  {'steps':>5} {'cacher':<9} {'settings':<22} {'computed':>8} {'base s':>7} {'smashed s':>9} "
          f"{'speedup':>7} {'ideal':>6} {'of ideal':>8}")
    for r in results["speedups"]:
        settings = ", ".join(f"{k}={v}" for k, v in r["settings"].items()) or "defaults"
        print(f"  {r['steps']:>5} {r['cacher']:<9} {settings:<22} {r['computed']:>8} {r['base_s']:>7.3f} "
              f"{r['smashed_s']:>9.3f} {r['speedup']:>7.2f} {r['ideal']:>6.2f} {r['of_ideal']:>8.3f}")
    report_trained(results["trained"])
    print("\nEvery step computed reproduces the uncached output")
    for r in results["exactness"]:
        print(f"  {r['cacher']:<18} {r['settings']}: {'identical' if r['identical'] else 'DIFFERS'}")


def report_trained(t: dict) -> None:
    print(f"\nQuality on the trained pipeline ({t['steps']} steps, {t['generations']} generations per case, wall = "
          f"denoising, each generation's fastest of {t['rounds']} rounds; untreated {t['base_wall_s']:.2f} s, "
          f"caption match {t['base']['caption_match']:.0%}; untreated with other seeds: PSNR "
          f"{t['other_seed']['psnr_db']:.1f} dB, SSIM {t['other_seed']['ssim']:.3f})")
    print(f"  {'family':<50} {'setting':<24} {'runs':>5} {'attn':>5} {'mlp':>5} {'speedup':>7} {'PSNR dB':>8} "
          f"{'SSIM':>6} {'caption':>7}")
    for family in t["families"]:
        if "error" in family:
            print(f"  {family['label']:<50} did not run: {family['error']}")
        for r in family["rows"]:
            if "error" in r:
                print(f"  {family['label']:<50} {r['setting']:<24} did not run: {r['error']}")
                continue
            print(f"  {family['label']:<50} {r['setting']:<24} {r['calls']:>5.1f} {r['attention_share']:>5.0%} "
                  f"{r['mlp_share']:>5.0%} {r['speedup']:>7.2f} {r['psnr_db']:>8.1f} {r['ssim']:>6.3f} "
                  f"{r['caption_match']:>7.0%}")
    steps = t["steps"]
    print(f"\nQuality at matched work: PSNR dB / SSIM (speed-up, block work in steps of {steps}) of the best setting "
          f"that runs at most 1/x of the untreated block work ('-': none)")
    print(f"  {'family':<50} " + " ".join(f"{f'{x:g}x':>28}" for x in t["targets"]))
    for family in t["families"]:
        cells = []
        for x in t["targets"]:
            row = family["work_matched"][str(x)]
            cells.append(f"{'-':>28}" if row is None else
                         f"{row['psnr_db']:.1f} / {row['ssim']:.3f} ({row['speedup']:.2f}x, {row['work'] * steps:.1f})"
                         .rjust(28))
        print(f"  {family['label']:<50} " + " ".join(cells))
    print(f"\nBest of ours vs best diffusers hook at matched work, timed together ({t['paired_rounds']} alternating "
          f"rounds with the untreated pipeline)")
    for entry in t["paired"]:
        if "ours" not in entry:
            print(f"  {entry['target']:g}x: no pair")
            continue
        sides = [f"{side}: {e['family']} {e['setting']} {e['psnr_db']:.1f} dB ({e['speedup']:.2f}x, work "
                 f"{e['work'] * steps:.1f})" for side, e in (("ours", entry["ours"]), ("hooks", entry["hooks"]))]
        print(f"  {entry['target']:g}x: {'; '.join(sides)}: {entry['margin_db']:+.1f} dB, ours' wall "
              f"{entry['wall_ratio']:.2f}x the hook's")
    print("\nFor comparison, by measured speed (follows timing noise): PSNR dB / SSIM (speed-up) of the best measured "
          "setting at least that fast (5 % slack; '-': none)")
    print(f"  {'family':<50} " + " ".join(f"{f'{x:g}x':>22}" for x in t["targets"]))
    best = {str(x): {True: None, False: None} for x in t["targets"]}
    for family in t["families"]:
        cells = []
        for x in t["targets"]:
            row = family["matched"][str(x)]
            if row is None:
                cells.append(f"{'-':>22}")
                continue
            cells.append(f"{row['psnr_db']:.1f} / {row['ssim']:.3f} ({row['speedup']:.2f}x)".rjust(22))
            slot = best[str(x)]
            if slot[family["ours"]] is None or row["psnr_db"] > slot[family["ours"]][1]["psnr_db"]:
                slot[family["ours"]] = (family["label"], row)
        print(f"  {family['label']:<50} " + " ".join(cells))
    print("\nBest of ours vs best diffusers hook at each speed-up (PSNR dB, the setting's own speed-up)")

    def text(entry):
        if entry is None:
            return "none reaches it"
        label, row = entry
        return f"{label} {row['setting']} {row['psnr_db']:.1f} ({row['speedup']:.2f}x)"

    for x in t["targets"]:
        ours, peer = best[str(x)][True], best[str(x)][False]
        margin = f" ({ours[1]['psnr_db'] - peer[1]['psnr_db']:+.1f} dB)" if ours and peer else ""
        print(f"  {x:g}x: ours: {text(ours)}; hooks: {text(peer)}{margin}")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
