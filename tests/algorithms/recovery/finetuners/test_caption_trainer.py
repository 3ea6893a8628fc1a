"""TextToImageFinetuner: declared settings, how finetune drives Lightning, and real runs on tiny pipelines."""

import functools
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
from velka_pro.algorithms.recovery.finetuners import VelkaFinetuner
from velka_pro.algorithms.recovery.finetuners import caption_trainer as ct
from velka_pro.algorithms.recovery.finetuners.caption_trainer import DenoiserTL, TextToImageFinetuner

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
    declared = TextToImageFinetuner.get_hyperparameters()
    rows = [(type(h), h.name, getattr(h, "lower", None), getattr(h, "upper", None), h.default_value,
             h.meta and h.meta["desc"]) for h in declared]
    assert rows == [
        (UniformIntegerHyperparameter, "training_batch_size", 0, 4096, 0, "Batch size for finetuning."),
        (UniformIntegerHyperparameter, "gradient_accumulation_steps", 1, 1024, 1,
         "Number of gradient accumulation steps for finetuning."),
        (UniformIntegerHyperparameter, "num_epochs", 0, 4096, 1, "Number of epochs for finetuning."),
        (UniformFloatHyperparameter, "validate_every_n_epoch", 0.0, 4096.0, 1.0, VALIDATE_HELP),
        (UniformFloatHyperparameter, "learning_rate", 0.0, 1.0, 1e-4, "Learning rate for finetuning."),
        (Constant, "weight_decay", None, None, 1e-2, None),
        (Constant, "report_to", None, None, "none", None),
        (Boolean, "use_cpu_offloading", None, None, False, "Whether to use CPU offloading for finetuning."),
        (CategoricalHyperparameter, "optimizer", None, None, "AdamW", "Which optimizer to use for finetuning."),
    ]
    assert declared[-1].choices == ("AdamW8bit", "AdamW", "Adam") and not any(getattr(h, "log", False)
                                                                             for h in declared)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert TextToImageFinetuner.get_hyperparameters()[-1].default_value == "AdamW8bit"
    overridden = TextToImageFinetuner.get_hyperparameters(optimizer="Adam", num_epochs=3, unknown=1)
    assert overridden[-1].default_value == "Adam" and overridden[2].default_value == 3 and len(overridden) == 9
    assert issubclass(TextToImageFinetuner, VelkaFinetuner)
    with pytest.raises(TypeError):
        VelkaFinetuner()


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


class SpyData:
    """Delegates to a data module and records the loader calls."""

    def __init__(self, data):
        self.data, self.calls = data, []

    def train_dataloader(self, **kwargs):
        self.calls.append(("train", kwargs))
        return self.data.train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs):
        self.calls.append(("val", kwargs))
        return self.data.val_dataloader(**kwargs)


@pytest.fixture
def wired(monkeypatch, recoverer_config, image_data):
    """`run(device="cpu", **settings)`: finetune a tiny SD pipeline under the stand-in Trainer."""
    FakeTrainer.made = []
    monkeypatch.setattr(ct, "pl", types.SimpleNamespace(Trainer=FakeTrainer, seed_everything=pl.seed_everything))

    def run(device="cpu", batch_size=4, locked=False, dtype=None, **settings):
        config, wrapper = recoverer_config("probe_t2i", batch_size=batch_size, **settings)
        config.device = device
        config.add_data(image_data(), collate_fn="image_generation_collate")
        config.data = SpyData(config.data)
        if locked:
            config.lock_batch_size()
        if dtype is not None:
            monkeypatch.setattr(ct, "get_dtype", lambda pipeline: dtype)
        pipe = tm.tiny_sd_pipeline()
        pipe.to = lambda device: ("moved to", device)
        result = TextToImageFinetuner.finetune(pipe, wrapper, 11, "probe_t2i")
        return types.SimpleNamespace(result=result, trainer=FakeTrainer.made[-1], data=config.data, pipe=pipe,
                                     cache_dir=config.cache_dir)

    return run


