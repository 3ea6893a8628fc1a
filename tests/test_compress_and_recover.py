"""Compression and recovery in one `smash`: the framework's "quanto" and "half" quantizers, then each recoverer that
lists them, on tiny models trained here; and a recoverer next to the cacher it lists."""

import copy
import logging

import pytest
import torch
import torch.nn.functional as F
from datasets import Dataset

from tests.compression import (
    denoiser_inputs,
    denoiser_output,
    grammar_sentences,
    perplexity,
    pretrained_causal_lm,
    pretrained_sd_pipeline,
)
from tests.tiny_data import ShapesDataset
from tests.tiny_models import tiny_flux_pipeline
from velka_pro import SmashConfig
from velka_pro.smash import smash


def quanto(bits):
    return {"quantizer": "quanto", "quanto_weight_bits": bits}


def text_recovery(quantizer, name, tokenizer, texts, tmp_path, n_train, num_epochs, learning_rate):
    """The quantizer's keys and the text recoverer `name`, trained on `n_train` of `texts` (batches of 16, AdamW)."""
    config = SmashConfig(batch_size=16, cache_dir=tmp_path)
    config.load_dict({**quantizer, "recoverer": name})
    for key, value in {"optimizer": "AdamW", "training_batch_size": 16, "num_epochs": num_epochs,
                       "learning_rate": learning_rate}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    as_data = lambda t: Dataset.from_dict({"text": t})  # noqa: E731
    splits = (texts[:n_train], texts[n_train:n_train + 32], texts[n_train + 32:n_train + 64])
    config.add_data(tuple(map(as_data, splits)), collate_fn="text_generation_collate")
    return config


@pytest.fixture(scope="module")
def language():
    model, tokenizer = pretrained_causal_lm(hidden_size=32, steps=120)
    texts = grammar_sentences(2000, seed=1000)
    held_out = [s for s in grammar_sentences(400, seed=7) if s not in set(texts)][:128]
    compressed = smash(copy.deepcopy(model), SmashConfig(quanto(2))).model
    return model, tokenizer, texts, held_out, perplexity(compressed, tokenizer, held_out)


@pytest.mark.parametrize("name, learning_rate", [("text_to_text_revo", 1e-3), ("text_to_text_inplace_revo", 1e-3),
                                                 ("text_to_text_lora", 1e-2)])
def test_quanto_and_a_text_recoverer_in_one_smash(language, tmp_path, name, learning_rate):
    from optimum.quanto.nn import QLinear

    base, tokenizer, texts, held_out, compressed = language
    config = text_recovery(quanto(2), name, tokenizer, texts, tmp_path, 256, 3.0, learning_rate)
    model = smash(copy.deepcopy(base), config).model
    assert perplexity(base, tokenizer, held_out) < compressed
    assert perplexity(model, tokenizer, held_out) < compressed
    codes = [m.weight for m in model.modules() if isinstance(m, QLinear)]
    assert len(codes) == 14 and not any(c.requires_grad for c in codes)


def half_and_recovery(name, tokenizer, texts, tmp_path):
    return text_recovery({"quantizer": "half"}, name, tokenizer, texts, tmp_path, 128, 2.0, 3e-3)


@pytest.mark.parametrize("name", ["text_to_text_inplace_revo", "text_to_text_revo"])
def test_half_and_a_recoverer_training_the_models_own_weights_in_one_smash(language, tmp_path, name):
    """The optimiser steps float32 copies of the float16 weights: the held-out perplexity falls below that of "half"
    alone, and every weight comes back float16 and finite."""
    base, tokenizer, texts, held_out, _ = language
    halved = perplexity(smash(copy.deepcopy(base), SmashConfig({"quantizer": "half"})).model, tokenizer, held_out)
    model = smash(copy.deepcopy(base), half_and_recovery(name, tokenizer, texts, tmp_path)).model
    assert perplexity(model, tokenizer, held_out) < halved
    weights = dict(model.named_parameters())
    assert {w.dtype for w in weights.values()} == {torch.float16}
    assert all(torch.isfinite(w).all() for w in weights.values())
    assert not torch.equal(weights["model.norm.weight"], base.model.norm.weight.half())  # trained in place
    assert not any(w.requires_grad for w in weights.values()) and not model.training


def test_a_failed_recovery_after_half_gives_back_the_float32_model(language, tmp_path, monkeypatch):
    from tests.snapshots import differences, snapshot
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    base, tokenizer, texts, _, _ = language
    name = "text_to_text_inplace_revo"
    finetuner = VELKA_PRO_ALGORITHMS[name]().import_algorithm_packages()["Finetuner"]
    finetune = finetuner.finetune

    def trained_then_failed(model, *args, **kwargs):
        finetune(model, *args, **kwargs)
        raise RuntimeError("after training")

    monkeypatch.setattr(finetuner, "finetune", trained_then_failed)
    model = copy.deepcopy(base)
    before = snapshot(model)
    with pytest.raises(RuntimeError, match="after training"):
        smash(model, half_and_recovery(name, tokenizer, texts, tmp_path))
    assert differences(before, snapshot(model)) == []
    assert {p.dtype for p in model.parameters()} == {torch.float32}


def test_quanto_and_a_text_to_image_recoverer_in_one_smash(tmp_path, caplog):
    base = pretrained_sd_pipeline(steps=40, images=32)
    held_out = denoiser_inputs(base, ShapesDataset(16, 64, seed=3), seed=5)
    loss = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), held_out["noise"]).item()  # noqa: E731
    compressed = loss(smash(copy.deepcopy(base), SmashConfig(quanto(2))).model)
    assert loss(base) < compressed

    name = "text_to_image_inplace_revo"
    config = SmashConfig(batch_size=8, cache_dir=tmp_path)
    config.load_dict({**quanto(2), "recoverer": name})
    for key, value in {"num_epochs": 2, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_data((ShapesDataset(32, 64, seed=100), ShapesDataset(8, 64, seed=2), ShapesDataset(8, 64, seed=4)),
                    collate_fn="image_generation_collate")
    with caplog.at_level(logging.INFO, logger="velka"):
        pipe = smash(copy.deepcopy(base), config, verbose=True).model
    assert loss(pipe) < compressed


def test_text_to_image_recoverer_then_the_block_cache_it_lists(tmp_path):
    """The recoverer lists "legacy_block_memo", which lists no recoverer: applied in the group order (recovery, then
    the block cache on the recovered transformer)."""
    name = "text_to_image_inplace_revo"
    config = SmashConfig(batch_size=4, cache_dir=tmp_path)
    config.load_dict({"recoverer": name, "cacher": "legacy_block_memo"})
    for key, value in {"num_epochs": 1, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_data((ShapesDataset(8, 64, seed=100), ShapesDataset(4, 64, seed=2), ShapesDataset(4, 64, seed=4)),
                    collate_fn="image_generation_collate")
    pipe = tiny_flux_pipeline()
    before = {n: p.detach().clone() for n, p in pipe.transformer.named_parameters()}
    with pytest.warns(DeprecationWarning):
        smash(pipe, config)
    after = dict(pipe.transformer.named_parameters())
    assert any(not torch.equal(after[n], before[n]) for n in before if n.endswith("bias"))  # trained in place
    generate = lambda: pipe("a red circle", num_inference_steps=12, output_type="latent",  # noqa: E731
                            generator=torch.Generator().manual_seed(0))[0]
    cached = generate()
    pipe.flux_cache_helper.disable()
    recovered = generate()
    assert torch.isfinite(cached).all() and not torch.equal(cached, recovered)
