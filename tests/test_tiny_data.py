import numpy as np
import pytest
import torch

from tests.tiny_data import COLOURS, ShapesDataset, TextDataset, dominant_colour, shape_sample


def test_shapes_are_seeded_and_captions_name_their_colour():
    data = ShapesDataset(24, size=32, seed=3)
    again = ShapesDataset(24, size=32, seed=3)
    for i in range(len(data)):
        caption, image = data[i]
        assert caption == again[i][0] and torch.equal(image, again[i][1])
        assert image.shape == (3, 32, 32) and -1.0 <= image.min() and image.max() <= 1.0
        assert caption.split()[1] == data.labels(i)["colour"] == dominant_colour(image)
    assert [data[i][0] for i in range(8)] != [ShapesDataset(8, size=32, seed=4)[i][0] for i in range(8)]


@pytest.mark.parametrize("colour", list(COLOURS))
def test_dominant_colour_of_a_plain_patch(colour):
    image = np.full((16, 16, 3), 245, dtype=np.uint8)
    image[4:12, 4:12] = COLOURS[colour]
    assert dominant_colour(image) == colour


def test_bounds_and_texts():
    with pytest.raises(IndexError):
        ShapesDataset(2)[2]
    with pytest.raises(ValueError):
        ShapesDataset(-1)
    texts = TextDataset(30, seed=1)
    assert len({texts[i] for i in range(len(texts))}) > 5 and all(isinstance(texts[i], str) for i in range(30))
    _, image, labels = shape_sample(0, 16)
    assert image.dtype == np.uint8 and set(labels) == {"colour", "shape", "background"}
