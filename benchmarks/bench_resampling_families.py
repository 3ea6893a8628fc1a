"""Resampling on the tiny Qwen image, HiDream, Wan (text- and image-to-video) and HunyuanVideo pipelines, each sized
so that attention over about a thousand latent tokens dominates a transformer call.

Tables (one run, side by side):
  1. tokens vs ideal: for each family and resampler (defaults, 28 steps), the tokens the transformer processed
     (counted on its input layer, which sees the arguments as rewritten for the current resolution) as a share of
     the full-resolution run, the theoretical share of the stage plan (mean of scale_factor**2 over the steps), the
     wall-time ratio base / resampled and that ratio divided by the token-cost ideal 1 / token share, for the whole
     pipeline call and for its denoising loop (from the first transformer call on: without the text and image
     encoding that runs once per call whatever the plan);
  2. hook overhead per call: the transformer calls and scheduler steps of a real generation replayed against a
     backbone that returns a stored output and against the scheduler's own step, straight and through the hooks
     of a plan at scale 1.0 everywhere (the hooks pass through, the output is the untreated pipeline's) and, for
     the transformer, of a resampled plan at its full-resolution stage (the helper rewrites every call);
  3. Wan image-to-video: the cost of one image condition at each stage size (the helper encodes the image once
     per reduced stage, inside the denoising loop).

Wall times are medians of the denoising call (output_type="latent") over rounds that run every model once, so that
drifting machine load falls on all alike. Classifier-free guidance is off, so every step is one transformer call.
Run `python benchmarks/bench_resampling_families.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/resampling_families.json.
"""

from __future__ import annotations

import copy
import json
import math
import pathlib
import statistics
import sys
import time

import torch

from tests.tiny_models import (
    make_generator,
    reference_image,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_qwen_image_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)
from velka_pro import SmashConfig
from velka_pro.smash import smash

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "resampling_families.json"
PROMPT = "a lighthouse on a rocky coast at sunset"
STEPS = 28
CASES = [("ascendo", {}), ("bottleneck", {})]
FULL_PLAN = ("ascendo", {"downsampling_fraction": 0.0})  # scale 1.0 everywhere
LARGE = dict(num_attention_heads=4, attention_head_dim=32)
VIDEO = dict(height=256, width=256, num_frames=17, max_sequence_length=16, guidance_scale=1.0)


class Family:
    """A benchmark pipeline, its call and the transformer's input layer (whose input holds the tokens)."""

    def __init__(self, build, call, input_layer, image=None):
        self.build, self.call, self.input_layer, self.image = build, call, input_layer, image

    def tokens(self, helper, scale_factor) -> int:
        """Tokens of a call at `scale_factor`, from the helper's latent grid: packed tokens, or 2 x 2 patches."""
        grid = helper._get_latent_shape(scale_factor)
        return math.prod(grid) if self.input_layer == "img_in" else math.prod(grid) // 4

    def generate(self, model, steps, seed=0):
        args = (self.image,) if self.image is not None else ()
        with torch.no_grad():
            return model(*args, prompt=PROMPT, num_inference_steps=steps, generator=make_generator(seed),
                         output_type="latent", **self.call)[0]


def families() -> dict[str, Family]:
    return {
        # 512 x 512 px: 32 x 32 = 1024 packed tokens.
        "QwenImagePipeline": Family(lambda: tiny_qwen_image_pipeline(num_layers=2, sample_size=512, **LARGE),
                                    dict(height=512, width=512, true_cfg_scale=1.0), "img_in"),
        # 512 x 512 px: a 64 x 64 latent in 32 x 32 = 1024 patches.
        "HiDreamImagePipeline": Family(
            lambda: tiny_hidream_pipeline(num_layers=1, num_single_layers=2, sample_size=512, **LARGE),
            dict(height=512, width=512, guidance_scale=1.0, max_sequence_length=16), "x_embedder"),
        # 256 x 256 px, 17 frames: a 5 x 32 x 32 latent in 5 x 16 x 16 = 1280 patches.
        "WanPipeline": Family(lambda: tiny_wan_pipeline(num_layers=2, **LARGE), VIDEO, "patch_embedding"),
        "WanImageToVideoPipeline": Family(lambda: tiny_wan_i2v_pipeline(num_layers=2, **LARGE), VIDEO,
                                          "patch_embedding", image=reference_image(256, 256)),
        "HunyuanVideoPipeline": Family(
            lambda: tiny_hunyuan_video_pipeline(num_layers=1, num_single_layers=2, **LARGE),
            {k: v for k, v in VIDEO.items() if k != "guidance_scale"}, "x_embedder"),
    }


