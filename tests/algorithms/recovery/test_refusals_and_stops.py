"""Recovery through `smash`: what the recovery would refuse is refused before any algorithm changes the model, a
non-finite loss stops training and leaves the model as it came, and each run keeps its files apart."""

import fcntl
import logging
import os
import re
import signal

import pytest
import torch
from datasets import Dataset

from tests.tiny_data import ShapesDataset
from tests.tiny_models import PROMPTS, tiny_causal_lm, tiny_sd_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.data.velka_datamodule import VelkaDataModule
from velka_pro import SmashConfig
from velka_pro.algorithms.recovery.adapters.lora import LoraAdapter
from velka_pro.algorithms.recovery.finetuners.caption_trainer import DenoiserTL, TextToImageFinetuner
from velka_pro.data.teacher_samples import DiffusionDistillationDataModule
from velka_pro.smash import smash


def snapshot(module):
    """The module types and every tensor's bytes (a NaN equals itself)."""
    tensors = {k: v.detach().reshape(-1).contiguous().view(torch.uint8).clone() for k, v in module.state_dict().items()}
    return [type(m).__name__ for m in module.modules()], tensors


def same(a, b):
    return a[0] == b[0] and a[1].keys() == b[1].keys() and all(torch.equal(a[1][k], b[1][k]) for k in a[1])


def configure(tmp_path, name, data=None, collate_fn=None, tokenizer=None, **settings):
    config = SmashConfig(batch_size=4, cache_dir=tmp_path / "cache")
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", "learning_rate": 1e-3, **settings}.items():
        config[f"{name}_{key}"] = value
    if tokenizer is not None:
        config.add_tokenizer(tokenizer)
    if data is not None:
        config.add_data(data, collate_fn=collate_fn)
    return config


def images(train=4, val=2, test=2):
    return ShapesDataset(train, 64, seed=1), ShapesDataset(val, 64, seed=2), ShapesDataset(test, 64, seed=3)


def texts(values):
    dataset = Dataset.from_dict({"text": values})
    return dataset, dataset, dataset


def token_rows(*lengths):
    """Tokenized texts: one row of `n` token ids per length (0: a row without tokens, which the trainer leaves out)."""
    dataset = Dataset.from_dict({"input_ids": [[2] + list(range(10, 9 + n)) if n else [] for n in lengths]})
    return dataset, dataset, dataset


def id_rows(*rows):
    """Tokenized texts given as rows of token ids (-100: label padding put in the inputs)."""
    dataset = Dataset.from_dict({"input_ids": [list(row) for row in rows]})
    return dataset, dataset, dataset


def own_collate(items):  # a caller's collate function: no `output_format`
    captions = [caption for caption, _ in items]
    return captions, torch.stack([image for _, image in items])


def record(folder, train=(PROMPTS[0],), val=(PROMPTS[1],)):
    return DiffusionDistillationDataModule(tiny_sd_pipeline(scheduler="ddim"), VelkaDataModule(list(train), list(val), []),
                                           folder, seed=0, pipeline_kwargs={"num_inference_steps": 2,
                                                                            "guidance_scale": 1.0})


