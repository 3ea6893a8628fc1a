"""TextToTextFinetuner: declared settings, dataset shapes, trainer settings, its folder, and a real SFT run."""

import contextlib
import logging
import random
import re
import types
from pathlib import Path

import datasets
import numpy as np
import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, Constant, UniformFloatHyperparameter, UniformIntegerHyperparameter
from datasets import Dataset

from tests.tiny_data import TEXTS, hf_text_dataset
from tests.tiny_models import tiny_causal_lm
from velka_pro.algorithms.recovery.finetuners import prose_trainer as pt
from velka_pro.algorithms.recovery.finetuners.prose_trainer import TextToTextFinetuner

INCOMPATIBLE = (
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction."
)


def rng_state():
    return torch.get_rng_state(), random.getstate(), np.random.get_state()[1].copy()


def same_rng(a, b):
    return torch.equal(a[0], b[0]) and a[1] == b[1] and np.array_equal(a[2], b[2])


@pytest.fixture
def hf_cache(monkeypatch, tmp_path):
    """Datasets built without a folder of their own cache under the test's folder."""
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", tmp_path / "hf")
    return tmp_path / "hf"


def shifted_pairs(lengths=(5, 3, 4)):
    out = []
    for n in lengths:
        tokens = torch.arange(10, 10 + n + 1)
        out.append((tokens[:-1], tokens[1:]))
    return out


def test_hyperparameters_table():
    declared = TextToTextFinetuner.get_hyperparameters()
    rows = [(type(h), h.name, getattr(h, "lower", None), getattr(h, "upper", None), h.default_value,
             h.meta and h.meta["desc"]) for h in declared]
    assert rows == [
        (UniformIntegerHyperparameter, "training_batch_size", 1, 4096, 1, "Batch size for finetuning."),
        (UniformIntegerHyperparameter, "gradient_accumulation_steps", 1, 1024, 1,
         "Number of gradient accumulation steps for finetuning."),
        (UniformFloatHyperparameter, "num_epochs", 0.0, 4096.0, 1.0, "Number of epochs for finetuning."),
        (UniformFloatHyperparameter, "learning_rate", 0.0, 1.0, 2e-4, "Learning rate for finetuning."),
        (Constant, "dataset_text_field", None, None, "text", None),
        (CategoricalHyperparameter, "report_to", None, None, "none", "Where to report the finetuning results."),
        (CategoricalHyperparameter, "optimizer", None, None, "AdamW8bit", "Which optimizer to use for finetuning."),
    ]
    assert declared[5].choices == ("none", "wandb", "tensorboard")
    assert declared[6].choices == ("AdamW", "AdamW8bit", "PagedAdamW8bit")
    overridden = TextToTextFinetuner.get_hyperparameters(optimizer="AdamW", dataset_text_field="body", other=3)
    changed = [h.name for h, o in zip(declared, overridden) if h.default_value != o.default_value]
    assert changed == ["dataset_text_field", "optimizer"] and overridden[4].value == "body"


# --------------------------------------------------------------------------------------------------------
# Dataset shapes


@pytest.mark.parametrize(
    "columns, field, kept, returned_field",
    [
        ({"text": ["a"], "input_ids": [[1]], "attention_mask": [[1]]}, "text", ["text", "input_ids"], None),
        ({"label": [0], "text": ["a"]}, "text", ["text"], "text"),
        ({"input_ids": [[1, 2]]}, "text", ["input_ids"], None),
        ({"attention_mask": [[1]], "input_ids": [[1]]}, "body", ["input_ids"], None),
    ],
)
def test_column_datasets(columns, field, kept, returned_field):
    dataset, text_field = TextToTextFinetuner._format_dataset_for_causal_lm(Dataset.from_dict(columns), field)
    assert dataset.column_names == kept and text_field == returned_field


@pytest.mark.parametrize("source", ["list", "hf-less"])
def test_pair_datasets_become_records(hf_cache, source):
    pairs = shifted_pairs()
    data = pairs if source == "list" else torch.utils.data.Subset(pairs, range(3))  # no column names either way
    dataset, text_field = TextToTextFinetuner._format_dataset_for_causal_lm(data, "text")
    assert text_field is None and dataset.column_names == ["input_ids", "attention_mask"]
    for record, (inputs, labels) in zip(dataset, pairs):
        assert record["input_ids"] == inputs.tolist() + [labels[-1].item()]
        assert record["attention_mask"] == [1] * (len(inputs) + 1)
    # A fresh build every time: another source under the same cache is never served from an earlier one.
    other, _ = TextToTextFinetuner._format_dataset_for_causal_lm(shifted_pairs((2,)), "text")
    assert len(other) == 1 and other[0]["input_ids"] == [10, 11, 12]


@pytest.mark.parametrize(
    "data",
    [
        [(torch.arange(3), torch.arange(1, 4), torch.arange(3))],  # three entries
        [(torch.arange(3), torch.arange(3))],  # the label is not the shifted input
        [(torch.arange(3), torch.arange(5))],  # lengths that do not compare
        [],
        Dataset.from_dict({"a": [1], "b": [2]}),  # neither column, and no pair either
    ],
    ids=["three", "unshifted", "lengths", "empty", "columns"],
)
def test_unusable_datasets_are_logged_and_refused(caplog, data):
    with caplog.at_level(logging.ERROR, logger="velka"):
        with pytest.raises(ValueError, match="^Expected a dataset with text or input_ids fields for LoRA recovery but got: "):
            TextToTextFinetuner._format_dataset_for_causal_lm(data, "text")
    assert caplog.messages == [INCOMPATIBLE]
    with pytest.raises(TypeError, match="`text_field`"):
        TextToTextFinetuner._format_dataset_for_causal_lm(data, None)


# --------------------------------------------------------------------------------------------------------
# finetune under a stand-in trainer


class View:
    """The configuration view finetune reads: items, the training loader, the tokenizer."""

    def __init__(self, dataset, cache_dir, **items):
        self.items = {"dataset_text_field": "text", "optimizer": "AdamW", "training_batch_size": 2,
                      "gradient_accumulation_steps": 1, "num_epochs": 1.0, "learning_rate": 2e-4,
                      "report_to": "none", "cache_dir": cache_dir, **items}
        self.dataset, self.tokenizer = dataset, object()

    def __getitem__(self, key):
        return self.items[key]

    def train_dataloader(self):
        return types.SimpleNamespace(dataset=self.dataset)


class FakeTrainer:
    made: list = []

    def __init__(self, **kwargs):
        self.kwargs, self.model = kwargs, kwargs["model"]
        self.accelerator = types.SimpleNamespace(unwrap_model=lambda model: model)
        FakeTrainer.made.append(self)

    def training_step(self, model, inputs, num_items_in_batch=None):
        return torch.tensor(1.0)

    def train(self):
        args = self.kwargs["args"]
        self.folder_existed = Path(args["output_dir"]).is_dir()
        self.model_training = self.model.training
        self.cache_files = [f["filename"] for f in self.kwargs["train_dataset"].cache_files]
        torch.rand(3)  # trainers seed and draw
        if getattr(FakeTrainer, "fail", False):
            raise RuntimeError("training failed")


@pytest.fixture
def fake_trainer(monkeypatch):
    FakeTrainer.made, FakeTrainer.fail = [], False
    monkeypatch.setattr(pt, "SFTConfig", lambda **kwargs: kwargs)
    monkeypatch.setattr(pt, "SFTTrainer", FakeTrainer)
    return FakeTrainer


