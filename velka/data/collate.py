"""Collate functions of the framework's data modules, by name.

`image_generation_collate` batches (caption, image) items into `(list[str], Tensor)`;
`text_generation_collate` batches texts into next-token pairs `(input_ids[:, :-1], input_ids[:, 1:])`.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import torch

OUTPUT_FORMATS = ("normalized", "float", "int")


def _image_tensor(image: Any) -> torch.Tensor:
    """One image as a float tensor (3, H, W) in [-1, 1]."""
    if isinstance(image, torch.Tensor):
        if image.ndim != 3:
            raise ValueError(f"Expected an image tensor of shape (C, H, W), got shape {tuple(image.shape)}.")
        if image.dtype == torch.uint8:
            return image.float() / 127.5 - 1.0
        if not image.is_floating_point():
            raise ValueError(f"Expected a uint8 or floating-point image tensor, got {image.dtype}.")
        return image.float()
    convert = getattr(image, "convert", None)
    if callable(convert):  # a PIL image
        array = np.asarray(convert("RGB"), dtype=np.uint8)
        return torch.from_numpy(array.copy()).permute(2, 0, 1).float() / 127.5 - 1.0
    raise TypeError(f"Expected an image tensor or a PIL image, got {type(image).__name__}.")


def image_generation_collate(data: list, output_format: str = "normalized") -> tuple[list[str], torch.Tensor]:
    """Batch (caption, image) items into (captions, images).

    Images are PIL images, uint8 tensors (C, H, W) in [0, 255] or float tensors (C, H, W) in [-1, 1];
    all of one size. `output_format`: "normalized" (float32 in [-1, 1]), "float" (float32 in [0, 1])
    or "int" (uint8 in [0, 255]).
    """
    if output_format not in OUTPUT_FORMATS:
        raise ValueError(f"Unknown output format {output_format!r}; expected one of {list(OUTPUT_FORMATS)}.")
    captions, images = [], []
    for item in data:
        caption, image = item
        if not isinstance(caption, str):
            raise TypeError(f"Expected a caption of type str, got {type(caption).__name__}.")
        captions.append(caption)
        images.append(_image_tensor(image))
    batch = torch.stack(images).clamp(-1.0, 1.0)
    if output_format == "float":
        batch = (batch + 1.0) / 2.0
    elif output_format == "int":
        batch = ((batch + 1.0) * 127.5).round().to(torch.uint8)
    return captions, batch


def text_generation_collate(
    data: list, tokenizer: Any, max_seq_len: int | None = None, text_field: str = "text"
) -> tuple[torch.Tensor, torch.Tensor]:
    """Tokenize texts (or records holding `text_field`) into next-token pairs (inputs, labels).

    Sequences are padded to the longest text of the batch, or cut and padded to `max_seq_len` + 1 tokens.
    """
    if tokenizer is None:
        raise ValueError("text_generation_collate needs a tokenizer: add one to the configuration first.")
    texts = [item if isinstance(item, str) else item[text_field] for item in data]
    if max_seq_len is None:
        encoded = tokenizer(texts, padding="longest", return_tensors="pt")
    else:
        encoded = tokenizer(
            texts, padding="max_length", truncation=True, max_length=max_seq_len + 1, return_tensors="pt"
        )
    input_ids = encoded["input_ids"]
    return input_ids[:, :-1], input_ids[:, 1:]


COLLATE_FUNCTIONS: dict[str, Callable] = {
    "image_generation_collate": image_generation_collate,
    "text_generation_collate": text_generation_collate,
}