# Each case: (model kind, recoverer, settings and data given the test's folder, the refusal's message).
REFUSED = {
    "empty-training-set": ("sd", "text_to_image_revo", lambda t: dict(data=images(train=0),
                                                                      collate_fn="image_generation_collate"),
                           r"^The training set is empty; text-to-image finetuning trains on the training set"),
    "empty-validation-set": ("sd", "text_to_image_revo", lambda t: dict(data=images(val=0),
                                                                        collate_fn="image_generation_collate"),
                             r"^The validation set is empty; text-to-image finetuning .* selects the kept checkpoint"),
    "own-collate": ("sd", "text_to_image_lora", lambda t: dict(data=images(), collate_fn=own_collate,
                                                               lora_variant="pissa"),
                    r"through the collate function's `output_format` parameter, but the data module's collate "
                    r"function <function own_collate .*> takes no such parameter"),
    "recording-for-finetuning": ("sd", "text_to_image_revo", lambda t: dict(data=record(t / "rec")),
                                 r"^The data is a distillation recording, which only the distillation recoverers"),
    "distiller-without-recording": ("sd", "text_to_image_distillation_lora",
                                    lambda t: dict(data=images(), collate_fn="image_generation_collate",
                                                   lora_variant="pissa"),
                                    r"^DiffusionDistillation data module is required for distillation, but got "),
    "distiller-empty-validation": ("sd", "text_to_image_teacher_recover", lambda t: dict(data=record(t / "rec", val=())),
                                   r"^The validation set is empty; distillation trains on the recorded training"),
    "distiller-only-warmup": ("sd", "text_to_image_teacher_recover", lambda t: dict(data=record(t / "rec"),
                                                                                    warmup_steps=10),
                              r"^Warmup steps and lr_decay cannot both be set for now\. `warmup_steps` is 10 and `lr_decay` "
                              r"0\.5 \(it defaults to 0\.5\)\. Set text_to_image_teacher_recover_lr_decay to 1\.0"),
    "distiller-warmup-of-its-only-step": (
        "sd", "text_to_image_teacher_recover", lambda t: dict(data=record(t / "rec"), warmup_steps=10, lr_decay=1.0),
        r"^The recovery would train nothing: its 1 optimiser step \(1 recorded training caption, one per batch, "
        r"text_to_image_teacher_recover_gradient_accumulation_steps 1, text_to_image_teacher_recover_num_epochs 1\) "
        r"runs at learning rate 0, the first step of a 10-step warm-up that raises the learning rate from 0\. Give "
        r"it at least 2 optimiser steps: .*, or text_to_image_teacher_recover_warmup_steps 0 \(no warm-up\)\."),
    **{f"one-text-one-step-{name}": ("lm", name, lambda t, extra=extra: dict(data=texts(["a b c"]),
                                                                             training_batch_size=4, **extra),
                                     rf"^The recovery would train nothing: its 1 optimiser step \(1 training item, "
                                     rf"{name}_training_batch_size 4, {name}_gradient_accumulation_steps 1, "
                                     rf"{name}_num_epochs 1\.0\) runs at learning rate 0, the first step of a "
                                     rf"100-step warm-up that raises the learning rate from 0\. Give it at least 2 "
                                     rf"optimiser steps: more training items than {name}_training_batch_size times "
                                     rf"{name}_gradient_accumulation_steps, .* or a larger {name}_num_epochs\.")
       for name, extra in [("text_to_text_revo", {}), ("text_to_text_lora", {"lora_variant": "pissa"})]},
    "token-rows-one-left-out-one-step": ("lm", "text_to_text_revo", lambda t: dict(data=token_rows(4, 3, 0, 4, 3),
                                                                                   training_batch_size=4),
                                         r"^The recovery would train nothing: its 1 optimiser step \(4 training items: "
                                         r"of the 5 rows given, the trainer leaves out row 2 \(counted from 0\), which "
                                         r"holds no token; text_to_text_revo_training_batch_size 4, "),
    "token-rows-four-masked-one-step": ("lm", "text_to_text_revo", lambda t: dict(
        data=id_rows(*[[-100] * 3] * 4, [2, 10, 11]), training_batch_size=4),
                                        r"^The recovery would train nothing: its 1 optimiser step \(1 training item: "
                                        r"of the 5 rows given, the trainer leaves out rows 0, 1, 2 and 1 more \(counted "
                                        r"from 0\), which hold only the masked label id -100 in their first 1024 token "
                                        r"ids; text_to_text_revo_training_batch_size 4, "),
    "token-rows-all-masked": ("lm", "text_to_text_revo", lambda t: dict(data=id_rows(*[[-100] * 3] * 5)),
                              r'^The training set holds no tokens: its 5 rows in the column "input_ids" hold only the '
                              r"masked label id -100 in their first 1024 token ids \(the trainer leaves out a row whose "
                              r"labels are all masked\); text-to-text finetuning trains on the training set\."),
    "token-rows-all-empty": ("lm", "text_to_text_lora", lambda t: dict(data=token_rows(0, 0, 0, 0, 0),
                                                                       lora_variant="pissa"),
                             r'^The training set holds no tokens: its 5 rows in the column "input_ids" are empty \(the '
                             r"trainer leaves out a row without tokens\); text-to-text finetuning trains on the training "
                             r"set\."),
    "zero-epochs": ("sd", "text_to_image_inplace_revo", lambda t: dict(data=images(), num_epochs=0,
                                                                       collate_fn="image_generation_collate"),
                    r"^The recovery would train nothing: `num_epochs` is 0\. Set text_to_image_inplace_revo_num_epochs"),
    "zero-learning-rate": ("lm", "text_to_text_revo", lambda t: dict(data=texts(["a b c"] * 4), learning_rate=0.0),
                           r"^The recovery would train nothing: `learning_rate` is 0\.0\. Set "
                           r"text_to_text_revo_learning_rate above 0"),
    "texts-none": ("lm", "text_to_text_revo", lambda t: dict(data=texts([None] * 8)),
                   r'^8 of the 8 texts in the column "text" of the training set are None'),
    "no-text-column": ("lm", "text_to_text_lora", lambda t: dict(data=(Dataset.from_dict({"body": ["a"]}),) * 3,
                                                                 lora_variant="pissa"),
                       r"^Expected a dataset with text or input_ids fields for LoRA recovery"),
    **{f"empty-text-training-set-{name}": ("lm", name, lambda t, extra=extra: dict(
        data=(Dataset.from_dict({"text": []}),) + texts(["a b c"])[1:], **extra),
                                           r"^The training set is empty; text-to-text finetuning trains on the "
                                           r"training set")
       for name, extra in [("text_to_text_revo", {}), ("text_to_text_inplace_revo", {}),
                           ("text_to_text_lora", {"lora_variant": "pissa"})]},
    **{f"texts-{texts_name}-{name}": ("lm", name, lambda t, extra=extra, values=values: dict(data=texts(values),
                                                                                             **extra),
                                      r'^The training set holds no text: its 8 texts in the column "text" are empty '
                                      r"or only whitespace; text-to-text finetuning trains on the training set\.")
       for name, extra in [("text_to_text_revo", {}), ("text_to_text_inplace_revo", {}),
                           ("text_to_text_lora", {"lora_variant": "pissa"})]
       for texts_name, values in [("empty", [""] * 8), ("whitespace", [" ", "\n", "\t \u3000", ""] * 2)]},
    "texts-empty-after-a-filter": ("lm", "text_to_text_inplace_revo", lambda t: dict(
        data=(Dataset.from_dict({"text": ["a b c"] + [""] * 8}).select(range(1, 9)),) + texts(["a b c"])[1:]),
                                   r'^The training set holds no text: its 8 texts in the column "text"'),
    "rank-above-the-widths": ("lm", "text_to_text_lora", lambda t: dict(data=texts(["a b c"] * 4), lora_r=128,
                                                                        lora_variant="pissa"),
                              r"^PiSSA builds each adapter from the r principal components of a targeted weight: `r` "
                              r"is 128, but the targeted layer `model\.layers\.0\.self_attn\.v_proj` \(weight of shape "
                              r"\(16, 32\)\) has only 16 singular components\. Set text_to_text_lora_lora_r to 16"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_before_any_algorithm_changes_the_model(tmp_path, case):
    """The PiSSA cases would otherwise write the residual into the weights in the pre-smash step before failing."""
    kind, name, settings, match = REFUSED[case]
    settings = settings(tmp_path)
    data, collate_fn = settings.pop("data"), settings.pop("collate_fn", None)
    if kind == "sd":
        model = tiny_sd_pipeline()
        watched, tokenizer = model.unet, None
    else:
        model, tokenizer = tiny_causal_lm()
        watched, collate_fn = model, "text_generation_collate"
    config = configure(tmp_path, name, data, collate_fn, tokenizer, **settings)
    before = snapshot(watched)
    with pytest.raises(ValueError, match=match):
        smash(model, config)
    assert same(before, snapshot(watched)) and not watched.training
    cache = tmp_path / "cache"
    assert not (cache / "pissa_weights").exists() and not (cache / "recovery").exists()


def test_an_own_collate_that_takes_the_format_and_a_wide_lora_rank_are_accepted(tmp_path, caplog):
    def collate(items, output_format="normalized"):
        return own_collate(items)

    pipe = tiny_sd_pipeline()
    config = configure(tmp_path, "text_to_image_lora", images(), collate, lora_r=128)
    view = SmashConfigPrefixWrapper(config, "text_to_image_lora_")
    TextToImageFinetuner.validate(pipe, view)
    with caplog.at_level(logging.WARNING, logger="velka"):
        LoraAdapter.validate(pipe.unet, SmashConfigPrefixWrapper(view, "lora_"))  # plain LoRA: a warning only
    assert any(m.startswith("LoRA `r` is 128, but the targeted layer") for m in caplog.messages)


def test_a_filtered_text_set_is_checked_by_its_own_rows(tmp_path):
    """A filtered or selected set keeps the whole Arrow table and maps its rows: the None texts of rows left out
    were counted, so removing them, as the refusal advises, was refused all the same."""
    from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner

    model, tokenizer = tiny_causal_lm()
    table = Dataset.from_dict({"text": [None, "a b c", None, " ", "d e"]})
    for kept, refused in [(table.filter(lambda row: row["text"] is not None), None),
                          (table.select([1, 4]), None),
                          (table.select([3]), r'^The training set holds no text: its one text in the column "text" is empty or only whitespace'),
                          (table.select([0, 1, 4]), r'^1 of the 3 texts in the column "text" of the training set are '
                                                    r"None")]:
        config = configure(tmp_path, "text_to_text_revo", (kept,) + texts(["a b c"])[1:], "text_generation_collate",
                           tokenizer)
        view = SmashConfigPrefixWrapper(config, "text_to_text_revo_")
        if refused is None:
            TextToTextFinetuner.validate(model, view)
        else:
            with pytest.raises(ValueError, match=refused):
                TextToTextFinetuner.validate(model, view)


# --------------------------------------------------------------------------------------------------------
# A non-finite loss


class NaNImages(ShapesDataset):
    """Shape images, the second one holding one NaN pixel."""

    def __getitem__(self, index):
        caption, image = super().__getitem__(index)
        if index == 1:
            image[0, 3, 3] = float("nan")
        return caption, image


def poisoned_recording(folder, split):
    """A recording whose first sample of `split` holds a NaN among the teacher's outputs."""
    data = record(folder)
    path = folder / split / "0.pt"
    sample = torch.load(path, weights_only=True)
    sample["outputs"][0].view(-1)[5] = float("nan")
    torch.save(sample, path)
    return data


STOPPED = {
    "training-image": ("sd", "text_to_image_revo",
                       lambda t: dict(data=(NaNImages(4, 64, seed=1),) + images()[1:],
                                      collate_fn="image_generation_collate", num_epochs=1),
                       r"^The training loss is nan in epoch 0, batch 0 \(after 0 optimiser steps\): the recovery stops"),
    "recorded-training-output": ("sd", "text_to_image_distillation_inplace_revo",
                                 lambda t: dict(data=poisoned_recording(t / "rec", "train"), num_epochs=1),
                                 r"^The training loss is nan in epoch 0, batch 0 \(after 0 optimiser steps\)"),
    "recorded-validation-output": ("sd", "text_to_image_teacher_recover",
                                   lambda t: dict(data=poisoned_recording(t / "rec", "val"), num_epochs=1),
                                   r"^The validation loss is nan in epoch 0, batch 0 \(after 0 optimiser steps\)"),
    "language-model": ("lm", "text_to_text_inplace_revo", lambda t: dict(data=texts(["a b c d"] * 4), num_epochs=1.0),
                       r"^The training loss is nan in epoch 0(\.0)? \(after 0 optimiser steps\)"),
}


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")  # a NaN output decoded by the pipeline
@pytest.mark.parametrize("case", list(STOPPED))
def test_a_non_finite_loss_stops_the_recovery_and_leaves_the_model_as_it_came(tmp_path, case):
    """Recoverers without PiSSA: the recovery's own rollback puts every trained weight back (PiSSA's residual is the
    framework's undo to restore)."""
    kind, name, settings, match = STOPPED[case]
    settings = settings(tmp_path)
    data, collate_fn = settings.pop("data"), settings.pop("collate_fn", None)
    if kind == "sd":
        model = tiny_sd_pipeline(scheduler="ddim")
        watched, tokenizer = model.unet, None
    else:
        model, tokenizer = tiny_causal_lm()
        with torch.no_grad():
            model.model.layers[0].mlp.down_proj.weight[0, 0] = float("nan")
        watched, collate_fn = model, "text_generation_collate"
    config = configure(tmp_path, name, data, collate_fn, tokenizer, **settings)
    before = snapshot(watched)
    with pytest.raises(FloatingPointError, match=match):
        smash(model, config)
    assert same(before, snapshot(watched))
    assert list((tmp_path / "cache" / "recovery").iterdir()) == []  # no run folder, no "validation_loss=nan" file


def test_a_bfloat16_language_model_recovers_on_the_cpu(tmp_path):
    model, tokenizer = tiny_causal_lm()
    model.to(torch.bfloat16)  # the trainer refused half precision on a CPU unless told it runs there
    config = configure(tmp_path, "text_to_text_inplace_revo", texts(["a b c d"] * 8), "text_generation_collate",
                       tokenizer, num_epochs=1.0, training_batch_size=4)
    recovered = smash(model, config).model
    assert recovered is model and model.dtype == torch.bfloat16 and not model.training


@pytest.mark.parametrize("name", ["text_to_text_inplace_revo", "text_to_text_revo"])
def test_a_float16_language_model_trains_its_own_weights(tmp_path, name):
    """Stepped in float16, the trainable weights overflowed Adam's second moments: a NaN loss after the first step."""
    model, tokenizer = tiny_causal_lm()
    model.to(torch.float16)
    norm = model.model.norm.weight.detach().clone()
    config = configure(tmp_path, name, texts(["a b c d"] * 8), "text_generation_collate", tokenizer, num_epochs=2.0,
                       training_batch_size=4, learning_rate=1e-2)
    recovered = smash(model, config).model
    assert recovered is model and not model.training
    assert {p.dtype for p in model.parameters() if p.is_floating_point()} == {torch.float16}
    trained = model.model.norm.weight
    assert torch.isfinite(trained).all() and not torch.equal(trained, norm)


# --------------------------------------------------------------------------------------------------------
# Run folders


def stop_in_second_epoch(monkeypatch, error):
    """Makes the first training step of epoch 1 raise `error`: epoch 0's checkpoint is on disk by then."""
    real_loss = DenoiserTL.loss

    def loss(self, prediction, target):
        if self.trainer.training and self.current_epoch == 1:
            raise error
        return real_loss(self, prediction, target)

    monkeypatch.setattr(DenoiserTL, "loss", loss)


CHECKPOINT = re.compile(r"(probe_t2i|text_to_image_inplace_revo)-epoch=00-validation_loss=\d\.\d{4}\.ckpt")


def test_an_interrupted_run_keeps_its_checkpoint_and_runs_that_died_are_swept(recoverer_config, image_data,
                                                                             freeze_all_but, monkeypatch):
    pipe = tiny_sd_pipeline()
    freeze_all_but(pipe, "conv_out")
    config, view = recoverer_config("probe_t2i", num_epochs=2, learning_rate=1e-3)
    config.add_data(image_data(), collate_fn="image_generation_collate")
    recovery = config.cache_dir / "recovery"
    finished = recovery / "probe_t2i-epoch=01-validation_loss=0.1000.ckpt"  # an earlier run's, same name as below
    dead = recovery / ".probe_t2i-deadbeef.running"  # a killed run's folder: nobody holds its lock
    dead.mkdir(parents=True)
    torch.save({"state_dict": {}}, finished)
    torch.save({"state_dict": {"w": torch.ones(2)}}, dead / finished.name)  # written before the kill: complete
    complete = (dead / finished.name).read_bytes()
    (dead / "probe_t2i-epoch=02-validation_loss=0.0900.ckpt").write_bytes(complete[:-40])  # cut short by the kill
    (dead / "events.log").write_text("anything else")
    live = recovery / ".probe_t2i-alive123.running"  # a run going on elsewhere
    live.mkdir()
    holder = os.open(live, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)

    stop_in_second_epoch(monkeypatch, KeyboardInterrupt)
    handler = signal.getsignal(signal.SIGINT)
    try:
        with pytest.raises(KeyboardInterrupt):  # not Lightning's SystemExit
            TextToImageFinetuner.finetune(pipe, view, 5, "probe_t2i")
        assert signal.getsignal(signal.SIGINT) is handler  # Ctrl-C works again
        names = sorted(p.name for p in recovery.iterdir())
    finally:
        os.close(holder)
    # The killed run's complete checkpoint is handed over beside the earlier one (never over it), the rest of its
    # folder removed; the interrupted run keeps its epoch-0 checkpoint; the live run's folder is left alone.
    (own,) = [n for n in names if CHECKPOINT.fullmatch(n)]
    assert names == sorted([live.name, finished.name, "probe_t2i-epoch=01-validation_loss=0.1000-v1.ckpt", own])
    assert (recovery / "probe_t2i-epoch=01-validation_loss=0.1000-v1.ckpt").read_bytes() == complete
    assert torch.load(recovery / own, weights_only=True)["epoch"] == 0
    monkeypatch.undo()
    TextToImageFinetuner.finetune(pipe, view, 5, "probe_t2i")  # the next run sweeps the folder no longer held
    assert not live.exists() and not any(p.name.endswith(".running") for p in recovery.iterdir())
    assert len(list(recovery.iterdir())) == 4  # ... and keeps its own best checkpoint beside the others


def test_a_failed_smash_keeps_the_checkpoints_its_recovery_wrote(tmp_path, monkeypatch):
    """The smash puts the model back, and the checkpoint of the training stays in "recovery"."""
    model = tiny_sd_pipeline()
    config = configure(tmp_path, "text_to_image_inplace_revo", images(), "image_generation_collate", num_epochs=2)
    before = snapshot(model.unet)
    stop_in_second_epoch(monkeypatch, RuntimeError("the recovery failed"))
    with pytest.raises(RuntimeError, match="the recovery failed"):
        smash(model, config)
    assert same(before, snapshot(model.unet))
    (kept,) = (tmp_path / "cache" / "recovery").iterdir()
    assert CHECKPOINT.fullmatch(kept.name) and torch.load(kept, weights_only=True)["epoch"] == 0
