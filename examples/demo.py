"""Demo: caching and resampling on the tiny pipelines of tests/tiny_models.py, each where it pays off.

1. The tiny FLUX pipeline trained here on coloured shapes (64 px, 64 image tokens) generates six captions five ways:
   untreated, with the cacher "auto" (speed factor 0.5), with the resamplers "ascendo" and "bottleneck", and with
   "auto" and "ascendo" together. The table shows wall time, transformer runs per generation, image tokens as a
   share of the untreated run's, PSNR against the untreated images (next to the untreated pipeline with other
   seeds: the level of another valid sample) and how many images show their caption's colour.
2. One transformer call timed at full and at half scale, on that model and at 512 px: at 64 tokens a call costs
   nearly as much at a quarter of the tokens, so the resamplers' gain shows only where attention dominates.
3. Timing only, random weights: FLUX at 512 px (1024 image tokens) untreated, with "ascendo", "bottleneck" and
   "auto" + "ascendo"; Wan text-to-video at 256 px, 17 frames (1280 latent patches) untreated, with "ascendo" and
   "bottleneck". No trained video model exists here, so the video's frames are noise and are not drawn.

Every wall time is the denoising call (output_type="latent"): a warm-up run, then each generation's fastest of three
interleaved rounds (every round runs every treatment once, so drifting machine load falls on all alike).
examples/output/demo.png shows the trained model's images: one row per treatment, one column per caption.

Run `python examples/demo.py [--quick] [--output PATH]`; --quick generates two captions in one round and the
random-weight tables at 10 steps.
"""

from __future__ import annotations

import logging


def _not_torchvision_fallback(record: logging.LogRecord) -> bool:
    # diffusers imports transformers' image processor classes at import time; without torchvision, transformers
    # falls back to their PIL versions and says so once per class. The demo uses no image processor.
    return "requires torchvision (not installed); falling back" not in record.getMessage()


logging.getLogger("transformers.utils.import_utils").addFilter(_not_torchvision_fallback)

import argparse  # noqa: E402
import copy  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from PIL import Image, ImageDraw, ImageFont  # noqa: E402

from benchmarks import bench_resampling, bench_resampling_families, quality  # noqa: E402
from benchmarks.bench_resampling_families import Probe  # noqa: E402
from benchmarks.timing import fastest_passes  # noqa: E402
from tests.tiny_models import TRAINED_FLUX_SIZE, trained_flux_pipeline  # noqa: E402
from velka_pro import SmashConfig  # noqa: E402
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule  # noqa: E402
from velka_pro.smash import smash  # noqa: E402

STEPS = 28
QUICK_STEPS = 10  # the random-weight tables with --quick
ROUNDS = 3
CAPTIONS = (
    "a red circle on a white background",
    "a blue square on a black background",
    "a yellow triangle on a grey background",
    "a green cross on a white background",
    "a purple triangle on a black background",
    "a orange circle on a grey background",
)
OTHER_SEEDS = 50  # the untreated pipeline with seed + 50: another sample of each caption
AUTO = {"cacher": "auto", "auto_speed_factor": 0.5}
IMAGE_SETTINGS = {
    "untreated": {},
    "auto": AUTO,
    "ascendo": {"resampler": "ascendo"},
    "bottleneck": {"resampler": "bottleneck"},
    "auto + ascendo": {**AUTO, "resampler": "ascendo"},
}
LARGE_SETTINGS = {name: IMAGE_SETTINGS[name] for name in ("untreated", "ascendo", "bottleneck", "auto + ascendo")}
VIDEO_SETTINGS = {name: IMAGE_SETTINGS[name] for name in ("untreated", "ascendo", "bottleneck")}
ZOOM = 2  # the 64 px images are drawn twice as large
GAP, LABEL_WIDTH, HEADER = 4, 120, 40  # pixels between tiles, of the row labels and of the caption header
OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "demo.png"


def smashed(pipe, settings: dict):
    """A treated copy of `pipe`: the settings are SmashConfig keys, as a user sets them."""
    model = copy.deepcopy(pipe)
    if not settings:
        return model
    config = SmashConfig()
    for key, value in settings.items():
        config[key] = value
    return smash(model, config)


