"""Small data sets made in memory, seeded: coloured shapes with captions, and short texts.

Images are drawn with numpy: one filled shape (circle, square, triangle, cross) of one colour on a plain
background, at a random position and size. The caption names the colour, the shape and the background, so a model
trained on them can be checked for following its captions (`dominant_colour`).
"""

from __future__ import annotations

import numpy as np
import torch

__all__ = [
    "COLOURS",
    "BACKGROUNDS",
    "SHAPES",
    "shape_sample",
    "ShapesDataset",
    "TEXTS",
    "TextDataset",
    "hf_text_dataset",
    "dominant_colour",
]

COLOURS = {
    "red": (220, 30, 30),
    "green": (30, 180, 40),
    "blue": (30, 60, 220),
    "yellow": (235, 215, 30),
    "purple": (140, 40, 170),
    "orange": (240, 130, 20),
}
BACKGROUNDS = {
    "white": (245, 245, 245),
    "black": (15, 15, 15),
    "grey": (128, 128, 128),
}
SHAPES = ("circle", "square", "triangle", "cross")


def _mask(shape: str, size: int, cx: float, cy: float, r: float) -> np.ndarray:
    y, x = np.mgrid[0:size, 0:size].astype(np.float64) + 0.5
    dx, dy = x - cx, y - cy
    if shape == "circle":
        return dx * dx + dy * dy <= r * r
    if shape == "square":
        return (np.abs(dx) <= r * 0.85) & (np.abs(dy) <= r * 0.85)
    if shape == "triangle":
        # Upward triangle: inside the base line and both slanted sides.
        top, base = cy - r, cy + r * 0.8
        half_width = (y - top) / (base - top) * r
        return (y >= top) & (y <= base) & (np.abs(dx) <= half_width)
    if shape == "cross":
        arm = r * 0.32
        return ((np.abs(dx) <= arm) & (np.abs(dy) <= r)) | ((np.abs(dy) <= arm) & (np.abs(dx) <= r))
    raise ValueError(f"Unknown shape: {shape}")


def shape_sample(index: int, size: int = 64, seed: int = 0) -> tuple[str, np.ndarray, dict]:
    """The sample `index` of the stream seeded by `seed`: (caption, uint8 image (size, size, 3), labels)."""
    rng = np.random.default_rng([seed, index])
    colour = list(COLOURS)[int(rng.integers(len(COLOURS)))]
    shape = SHAPES[int(rng.integers(len(SHAPES)))]
    background = list(BACKGROUNDS)[int(rng.integers(len(BACKGROUNDS)))]
    r = size * rng.uniform(0.2, 0.32)
    cx, cy = rng.uniform(r, size - r, size=2)
    image = np.empty((size, size, 3), dtype=np.uint8)
    image[:] = BACKGROUNDS[background]
    image[_mask(shape, size, cx, cy, r)] = COLOURS[colour]
    caption = f"a {colour} {shape} on a {background} background"
    return caption, image, {"colour": colour, "shape": shape, "background": background}


class ShapesDataset(torch.utils.data.Dataset):
    """`n` seeded shape images with captions; an item is (caption, image tensor (3, size, size) in [-1, 1])."""

    def __init__(self, n: int, size: int = 64, seed: int = 0):
        if n < 0 or size < 8:
            raise ValueError("`n` must be at least 0 and `size` at least 8.")
        self.n, self.size, self.seed = n, size, seed

    def __len__(self) -> int:
        return self.n

    def __getitem__(self, index: int):
        if not 0 <= index < self.n:
            raise IndexError(index)
        caption, image, _ = shape_sample(index, self.size, self.seed)
        tensor = torch.from_numpy(image).permute(2, 0, 1).float() / 127.5 - 1.0
        return caption, tensor

    def labels(self, index: int) -> dict:
        return shape_sample(index, self.size, self.seed)[2]


def dominant_colour(image: np.ndarray | torch.Tensor) -> str:
    """The caption colour nearest to the mean of the pixels that are far from every background colour."""
    if isinstance(image, torch.Tensor):
        array = image.detach().float().cpu()
        if array.ndim == 3 and array.shape[0] == 3:
            array = array.permute(1, 2, 0)
        if array.min() < 0:
            array = (array + 1.0) * 127.5
        elif array.max() <= 1.0:
            array = array * 255.0
        image = array.numpy()
    pixels = np.asarray(image, dtype=np.float64).reshape(-1, 3)
    backgrounds = np.array(list(BACKGROUNDS.values()), dtype=np.float64)
    distance = np.linalg.norm(pixels[:, None, :] - backgrounds[None], axis=-1).min(axis=1)
    foreground = pixels[distance > 60.0]
    if len(foreground) == 0:
        foreground = pixels
    mean = foreground.mean(axis=0)
    names = list(COLOURS)
    colours = np.array([COLOURS[name] for name in names], dtype=np.float64)
    return names[int(np.linalg.norm(colours - mean, axis=1).argmin())]


TEXTS = (
    "The quick brown fox jumps over the lazy dog.",
    "A small model learns to write short sentences.",
    "Cats sleep most of the day and play at night.",
    "The river runs down the hill to the quiet sea.",
    "She opened the window and the cold air came in.",
    "Bread is made of flour, water, salt and yeast.",
    "The train left the station at seven in the morning.",
    "Stars are far away and their light is very old.",
    "He painted the fence white and the door green.",
    "Rain fell on the roof all night long.",
    "The children built a castle out of sand.",
    "A good book can keep you awake until dawn.",
)


class TextDataset(torch.utils.data.Dataset):
    """Short sentences, `n` of them cycling through `TEXTS` from an offset drawn from `seed`; an item is a str."""

    def __init__(self, n: int, seed: int = 0):
        if n < 0:
            raise ValueError("`n` must be at least 0.")
        self.n = n
        self.offset = int(np.random.default_rng(seed).integers(len(TEXTS)))

    def __len__(self) -> int:
        return self.n

    def __getitem__(self, index: int) -> str:
        if not 0 <= index < self.n:
            raise IndexError(index)
        return TEXTS[(self.offset + index) % len(TEXTS)]


def hf_text_dataset(n: int, seed: int = 0):
    """The texts of `TextDataset(n, seed)` as a `datasets.Dataset` with one column "text"."""
    from datasets import Dataset

    texts = TextDataset(n, seed)
    return Dataset.from_dict({"text": [texts[i] for i in range(n)]})