def test_trainer_settings_and_folder(fake_trainer, tmp_path):
    model = tiny_causal_lm()[0]
    view = View(hf_text_dataset(16).add_column("id", list(range(16))), tmp_path / "cache" / "deep")
    state = rng_state()
    result = TextToTextFinetuner.finetune(model, view, 9, "text_to_text_revo")
    (trainer,) = fake_trainer.made
    args = trainer.kwargs["args"]
    assert list(args) == [
        "dataset_text_field", "optim_target_modules", "per_device_train_batch_size", "gradient_accumulation_steps",
        "warmup_steps", "num_train_epochs", "learning_rate", "lr_scheduler_type", "weight_decay", "fp16", "bf16",
        "optim", "logging_strategy", "logging_steps", "disable_tqdm", "report_to", "run_name", "output_dir",
        "save_strategy", "seed", "use_cpu",
    ]
    assert {k: v for k, v in args.items() if k != "output_dir"} == {
        "dataset_text_field": "text", "optim_target_modules": ["lora"], "per_device_train_batch_size": 2,
        "gradient_accumulation_steps": 1, "warmup_steps": 100, "num_train_epochs": 1.0, "learning_rate": 2e-4,
        "lr_scheduler_type": "cosine", "weight_decay": 0.01, "fp16": False, "bf16": False, "optim": "adamw_torch",
        "logging_strategy": "steps", "logging_steps": 2, "disable_tqdm": False, "report_to": "none",
        "run_name": "Recovery-text_to_text_revo", "seed": 9, "use_cpu": True,  # where the model is
        "save_strategy": "no",  # nothing reads checkpoints of the working folder back: none is written
    }
    folder = Path(args["output_dir"])
    assert folder.parent == tmp_path / "cache" / "deep" / "recovery"
    assert folder.name.startswith(".text_to_text_revo-") and folder.name.endswith(".running")
    assert trainer.folder_existed and not folder.exists()  # inside the cache directory, gone afterwards
    assert list(folder.parent.iterdir()) == []
    assert trainer.kwargs["train_dataset"].column_names == ["text"] and trainer.kwargs["processing_class"] is view.tokenizer
    assert trainer.model_training and result is model and not model.training and same_rng(state, rng_state())


def test_a_killed_runs_working_folder_goes_with_the_next_run(fake_trainer, tmp_path):
    import fcntl
    import os

    recovery = tmp_path / "cache" / "recovery"
    dead, live = recovery / ".text_to_text_revo-killed00.running", recovery / ".text_to_text_revo-running0.running"
    for folder in (dead, live):
        folder.mkdir(parents=True)
        (folder / "checkpoint-2").mkdir()
    holder = os.open(live, os.O_RDONLY)  # a run going on in another process
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], View(hf_text_dataset(4), tmp_path / "cache"), 1,
                                     "text_to_text_revo")
        assert [p.name for p in recovery.iterdir()] == [live.name]
    finally:
        os.close(holder)


def test_the_recoverers_name_cannot_lead_the_folder_elsewhere(fake_trainer, tmp_path):
    TextToTextFinetuner.finetune(tiny_causal_lm()[0], View(hf_text_dataset(4), tmp_path / "cache"), 1, "../../out")
    folder = Path(fake_trainer.made[-1].kwargs["args"]["output_dir"])
    assert folder.parent == tmp_path / "cache" / "recovery" and folder.name.startswith("..._.._out-")  # "/" replaced
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache"]


@pytest.mark.parametrize("records, report, steps", [(7, None, 1), (16, None, 2), (800, None, 100), (16, 5, 5)])
def test_logging_interval(fake_trainer, tmp_path, records, report, steps):
    view = View(Dataset.from_dict({"text": ["a"] * records}), tmp_path)
    TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r", report_every_n_samples=report)
    assert fake_trainer.made[-1].kwargs["args"]["logging_steps"] == steps


@pytest.mark.parametrize(
    "configured, cuda, bitsandbytes, optim, warned",
    [("AdamW", True, True, "adamw_torch", False), ("Other", True, True, "adamw_torch", False),
     ("AdamW8bit", True, True, "adamw_bnb_8bit", False), ("PagedAdamW8bit", True, True, "paged_adamw_8bit", False),
     ("AdamW8bit", False, True, "adamw_torch", True), ("PagedAdamW8bit", True, False, "adamw_torch", True)],
)
def test_optimizer_names_and_fallback(fake_trainer, tmp_path, monkeypatch, caplog, configured, cuda, bitsandbytes,
                                      optim, warned):
    import importlib.util

    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: object() if name == "bitsandbytes" and bitsandbytes else find_spec(name, *a))
    with caplog.at_level(logging.WARNING, logger="velka"):
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], View(hf_text_dataset(4), tmp_path, optimizer=configured), 1,
                                     "r")
    assert fake_trainer.made[-1].kwargs["args"]["optim"] == optim
    message = (f"Optimizer {configured} from bitsandbytes requires CUDA and bitsandbytes, continuing with AdamW from "
               "torch.")
    assert (message in caplog.messages) is warned


@pytest.mark.parametrize("dtype, fp16, bf16", [(torch.float16, True, False), (torch.bfloat16, False, True),
                                               (torch.float32, False, False)])
def test_precision_and_dtype_follow_the_weights(fake_trainer, tmp_path, dtype, fp16, bf16):
    model = tiny_causal_lm()[0].to(dtype)
    result = TextToTextFinetuner.finetune(model, View(hf_text_dataset(4), tmp_path), 1, "r")
    args = fake_trainer.made[-1].kwargs["args"]
    assert (args["fp16"], args["bf16"]) == (fp16, bf16) and result.dtype == dtype


def test_pair_records_are_cached_inside_the_working_folder(fake_trainer, tmp_path):
    view = View(shifted_pairs(), tmp_path / "cache")
    TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
    trainer = fake_trainer.made[-1]
    folder = Path(trainer.kwargs["args"]["output_dir"])
    assert trainer.kwargs["args"]["dataset_text_field"] is None
    assert trainer.cache_files and all(Path(f).is_relative_to(folder) for f in trainer.cache_files)
    assert "training-set.arrow" not in [Path(f).name for f in trainer.cache_files]  # built there: not copied again
    assert list((tmp_path / "cache" / "recovery").iterdir()) == []


def test_failures(fake_trainer, tmp_path, caplog):
    model = tiny_causal_lm()[0]
    for seed, recoverer, report, name in [(True, "r", None, "`seed`"), (1, None, None, "`recoverer`"),
                                          (1, "r", True, "`report_every_n_samples`")]:
        with pytest.raises(TypeError, match=name):
            TextToTextFinetuner.finetune(model, View(hf_text_dataset(4), tmp_path), seed, recoverer, report)
    # An unusable dataset: refused before the model's mode changes and before any folder is made.
    with caplog.at_level(logging.ERROR, logger="velka"), pytest.raises(ValueError, match="LoRA recovery"):
        TextToTextFinetuner.finetune(model, View(Dataset.from_dict({"a": [1]}), tmp_path / "never"), 1, "r")
    assert not model.training and not (tmp_path / "never").exists() and caplog.messages == [INCOMPATIBLE]
    # A failing trainer: the folder goes, the caller's random state and the model's mode stay, the error propagates.
    fake_trainer.fail = True
    state = rng_state()
    with pytest.raises(RuntimeError, match="training failed"):
        TextToTextFinetuner.finetune(model, View(hf_text_dataset(4), tmp_path / "cache"), 1, "r")
    assert list((tmp_path / "cache" / "recovery").iterdir()) == [] and same_rng(state, rng_state())
    assert not model.training


@pytest.mark.parametrize("items, batch, accumulation, epochs, steps", [
    (1, 4, 1, 1.0, 1), (4, 4, 1, 1.0, 1), (8, 2, 4, 1.0, 1), (4, 2, 1, 0.5, 1), (3, 1, 1, 0.25, 1),
    (5, 4, 1, 1.0, 2), (1, 4, 1, 2.0, 2), (1, 4, 1, 1.5, 2), (4, 2, 1, 0.75, 2), (9, 2, 4, 1.0, 2),
])
def test_a_training_of_one_step_at_learning_rate_0_is_refused(fake_trainer, tmp_path, items, batch, accumulation,
                                                               epochs, steps):
    """The warm-up starts at learning rate 0: a training of one optimiser step changes no weight."""
    view = View(hf_text_dataset(items), tmp_path, training_batch_size=batch, gradient_accumulation_steps=accumulation,
                num_epochs=epochs)
    if steps > 1:
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
        assert len(fake_trainer.made) == 1
        return
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
    assert str(refused.value) == (
        f"The recovery would train nothing: its 1 optimiser step ({items} training item{'s' * (items > 1)}, "
        f"training_batch_size {batch}, gradient_accumulation_steps {accumulation}, num_epochs {epochs}) runs at "
        "learning rate 0, the first step of a 100-step warm-up that raises the learning rate from 0. Give it at "
        "least 2 optimiser steps: more training items than training_batch_size times gradient_accumulation_steps, "
        "a smaller training_batch_size or gradient_accumulation_steps, or a larger num_epochs.")
    assert fake_trainer.made == [] and not (tmp_path / "recovery").exists()


