"""Quality measurements on the trained tiny FLUX pipeline, shared by the caching and resampling benchmarks.

A case is a treated copy of the pipeline. Every case generates the same captions with the same seeds; its images
are compared with the untreated pipeline's (PSNR, SSIM) and with their captions (does the dominant colour match?).
Wall time is the denoising call alone (`output_type="latent"`), measured in rounds that run every case once, so
that drifting machine load falls on all alike; the images are decoded outside the timed call.

`python -m benchmarks.quality` redraws the speed / quality plot from the benchmarks' JSON results.
"""

from __future__ import annotations

import colorsys
import json
import math
import pathlib

import torch
import torch.nn.functional as F

from benchmarks.plotting import canvas
from benchmarks.timing import fastest_passes
from tests.tiny_data import dominant_colour
from tests.tiny_models import TRAINED_FLUX_SIZE, TRAINED_FLUX_TEXT_TOKENS, make_generator

ROOT = pathlib.Path(__file__).resolve().parent
PLOT = ROOT.parent / "docs" / "speed_quality.png"
STEPS = 28
# Every colour, shape and background at least once.
CAPTIONS = (
    "a red circle on a white background",
    "a green square on a black background",
    "a blue triangle on a grey background",
    "a yellow cross on a black background",
    "a purple circle on a grey background",
    "a orange square on a white background",
    "a red triangle on a black background",
    "a blue cross on a white background",
)
SEEDS = (0, 1)


def workload(quick: bool = False) -> list[tuple[str, int]]:
    """(caption, seed) pairs of one pass."""
    captions, seeds = (CAPTIONS[:4], SEEDS[:1]) if quick else (CAPTIONS, SEEDS)
    return [(caption, seed) for seed in seeds for caption in captions]


def generate_latent(model, caption: str, seed: int, steps: int = STEPS) -> torch.Tensor:
    return model(caption, num_inference_steps=steps, output_type="latent", generator=make_generator(seed),
                 max_sequence_length=TRAINED_FLUX_TEXT_TOKENS).images


def decode(pipe, latents: torch.Tensor, size: int = TRAINED_FLUX_SIZE) -> torch.Tensor:
    """Packed latents to images (batch, 3, size, size) in [0, 1], as the pipeline decodes them."""
    with torch.no_grad():
        latents = pipe._unpack_latents(latents, size, size, pipe.vae_scale_factor)
        latents = latents / pipe.vae.config.scaling_factor + pipe.vae.config.shift_factor
        image = pipe.vae.decode(latents, return_dict=False)[0]
    return pipe.image_processor.postprocess(image, output_type="pt")


def psnr(image: torch.Tensor, reference: torch.Tensor) -> float:
    """PSNR of images in [0, 1] (peak 1), at most 100 dB (identical images)."""
    mse = torch.mean((image.double() - reference.double()) ** 2).item()
    return 100.0 if mse < 1e-10 else min(-10 * math.log10(mse), 100.0)


def ssim(image: torch.Tensor, reference: torch.Tensor) -> float:
    """Mean SSIM of images (batch, channels, h, w) in [0, 1]: 11 x 11 Gaussian window of sigma 1.5, per channel."""
    x, y = image.double(), reference.double()
    channels = x.shape[1]
    coords = torch.arange(11, dtype=torch.float64) - 5
    g = torch.exp(-(coords**2) / (2 * 1.5**2))
    g = g / g.sum()
    window = (g[:, None] * g[None, :]).expand(channels, 1, 11, 11)

    def blur(t):
        return F.conv2d(t, window, groups=channels)

    mu_x, mu_y = blur(x), blur(y)
    var_x = blur(x * x) - mu_x**2
    var_y = blur(y * y) - mu_y**2
    cov = blur(x * y) - mu_x * mu_y
    c1, c2 = 0.01**2, 0.03**2
    s = ((2 * mu_x * mu_y + c1) * (2 * cov + c2)) / ((mu_x**2 + mu_y**2 + c1) * (var_x + var_y + c2))
    return s.mean().item()