def test_trainer_settings_and_calls(wired):
    run = wired()
    kwargs = run.trainer.kwargs
    assert set(kwargs) == {"accelerator", "devices", "callbacks", "max_epochs", "gradient_clip_val", "precision",
                           "accumulate_grad_batches", "check_val_every_n_epoch", "val_check_interval", "logger",
                           "inference_mode"}
    assert (kwargs["accelerator"], kwargs["devices"], kwargs["max_epochs"], kwargs["gradient_clip_val"],
            kwargs["precision"], kwargs["accumulate_grad_batches"], kwargs["logger"]) == ("cpu", 1, 1, 1.0, "32", 1,
                                                                                       False)
    assert kwargs["inference_mode"] is False  # validation under no_grad: quanto's low-bit weights need it
    stopping, checkpoint = kwargs["callbacks"]
    assert (stopping.monitor, stopping.patience, stopping.mode, stopping.check_finite) == ("validation_loss", 3, "min",
                                                                                           True)
    assert (checkpoint.monitor, checkpoint.save_top_k, checkpoint.mode) == ("validation_loss", 1, "min")
    assert checkpoint.filename == "probe_t2i-{epoch:02d}-{validation_loss:.4f}"  # the recoverer's name filled in
    folder = pathlib.Path(checkpoint.dirpath)  # the run's own folder, gone once the run ends
    assert folder.parent == run.cache_dir / "recovery" and re.fullmatch(r"\.probe_t2i-\w{8}\.running", folder.name)
    assert list(folder.parent.iterdir()) == []  # the stand-in trainer wrote no checkpoint to hand over

    (validate, module, validate_kwargs), (fit, fit_module, fit_kwargs) = run.trainer.calls
    assert (validate, fit) == ("validate", "fit") and module is fit_module and isinstance(module, DenoiserTL)
    assert (module.optimizer_name, module.learning_rate, module.weight_decay, module.recoverer,
            module.use_cpu_offloading, module.validation_seeds) == ("AdamW", 1e-4, 1e-2, "probe_t2i", False, [])
    assert validate_kwargs["verbose"] is False and fit_kwargs["val_dataloaders"] is validate_kwargs["dataloaders"]

    (train, train_kwargs), (val, val_kwargs) = run.data.calls
    assert (train, val) == ("train", "val")
    assert train_kwargs["batch_size"] == 4 and train_kwargs["output_format"] == "normalized"
    assert val_kwargs == {"batch_size": 4, "output_format": "normalized"}
    expected = torch.Generator().manual_seed(11)
    torch.randint(0, 4294967295, (1,), generator=expected)  # the one draw of the fit seed
    assert torch.equal(train_kwargs["generator"].get_state(), expected.get_state())
    assert run.result == ("moved to", torch.device("cpu"))


@pytest.mark.parametrize(
    "device, accelerator, devices",
    [("cpu", "cpu", 1), ("cuda:0", "cuda", [0]), (torch.device("cuda", 1), "cuda", [1]), ("cuda", "cuda", [2])],
)
def test_only_the_configured_device(wired, monkeypatch, device, accelerator, devices):
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 2)
    run = wired(device=device)
    assert (run.trainer.kwargs["accelerator"], run.trainer.kwargs["devices"]) == (accelerator, devices)
    assert run.result == ("moved to", torch.device(device))  # back to the device, index included


def test_optimizer_on_the_device_kind(wired, caplog):
    with caplog.at_level(logging.WARNING, logger="velka"):
        module = wired(optimizer="AdamW8bit").trainer.calls[0][1]
    assert module.optimizer_name == "AdamW"
    assert "Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch." in caplog.messages
    assert wired(device="cuda:0", optimizer="AdamW8bit").trainer.calls[0][1].optimizer_name == "AdamW8bit"
    assert wired(optimizer="Adam").trainer.calls[0][1].optimizer_name == "Adam"


@pytest.mark.parametrize("dtype, precision", [(torch.float16, "16-true"), (torch.bfloat16, "bf16-true"),
                                              (torch.float32, "32"), (torch.float64, "32")])
def test_precision_follows_the_weights(wired, dtype, precision):
    assert wired(dtype=dtype).trainer.kwargs["precision"] == precision


@pytest.mark.parametrize("every, check, interval", [(1.0, 1, None), (2.9, 2, None), (0.125, 1, 0.125), (0.0, 1, 0.0)])
def test_validation_cadence(wired, every, check, interval):
    kwargs = wired(validate_every_n_epoch=every).trainer.kwargs
    assert (kwargs["check_val_every_n_epoch"], kwargs["val_check_interval"]) == (check, interval)


@pytest.mark.parametrize(
    "training_batch_size, config_batch_size, locked, expected, warned",
    [(0, 4, True, 4, False), (8, 4, True, 4, True), (8, 4, False, 8, False), (0, None, False, None, False)],
)
def test_batch_size_rules(wired, caplog, training_batch_size, config_batch_size, locked, expected, warned):
    with caplog.at_level(logging.WARNING, logger="velka"):
        run = wired(batch_size=config_batch_size, locked=locked, training_batch_size=training_batch_size)
    assert [kwargs["batch_size"] for _, kwargs in run.data.calls] == [expected, expected]
    message = "Batch size is locked by a previous smashing algorithm, ignoring user-specified batch size for finetuning."
    assert (message in caplog.messages) is warned


