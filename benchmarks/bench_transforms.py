"""The prompt-padding pruner, the image-to-image denoise enhancer and ZipAR decoding, each against the untreated
model in the same run.

Tables:
  1. filler_trim: a tiny FLUX pipeline at 256 px (256 image tokens) with short prompts; the text tokens every
     transformer call receives (measured on the transformer's input), the T5 tokens of the longest prompt, and the
     wall time of a whole generation (text encoding included) against the default padding to 512 tokens;
  2. img2img_denoise: the cost of refinement per image: denoiser calls of the generation and of the refinement
     passes (counted on the denoiser), their extra calls per image and the wall-time ratio, on FLUX and Stable
     Diffusion at several strengths, two images per call;
  3. zipar: a tiny Janus model with the full-size 24 x 24 image token grid; forward passes of the language model
     (counted on it) against the schedule's own count W + (H - 1) x window, wall time against the model's own
     token-by-token decoding, and whether the token grid is valid (every token a codebook entry, the grid decodes
     to an image); at a window of 24 ZipAR must reproduce the model's own tokens, and its wall time there is the
     reference for the schedule's effect alone ("vs w=24").

Wall times are medians over rounds that run every case once, so that drifting machine load falls on all alike.
Run `python benchmarks/bench_transforms.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/transforms.json.
"""

from __future__ import annotations

import copy
import json
import math
import pathlib
import statistics
import sys

import numpy as np
import torch

from benchmarks.timing import interleaved_rounds
from tests.tiny_models import (
    PROMPTS,
    janus_prompt_ids,
    make_generator,
    t5_tokenizer,
    tiny_flux_pipeline,
    tiny_janus_model,
    tiny_sd_pipeline,
)
from velka_pro import SmashConfig
from velka_pro.smash import smash

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "transforms.json"


def timed_rounds(calls, repeats: int) -> list[float]:
    """Median wall time of each call; every round runs each call once."""
    return [statistics.median(samples) for samples in interleaved_rounds(calls, repeats)]


class Counter:
    """Forward pre-hook counting calls of a module, and the size of dim 1 of a keyword input when named."""

    def __init__(self, module, keyword=None):
        self.calls, self.sizes, self._keyword = 0, [], keyword
        self.handle = module.register_forward_pre_hook(self._count, with_kwargs=True)

    def _count(self, module, args, kwargs):
        self.calls += 1
        if self._keyword:
            self.sizes.append(kwargs[self._keyword].shape[1])

    def remove(self):
        self.handle.remove()


def psnr(a, b) -> float:
    mse = float(np.mean((np.asarray(a, dtype=np.float64) - np.asarray(b, dtype=np.float64)) ** 2))
    return math.inf if mse == 0 else -10 * math.log10(mse)


# --------------------------------------------------------------------------------------------------------------
# filler_trim


def flux_256():
    return tiny_flux_pipeline(num_layers=1, num_single_layers=2, num_attention_heads=4, attention_head_dim=32,
                              sample_size=256)


def bench_filler_trim(steps: int, repeats: int) -> list[dict]:
    pipe = flux_256()
    cases = [("untreated (pads to 512)", None)] + [(f"filler_trim min {n}", n) for n in (64, 32)]
    models = []
    for _, minimum in cases:
        if minimum is None:
            models.append(pipe)
            continue
        config = SmashConfig()
        config.add_tokenizer(t5_tokenizer())
        config["pruner"] = "filler_trim"
        config["filler_trim_min_sequence_length"] = minimum
        models.append(smash(copy.deepcopy(pipe), config))

    def generate(model, seed=0):
        return model(list(PROMPTS[:2]), num_inference_steps=steps, generator=make_generator(seed),
                     output_type="np").images

    counters = [Counter(getattr(m, "model", m).transformer, "encoder_hidden_states") for m in models]
    images = [generate(m) for m in models]
    text_tokens = [c.sizes[0] for c in counters]
    for c in counters:
        c.remove()
    walls = timed_rounds([lambda m=m: generate(m) for m in models], repeats)
    longest = max(len(pipe.tokenizer_2.encode(p)) for p in PROMPTS[:2])
    rows = []
    for (name, _), tokens, wall, image in zip(cases, text_tokens, walls, images):
        rows.append({"case": name, "steps": steps, "text_tokens": tokens, "prompt_t5_tokens": longest,
                     "padding_tokens_saved": text_tokens[0] - tokens, "wall_s": wall, "speedup": walls[0] / wall,
                     "psnr_vs_untreated_db": psnr(image, images[0])})
    return rows


