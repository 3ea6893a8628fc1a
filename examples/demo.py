"""Demo: the road of one request on the tiny FLUX pipeline trained on coloured shapes.

The same pipeline generates four ways from the same captions and seeds: untreated, smashed with the cacher "auto"
(speed factor 0.5), with the resampler "ascendo", and with both. The table shows wall time, transformer calls that
ran, image tokens processed, PSNR against the untreated images and how many images show their caption's colour;
examples/output/demo.png shows the images, one row per treatment, one column per caption.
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
from tests.tiny_models import TRAINED_FLUX_TEXT_TOKENS, make_generator, trained_flux_pipeline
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
ZOOM = 3  # the 64 px images are drawn 3x larger
OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "demo.png"
SETTINGS = {
    "base": {},
    "auto": {"cacher": "auto", "auto_speed_factor": 0.5},
    "ascendo": {"resampler": "ascendo"},
    "auto + ascendo": {"cacher": "auto", "auto_speed_factor": 0.5, "resampler": "ascendo"},
}


class Work:
    """Counts the transformer's computed calls and the image tokens they process."""

    def __init__(self, transformer):
        self.calls = self.tokens = 0
        # The input projection runs only when the transformer really computes (a cached step skips it).
        transformer.x_embedder.register_forward_pre_hook(self._count)

    def _count(self, module, args):
        self.calls += 1
        self.tokens += args[0].shape[1]


def generate(model) -> torch.Tensor:
    images = [model(prompt, num_inference_steps=NUM_STEPS, output_type="pt", generator=make_generator(i),
                    max_sequence_length=TRAINED_FLUX_TEXT_TOKENS).images[0] for i, prompt in enumerate(PROMPTS)]
    return torch.stack(images).float()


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
        model = copy.deepcopy(pipe)
        if settings:
            config = SmashConfig()
            for key, value in settings.items():
                config[key] = value
            model = smash(model, config)
        generate(model)  # warm-up
        work = Work(model.transformer)
        times = []
        for _ in range(3):
            work.calls = work.tokens = 0
            start = time.perf_counter()
            images[name] = generate(model)
            times.append(time.perf_counter() - start)
        rows.append((name, statistics.median(times), work.calls, work.tokens))

    base_time, base_tokens = rows[0][1], rows[0][3]
    print(f"\n{'':<16}{'wall s':>8}{'speed-up':>10}{'transformer runs':>18}{'tokens':>9}{'token share':>13}"
          f"{'PSNR dB':>9}{'caption colour':>16}")
    for name, wall, calls, tokens in rows:
        matches = sum(dominant_colour(image) == prompt.split()[1] for image, prompt in zip(images[name], PROMPTS))
        print(f"{name:<16}{wall:>8.2f}{base_time / wall:>10.2f}{calls:>18d}{tokens:>9d}{tokens / base_tokens:>13.2f}"
              f"{psnr(images[name], images['base']):>9.1f}{f'{matches} of {len(PROMPTS)}':>16}")

    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    grid = torch.cat([torch.cat(list(images[name]), dim=2) for name in SETTINGS], dim=1)
    pixels = (grid.clamp(0, 1).permute(1, 2, 0).numpy() * 255).round().astype(np.uint8)
    Image.fromarray(pixels.repeat(ZOOM, axis=0).repeat(ZOOM, axis=1)).save(OUTPUT)
    print(f"\nImages (rows: {', '.join(SETTINGS)}; columns: the captions above): {OUTPUT}")


if __name__ == "__main__":
    main()