def token_rows(*lengths):
    """A tokenized training set: one row of `n` token ids per length (0: a row without tokens)."""
    return Dataset.from_dict({"input_ids": [list(range(10, 10 + n)) for n in lengths]})


LEFT_OUT = "{kept} training items: of the {rows} rows given, the trainer leaves out {named} (counted from 0), which {verb} no token;"


def id_rows(*rows):
    """A tokenized training set of the given rows of token ids."""
    return Dataset.from_dict({"input_ids": [list(row) for row in rows]})


MASKED = [-100] * 3  # label padding put in the inputs: trl leaves the row out, its labels all masked
ONLY_MASKED = "only the masked label id -100 in {whose} first 1024 token ids"


def masked_pairs():
    """3 (input, label) pairs, one of the masked id alone, one whose input alone is masked (its label is kept)."""
    masked = torch.full((2,), -100)
    return shifted_pairs((5, 3, 4)) + [(masked, masked), (masked, torch.tensor([-100, 7]))]


# Each case: the training set (batches of 4), and the counted items of a refusal (None: accepted, 2 steps or more).
ROWS_LEFT_OUT = {
    "one-of-5-leaves-one-step": (lambda: token_rows(3, 2, 0, 4, 2), LEFT_OUT.format(kept=4, rows=5, named="row 2", verb="holds")),
    "one-of-6-leaves-two-steps": (lambda: token_rows(0, 3, 2, 4, 2, 5), None),
    "five-of-9": (lambda: token_rows(0, 2, 3, 0, 1, 0, 4, 0, 0),
                  LEFT_OUT.format(kept=4, rows=9, named="rows 0, 3, 5 and 2 more", verb="hold")),
    "filtered-set-by-its-own-rows": (lambda: token_rows(0, 2, 1, 0, 3, 2, 2).select([1, 3, 2, 4, 0]),
                                     LEFT_OUT.format(kept=3, rows=5, named="rows 1 and 4", verb="hold")),
    "a-left-out-row-filtered-away": (lambda: token_rows(0, 2, 1, 3, 2, 2, 1).select(range(1, 7)), None),
    "pairs": (lambda: shifted_pairs((5, 0, 3, 4, 2)), LEFT_OUT.format(kept=4, rows=5, named="row 1", verb="holds")),
    "four-masked-of-5": (lambda: id_rows(MASKED, MASKED, MASKED, MASKED, [10, 11, 12]),
                         "1 training item: of the 5 rows given, the trainer leaves out rows 0, 1, 2 and 1 more (counted "
                         "from 0), which hold " + ONLY_MASKED.format(whose="their") + ";"),
    "one-masked-of-6-leaves-two-steps": (lambda: id_rows([10], [11, 12], MASKED, [13], [14], [15]), None),
    "empty-and-masked": (lambda: id_rows([], [10, 11], MASKED, [12], [13, 14]),
                         "3 training items: of the 5 rows given, the trainer leaves out rows 0 and 2 (counted from 0), "
                         "which hold no token or " + ONLY_MASKED.format(whose="their") + ";"),
    # trl cuts a row to its first 1024 ids before it looks for one that is not masked
    "masked-in-the-kept-ids": (lambda: id_rows([-100] * 1024 + [10], [-100] * 1023 + [10], [-100, 10], [10, -100],
                                               [10]),
                               "4 training items: of the 5 rows given, the trainer leaves out row 0 (counted from 0), "
                               "which holds " + ONLY_MASKED.format(whose="its") + ";"),
    "masked-across-chunks-after-a-slice": (
        lambda: datasets.concatenate_datasets([id_rows([10], MASKED), id_rows(MASKED, [11, 12]), id_rows(MASKED, [13])])
        .select(range(1, 6)),
        "2 training items: of the 5 rows given, the trainer leaves out rows 0, 1 and 3 (counted from 0), which hold "
        + ONLY_MASKED.format(whose="their") + ";"),
    "masked-in-a-filtered-set": (lambda: id_rows(MASKED, [10], [], [11], [12, 13], MASKED).select([1, 5, 3, 0, 4]),
                                 "3 training items: of the 5 rows given, the trainer leaves out rows 1 and 3 (counted "
                                 "from 0), which hold " + ONLY_MASKED.format(whose="their") + ";"),
    "pairs-masked": (masked_pairs, "4 training items: of the 5 rows given, the trainer leaves out row 3 (counted from 0), "
                                   "which holds " + ONLY_MASKED.format(whose="its") + ";"),
}


@pytest.mark.parametrize("case", list(ROWS_LEFT_OUT))
def test_the_steps_are_counted_on_the_rows_the_trainer_keeps(fake_trainer, tmp_path, hf_cache, case):
    """trl leaves out the rows without tokens (their labels are all masked): 5 rows with an empty one, in batches of
    4, give one step, at learning rate 0."""
    dataset, counted = ROWS_LEFT_OUT[case]
    view = View(dataset(), tmp_path, training_batch_size=4)
    if counted is None:
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
        assert len(fake_trainer.made) == 1
        return
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
    assert str(refused.value).startswith(
        f"The recovery would train nothing: its 1 optimiser step ({counted} training_batch_size 4, "
        "gradient_accumulation_steps 1, num_epochs 1.0) runs at learning rate 0, the first step of a 100-step warm-up")
    assert fake_trainer.made == [] and not (tmp_path / "recovery").exists()


@pytest.mark.parametrize("dataset, message", [
    (lambda: token_rows(0, 0, 0, 0, 0), 'The training set holds no tokens: its 5 rows in the column "input_ids" are '
                                        "empty (the trainer leaves out a row without tokens); text-to-text finetuning "
                                        "trains on the training set."),
    (lambda: token_rows(2, 0).select([1]), 'The training set holds no tokens: its one row in the column "input_ids" '
                                           "is empty (the trainer leaves out a row without tokens); text-to-text "
                                           "finetuning trains on the training set."),
    (lambda: shifted_pairs((0, 0, 0)), "The training set holds no tokens: its 3 (input, label) pairs are empty (the "
                                       "trainer leaves out a row without tokens); text-to-text finetuning trains on the "
                                       "training set."),
    (lambda: id_rows(MASKED, [-100], MASKED), 'The training set holds no tokens: its 3 rows in the column "input_ids" '
                                              "hold " + ONLY_MASKED.format(whose="their") + " (the trainer leaves out a "
                                              "row whose labels are all masked); text-to-text finetuning trains on the "
                                              "training set."),
    (lambda: id_rows([], MASKED, []), 'The training set holds no tokens: its 3 rows in the column "input_ids" are empty '
                                      "or hold " + ONLY_MASKED.format(whose="their") + " (the trainer leaves out a row "
                                      "without tokens or whose labels are all masked); text-to-text finetuning trains "
                                      "on the training set."),
    (lambda: id_rows([10], [-100] * 2000 + [10]).select([1]),
     'The training set holds no tokens: its one row in the column "input_ids" holds ' + ONLY_MASKED.format(whose="its")
     + " (the trainer leaves out a row whose labels are all masked); text-to-text finetuning trains on the training "
     "set."),
    (lambda: [(torch.full((2,), -100), torch.full((2,), -100))] * 2,
     "The training set holds no tokens: its 2 (input, label) pairs hold " + ONLY_MASKED.format(whose="their") + " (the "
     "trainer leaves out a row whose labels are all masked); text-to-text finetuning trains on the training set."),
    (lambda: Dataset.from_dict({"input_ids": [[1, 2], None, [3], [4, 5], None, [6]]}),
     '2 of the 6 rows in the column "input_ids" of the training set are None; remove or fill those rows before '
     "recovery."),
])
def test_a_training_set_without_tokens_is_refused(tmp_path, dataset, message):
    """Before, torch's sampler refused the emptied set ("num_samples should be a positive integer value, but got
    num_samples=0") and a None row failed in trl's label building ("'NoneType' object is not iterable")."""
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.validate(tiny_causal_lm()[0], View(dataset(), tmp_path))
    assert str(refused.value) == message


