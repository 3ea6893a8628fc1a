"""The REVO recovery run: seed stream, adapter views and calls, messages, the early stop, the trainer call, freezing
and unwrapping, and a failed run that leaves the model as it came."""

import logging

import pytest
import torch

from tests.tiny_models import tiny_causal_lm, tiny_sd_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter
from velka_pro.algorithms.recovery.revo import REVORecoverer, TextToImageREVORecoverer, TextToTextREVORecoverer

SEED = 1234


class Config(dict):
    """A configuration holding the recoverer's keys under its name, with a device and a cache directory."""

    def __init__(self, name, tmp_path, device="cpu", **items):
        super().__init__({f"{name}_{k}": v for k, v in items.items()})
        self.device, self.cache_dir = device, tmp_path


def view(recoverer, tmp_path, device="cpu", **items):
    name = recoverer.algorithm_name
    return SmashConfigPrefixWrapper(Config(name, tmp_path, device, seed=SEED, **items), name + "_")


def draws(n, seed=SEED):
    generator = torch.Generator().manual_seed(seed)
    return [int(torch.randint(0, 4294967295, (1,), generator=generator).item()) for _ in range(n)]


class Wrapped(torch.nn.Module):
    """What a LoRA adapter hands back: a module holding the model at `base_model.model`."""

    def __init__(self, model):
        super().__init__()
        self.base_model = torch.nn.Module()
        self.base_model.model = model


class Recorder:
    """Fake adapters and trainer of one run: what they were called with, in order."""

    def __init__(self, counts=None, trainer_result=None, trainer_error=None):
        self.calls = []
        self.counts = counts or {}
        self.trainer_result, self.trainer_error = trainer_result, trainer_error

    def adapter(self, prefix, unfreeze=None):
        recorder = self

        class Adapter:
            adapter_prefix = prefix

            @classmethod
            def get_hyperparameters(cls, task_name):
                return []

            @classmethod
            def pre_smash_hook(cls, model, smash_config, seed=None):
                recorder.calls.append(("hook", prefix, model, smash_config, seed))

            @classmethod
            def activate(cls, model, smash_config, seed=None):
                recorder.calls.append(("activate", prefix, model, smash_config, seed))
                for name, param in model.named_parameters():
                    if unfreeze and unfreeze in name:
                        param.requires_grad_(True)
                activated, skipped = recorder.counts.get(prefix, (1, 0))
                return (Wrapped(model) if prefix == "lora" else model), activated, skipped

        return Adapter

    def trainer(self):
        recorder = self

        class Trainer:
            @classmethod
            def get_hyperparameters(cls):
                return []

            @classmethod
            def finetune(cls, model, smash_config, seed, name):
                recorder.calls.append(("finetune", model, smash_config, seed, name))
                recorder.trainable_at_finetune = [n for n, p in model.named_parameters() if p.requires_grad] \
                    if isinstance(model, torch.nn.Module) else None
                with torch.no_grad():
                    for p in (model.parameters() if isinstance(model, torch.nn.Module) else []):
                        if p.requires_grad:
                            p.add_(1.0)
                if recorder.trainer_error:
                    raise recorder.trainer_error
                return model if recorder.trainer_result is None else recorder.trainer_result

        return Trainer


def install(recoverer, recorder, unfreeze=None):
    """Serve the recoverer a package map of fake adapters (named as its real ones) and a fake trainer."""
    unfreeze = unfreeze or {}
    prefixes = {"NormAdapter": "norm", "BiasAdapter": "bias", "HeadAdapter": "head", "LoraAdapter": "lora"}
    packages = {name: recorder.adapter(prefix, unfreeze.get(prefix)) for name, prefix in prefixes.items()}
    packages["Finetuner"] = recorder.trainer()
    recoverer.import_algorithm_packages = lambda: dict(packages)


def lm():
    return tiny_causal_lm()[0]


def test_seed_stream_with_and_without_the_pre_smash_hook(tmp_path):
    seeds = []
    for with_hook in (True, True, False):
        recoverer, recorder = TextToTextREVORecoverer(), Recorder()
        install(recoverer, recorder, {"norm": "norm"})
        config, model = view(recoverer, tmp_path), lm()
        if with_hook:
            assert recoverer._pre_smash_hook(model, config) is None
        recoverer._apply(model, config)
        seeds.append([call[-1] if call[0] != "finetune" else call[3] for call in recorder.calls])
    d = draws(9)  # four adapters: hooks 1..4, trainer 5, adapters 6..9 (listed in call order: the trainer is last)
    assert seeds[0] == seeds[1] == d[0:4] + d[5:9] + [d[4]]
    assert seeds[2] == d[1:5] + [d[0]]  # without the hook the trainer takes the first draw


