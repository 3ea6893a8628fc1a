"""Recovery after a real compression: how much of the quality lost to the framework's "quanto" weight quantization
(optimum-quanto integer codes, 4 or 2 bits) do the REVO recoverers win back, on tiny models trained here?

Text: a tiny Llama (hidden 64, two layers) trained on sentences of a small grammar, measured by its perplexity on
held-out sentences of the same grammar. Images: a tiny Stable Diffusion whose UNet was trained to denoise the seeded
shape images, measured by its denoising loss on held-out images (seeded noise and timesteps) and by the mean squared
difference of its predictions from those of the uncompressed UNet on the same inputs. "quanto" quantizes every
linear layer of the LM but its head (tied to the embeddings), and every linear and 2-D convolution layer of the
UNet. Each recovery is one `smash` with the quantizer and the recoverer (pre-smash hook, quantization, recovery);
"compressed" is the same quantization alone.

Distillation: the uncompressed (trained) pipeline is the teacher, recorded once; the three distillation recoverers
train the compressed one to reproduce its denoiser calls. One text row uses the pack's "fp4" quantizer instead.

Also measured: the PiSSA residual invariant (residual + scaled principal part = original weight) and the reloaded
adapter reproducing the original outputs; same seed, bit-identical trained weights.

Run `python benchmarks/bench_recoverers.py`; `run()` returns the rows and writes benchmarks/results/recoverers.json.
"""

from __future__ import annotations

import copy
import json
import pathlib
import tempfile
import time

from tests import quant_support  # noqa: F401  (sets fp_quant's CPU environment before it is imported)

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "recoverers.json"
THREADS = 2


def _view(config, name):
    from velka.config.smash_config import SmashConfigPrefixWrapper

    return SmashConfigPrefixWrapper(config, name + "_")


def _quantized(model, bits):
    """`model` compressed by "quanto" alone (a smash of its own)."""
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    return smash(model, SmashConfig({"quantizer": "quanto", "quanto_weight_bits": bits})).model


def _recovered(model, config, bits):
    """One smash: "quanto" at `bits`, then the configured recoverer; returns (recovered model, seconds). Verbose, so
    the trainers' validation losses reach the framework's logger."""
    from velka_pro.smash import smash

    config["quantizer"], config["quanto_weight_bits"] = "quanto", bits
    start = time.perf_counter()
    recovered = smash(model, config, verbose=True).model
    return recovered, time.perf_counter() - start


def _with_untrained_adapter(model, config, name, bits):
    """The compressed model with the PiSSA adapter loaded untrained: the recoverer's pre-smash hook (which leaves the
    residual in the weights), the quantization, then the adapter."""
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
    from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter

    view = _view(config, name)
    VELKA_PRO_ALGORITHMS[name]()._pre_smash_hook(model, view)
    model = _quantized(model, bits)
    target = model.unet if hasattr(model, "unet") else model
    wrapped = LoraAdapter.activate(target, _view(view, "lora"))[0]
    if hasattr(model, "unet"):
        model.unet = wrapped
        return model
    return wrapped


def _trainable(name):
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    return "+".join(a.removesuffix("Adapter").lower() for a in VELKA_PRO_ALGORITHMS[name]().adapters)


# --------------------------------------------------------------------------------------------------------
# Text