@pytest.mark.parametrize("layout", ["list", "large list", "fixed-size list"])
@pytest.mark.parametrize("ids", ["int8", "int16", "int32", "int64", "float32", "float64", "uint16"])
def test_masked_rows_are_found_in_every_column_layout(tmp_path, layout, ids):
    """The rows are read from the column's Arrow buffers: every list layout and id type trl reads. An unsigned id
    is never the masked one, though its bits may be those of -100 (65436 in 16 bits)."""
    from datasets import Features, LargeList, Sequence, Value

    value = Value(ids)
    feature = {"list": Sequence(value), "large list": LargeList(value), "fixed-size list": Sequence(value, length=3)}
    masked = [65436] * 3 if ids == "uint16" else MASKED
    rows = [masked] * 4 + [[10, 11, 12]]
    dataset = Dataset.from_dict({"input_ids": rows}, features=Features({"input_ids": feature[layout]}))
    view = View(dataset, tmp_path, training_batch_size=4)
    if ids == "uint16":
        TextToTextFinetuner.validate(tiny_causal_lm()[0], view)
        return
    with pytest.raises(ValueError, match=re.escape(
            "(1 training item: of the 5 rows given, the trainer leaves out rows 0, 1, 2 and 1 more (counted from 0), "
            "which hold " + ONLY_MASKED.format(whose="their") + "; training_batch_size 4,")):
        TextToTextFinetuner.validate(tiny_causal_lm()[0], view)


# --------------------------------------------------------------------------------------------------------
# A real run


def lm_loss(model, tokenizer):
    model.eval()
    encoded = tokenizer(list(TEXTS), return_tensors="pt", padding=True)
    labels = encoded.input_ids.masked_fill(encoded.attention_mask == 0, -100)
    with torch.no_grad():
        return model(**encoded, labels=labels).loss.item()


def test_real_supervised_finetuning(recoverer_config, text_data):
    model, tokenizer = tiny_causal_lm()
    config, wrapper = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=5.0, learning_rate=2e-2,
                                       optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data(text_data(), collate_fn="text_generation_collate")
    before = lm_loss(model, tokenizer)
    state = rng_state()
    result = TextToTextFinetuner.finetune(model, wrapper, 3, "probe_t2t")
    assert result is model and not result.training and result.dtype == torch.float32
    assert same_rng(state, rng_state())
    assert lm_loss(result, tokenizer) < before - 1.0
    assert list((config.cache_dir / "recovery").iterdir()) == []  # the working folder is gone


def five_texts_tokenized_and_an_empty_row(tokenizer):
    ids = tokenizer(list(hf_text_dataset(5, 0)["text"]))["input_ids"]
    return Dataset.from_dict({"input_ids": ids[:2] + [[]] + ids[2:]})  # the trainer leaves out row 2


def five_texts_tokenized_and_a_masked_row(tokenizer, masked):
    """Row 2, which the trainer leaves out, is `masked(ids)` given the texts' ids."""
    ids = tokenizer(list(hf_text_dataset(5, 0)["text"]))["input_ids"]
    return Dataset.from_dict({"input_ids": ids[:2] + [masked(ids)] + ids[2:]})


@pytest.mark.parametrize("training_set", [
    lambda tokenizer: hf_text_dataset(5, 0), five_texts_tokenized_and_an_empty_row,
    lambda tokenizer: five_texts_tokenized_and_a_masked_row(tokenizer, lambda ids: MASKED),
    lambda tokenizer: five_texts_tokenized_and_a_masked_row(tokenizer, lambda ids: [-100] * 1024 + ids[0]),
], ids=["5-texts", "6-token-rows-one-empty", "6-token-rows-one-masked", "6-token-rows-one-masked-in-the-kept-ids"])
def test_the_fewest_rows_accepted_give_the_trainer_a_step_that_learns(recoverer_config, monkeypatch, training_set):
    """5 texts, or 6 rows of token ids one of which is empty or masked (its labels all -100 in the first 1024 ids, the
    trainer's `max_length`), in batches of 4 (the fewest accepted): the real trainer makes the 2 optimiser steps
    counted; the first, at learning rate 0, changes no weight (what a refused training would have been), the second
    changes every trained weight."""
    from transformers import TrainerCallback

    model, tokenizer = tiny_causal_lm()
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}
    steps = []

    class Steps(TrainerCallback):
        def on_optimizer_step(self, args, state, control, optimizer=None, **kwargs):
            changed = [name for name, p in model.named_parameters() if not torch.equal(p, initial[name])]
            steps.append((optimizer.param_groups[0]["lr"], len(changed)))

    class Watched(pt.SFTTrainer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs, callbacks=[Steps()])
            prepared.append(len(self.train_dataset))

    prepared = []
    monkeypatch.setattr(pt, "SFTTrainer", Watched)
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, learning_rate=1e-2,
                                    optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((training_set(tokenizer),) + tuple(hf_text_dataset(2, seed) for seed in (1, 2)),
                    collate_fn="text_generation_collate")
    TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    trained = sum(1 for p in model.parameters() if p.requires_grad)
    assert steps == [(0.0, 0), (pytest.approx(1e-4), trained)] and prepared == [5]  # the rows counted, kept


@pytest.mark.parametrize("dropped, message", [
    (lambda row: row["input_ids"][0] == 13,
     r"^The recovery would train nothing: its 1 optimiser step \(4 training items: of the 5 rows given, the trainer's "
     r"own preparation of the data leaves out row 3 \(counted from 0\); probe_t2t_training_batch_size 4, "),
    (lambda row: True,
     r"^The training set holds no tokens: the trainer's own preparation of the data leaves out its 5 rows; "
     r"text-to-text finetuning trains on the training set\.(\n|$)"),
], ids=["one-row", "every-row"])
def test_the_trainers_own_prepared_set_has_the_last_word(recoverer_config, monkeypatch, dropped, message):
    """A rule of the trainer's own that `validate` does not know leaves rows out: the steps are counted again on the
    trainer's prepared set, and a training left with one step (at learning rate 0), or none, is refused before it
    trains."""
    model, tokenizer = tiny_causal_lm()
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}

    class OwnRule(pt.SFTTrainer):
        def _prepare_dataset(self, dataset, *args, **kwargs):
            return super()._prepare_dataset(dataset, *args, **kwargs).filter(lambda row: not dropped(row))

    monkeypatch.setattr(pt, "SFTTrainer", OwnRule)
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((id_rows([10, 11], [12], [10, 12, 11], [13, 14], [15]),)
                    + tuple(hf_text_dataset(2, seed) for seed in (1, 2)), collate_fn="text_generation_collate")
    TextToTextFinetuner.validate(model, view)  # 5 items: 2 steps
    with pytest.raises(ValueError, match=message):
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    assert all(torch.equal(p, initial[name]) for name, p in model.named_parameters()) and not model.training
    assert list((config.cache_dir / "recovery").iterdir()) == []


def test_the_trained_model_keeps_nothing_of_the_trainer(recoverer_config, text_data):
    import copy

    from peft import LoraConfig, get_peft_model

    model, tokenizer = tiny_causal_lm()
    model.requires_grad_(False)
    wrapped = get_peft_model(model, LoraConfig(r=4, lora_alpha=8))
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data(text_data(), collate_fn="text_generation_collate")
    attributes = {name: sorted(vars(m)) for name, m in wrapped.named_modules()}
    result = TextToTextFinetuner.finetune(wrapped, view, 3, "probe_t2t")
    assert result is wrapped  # still LoRA-wrapped
    # no patched forward, no gradient checkpointing, no input hooks, the cache on again
    assert {name: sorted(vars(m)) for name, m in wrapped.named_modules()} == attributes
    assert not any(getattr(m, "gradient_checkpointing", False) for m in model.modules())
    assert model.config.use_cache is True
    assert all(not m._forward_hooks for m in model.modules())
    # a deep copy computes with its own weights (a fused-head forward left behind would call the original model)
    duplicate = copy.deepcopy(model)
    with torch.no_grad():
        for p in duplicate.parameters():
            p.zero_()
        ids = torch.tensor([[2, 10, 11, 12]])
        assert duplicate(ids).logits.abs().sum() == 0 and model(ids).logits.abs().sum() > 0