def test_calls_views_and_messages(tmp_path, caplog):
    recoverer = TextToTextREVORecoverer()
    recorder = Recorder(counts={"norm": (1_234_000, 4096), "bias": (0, 0), "head": (567, 0), "lora": (1, 0)})
    install(recoverer, recorder, {"norm": "norm", "head": "embed_tokens"})  # the head is tied to the embedding
    config, model = view(recoverer, tmp_path, lora_r=8), lm()
    with caplog.at_level(logging.INFO, logger="velka"):
        result = recoverer._apply(model, config)
    activations = [c for c in recorder.calls if c[0] == "activate"]
    assert [c[1] for c in activations] == ["norm", "bias", "head", "lora"]
    assert all(c[2] is model for c in activations)
    lora_view = activations[3][3]
    assert lora_view["r"] == 8  # nested: "lora_" under the recoverer's prefix
    assert [c[3]._prefix for c in activations] == ["norm_", "bias_", "head_", "lora_"]
    finetune = recorder.calls[-1]
    assert finetune[1].base_model.model is model and finetune[2] is config and finetune[4] == "text_to_text_revo"
    trainable = sum(p.numel() for n, p in model.named_parameters() if "norm" in n or "embed" in n)
    assert caplog.messages == [
        "Model is on CPU, this is not recommended for recovery as it may take a long time.",
        "Skipped 4.10e+03 norm parameters that were not trainable due to quantization.",
        "No trainable bias parameters found: skipping adapter.",
        f"Recovering with REVO: norm + head + lora, totaling {trainable:.2e} parameters.",
    ]
    # trained, frozen, in evaluation mode and taken out of the LoRA wrapper
    expected = [n for n, _ in model.named_parameters() if "norm" in n or n == "model.embed_tokens.weight"]
    assert result is model and recorder.trainable_at_finetune == ["base_model.model." + n for n in expected]
    assert not any(p.requires_grad for p in model.parameters()) and not model.training


@pytest.mark.parametrize("device, warned", [("cpu", True), (torch.device("cpu"), True), ("cuda", False),
                                            (torch.device("cuda", 0), False)])
def test_cpu_warning(tmp_path, caplog, device, warned):
    class Sink(torch.nn.Module):  # accepts any device
        def __init__(self):
            super().__init__()
            self.norm = torch.nn.LayerNorm(2)

        def to(self, *args, **kwargs):
            self.moved_to = kwargs["device"]
            return self

    recoverer, recorder = REVORecoverer("text_to_text", False, True, False), Recorder()
    recoverer.algorithm_name = "probe"
    install(recoverer, recorder, {"norm": "norm"})
    model = Sink()
    with caplog.at_level(logging.WARNING, logger="velka"):
        recoverer._apply(model, view(recoverer, tmp_path, device=device))
    assert model.moved_to is device
    assert ("Model is on CPU, this is not recommended for recovery as it may take a long time." in caplog.messages) is warned


def test_nothing_trainable_stops_with_the_model_frozen_in_its_mode(tmp_path, caplog):
    recoverer, recorder = TextToTextREVORecoverer(use_lora=False), Recorder(counts={"norm": (0, 0)})
    install(recoverer, recorder)  # no fake adapter unfreezes anything
    model = lm()
    model.model.layers[0].train()  # a mixed mode comes back as it was
    modes = {n: m.training for n, m in model.named_modules()}
    with caplog.at_level(logging.ERROR, logger="velka"):
        assert recoverer._apply(model, view(recoverer, tmp_path)) is model
    assert caplog.messages == ["No trainable parameters were activated, skipping recovery."]
    assert not any(c[0] == "finetune" for c in recorder.calls)
    assert not any(p.requires_grad for p in model.parameters())
    assert {n: m.training for n, m in model.named_modules()} == modes


def test_missing_denoiser_is_skipped(tmp_path, caplog):
    class Pipeline:
        scheduler = None

    recoverer, recorder = TextToImageREVORecoverer(), Recorder()
    install(recoverer, recorder)
    pipe = Pipeline()
    message = "Could not infer the denoiser attribute in the pipeline, skipping recovery."
    with caplog.at_level(logging.ERROR, logger="velka"):
        assert recoverer._pre_smash_hook(pipe, view(recoverer, tmp_path)) is None
        assert recoverer._apply(pipe, view(recoverer, tmp_path)) is pipe
    assert caplog.messages == [message, message] and recorder.calls == [] and recoverer.seed_generator is None


def test_an_object_handed_back_by_the_trainer_is_frozen_too(tmp_path):
    other = lm().train()
    recoverer, recorder = TextToTextREVORecoverer(use_lora=False), Recorder(trainer_result=other)
    install(recoverer, recorder, {"norm": "norm"})
    model = lm()
    assert recoverer._apply(model, view(recoverer, tmp_path)) is other
    for m in (model, other):
        assert not m.training and not any(p.requires_grad for p in m.parameters())