def _text_rows(quick: bool) -> list[dict]:
    from datasets import Dataset

    from tests.compression import grammar_sentences, perplexity, pretrained_causal_lm
    from velka_pro import SmashConfig

    base, tokenizer = pretrained_causal_lm(hidden_size=64, steps=300)
    texts = grammar_sentences(2000, seed=1000)
    seen = set(texts)
    held_out = [s for s in grammar_sentences(400, seed=7) if s not in seen][:200]
    train = texts[:512]
    uncompressed = perplexity(base, tokenizer, held_out)
    cases = [("text_to_text_revo", "lora", 1e-3), ("text_to_text_inplace_revo", "lora", 1e-3),
             ("text_to_text_lora", "lora", 1e-2), ("text_to_text_lora", "pissa", 1e-2)]
    rows = []
    for bits in (4, 2):
        compressed_model = _quantized(copy.deepcopy(base), bits)
        compressed = perplexity(compressed_model, tokenizer, held_out)
        train_compressed = perplexity(compressed_model, tokenizer, train)
        for name, variant, lr in cases[: 2 if quick else None]:
            config = SmashConfig(batch_size=16, cache_dir=tempfile.mkdtemp(prefix="bench-recoverers-"))
            config["recoverer"] = name
            settings = {"optimizer": "AdamW", "training_batch_size": 16, "num_epochs": 10.0, "learning_rate": lr}
            for key, value in settings.items():
                config[f"{name}_{key}"] = value
            if variant == "pissa":
                config[f"{name}_lora_variant"] = variant
            config.add_tokenizer(tokenizer)
            as_data = lambda t: Dataset.from_dict({"text": t})  # noqa: E731
            config.add_data((as_data(train), as_data(texts[512:576]), as_data(texts[576:640])),
                            collate_fn="text_generation_collate")
            loaded = (_with_untrained_adapter(copy.deepcopy(base), config, name, bits) if variant == "pissa"
                      else None)
            recovered, seconds = _recovered(copy.deepcopy(base), config, bits)
            rows.append({
                "kind": "text", "bits": bits, "recoverer": name, "variant": variant, "trains": _trainable(name),
                "learning_rate": lr, "uncompressed": uncompressed, "compressed": compressed,
                "compressed_with_adapter": None if loaded is None else perplexity(loaded, tokenizer, held_out),
                "recovered": perplexity(recovered, tokenizer, held_out),
                "train_before": train_compressed, "train_after": perplexity(recovered, tokenizer, train),
                "seconds": seconds,
            })
    return rows


# --------------------------------------------------------------------------------------------------------
# Images


def _image_rows(quick: bool) -> list[dict]:
    import torch.nn.functional as F

    from tests.compression import denoiser_inputs, denoiser_output, pretrained_sd_pipeline
    from tests.tiny_data import ShapesDataset
    from velka_pro import SmashConfig

    base = pretrained_sd_pipeline(steps=200, images=64)
    held_out = denoiser_inputs(base, ShapesDataset(16, 64, seed=3), seed=5)
    reference = denoiser_output(base, held_out)
    loss = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), held_out["noise"]).item()  # noqa: E731
    drift = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), reference).item()  # noqa: E731
    cases = [("text_to_image_revo", "lora"), ("text_to_image_inplace_revo", "lora"), ("text_to_image_lora", "lora"),
             ("text_to_image_lora", "pissa")]
    rows = []
    for bits in (4, 2):
        compressed_pipe = _quantized(copy.deepcopy(base), bits)
        for name, variant in cases[: 2 if quick else None]:
            config = SmashConfig(batch_size=8, cache_dir=tempfile.mkdtemp(prefix="bench-recoverers-"))
            config["recoverer"] = name
            for key, value in {"num_epochs": 4, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
                config[f"{name}_{key}"] = value
            if variant == "pissa":
                config[f"{name}_lora_variant"] = variant
            config.add_data((ShapesDataset(64, 64, seed=100), ShapesDataset(8, 64, seed=2),
                             ShapesDataset(8, 64, seed=4)), collate_fn="image_generation_collate")
            loaded = (_with_untrained_adapter(copy.deepcopy(base), config, name, bits) if variant == "pissa"
                      else None)
            recovered, seconds = _recovered(copy.deepcopy(base), config, bits)
            rows.append({
                "kind": "image", "bits": bits, "recoverer": name, "variant": variant, "trains": _trainable(name),
                "loss_uncompressed": loss(base), "loss_compressed": loss(compressed_pipe),
                "loss_compressed_with_adapter": None if loaded is None else loss(loaded),
                "loss_recovered": loss(recovered), "drift_compressed": drift(compressed_pipe),
                "drift_compressed_with_adapter": None if loaded is None else drift(loaded),
                "drift_recovered": drift(recovered), "seconds": seconds,
            })
    return rows


# --------------------------------------------------------------------------------------------------------
# Distillation: the uncompressed pipeline is the teacher


class _Lines:
    """Collects the messages of `velka_logger` at info level and above while it is installed."""

    def __enter__(self):
        import logging

        self.messages, self.logger = [], logging.getLogger("velka")
        self.handler = logging.Handler()
        self.handler.emit = lambda record: self.messages.append(record.getMessage())
        self.level = self.logger.level
        self.logger.addHandler(self.handler)
        self.logger.setLevel(logging.INFO)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self.handler)
        self.logger.setLevel(self.level)


