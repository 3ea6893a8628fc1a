"""TextToImageDistiller: declared settings, how finetune drives Lightning, and real distillations on tiny pipelines."""

from __future__ import annotations

import logging
import pathlib
import random
import re
import types

import numpy as np
import pytest
import pytorch_lightning as pl
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from tests import tiny_models as tm
from velka.config.hyperparameters import Boolean
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.data.velka_datamodule import VelkaDataModule
from velka_pro.algorithms.recovery.finetuners import VelkaFinetuner
from velka_pro.algorithms.recovery.finetuners import caption_teacher as ct
from velka_pro.algorithms.recovery.finetuners.caption_teacher import DistillerTL, TextToImageDistiller
from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

NAME = "probe_distill"
VALIDATE_HELP = (
    "Number of epochs between each round of validation and model checkpointing. If the value is between 0 and 1, "
    "validation will be performed multiple times per epoch, e.g. 1/8 will result in 8 validations per epoch."
)


def rng_state():
    return torch.get_rng_state(), random.getstate(), np.random.get_state()[1].copy()


def same_rng(a, b):
    return torch.equal(a[0], b[0]) and a[1] == b[1] and np.array_equal(a[2], b[2])


def test_hyperparameters_table(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    declared = TextToImageDistiller.get_hyperparameters()
    rows = [(type(h), h.name, getattr(h, "lower", None), getattr(h, "upper", None), h.default_value,
             h.meta and h.meta["desc"]) for h in declared]
    assert rows == [
        (UniformIntegerHyperparameter, "training_batch_size", 0, 4096, 0,
         "Number of steps from each diffusion process to use for distillation."),
        (UniformIntegerHyperparameter, "gradient_accumulation_steps", 1, 1024, 1,
         "Number of captions processed to estimate each gradient step."),
        (UniformIntegerHyperparameter, "num_epochs", 0, 4096, 1, "Number of epochs for distillation."),
        (UniformFloatHyperparameter, "validate_every_n_epoch", 0.0, 4096.0, 1.0, VALIDATE_HELP),
        (UniformFloatHyperparameter, "learning_rate", 0.0, 1.0, 1e-4, "Learning rate for distillation."),
        (Constant, "weight_decay", None, None, 1e-2, None),
        (Constant, "report_to", None, None, "none", None),
        (Boolean, "use_cpu_offloading", None, None, False, "Whether to use CPU offloading for distillation."),
        (CategoricalHyperparameter, "optimizer", None, None, "AdamW", "Which optimizer to use for distillation."),
        (UniformFloatHyperparameter, "lr_decay", 0.0, 1.0, 0.5, "Learning rate decay, applied at each epoch."),
        (UniformIntegerHyperparameter, "warmup_steps", 0, 16384, 0,
         "Number of warmup steps for the learning rate scheduler."),
    ]
    assert declared[8].choices == ("AdamW8bit", "AdamW", "Adam") and not any(getattr(h, "log", False)
                                                                            for h in declared)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert TextToImageDistiller.get_hyperparameters()[8].default_value == "AdamW8bit"
    overridden = TextToImageDistiller.get_hyperparameters(optimizer="Adam", lr_decay=0.9, use_cpu_offloading=True,
                                                          unknown=1)
    assert [h.default_value for h in overridden][7:10] == [False, "Adam", 0.9] and len(overridden) == 11
    assert issubclass(TextToImageDistiller, VelkaFinetuner) and TextToImageDistiller.__doc__ == (
        "Distiller for text-to-image models.")


# --------------------------------------------------------------------------------------------------------
# Recordings


def record(tmp, teacher, pipeline_kwargs, n=(3, 1), seed=5):
    prompts = list(tm.PROMPTS)
    captions = VelkaDataModule(prompts[: n[0]], prompts[n[0]: n[0] + n[1]], [])
    return DiffusionDistillationDataModule(teacher, captions, tmp, seed=seed, pipeline_kwargs=dict(pipeline_kwargs))


@pytest.fixture(scope="module")
def sd_recording(tmp_path_factory):
    """A recording of the tiny SD pipeline (DDIM, 3 calls per caption)."""
    return record(tmp_path_factory.mktemp("sd") / "rec", tm.tiny_sd_pipeline(scheduler="ddim"),
                  {"num_inference_steps": 3, "guidance_scale": 1.0})


def configure(recoverer_config, data, **settings):
    config, wrapper = recoverer_config(NAME, **settings)
    config.add_data(data)
    return config, wrapper


# --------------------------------------------------------------------------------------------------------
# Wiring: a stand-in Trainer records what finetune hands to Lightning.


class FakeTrainer:
    made: list = []

    def __init__(self, **kwargs):
        self.kwargs, self.calls = kwargs, []
        FakeTrainer.made.append(self)

    def validate(self, module, **kwargs):
        self.calls.append(("validate", module, kwargs))

    def fit(self, module, **kwargs):
        self.calls.append(("fit", module, kwargs))


class SpyView(SmashConfigPrefixWrapper):
    """A configuration view that records its loader calls and may publish `lora_r`."""

    def __init__(self, base, prefix, lora_r=None):
        super().__init__(base, prefix)
        self.loader_calls, self.lora_r = [], lora_r

    def __getitem__(self, key):
        if key == "lora_r" and self.lora_r is not None:
            return self.lora_r
        return super().__getitem__(key)

    def train_dataloader(self, **kwargs):
        self.loader_calls.append(("train", kwargs))
        return super().train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs):
        self.loader_calls.append(("val", kwargs))
        return super().val_dataloader(**kwargs)