def test_text_to_image_with_real_lora_unwraps_the_denoiser(tmp_path):
    pipe = tiny_sd_pipeline()
    unet = pipe.unet
    recoverer, recorder = TextToImageREVORecoverer(), Recorder()
    install(recoverer, recorder, {"norm": "norm"})
    recoverer.import_algorithm_packages = (lambda packages: lambda: {**packages, "LoraAdapter": LoraAdapter})(
        recoverer.import_algorithm_packages())
    config = view(recoverer, tmp_path, lora_variant="lora", lora_target_modules=None, lora_r=4,
                  lora_alpha_r_ratio=1.0, lora_dropout=0.0)
    result = recoverer._apply(pipe, config)
    trained = recorder.calls[-1][1]
    assert trained is pipe and type(recorder.trainable_at_finetune) is type(None)  # the pipeline went in
    assert result is pipe and pipe.unet is unet and type(pipe.unet).__name__ == "UNet2DConditionModel"
    assert any(name.endswith("lora_A") for name, _ in unet.named_modules())  # the layers stay, unmerged
    assert not unet.training
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            assert not any(p.requires_grad for p in component.parameters())


def test_text_to_text_with_real_lora_returns_the_inner_model(tmp_path):
    model = lm()
    recoverer, recorder = TextToTextREVORecoverer(), Recorder()
    install(recoverer, recorder, {"norm": "norm"})
    recoverer.import_algorithm_packages = (lambda packages: lambda: {**packages, "LoraAdapter": LoraAdapter})(
        recoverer.import_algorithm_packages())
    config = view(recoverer, tmp_path, lora_variant="lora", lora_target_modules=None, lora_r=4,
                  lora_alpha_r_ratio=2.0, lora_dropout=0.0)
    result = recoverer._apply(model, config)
    assert type(recorder.calls[-1][1]).__name__ == "PeftModel"  # trained wrapped
    assert result is model and not model.training and not any(p.requires_grad for p in model.parameters())
    assert "model.layers.0.self_attn.q_proj.lora_A.default.weight" in dict(model.named_parameters())


def snapshot(module):
    return ({n: p.detach().clone() for n, p in module.named_parameters()},
            {n: p.requires_grad for n, p in module.named_parameters()},
            {n: (type(m), m.training) for n, m in module.named_modules()}, dict(vars(module)))


def same(a, b):
    return (a[0].keys() == b[0].keys() and all(torch.equal(a[0][k], b[0][k]) for k in a[0]) and a[1:] == b[1:])


@pytest.mark.parametrize("task", ["text_to_text", "text_to_image"])
def test_a_failed_run_leaves_the_model_and_the_seed_stream_as_they_came(tmp_path, task):
    recoverer = TextToTextREVORecoverer() if task == "text_to_text" else TextToImageREVORecoverer()
    recorder = Recorder(trainer_error=RuntimeError("out of memory"))
    install(recoverer, recorder, {"norm": "norm"})
    recoverer.import_algorithm_packages = (lambda packages: lambda: {**packages, "LoraAdapter": LoraAdapter})(
        recoverer.import_algorithm_packages())
    items = dict(lora_variant="lora", lora_target_modules=None, lora_r=4, lora_alpha_r_ratio=2.0, lora_dropout=0.0)
    model = lm() if task == "text_to_text" else tiny_sd_pipeline()
    module = model if task == "text_to_text" else model.unet
    module.train(False)
    before = snapshot(module)
    attrs = dict(vars(model))
    config = view(recoverer, tmp_path, **items)
    recoverer._pre_smash_hook(model, config)
    state = recoverer.seed_generator.get_state()
    with pytest.raises(RuntimeError, match="out of memory"):
        recoverer._apply(model, config)
    assert same(snapshot(module), before) and vars(model) == attrs
    assert torch.equal(recoverer.seed_generator.get_state(), state)
    # a run that succeeds afterwards gets the seeds the failed one got
    first = [c for c in recorder.calls if c[0] != "hook"]
    recorder.calls.clear()
    recorder.trainer_error = None
    recoverer._apply(model, config)
    assert [c[-1] if c[0] == "activate" else c[3] for c in recorder.calls] == \
           [c[-1] if c[0] == "activate" else c[3] for c in first]


def test_a_wrong_adapter_result_is_refused(tmp_path):
    recoverer, recorder = TextToTextREVORecoverer(use_lora=False), Recorder()
    install(recoverer, recorder)
    packages = recoverer.import_algorithm_packages()

    class Broken(packages["NormAdapter"]):
        @classmethod
        def activate(cls, model, smash_config, seed=None):
            model.model.norm.weight.requires_grad_(True)
            return model, 1

    packages["NormAdapter"] = Broken
    recoverer.import_algorithm_packages = lambda: dict(packages)
    model = lm()
    before = snapshot(model)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        recoverer._apply(model, view(recoverer, tmp_path))
    assert same(snapshot(model), before)
    with pytest.raises(KeyError):
        TextToTextREVORecoverer()._apply(model, SmashConfigPrefixWrapper(Config("x", tmp_path), "x_"))
