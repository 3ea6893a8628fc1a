"""Demo: the road of one request on the tiny FLUX pipeline trained on coloured shapes, then on a tiny Wan
text-to-video pipeline.

The FLUX pipeline generates four ways from the same captions and seeds: untreated, smashed with the cacher "auto"
(speed factor 0.5), with the resampler "ascendo", and with both. The table shows wall time, transformer calls that
ran, image tokens processed and PSNR against the untreated images, then how many images show their caption's colour.
The Wan pipeline (random weights) generates a short video untreated and with "ascendo" and "bottleneck", with the
same table. examples/output/demo.png shows the images, one row per treatment and one column per caption, then a
strip of frames of each video.
"""

from __future__ import annotations

import copy
import math
import pathlib
import statistics
import time

import numpy as np
import torch
from PIL import Image

from tests.tiny_data import dominant_colour
from tests.tiny_models import TRAINED_FLUX_TEXT_TOKENS, make_generator, tiny_wan_pipeline, trained_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule
from velka_pro.smash import smash

NUM_STEPS = 28
PROMPTS = (
    "a red circle on a white background",
    "a blue square on a black background",
    "a yellow triangle on a grey background",
    "a green cross on a white background",
    "a purple triangle on a black background",
    "a orange circle on a grey background",
)
ZOOM = 2  # the 64 px images are drawn twice as large
OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "demo.png"
SETTINGS = {
    "base": {},
    "auto": {"cacher": "auto", "auto_speed_factor": 0.5},
    "ascendo": {"resampler": "ascendo"},
    "auto + ascendo": {"cacher": "auto", "auto_speed_factor": 0.5, "resampler": "ascendo"},
}
VIDEO_PROMPT = "a lighthouse on a rocky coast at sunset"
VIDEO_CALL = dict(height=128, width=128, num_frames=17, max_sequence_length=16)  # latent 5 x 16 x 16
VIDEO_SETTINGS = {"base": {}, "ascendo": {"resampler": "ascendo"}, "bottleneck": {"resampler": "bottleneck"}}
STRIP_FRAMES = 8


class Work:
    """Counts the transformer's computed calls and the tokens they process."""

    def __init__(self, transformer, layer="x_embedder"):
        self.calls = self.tokens = 0
        # The input layer runs only when the transformer really computes (a cached step skips it).
        getattr(transformer, layer).register_forward_pre_hook(self._count)

    def _count(self, module, args):
        self.calls += 1
        x = args[0]
        # Packed image tokens, or a video latent in 1 x 2 x 2 patches.
        self.tokens += x.shape[1] if x.dim() == 3 else x.shape[2] * x.shape[3] * x.shape[4] // 4


def generate(model) -> torch.Tensor:
    """One image per caption, seeded by its position: (captions, channels, height, width) in [0, 1]."""
    images = [model(prompt, num_inference_steps=NUM_STEPS, output_type="pt", generator=make_generator(i),
                    max_sequence_length=TRAINED_FLUX_TEXT_TOKENS).images[0] for i, prompt in enumerate(PROMPTS)]
    return torch.stack(images).float()


def generate_video(model, output_type="latent") -> torch.Tensor:
    """The final latent, or with output_type="pt" the video as (frames, channels, height, width) in [0, 1]."""
    frames = model(VIDEO_PROMPT, num_inference_steps=NUM_STEPS, output_type=output_type, generator=make_generator(0),
                   **VIDEO_CALL).frames
    return frames[0].float()


def smashed(pipe, settings: dict):
    model = copy.deepcopy(pipe)
    if settings:
        config = SmashConfig()
        for key, value in settings.items():
            config[key] = value
        model = smash(model, config)
    return model


def timed(model, generate, layer="x_embedder"):
    """A warm-up run, then the median of three: (wall time, output, computed transformer calls, tokens)."""
    generate(model)
    work = Work(model.transformer, layer)
    times = []
    for _ in range(3):
        work.calls = work.tokens = 0
        start = time.perf_counter()
        out = generate(model)
        times.append(time.perf_counter() - start)
    return statistics.median(times), out, work.calls, work.tokens