@pytest.fixture
def wired(monkeypatch, recoverer_config, sd_recording):
    """`run(device=..., device_type=..., dtype=..., lora_r=None, **settings)`: finetune under the stand-in Trainer."""
    FakeTrainer.made = []
    seeds = []
    monkeypatch.setattr(ct, "pl", types.SimpleNamespace(Trainer=FakeTrainer, seed_everything=seeds.append))

    def run(device="cpu", device_type="cpu", dtype=None, lora_r=None, seed=11, **settings):
        config, _ = configure(recoverer_config, sd_recording, **settings)
        view = SpyView(config, f"{NAME}_", lora_r)
        monkeypatch.setattr(ct, "get_device", lambda pipeline: device)
        monkeypatch.setattr(ct, "get_device_type", lambda pipeline: device_type)
        if dtype is not None:
            monkeypatch.setattr(ct, "get_dtype", lambda pipeline: dtype)
        pipe = tm.tiny_sd_pipeline(scheduler="ddim")
        pipe.to = lambda target: ("moved to", target)
        result = TextToImageDistiller.finetune(pipe, view, seed, NAME)
        trainer = FakeTrainer.made[-1]
        return types.SimpleNamespace(result=result, trainer=trainer, module=trainer.calls[0][1], view=view, pipe=pipe,
                                     cache_dir=config.cache_dir, seeds=seeds)

    return run


def test_trainer_settings_and_calls(wired, sd_recording):
    first = wired()
    assert (first.cache_dir / "recovery").is_dir()
    run = wired()  # a second distillation under the same cache directory: the folder is reused
    kwargs = run.trainer.kwargs
    assert list(kwargs) == ["callbacks", "max_epochs", "inference_mode", "precision", "log_every_n_steps",
                            "check_val_every_n_epoch", "val_check_interval", "logger", "num_sanity_val_steps",
                            "accelerator", "devices"]
    assert (kwargs["max_epochs"], kwargs["inference_mode"], kwargs["precision"], kwargs["log_every_n_steps"],
            kwargs["logger"], kwargs["num_sanity_val_steps"], kwargs["accelerator"], kwargs["devices"]) == (
        1, False, "32", 1, False, 0, "cpu", 1)
    stopping, checkpoint = kwargs["callbacks"]
    assert (stopping.monitor, stopping.patience, stopping.mode, stopping.check_finite) == ("validation_loss", 3, "min",
                                                                                           True)
    assert (checkpoint.monitor, checkpoint.save_top_k, checkpoint.mode, checkpoint.filename) == (
        "validation_loss", 1, "min", "model-{epoch:02d}-{validation_loss:.4f}")
    folder = pathlib.Path(checkpoint.dirpath)  # the run's own folder, gone once the run ends
    assert folder.parent == run.cache_dir / "recovery" and re.fullmatch(r"\.probe_distill-\w{8}\.running", folder.name)
    assert list(folder.parent.iterdir()) == []  # the stand-in trainer wrote no checkpoint to hand over

    (validate, module, validate_kwargs), (fit, fit_module, fit_kwargs) = run.trainer.calls
    assert (validate, fit) == ("validate", "fit") and module is fit_module and isinstance(module, DistillerTL)
    assert validate_kwargs["verbose"] is False and fit_kwargs["val_dataloaders"] is validate_kwargs["dataloaders"]
    assert (module.batch_size, module.gradient_accumulation_steps, module.optimizer_name, module.learning_rate,
            module.lr_decay, module.warmup_steps, module.weight_decay, module.lora_r, module.recoverer,
            module.use_cpu_offloading) == (0, 1, "AdamW", 1e-4, 0.5, 0, 1e-2, 0, NAME, False)
    assert module.pipeline is run.pipe and module.pipeline_kwargs is sd_recording.pipeline_kwargs

    (train, train_kwargs), (val, val_kwargs) = run.view.loader_calls
    assert (train, list(train_kwargs), val, val_kwargs) == ("train", ["generator"], "val", {})
    expected = torch.Generator().manual_seed(11)
    fit_seed = int(torch.randint(0, 4294967295, (1,), generator=expected))
    assert torch.equal(train_kwargs["generator"].get_state(), expected.get_state())
    assert run.seeds[-1] == fit_seed  # seeded with the fit seed alone
    assert run.result == ("moved to", "cpu")


