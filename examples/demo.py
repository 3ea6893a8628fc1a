"""Demo: a tiny FLUX pipeline generates once, then the automatic cache plans for it are printed."""

from __future__ import annotations

import time

from tests.tiny_models import make_generator, tiny_flux_pipeline
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

NUM_STEPS = 28
PROMPT = "a red fox in the snow"


def plan_text(flags: list[int]) -> str:
    return "".join("#" if flag else "." for flag in flags)


def main() -> None:
    pipe = tiny_flux_pipeline()
    start = time.perf_counter()
    latents = pipe(PROMPT, num_inference_steps=NUM_STEPS, output_type="latent", generator=make_generator(0))[0]
    elapsed = time.perf_counter() - start
    print(f"{type(pipe).__name__}: {NUM_STEPS} steps in {elapsed:.2f} s, latent {tuple(latents.shape)}")

    model_name, scheduler_name = type(pipe).__name__, type(pipe.scheduler).__name__
    print(f"\nAutomatic cache plans for {model_name} / {scheduler_name}, {NUM_STEPS} steps ('#' computed, '.' cached):")
    for speed_factor in (0.3, 0.5, 0.7):
        schedule = AutoSchedule(model_name=model_name, scheduler_name=scheduler_name, speed_factor=speed_factor)
        schedule.reset(NUM_STEPS)
        computed = sum(schedule.schedule)
        print(f"  speed {speed_factor:.1f}: {plan_text(schedule.schedule)}  {computed:2d}/{NUM_STEPS} computed")


if __name__ == "__main__":
    main()