def token_count(x: torch.Tensor) -> int:
    """Tokens of an input-layer input: packed (batch, tokens, features), or a latent in 2 x 2 (x 1 frame) patches."""
    return x.shape[1] if x.dim() == 3 else math.prod(x.shape[2:]) // 4


class Probe:
    """Forward pre-hook on the input layer: calls and summed tokens."""

    def __init__(self, module):
        self.calls = self.tokens = 0
        self.handle = module.register_forward_pre_hook(self._count)

    def _count(self, module, args):
        self.calls += 1
        self.tokens += token_count(args[0])

    def remove(self):
        self.handle.remove()


def smashed_copy(pipe, resampler: str, settings: dict):
    config = SmashConfig()
    config["resampler"] = resampler
    for key, value in settings.items():
        config[f"{resampler}_{key}"] = value
    return smash(copy.deepcopy(pipe), config)


def plan_summary(plan: list[float]) -> str:
    """Runs of equal scale factors, e.g. "0.5x11 1x17"."""
    runs = []
    for value in plan:
        if runs and runs[-1][0] == value:
            runs[-1][1] += 1
        else:
            runs.append([value, 1])
    return " ".join(f"{v:g}x{n}" for v, n in runs)


class LoopClock:
    """The time of the first transformer call of a generation: the denoising loop runs from there to the end."""

    def __init__(self, transformer):
        self.first = None
        self.handle = transformer.register_forward_pre_hook(self._mark)

    def _mark(self, module, args):
        if self.first is None:
            self.first = time.perf_counter()

    def remove(self):
        self.handle.remove()


def measure(family: Family, models, repeats: int) -> list[dict]:
    """A warm-up run of each model under a probe (calls, tokens, final shape), then interleaved timed rounds of the
    whole call and of its denoising loop (first transformer call to the end of the call)."""
    runs = []
    for model in models:
        probe = Probe(getattr(model.transformer, family.input_layer))
        latent = family.generate(model, STEPS)
        runs.append({"probe": probe, "calls": probe.calls, "tokens": probe.tokens, "shape": tuple(latent.shape)})
    times = [([], []) for _ in models]
    clocks = [LoopClock(model.transformer) for model in models]
    for _ in range(repeats):
        for model, clock, (calls, loops) in zip(models, clocks, times):
            clock.first = None
            start = time.perf_counter()
            family.generate(model, STEPS)
            end = time.perf_counter()
            calls.append(end - start)
            loops.append(end - clock.first)
    for run_, clock, (calls, loops) in zip(runs, clocks, times):
        clock.remove()
        probe = run_.pop("probe")
        probe.remove()
        run_["wall_s"], run_["loop_s"] = statistics.median(calls), statistics.median(loops)
        run_["runs_repeat"] = probe.calls == run_["calls"] * (1 + repeats)
    return runs


def speed_rows(name: str, family: Family, pipe, repeats: int) -> list[dict]:
    models = [smashed_copy(pipe, resampler, settings) for resampler, settings in CASES]
    base, *runs = measure(family, [pipe, *models], repeats)
    assert base["calls"] == STEPS
    rows = []
    for model, m, (resampler, settings) in zip(models, runs, CASES):
        helper = model.resampling_helper
        plan = list(helper.stage_plan.schedule)
        planned = sum(family.tokens(helper.loop_bridge, s) for s in plan)
        share = m["tokens"] / base["tokens"]
        speedup = base["wall_s"] / m["wall_s"]
        loop_speedup = base["loop_s"] / m["loop_s"]
        rows.append({"family": name, "case": resampler + " defaults", "plan": plan_summary(plan),
                     "tokens": m["tokens"], "base_tokens": base["tokens"], "token_share": share,
                     "theory_share": sum(s**2 for s in plan) / len(plan), "tokens_match_plan": m["tokens"] == planned, "ideal": 1 / share, "base_s": base["wall_s"], "treated_s": m["wall_s"],
                     "speedup": speedup, "of_ideal": speedup * share, "base_loop_s": base["loop_s"],
                     "treated_loop_s": m["loop_s"], "loop_speedup": loop_speedup, "loop_of_ideal": loop_speedup * share,
                     "same_shape": m["shape"] == base["shape"],
                     "calls": m["calls"], "runs_repeat": m["runs_repeat"]})
    return rows