@pytest.mark.parametrize(
    "device, device_type, accelerator, devices",
    [("cpu", "cpu", "cpu", 1), ("cuda:1", "cuda", "cuda", [1]), ("cuda", "cuda", "cuda", [2]),
     ("accelerate", "accelerator", "auto", "auto")],
)
def test_accelerator_and_devices(wired, monkeypatch, device, device_type, accelerator, devices):
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 2)
    run = wired(device=device, device_type=device_type)
    assert (run.trainer.kwargs["accelerator"], run.trainer.kwargs["devices"]) == (accelerator, devices)
    assert run.result == ("moved to", device)  # back to the device it was on


@pytest.mark.parametrize("dtype, precision", [(torch.float16, "16-true"), (torch.bfloat16, "bf16-true"),
                                              (torch.float32, "32"), (torch.float64, "32")])
def test_precision_follows_the_weights(wired, dtype, precision):
    assert wired(dtype=dtype).trainer.kwargs["precision"] == precision


@pytest.mark.parametrize("every, check, interval", [(1.0, 1, None), (2.9, 2, None), (0.125, 1, 0.125), (0.0, 1, 0.0)])
def test_validation_cadence(wired, every, check, interval):
    kwargs = wired(validate_every_n_epoch=every).trainer.kwargs
    assert (kwargs["check_val_every_n_epoch"], kwargs["val_check_interval"]) == (check, interval)


def test_settings_reach_the_training_module(wired):
    run = wired(lora_r=16, training_batch_size=2, gradient_accumulation_steps=3, optimizer="Adam", lr_decay=1.0,
                warmup_steps=4, num_epochs=5, use_cpu_offloading=True)
    module = run.module
    assert (module.lora_r, module.batch_size, module.gradient_accumulation_steps, module.optimizer_name,
            module.lr_decay, module.warmup_steps, module.use_cpu_offloading) == (16, 2, 3, "Adam", 1.0, 4, True)
    assert run.trainer.kwargs["max_epochs"] == 5 and run.trainer.kwargs["log_every_n_steps"] == 3


def test_refusals_before_any_work(wired, recoverer_config, monkeypatch):
    dtype_calls = []
    monkeypatch.setattr(ct, "get_dtype", lambda pipeline: dtype_calls.append(pipeline))
    config, wrapper = recoverer_config(NAME)
    pipe = tm.tiny_sd_pipeline()
    for data in (None, VelkaDataModule([], [], [])):
        config.data = data
        with pytest.raises(ValueError) as raised:
            TextToImageDistiller.finetune(pipe, wrapper, 1, NAME)
        assert str(raised.value) == ("DiffusionDistillation data module is required for distillation, but got "
                                     f"{data}. Record the teacher with `DiffusionDistillationDataModule(teacher, "
                                     "caption_data, save_path=...)` and add it with `add_data(...)`.")
    for seed, recoverer, name in [(True, NAME, "`seed`"), (1.0, NAME, "`seed`"), (1, None, "`recoverer`")]:
        with pytest.raises(TypeError, match=name):
            TextToImageDistiller.finetune(pipe, wrapper, seed, recoverer)
    assert dtype_calls == []


def test_warmup_with_decay_is_refused_before_validation(wired, tmp_path):
    with pytest.raises(ValueError, match=r"^Warmup steps and lr_decay cannot both be set for now\. `warmup_steps` is "
                                         r"100 and `lr_decay` 0\.5 \(it defaults to 0\.5\)\. Set "
                                         r"probe_distill_lr_decay to 1\.0 to warm up, or probe_distill_warmup_steps to "
                                         r"0"):
        wired(warmup_steps=100)  # only warmup set: the default decay is named, with what to change
    assert FakeTrainer.made == []
    assert wired(warmup_steps=100, lr_decay=1.0).module.warmup_steps == 100


# --------------------------------------------------------------------------------------------------------
# Real distillations


def losses_in(messages):
    found = [re.match(rf"{NAME} - (.+) - validation loss: (\S+)(\n|$)", m) for m in messages]
    return [(m.group(1), float(m.group(2))) for m in found if m]


