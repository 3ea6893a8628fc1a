"""LoraAdapter: declarations per task, default targets, seeded wrapping, and the PiSSA adapter prepared before
compression, stored as safetensors and reloaded onto the compressed model."""

import json
import logging
import random
import re
from pathlib import Path

import numpy as np
import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, Constant, OrdinalHyperparameter
from peft import PeftModel
from safetensors.torch import load_file

from tests.compression import quantize_int4
from tests.tiny_models import tiny_causal_lm, tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from velka_pro.algorithms.recovery.adapters import VelkaAdapter
from velka_pro.algorithms.recovery.adapters import lora as lora_module
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter, _get_peft_model_with_seed


class View(dict):
    """The adapter's configuration view: items and a cache directory."""

    def __init__(self, cache_dir, **items):
        super().__init__(items)
        self.cache_dir = Path(cache_dir)


def lora_view(tmp_path, **items):
    return View(tmp_path, **{"variant": "lora", "target_modules": None, "r": 4, "alpha_r_ratio": 2.0,
                             "dropout": 0.0, **items})


def rng_state():
    return torch.get_rng_state(), random.getstate(), np.random.get_state()[1].copy()


def same_rng(a, b):
    return torch.equal(a[0], b[0]) and a[1] == b[1] and np.array_equal(a[2], b[2])


def lora_modules(model):
    return [name for name, _ in model.named_modules() if name.endswith("lora_A")]


def inputs():
    return torch.tensor([[2, 10, 11, 12, 13]])


def logits(model):
    with torch.no_grad():
        return model(inputs()).logits


# --------------------------------------------------------------------------------------------------------
# Declarations


def rows(declared):
    return [(type(h), h.name, h.default_value, h.meta) for h in declared]


def test_hyperparameters_per_task():
    desc = lambda text: {"desc": text}  # noqa: E731
    text = LoraAdapter.get_hyperparameters("text_to_text")
    assert rows(text) == [
        (OrdinalHyperparameter, "r", 8, desc("Rank of the LoRA layers.")),
        (OrdinalHyperparameter, "alpha_r_ratio", 2.0, desc("Alpha/Rank ratio of the LoRA layers.")),
        (CategoricalHyperparameter, "target_modules", None, desc("Target modules for the LoRA layers.")),
        (Constant, "dropout", 0.05, desc("Dropout rate of the LoRA layers during training.")),
        (CategoricalHyperparameter, "variant", "lora", desc("Variant of the LoRA adapter.")),
    ]
    assert text[0].sequence == (4, 8, 16, 32, 64, 128) and text[1].sequence == (0.5, 1.0, 2.0)
    assert text[2].choices == (None, "all-linear") and text[4].choices == ("lora", "pissa")
    image = LoraAdapter.get_hyperparameters("text_to_image")
    assert rows(image) == [
        (OrdinalHyperparameter, "r", 4, desc("Rank of the LoRA layers.")),
        (OrdinalHyperparameter, "alpha_r_ratio", 1.0, desc("Alpha/Rank ratio of the LoRA layers.")),
        (Constant, "target_modules", None, None),
        (Constant, "dropout", 0.0, None),
        (CategoricalHyperparameter, "variant", "lora", desc("Variant of the LoRA adapter.")),
    ]
    overridden = LoraAdapter.get_hyperparameters("text_to_image", r=16, unknown=3)
    assert [h.default_value for h in overridden] == [16, 1.0, None, 0.0, "lora"]
    again = LoraAdapter.get_hyperparameters("text_to_image")
    assert all(a is not b for a, b in zip(image, again))  # new declarations on every call (renamed in place)
    assert issubclass(LoraAdapter, VelkaAdapter) and LoraAdapter.adapter_prefix == "lora"


@pytest.mark.parametrize("task, error", [("text-to-text", ValueError), ("", ValueError), (None, TypeError),
                                         (type("Text", (str,), {})("text_to_text"), TypeError)])
def test_unsupported_tasks(task, error):
    with pytest.raises(error, match="is not yet supported for LoRA recovery" if error is ValueError else "task_name"):
        LoraAdapter.get_hyperparameters(task)