def print_table(rows, outputs, unit) -> None:
    base_time, base_tokens = rows[0][1], rows[0][3]
    print(f"\n{'':<16}{'wall s':>8}{'speed-up':>10}{'transformer runs':>18}{unit:>9}{'token share':>13}"
          f"{'PSNR dB':>9}")
    for name, wall, calls, tokens in rows:
        print(f"{name:<16}{wall:>8.2f}{base_time / wall:>10.2f}{calls:>18d}{tokens:>9d}{tokens / base_tokens:>13.2f}"
              f"{psnr(outputs[name], outputs['base']):>9.1f}")


def plan_summary(plan) -> str:
    """Runs of equal scale factors, e.g. "0.5 x 11, 1 x 17"."""
    runs = []
    for value in plan:
        if runs and runs[-1][0] == value:
            runs[-1][1] += 1
        else:
            runs.append([value, 1])
    return ", ".join(f"{value:g} x {count}" for value, count in runs)


def psnr(image: torch.Tensor, reference: torch.Tensor) -> float:
    mse = torch.mean((image - reference) ** 2).item()
    return math.inf if mse == 0 else 10 * math.log10(1.0 / mse)


def main() -> None:
    torch.set_num_threads(1)
    pipe = trained_flux_pipeline()
    model_name, scheduler_name = type(pipe).__name__, type(pipe.scheduler).__name__
    print(f"Automatic cache plans for {model_name} / {scheduler_name}, {NUM_STEPS} steps ('#' computed):")
    for speed_factor in (0.3, 0.5, 0.7):
        plan = AutoSchedule(model_name=model_name, scheduler_name=scheduler_name, speed_factor=speed_factor)
        plan.reset(NUM_STEPS)
        print(f"  speed {speed_factor:.1f}: {''.join('#' if f else '.' for f in plan.schedule)}  "
              f"{sum(plan.schedule):2d}/{NUM_STEPS} computed")

    rows, images = [], {}
    for name, settings in SETTINGS.items():
        wall, images[name], calls, tokens = timed(smashed(pipe, settings), generate)
        rows.append((name, wall, calls, tokens))
    print_table(rows, images, "tokens")
    matches = {name: sum(dominant_colour(image) == prompt.split()[1] for image, prompt in zip(images[name], PROMPTS))
               for name in SETTINGS}
    print("Images in their caption's colour: " + ", ".join(f"{name} {n} of {len(PROMPTS)}" for name, n in
                                                           matches.items()))

    # A video family: Wan text-to-video with classifier-free guidance (two transformer runs per step). The tiny
    # video autoencoder costs more than its tiny transformer, so the denoising is timed alone (output_type="latent")
    # and every video is decoded once afterwards.
    video_pipe = tiny_wan_pipeline(num_layers=2, num_attention_heads=4, attention_head_dim=32)
    print(f"\n{type(video_pipe).__name__}: {VIDEO_CALL['num_frames']} frames of {VIDEO_CALL['height']} x "
          f"{VIDEO_CALL['width']} px, {NUM_STEPS} steps, denoising timed")
    video_rows, videos = [], {}
    for name, settings in VIDEO_SETTINGS.items():
        model = smashed(video_pipe, settings)
        wall, _, calls, tokens = timed(model, generate_video, "patch_embedding")
        video_rows.append((name, wall, calls, tokens))
        videos[name] = generate_video(model, output_type="pt")
        if settings:
            print(f"  {name}: stage plan {plan_summary(model.resampling_helper.stage_plan.schedule)}")
    print_table(video_rows, videos, "tokens")

    # One row of images per treatment; below, a strip of evenly spaced frames of each video, one video per row.
    picked = torch.linspace(0, VIDEO_CALL["num_frames"] - 1, STRIP_FRAMES).round().long()
    canvas = [torch.cat(list(torch.nn.functional.interpolate(images[name], scale_factor=ZOOM)), dim=2)
              for name in SETTINGS]
    canvas += [torch.cat(list(videos[name][picked]), dim=2) for name in VIDEO_SETTINGS]
    width = max(t.shape[2] for t in canvas)
    picture = torch.cat([torch.nn.functional.pad(t, (0, width - t.shape[2])) for t in canvas], dim=1)
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray((picture.clamp(0, 1).permute(1, 2, 0).numpy() * 255).astype(np.uint8)).save(OUTPUT)
    print(f"\nImages (rows: {', '.join(SETTINGS)}; columns: the captions), then {STRIP_FRAMES} frames of each video "
          f"(rows: {', '.join(VIDEO_SETTINGS)}): {OUTPUT}")


if __name__ == "__main__":
    main()