def caption_match(images: torch.Tensor, captions: list[str]) -> float:
    """Share of images whose dominant colour is the caption's colour (its second word)."""
    hits = [dominant_colour(image) == caption.split()[1] for image, caption in zip(images, captions)]
    return sum(hits) / len(hits)


class Work:
    """Counts the transformer's computed calls and the image tokens they process: its input projection runs only
    when it really computes (a cache hook on the transformer itself would count served steps too)."""

    def __init__(self, transformer):
        self.calls = self.tokens = 0
        self.handle = transformer.x_embedder.register_forward_pre_hook(self._count)

    def _count(self, module, args):
        self.calls += 1
        self.tokens += args[0].shape[1]

    def remove(self):
        self.handle.remove()


def first_pass(pipe, model, work: list[tuple[str, int]]) -> dict:
    """One untimed pass (also the warm-up): decoded images and the transformer work per generation."""
    counter = Work(model.transformer)
    latents = torch.cat([generate_latent(model, caption, seed) for caption, seed in work])
    counter.remove()
    return {"images": decode(pipe, latents), "calls": counter.calls / len(work), "tokens": counter.tokens / len(work)}


def timed_rounds(models: list, work: list[tuple[str, int]], rounds: int, alternate: bool = False) -> list[float]:
    """Wall time of one pass per model: the sum over its generations of each one's fastest run in `rounds`
    interleaved rounds (every round runs every model's generations once, in order; with `alternate`, every other
    round in reverse order)."""
    jobs = [lambda model, c=caption, s=seed: generate_latent(model, c, s) for caption, seed in work]
    return fastest_passes(models, jobs, rounds, alternate)


def scores(images: torch.Tensor, base: torch.Tensor, captions: list[str]) -> dict:
    return {"psnr_db": psnr(images, base), "ssim": ssim(images, base), "caption_match": caption_match(images, captions)}


def best_reaching(rows: list[dict], target: float, key: str = "psnr_db", slack: float = 0.05) -> dict | None:
    """The measured row with the highest `key` among those at least `target` fast (`speedup`), allowing `slack`
    (a fraction of the target) for timing noise; None when no row is that fast. No value is interpolated between
    settings: the row's own speed-up goes with it. The choice follows the timing, so it can change between runs."""
    reaching = [row for row in rows if row["speedup"] >= target * (1 - slack)]
    return max(reaching, key=lambda row: row[key], default=None)


def best_within_work(rows: list[dict], target: float, key: str = "psnr_db") -> dict | None:
    """The row with the highest `key` among those whose counted work (`work`: a share of the untreated run's) is at
    most 1 / `target`; None when none does that little. The choice reads counts, not timing, so every run makes the
    same one; ties go to the first row."""
    within = [row for row in rows if row["work"] <= 1 / target + 1e-9]
    return max(within, key=lambda row: row[key], default=None)


# --------------------------------------------------------------------------------------------------------
# The plot: wall speed-up (x) against PSNR vs untreated (y), one polyline per family.

def palette(n: int, first: float, last: float) -> list[tuple[int, int, int]]:
    """`n` distinguishable colours with hues from `first` to `last` (fractions of the circle), two shades."""
    return [tuple(round(255 * c) for c in colorsys.hsv_to_rgb(first + (last - first) * i / max(n - 1, 1), 0.9,
                                                              0.85 if i % 2 else 0.55)) for i in range(n)]