def test_default_target_modules(caplog):
    flux = LoraAdapter.get_default_target_modules(tiny_flux_pipeline().transformer)
    assert flux == ["attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
                    "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj",
                    "ff_context.net.2"]
    assert LoraAdapter.get_default_target_modules(tiny_sd_pipeline().unet) == ["to_k", "to_q", "to_v", "to_out.0"]
    assert LoraAdapter.get_default_target_modules(tiny_sana_pipeline().transformer) == ["to_k", "to_q", "to_v"]
    with caplog.at_level(logging.DEBUG, logger="velka"):
        assert LoraAdapter.get_default_target_modules(tiny_causal_lm()[0]) is None
        assert caplog.messages == []
        assert LoraAdapter.get_default_target_modules(torch.nn.Linear(2, 2)) is None
    assert caplog.messages == ["Could not infer the target modules in the pipeline, falling back to peft-defined "
                               "defaults if peft recognizes the model architecture."]


# --------------------------------------------------------------------------------------------------------
# LoRA


@pytest.mark.parametrize("r, ratio, alpha", [(8, 2.0, 16), (5, 0.5, 2), (4, 1.0, 4)])
def test_lora_configuration_from_the_view(tmp_path, r, ratio, alpha):
    model = tiny_causal_lm()[0].requires_grad_(False)
    wrapped, count, skipped = LoraAdapter.activate(model, lora_view(tmp_path, r=r, alpha_r_ratio=ratio, dropout=0.1))
    config = wrapped.peft_config["default"]
    assert isinstance(wrapped, PeftModel) and wrapped.base_model.model is model
    assert config.r == r and config.lora_alpha == alpha and type(config.lora_alpha) is int
    assert config.lora_dropout == 0.1 and config.bias == "none" and config.init_lora_weights is True
    assert sorted(config.target_modules) == ["q_proj", "v_proj"]  # peft's defaults for Llama
    assert skipped == 0 and count == sum(p.numel() for n, p in wrapped.named_parameters() if "lora" in n)
    assert not (tmp_path / "pissa_weights").exists()


def test_lora_keeps_what_earlier_adapters_activated_and_counts_only_its_own(tmp_path):
    model = tiny_causal_lm()[0].requires_grad_(False)
    model.model.norm.weight.requires_grad_(True)
    wrapped, count, _ = LoraAdapter.activate(model, lora_view(tmp_path, target_modules="all-linear"), seed=1)
    trainable = [n for n, p in wrapped.named_parameters() if p.requires_grad]
    assert "base_model.model.model.norm.weight" in trainable
    assert count == sum(p.numel() for n, p in wrapped.named_parameters() if "lora" in n)
    assert len(lora_modules(wrapped)) == 2 * 7  # every linear layer of both decoder layers, not the head


def test_seeded_wrapping_is_reproducible_and_leaves_the_global_generators_alone(tmp_path):
    weights = []
    for _ in range(2):
        model = tiny_causal_lm()[0].requires_grad_(False)
        state = rng_state()
        wrapped, _, _ = LoraAdapter.activate(model, lora_view(tmp_path), seed=1234)
        assert same_rng(state, rng_state())
        weights.append({n: p.clone() for n, p in wrapped.named_parameters() if "lora_A" in n})
    assert weights[0].keys() == weights[1].keys() and all(torch.equal(weights[0][k], weights[1][k]) for k in weights[0])
    # without a seed the global generators draw the initialisation
    torch.manual_seed(0)
    a = LoraAdapter.activate(tiny_causal_lm()[0], lora_view(tmp_path))[0]
    torch.manual_seed(0)
    b = LoraAdapter.activate(tiny_causal_lm()[0], lora_view(tmp_path))[0]
    pairs = zip(a.named_parameters(), b.named_parameters())
    assert all(torch.equal(p, q) for (n, p), (_, q) in pairs if "lora_A" in n)


def test_seeded_wrapping_restores_the_generators_when_peft_fails(monkeypatch):
    def failing(*args, **kwargs):
        torch.rand(3)
        raise RuntimeError("peft failed")

    monkeypatch.setattr(lora_module, "get_peft_model", failing)
    model = torch.nn.Linear(2, 2)
    state = rng_state()
    with pytest.raises(RuntimeError, match="peft failed"):
        _get_peft_model_with_seed(model, None, seed=5)
    assert same_rng(state, rng_state())