def test_a_float16_model_trains_in_float32_and_comes_back_in_float16(fake_trainer, tmp_path, monkeypatch):
    """Mixed precision: the trainable float16 weights are float32 while the trainer runs (under CPU autocast on a
    CPU), float16 again afterwards, also when training fails."""
    seen = []

    def train(self):
        trainable = [p for p in self.model.parameters() if p.requires_grad]
        seen.append(({p.dtype for p in trainable}, torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu")))
        if FakeTrainer.fail:
            raise RuntimeError("training failed")

    monkeypatch.setattr(FakeTrainer, "train", train)
    model = tiny_causal_lm()[0].to(torch.float16)
    model.requires_grad_(False)
    model.model.norm.weight.requires_grad_(True)
    for fail in (False, True):
        fake_trainer.fail = fail
        with pytest.raises(RuntimeError) if fail else contextlib.nullcontext():
            TextToTextFinetuner.finetune(model, View(hf_text_dataset(4), tmp_path), 1, "r")
        assert {p.dtype for p in model.parameters()} == {torch.float16}
    assert seen == [({torch.float32}, True, torch.float16)] * 2
    assert not torch.is_autocast_enabled("cpu")


# --------------------------------------------------------------------------------------------------------
# A training set on disk, the masks the finetuner removes, ids the model cannot take


def listing(folder):
    return sorted((p.name, p.stat().st_size) for p in Path(folder).iterdir())


@pytest.mark.parametrize("kind", ["tokenized", "text", "filtered"])
@pytest.mark.parametrize("outcome", ["trains", "refused"])
def test_a_training_set_on_disk_gets_nothing_written_beside_it(recoverer_config, monkeypatch, tmp_path, kind, outcome):
    """The trainer's preparation (its `map` and `filter`) writes its caches beside a set's Arrow files: before, a set
    saved with `save_to_disk` got them in its own folder for good (3 files for token ids, 5 for texts), also when the
    prepared-set count then refused the training. They are written in the run's working folder, which goes."""
    model, tokenizer = tiny_causal_lm()
    texts = hf_text_dataset(8, 0)
    source = texts if kind == "text" else Dataset.from_dict({"input_ids": tokenizer(list(texts["text"]))["input_ids"]})
    source.save_to_disk(tmp_path / "data")
    dataset = datasets.load_from_disk(str(tmp_path / "data"))
    if kind == "filtered":
        dataset = dataset.filter(lambda row: len(row["input_ids"]) > 0, keep_in_memory=True)
    before = listing(tmp_path / "data")
    prepared = []

    class Watched(pt.SFTTrainer):
        def _prepare_dataset(self, dataset, *args, **kwargs):
            dataset = super()._prepare_dataset(dataset, *args, **kwargs)
            prepared.append([f["filename"] for f in dataset.cache_files])
            # one row out: 7 rows in batches of 4 are 2 steps, 4 are one step (at learning rate 0)
            return dataset.select(range(4 if outcome == "refused" else 7))

    monkeypatch.setattr(pt, "SFTTrainer", Watched)
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((dataset, hf_text_dataset(2, 1), hf_text_dataset(2, 2)), collate_fn="text_generation_collate")
    with pytest.raises(ValueError, match="would train nothing") if outcome == "refused" else contextlib.nullcontext():
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    assert listing(tmp_path / "data") == before
    (files,) = prepared
    assert files and all(Path(f).parent.parent == config.cache_dir / "recovery" for f in files)
    assert list((config.cache_dir / "recovery").iterdir()) == []


MASKS_GIVEN = {
    "labels": ({"labels": [[-100] * 5 + list(range(15, 20))] * 4},
               ['The column "labels" of the training set masks 20 of its 40 tokens (label -100)']),
    "attention-mask": ({"attention_mask": [[1] * 8 + [0, 0]] * 4},
                       ['The column "attention_mask" of the training set masks 8 of its 40 tokens (0 in the mask)']),
    "boolean-mask-and-labels": (
        {"attention_mask": [[True] * 9 + [False]] * 4, "labels": [[-100] + list(range(11, 20))] * 4},
        ['The column "labels" of the training set masks 4 of its 40 tokens (label -100)',
         'The column "attention_mask" of the training set masks 4 of its 40 tokens (0 in the mask)']),
    "trl-masks": ({"completion_mask": [[0] * 3 + [1] * 7] * 4, "assistant_masks": [[1] * 10] * 4},
                  ['The column "completion_mask" of the training set masks 12 of its 40 tokens (0 in the mask)']),
    "nothing-masked": ({"labels": [list(range(10, 20))] * 4, "attention_mask": [[1] * 10] * 4}, []),
    "a-class-label": ({"labels": [-100, 1, 2, 3]}, []),  # one value per row: no token mask
    "unsigned-labels": ({"labels": np.full((4, 10), 65436, dtype=np.uint16).tolist()}, []),
    # rows of 1030 ids: the trainer keeps the first 1024 of each (before, the masks past them were counted)
    "masked-past-the-kept-ids": ({"input_ids": [list(range(10, 1040))] * 4, "labels": [[7] * 1025 + [-100] * 5] * 4},
                                 []),
    "masked-within-and-past-the-kept-ids": (
        {"input_ids": [list(range(10, 1040))] * 4, "labels": [[-100] * 2 + [7] * 1023 + [-100] * 5] * 4},
        ['The column "labels" of the training set masks 8 of the 4096 tokens the trainer keeps of its 4120 (label '
         '-100; it keeps the first 1024 token ids of each row)']),
}


@pytest.mark.parametrize("case", list(MASKS_GIVEN))
def test_masks_the_finetuner_removes_are_named_with_what_they_mask(fake_trainer, tmp_path, caplog, case):
    """The finetuner keeps `input_ids` alone (documented), so the training counts every token; before, the masks of a
    removed `labels` or `attention_mask` column were dropped without a word. Only the masks within the ids the trainer
    keeps of a row (its `max_length`, 1024) are counted: before, 20 masked tokens it cuts were said to be trained."""
    from datasets import Features, Sequence, Value

    columns, expected = MASKS_GIVEN[case]
    data = {"input_ids": [list(range(10, 20))] * 4, **columns}
    features = None
    if case == "unsigned-labels":
        features = Features({"input_ids": Sequence(Value("int64")), "labels": Sequence(Value("uint16"))})
    with caplog.at_level(logging.WARNING, logger="velka"):
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], View(Dataset.from_dict(data, features=features), tmp_path),
                                     1, "r")
    tail = ('; the finetuner removes every column but "input_ids", so the training counts every token of '
            '"input_ids", the masked ones included.')
    assert [m for m in caplog.messages if "masks" in m] == [m + tail for m in expected]
    assert fake_trainer.made[-1].kwargs["train_dataset"].column_names == ["input_ids"]


def test_a_filtered_set_counts_the_masks_of_its_own_rows(fake_trainer, tmp_path, caplog):
    data = Dataset.from_dict({"input_ids": [list(range(10, 14))] * 6,
                              "labels": [[-100] * n + list(range(10 + n, 14)) for n in (0, 1, 2, 3, 1, 2)]})
    with caplog.at_level(logging.WARNING, logger="velka"):
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], View(data.select([5, 3, 0, 2]), tmp_path), 1, "r")
    assert [m.split(";")[0] for m in caplog.messages if "masks" in m] == [
        'The column "labels" of the training set masks 7 of its 16 tokens (label -100)']


EMBEDDINGS = "(its embeddings take the ids 0 to {top})"
FOREIGN_IDS = {
    "label-padding-on-the-right": (
        lambda tokenizer: id_rows([10, 11, 12, 13, 14, 15, -100, -100, -100], [10, 11], [12, 13], [14, 15], [16]),
        'The training set holds token ids the model has no embedding for ' + EMBEDDINGS + ': in the column '
        '"input_ids", row 0 holds -100 (counted from 0); the first forward would fail on it.'),
    "masked-start-and-an-id-past-the-vocabulary": (
        lambda tokenizer: id_rows([10, 11], [-100, -100, 12, 13], [14, 15], [16, 17], [1500, 3]),
        'The training set holds token ids the model has no embedding for ' + EMBEDDINGS + ': in the column '
        '"input_ids", row 1 holds -100 and row 4 holds 1500 (counted from 0); the first forward would fail on them.'),
    "many-rows-one-left-out": (
        lambda tokenizer: id_rows(MASKED, *([[10, -100]] * 5), [20, 21]),  # row 0: left out by the trainer
        'The training set holds token ids the model has no embedding for ' + EMBEDDINGS + ': in the column '
        '"input_ids", row 1 holds -100, row 2 holds -100 and row 3 holds -100 (counted from 0), and 2 more rows hold '
        'such ids; the first forward would fail on them.'),
    "pairs": (
        lambda tokenizer: shifted_pairs((5, 3, 4)) + [(torch.tensor([7, -100]), torch.tensor([-100, 9]))] + shifted_pairs((2,)),
        'The training set holds token ids the model has no embedding for ' + EMBEDDINGS + ': of the (input, label) '
        'pairs, pair 3 holds -100 (counted from 0); the first forward would fail on it.'),
    "texts-of-a-larger-tokenizer": (
        lambda tokenizer: Dataset.from_dict({"text": ["a cat", "the dog zzzword", "hello", "a zzzword", "x"]}),
        'The texts of the training set tokenize to token ids the model has no embedding for ' + EMBEDDINGS + ': in the '
        'column "text", row 1 tokenizes to {top_plus_one} and row 3 tokenizes to {top_plus_one} (counted from 0); the '
        'first forward would fail on them.'),
    "masked-ids-past-the-kept-1024": (lambda tokenizer: id_rows(*([[10, 11]] * 4), [12] * 1024 + [-100] * 8), None),
}