def _distillation_rows(quick: bool) -> list[dict]:
    import re

    import torch.nn.functional as F

    from tests.compression import denoiser_inputs, denoiser_output, pretrained_sd_pipeline
    from tests.tiny_data import ShapesDataset
    from tests.tiny_models import PROMPTS
    from velka.data.velka_datamodule import VelkaDataModule
    from velka_pro import SmashConfig
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    base = pretrained_sd_pipeline(steps=200, images=64)
    held_out = denoiser_inputs(base, ShapesDataset(16, 64, seed=3), seed=5)
    reference = denoiser_output(base, held_out)
    drift = lambda pipe: F.mse_loss(denoiser_output(pipe, held_out), reference).item()  # noqa: E731
    captions = VelkaDataModule(list(PROMPTS[:3]), list(PROMPTS[3:4]), [])
    recording = DiffusionDistillationDataModule(copy.deepcopy(base), captions,
                                                pathlib.Path(tempfile.mkdtemp(prefix="bench-teacher-")), seed=5,
                                                pipeline_kwargs={"num_inference_steps": 8, "guidance_scale": 1.0})
    names = ["text_to_image_teacher_recover", "text_to_image_distillation_inplace_revo",
             "text_to_image_distillation_lora"]
    rows = []
    for bits in (4, 2):
        compressed = _quantized(copy.deepcopy(base), bits)
        for name in names[: 1 if quick else None]:
            config = SmashConfig(cache_dir=tempfile.mkdtemp(prefix="bench-recoverers-"))
            config["recoverer"] = name
            for key, value in {"num_epochs": 8, "learning_rate": 1e-3, "lr_decay": 1.0, "optimizer": "AdamW"}.items():
                config[f"{name}_{key}"] = value
            config.add_data(recording)
            with _Lines() as lines:
                recovered, seconds = _recovered(copy.deepcopy(base), config, bits)
            pattern = re.compile(rf"^{name} - (before distillation|epoch \d+) - validation loss: (\S+)$")
            losses = [float(m.group(2)) for m in map(pattern.match, lines.messages) if m]
            rows.append({"kind": "distillation", "bits": bits, "recoverer": name, "trains": _trainable(name),
                         "teacher_loss_before": losses[0], "teacher_loss_after": losses[-1],
                         "drift_compressed": drift(compressed), "drift_recovered": drift(recovered),
                         "seconds": seconds})
    return rows


# --------------------------------------------------------------------------------------------------------
# After the FP4 quantizer


def _fp4_row() -> dict:
    """The in-place text recoverer after "fp4" (mxfp4, fp_quant's pseudo-quantization, Triton's interpreter on this
    CPU: slow). Neither names the other in its compatibility list (so `smash` refuses the pair) and peft cannot wrap
    fp_quant's layers, so the steps are run here directly."""
    from datasets import Dataset

    from tests.compression import grammar_sentences, perplexity, pretrained_causal_lm
    from velka_pro import SmashConfig
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    base, tokenizer = pretrained_causal_lm(hidden_size=64, steps=300)
    texts = grammar_sentences(2000, seed=1000)
    seen = set(texts)
    held_out = [s for s in grammar_sentences(400, seed=7) if s not in seen][:200]
    model = copy.deepcopy(base)
    name = "text_to_text_inplace_revo"
    quantizer = VELKA_PRO_ALGORITHMS["fp4"]()
    quantizer.import_algorithm_packages()
    fp4_config = SmashConfig()
    fp4_config["quantizer"] = "fp4"
    model = quantizer._apply(model, _view(fp4_config, "fp4"))
    compressed = perplexity(model, tokenizer, held_out)
    config = SmashConfig(batch_size=16, cache_dir=tempfile.mkdtemp(prefix="bench-recoverers-"))
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", "training_batch_size": 16, "num_epochs": 2.0,
                       "learning_rate": 1e-3}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    as_data = lambda t: Dataset.from_dict({"text": t})  # noqa: E731
    config.add_data((as_data(texts[:512]), as_data(texts[512:576]), as_data(texts[576:640])),
                    collate_fn="text_generation_collate")
    start = time.perf_counter()
    recovered = VELKA_PRO_ALGORITHMS[name]()._apply(model, _view(config, name))
    return {"kind": "text", "bits": "fp4", "recoverer": name, "variant": "lora", "trains": _trainable(name),
            "learning_rate": 1e-3, "uncompressed": perplexity(base, tokenizer, held_out), "compressed": compressed,
            "compressed_with_adapter": None, "recovered": perplexity(recovered, tokenizer, held_out),
            "train_before": None, "train_after": None, "seconds": time.perf_counter() - start}