# --------------------------------------------------------------------------------------------------------------
# img2img_denoise


def bench_img2img(steps: int, repeats: int) -> list[dict]:
    families = [("FLUX", flux_256, "transformer", {}), ("SD", lambda: tiny_sd_pipeline(scheduler="ddim"), "unet",
                                                         {"guidance_scale": 7.5})]
    rows = []
    for family, build, backbone, options in families:
        pipe = build()
        strengths = [0.02, 0.1, 0.3]
        models = [pipe]
        for strength in strengths:
            config = SmashConfig()
            config["enhancer"] = "img2img_denoise"
            config["img2img_denoise_strength"] = strength
            models.append(smash(copy.deepcopy(pipe), config))

        def generate(model):
            return model(PROMPTS[0], num_inference_steps=steps, generator=make_generator(0), output_type="np",
                         num_images_per_prompt=2, **options).images

        counts = []
        for model in models:
            counter = Counter(getattr(getattr(model, "model", model), backbone))
            generate(model)
            counter.remove()
            counts.append(counter.calls)
        walls = timed_rounds([lambda m=m: generate(m) for m in models], repeats)
        for strength, calls, wall in zip(strengths, counts[1:], walls[1:]):
            rows.append({"pipeline": family, "steps": steps, "strength": strength, "images": 2,
                         "base_calls": counts[0], "calls": calls, "extra_calls_per_image": (calls - counts[0]) / 2,
                         "base_s": walls[0], "treated_s": wall, "time_ratio": wall / walls[0],
                         "extra_s_per_image": (wall - walls[0]) / 2})
    return rows


# --------------------------------------------------------------------------------------------------------------
# zipar


def bench_zipar(windows: list[int], repeats: int) -> list[dict]:
    model = tiny_janus_model()
    ids, mask = janus_prompt_ids((6,))
    height, width = model.model.vqmodel.quantize.quant_state_dims
    codebook = model.config.vq_config.num_embeddings
    zipar_model = copy.deepcopy(model)
    config = SmashConfig()
    config["decoder"] = "zipar"
    smash(zipar_model, config)
    generator = zipar_model.zipar_helper

    def decode(m):
        return m.generate(ids, attention_mask=mask, generation_mode="image")

    def counted(m):
        counter = Counter(m.model.language_model)
        tokens = decode(m)
        counter.remove()
        return tokens, counter.calls

    plain_tokens, plain_passes = counted(model)
    measured = []
    for window in windows:
        generator.window_size = window
        tokens, passes = counted(zipar_model)
        images = zipar_model.decode_image_tokens(tokens)
        valid = bool(tokens.shape == (1, height * width) and int(tokens.min()) >= 0 and int(tokens.max()) < codebook
                     and torch.isfinite(images).all())
        measured.append((window, tokens, passes, valid))

    def at_window(window):
        def call():
            generator.window_size = window
            decode(zipar_model)
        return call

    walls = timed_rounds([lambda: decode(model)] + [at_window(w) for w, *_ in measured], repeats)
    rows = [{"case": "token by token (model's own)", "window": None, "passes": plain_passes,
             "schedule": height * width, "pass_share": 1.0, "wall_s": walls[0], "speedup": 1.0, "ideal": 1.0,
             "of_ideal": 1.0, "valid": True, "equals_own": True}]
    for (window, tokens, passes, valid), wall in zip(measured, walls[1:]):
        schedule = width + (height - 1) * min(window, width)
        ideal = plain_passes / passes
        rows.append({"case": f"zipar window {window}", "window": window, "passes": passes, "schedule": schedule,
                     "pass_share": passes / plain_passes, "wall_s": wall, "speedup": walls[0] / wall, "ideal": ideal,
                     "of_ideal": walls[0] / wall / ideal, "valid": valid,
                     "equals_own": bool(torch.equal(tokens, plain_tokens)),
                     "agreement": float((tokens == plain_tokens).float().mean())})
    # The same decoder at a full-row window decodes token by token: against it the schedule alone is measured.
    full = next((r for r in rows[1:] if r["window"] >= width), None)
    for r in rows[1:]:
        r["speedup_vs_full_window"] = full["wall_s"] / r["wall_s"] if full else None
    return rows