def hook_overhead(name: str, family: Family, pipe, repeats: int) -> dict:
    """Per-call cost of the resampler's hooks, against a backbone that returns a stored output.

    The transformer calls and scheduler steps of a real generation are recorded. The backbone calls are replayed
    straight against the stored output and through the hook of (a) a plan at scale 1.0 everywhere, where the hook
    passes through, and (b) a resampled plan at the steps of its full-resolution stage, where the helper rewrites
    every call; the scheduler steps are replayed against the scheduler's own step, straight and through the hook of
    (a). The differences are the hooks' own cost per call.
    """
    calls, steps_args = [], []
    handle = pipe.transformer.register_forward_pre_hook(lambda m, a, k: calls.append(dict(k)), with_kwargs=True)
    original_step = pipe.scheduler.step

    def recording_step(*args, **kwargs):
        steps_args.append((args, kwargs))
        return original_step(*args, **kwargs)

    pipe.scheduler.step = recording_step
    try:
        family.generate(pipe, STEPS)
    finally:
        handle.remove()
        del pipe.scheduler.step
    with torch.no_grad():
        output = pipe.transformer(**calls[-1])

    def stored(*args, **kwargs):
        return output

    def with_stored_backbone(resampler, settings):
        """A treated copy after one real generation, its backbone hook re-installed over the stored output."""
        model = smashed_copy(pipe, resampler, settings)
        family.generate(model, STEPS)
        helper = model.resampling_helper
        helper.disable()
        model.transformer.forward = stored
        helper.enable()
        return model

    full = with_stored_backbone(*FULL_PLAN)
    resampled = with_stored_backbone(*CASES[0])
    plan = resampled.resampling_helper.stage_plan.schedule
    full_stage = [i for i in range(1, STEPS) if plan[i] == 1.0]

    # The hooks act only inside a call of their pipeline: the replays run as if inside one.
    full.resampling_helper._active_calls = resampled.resampling_helper._active_calls = 1

    def replay_backbone(model, fn, indices) -> float:
        helper = model.resampling_helper
        start = time.perf_counter()
        for _ in range(repeats):
            for i in indices:
                helper.step = i
                fn(**calls[i])
        return (time.perf_counter() - start) / (repeats * len(indices))

    scheduler = full.scheduler
    plain_step = type(scheduler).step.__get__(scheduler)

    def replay_steps(fn) -> float:
        start = time.perf_counter()
        for _ in range(repeats):
            for i, (args, kwargs) in enumerate(steps_args):
                scheduler._step_index = i
                full.resampling_helper.step = i
                fn(*args, **kwargs)
        return (time.perf_counter() - start) / (repeats * len(steps_args))

    with torch.no_grad():
        everywhere = list(range(STEPS))
        rounds = [(replay_backbone(full, stored, everywhere), replay_backbone(full, full.transformer.forward, everywhere),
                   replay_backbone(resampled, stored, full_stage),
                   replay_backbone(resampled, resampled.transformer.forward, full_stage),
                   replay_steps(plain_step), replay_steps(scheduler.step)) for _ in range(7)]
        real = []
        for _ in range(5):
            start = time.perf_counter()
            pipe.transformer(**calls[-1])
            real.append(time.perf_counter() - start)
    med = [statistics.median(r[k] for r in rounds) * 1e6 for k in range(6)]
    return {"family": name, "stored_us": med[0], "passthrough_us": med[1], "passthrough_added_us": med[1] - med[0],
            "rewrite_added_us": med[3] - med[2], "full_stage_calls": len(full_stage), "step_us": med[4],
            "step_hooked_us": med[5], "step_added_us": med[5] - med[4],
            "transformer_call_us": statistics.median(real) * 1e6}