# --------------------------------------------------------------------------------------------------------
# PiSSA and seeds


def _pissa() -> dict:
    import torch
    from safetensors.torch import load_file

    from tests.compression import pretrained_causal_lm
    from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter

    class View(dict):
        def __init__(self, folder, **items):
            super().__init__(items)
            self.cache_dir = pathlib.Path(folder)

    model, tokenizer = pretrained_causal_lm(hidden_size=64, steps=300)
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    ids = tokenizer(["The quick fox runs to the old castle."], return_tensors="pt").input_ids
    with torch.no_grad():
        reference = model(ids).logits
    folder = tempfile.mkdtemp(prefix="bench-pissa-")
    LoraAdapter.pre_smash_hook(model, View(folder, variant="pissa", target_modules="all-linear", r=8,
                                           alpha_r_ratio=2.0, dropout=0.0), seed=1)
    tensors = load_file(pathlib.Path(folder) / "pissa_weights" / "adapter_model.safetensors")
    scaling = 16 / 8
    errors = []
    for key, a in tensors.items():
        if ".lora_A." not in key:
            continue
        b = tensors[key.replace(".lora_A.", ".lora_B.")]
        layer = key.removeprefix("base_model.model.").split(".lora_A.")[0]
        residual = model.get_submodule(layer).weight.detach()
        errors.append(((residual + scaling * b @ a - original[layer + ".weight"]).norm()
                       / original[layer + ".weight"].norm()).item())
    wrapped, _, _ = LoraAdapter.activate(model, View(folder, variant="pissa"))
    with torch.no_grad():
        reloaded = wrapped(ids).logits
    return {"layers": len(errors), "max_relative_error": max(errors),
            "reload_max_abs_difference": (reloaded - reference).abs().max().item(),
            "logit_scale": reference.abs().max().item()}


def _seeds() -> dict:
    import torch

    from tests.tiny_data import ShapesDataset, hf_text_dataset
    from tests.tiny_models import tiny_causal_lm, tiny_sd_pipeline
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    out = {}
    for kind in ("text", "image"):
        weights = []
        for _ in range(2):
            config = SmashConfig(batch_size=4, cache_dir=tempfile.mkdtemp(prefix="bench-seed-"))
            if kind == "text":
                model, tokenizer = tiny_causal_lm()
                name = "text_to_text_revo"
                config.add_tokenizer(tokenizer)
                config.add_data((hf_text_dataset(24, 0), hf_text_dataset(8, 1), hf_text_dataset(8, 2)),
                                collate_fn="text_generation_collate")
            else:
                model, name = tiny_sd_pipeline(), "text_to_image_revo"
                config.add_data((ShapesDataset(8, 64, seed=0), ShapesDataset(4, 64, seed=1),
                                 ShapesDataset(4, 64, seed=2)), collate_fn="image_generation_collate")
            config["recoverer"] = name
            config[f"{name}_optimizer"] = "AdamW"
            treated = smash(model, config).model
            module = treated if kind == "text" else treated.unet
            weights.append({n: p.detach().clone() for n, p in module.named_parameters()})
        out[kind] = {"tensors": len(weights[0]),
                     "bit_identical": all(torch.equal(weights[0][k], weights[1][k]) for k in weights[0])}
    return out