def perturb(denoiser, name, amount):
    with torch.no_grad():
        dict(denoiser.named_parameters())[name].add_(amount)


# (pipeline, teacher call, the trained parameter, which the student gets shifted by 0.2: a loss of 0.04 before)
FAMILIES = {
    "sd": (lambda: tm.tiny_sd_pipeline(scheduler="ddim"), {"num_inference_steps": 3, "guidance_scale": 1.0},
           "conv_out.bias"),
    "flux": (tm.tiny_flux_pipeline, {"num_inference_steps": 3}, "proj_out.bias"),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_real_distillation(recoverer_config, freeze_all_but, tmp_path, caplog, family):
    build, call, trained = FAMILIES[family]
    data = record(tmp_path / "rec", build(), call)
    config, wrapper = configure(recoverer_config, data, num_epochs=3, learning_rate=1e-2, lr_decay=1.0)

    # The student equal to the teacher: the loss before distillation is exactly zero.
    same = build()
    freeze_all_but(same, trained)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="velka"):
        TextToImageDistiller.finetune(same, wrapper, 3, NAME)
    assert losses_in(caplog.messages)[0] == ("before distillation", 0.0)

    # A perturbed student learns back toward the teacher; the same seed gives the same weights, bit for bit.
    results = []
    for _ in range(2 if family == "sd" else 1):
        student = build()
        denoiser = freeze_all_but(student, trained)
        perturb(denoiser, trained, 0.2)
        student.set_progress_bar_config(disable=False, desc="student")
        modes = []  # (gradients on, training mode) inside every student call, seen by the trained layer
        layer = dict(denoiser.named_modules())[trained.rsplit(".", 1)[0]]
        layer.register_forward_pre_hook(lambda m, args: modes.append((torch.is_grad_enabled(), m.training)))
        frozen = {n: p.detach().clone() for n, p in denoiser.named_parameters() if not p.requires_grad}
        state = rng_state()
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="velka"):
            result = TextToImageDistiller.finetune(student, wrapper, 3, NAME)
        assert result is student and same_rng(state, rng_state())
        assert not denoiser.training and "forward" not in denoiser.__dict__  # back in the mode it came in
        assert set(modes) == {(True, True), (False, False)}  # trained in training mode, validated in eval mode
        assert student._progress_bar_config == {"disable": False, "desc": "student"}
        assert all(torch.equal(p, frozen[n]) for n, p in denoiser.named_parameters() if n in frozen)
        losses = losses_in(caplog.messages)
        assert [label for label, _ in losses] == ["before distillation", "epoch 0", "epoch 1", "epoch 2"]
        assert losses[0][1] == pytest.approx(0.04) and losses[-1][1] < 0.5 * losses[0][1], losses
        assert sum(1 for m in caplog.messages if " - train loss: " in m) == 3
        results.append({n: p.detach().clone() for n, p in denoiser.named_parameters()})
    if len(results) == 2:
        assert all(torch.equal(results[0][n], results[1][n]) for n in results[0])
    # The best checkpoint of every distillation, directly in "recovery"; the second of two identical runs finds its
    # name taken and gets Lightning's version suffix.
    kept = sorted(p.name for p in (config.cache_dir / "recovery").iterdir())
    assert len(kept) == 1 + len(results)
    assert all(re.fullmatch(r"model-epoch=0\d-validation_loss=\d\.\d{4}(-v1)?\.ckpt", name) for name in kept), kept
    if len(results) == 2:
        (second,) = [name for name in kept if name.endswith("-v1.ckpt")]
        assert second.replace("-v1", "") in kept


def test_a_failed_distillation_restores_the_pipeline_and_the_random_state(recoverer_config, freeze_all_but,
                                                                           sd_recording):
    pipe = tm.tiny_sd_pipeline(scheduler="ddim")
    denoiser = freeze_all_but(pipe, "conv_out")
    pipe.set_progress_bar_config(disable=False)
    config, wrapper = configure(recoverer_config, sd_recording, lr_decay=1.0)
    step = pipe.scheduler.step
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) > 3:  # past the validation run before fitting
            torch.rand(3)
            raise RuntimeError("scheduler failed")
        return step(*args, **kwargs)

    pipe.scheduler.step = failing
    state = rng_state()
    with pytest.raises(RuntimeError, match="scheduler failed"):
        TextToImageDistiller.finetune(pipe, wrapper, 5, NAME)
    assert same_rng(state, rng_state()) and not denoiser.training
    assert "forward" not in denoiser.__dict__ and pipe._progress_bar_config == {"disable": False}
    assert torch.is_grad_enabled()