def measure(pipe, settings: dict, jobs: list, input_layer: str, rounds: int) -> dict:
    """Per treatment: the outputs of a warm-up pass of `jobs` (`job(model)` runs one generation), the transformer's
    computed calls and image tokens per generation in that pass (counted on its input layer, which a cache-served
    step skips and which sees the latent at the stage's size) and the stage plan; then the wall time of a pass, the
    sum of each job's fastest run in `rounds` interleaved rounds."""
    models = {name: smashed(pipe, values) for name, values in settings.items()}
    rows = {}
    for name, model in models.items():
        probe = Probe(getattr(model.transformer, input_layer))
        outputs = [job(model) for job in jobs]
        probe.remove()
        helper = getattr(model, "resampling_helper", None)
        rows[name] = {"outputs": outputs, "calls": probe.calls / len(jobs), "tokens": probe.tokens / len(jobs),
                      "plan": bench_resampling.plan_summary(helper.stage_plan.schedule) if helper else "-"}
    for row, wall in zip(rows.values(), fastest_passes(list(models.values()), jobs, rounds)):
        row["wall_s"] = wall
    base = rows["untreated"]
    for row in rows.values():
        row["speedup"] = base["wall_s"] / row["wall_s"]
        row["token_share"] = row["tokens"] / base["tokens"]
    return rows


def print_table(rows: dict, steps: int, extra: dict | None = None, marked=()) -> None:
    """The timing columns, then `extra` columns ({header: (width, row -> text)}); the speed-ups of the `marked`
    rows carry a "*" that a note below the table explains."""
    extra = extra or {}
    print(f"  {'':<16}{'stage plan':<16}{'runs':>6}{'token share':>13}{'wall s':>8}{'speed-up':>10} "
          + "".join(f"{header:>{width}}" for header, (width, _) in extra.items()))
    for name, row in rows.items():
        print(f"  {name:<16}{row['plan']:<16}{row['calls']:>3.0f}/{steps:<2}{row['token_share']:>13.2f}"
              f"{row['wall_s']:>8.2f}{row['speedup']:>9.2f}x{'*' if name in marked else ' '}"
              + "".join(f"{cell(row):>{width}}" for width, cell in extra.values()))


def cache_plans(pipe, steps: int) -> None:
    model_name, scheduler_name = type(pipe).__name__, type(pipe.scheduler).__name__
    print(f"Automatic cache plans for {model_name} / {scheduler_name}, {steps} steps ('#' computed):")
    for speed_factor in (0.3, 0.5, 0.7):
        plan = AutoSchedule(model_name=model_name, scheduler_name=scheduler_name, speed_factor=speed_factor)
        plan.reset(steps)
        print(f"  speed {speed_factor:.1f}: {''.join('#' if f else '.' for f in plan.schedule)}  "
              f"{sum(plan.schedule):2d}/{steps} computed")


def trained_table(pipe, captions: tuple, rounds: int) -> dict:
    jobs = [lambda model, c=c, s=s: quality.generate_latent(model, c, s) for s, c in enumerate(captions)]
    print(f"\n{type(pipe).__name__} trained on coloured shapes: {TRAINED_FLUX_SIZE} px, "
          f"{(TRAINED_FLUX_SIZE // 8) ** 2} image tokens, {quality.STEPS} steps, {len(captions)} captions")
    rows = measure(pipe, IMAGE_SETTINGS, jobs, "x_embedder", rounds)
    base = rows["untreated"]
    for row in rows.values():
        row["images"] = quality.decode(pipe, torch.cat(row.pop("outputs")))
        row["psnr_db"] = quality.psnr(row["images"], base["images"])
        row["caption_colour"] = round(quality.caption_match(row["images"], list(captions)) * len(captions))
    print_table(rows, quality.STEPS, {
        "PSNR dB": (9, lambda row: "-" if row is base else f"{row['psnr_db']:.1f}"),
        "caption colour": (16, lambda row: f"{row['caption_colour']} of {len(captions)}"),
    }, marked=("ascendo", "bottleneck"))
    other = quality.decode(pipe, torch.cat([quality.generate_latent(pipe, c, s + OTHER_SEEDS)
                                            for s, c in enumerate(captions)]))
    print(f"  PSNR against the untreated images; the untreated pipeline with other seeds scores "
          f"{quality.psnr(other, base['images']):.1f} dB. The cacher keeps the\n"
          "  untreated sample; a resampler draws its own low-resolution start and re-noises at each stage change, "
          "so its\n  images are other samples of their captions, as valid.")
    return rows