@pytest.mark.parametrize("case", list(FOREIGN_IDS))
def test_ids_the_model_has_no_embedding_for_are_refused_before_training(recoverer_config, hf_cache, case):
    """Before, the trainer kept such rows (their labels are not all masked) and the first forward ended in torch's
    bare "IndexError: index out of range in self". Refused on the trainer's prepared set, so the ids are those the
    model would get (cut to 1024, rows of masked ids alone left out, texts tokenized); the model and the disk stay."""
    model, tokenizer = tiny_causal_lm()
    if case.startswith("texts"):
        tokenizer.add_tokens(["zzzword"])  # one id past the model's embeddings
    top = model.get_input_embeddings().num_embeddings - 1
    dataset, message = FOREIGN_IDS[case]
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((dataset(tokenizer), hf_text_dataset(2, 1), hf_text_dataset(2, 2)),
                    collate_fn="text_generation_collate")
    if message is None:
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
        return
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    assert str(refused.value).startswith(message.format(top=top, top_plus_one=top + 1))
    assert str(refused.value).endswith("; text-to-text finetuning trains on the training set.")
    assert all(torch.equal(p, initial[name]) for name, p in model.named_parameters()) and not model.training
    assert list((config.cache_dir / "recovery").iterdir()) == []


def test_a_model_that_does_not_tell_its_vocabulary_gets_negative_ids_refused(fake_trainer, tmp_path, monkeypatch):
    """transformers' models without input embeddings of their own raise NotImplementedError when asked for them:
    only the ids no model takes are refused then."""
    model = tiny_causal_lm()[0]

    def no_embeddings():
        raise NotImplementedError

    monkeypatch.setattr(model, "get_input_embeddings", no_embeddings)
    monkeypatch.setattr(FakeTrainer, "train_dataset", property(lambda self: self.kwargs["train_dataset"]),
                        raising=False)
    TextToTextFinetuner.finetune(model, View(id_rows([10, 5000], [11], [12], [13]), tmp_path), 1, "r")
    with pytest.raises(ValueError, match=r"^The training set holds token ids the model has no embedding for \(it takes "
                       r"no negative id\): in the column \"input_ids\", row 2 holds -100 \(counted from 0\);"):
        TextToTextFinetuner.finetune(model, View(id_rows([10, 5000], [11], [-100, 12], [13]), tmp_path), 1, "r")


def rows_of_lengths(*lengths):
    """A tokenized training set of one row per length, of ids the model has."""
    return id_rows(*([10 + (i + k) % 50 for k in range(n)] for i, n in enumerate(lengths)))


def new_pad_token(tokenizer):
    tokenizer.add_special_tokens({"pad_token": "<my_pad>"})  # one id past the model's embeddings, not resized


def no_pad_token_new_end_token(tokenizer):
    tokenizer.pad_token = None
    tokenizer.add_special_tokens({"eos_token": "<my_eos>"})


PAD_CASES = {
    "token-rows-of-4-to-9-ids": (new_pad_token, lambda: rows_of_lengths(4, 9, 6, 5, 8, 7, 4, 9), 4,
                                 'The trainer pads the training set\'s rows with the tokenizer\'s pad token "<my_pad>" '
                                 '(id {pad}), which the model has no embedding for (its embeddings take the ids 0 to '
                                 '{top}): its rows hold 4 to 9 token ids, so in batches of 4 the shorter rows are '
                                 'padded with it and the first forward would fail on it.'),
    "texts": (new_pad_token, lambda: hf_text_dataset(8, 0), 2,
              'The trainer pads the training set\'s rows with the tokenizer\'s pad token "<my_pad>" (id {pad}), which '
              'the model has no embedding for (its embeddings take the ids 0 to {top}): its texts tokenize to '),
    "pairs": (new_pad_token, lambda: shifted_pairs((5, 3, 4, 6, 2, 7, 3, 5)), 4,
              'The trainer pads the training set\'s rows with the tokenizer\'s pad token "<my_pad>" (id {pad}), which '
              'the model has no embedding for (its embeddings take the ids 0 to {top}): its (input, label) pairs make '
              'rows of 3 to 8 token ids'),
    "end-token-in-place-of-a-pad-token": (
        no_pad_token_new_end_token, lambda: rows_of_lengths(4, 9, 6, 5, 8, 7, 4, 9), 4,
        'The trainer pads the training set\'s rows with the tokenizer\'s end token "<my_eos>" (id {pad}; the tokenizer '
        'has no pad token), which the model has no embedding for'),
    "batches-of-one": (new_pad_token, lambda: rows_of_lengths(4, 9, 6, 5), 1, None),
    "rows-of-one-length": (new_pad_token, lambda: rows_of_lengths(*[6] * 8), 4, None),
}