def test_bad_arguments_fail_before_any_work(wired, recoverer_config):
    config, wrapper = recoverer_config("probe_t2i")
    pipe = tm.tiny_sd_pipeline()
    for seed, recoverer, name in [(True, "r", "`seed`"), (1.0, "r", "`seed`"), (1, None, "`recoverer`")]:
        with pytest.raises(TypeError, match=name):
            TextToImageFinetuner.finetune(pipe, wrapper, seed, recoverer)
    with pytest.raises(TypeError, match="batch size for finetuning must be of type int or None, not bool"):
        wired(batch_size=True)  # the configuration's batch size, used with training_batch_size 0
    assert FakeTrainer.made == []


# --------------------------------------------------------------------------------------------------------
# Real training on the tiny pipelines


@pytest.mark.parametrize(
    "build, trained_prefixes",
    [(tm.tiny_sd_pipeline, ("conv_out", "up_blocks.1.attentions")), (tm.tiny_flux_pipeline, ("norm_out", "proj_out"))],
    ids=["sd", "flux"],
)
def test_real_finetuning(recoverer_config, image_data, freeze_all_but, caplog, build, trained_prefixes):
    pipe = build()
    denoiser = freeze_all_but(pipe, *trained_prefixes)
    before = {name: p.detach().clone() for name, p in denoiser.named_parameters()}
    others = [p.detach().clone() for p in pipe.vae.parameters()]
    config, wrapper = recoverer_config("probe_t2i", num_epochs=2, learning_rate=1e-3)
    config.add_data(image_data(), collate_fn="image_generation_collate")
    modes = []
    denoiser.register_forward_pre_hook(lambda module, args: modes.append(torch.is_grad_enabled() and module.training))
    state = rng_state()
    with caplog.at_level(logging.INFO, logger="velka"):
        result = TextToImageFinetuner.finetune(pipe, wrapper, 5, "probe_t2i")

    assert result is pipe and same_rng(state, rng_state())
    # Training steps ran in training mode, validation in evaluation mode; then back in the mode it came in.
    assert modes.count(True) == 4 and not denoiser.training
    for name, parameter in denoiser.named_parameters():
        changed = not torch.equal(parameter, before[name])
        assert changed == name.startswith(trained_prefixes), name
    assert all(torch.equal(p, q) for p, q in zip(pipe.vae.parameters(), others))

    lines = [m for m in caplog.messages if m.startswith("probe_t2i - epoch")]
    assert [line.rsplit(":", 1)[0] for line in lines] == [
        "probe_t2i - epoch 0 - validation loss", "probe_t2i - epoch 0 - validation loss",
        "probe_t2i - epoch 0 - train loss", "probe_t2i - epoch 1 - validation loss", "probe_t2i - epoch 1 - train loss",
    ]
    assert all(len(line.rsplit(": ", 1)[1].split("e")[0]) == 5 for line in lines)  # ".3e"
    (checkpoint,) = (config.cache_dir / "recovery").iterdir()  # the run's best, directly in "recovery"
    assert re.fullmatch(r"probe_t2i-epoch=0[01]-validation_loss=\d\.\d{4}\.ckpt", checkpoint.name)
    saved = torch.load(checkpoint, weights_only=True)  # a complete Lightning checkpoint of the training module
    assert saved["epoch"] in (0, 1) and any(key.startswith("denoiser.") for key in saved["state_dict"])


def test_failed_training_restores_random_state_and_mode(recoverer_config, image_data, freeze_all_but):
    pipe = tm.tiny_sd_pipeline()
    denoiser = freeze_all_but(pipe, "conv_out")
    config, wrapper = recoverer_config("probe_t2i")
    config.add_data(image_data(), collate_fn="image_generation_collate")
    encode = pipe.encode_prompt
    calls = []

    @functools.wraps(encode)
    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) > 2:  # past the validation run and the sanity check
            torch.rand(3)
            raise RuntimeError("encoder failed")
        return encode(*args, **kwargs)

    pipe.encode_prompt = failing
    state = rng_state()
    with pytest.raises(RuntimeError, match="encoder failed"):
        TextToImageFinetuner.finetune(pipe, wrapper, 5, "probe_t2i")
    assert same_rng(state, rng_state()) and not denoiser.training