# --------------------------------------------------------------------------------------------------------


def format_tables(result: dict) -> str:
    lines = ["Text: held-out perplexity (training-set perplexity before -> after recovery)",
             "| bits | recoverer | trains | uncompressed | compressed | recovered | train ppl | s |",
             "|---|---|---|---|---|---|---|---|"]
    for r in result["text"]:
        compressed = f"{r['compressed']:.3f}"
        if r["compressed_with_adapter"] is not None:
            compressed += f" ({r['compressed_with_adapter']:.3f} with the adapter)"
        train = "" if r["train_before"] is None else f"{r['train_before']:.3f} -> {r['train_after']:.3f}"
        lines.append(f"| {r['bits']} | {r['recoverer']}{' pissa' if r['variant'] == 'pissa' else ''} | {r['trains']} "
                     f"| {r['uncompressed']:.3f} | {compressed} | {r['recovered']:.3f} | {train} | {r['seconds']:.1f} |")
    lines += ["", "Images: held-out denoising loss, and MSE of the prediction against the uncompressed UNet's",
              "| bits | recoverer | trains | loss uncompressed | loss compressed | loss recovered | MSE compressed | "
              "MSE recovered | s |", "|---|---|---|---|---|---|---|---|---|"]
    for r in result["image"]:
        extra = lambda key: "" if r[key] is None else f" ({r[key]:.4f} with the adapter)"  # noqa: E731
        lines.append(f"| {r['bits']} | {r['recoverer']}{' pissa' if r['variant'] == 'pissa' else ''} | {r['trains']} "
                     f"| {r['loss_uncompressed']:.4f} | {r['loss_compressed']:.4f}"
                     f"{extra('loss_compressed_with_adapter')} | {r['loss_recovered']:.4f} | "
                     f"{r['drift_compressed']:.5f}{extra('drift_compressed_with_adapter')} | "
                     f"{r['drift_recovered']:.5f} | {r['seconds']:.1f} |")
    lines += ["", "Distillation (teacher: the uncompressed pipeline, 3 captions x 8 steps recorded): validation loss "
                  "against the teacher's recorded calls, and MSE against the uncompressed UNet on the held-out inputs",
              "| bits | recoverer | trains | teacher loss before | teacher loss after | MSE compressed | MSE recovered "
              "| s |", "|---|---|---|---|---|---|---|---|"]
    for r in result["distillation"]:
        lines.append(f"| {r['bits']} | {r['recoverer']} | {r['trains']} | {r['teacher_loss_before']:.3e} | "
                     f"{r['teacher_loss_after']:.3e} | {r['drift_compressed']:.5f} | {r['drift_recovered']:.5f} | "
                     f"{r['seconds']:.1f} |")
    p = result["pissa"]
    lines += ["", f"PiSSA: {p['layers']} layers, max relative error of residual + scaled principal part "
                  f"{p['max_relative_error']:.2e}; reloaded adapter vs original logits max |diff| "
                  f"{p['reload_max_abs_difference']:.2e} (logits up to {p['logit_scale']:.1f})"]
    s = result["seeds"]
    lines.append("Same seed twice: " + ", ".join(f"{k} {v['tensors']} tensors bit-identical: {v['bit_identical']}"
                                                 for k, v in s.items()))
    return "\n".join(lines)


def run(quick: bool = False) -> dict:
    import torch

    torch.set_num_threads(THREADS)
    import logging

    logging.getLogger("velka").setLevel(logging.WARNING)
    result = {"text": _text_rows(quick) + ([] if quick else [_fp4_row()]), "image": _image_rows(quick),
              "distillation": _distillation_rows(quick), "pissa": _pissa(), "seeds": _seeds(), "threads": THREADS}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(result, indent=2))
    print(format_tables(result))
    return result


if __name__ == "__main__":
    import sys

    run(quick="--quick" in sys.argv)
