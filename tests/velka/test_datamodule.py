"""The framework's data module, its collate functions and the configuration's loaders."""

import numpy as np
import pytest
import torch
from PIL import Image
from torch.utils.data import Subset

from tests.tiny_data import ShapesDataset, hf_text_dataset
from tests.tiny_models import lm_tokenizer
from velka import SmashConfig
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.data.collate import image_generation_collate, text_generation_collate
from velka.data.velka_datamodule import VelkaDataModule


@pytest.fixture
def shapes():
    return VelkaDataModule.from_datasets(
        (ShapesDataset(10, 16, seed=0), ShapesDataset(3, 16, seed=1), ShapesDataset(2, 16, seed=2)),
        "image_generation_collate",
    )


def test_image_caption_batches(shapes):
    captions, images = next(iter(shapes.val_dataloader(batch_size=2)))
    assert isinstance(captions, list) and captions == [ShapesDataset(3, 16, seed=1)[i][0] for i in range(2)]
    assert images.shape == (2, 3, 16, 16) and images.dtype == torch.float32
    assert [len(b[0]) for b in shapes.val_dataloader()] == [1, 1, 1]  # batch size 1 by default
    assert [len(b[0]) for b in shapes.val_dataloader(batch_size=None)] == [1, 1, 1]
    assert len(shapes.test_dataloader(batch_size=4).dataset) == 2


def test_output_formats_agree():
    item = ShapesDataset(1, 8)[0]
    pil = (item[0], Image.fromarray(((item[1].permute(1, 2, 0) + 1) * 127.5).round().byte().numpy()))
    normalized = image_generation_collate([item, pil])[1]
    assert torch.allclose(normalized[0], normalized[1], atol=1 / 127.5)
    as_float = image_generation_collate([item], output_format="float")[1]
    as_int = image_generation_collate([item], output_format="int")[1]
    assert as_float.min() >= 0 and as_float.max() <= 1 and as_int.dtype == torch.uint8
    assert torch.equal(as_int, ((normalized[:1] + 1) * 127.5).round().byte())
    with pytest.raises(ValueError, match="output format"):
        image_generation_collate([item], output_format="pil")
    with pytest.raises(TypeError, match="caption"):
        image_generation_collate([(3, item[1])])


def test_training_order_follows_the_generator(shapes):
    def order(seed):
        loader = shapes.train_dataloader(batch_size=5, output_format="int", generator=torch.Generator().manual_seed(seed))
        return [c for captions, _ in loader for c in captions]

    assert order(1) == order(1) and order(1) != order(2)
    assert sorted(order(1)) == sorted(ShapesDataset(10, 16)[i][0] for i in range(10))


def test_limit_datasets(shapes):
    shapes.limit_datasets([4, 1, 5])
    assert (len(shapes.train_dataset), len(shapes.val_dataset), len(shapes.test_dataset)) == (4, 1, 2)
    assert isinstance(shapes.train_dataset, Subset)
    for bad in (True, [1, 2], [1, 2, "3"], 1.5):
        with pytest.raises(TypeError):
            shapes.limit_datasets(bad)
    with pytest.raises(ValueError, match="negative"):
        shapes.limit_datasets(-1)
    text = VelkaDataModule.from_datasets((hf_text_dataset(6), hf_text_dataset(2), None), text_generation_collate,
                                         tokenizer=lm_tokenizer())
    text.limit_datasets(3)
    assert text.train_dataset.column_names == ["text"] and len(text.train_dataset) == 3  # still a datasets Dataset
    assert text.test_dataset is None
    with pytest.raises(ValueError, match="no test dataset"):
        text.test_dataloader()


def test_text_batches_are_next_token_pairs():
    tokenizer = lm_tokenizer()
    inputs, labels = text_generation_collate(["a red car", {"text": "The quick brown fox"}], tokenizer)
    assert inputs.shape == labels.shape and torch.equal(inputs[:, 1:], labels[:, :-1])
    inputs, _ = text_generation_collate(["a red car"], tokenizer, max_seq_len=16)
    assert inputs.shape == (1, 16)
    with pytest.raises(ValueError, match="tokenizer"):
        text_generation_collate(["a"], None)


def test_construction_errors():
    with pytest.raises(ValueError, match="three datasets"):
        VelkaDataModule.from_datasets((ShapesDataset(1),), "image_generation_collate")
    with pytest.raises(TypeError, match="tuple or list"):
        VelkaDataModule.from_datasets(ShapesDataset(1), "image_generation_collate")
    with pytest.raises(TypeError, match="name or a callable"):
        VelkaDataModule.from_datasets((None, None, None), 2)
    with pytest.raises(ValueError, match="Unknown collate function"):
        VelkaDataModule.from_datasets((None, None, None), "nope")
    with pytest.raises(TypeError, match="callable"):
        VelkaDataModule(None, None, None, collate_fn="image_generation_collate")
    assert next(iter(VelkaDataModule(None, None, ["a", "b"]).test_dataloader(batch_size=2))) == ["a", "b"]
    with pytest.raises(TypeError, match="dataloader_args"):
        VelkaDataModule(None, None, None, collate_fn=len, dataloader_args=[("batch_size", 2)])


def test_configuration_serves_its_data_module():
    config = SmashConfig(batch_size=2)
    wrapper = SmashConfigPrefixWrapper(config, "any_")
    with pytest.raises(ValueError, match="add_data"):
        wrapper.train_dataloader()
    config.add_tokenizer(lm_tokenizer())
    config.add_data((hf_text_dataset(4), hf_text_dataset(2), hf_text_dataset(2)), collate_fn="text_generation_collate",
                    collate_fn_args={"max_seq_len": 8}, dataloader_args={"batch_size": 2})
    assert isinstance(config.data, VelkaDataModule)
    inputs, labels = next(iter(wrapper.train_dataloader(generator=torch.Generator().manual_seed(0))))
    assert inputs.shape == labels.shape == (2, 8)
    assert wrapper.train_dataloader().dataset.column_names == ["text"]
    assert len(list(wrapper.val_dataloader())) == 1
    module = VelkaDataModule.from_datasets((ShapesDataset(2), None, None), "image_generation_collate")
    config.add_data(module)
    assert config.data is module and wrapper.data is module
    assert np.isclose(next(iter(config.train_dataloader(output_format="float")))[1].max().item(), 1.0, atol=0.1)