@pytest.mark.parametrize(
    "items, seed, error, match",
    [
        ({"variant": "dora"}, None, ValueError, "Invalid LoRA variant: dora(\n|$)"),
        ({"variant": None}, None, ValueError, "Invalid LoRA variant: None(\n|$)"),
        ({}, True, TypeError, "`seed`"),
        ({}, 2.0, TypeError, "`seed`"),
        ({}, -1, ValueError, "`seed`"),
        ({}, 2**32, ValueError, "`seed`"),
        ({}, 10**30, ValueError, "`seed`"),
        ({"r": 0}, None, ValueError, "`r`"),
        ({"r": 4.0}, None, TypeError, "`r`"),
        ({"dropout": 1.5}, None, ValueError, "`dropout`"),
        ({"dropout": float("nan")}, None, ValueError, "`dropout`"),
        ({"alpha_r_ratio": float("nan")}, None, ValueError, "NaN"),
    ],
)
def test_refused_before_anything_is_wrapped(tmp_path, items, seed, error, match):
    model = tiny_causal_lm()[0].requires_grad_(False)
    model.lm_head.weight.requires_grad_(True)
    before = {n: p.requires_grad for n, p in model.named_parameters()}
    with pytest.raises(error, match=match):
        LoraAdapter.activate(model, lora_view(tmp_path, **items), seed=seed)
    assert lora_modules(model) == [] and {n: p.requires_grad for n, p in model.named_parameters()} == before
    assert "peft_config" not in vars(model)


def test_a_failure_after_wrapping_puts_the_model_back(tmp_path, monkeypatch):
    model = tiny_causal_lm()[0].requires_grad_(False)
    model.model.norm.weight.requires_grad_(True)
    reference = logits(model)
    attrs = dict(vars(model))
    monkeypatch.setattr(lora_module, "get_device", lambda m: "no-such-device")
    with pytest.raises(RuntimeError):
        LoraAdapter.activate(model, lora_view(tmp_path), seed=1)
    assert lora_modules(model) == [] and vars(model) == attrs
    assert [n for n, p in model.named_parameters() if p.requires_grad] == ["model.norm.weight"]
    assert torch.equal(logits(model), reference)


# --------------------------------------------------------------------------------------------------------
# PiSSA


def test_lora_pre_smash_hook_does_nothing(tmp_path, caplog):
    model = tiny_causal_lm()[0]
    reference = logits(model)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        assert LoraAdapter.pre_smash_hook(model, View(tmp_path, variant="lora"), seed=3) is None
    assert caplog.messages == [] and list(tmp_path.iterdir()) == [] and torch.equal(logits(model), reference)


def principal_parts(folder):
    """{layer name: (A, B)} of the stored adapter, and its scaling."""
    tensors = load_file(folder / "adapter_model.safetensors")
    config = json.loads((folder / "adapter_config.json").read_text())
    parts = {}
    for key, value in tensors.items():
        layer, _, kind = key.removeprefix("base_model.model.").rpartition(".lora_")
        parts.setdefault(layer, {})[kind.split(".")[0]] = value
    return {k: (v["A"], v["B"]) for k, v in parts.items()}, config


def test_pissa_residual_invariant_and_reload(tmp_path, caplog):
    model = tiny_causal_lm()[0]
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    reference = logits(model)
    view = lora_view(tmp_path, variant="pissa", target_modules="all-linear", r=4, alpha_r_ratio=2.0)
    with caplog.at_level(logging.INFO, logger="velka"):
        LoraAdapter.pre_smash_hook(model, view, seed=11)
    folder = tmp_path / "pissa_weights"
    assert caplog.messages == ["Performing pre-smash setup for PiSSA adapter.", f"Saving PiSSA weights to {folder}"]
    assert sorted(p.name for p in folder.iterdir()) == ["README.md", "adapter_config.json", "adapter_model.safetensors"]
    assert [p.name for p in tmp_path.iterdir()] == ["pissa_weights"]  # no staging folder left
    assert lora_modules(model) == [] and "peft_config" not in vars(model)

    parts, config = principal_parts(folder)
    assert config["init_lora_weights"] is True and config["r"] == 4 and config["lora_alpha"] == 8
    scaling = config["lora_alpha"] / config["r"]
    assert len(parts) == 14
    for layer, (a, b) in parts.items():
        residual = model.get_submodule(layer).weight.detach()
        before = original[layer + ".weight"]
        assert not torch.equal(residual, before)
        error = (residual + scaling * b @ a - before).norm() / before.norm()
        assert error <= 1e-5, (layer, error)

    # compress the residual, then reload the principal parts on top: no key but "variant" is read
    quantize_int4(model, 32, bits=8)
    wrapped, count, skipped = LoraAdapter.activate(model, View(tmp_path, variant="pissa"), seed=None)
    assert isinstance(wrapped, PeftModel) and skipped == 0
    assert count == sum(p.numel() for n, p in wrapped.named_parameters() if "lora" in n and p.requires_grad) > 0
    assert torch.allclose(logits(wrapped), reference, atol=1e-2)


