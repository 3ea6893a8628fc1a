"""Recovery end to end through `smash`: a tiny model trained here is compressed by round-to-nearest weight
quantization (the test quantizer "rtn_test"), then a recoverer trains it back with the real engines."""

import logging
import re

import pytest
import torch
import torch.nn.functional as F
from datasets import Dataset

from tests.compression import (
    Int4Linear,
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


def lm_config(name, tokenizer, tmp_path, texts, **settings):
    config = SmashConfig(batch_size=16, cache_dir=tmp_path / "cache")
    config["quantizer"] = "rtn_test"
    config["rtn_test_bits"], config["rtn_test_group_size"] = 2, 32
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", "training_batch_size": 16, **settings}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    as_data = lambda t: Dataset.from_dict({"text": t})  # noqa: E731
    config.add_data((as_data(texts[:256]), as_data(texts[256:288]), as_data(texts[288:320])),
                    collate_fn="text_generation_collate")
    return config


@pytest.fixture(scope="module")
def language():
    model, tokenizer = pretrained_causal_lm(hidden_size=32, steps=120)
    texts = grammar_sentences(2000, seed=1000)
    seen = set(texts)
    held_out = [s for s in grammar_sentences(400, seed=7) if s not in seen][:128]
    return model, tokenizer, texts, held_out


def int4_layers(model):
    return {name: m.weight.detach().clone() for name, m in model.named_modules() if isinstance(m, Int4Linear)}


@pytest.mark.parametrize("name, variant", [("text_to_text_revo", "lora"), ("text_to_text_lora", "pissa")])
def test_language_model_recovers_after_quantization(language, tmp_path, rtn_quantizer, name, variant):
    import copy

    base, tokenizer, texts, held_out = language
    reference = copy.deepcopy(base)
    model = copy.deepcopy(base)
    before = perplexity(model, tokenizer, held_out)
    compressed = copy.deepcopy(base)
    rtn_quantizer()._apply(compressed, {"bits": 2, "group_size": 32})
    after_compression = perplexity(compressed, tokenizer, held_out)
    train_before = perplexity(compressed, tokenizer, texts[:256])

    config = lm_config(name, tokenizer, tmp_path, texts, lora_variant=variant, learning_rate=1e-3 if "revo" in name
                       else 1e-2, num_epochs=3.0)
    recovered = smash(model, config).model
    after_recovery = perplexity(recovered, tokenizer, held_out)
    assert recovered is model and not model.training and not any(p.requires_grad for p in model.parameters())
    assert any(n.endswith("lora_A") for n, _ in model.named_modules())  # unmerged LoRA layers stay
    assert before < after_compression and after_recovery < after_compression
    assert perplexity(recovered, tokenizer, texts[:256]) < train_before  # the training loss fell
    # the quantized codes are what the quantizer wrote: never trained
    codes = int4_layers(model)
    assert codes and all(c.dtype == torch.int8 for c in codes.values())
    assert torch.equal(reference.model.norm.weight, base.model.norm.weight)  # the source model is untouched


def test_same_seed_same_weights(language, tmp_path, rtn_quantizer):
    import copy

    base, tokenizer, texts, _ = language
    results, seeds = [], []
    for run in range(2):
        config = lm_config("text_to_text_inplace_revo", tokenizer, tmp_path / str(run), texts, num_epochs=1.0,
                           learning_rate=1e-3)
        seeds.append(config["text_to_text_inplace_revo_seed"])  # the space's constant: one value per process
        results.append(smash(copy.deepcopy(base), config).model)
    assert seeds[0] == seeds[1]
    first, second = (dict(m.named_parameters()) for m in results)
    assert first.keys() == second.keys() and all(torch.equal(first[k], second[k]) for k in first)
    assert not torch.equal(first["model.norm.weight"], base.model.norm.weight)  # trained, identically


def validation_losses(messages, name):
    pattern = re.compile(rf"^{name} - epoch \d+ - validation loss: (\S+)(\n|$)")
    return [float(m.group(1)) for m in map(pattern.match, messages) if m]


def test_stable_diffusion_recovers_its_denoising_loss(tmp_path, rtn_quantizer, caplog):
    """The held-out denoising loss that compression raised falls again. (How close the predictions come back to the
    uncompressed UNet's depends on how well that one fits the data: the benchmark measures it on a longer-trained
    UNet; this short one is only trained enough for the quantization to cost something.)"""
    import copy

    base = pretrained_sd_pipeline(steps=40, images=32)
    held_out = denoiser_inputs(base, ShapesDataset(16, 64, seed=3), seed=5)
    loss = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), held_out["noise"]).item()  # noqa: E731
    compressed = copy.deepcopy(base)
    rtn_quantizer()._apply(compressed, {"bits": 2, "group_size": 32})
    assert loss(base) < loss(compressed)

    name = "text_to_image_revo"
    config = SmashConfig(batch_size=8, cache_dir=tmp_path / "cache")
    config["quantizer"], config["rtn_test_bits"], config["rtn_test_group_size"] = "rtn_test", 2, 32
    config["recoverer"] = name
    for key, value in {"num_epochs": 2, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_data((ShapesDataset(32, 64, seed=100), ShapesDataset(8, 64, seed=2), ShapesDataset(8, 64, seed=4)),
                    collate_fn="image_generation_collate")
    pipe = copy.deepcopy(base)
    with caplog.at_level(logging.INFO, logger="velka"):
        recovered = smash(pipe, config, verbose=True).model
    assert recovered is pipe and type(pipe.unet).__name__ == "UNet2DConditionModel" and not pipe.unet.training
    losses = validation_losses(caplog.messages, name)
    assert len(losses) == 3 and losses[-1] < losses[0]
    assert loss(pipe) < loss(compressed)
    assert isinstance(pipe.unet.down_blocks[0].attentions[0].transformer_blocks[0].attn1.to_q.base_layer, Int4Linear)


def test_flux_with_pissa_end_to_end(tmp_path, rtn_quantizer, caplog):
    name = "text_to_image_lora"
    config = SmashConfig(batch_size=4, cache_dir=tmp_path / "cache")
    config["quantizer"], config["rtn_test_bits"] = "rtn_test", 4
    config["recoverer"] = name
    for key, value in {"num_epochs": 2, "learning_rate": 1e-2, "optimizer": "AdamW", "lora_variant": "pissa"}.items():
        config[f"{name}_{key}"] = value
    config.add_data((ShapesDataset(16, 64, seed=100), ShapesDataset(4, 64, seed=2), ShapesDataset(4, 64, seed=4)),
                    collate_fn="image_generation_collate")
    pipe = tiny_flux_pipeline()
    transformer = pipe.transformer
    with caplog.at_level(logging.INFO, logger="velka"):
        recovered = smash(pipe, config, verbose=True).model
    assert (tmp_path / "cache" / "pissa_weights" / "adapter_model.safetensors").is_file()
    assert recovered is pipe and pipe.transformer is transformer and not transformer.training
    # one double block with all twelve targets, two single blocks with their query, key and value
    assert sum(n.endswith("lora_A") for n, _ in transformer.named_modules()) == 12 + 2 * 3
    assert not any(p.requires_grad for p in transformer.parameters())
    losses = validation_losses(caplog.messages, name)
    assert len(losses) == 3 and losses[-1] < losses[0]
    image = pipe("a red circle", num_inference_steps=2, output_type="pt").images
    assert image.shape == (1, 3, 64, 64) and torch.isfinite(image).all()


def test_text_to_image_same_seed_same_weights(tmp_path):
    from tests.tiny_models import tiny_sd_pipeline

    name = "text_to_image_revo"
    weights = []
    for run in range(2):
        config = SmashConfig(batch_size=4, cache_dir=tmp_path / str(run))
        config["recoverer"] = name
        for key, value in {"num_epochs": 1, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
            config[f"{name}_{key}"] = value
        config.add_data((ShapesDataset(8, 64, seed=100), ShapesDataset(4, 64, seed=2), ShapesDataset(4, 64, seed=4)),
                        collate_fn="image_generation_collate")
        weights.append(dict(smash(tiny_sd_pipeline(), config).model.unet.named_parameters()))
    assert weights[0].keys() == weights[1].keys() and all(torch.equal(weights[0][k], weights[1][k]) for k in weights[0])
    untrained = dict(tiny_sd_pipeline().unet.named_parameters())
    assert not torch.equal(weights[0]["conv_norm_out.weight"], untrained["conv_norm_out.weight"])


# --------------------------------------------------------------------------------------------------------
# Distillation: the uncompressed pipeline is the teacher, recorded once; the compressed one learns its calls back


def distillation_losses(messages, name):
    pattern = re.compile(rf"^{name} - (before distillation|epoch \d+) - validation loss: (\S+)(\n|$)")
    return [(m.group(1), float(m.group(2))) for m in map(pattern.match, messages) if m]


@pytest.mark.parametrize("name", ["text_to_image_teacher_recover", "text_to_image_distillation_inplace_revo",
                                  "text_to_image_distillation_lora"])
def test_distillation_recovers_toward_the_teacher(tmp_path, rtn_quantizer, caplog, name):
    import copy

    from tests.tiny_models import PROMPTS, tiny_sd_pipeline
    from velka.data.velka_datamodule import VelkaDataModule
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    teacher = tiny_sd_pipeline(scheduler="ddim")
    captions = VelkaDataModule(list(PROMPTS[:3]), list(PROMPTS[3:4]), [])
    recording = DiffusionDistillationDataModule(copy.deepcopy(teacher), captions, tmp_path / "recording", seed=5,
                                                pipeline_kwargs={"num_inference_steps": 3, "guidance_scale": 1.0})
    held_out = denoiser_inputs(teacher, ShapesDataset(8, 64, seed=3), seed=5)
    reference = denoiser_output(teacher, held_out)
    drift = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), reference).item()  # noqa: E731
    compressed = copy.deepcopy(teacher)
    rtn_quantizer()._apply(compressed, {"bits": 2, "group_size": 32})

    config = SmashConfig(cache_dir=tmp_path / "cache")
    config["quantizer"], config["rtn_test_bits"], config["rtn_test_group_size"] = "rtn_test", 2, 32
    config["recoverer"] = name
    for key, value in {"num_epochs": 3, "learning_rate": 1e-3, "lr_decay": 1.0, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_data(recording)
    pipe = copy.deepcopy(teacher)
    with caplog.at_level(logging.INFO, logger="velka"):
        recovered = smash(pipe, config, verbose=True).model
    assert recovered is pipe and type(pipe.unet).__name__ == "UNet2DConditionModel" and not pipe.unet.training
    assert not any(p.requires_grad for p in pipe.unet.parameters())
    assert any(n.endswith("lora_A") for n, _ in pipe.unet.named_modules()) == ("lora" in name or "teacher" in name)
    losses = distillation_losses(caplog.messages, name)
    assert [label for label, _ in losses] == ["before distillation", "epoch 0", "epoch 1", "epoch 2"]
    assert losses[-1][1] < losses[0][1]
    assert drift(pipe) < drift(compressed)  # closer to the uncompressed denoiser than the compressed one was


# --------------------------------------------------------------------------------------------------------
# After the FP4 quantizer


def test_in_place_recovery_after_fp4(language, tmp_path, monkeypatch):
    """"fp4" and the recoverers do not name each other (so `smash` refuses the pair as they stand) and peft cannot
    wrap fp_quant's layers; an in-place recoverer trains around them, leaving their weights alone. Two training
    steps: every forward of an FP4 layer runs Triton's interpreter here."""
    import copy

    from tests.compression import compatibility_with_rtn
    from velka_pro.algorithms.quantization.fp4 import Fp4Quantizer

    name = "text_to_text_inplace_revo"
    base, tokenizer, texts, held_out = language
    for cls, compatible in compatibility_with_rtn().items():
        compatible["quantizer"].append("fp4")
        monkeypatch.setattr(cls, "compatible_algorithms", compatible)
    monkeypatch.setattr(Fp4Quantizer, "compatible_algorithms", {**Fp4Quantizer.compatible_algorithms,
                                                                "recoverer": [name]})
    config = SmashConfig(batch_size=16, cache_dir=tmp_path / "cache")
    config["quantizer"], config["recoverer"] = "fp4", name
    for key, value in {"optimizer": "AdamW", "training_batch_size": 16, "num_epochs": 1.0, "learning_rate": 1e-2}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    as_data = lambda t: Dataset.from_dict({"text": t})  # noqa: E731
    config.add_data((as_data(texts[:32]), as_data(texts[32:48]), as_data(texts[48:64])),
                    collate_fn="text_generation_collate")
    model = copy.deepcopy(base)
    recovered = smash(model, config).model
    layers = {n: m for n, m in recovered.named_modules() if type(m).__name__ == "FPQuantLinear"}
    assert len(layers) == 14 and not any(p.requires_grad for p in recovered.parameters())
    quantized = copy.deepcopy(base)
    fresh = SmashConfig()
    fresh["quantizer"] = "fp4"
    quantized = smash(quantized, fresh).model
    reference = dict(quantized.named_parameters())
    for n, p in recovered.named_parameters():
        changed = not torch.equal(p, reference[n])
        assert changed == ("norm" in n or "embed_tokens" in n), n  # norms and the (tied) head trained, FP4 kept
    assert perplexity(recovered, tokenizer, held_out) < 10


@pytest.mark.parametrize("variant", ["lora", "pissa"])
def test_a_text_recovery_leaves_nothing_once_its_configuration_goes(tmp_path, monkeypatch, variant):
    """A configuration without `cache_dir` makes its own temporary folder; a text recovery writes its "recovery"
    folder there (left empty) and, for PiSSA, the adapter. Before, they kept the folder for good once the
    configuration went: one folder (and one adapter) per smash. They go with it now."""
    import gc
    import tempfile

    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    model, tokenizer = tiny_causal_lm()
    config = SmashConfig()
    config["recoverer"] = "text_to_text_revo"
    for key, value in {"lora_variant": variant, "training_batch_size": 4, "optimizer": "AdamW"}.items():
        config[f"text_to_text_revo_{key}"] = value
    config.add_tokenizer(tokenizer)
    config.add_data(tuple(hf_text_dataset(n, seed) for seed, n in enumerate((8, 2, 2))),
                    collate_fn="text_generation_collate")
    result = smash(model, config)
    folder = config.cache_dir
    assert sorted(p.name for p in folder.iterdir()) == ["pissa_weights", "recovery"][variant == "lora":]
    del config, result
    gc.collect()
    assert not folder.exists() and list(tmp_path.iterdir()) == []


def pissa_text_config():
    """A configuration of its own temporary folder: text_to_text_revo with PiSSA on a tiny language model."""
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm

    model, tokenizer = tiny_causal_lm()
    config = SmashConfig()
    config["recoverer"] = "text_to_text_revo"
    for key, value in {"lora_variant": "pissa", "training_batch_size": 4, "optimizer": "AdamW"}.items():
        config[f"text_to_text_revo_{key}"] = value
    config.add_tokenizer(tokenizer)
    config.add_data(tuple(hf_text_dataset(n, seed) for seed, n in enumerate((8, 2, 2))),
                    collate_fn="text_generation_collate")
    return model, tokenizer, config


def pissa_smashed_in(tmp_path, monkeypatch):
    """A PiSSA smash of `pissa_text_config()` with the system's temporary folder under `tmp_path`: (tokenizer,
    configuration, its own folder, the adapter folder)."""
    import tempfile

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    model, tokenizer, config = pissa_text_config()
    smash(model, config)
    return tokenizer, config, config.cache_dir, config.cache_dir / "pissa_weights"


def nan_in_an_untargeted_weight(model, tokenizer, monkeypatch):
    with torch.no_grad():
        model.model.layers[0].mlp.down_proj.weight[0, 0] = float("nan")
    return FloatingPointError


def new_pad_token(model, tokenizer, monkeypatch):
    tokenizer.add_special_tokens({"pad_token": "<my_pad>"})  # one id past the model's embeddings, not resized
    return ValueError


def interrupted_training(model, tokenizer, monkeypatch):
    from trl import SFTTrainer

    def interrupt(self, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(SFTTrainer, "train", interrupt)
    return KeyboardInterrupt


def interrupt_removing_the_adapter_replaced(model, tokenizer, monkeypatch):
    from tests.algorithms.recovery.adapters.test_lora import interrupt_at

    interrupt_at(monkeypatch, "removal")
    return KeyboardInterrupt


SECOND_SMASH_FAILS = {"non-finite loss": nan_in_an_untargeted_weight, "refused pad token": new_pad_token,
                      "interrupt": interrupted_training,
                      "interrupt removing the adapter replaced": interrupt_removing_the_adapter_replaced}


@pytest.mark.parametrize("failure", list(SECOND_SMASH_FAILS))
@pytest.mark.parametrize("then", ["dropped", "a user's copy put in its place"])
def test_an_adapter_a_failed_smash_puts_back_goes_with_its_folder(tmp_path, monkeypatch, failure, then):
    """A PiSSA smash succeeds; a second one with the same configuration writes a new adapter, then fails: its undo
    puts the first adapter back from its copy, another inode. Before, that folder was no longer known as the one
    noted, and `pissa_weights` (and the configuration's folder) stayed in the temporary folder for good, one adapter
    per such failure. The adapter put back goes with the folder now; a copy a user puts in its place later stays
    (before, it often went: it got the first adapter's freed inode back, and holds its mark)."""
    import gc
    import shutil

    from tests.tiny_models import tiny_causal_lm

    tokenizer, config, folder, adapter = pissa_smashed_in(tmp_path, monkeypatch)
    first = {p.name: p.read_bytes() for p in adapter.iterdir()}
    model = tiny_causal_lm()[0]
    raised = SECOND_SMASH_FAILS[failure](model, tokenizer, monkeypatch)
    with pytest.raises(raised):
        smash(model, config)
    assert {p.name: p.read_bytes() for p in adapter.iterdir()} == first
    assert sorted(p.name for p in folder.iterdir()) == ["pissa_weights", "recovery"]
    if then == "a user's copy put in its place":
        shutil.copytree(adapter, folder / "mine")
        shutil.rmtree(adapter)
        (folder / "mine").rename(adapter)
    del config
    gc.collect()
    if then == "dropped":
        assert not folder.exists() and list(tmp_path.iterdir()) == []
    else:
        assert [p.name for p in folder.iterdir()] == ["pissa_weights"]
        assert {p.name: p.read_bytes() for p in adapter.iterdir()} == first


def test_a_backup_of_the_adapter_a_user_copies_back_stays(tmp_path, monkeypatch):
    """The user backs `pissa_weights` up, removes it, copies the backup back and adds a file: before, the copy got the
    freed inode back and held the copied mark, so it went, with their file, when the configuration went."""
    import gc
    import shutil

    _, config, folder, adapter = pissa_smashed_in(tmp_path, monkeypatch)
    shutil.copytree(adapter, tmp_path / "backup")
    shutil.rmtree(adapter)
    shutil.copytree(tmp_path / "backup", adapter)
    (adapter / "notes.txt").write_text("mine")
    kept = sorted(p.name for p in adapter.iterdir())
    del config
    gc.collect()
    assert [p.name for p in folder.iterdir()] == ["pissa_weights"]
    assert sorted(p.name for p in adapter.iterdir()) == kept and "notes.txt" in kept




FAILED_SECOND_SMASH_AT_EXIT = """
import sys
from trl import SFTTrainer
from tests.algorithms.recovery.test_recovery_end_to_end import pissa_text_config
from tests.tiny_models import tiny_causal_lm
from velka_pro.smash import smash

model, tokenizer, config = pissa_text_config()
smash(model, config)
adapter = config.cache_dir / "pissa_weights"
first = sorted((p.name, p.read_bytes()) for p in adapter.iterdir())

def injected(self, *args, **kwargs):
    raise RuntimeError("injected after the adapter was written")

SFTTrainer.train = injected
try:
    smash(tiny_causal_lm()[0], config)
except RuntimeError as error:
    assert "injected" in str(error), error
assert sorted((p.name, p.read_bytes()) for p in adapter.iterdir()) == first
print(config.cache_dir)
"""


def test_an_adapter_a_failed_smash_puts_back_goes_when_the_process_ends(tmp_path):
    """The same, with the configuration alive until the interpreter ends: the folder goes at exit, the adapter put
    back with it."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[3]
    env = {**os.environ, "TMPDIR": str(tmp_path / "tmp"), "PYTHONPATH": str(root),
           "HF_DATASETS_CACHE": str(tmp_path / "hf")}
    (tmp_path / "tmp").mkdir()
    done = subprocess.run([sys.executable, "-c", FAILED_SECOND_SMASH_AT_EXIT], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert Path(done.stdout.strip().splitlines()[-1]).parent == tmp_path / "tmp"
    assert list((tmp_path / "tmp").iterdir()) == []
