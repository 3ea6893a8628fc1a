"""Caching on a tiny FLUX pipeline sized so that its transformer dominates a denoising step.

Tables (one run, side by side):
  1. hook overhead per backbone call: a computed call through the cache helper's hook vs a plain call;
  2. speed-up vs ideal: for each cacher setting, computed steps / steps, wall-time ratio base / smashed, and that
     ratio divided by the ideal steps / computed steps;
  3. fidelity at equal compute: every cache mode under one periodic plan, and the installed diffusers cache hooks
     at settings that compute a similar share of the work; max abs error and PSNR of the final latent vs the
     uncached run;
  4. exactness: a plan that computes every step reproduces the uncached output bit for bit, for every cacher that
     has such a setting ("adaptive" decides per step and has none).

Run `python benchmarks/bench_caching.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/caching.json.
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


def timed(model, steps: int, repeats: int) -> tuple[float, torch.Tensor]:
    generate(model, steps)  # warm-up
    times, out = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        out = generate(model, steps)
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def psnr(a: torch.Tensor, b: torch.Tensor) -> float:
    mse = torch.mean((a.double() - b.double()) ** 2).item()
    peak = b.double().abs().max().item()
    return math.inf if mse == 0 else 10 * math.log10(peak**2 / mse)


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
        base_time, base_out = timed(pipe, steps, repeats)
        for cacher, kw in settings:
            model = smashed_copy(pipe, cacher, **kw)
            counter = CallCounter(model.transformer)
            generate(model, steps)
            computed = counter.calls
            counter.remove()
            wall, out = timed(model, steps, repeats)
            ratio = base_time / wall
            ideal = steps / computed
            rows.append({"steps": steps, "cacher": cacher, "settings": kw, "computed": computed,
                         "base_s": base_time, "smashed_s": wall, "speedup": ratio, "ideal": ideal,
                         "of_ideal": ratio / ideal, "psnr_db": psnr(out, base_out)})
    return rows


def fidelity(pipe, steps: int) -> list[dict]:
    base = generate(pipe, steps)
    rows = []
    for mode in ("default", "taylor", "ab", "bdf", "midpoint"):
        model = smashed_copy(pipe, "periodic", cache_interval=3, start_step=2, cache_mode=mode)
        counter = CallCounter(model.transformer)
        out = generate(model, steps)
        rows.append({"method": f"periodic interval 3, mode {mode}", "backbone_calls": counter.calls,
                     "max_abs_err": (out - base).abs().max().item(), "psnr_db": psnr(out, base)})
    rows += diffusers_peers(pipe, steps, base)
    return rows


def diffusers_peers(pipe, steps: int, base: torch.Tensor) -> list[dict]:
    """diffusers' own cache hooks, on copies of the same pipeline. They skip work inside the transformer, so their
    work is counted in attention computations (query projections that run)."""
    from diffusers.hooks import FirstBlockCacheConfig, PyramidAttentionBroadcastConfig, TaylorSeerCacheConfig

    peers = [
        ("diffusers TaylorSeer, interval 3", TaylorSeerCacheConfig(cache_interval=3, disable_cache_before_step=2,
                                                                   taylor_factors_dtype=torch.float32)),
        ("diffusers first-block cache, threshold 0.5", FirstBlockCacheConfig(threshold=0.5)),
        ("diffusers pyramid broadcast, spatial 3",
         PyramidAttentionBroadcastConfig(spatial_attention_block_skip_range=3,
                                         spatial_attention_timestep_skip_range=(-1, 1001),
                                         current_timestep_callback=lambda: 0)),
    ]
    rows = []
    for name, config in peers:
        model = copy.deepcopy(pipe)
        blocks = list(model.transformer.transformer_blocks) + list(model.transformer.single_transformer_blocks)
        calls = [0]
        handles = [b.attn.to_q.register_forward_pre_hook(lambda *_: calls.__setitem__(0, calls[0] + 1))
                   for b in blocks]
        try:
            if isinstance(config, PyramidAttentionBroadcastConfig):
                config.current_timestep_callback = lambda: model._current_timestep
            model.transformer.enable_cache(config)
            out = generate(model, steps)
        except Exception as exc:  # a peer that does not run on this pipeline is reported, not fatal
            rows.append({"method": name, "error": f"{type(exc).__name__}: {exc}"})
            continue
        finally:
            for h in handles:
                h.remove()
        rows.append({"method": name, "attention_share": calls[0] / (len(blocks) * steps),
                     "max_abs_err": (out - base).abs().max().item(), "psnr_db": psnr(out, base)})
    return rows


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
        "fidelity": fidelity(pipe, 28),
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
          f"{'speedup':>7} {'ideal':>6} {'of ideal':>8} {'PSNR dB':>8}")
    for r in results["speedups"]:
        settings = ", ".join(f"{k}={v}" for k, v in r["settings"].items()) or "defaults"
        print(f"  {r['steps']:>5} {r['cacher']:<9} {settings:<22} {r['computed']:>8} {r['base_s']:>7.3f} "
              f"{r['smashed_s']:>9.3f} {r['speedup']:>7.2f} {r['ideal']:>6.2f} {r['of_ideal']:>8.3f} "
              f"{r['psnr_db']:>8.1f}")
    print("\nFidelity at equal compute (28 steps; final latent vs uncached)")
    for r in results["fidelity"]:
        if "error" in r:
            print(f"  {r['method']:<44} did not run: {r['error']}")
            continue
        work = (f"backbone runs {r['backbone_calls']}/28" if "backbone_calls" in r
                else f"attention runs {r['attention_share']:.0%}")
        print(f"  {r['method']:<44} {work:<20} max abs err {r['max_abs_err']:.4f}  PSNR {r['psnr_db']:.1f} dB")
    print("\nEvery step computed reproduces the uncached output")
    for r in results["exactness"]:
        print(f"  {r['cacher']:<18} {r['settings']}: {'identical' if r['identical'] else 'DIFFERS'}")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