def changed_tokenizer_run(recoverer_config, change, data, batch):
    """A tiny model and its tokenizer changed by `change` (the model not resized), configured to train on `data()` in
    batches of `batch`; `assert_as_it_was()` checks that the model (its weights, its configurations' pad ids), the
    tokenizer and the disk are as they were."""
    model, tokenizer = tiny_causal_lm()
    change(tokenizer)
    tokens = (tokenizer.pad_token, tokenizer.eos_token, len(tokenizer))
    configured = (model.config.pad_token_id, model.generation_config.pad_token_id)
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}
    config, view = recoverer_config("probe_t2t", training_batch_size=batch, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((data(), hf_text_dataset(2, 1), hf_text_dataset(2, 2)), collate_fn="text_generation_collate")

    def assert_as_it_was():
        assert all(torch.equal(p, initial[name]) for name, p in model.named_parameters())
        assert (model.config.pad_token_id, model.generation_config.pad_token_id) == configured
        assert (tokenizer.pad_token, tokenizer.eos_token, len(tokenizer)) == tokens
        assert list((config.cache_dir / "recovery").iterdir()) == []

    return types.SimpleNamespace(model=model, tokenizer=tokenizer, view=view, initial=initial,
                                 top=model.get_input_embeddings().num_embeddings - 1,
                                 assert_as_it_was=assert_as_it_was)


@pytest.mark.parametrize("case", list(PAD_CASES))
def test_a_pad_id_the_model_has_no_embedding_for_is_refused_where_the_trainer_pads(recoverer_config, hf_cache, case):
    """A tokenizer given a new pad token without the model's embeddings resized: before, the collator padded every
    batch of rows of different lengths with its id and the first forward ended in torch's bare "index out of range in
    self" (the id check reads the prepared rows, where the pad id never is). Refused naming the token and its id; the
    model (its configuration's pad id too, which the trainer set), the tokenizer and the disk stay. Batches of one row,
    or rows of one length, are never padded: they train."""
    change, data, batch, message = PAD_CASES[case]
    run = changed_tokenizer_run(recoverer_config, change, data, batch)
    model, tokenizer, view, top = run.model, run.tokenizer, run.view, run.top
    pad = tokenizer.pad_token_id if tokenizer.pad_token is not None else tokenizer.eos_token_id
    if message is None:
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
        assert not all(torch.equal(p, run.initial[name]) for name, p in model.named_parameters())
        return
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    assert pad == top + 1 and str(refused.value).startswith(message.format(pad=pad, top=top))
    # the end token is offered as the pad token only where the model has it
    offered = "" if change is no_pad_token_new_end_token else " (`tokenizer.pad_token = tokenizer.eos_token`)"
    assert str(refused.value).endswith(
        "Resize the model's token embeddings to the tokenizer (`model.resize_token_embeddings(len(tokenizer))`), give "
        f"the tokenizer a pad token the model has{offered}, or set probe_t2t_training_batch_size to 1; text-to-text "
        "finetuning trains on the training set.")
    run.assert_as_it_was()


REMEDIES = {  # what the refusal names: (batch size, what it asks to do)
    "model.resize_token_embeddings(len(tokenizer))": (2, lambda run: run.model.resize_token_embeddings(len(run.tokenizer))),
    "tokenizer.pad_token = tokenizer.eos_token": (2, lambda run: setattr(run.tokenizer, "pad_token",
                                                                         run.tokenizer.eos_token)),
    "probe_t2t_training_batch_size to 1": (1, lambda run: None),
}


@pytest.mark.parametrize("change", [new_pad_token, no_pad_token_new_end_token])
def test_each_remedy_the_pad_check_offers_lets_it_train(recoverer_config, hf_cache, change):
    """Before, a new end token the model has no embedding for, with no pad token (the trainer pads with the end
    token), got `tokenizer.pad_token = tokenizer.eos_token` offered, which changes nothing: the same refusal again.
    Every remedy the refusal names trains once followed."""
    rows = lambda: rows_of_lengths(4, 9, 6, 5)  # noqa: E731
    with pytest.raises(ValueError) as refused:
        run = changed_tokenizer_run(recoverer_config, change, rows, 2)
        TextToTextFinetuner.finetune(run.model, run.view, 3, "probe_t2t")
    offered = [remedy for remedy in REMEDIES if remedy in str(refused.value)]
    for remedy in offered:
        batch, follow = REMEDIES[remedy]
        run = changed_tokenizer_run(recoverer_config, change, rows, batch)
        follow(run)
        TextToTextFinetuner.finetune(run.model, run.view, 3, "probe_t2t")
    assert len(offered) == (3 if change is new_pad_token else 2)


def long_text_first(n):
    """`n` texts, the first of more than the 1024 ids the trainer keeps: the end token it appends is cut from it."""
    return Dataset.from_dict({"text": [" ".join(["cat"] * 1500), *TEXTS[:n - 1]]})


END_TOKEN = ('The trainer appends the tokenizer\'s end token "<my_eos>" (id {end}) to each text of the training set, '
             'and the model has no embedding for it (its embeddings take the ids 0 to {top}): the texts in the column '
             '"text" tokenize to ids the model has, but {rows} the end token, so the first forward would fail on it. '
             'Resize the model\'s token embeddings to the tokenizer (`model.resize_token_embeddings(len(tokenizer))`) '
             'or give the tokenizer an end token the model has; text-to-text finetuning trains on the training set.')
END_TOKEN_CASES = {
    "texts-in-batches-of-2": (lambda: hf_text_dataset(8, 0), 2, END_TOKEN.format(end="{end}", top="{top}",
                                                                                 rows="8 of their rows hold")),
    "texts-in-batches-of-1": (lambda: hf_text_dataset(8, 0), 1, END_TOKEN.format(end="{end}", top="{top}",
                                                                                 rows="8 of their rows hold")),
    "one-text-cut-before-its-end-token": (lambda: long_text_first(5), 1, END_TOKEN.format(
        end="{end}", top="{top}", rows="4 of their rows hold")),
    "texts-with-an-id-past-the-vocabulary-too": (
        lambda: Dataset.from_dict({"text": ["a cat", "the dog zzzword", "hello", "x"]}), 2,
        'The texts of the training set tokenize to token ids the model has no embedding for (its embeddings take the '
        'ids 0 to {top}): in the column "text", row 1 tokenizes to {word} (counted from 0); the first forward would '
        'fail on it. The tokenizer gives ids beyond the model\'s embeddings: tokenize with the model\'s own tokenizer'),
}


@pytest.mark.parametrize("case", list(END_TOKEN_CASES))
def test_an_end_token_the_model_has_no_embedding_for_is_named_as_the_one_the_trainer_appends(recoverer_config,
                                                                                              hf_cache, case):
    """A tokenizer given a new end token (and no pad token) with the model not resized: the trainer appends that
    token to each text. Before, the refusal said the texts tokenize to its id and advised the model's own tokenizer,
    while they tokenize within the embeddings. Named as the end token the trainer appends, in batches of one too
    (each row holds it); ids of the texts' own past the embeddings keep their message, and name no end token. The
    model, the tokenizer and the disk stay."""
    data, batch, message = END_TOKEN_CASES[case]

    def change(tokenizer):
        no_pad_token_new_end_token(tokenizer)
        tokenizer.add_tokens(["zzzword"])

    run = changed_tokenizer_run(recoverer_config, change, data, batch)
    with pytest.raises(ValueError) as refused:
        TextToTextFinetuner.finetune(run.model, run.view, 3, "probe_t2t")
    end, word = run.tokenizer.eos_token_id, run.tokenizer.convert_tokens_to_ids("zzzword")
    assert end == run.top + 1 and word == run.top + 2
    assert str(refused.value).startswith(message.format(end=end, top=run.top, word=word))
    run.assert_as_it_was()


# --------------------------------------------------------------------------------------------------------
# A disk without room for the preparation


class Prepared(pt.SFTTrainer):
    """The real trainer, whose training is left out: the preparation alone runs."""

    def train(self, *args, **kwargs):
        return None


@pytest.fixture
def small_disk(monkeypatch):
    """`room(n)`: the files datasets writes (through fsspec) find a disk of `n` more bytes (None: no end); returns the
    bytes written so far, for `room` to count again."""
    import errno

    from fsspec.implementations.local import LocalFileOpener

    state = {"left": None, "written": 0}
    write = LocalFileOpener.write

    def limited(self, data, *args, **kwargs):
        size = memoryview(data).nbytes
        if state["left"] is not None and size > state["left"]:
            raise OSError(errno.ENOSPC, "No space left on device")
        state["written"] += size
        if state["left"] is not None:
            state["left"] -= size
        return write(self, data, *args, **kwargs)

    monkeypatch.setattr(LocalFileOpener, "write", limited)

    def room(n):
        written, state["written"], state["left"] = state["written"], 0, n
        return written

    return room


def ids_on_disk(folder):
    rows = np.random.default_rng(0).integers(10, 500, size=(4000, 50))
    Dataset.from_dict({"input_ids": rows.tolist()},
                      features=datasets.Features({"input_ids": datasets.Sequence(datasets.Value("int64"))})
                      ).save_to_disk(folder)
    return datasets.load_from_disk(str(folder))


def texts_on_disk(folder):
    hf_text_dataset(2000, 0).save_to_disk(folder)
    return datasets.load_from_disk(str(folder))


ON_DISK = {
    "token-ids": (ids_on_disk, "(a copy of the set's token ids, 1.6 MB, then a new table at each of the trainer's "
                               "preparation steps, kept until the run ends)"),
    "texts": (texts_on_disk, "(a copy of the texts, "),
    "pairs": (lambda folder: shifted_pairs([40] * 4000), "(the records built from the 4000 (input, label) pairs, "),
}


@pytest.mark.parametrize("kind", list(ON_DISK))
def test_a_disk_without_room_for_the_preparation_names_the_working_folder_and_the_room(
        recoverer_config, hf_cache, small_disk, monkeypatch, tmp_path, kind):
    """The copy of a set kept on disk (or the records built from pairs) and the trainer's preparation take several
    times the set's size under `cache_dir`; before, a disk without that room ended the smash in a bare "[Errno 28] No
    space left on device", naming no folder. Named now, with the room the preparation takes there (within 10% of what
    it writes), as an OSError of that errno raised from the original; the model and the user's folder stay, the
    working folder goes."""
    import errno

    make, parts = ON_DISK[kind]
    monkeypatch.setattr(pt, "SFTTrainer", Prepared)
    model, tokenizer = tiny_causal_lm()
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}
    data = make(tmp_path / "data")
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((data, hf_text_dataset(2, 1), hf_text_dataset(2, 2)), collate_fn="text_generation_collate")
    before = listing(tmp_path / "data") if kind != "pairs" else None
    small_disk(None)
    TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    needed = small_disk(None)
    for left in (0, needed // 2):  # the copy (or the records) finds no room; the trainer's steps find none
        small_disk(left)
        with pytest.raises(OSError) as full:
            TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
        message = full.value.strerror
        assert type(full.value) is OSError and full.value.errno == errno.ENOSPC
        below, cause = [], full.value.__cause__
        while cause is not None:
            below.append(cause)
            cause = cause.__cause__ or cause.__context__
        assert any(isinstance(e, OSError) and e.errno == errno.ENOSPC for e in below)  # datasets' own error between
        folder = re.search(r"working folder (\S+) under cache_dir", message).group(1)
        assert message.startswith(f"No space left on device: the trainer prepares the training set in the run's "
                                  f"working folder {folder} under cache_dir, which takes about ")
        assert Path(folder).parent == config.cache_dir / "recovery" and not Path(folder).exists()
        room = float(re.search(r"which takes about ([\d.]+) MB there at its peak ", message).group(1)) * 1e6
        assert abs(room - needed) <= 0.1 * needed, (room, needed)
        assert parts in message and message.endswith(
            "Free that room there, or give the configuration a cache_dir on a disk that has it "
            "(SmashConfig(cache_dir=...); the default is in the system's temporary folder, memory-backed on some "
            "systems). The working folder is removed.")
        assert list((config.cache_dir / "recovery").iterdir()) == []
        assert all(torch.equal(p, initial[name]) for name, p in model.named_parameters())
        if before is not None:
            assert listing(tmp_path / "data") == before


class PreparedAndMeasured(Prepared):
    """The real trainer's preparation alone, which records the size of everything under `cache_dir` when it ends:
    the peak, since nothing written there goes before the run ends (polled every 0.5 ms in another process, the
    peak equals it to the byte)."""

    peak = None

    def train(self, *args, **kwargs):
        cache_dir = Path(self.args.output_dir).parents[1]
        type(self).peak = sum(p.stat().st_size for p in cache_dir.rglob("*") if p.is_file())


def one_word_texts(folder, rows=20000):
    words = sorted({w.strip(".,").lower() for t in TEXTS for w in t.split()})
    Dataset.from_dict({"text": [words[i % len(words)] for i in range(rows)]}).save_to_disk(folder)
    return datasets.load_from_disk(str(folder))


def tokenized_keeping_the_texts(folder, rows=20000):
    """Tokenized the usual way: `map` with the tokenizer keeps "text" beside "input_ids" (and the finetuner keeps
    both)."""
    tokenizer = tiny_causal_lm()[1]
    Dataset.from_dict({"text": [TEXTS[i % len(TEXTS)] for i in range(rows)]}).map(
        lambda batch: tokenizer(batch["text"]), batched=True).save_to_disk(folder)
    return datasets.load_from_disk(str(folder))


def short_id_rows(folder, rows=20000):
    lengths = np.random.default_rng(0).integers(1, 4, rows)
    Dataset.from_dict({"input_ids": [list(range(10, 10 + n)) for n in lengths]},
                      features=datasets.Features({"input_ids": datasets.Sequence(datasets.Value("int64"))})
                      ).save_to_disk(folder)
    return datasets.load_from_disk(str(folder))


PEAK_SHAPES = {
    "one-word texts": one_word_texts,
    "sentences tokenized keeping the texts": tokenized_keeping_the_texts,
    "id rows of 1 to 3 ids": short_id_rows,
    "pairs of 2 ids": lambda folder: shifted_pairs([2] * 20000),
}


@pytest.mark.parametrize("shape", list(PEAK_SHAPES))
def test_the_room_named_follows_the_measured_peak(recoverer_config, hf_cache, small_disk, monkeypatch, tmp_path,
                                                  shape):
    """The room the out-of-room error names, against the peak under `cache_dir` of the same preparation, for the
    shapes it was furthest from: before, 34% under it for one-word texts, 26% for a set tokenized keeping its texts
    (the copy and the trainer's tables carry both; only the ids were counted), 8% and 7% for short id rows and pairs
    (the trainer's file of the rows it keeps, the Arrow batches' metadata). A user who freed the room named ran out
    again; every column and the per-row costs are counted now (the sizes are named to 0.1 MB)."""
    monkeypatch.setattr(pt, "SFTTrainer", PreparedAndMeasured)
    model, tokenizer = tiny_causal_lm()
    config, view = recoverer_config("probe_t2t", training_batch_size=4, num_epochs=1.0, optimizer="AdamW")
    config.add_tokenizer(tokenizer)
    config.add_data((PEAK_SHAPES[shape](tmp_path / "data"), hf_text_dataset(2, 1), hf_text_dataset(2, 2)),
                    collate_fn="text_generation_collate")
    TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    peak = PreparedAndMeasured.peak
    small_disk(0)
    with pytest.raises(OSError) as full:
        TextToTextFinetuner.finetune(model, view, 3, "probe_t2t")
    room = float(re.search(r"which takes about ([\d.]+) MB there at its peak ", full.value.strerror).group(1)) * 1e6
    assert 0.95 * peak <= room <= 1.1 * peak, (room, peak)


FILE_SIZE_LIMIT = """
import json, resource, sys, traceback
from pathlib import Path
import datasets
from tests.algorithms.recovery.conftest import PROBES
from tests.algorithms.recovery.finetuners.test_prose_trainer import Prepared, ids_on_disk, listing, pt
from tests.tiny_data import hf_text_dataset
from tests.tiny_models import tiny_causal_lm
from velka.algorithms.registry import register_algorithms
from velka.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

register_algorithms(PROBES)
pt.SFTTrainer = Prepared
folder = Path(sys.argv[1])
data = ids_on_disk(folder / "data")
before = listing(folder / "data")
model, tokenizer = tiny_causal_lm()
config = SmashConfig(cache_dir=folder / "cache")
config["recoverer"] = "probe_t2t"
config["probe_t2t_training_batch_size"] = 4
config.add_tokenizer(tokenizer)
config.add_data((data, hf_text_dataset(2, 1), hf_text_dataset(2, 2)), collate_fn="text_generation_collate")
out = []
for limit in (1_000_000, 2_500_000):  # below the copy (1.6 MB); below the trainer's first table (3.2 MB)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    try:
        pt.TextToTextFinetuner.finetune(model, SmashConfigPrefixWrapper(config, "probe_t2t_"), 3, "probe_t2t")
    except OSError as error:
        in_trainer = "sft_trainer.py" in "".join(traceback.format_exception(error.__cause__))
        out.append([error.errno, error.strerror, sorted(p.name for p in (folder / "cache" / "recovery").iterdir()),
                    listing(folder / "data") == before, in_trainer])
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(out))
"""


def test_a_file_size_limit_in_the_preparation_names_the_working_folder(tmp_path):
    """Real writes refused by the system (a file-size limit: EFBIG; the interpreter ignores SIGXFSZ), in the copy
    and in the trainer's own steps, come through datasets and fsspec with their errno and are named the same way."""
    import errno
    import json
    import os
    import subprocess
    import sys

    root = Path(__file__).resolve().parents[4]
    env = {**os.environ, "PYTHONPATH": str(root), "HF_DATASETS_CACHE": str(tmp_path / "hf")}
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, str(tmp_path)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])
    assert [in_trainer for *_, in_trainer in results] == [False, True]  # the copy, then the trainer's own step
    for number, message, left, unchanged, _ in results:
        assert number == errno.EFBIG and left == [] and unchanged
        assert message.startswith("File too large: the trainer prepares the training set in the run's working folder "
                                  f"{tmp_path / 'cache' / 'recovery'}/.probe_t2t-")
        assert "which takes about 8.1 MB there at its peak (a copy of the set's token ids, 1.6 MB," in message


def test_a_room_that_cannot_be_told_still_names_the_working_folder(fake_trainer, hf_cache, small_disk, tmp_path):
    """The copy of a text set finds no room and the tokenizer cannot count the texts' ids: the folder alone is named,
    never an error of the estimate in place of the disk's."""
    view = View(texts_on_disk(tmp_path / "data"), tmp_path / "cache")  # its tokenizer: a bare object
    small_disk(0)
    with pytest.raises(OSError, match=r"^\[Errno 28\] No space left on device: the trainer prepares the training set "
                       r"in the run's working folder \S+ under cache_dir\. Free that room there, or give"):
        TextToTextFinetuner.finetune(tiny_causal_lm()[0], view, 1, "r")
    assert fake_trainer.made == [] and list((tmp_path / "cache" / "recovery").iterdir()) == []