def plot(series: list[dict], path: pathlib.Path = PLOT, size: tuple[int, int] = (1300, 1000),
         title: str = "") -> None:
    """`series`: dicts with "label", "points" [(speed-up, PSNR dB)], "ours" (bool; ours solid in warm and green
    hues, peers dashed with hollow markers in blues) and optional "marker" ("circle", "square", "triangle").
    PSNR above 60 dB (near-identical images) is drawn at the top edge."""
    width, height = size
    left, right, top, bottom = 70, 320, 40, 60
    ours, peers = [s for s in series if s.get("ours")], [s for s in series if not s.get("ours")]
    series = ours + peers
    colours = palette(len(ours), 0.0, 0.4) + palette(len(peers), 0.55, 0.8)
    finite = [(x, y) for s in series for x, y in s["points"] if math.isfinite(y)]
    if not finite:
        return
    x0, x1 = min(1.0, min(x for x, _ in finite)) * 0.95, max(x for x, _ in finite) * 1.05
    y0 = math.floor(min(y for _, y in finite) / 5) * 5
    y1 = min(math.ceil(max(y for _, y in finite) / 5) * 5, 60)

    y_label = "PSNR vs untreated image (dB), higher is better" + (f"   {title}" if title else "")
    image, draw, font, to_px = canvas(size, (left, right, top, bottom), (x0, x1), (y0, y1),
                                      "wall-time speed-up vs untreated (x), right is faster", y_label, ticks=8,
                                      x_format="{:.2f}", grid=True)

    def dashed(a: tuple[float, float], b: tuple[float, float], colour) -> None:
        n = max(int(math.hypot(b[0] - a[0], b[1] - a[1]) / 6), 1)
        for k in range(0, n, 2):
            draw.line([a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n,
                       a[0] + (b[0] - a[0]) * (k + 1) / n, a[1] + (b[1] - a[1]) * (k + 1) / n], fill=colour, width=2)

    def mark(x: float, y: float, marker: str, colour, filled: bool) -> None:
        fill = colour if filled else None
        if marker == "square":
            draw.rectangle([x - 4, y - 4, x + 4, y + 4], outline=colour, fill=fill, width=2)
        elif marker == "triangle":
            draw.polygon([(x, y - 5), (x - 5, y + 4), (x + 5, y + 4)], outline=colour, fill=fill)
        else:
            draw.ellipse([x - 4, y - 4, x + 4, y + 4], outline=colour, fill=fill, width=2)

    for i, s in enumerate(series):
        colour, ours, marker = colours[i], s.get("ours", False), s.get("marker", "circle")
        pixels = [to_px(x, y) for x, y in sorted((x, y) for x, y in s["points"] if math.isfinite(y))]
        for a, b in zip(pixels, pixels[1:]):
            if ours:
                draw.line([a, b], fill=colour, width=2)
            else:
                dashed(a, b, colour)
        for x, y in pixels:
            mark(x, y, marker, colour, ours)
        lx, ly = width - right + 12, top + 4 + 16 * i
        if ours:
            draw.line([lx, ly + 6, lx + 22, ly + 6], fill=colour, width=2)
        else:
            dashed((lx, ly + 6), (lx + 22, ly + 6), colour)
        mark(lx + 11, ly + 6, marker, colour, ours)
        draw.text((lx + 28, ly), s["label"] + ("" if pixels else " (did not run)"), fill=colour, font=font)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)


def series_from_results(caching: dict | None, resampling: dict | None) -> list[dict]:
    series = []
    for family in (caching or {}).get("families", []):
        series.append({"label": family["label"], "ours": family["ours"],
                       "points": [(r["speedup"], r["psnr_db"]) for r in family["rows"] if "error" not in r],
                       "marker": "circle" if family["ours"] else "square"})
    for family in (resampling or {}).get("trained_families", []):
        series.append({"label": family["label"], "ours": True, "marker": "triangle",
                       "points": [(r["speedup"], r["psnr_db"]) for r in family["rows"] if "error" not in r]})
    return series


def plot_results(path: pathlib.Path = PLOT) -> pathlib.Path:
    """Draws the plot from benchmarks/results/caching.json and resampling.json (whichever exist)."""
    loaded = []
    for name in ("caching.json", "resampling.json"):
        file = ROOT / "results" / name
        loaded.append(json.loads(file.read_text()).get("trained") if file.exists() else None)
    plot(series_from_results(*loaded), path,
         title=f"trained tiny FLUX, {TRAINED_FLUX_SIZE} px, {STEPS} steps, same captions and seeds")
    return path


if __name__ == "__main__":
    print(plot_results())
