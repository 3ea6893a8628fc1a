"""The trained tiny FLUX pipeline loads from the repository, offline, and draws what its captions ask for."""

import numpy as np
import pytest
import torch

from tests.tiny_data import BACKGROUNDS, COLOURS, SHAPES, dominant_colour
from tests.tiny_models import (
    TRAINED_FLUX_DIR,
    TRAINED_FLUX_SIZE,
    TRAINED_FLUX_TEXT_TOKENS,
    make_generator,
    trained_flux_pipeline,
)

STEPS = 20


@pytest.fixture(scope="module")
def pipe():
    return trained_flux_pipeline()


def _generate(pipe, caption: str, seed: int) -> torch.Tensor:
    return pipe(caption, num_inference_steps=STEPS, generator=make_generator(seed), output_type="pt",
                max_sequence_length=TRAINED_FLUX_TEXT_TOKENS).images[0]


def test_weights_are_small_safetensors_loaded_as_float32(pipe):
    files = list(TRAINED_FLUX_DIR.rglob("*.safetensors"))
    assert {f.parent.name for f in files} == {"transformer", "vae", "text_encoder", "text_encoder_2"}
    assert sum(f.stat().st_size for f in files) < 8 * 2**20
    assert not list(TRAINED_FLUX_DIR.rglob("*.bin")) and not list(TRAINED_FLUX_DIR.rglob("*.pt"))
    for name, component in pipe.components.items():
        if isinstance(component, torch.nn.Module):
            assert {p.dtype for p in component.parameters()} == {torch.float32}, name
            assert not component.training, name
    image = _generate(pipe, "a red circle on a white background", 0)
    assert image.shape == (3, TRAINED_FLUX_SIZE, TRAINED_FLUX_SIZE)
    # Loading twice gives the same model: nothing is drawn at random while loading.
    again = trained_flux_pipeline()
    assert torch.equal(_generate(again, "a red circle on a white background", 0), image)


def test_images_show_the_colour_of_their_caption(pipe):
    # Every colour with two seeds, shapes and backgrounds cycling.
    backgrounds = list(BACKGROUNDS)
    cases = [(f"a {colour} {SHAPES[(i + seed) % len(SHAPES)]} on a {backgrounds[(i + 2 * seed) % 3]} background",
              100 * seed + i) for seed in range(2) for i, colour in enumerate(COLOURS)]
    results = []
    for caption, seed in cases:
        image = _generate(pipe, caption, seed)
        results.append((caption, dominant_colour(image)))
    misses = [(caption, got) for caption, got in results if got != caption.split()[1]]
    assert len(misses) <= 2, misses


def test_a_shape_stands_on_the_captioned_background(pipe):
    # The background colour fills the border; the shape covers a share of the image like the training shapes.
    for i, (background, rgb) in enumerate(BACKGROUNDS.items()):
        image = (_generate(pipe, f"a green square on a {background} background", i) * 255).permute(1, 2, 0).numpy()
        border = np.concatenate([image[0], image[-1], image[:, 0], image[:, -1]])
        assert np.abs(np.median(border, axis=0) - rgb).max() < 40, background
        foreground = np.linalg.norm(image - np.array(rgb), axis=-1) > 60
        assert 0.05 < foreground.mean() < 0.5, background