def encode_costs(name: str, family: Family, pipe, repeats: int) -> list[dict]:
    """Wan image-to-video: the time of one image condition (`prepare_latents`, which encodes the image) at the video
    size of each stage scale. The pipeline builds it once per call at full resolution, before the loop; the helper
    builds one inside the loop for every reduced stage, at that stage's size."""
    helper = smashed_copy(pipe, *CASES[0]).resampling_helper.loop_bridge
    helper.reset(family.image, num_inference_steps=STEPS, **{k: family.call[k] for k in ("height", "width",
                                                                                          "num_frames")})
    rows = []
    for scale in (1.0, 0.5, 0.4):
        frames, height, width = helper._get_video_shape(scale)
        picture = pipe.video_processor.preprocess(family.image, height=height, width=width).to("cpu", torch.float32)
        times = []
        with torch.no_grad():
            for _ in range(repeats):
                start = time.perf_counter()
                pipe.prepare_latents(picture, 1, 16, height, width, frames, torch.float32, "cpu", make_generator())
                times.append(time.perf_counter() - start)
        rows.append({"family": name, "scale": scale, "video": [frames, height, width],
                     "encode_s": statistics.median(times)})
    return rows


def run(quick: bool = False) -> dict:
    torch.set_num_threads(1)
    repeats = 1 if quick else 3
    results = {"torch_threads": torch.get_num_threads(), "steps": STEPS, "repeats": repeats, "resampling": [],
               "overhead": [], "encode": []}
    for name, family in families().items():
        pipe = family.build()
        results["resampling"] += speed_rows(name, family, pipe, repeats)
        results["overhead"].append(hook_overhead(name, family, pipe, 5 if quick else 20))
        if family.image is not None:
            results["encode"] += encode_costs(name, family, pipe, repeats)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    return results


def report(results: dict) -> None:
    print(f"Tokens and speed-up vs ideal ({results['steps']} steps, wall = denoising call, median of "
          f"{results['repeats']}, {results['torch_threads']} thread)")
    print(f"  {'pipeline':<24} {'case':<20} {'stage plan':<18} {'tokens':>7} {'share':>6} {'theory':>6} {'ideal':>6} "
          f"{'base s':>7} {'resamp s':>8} {'speedup':>7} {'of ideal':>8} {'loop speedup':>12} {'of ideal':>8}")
    for r in results["resampling"]:
        print(f"  {r['family']:<24} {r['case']:<20} {r['plan']:<18} {r['tokens']:>7} {r['token_share']:>6.3f} "
              f"{r['theory_share']:>6.3f} {r['ideal']:>6.2f} {r['base_s']:>7.3f} {r['treated_s']:>8.3f} "
              f"{r['speedup']:>7.2f} {r['of_ideal']:>8.3f} {r['loop_speedup']:>12.2f} {r['loop_of_ideal']:>8.3f}")
    print("\nHook overhead per call (us): backbone replayed against a stored output, scheduler against its own step")
    print(f"  {'pipeline':<24} {'stored':>7} {'+ pass-through':>14} {'+ rewrite':>9} {'step':>7} {'+ pass-through':>14} "
          f"{'transformer call':>16}")
    for r in results["overhead"]:
        print(f"  {r['family']:<24} {r['stored_us']:>7.1f} {r['passthrough_added_us']:>14.1f} "
              f"{r['rewrite_added_us']:>9.1f} {r['step_us']:>7.1f} {r['step_added_us']:>14.1f} "
              f"{r['transformer_call_us']:>16.0f}")
    for r in results["encode"]:
        if r["scale"] == 1.0:
            print(f"\n{r['family']}: one image condition (encoding the image) per stage size")
        print(f"  scale {r['scale']:<4g} video {' x '.join(map(str, r['video']))}: {r['encode_s']:.3f} s")
    bad = [r for r in results["resampling"] if not (r["tokens_match_plan"] and r["same_shape"] and r["runs_repeat"]
                                                    and r["calls"] == results["steps"])]
    if bad:
        print("\nNote: some resampled runs did not compute every step at its stage's token count, or ended at another "
              "latent shape: " + ", ".join(f"{r['family']} {r['case']}" for r in bad))


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