def test_pissa_reload_is_exact_without_compression(tmp_path):
    model = tiny_causal_lm()[0]
    reference = logits(model)
    LoraAdapter.pre_smash_hook(model, lora_view(tmp_path, variant="pissa"), seed=2)
    wrapped, _, _ = LoraAdapter.activate(model, View(tmp_path, variant="pissa"))
    assert (logits(wrapped) - reference).abs().max() < 1e-5


def test_pissa_without_its_folder_names_the_path_and_the_step(tmp_path):
    model = tiny_causal_lm()[0]
    with pytest.raises(FileNotFoundError, match=r"pissa_weights: the PiSSA pre-smash step"):
        LoraAdapter.activate(model, View(tmp_path, variant="pissa"))
    (tmp_path / "pissa_weights").mkdir()
    (tmp_path / "pissa_weights" / "adapter_model.bin").write_bytes(b"not read")
    with pytest.raises(FileNotFoundError, match=str(tmp_path / "pissa_weights")):
        LoraAdapter.activate(model, View(tmp_path, variant="pissa"))
    assert lora_modules(model) == []


def test_a_failed_pissa_save_puts_the_weights_back(tmp_path, monkeypatch):
    model = tiny_causal_lm()[0]
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    folder = tmp_path / "pissa_weights"
    folder.mkdir()
    (folder / "adapter_config.json").write_text("{}")  # an earlier adapter stays as it was

    def failing(self, path, **kwargs):
        (Path(path) / "partial").write_text("x")
        raise OSError("disk full")

    monkeypatch.setattr(PeftModel, "save_pretrained", failing)
    with pytest.raises(OSError, match="disk full"):
        LoraAdapter.pre_smash_hook(model, lora_view(tmp_path, variant="pissa"), seed=2)
    assert all(torch.equal(p, original[n]) for n, p in model.named_parameters())
    assert lora_modules(model) == [] and "peft_config" not in vars(model)
    assert [p.name for p in tmp_path.iterdir()] == ["pissa_weights"]
    assert [p.name for p in folder.iterdir()] == ["adapter_config.json"]


def test_pissa_replaces_an_earlier_adapter(tmp_path):
    first, second = tiny_causal_lm()[0], tiny_causal_lm(seed=1)[0]
    reference = logits(second)
    LoraAdapter.pre_smash_hook(first, lora_view(tmp_path, variant="pissa"), seed=2)
    LoraAdapter.pre_smash_hook(second, lora_view(tmp_path, variant="pissa"), seed=2)
    # the stored principal parts are the second model's: on its residual they give its outputs back
    wrapped, _, _ = LoraAdapter.activate(second, View(tmp_path, variant="pissa"))
    assert (logits(wrapped) - reference).abs().max() < 1e-5
    assert [p.name for p in tmp_path.iterdir()] == ["pissa_weights"]


def interrupt_at(monkeypatch, where):
    """Ctrl-C (SIGINT to this process) as PiSSA's save, replacing an earlier adapter, reaches `where`: right after it
    moves that adapter aside, right after it moves the new one in, or as it removes the one moved aside."""
    import os
    import shutil
    import signal

    rename, rmtree = Path.rename, shutil.rmtree

    def renamed(self, target):
        done = rename(self, target)
        name = Path(target).name
        if (where == "moved aside" and name.endswith("-old")) or (where == "moved in" and name == "pissa_weights"):
            os.kill(os.getpid(), signal.SIGINT)
        return done

    def removed(path, *args, **kwargs):
        if where == "removal" and Path(path).name.endswith("-old"):
            os.kill(os.getpid(), signal.SIGINT)
        return rmtree(path, *args, **kwargs)

    monkeypatch.setattr(Path, "rename", renamed)
    monkeypatch.setattr(shutil, "rmtree", removed)