# --------------------------------------------------------------------------------------------------------------


def run(quick: bool = False) -> dict:
    torch.set_num_threads(1)
    repeats = 1 if quick else 3
    steps = 8 if quick else 28
    windows = [1, 8, 24] if quick else [1, 2, 4, 8, 16, 24]
    results = {"torch_threads": torch.get_num_threads(), "repeats": repeats,
               "filler_trim": bench_filler_trim(steps, repeats), "img2img_denoise": bench_img2img(steps, repeats),
               "zipar": bench_zipar(windows, repeats)}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    return results


def report(results: dict) -> None:
    print(f"filler_trim: tiny FLUX 256 px, two short prompts, whole generation (median of {results['repeats']}, "
          f"{results['torch_threads']} thread)")
    print(f"  {'case':<24} {'steps':>5} {'text tok':>8} {'prompt tok':>10} {'saved':>5} {'wall s':>7} "
          f"{'speedup':>7} {'PSNR dB':>7}")
    for r in results["filler_trim"]:
        print(f"  {r['case']:<24} {r['steps']:>5} {r['text_tokens']:>8} {r['prompt_t5_tokens']:>10} "
              f"{r['padding_tokens_saved']:>5} {r['wall_s']:>7.3f} {r['speedup']:>7.2f} "
              f"{r['psnr_vs_untreated_db']:>7.1f}")

    print("\nimg2img_denoise: cost of refinement, two images per call")
    print(f"  {'pipeline':<8} {'steps':>5} {'strength':>8} {'base calls':>10} {'calls':>5} {'extra/img':>9} "
          f"{'base s':>7} {'treated s':>9} {'ratio':>6} {'extra s/img':>11}")
    for r in results["img2img_denoise"]:
        print(f"  {r['pipeline']:<8} {r['steps']:>5} {r['strength']:>8g} {r['base_calls']:>10} {r['calls']:>5} "
              f"{r['extra_calls_per_image']:>9g} {r['base_s']:>7.3f} {r['treated_s']:>9.3f} {r['time_ratio']:>6.2f} "
              f"{r['extra_s_per_image']:>11.3f}")

    print("\nzipar: tiny Janus, 24 x 24 image tokens")
    print(f"  {'case':<28} {'passes':>6} {'schedule':>8} {'share':>6} {'wall s':>7} {'speedup':>7} {'ideal':>6} "
          f"{'of ideal':>8} {'vs w=24':>7} {'valid':>5} {'= own':>5}")
    for r in results["zipar"]:
        versus = r.get("speedup_vs_full_window")
        print(f"  {r['case']:<28} {r['passes']:>6} {r['schedule']:>8} {r['pass_share']:>6.3f} {r['wall_s']:>7.3f} "
              f"{r['speedup']:>7.2f} {r['ideal']:>6.2f} {r['of_ideal']:>8.2f} "
              f"{'' if versus is None else f'{versus:.2f}':>7} {str(r['valid']):>5} {str(r['equals_own']):>5}")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