def why_not_at_64_px(pipe, large) -> dict:
    """One transformer call at full and half scale on both models: what a resampled step saves at each size."""
    small = bench_resampling.call_costs(
        pipe, lambda p: quality.generate_latent(p, CAPTIONS[0], 0, steps=1), scales=(1.0, 0.5))
    big = bench_resampling.call_costs(large, scales=(1.0, 0.5))
    print(f"  * The resamplers gain little at 64 px: a call of this transformer takes {small[0]['call_ms']:.1f} ms at "
          f"{small[0]['tokens']} image tokens and {small[1]['call_ms']:.1f} ms at\n    {small[1]['tokens']} "
          f"({small[1]['cost_share']:.2f} of the time for {small[1]['token_share']:.2f} of the tokens): its text "
          "tokens, modulation and the Python around the call cost\n    the same at every size. At 512 px attention "
          f"dominates ({big[0]['call_ms']:.0f} ms at {big[0]['tokens']} tokens, {big[1]['call_ms']:.0f} ms at "
          f"{big[1]['tokens']}: {big[1]['cost_share']:.2f}); there they\n    pay off (below).")
    return {"trained": small, "large": big}


def large_table(pipe, steps: int, rounds: int) -> dict:
    print(f"\nTiming only, random weights: FluxPipeline at {bench_resampling.SIZE} px, "
          f"{bench_resampling.FULL_TOKENS} image tokens, {steps} steps")
    rows = measure(pipe, LARGE_SETTINGS, [lambda model: bench_resampling.generate(model, steps)], "x_embedder",
                   rounds)
    print_table(rows, steps, {"ideal": (8, lambda row: f"{1 / row['token_share']:.2f}x")})
    return rows


def video_table(steps: int, rounds: int) -> dict:
    family = bench_resampling_families.families()["WanPipeline"]
    pipe = family.build()
    call = bench_resampling_families.VIDEO
    rows = measure(pipe, VIDEO_SETTINGS, [lambda model: family.generate(model, steps)], family.input_layer, rounds)
    base = rows["untreated"]
    print(f"\nTiming only, random weights: {type(pipe).__name__} at {call['height']} px, {call['num_frames']} frames "
          f"({base['tokens'] / base['calls']:.0f} latent patches), {steps} steps, no guidance")
    print_table(rows, steps, {"ideal": (8, lambda row: f"{1 / row['token_share']:.2f}x")})
    print("  No video model is trained here: the frames of this random-weight model are noise, so the picture "
          "shows none.")
    return rows


def picture(rows: dict, captions: tuple, path: pathlib.Path) -> None:
    """One row of images per treatment, labelled, under a header naming each column's caption."""
    size, gap, label_width, header = TRAINED_FLUX_SIZE * ZOOM, GAP, LABEL_WIDTH, HEADER
    font = ImageFont.load_default(size=13)
    width, height = label_width + (size + gap) * len(captions) - gap, header + (size + gap) * len(rows) - gap
    image = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(image)
    for column, caption in enumerate(captions):
        words = caption.split()  # "a red circle on a white background"
        draw.text((label_width + column * (size + gap) + 4, 2), f"{words[1]} {words[2]}\non {words[5]}",
                  fill="black", font=font)
    for row_index, (name, row) in enumerate(rows.items()):
        top = header + row_index * (size + gap)
        draw.text((6, top + size // 2 - 8), name, fill="black", font=font)
        for column, tile in enumerate(F.interpolate(row["images"], scale_factor=ZOOM)):
            pixels = (tile.clamp(0, 1).permute(1, 2, 0).numpy() * 255).round().astype(np.uint8)
            left = label_width + column * (size + gap)
            image.paste(Image.fromarray(pixels), (left, top))
            draw.rectangle([left - 1, top - 1, left + size, top + size], outline=(180, 180, 180))
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)


def main(argv: list[str] | None = None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two captions, one round, random-weight tables at "
                        f"{QUICK_STEPS} steps")
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT, help="the PNG to write")
    args = parser.parse_args(argv)
    captions, rounds, steps = (CAPTIONS[:2], 1, QUICK_STEPS) if args.quick else (CAPTIONS, ROUNDS, STEPS)
    torch.set_num_threads(1)
    print(f"Wall times: the denoising call (no decoding) on one thread, after a warm-up run the fastest of {rounds} "
          f"interleaved round{'s' * (rounds > 1)}.\nruns: the transformer calls computed per generation; token share: "
          "the image tokens they processed, against the\nuntreated run's.\n")
    pipe = trained_flux_pipeline()
    cache_plans(pipe, quality.STEPS)
    trained = trained_table(pipe, captions, rounds)
    large = bench_resampling.bench_pipeline()
    results = {"trained": trained, "call_costs": why_not_at_64_px(pipe, large),
               "large": large_table(large, steps, rounds), "video": video_table(steps, rounds)}
    picture(trained, captions, args.output)
    print(f"\nImages (rows: {', '.join(trained)}; columns: the captions): {args.output}")
    return results


if __name__ == "__main__":
    main(sys.argv[1:])