@pytest.mark.parametrize("where", ["moved aside", "moved in", "removal"])
def test_a_ctrl_c_as_pissa_replaces_an_adapter_leaves_none_aside(tmp_path, monkeypatch, where):
    """A second PiSSA save moves the first adapter aside (".pissa_weights-XXXXXXXX-old"), moves the new one in and
    removes the one aside. Before, a Ctrl-C there stopped it and the undo put the first adapter back, but the folder
    aside stayed: in a folder the user gave, a hidden whole copy. It goes on every way out of the save; the Ctrl-C is
    raised, and the model and the first adapter are as they were."""
    adapter = tmp_path / "pissa_weights"
    LoraAdapter.pre_smash_hook(tiny_causal_lm()[0], lora_view(tmp_path, variant="pissa"), seed=2)
    first = {p.name: p.read_bytes() for p in adapter.iterdir()}
    model = tiny_causal_lm(seed=1)[0]
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    interrupt_at(monkeypatch, where)
    with pytest.raises(KeyboardInterrupt):
        LoraAdapter.pre_smash_hook(model, lora_view(tmp_path, variant="pissa"), seed=2)
    monkeypatch.undo()
    assert [p.name for p in tmp_path.iterdir()] == ["pissa_weights"]
    assert {p.name: p.read_bytes() for p in adapter.iterdir()} == first
    assert all(torch.equal(p, original[n]) for n, p in model.named_parameters())


FULL_AT_THE_ADAPTER = """
import json, resource, signal, sys
from pathlib import Path
import torch
from tests.algorithms.recovery.adapters.test_lora import lora_view
from tests.tiny_models import tiny_causal_lm
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
torch.set_num_threads(1)
folder, stage = Path(sys.argv[1]), sys.argv[2]
adapter = folder / "pissa_weights"
view = lambda r: lora_view(folder, variant="pissa", target_modules="all-linear", r=r)
LoraAdapter.pre_smash_hook(tiny_causal_lm(hidden_size=256)[0], view(16), seed=2)
first = {p.name: p.read_bytes() for p in adapter.iterdir()}
largest = max(len(data) for data in first.values())
# the undo's copy of the first adapter finds no room; or the copy does, the new adapter (r 64, 4x larger) does not
limit = largest // 2 if stage == "copy" else 2 * largest
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    LoraAdapter.pre_smash_hook(tiny_causal_lm(hidden_size=256, seed=1)[0], view(64), seed=2)
except Exception as error:
    out = [type(error).__name__, getattr(error, "errno", None), str(getattr(error, "strerror", error)),
           type(error.__cause__).__name__]
finally:
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
out += [sorted(p.name for p in folder.iterdir()), {p.name: p.read_bytes() for p in adapter.iterdir()} == first,
        sum(len(data) for data in first.values())]
LoraAdapter.pre_smash_hook(tiny_causal_lm(hidden_size=256, seed=1)[0], view(64), seed=2)
print(json.dumps(out + [sum(p.stat().st_size for p in adapter.iterdir())]))
"""


@pytest.mark.parametrize("stage, raised_from", [("copy", "Error"), ("save", "SafetensorError")])
def test_a_disk_without_room_for_the_adapter_names_its_folder_and_the_room(tmp_path, stage, raised_from):
    """A second PiSSA save on a disk without room (real writes refused by a file-size limit: EFBIG), at the undo's
    copy of the first adapter or at the new adapter's own write. Before, the first was a raw `shutil.Error` listing
    tuples and the second a `SafetensorError`, no OSError. Now an OSError of that errno, raised from the original,
    naming the folder and the room the save takes there (the copy and the new adapter); the first adapter is as it
    was, nothing else is left."""
    import errno
    import json
    import os
    import subprocess
    import sys

    root = Path(__file__).resolve().parents[4]
    done = subprocess.run([sys.executable, "-c", FULL_AT_THE_ADAPTER, str(tmp_path), stage],
                          env={**os.environ, "PYTHONPATH": str(root)}, cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    kind, number, message, cause, listing, kept, copy, new = json.loads(done.stdout.strip().splitlines()[-1])
    assert (kind, number, cause, listing, kept) == ("OSError", errno.EFBIG, raised_from, ["pissa_weights"], True)
    folder = tmp_path / "pissa_weights"
    assert message.startswith(f"File too large: PiSSA's pre-smash step writes the adapter into {folder} under "
                              f"cache_dir, which takes about ")
    room = float(re.search(r"which takes about ([\d.]+) MB there ", message).group(1)) * 1e6
    assert abs(room - (copy + new)) <= 0.1 * (copy + new), (room, copy, new)
    assert message.endswith("Free that room there, or give the configuration a cache_dir on a disk that has it "
                            "(SmashConfig(cache_dir=...); the default is in the system's temporary folder, "
                            "memory-backed on some systems). The adapter there stays as it was.")
