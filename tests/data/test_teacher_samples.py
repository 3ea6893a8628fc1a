"""Distillation data: the denoiser recorder, the sample dataset and the recording data module."""

from __future__ import annotations

import dataclasses
import gc
import inspect
import json
import logging
import os
import pickle
import re
import signal
import socket
import types
import weakref
from collections import UserString

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import torch
from diffusers.utils import BaseOutput
from torch.utils.data import (
    BatchSampler,
    DataLoader,
    RandomSampler,
    SequentialSampler,
    SubsetRandomSampler,
    WeightedRandomSampler,
)

from tests import tiny_models as tm
from velka.data.velka_datamodule import VelkaDataModule
from velka_pro.data import teacher_samples as ts
from velka_pro.data.teacher_samples import (
    DiffusionDistillationDataModule,
    DiffusionDistillationDataset,
    InternalStateCollectionHelper,
    _get_random_seed,
)

STEPS = {"num_inference_steps": 2}


def seeds_of(generator: torch.Generator, n: int) -> list[int]:
    return [int(torch.randint(0, 4294967295, (1,), generator=generator)) for _ in range(n)]


# --------------------------------------------------------------------------------------------------------
# Recorder


@dataclasses.dataclass
class StandInOutput(BaseOutput):
    sample: torch.Tensor


class StandInDenoiser(torch.nn.Module):
    """Doubles its latent; records what each call returned."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(2.0))
        self.returned = []

    def forward(self, sample: torch.Tensor, timestep: int = 0, return_dict: bool = True) -> StandInOutput:
        out = sample * self.scale
        self.returned.append(out)
        return StandInOutput(sample=out) if return_dict else (out,)


def test_recorder_needs_a_denoiser(monkeypatch):
    built = []
    monkeypatch.setattr(ts, "get_latent_extractor_fn", lambda pipe: built.append(pipe))
    with pytest.raises(ValueError, match=r"^Could not find a denoiser in the pipeline\.(\n|$)"):
        InternalStateCollectionHelper(types.SimpleNamespace(unet=None, transformer=None))
    assert built == []


@pytest.mark.parametrize(
    "build, kwargs",
    [
        (tm.tiny_sd_pipeline, {"guidance_scale": 7.5}),
        (tm.tiny_sdxl_pipeline, {}),
        (tm.tiny_flux_pipeline, {}),
        (tm.tiny_sana_pipeline, {"height": 128, "width": 128, "use_resolution_binning": False}),
    ],
    ids=["sd", "sdxl", "flux", "sana"],
)
def test_recording_a_real_pipeline_changes_nothing_and_keeps_what_the_denoiser_saw(build, kwargs):
    pipe = build()
    denoiser = pipe.unet if hasattr(pipe, "unet") else pipe.transformer
    seen = []  # values cloned by independent hooks: what the denoiser received and returned
    denoiser.register_forward_hook(
        lambda module, args, kw, out: seen.append(
            (kw.get("sample", kw.get("hidden_states", args[0] if args else None)).clone(), out[0].clone())
        ),
        with_kwargs=True,
    )
    run = lambda: pipe("a photo of a cat", num_inference_steps=3, generator=tm.make_generator(1), output_type="pt",
                       **kwargs).images
    plain = run()
    seen.clear()
    recorder = InternalStateCollectionHelper(pipe)
    recorder.enable()
    assert inspect.signature(denoiser.forward) == inspect.signature(recorder.original_forward)
    assert denoiser.forward.__name__ == "forward" and denoiser.forward.__wrapped__ == recorder.original_forward
    recorder.new_sample()
    recorded_run = run()
    inputs, outputs = recorder.get_sample()
    recorder.disable()

    assert torch.equal(plain, recorded_run)  # the recorder passes every call through unchanged
    assert inputs.shape[0] == outputs.shape[0] == len(seen) >= 3
    for k, (latent_in, latent_out) in enumerate(seen):
        assert torch.equal(inputs[k], latent_in) and torch.equal(outputs[k], latent_out), k
    assert not inputs.requires_grad and "forward" not in denoiser.__dict__  # restored exactly


def make_stand_in():
    denoiser = StandInDenoiser()
    return types.SimpleNamespace(unet=denoiser), denoiser


@pytest.mark.parametrize(
    "call, returns",
    [
        (lambda d, x: d(sample=x), StandInOutput),
        (lambda d, x: d(x), StandInOutput),
        (lambda d, x: d(x, return_dict=True), StandInOutput),
        (lambda d, x: d(x, return_dict=False), tuple),
        (lambda d, x: d(sample=x, return_dict=0), tuple),
    ],
    ids=["keyword", "position", "return-dict", "no-return-dict", "falsy-return-dict"],
)
def test_what_one_call_records(call, returns):
    pipe, denoiser = make_stand_in()
    recorder = InternalStateCollectionHelper(pipe)
    recorder.enable()
    x = torch.arange(4.0)
    result = call(denoiser, x)
    (latent_in,), (latent_out,) = recorder.inputs, recorder.outputs
    assert latent_in is x  # by keyword or by position, a reference as passed
    assert latent_out is denoiser.returned[0]  # the output's "sample" or its item 0
    assert type(result) is returns  # the whole output goes back to the caller


def test_recorder_states_and_lists():
    pipe, denoiser = make_stand_in()
    recorder = InternalStateCollectionHelper(pipe)
    recorder.disable()  # without enable: the denoiser computes as before
    assert "forward" not in denoiser.__dict__ and torch.equal(denoiser(torch.ones(2))[0], torch.full((2,), 2.0))
    with pytest.raises(RuntimeError):
        recorder.get_sample()  # nothing to stack

    recorder.enable()
    first = denoiser.forward
    recorder.enable()  # a second wrapper replaces the first; each call is still recorded once
    assert denoiser.forward is not first and denoiser.forward.__wrapped__ is first
    denoiser(torch.ones(3))
    denoiser(sample=torch.zeros(3))
    assert len(recorder.inputs) == len(recorder.outputs) == 2
    a, b = recorder.get_sample(), recorder.get_sample()
    assert torch.equal(a[0], b[0]) and a[0].shape == (2, 3)
    kept = recorder.inputs
    recorder.new_sample()
    assert len(kept) == 2 and recorder.inputs == [] and recorder.outputs == []

    with pytest.raises(ValueError, match="Argument mismatch"):
        denoiser()  # the extractor refuses before the denoiser runs: nothing recorded
    assert recorder.inputs == [] and len(denoiser.returned) == 3
    recorder.disable()
    assert "forward" not in denoiser.__dict__

    # A forward of the denoiser's own (an instance attribute) is what disable puts back.
    def own(sample, timestep=0, return_dict=True):
        return "own"

    denoiser.forward = own
    recorder = InternalStateCollectionHelper(pipe)
    recorder.enable()
    assert denoiser(torch.ones(1)) == "own" and len(recorder.inputs) == 1
    recorder.disable()
    assert denoiser.__dict__["forward"] is own


def test_a_failing_call_keeps_its_input():
    pipe, denoiser = make_stand_in()
    recorder = InternalStateCollectionHelper(pipe)
    recorder.enable()
    with pytest.raises(TypeError):
        denoiser(torch.ones(2), return_dict=True, unknown=1)
    assert len(recorder.inputs) == 1 and recorder.outputs == []


def test_an_enabled_recorder_is_collected_with_its_model():
    pipe, denoiser = make_stand_in()
    recorder = InternalStateCollectionHelper(pipe)
    recorder.enable()
    gone = weakref.ref(recorder), weakref.ref(denoiser)
    del pipe, denoiser, recorder
    gc.collect()
    assert all(ref() is None for ref in gone)  # the cycle model -> wrapper -> recorder -> model is collectable


# --------------------------------------------------------------------------------------------------------
# Dataset


def write_samples(folder, count, steps=2):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        torch.save({"caption": f"caption {i}", "inputs": torch.full((steps, 3), float(i)),
                    "outputs": torch.full((steps, 3), -float(i)), "seed": 100 + i}, folder / f"{i}.pt")
    return [f"{i}.pt" for i in range(count)]


def test_dataset_items_and_batches(tmp_path):
    names = write_samples(tmp_path, 3)
    dataset = DiffusionDistillationDataset(tmp_path, names)
    assert dataset.filenames is names and dataset.path is tmp_path and len(dataset) == 3
    caption, inputs, outputs, seed = dataset[1]
    assert (caption, seed) == ("caption 1", 101) and torch.equal(inputs, torch.full((2, 3), 1.0))
    assert dataset[-1][0] == "caption 2"
    with pytest.raises(IndexError):
        dataset[3]

    captions, stacked_in, stacked_out, seeds = DiffusionDistillationDataset.collate_fn([dataset[2], dataset[0]])
    assert captions == ["caption 2", "caption 0"] and seeds == [102, 100]  # item order kept everywhere
    assert stacked_in.shape == (2, 2, 3) and torch.equal(stacked_out[0], torch.full((2, 3), -2.0))
    single = DiffusionDistillationDataset.collate_fn([dataset[0]])
    assert single[0] == ["caption 0"] and single[1].shape == (1, 2, 3) and single[3] == [100]

    assert len(DiffusionDistillationDataset(tmp_path, [])) == 0
    missing = DiffusionDistillationDataset(tmp_path, ["7.pt"])  # nothing checks at construction
    with pytest.raises(FileNotFoundError):
        missing[0]


def test_dataset_lists_the_folder_when_given_no_names(tmp_path):
    write_samples(tmp_path, 2)
    (tmp_path / "notes").mkdir()
    dataset = DiffusionDistillationDataset(tmp_path)
    assert sorted(dataset.filenames) == ["0.pt", "1.pt", "notes"]


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda d: d["0"], "`idx`"),
        (lambda d: d[0.0], "`idx`"),
        (lambda d: d[True], "`idx`"),
        (lambda d: DiffusionDistillationDataset.collate_fn((d[0],)), "`samples`"),
        (lambda d: DiffusionDistillationDataset(d.path, ("0.pt",)), "`filenames`"),
    ],
)
def test_dataset_refuses_wrong_types(tmp_path, call, match):
    dataset = DiffusionDistillationDataset(tmp_path, write_samples(tmp_path, 1))
    with pytest.raises(TypeError, match=match):
        call(dataset)
    with pytest.raises(IndexError):
        dataset[2**70]


class Payload:
    ran = False

    def __reduce__(self):
        return (setattr, (Payload, "ran", True))


def test_sample_files_load_without_running_code(tmp_path):
    torch.save({"caption": "c", "inputs": torch.zeros(1), "outputs": torch.zeros(1), "seed": Payload()},
               tmp_path / "0.pt")
    with pytest.raises(pickle.UnpicklingError):
        DiffusionDistillationDataset(tmp_path, ["0.pt"])[0]
    assert Payload.ran is False


def test_a_sample_that_does_not_load_is_named(tmp_path):
    write_samples(tmp_path, 1)
    content = (tmp_path / "0.pt").read_bytes()
    (tmp_path / "0.pt").write_bytes(content[: len(content) // 2])
    with pytest.raises(RuntimeError) as raised:  # torch's own error, with the file in a note
        DiffusionDistillationDataset(tmp_path, ["0.pt"])[0]
    assert raised.value.__notes__[0] == f"while loading the distillation sample '{tmp_path / '0.pt'}'"


# --------------------------------------------------------------------------------------------------------
# Data module


class Teacher:
    """A real tiny pipeline that counts its calls (the prompt and the generator's initial state)."""

    def __init__(self, pipe=None, fail_at=None, error=None):
        self.pipe = pipe or tm.tiny_sd_pipeline(scheduler="ddim")
        self.unet = self.pipe.unet
        self.calls = []
        self.fail_at = fail_at
        self.error = error or RuntimeError("teacher failed")

    @property
    def _progress_bar_config(self):
        return self.pipe._progress_bar_config

    def set_progress_bar_config(self, **kwargs):
        self.pipe.set_progress_bar_config(**kwargs)

    def __call__(self, prompt, **kwargs):
        self.calls.append((prompt, kwargs["generator"].initial_seed(), sorted(kwargs)))
        if len(self.calls) - 1 == self.fail_at:
            raise self.error
        return self.pipe(prompt, **kwargs)


def captions(train=3, val=2, test=1, batch=None):
    prompts = list(tm.PROMPTS) + ["a red car parked next to a yellow house in the snow"] * 8
    split = (prompts[:train], prompts[train:train + val], prompts[train + val:train + val + test])
    module = VelkaDataModule(*split)
    if batch is not None:
        module.dataloader_args = {"batch_size": batch}
    return module


def record(tmp_path, teacher=None, data=None, **kwargs):
    kwargs.setdefault("pipeline_kwargs", dict(STEPS))
    return DiffusionDistillationDataModule(teacher or Teacher(), data or captions(), tmp_path / "rec", **kwargs)


def test_recording_layout_seeds_and_release(tmp_path):
    teacher = Teacher()
    teacher.set_progress_bar_config(disable=False, desc="teacher")
    kwargs = dict(STEPS)
    module = record(tmp_path, teacher, seed=11, pipeline_kwargs=kwargs)
    folder = tmp_path / "rec"

    assert module.pipeline_kwargs is kwargs and module.seed == 11 and module.save_path == folder
    stored = json.loads((folder / "parameters.json").read_text())
    assert list(stored) == ["pipeline_kwargs", "seed", "captions", "teacher"]
    assert (stored["pipeline_kwargs"], stored["seed"]) == ({"num_inference_steps": 2}, 11)
    prompts = list(tm.PROMPTS) + ["a red car parked next to a yellow house in the snow"] * 8
    assert {split: sorted(texts) for split, texts in stored["captions"].items()} == {
        "train": sorted(prompts[:3]), "val": sorted(prompts[3:5]), "test": prompts[5:6]}
    for split, texts in stored["captions"].items():  # in the order of the sample files
        assert [torch.load(folder / split / f"{i}.pt", weights_only=True)["caption"] for i in range(len(texts))] == texts
    assert stored["teacher"]["class"] == "diffusers.models.unets.unet_2d_condition.UNet2DConditionModel"
    assert stored["teacher"]["config"]["block_out_channels"] == list(teacher.unet.config.block_out_channels)
    assert not any(key.startswith("_") for key in stored["teacher"]["config"]) and len(stored["teacher"]["weights"]) == 64
    assert sorted(p.name for p in folder.iterdir()) == ["parameters.json", "test", "train", "val"]
    assert [sorted(p.name for p in (folder / split).iterdir()) for split in ("train", "val", "test")] == [
        ["0.pt", "1.pt", "2.pt"], ["0.pt", "1.pt"], ["0.pt"]]

    # Six draws of the master generator: loader seeds, then seed-making seeds, split by split.
    draws = seeds_of(torch.Generator().manual_seed(11), 6)
    for i, split in enumerate(("train", "val", "test")):
        assert module.dataloader_generators[split].initial_seed() == draws[i]
        assert module.seed_making_generators[split].initial_seed() == draws[3 + i]
    expected_train_seeds = seeds_of(torch.Generator().manual_seed(draws[3]), 3)
    train = module.train_dataset
    assert isinstance(train, DiffusionDistillationDataset) and train.path == folder / "train"
    assert train.filenames == ["0.pt", "1.pt", "2.pt"]
    sample = torch.load(folder / "train" / "0.pt", weights_only=True)
    assert list(sample) == ["caption", "inputs", "outputs", "seed"]
    assert [torch.load(folder / "train" / f"{i}.pt", weights_only=True)["seed"] for i in range(3)] == expected_train_seeds
    assert sample["inputs"].shape == sample["outputs"].shape == (2, 2, 4, 8, 8)  # 2 calls of a guided batch of 2
    assert [call[1] for call in teacher.calls[:3]] == expected_train_seeds
    assert teacher.calls[0][2] == ["generator", "num_inference_steps"] and len(teacher.calls) == 6

    # Released: the teacher is unhooked and its progress bar settings are back.
    assert module.pipeline is None and module.collection_helper is None
    assert "forward" not in teacher.unet.__dict__ and teacher._progress_bar_config == {"disable": False,
                                                                                       "desc": "teacher"}
    with pytest.raises(ValueError, match=r"^prepare_distillation_dataset\(\) can only be called once\.(\n|$)"):
        module.prepare_distillation_dataset()
    with pytest.raises(AssertionError, match=r"prepare_one_sample\(\) can only be called once\."):
        module._prepare_one_sample("9.pt", "a caption", "train")

    # Served through the base: one caption per batch, batched by the dataset's collate function.
    batch = next(iter(module.val_dataloader()))
    assert isinstance(batch, tuple) and len(batch[0]) == 1 and batch[1].shape == (1, 2, 2, 4, 8, 8)
    assert module.dataloader_args == {}


def test_progress_bars(tmp_path, capsys):
    teacher = Teacher()
    teacher.set_progress_bar_config(desc="teacher steps")  # the teacher's own bar is shown outside recording
    record(tmp_path, teacher, data=captions(2, 1, 1))
    err = capsys.readouterr().err
    assert "Prepare train distillation dataset" in err and "2/2" in err
    assert "Prepare test distillation dataset" in err and "teacher steps" not in err


@pytest.mark.parametrize("batch", [2, 3])
def test_list_and_tuple_batches_give_the_same_files(tmp_path, batch):
    plain = record(tmp_path / "a", data=captions(batch=batch), seed=5)

    class Pairs(torch.utils.data.Dataset):  # items (caption, label): batches are [captions, labels]
        def __init__(self, texts):
            self.texts = texts

        def __len__(self):
            return len(self.texts)

        def __getitem__(self, i):
            return self.texts[i], i

    source = captions(batch=batch)
    source.train_dataset, source.val_dataset, source.test_dataset = (
        Pairs(d) for d in (source.train_dataset, source.val_dataset, source.test_dataset))
    paired = record(tmp_path / "b", data=source, seed=5)
    for split in ("train", "val", "test"):
        for name in getattr(plain, f"{split}_dataset").filenames:
            a = torch.load(tmp_path / "a" / "rec" / split / name, weights_only=True)
            b = torch.load(tmp_path / "b" / "rec" / split / name, weights_only=True)
            assert a["caption"] == b["caption"] and a["seed"] == b["seed"] and torch.equal(a["inputs"], b["inputs"])
    assert paired.train_dataset.filenames == ["0.pt", "1.pt", "2.pt"]


def test_a_text_batch_is_its_own_caption_list(tmp_path):
    module = DiffusionDistillationDataModule.__new__(DiffusionDistillationDataModule)
    module.save_path = tmp_path
    seen = []
    module._prepare_one_sample = lambda filename, caption, split: seen.append((filename, caption))
    names = module._prepare_one_dataset([["a cat", "a dog"], ("a fox",), (["a cow", "an owl"], [1, 2])], "train")
    assert seen == [("0.pt", "a cat"), ("1.pt", "a dog"), ("2.pt", "a fox"), ("3.pt", "a cow"), ("4.pt", "an owl")]
    assert names == ["0.pt", "1.pt", "2.pt", "3.pt", "4.pt"]


def unwrap(batch):
    """A collate that unwraps a one-item batch."""
    return batch[0]


@pytest.mark.parametrize(
    "train, collate, recorded",
    [
        (["a red circle", "a blue square"], unwrap, ["a red circle", "a blue square"]),
        ([np.str_("a red circle"), np.str_("a blue square")], None, ["a red circle", "a blue square"]),
        ([np.str_("a red circle")], unwrap, ["a red circle"]),
        (["a red circle", "skip", "a blue square"], lambda batch: [t for t in batch if t != "skip"],
         ["a red circle", "a blue square"]),
    ],
    ids=["unwrapped-texts", "str-subclass", "unwrapped-str-subclass", "empty-batch"],
)
def test_a_text_is_one_caption(tmp_path, train, collate, recorded):
    """A batch that is a text was taken for a batch of captions, one per character (30 teacher runs instead of 3,
    no warning); a `numpy.str_` was refused as "must be of type str". An empty batch holds no caption (it was an
    IndexError)."""
    teacher = Teacher()
    module = record(tmp_path, teacher, VelkaDataModule(train, ["a cat"], [], collate_fn=collate), seed=1,
                    pipeline_kwargs={"num_inference_steps": 1})
    assert sorted(call[0] for call in teacher.calls) == sorted(recorded + ["a cat"])
    assert all(type(call[0]) is str for call in teacher.calls)  # the text, as a str
    stored = json.loads((tmp_path / "rec" / "parameters.json").read_text())["captions"]
    assert sorted(stored["train"]) == sorted(recorded) and stored["val"] == ["a cat"]
    assert [module.train_dataset[i][0] for i in range(len(recorded))] == stored["train"]  # loads with weights_only


def test_without_a_seed_the_stored_one_is_reused_and_done_captions_are_skipped(tmp_path):
    first = record(tmp_path)
    stored = json.loads((tmp_path / "rec" / "parameters.json").read_text())
    assert stored["seed"] == first.seed and 0 <= first.seed < 4294967295
    again = Teacher()
    second = record(tmp_path, again)
    assert second.seed == first.seed and again.calls == []
    assert second.train_dataset.filenames == first.train_dataset.filenames
    assert json.loads((tmp_path / "rec" / "parameters.json").read_text()) == stored
    assert "forward" not in again.unet.__dict__  # enabled and disabled all the same


def test_seeds_of_a_split_do_not_depend_on_the_others(tmp_path):
    small = record(tmp_path / "a", data=captions(train=1), seed=3)
    large = record(tmp_path / "b", data=captions(train=4), seed=3)
    seed = lambda m, split, i: torch.load(m.save_path / split / f"{i}.pt", weights_only=True)["seed"]
    assert [seed(small, "val", i) for i in range(2)] == [seed(large, "val", i) for i in range(2)]
    assert seed(small, "train", 0) == seed(large, "train", 0)


def test_resuming_another_recording_is_refused(tmp_path):
    record(tmp_path, seed=7)
    folder = tmp_path / "rec"
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    teacher = Teacher()
    with pytest.raises(ValueError, match=rf"Cannot resume the recording in '{folder}': \"seed\" was 7, now 9\."):
        record(tmp_path, teacher, seed=9)
    with pytest.raises(ValueError, match=r"\"pipeline_kwargs\" entry \"num_inference_steps\" was 2, now 3\."):
        record(tmp_path, teacher, pipeline_kwargs={"num_inference_steps": 3})
    with pytest.raises(ValueError, match=r"\"pipeline_kwargs\" entry \"guidance_scale\" was absent, now 1\.0\."):
        record(tmp_path, teacher, pipeline_kwargs={**STEPS, "guidance_scale": 1.0})
    assert teacher.calls == [] and "forward" not in teacher.unet.__dict__
    assert {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()} == before
    # The same settings resume (tuples compare as the lists JSON stores).
    record(tmp_path, teacher, seed=7, pipeline_kwargs={"num_inference_steps": 2})
    assert teacher.calls == []


def snapshot(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def other_test_caption():
    data = captions()
    data.test_dataset = ["a blue bird"]
    return data


@pytest.mark.parametrize(
    "second, match",
    [
        (lambda: dict(teacher=Teacher(tm.tiny_sd_pipeline(scheduler="ddim", seed=1))),
         r"\"teacher\" entry \"weights\" was \"[0-9a-f]{64}\", now \"[0-9a-f]{64}\""),
        (lambda: dict(data=captions(val=1)), r"the number of items of \"captions\" entry \"val\" was 2, now 1"),
        (lambda: dict(data=other_test_caption()),
         r"\"captions\" entry \"test\", item 0 was \"a red car.*\", now \"a blue bird\""),
    ],
    ids=["another-teacher", "fewer-captions", "other-captions"],
)
def test_a_recording_of_another_teacher_or_other_captions_is_refused(tmp_path, monkeypatch, second, match):
    """With the defaults (`save_path` in the working folder, no seed) a second data module would otherwise serve
    the first recording without one teacher call."""
    monkeypatch.chdir(tmp_path)
    DiffusionDistillationDataModule(Teacher(), captions(), pipeline_kwargs=dict(STEPS))
    folder = tmp_path / "distillation_data"
    before = snapshot(folder)
    given = {"teacher": Teacher(), "data": captions(), **second()}
    with pytest.raises(ValueError, match=rf"^Cannot resume the recording in 'distillation_data': {match}"):
        DiffusionDistillationDataModule(given["teacher"], given["data"], pipeline_kwargs=dict(STEPS))
    assert given["teacher"].calls == [] and "forward" not in given["teacher"].unet.__dict__
    assert snapshot(folder) == before


def as_earlier_version(folder, stored=("pipeline_kwargs", "seed")):
    """Rewrites the folder's parameters as an earlier version stored them."""
    path = folder / "parameters.json"
    written = json.loads(path.read_text())
    path.write_text(json.dumps({key: written[key] for key in stored}))


@pytest.mark.parametrize("stored", [["pipeline_kwargs", "seed"], ["pipeline_kwargs", "seed", "captions"]],
                         ids=["two-members", "no-teacher"])
def test_a_recording_of_an_earlier_version_is_served_with_one_warning(tmp_path, caplog, stored):
    """It was refused with advice ("resume with the settings of the recording") that could not be followed."""
    record(tmp_path, seed=3)
    as_earlier_version(tmp_path / "rec", stored)
    before = snapshot(tmp_path / "rec")
    teacher = Teacher(tm.tiny_sd_pipeline(scheduler="ddim", seed=1))  # another teacher: what is not stored is unchecked
    with caplog.at_level(logging.WARNING, logger="velka"):
        served = record(tmp_path, teacher)
    assert teacher.calls == [] and served.seed == 3 and len(served.train_dataset) == 3
    assert snapshot(tmp_path / "rec") == before  # nothing written: the file still says only what it knew
    assert caplog.messages == [
        f"The recording in '{tmp_path / 'rec'}' was written before recordings stored their teacher and captions: "
        "its teacher cannot be checked against this teacher. It is served as recorded, with its seed, "
        "pipeline_kwargs and captions checked; record into another save_path to have everything checked."]
    # What it did store is still checked.
    with pytest.raises(ValueError, match=r"\"seed\" was 3, now 4\."):
        record(tmp_path, teacher, seed=4)
    assert teacher.calls == []


@pytest.mark.parametrize("stored", [["pipeline_kwargs", "seed"], ["pipeline_kwargs", "seed", "captions"]],
                         ids=["two-members", "no-teacher"])
@pytest.mark.parametrize(
    "data, match",
    [
        (lambda: captions(val=1), r"the number of items of \"captions\" entry \"val\" was 2, now 1"),
        (other_test_caption, r"\"captions\" entry \"test\", item 0 was \"a red car.*\", now \"a blue bird\""),
    ],
    ids=["fewer-captions", "other-captions"],
)
def test_a_recording_of_an_earlier_version_and_other_captions_is_refused_and_kept(tmp_path, caplog, stored, data,
                                                                                   match):
    """Without stored captions every sample was recorded over by the new teacher's, after a warning that the
    recording was served as recorded; its sample files name their captions, so it is refused as a current one."""
    record(tmp_path, seed=3)
    folder = tmp_path / "rec"
    as_earlier_version(folder, stored)
    before = snapshot(folder)
    teacher = Teacher()
    with caplog.at_level(logging.WARNING, logger="velka"):
        with pytest.raises(ValueError, match=rf"^Cannot resume the recording in '.*rec': {match}\. Record into "):
            record(tmp_path, teacher, data=data())
    assert teacher.calls == [] and "forward" not in teacher.unet.__dict__
    assert snapshot(folder) == before and caplog.messages == []


def test_a_recording_of_an_earlier_version_cut_short_resumes_where_it_stopped(tmp_path):
    """What it holds agrees with the captions: the missing samples are recorded, a broken one again, the others are
    kept, and a split asked for more captions than it holds files is recorded on."""
    record(tmp_path, seed=3)
    folder = tmp_path / "rec"
    as_earlier_version(folder)
    caption_of = {name: torch.load(folder / name, weights_only=True)["caption"]
                  for name in ("train/2.pt", "val/1.pt", "test/0.pt")}
    (folder / "train" / "2.pt").unlink()
    (folder / "test" / "0.pt").unlink()
    cut_short(folder / "val" / "1.pt")
    kept = {p: p.read_bytes() for p in (folder / "train" / "0.pt", folder / "train" / "1.pt", folder / "val" / "0.pt")}
    teacher = Teacher()
    served = record(tmp_path, teacher, data=captions(test=2))
    test_captions = [served.test_dataset[i][0] for i in range(2)]
    assert caption_of["test/0.pt"] in test_captions
    assert sorted(call[0] for call in teacher.calls) == sorted([caption_of["train/2.pt"], caption_of["val/1.pt"]]
                                                                + test_captions)
    assert all(p.read_bytes() == content for p, content in kept.items()) and served.seed == 3


def test_a_complete_recording_is_read_without_writing(tmp_path, monkeypatch):
    """A folder the caller may only read (a shared recording): every construction rewrote parameters.json through a
    temporary file, a PermissionError there. As root the folder's mode bars nothing, so every write is refused."""
    import builtins
    import os

    record(tmp_path, seed=3)
    folder = tmp_path / "rec"
    before = {p: (p.stat().st_ino, p.stat().st_mtime_ns, p.read_bytes()) for p in sorted(folder.rglob("*"))
              if p.is_file()}

    def read_only(*args, **kwargs):
        raise PermissionError(13, "Permission denied (read-only folder)", str(args[0]) if args else None)

    real_open = builtins.open
    monkeypatch.setattr(ts, "open", lambda file, mode="r", *a, **k: read_only(file) if set(mode) & set("wxa+")
                        else real_open(file, mode, *a, **k))
    for name in ("replace", "rename", "unlink", "remove", "rmdir", "mkdir"):
        monkeypatch.setattr(os, name, read_only)
    teacher = Teacher()
    served = record(tmp_path, teacher)
    monkeypatch.undo()
    assert teacher.calls == [] and served.seed == 3
    assert sorted(served.train_dataset[i][0] for i in range(3)) == sorted(tm.PROMPTS[:3])  # served from disk
    assert {p: (p.stat().st_ino, p.stat().st_mtime_ns, p.read_bytes()) for p in sorted(folder.rglob("*"))
            if p.is_file()} == before


def test_the_same_teacher_loaded_again_resumes(tmp_path):
    pipe = tm.tiny_sd_pipeline(scheduler="ddim")
    record(tmp_path, Teacher(pipe), seed=3)
    pipe.save_pretrained(tmp_path / "saved")
    again = Teacher(type(pipe).from_pretrained(tmp_path / "saved"))
    record(tmp_path, again, seed=3)  # built in code, then loaded: the same model
    assert again.calls == []


def test_a_folder_another_recording_holds_is_refused(tmp_path):
    import fcntl
    import os

    folder = tmp_path / "rec"
    folder.mkdir()
    holder = os.open(folder, os.O_RDONLY)  # another recording's lock (flock locks exclude one another per open file)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        teacher = Teacher()
        with pytest.raises(ValueError, match=rf"^Another process is recording into '{folder}' now\."):
            record(tmp_path, teacher, seed=1)
        assert teacher.calls == [] and list(folder.iterdir()) == []
    finally:
        os.close(holder)
    record(tmp_path, seed=1)  # released: the folder is recorded
    assert (folder / "parameters.json").is_file()
    # A refused construction leaves no folder it made itself.
    (tmp_path / "new").mkdir()
    with pytest.raises(TypeError, match="not JSON serializable"):
        record(tmp_path / "new", seed=1, pipeline_kwargs={"latents": torch.zeros(1)})
    assert not (tmp_path / "new" / "rec").exists()


def disk(root):
    """Every folder and file under `root` (hidden ones too), with the files' bytes."""
    return {p: None if p.is_dir() else p.read_bytes() for p in sorted(root.rglob("*"))}


def user_files(folder):
    (folder / "train").mkdir(parents=True)
    torch.save({"weights": torch.ones(2)}, folder / "train" / "1.pt")
    (folder / "train" / "0.pt").write_text("my notes")
    (folder / "train" / "notes.txt").write_text("not a sample name")


def other_partials(folder):
    (folder / "val").mkdir(parents=True, exist_ok=True)
    (folder / ".draft.0123456789ab.partial").write_text("someone else's")
    (folder / "val" / ".0.pt.partial").write_text("someone else's")


OWN_PARTIALS = [".parameters.json.0123456789ab.partial", "train/.1.pt.abcdef012345.partial"]


def foreign_parameters(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "parameters.json").write_text('{"tool": "other", "version": 2}')
    for name in OWN_PARTIALS:  # the recorder's names, in a folder that is not its recording
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_text("")


NOT_A_RECORDING = (
    r"^Cannot record into '{rec}': it holds no parameters\.json, so it is not a recording \(a recording writes "
    r"parameters\.json before any sample\), and '{rec}/{first}' is not the recorder's file; recording would replace "
    r"it\. Record into another save_path \(a new or empty folder\), or move the files away\.(\n|$)")


@pytest.mark.parametrize(
    "prepare, kwargs, error, match",
    [
        (user_files, {}, ValueError, NOT_A_RECORDING.replace("{first}", r"train/0\.pt")),
        (lambda f: (user_files(f), other_partials(f)), {}, ValueError,
         NOT_A_RECORDING.replace("{first}", r"train/0\.pt")),
        (lambda f: (f.mkdir(), torch.save(torch.zeros(1), f / "test.pt"), (f / "test").mkdir(),
                    torch.save(torch.zeros(3), f / "test" / "2.pt")),
         {"seed": 1}, ValueError, NOT_A_RECORDING.replace("{first}", r"test/2\.pt")),
        (lambda f: (other_partials(f), (f / "train").write_text("a file")), {}, ValueError,
         NOT_A_RECORDING.replace("{first}", "train")),
        (foreign_parameters, {}, KeyError,  # as the missing entry was, now naming the file
         r"^The file '{rec}/parameters\.json' has no \"seed\" and no \"pipeline_kwargs\" entry \(its entries: "
         r"\[\"tool\", \"version\"\]\): it is not the parameters of a recording, and no seed is given\. Record into "
         r"another save_path\.(\n|$)"),
        (foreign_parameters, {"seed": 1}, ValueError, r"\"seed\" was absent, now 1\."),
    ],
    ids=["user-samples", "user-samples-and-other-partials", "test-split", "split-is-a-file",
         "foreign-parameters", "foreign-parameters-with-seed"],
)
def test_a_folder_that_is_not_a_recording_is_refused_unchanged(tmp_path, prepare, kwargs, error, match):
    """Such a folder's `train/0.pt`, `1.pt` were replaced by teacher samples with a warning each, and every
    `.*.partial` file there was removed."""
    folder = tmp_path / "rec"
    prepare(folder)
    before = disk(tmp_path)
    teacher = Teacher()
    with pytest.raises(error, match=match.replace("{rec}", re.escape(str(folder)))):
        record(tmp_path, teacher, **kwargs)
    assert disk(tmp_path) == before
    assert teacher.calls == [] and "forward" not in teacher.unet.__dict__


def test_only_a_recordings_own_temporary_files_are_removed(tmp_path):
    """Files of the recorder's temporary names are removed when its recording resumes, and only then: other
    `.*.partial` files, and any in a folder being recorded for the first time, stay."""
    folder = tmp_path / "rec"
    other_partials(folder)
    foreign = [".0.pt.0123456789ab.partial", "train/.parameters.json.0123456789ab.partial",
               "train/.1.pt.ABCDEF012345.partial", "train/.1.pt.abcdef01234.partial",
               "train/.x.pt.0123456789ab.partial", "train/notes.txt"]
    for name in OWN_PARTIALS + foreign:
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_text("")
    kept = disk(folder)
    record(tmp_path, seed=2)  # a new recording: none of them is its own
    assert {p: c for p, c in disk(folder).items() if p in kept} == kept

    record(tmp_path, seed=2)  # resumed: its own go
    assert {p: c for p, c in disk(folder).items() if p in kept} == {
        p: c for p, c in kept.items() if str(p.relative_to(folder)) not in OWN_PARTIALS}


@pytest.mark.parametrize(
    "kwargs, batches, error, match",
    [
        ({"pipeline_kwargs": {"latents": torch.zeros(1)}}, None, TypeError, "not JSON serializable"),
        ({}, [["a cat", "a dog"], ["a fox", 5]], TypeError,
         r"^The parameter `caption` must be of type str, not int: caption 3 of the \"train\" split is 5\. "),
        ({}, [torch.tensor([1, 2])], TypeError,  # a data set of ints, batched by torch's default collation
         r"^The parameter `caption` must be of type str, not Tensor: caption 0 of the \"train\" split is "
         r"tensor\(1\)\."),
        ({}, [(["a cat"], [0]), ([None], [1])], TypeError, r"not NoneType: caption 1 of the \"train\" split is None\."),
    ],
    ids=["kwargs-json-cannot-encode", "int-caption", "collated-ints", "none-in-a-pair-batch"],
)
def test_a_refusal_before_any_write_leaves_the_disk_as_it_was(tmp_path, kwargs, batches, error, match):
    """The save path's folder was removed, but not the parents made with it (`<new>/a/b/rec` left `<new>/a/b`)."""
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "file").write_text("mine")
    before = disk(tmp_path)
    data = captions()
    if batches is not None:
        data.train_dataloader = lambda generator=None: batches
    teacher = Teacher()
    with pytest.raises(error, match=match):
        DiffusionDistillationDataModule(teacher, data, tmp_path / "kept" / "new" / "a" / "b" / "rec", seed=1,
                                        **{"pipeline_kwargs": dict(STEPS), **kwargs})
    assert disk(tmp_path) == before and teacher.calls == []


SHUFFLED = r" \(counted in its loader's shuffled order\)"
COLLATE_HINT = r" Records need a collate_fn that gives their captions, e\.g\. `lambda items: \[item\[\"text\"\] for item in items\]`\."


@pytest.mark.parametrize(
    "data, match",
    [
        (lambda: VelkaDataModule([{"text": "a cat", "label": 1}], [], []),  # torch collates records into columns
         r"^The parameter `caption` must be of type str, not dict: the batch at caption 0 of the \"train\" split"
         + SHUFFLED + r" is a dict with the keys \['text', 'label'\]\. The caption data module's loaders give "
         r"batches of texts, or of \(text, \.\.\.\) items\." + COLLATE_HINT),
        (lambda: VelkaDataModule(["a cat"], ["a dog", {"text": "a fox"}], [], collate_fn=list),
         r"^The parameter `caption` must be of type str, not dict: caption 1 of the \"val\" split is a dict with the "
         r"keys \['text'\]\." + ".*" + COLLATE_HINT),
        (lambda: VelkaDataModule([({"text": "a fox"}, 0)], [], []),  # (record, label) items
         r"not dict: caption 0 of the \"train\" split" + SHUFFLED + r" is a dict with the keys \['text'\]\."),
        (lambda: VelkaDataModule([b"a cat"], [], [], collate_fn=unwrap),
         r"^The parameter `caption` must be of type str, not bytes: caption 0 of the \"train\" split" + SHUFFLED
         + r" is b'a cat'\. The caption data module's loaders give batches of texts, or of \(text, \.\.\.\) items\.(\n|$)"),
        (lambda: VelkaDataModule(["a cat"], [b"a dog"], []), r"not bytes: caption 0 of the \"val\" split is b'a dog'\."),
        (lambda: VelkaDataModule(["a cat"], ["a dog", "a fox", 5, "an owl"], [], collate_fn=list),
         r"not int: caption 2 of the \"val\" split is 5\."),  # the user's third: its place in the split
        (lambda: VelkaDataModule(["a dog", "a fox", 5, "an owl"], [], [], collate_fn=list),
         r"not int: caption [0-3] of the \"train\" split" + SHUFFLED + r" is 5\."),
        (lambda: VelkaDataModule(["a cat"], ["a dog", None], [], collate_fn=list), r"not NoneType: caption 1 of the "
         r"\"val\" split is None\."),
        (lambda: VelkaDataModule([{"text": "a cat", "label": 1}], [], [], collate_fn=pd.DataFrame),  # a table batch
         r"^The parameter `caption` must be of type str, not DataFrame: the batch at caption 0 of the \"train\" split"
         + SHUFFLED + r" is a DataFrame with the columns \['text', 'label'\]\. The caption data module's loaders give "
         r"batches of texts, or of \(text, \.\.\.\) items\." + COLLATE_HINT),
        (lambda: VelkaDataModule([{"text": "a dog"}], [], [],
                                 collate_fn=lambda items: (pd.DataFrame(items), [0] * len(items))),  # (table, labels)
         r"not DataFrame: caption 0 of the \"train\" split" + SHUFFLED + r" is a DataFrame with the columns "
         r"\['text'\]\." + ".*" + COLLATE_HINT),
        (lambda: VelkaDataModule([{"text": "a cat", "label": 1}], [], [], collate_fn=pa.Table.from_pylist),
         r"not pyarrow\.lib\.Table: the batch at caption 0 of the \"train\" split" + SHUFFLED + r" is a "
         r"pyarrow\.lib\.Table with the columns \['text', 'label'\]\."),
        (lambda: VelkaDataModule([{"text": "a dog"}], [], [], collate_fn=pa.RecordBatch.from_pylist),
         r"not pyarrow\.lib\.RecordBatch: the batch at caption 0 of the \"train\" split" + SHUFFLED + r" is a "
         r"pyarrow\.lib\.RecordBatch with the columns \['text'\]\."),
        (lambda: VelkaDataModule(["a cat"], [UserString("a dog on a sled")], [], collate_fn=unwrap),
         r"not UserString: caption 0 of the \"val\" split is 'a dog on a sled'\."),
        (lambda: VelkaDataModule(["a cat"], [UserString("a dog"), "a fox"], [], collate_fn=list),
         r"not UserString: caption 0 of the \"val\" split is 'a dog'\."),
    ],
    ids=["dict-batch", "dict-caption", "dict-in-an-item", "bytes-batch", "bytes-caption", "int-third",
         "int-shuffled", "none", "table-batch", "table-in-a-batch", "arrow-table-batch", "arrow-record-batch",
         "user-string", "user-string-in-a-batch"],
)
def test_a_caption_that_is_not_a_text_is_named_where_the_user_finds_it(tmp_path, data, match):
    """A dict batch gave `KeyError: 0`, a record in a batch recorded its keys as captions, bytes were shown as "not
    int ... 120", a caption of the shuffled training loader was numbered in that order without saying so, and a
    table batch (a collate_fn's DataFrame) recorded its column names as captions. A pyarrow table was shown by its
    column arrays' reprs, a `UserString` by its first character."""
    before = disk(tmp_path)
    teacher = Teacher()
    with pytest.raises(TypeError, match=match):
        record(tmp_path, teacher, data(), seed=1)
    assert disk(tmp_path) == before and teacher.calls == []


class Streamed(torch.utils.data.IterableDataset):
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


IN_ORDER = ["a dog", "a fox", 5, "an owl"]  # the third is no text


@pytest.mark.parametrize(
    "loader, index, shuffled",
    [
        (lambda g: DataLoader(IN_ORDER, sampler=SubsetRandomSampler(range(4), generator=g), collate_fn=list),
         "[0-3]", True),
        (lambda g: DataLoader(IN_ORDER, sampler=WeightedRandomSampler([1.0] * 4, 4, replacement=False, generator=g),
                              collate_fn=list), "[0-3]", True),
        (lambda g: DataLoader(IN_ORDER, sampler=[2, 0, 1, 3], collate_fn=list), "0", True),
        (lambda g: DataLoader(IN_ORDER, batch_sampler=BatchSampler(RandomSampler(IN_ORDER, generator=g), 2, False),
                              collate_fn=list), "[0-3]", True),
        (lambda g: DataLoader(IN_ORDER, batch_sampler=[[2, 3], [0, 1]], collate_fn=list), "0", True),
        (lambda g: DataLoader(IN_ORDER, batch_sampler=BatchSampler(SequentialSampler(IN_ORDER), 2, False),
                              collate_fn=list), "2", False),
        (lambda g: DataLoader(IN_ORDER, batch_size=3, collate_fn=list), "2", False),
        (lambda g: DataLoader(Streamed(IN_ORDER), batch_size=3, collate_fn=list), "2", False),
    ],
    ids=["subset-random", "weighted-random", "own-sampler", "random-batch-sampler", "own-batch-sampler",
         "sequential-batch-sampler", "sequential", "iterable-data-set"],
)
def test_a_captions_place_says_whether_its_loader_shuffles(tmp_path, loader, index, shuffled):
    """Only torch's RandomSampler was said to shuffle: with any other sampler or batch sampler, a shuffled position
    read as the caption's place in the split. A loader that reads its data set in order gives that place."""
    data = VelkaDataModule(["a cat"], [], [])
    data.train_dataloader = lambda generator=None: loader(generator)
    teacher = Teacher()
    with pytest.raises(TypeError, match=rf'not int: caption {index} of the "train" split' + SHUFFLED * shuffled
                       + r" is 5\."):
        record(tmp_path, teacher, data, seed=1)
    assert teacher.calls == [] and not (tmp_path / "rec").exists()


@pytest.mark.parametrize(
    "data, note",
    [
        (lambda: VelkaDataModule(["a cat"], ["a dog", None], []),
         'while the distillation recorder read the batch that starts at caption 1 of the "val" split'),
        (lambda: VelkaDataModule([None], [], []), 'while the distillation recorder read the batch that starts at '
         'caption 0 of the "train" split (counted in its loader\'s shuffled order)'),
    ],
    ids=["val", "train"],
)
def test_a_batch_the_loader_cannot_give_is_named(tmp_path, data, note):
    """torch's default collation refuses a None caption: its error now says where."""
    before = disk(tmp_path)
    with pytest.raises(TypeError, match="default_collate") as raised:
        record(tmp_path, data=data(), seed=1)
    assert raised.value.__notes__[0] == note and disk(tmp_path) == before


def cut_short(path):
    content = path.read_bytes()
    path.write_bytes(content[: len(content) // 2])


def replace_entry(path, **entries):
    sample = torch.load(path, weights_only=True)
    sample.update(entries)
    for key in [k for k, v in entries.items() if v is None]:
        del sample[key]
    torch.save(sample, path)


@pytest.mark.parametrize(
    "damage, reason",
    [
        (cut_short, "it does not load ("),
        (lambda path: torch.save([1, 2], path), "it holds list, not a sample"),
        (lambda path: replace_entry(path, outputs=None), 'it has no "outputs" entry'),
        (lambda path: replace_entry(path, caption="a cat"), "it holds another caption"),
        (lambda path: replace_entry(path, seed=5), "it holds another seed"),
    ],
    ids=["truncated", "not-a-sample", "missing-entry", "other-caption", "other-seed"],
)
def test_a_broken_sample_is_recorded_again_on_resume(tmp_path, caplog, damage, reason):
    import logging

    module = record(tmp_path, seed=4)
    path = tmp_path / "rec" / "train" / "1.pt"
    good = torch.load(path, weights_only=True)
    damage(path)
    again = Teacher()
    with caplog.at_level(logging.WARNING, logger="velka"):
        resumed = record(tmp_path, again, seed=4)
    assert [call[0] for call in again.calls] == [good["caption"]]  # that sample alone, with its own seed
    assert again.calls[0][1] == good["seed"]
    fixed = torch.load(path, weights_only=True)
    assert fixed["caption"] == good["caption"] and torch.equal(fixed["outputs"], good["outputs"])
    assert resumed.train_dataset.filenames == module.train_dataset.filenames
    (message,) = [m for m in caplog.messages if m.startswith("Recording the distillation sample")]
    assert message.startswith(f"Recording the distillation sample '{path}' again: {reason}")


SAMPLE_NOT_REGULAR = {
    "fifo": (os.mkfifo, r"is a FIFO \(named pipe\), not a regular file"),
    "folder": (lambda path: path.mkdir(), "is a folder, not a regular file"),
    "link-to-nothing": (lambda path: path.symlink_to("/mnt/unmounted/1.pt"),
                        r"\(a link to '/mnt/unmounted/1\.pt'\) leads to no file \(its target does not exist\)"),
}


@pytest.mark.parametrize("case", list(SAMPLE_NOT_REGULAR))
def test_a_sample_file_that_is_not_a_regular_file_is_refused_unopened(tmp_path, hang_guard, case):
    """A FIFO under a sample name blocked the next construction in `torch.load` for good; a link to nothing counted
    as a missing sample and was replaced by the recording. Refused before the teacher runs, left as it is; the data
    set refuses one met later (put there after the recording) with the same words."""
    make, kind = SAMPLE_NOT_REGULAR[case]
    record(tmp_path, seed=4)
    path = tmp_path / "rec" / "train" / "1.pt"
    path.unlink()
    make(path)
    mode = os.lstat(path).st_mode
    message = (rf"^The sample file '{re.escape(str(path))}' {kind}: it is not a distillation sample \(a recording "
               r"writes regular files\)\. Move it away, or record into another save_path\.(\n|$)")
    teacher = Teacher()
    with pytest.raises(ValueError, match=message):
        record(tmp_path, teacher, seed=4)
    assert teacher.calls == [] and os.lstat(path).st_mode == mode
    with pytest.raises(ValueError, match=message) as raised:
        DiffusionDistillationDataset(path.parent, ["1.pt"])[0]
    assert raised.value.__notes__[0] == f"while loading the distillation sample '{path}'"


@pytest.mark.parametrize(
    "content, error, match, cause",
    [
        (b'{"pipeline_kwargs": {}, "seed": null}', ts.RecordingParametersError,
         r"^Seed must be an integer, but got None from the parameters.json file\. That file is '{file}': it is not "
         r"the parameters of a recording\. Record into another save_path\.(\n|$)", None),
        (b'{"pipeline_kwargs": {}, "seed": "7"}', TypeError,
         r"^Seed must be of type int, but got str from the parameters.json file\. That file is '{file}'", None),
        (b'{"pipeline_kwargs": {}, "seed": true}', TypeError, "int.*bool.* That file is '{file}'", None),
        (b'{"pipeline_kwargs": {}, "seed": 7.0}', TypeError, "int.*float.* That file is '{file}'", None),
        (b'{"pipeline_kwargs": {}, "seed": 1180591620717411303424}', ts.RecordingParametersError,  # 2**70
         r"^Seed must be an integer from -9223372036854775808 to 9223372036854775807, but got "
         r"1180591620717411303424 from the parameters.json file\. That file is '{file}'", None),
        (b'{"pipeline_kwargs": {}}', ts.RecordingParametersError,  # also a KeyError, as it was
         r"^The file '{file}' has no \"seed\" entry \(its entries: \[\"pipeline_kwargs\"\]\)", None),
        (b'{"pipeline_kwargs": {}, "se', ts.RecordingParametersError,
         r"^The file '{file}' does not read as JSON \(JSONDecodeError: Unterminated string starting at: line 1 "
         r"column 25 \(char 24\)\): it is not the parameters of a recording\. Record into another save_path\.(\n|$)",
         json.JSONDecodeError),
        (b"", ts.RecordingParametersError, r"^The file '{file}' does not read as JSON \(JSONDecodeError: Expecting "
         r"value: line 1 column 1 \(char 0\)\)", json.JSONDecodeError),
        (b'{"seed": 7, "pipeline_kwargs": {"prompt": "caf\xe9"}}', ts.RecordingParametersError,  # Latin-1
         r"^The file '{file}' does not read as JSON \(UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9",
         UnicodeDecodeError),
        (b"[" * 100000 + b"]" * 100000, ts.RecordingParametersError,
         r"^The file '{file}' does not read as JSON \(RecursionError: maximum recursion depth exceeded", RecursionError),
        (b"[7]", ts.RecordingParametersError, r"^The file '{file}' does not hold a JSON object: it is not the "
         r"parameters of a recording\.", None),
    ],
    ids=["seed-null", "seed-text", "seed-bool", "seed-float", "seed-beyond-64-bits", "no-seed", "cut-short", "empty",
         "not-utf-8", "nested-too-deep", "not-an-object"],
)
def test_stored_parameters_that_cannot_be_used_are_refused_naming_the_file(tmp_path, content, error, match, cause):
    """Reading errors named no file (`JSONDecodeError: Expecting value`, `UnicodeDecodeError`, `RecursionError`), a
    seed beyond 64 bits failed in torch ("Overflow when unpacking long long")."""
    folder = tmp_path / "rec"
    folder.mkdir()
    (folder / "parameters.json").write_bytes(content)
    teacher = Teacher()
    with pytest.raises(error, match=match.replace("{file}", re.escape(str(folder / "parameters.json")))) as raised:
        record(tmp_path, teacher, pipeline_kwargs={})
    assert isinstance(raised.value, TypeError if error is TypeError else (KeyError, ValueError))
    assert type(raised.value.__cause__) is cause if cause else raised.value.__cause__ is None
    assert teacher.calls == [] and sorted(p.name for p in folder.iterdir()) == ["parameters.json"]


def bound_socket(path):
    """A Unix socket bound at `path` (by a relative name: a socket's path is short), kept open by the test."""
    listener = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        listener.bind(path.name)
    finally:
        os.chdir(cwd)
    return listener


@pytest.fixture
def hang_guard():
    """Turns a read that blocks (a FIFO without a writer) into a failure after 60 s, not a test that never ends."""
    def expired(*args):
        raise TimeoutError("the recorder blocked reading its parameters.json")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


NOT_REGULAR = {
    "fifo": (os.mkfifo, r"is a FIFO \(named pipe\), not a regular file"),
    "link-to-dev-zero": (lambda path: path.symlink_to("/dev/zero"),
                         r"\(a link to '/dev/zero'\) is a character device, not a regular file"),
    "folder": (lambda path: path.mkdir(), "is a folder, not a regular file"),
    "socket": (bound_socket, "is a socket, not a regular file"),
    "link-to-nothing": (lambda path: path.symlink_to("/mnt/unmounted/parameters.json"),
                        r"\(a link to '/mnt/unmounted/parameters\.json'\) leads to no file \(its target does not "
                        r"exist\)"),
    "link-to-itself": (lambda path: path.symlink_to(path.name),
                       r"\(a link to '[0-9a-z_.]+'\) leads to no file \(it leads back to itself\)"),
}


@pytest.mark.parametrize("case", list(NOT_REGULAR))
@pytest.mark.parametrize("seed", [1, None])
def test_a_parameters_json_that_is_not_a_regular_file_is_refused_unread(tmp_path, hang_guard, case, seed):
    """A FIFO blocked the construction until a writer came (none: forever); a link to /dev/zero was read until memory
    ran out (a bare MemoryError); a link to nothing or to itself counted as absent: the recording put its own file in
    its place, and removed that when it stopped before its first sample, the user's link gone."""
    make, kind = NOT_REGULAR[case]
    folder = tmp_path / "rec"
    folder.mkdir()
    file = folder / "parameters.json"
    kept = make(file)
    mode = os.lstat(file).st_mode
    teacher = Teacher(fail_at=0)
    with pytest.raises(ts.RecordingParametersError, match=rf"^The file '{re.escape(str(file))}' {kind}: it is not "
                       r"the parameters of a recording\. Record into another save_path\.(\n|$)"):
        record(tmp_path, teacher, seed=seed)
    assert teacher.calls == [] and os.listdir(folder) == ["parameters.json"] and os.lstat(file).st_mode == mode
    if kept is not None:
        kept.close()


def test_a_parameters_json_larger_than_a_recordings_is_refused_unread(tmp_path):
    """A regular parameters.json of 1.5 GB was read whole (a bare MemoryError where memory is capped)."""
    folder = tmp_path / "rec"
    folder.mkdir()
    file = folder / "parameters.json"
    file.write_bytes(b'{"seed": 1, "pipeline_kwargs": {}}')
    os.truncate(file, 1_610_612_736)  # sparse: no disk used
    with pytest.raises(ts.RecordingParametersError, match=rf"^The file '{re.escape(str(file))}' holds 1610612736 "
                       r"bytes, more than the parameters of a recording \(its settings, its teacher's fingerprint and "
                       r"its captions\) ever hold: at most 268435456 bytes\. It is not the parameters of a recording"):
        record(tmp_path)
    assert file.stat().st_size == 1_610_612_736 and os.listdir(folder) == ["parameters.json"]


def test_a_link_to_a_regular_parameters_json_still_serves_its_recording(tmp_path):
    """The link is followed, as before: the recording it belongs to is served, and the link stays."""
    module = record(tmp_path, seed=4)
    file = tmp_path / "rec" / "parameters.json"
    file.rename(tmp_path / "kept.json")
    file.symlink_to(tmp_path / "kept.json")
    again = Teacher()
    served = record(tmp_path, again)
    assert again.calls == [] and served.seed == 4 and file.is_symlink()
    assert served.train_dataset.filenames == module.train_dataset.filenames


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"seed": True}, TypeError, "`seed`"),
        ({"seed": 1.0}, TypeError, "`seed`"),
        ({"pipeline_kwargs": None}, TypeError, "`pipeline_kwargs`"),
        ({"pipeline_kwargs": [("num_inference_steps", 2)]}, TypeError, "`pipeline_kwargs`"),
        ({"save_path": 3}, TypeError, None),
        ({"seed": 2**70}, OverflowError, None),
    ],
)
def test_construction_refuses_bad_arguments(tmp_path, kwargs, error, match):
    teacher = Teacher()
    with pytest.raises(error, match=match):
        DiffusionDistillationDataModule(teacher, captions(), **{"save_path": tmp_path / "rec", **kwargs})
    assert teacher.calls == [] and "forward" not in teacher.unet.__dict__


def test_default_pipeline_kwargs_are_a_fresh_dict(tmp_path):
    a = DiffusionDistillationDataModule(Teacher(), captions(1, 0, 0), tmp_path / "a")
    b = DiffusionDistillationDataModule(Teacher(), captions(1, 0, 0), tmp_path / "b")
    a.pipeline_kwargs["guidance_scale"] = 2.0
    assert b.pipeline_kwargs == {} and inspect.signature(DiffusionDistillationDataModule).parameters[
        "pipeline_kwargs"].default == {}


def test_arguments_json_cannot_encode_leave_the_stored_file_whole(tmp_path):
    record(tmp_path, seed=4)
    stored = (tmp_path / "rec" / "parameters.json").read_text()
    with pytest.raises(TypeError, match="not JSON serializable"):
        record(tmp_path, seed=4, pipeline_kwargs={**STEPS, "latents": torch.zeros(1)})
    assert (tmp_path / "rec" / "parameters.json").read_text() == stored
    with pytest.raises(TypeError, match="not JSON serializable"):
        record(tmp_path / "new", seed=4, pipeline_kwargs={"latents": torch.zeros(1)})
    assert not (tmp_path / "new" / "rec" / "parameters.json").exists()


def test_a_failed_recording_unhooks_the_teacher_and_keeps_finished_samples(tmp_path):
    teacher = Teacher(fail_at=2)
    teacher.set_progress_bar_config(disable=False)
    with pytest.raises(RuntimeError, match="teacher failed"):
        record(tmp_path, teacher, seed=2)
    assert "forward" not in teacher.unet.__dict__ and teacher._progress_bar_config == {"disable": False}
    assert sorted(p.name for p in (tmp_path / "rec" / "train").iterdir()) == ["0.pt", "1.pt"]

    again = Teacher()  # resumes from the third caption, with the seed it had
    module = record(tmp_path, again)
    assert again.calls[0][:2] == teacher.calls[2][:2] and len(again.calls) == 1 + 2 + 1
    assert module.train_dataset.filenames == ["0.pt", "1.pt", "2.pt"]


@pytest.mark.parametrize(
    "failure, error",
    [
        (lambda: dict(pipeline_kwargs={"num_inference_steps": 0}), ZeroDivisionError),  # the teacher's own error
        (lambda: dict(pipeline=Teacher(fail_at=0, error=KeyboardInterrupt())), KeyboardInterrupt),
        (lambda: dict(pipeline=Teacher(fail_at=0, error=torch.OutOfMemoryError("out of memory"))),
         torch.OutOfMemoryError),
    ],
    ids=["teacher-error", "interrupt", "out-of-memory"],
)
@pytest.mark.parametrize("existing", [False, True], ids=["new-folder", "folder-with-notes"])
def test_a_recording_stopped_before_its_first_sample_leaves_the_disk_as_it_was(tmp_path, failure, error, existing):
    """It left parameters.json, train/ and the parents made for it: the retry with corrected settings was refused
    ("was 0, now 2") though nothing was recorded."""
    folder = tmp_path / "a" / "b" / "rec"
    if existing:
        folder.mkdir(parents=True)
        (folder / "notes.txt").write_text("mine")
    before = disk(tmp_path)
    with pytest.raises(error):
        DiffusionDistillationDataModule(**{"pipeline": Teacher(), "caption_datamodule": captions(),
                                           "save_path": folder, "seed": 1, "pipeline_kwargs": dict(STEPS),
                                           **failure()})
    assert disk(tmp_path) == before
    teacher = Teacher()
    DiffusionDistillationDataModule(teacher, captions(), folder, pipeline_kwargs={"num_inference_steps": 1})
    assert len(teacher.calls) == 6


def no_samples_left(folder):
    """A folder as a recording killed (SIGKILL) before its first sample leaves it: parameters.json, an empty split
    folder and the temporary file of the sample being written."""
    for sample in folder.rglob("*.pt"):
        sample.unlink()
    for split in ("val", "test"):
        (folder / split).rmdir()
    (folder / "train" / ".0.pt.0123456789ab.partial").write_bytes(b"half")


@pytest.mark.parametrize(
    "stored, kwargs, warned",
    [
        (None, {"num_inference_steps": 1}, True),
        (["pipeline_kwargs", "seed"], {"num_inference_steps": 1}, True),  # an earlier version's
        (None, dict(STEPS), False),
    ],
    ids=["other-settings", "earlier-version", "same-settings"],
)
def test_a_recording_without_a_sample_takes_any_settings(tmp_path, caplog, stored, kwargs, warned):
    record(tmp_path, seed=5)
    folder = tmp_path / "rec"
    if stored:
        as_earlier_version(folder, stored)
    no_samples_left(folder)
    parameters = (folder / "parameters.json").read_bytes()
    teacher = Teacher()
    with caplog.at_level(logging.WARNING, logger="velka"):
        module = record(tmp_path, teacher, pipeline_kwargs=kwargs)  # no seed: the stored one
    assert module.seed == 5 and len(teacher.calls) == 6
    written = json.loads((folder / "parameters.json").read_text())
    assert (written["pipeline_kwargs"], written["seed"], sorted(written)) == (kwargs, 5, sorted(
        ["pipeline_kwargs", "seed", "captions", "teacher"]))
    assert ((folder / "parameters.json").read_bytes() == parameters) is not warned  # a folder read is not written
    assert caplog.messages == ([f"The recording in '{folder}' holds no sample: its parameters.json is replaced by "
                                "this recording's."] if warned else [])
    assert sorted(p.name for p in (folder / "train").iterdir()) == ["0.pt", "1.pt", "2.pt"]  # the stale file gone
    with pytest.raises(ValueError, match="Cannot resume the recording"):  # with samples, settings are checked again
        record(tmp_path, pipeline_kwargs={"num_inference_steps": 3})


def test_a_failed_write_leaves_no_file(tmp_path, monkeypatch):
    real_save = torch.save

    def half_then_fail(obj, file):
        real_save(obj, file)
        file.truncate(10)
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", half_then_fail)
    teacher = Teacher()
    with pytest.raises(OSError, match="disk full"):
        record(tmp_path, teacher, seed=1)
    # Neither 0.pt nor its temporary file; stopped before its first sample, the recording took its folders with it.
    assert list(tmp_path.iterdir()) == []
    assert "forward" not in teacher.unet.__dict__


@pytest.mark.parametrize(
    "kwargs, batches, error, match",
    [
        ({"pipeline_kwargs": {**STEPS, "generator": None}}, None, TypeError, "multiple values for keyword argument "
                                                                               "'generator'"),
        ({}, [[[1, 2]]], TypeError, "`caption`"),
    ],
    ids=["generator-in-kwargs", "caption-not-text"],
)
def test_recording_stops_at_the_first_bad_caption(tmp_path, kwargs, batches, error, match):
    data = captions()
    if batches is not None:
        data.train_dataloader = lambda generator=None: batches
    teacher = Teacher()
    with pytest.raises(error, match=match):
        record(tmp_path, teacher, data, seed=1, **kwargs)
    assert teacher.calls == [] and "forward" not in teacher.unet.__dict__


def test_an_empty_training_split_is_named(tmp_path):
    """torch's shuffling loader refused it with "num_samples should be a positive integer value, but got
    num_samples=0", naming no split; a loader that cannot be built for another reason is named in a note."""
    teacher = Teacher()
    with pytest.raises(ValueError, match=r'^The "train" split of the caption data module holds no caption: the '
                       r'distiller trains on the recorded "train" split\. Give the caption data module a training '
                       r'set of captions\.(\n|$)'):
        record(tmp_path, teacher, VelkaDataModule([], ["a dog"], ["a fox"]), seed=1)
    data = captions()
    data.val_dataloader = lambda generator=None: DataLoader([], sampler=RandomSampler([]))
    with pytest.raises(ValueError, match="num_samples=0") as raised:
        record(tmp_path, teacher, data, seed=1)
    assert raised.value.__notes__[0] == 'while the distillation recorder built the loader of the "val" split'
    assert teacher.calls == [] and list(tmp_path.iterdir()) == []


def test_every_split_needs_a_loader(tmp_path):
    data = captions()
    data.test_dataloader = lambda generator=None: None
    with pytest.raises(TypeError):
        record(tmp_path, data=data, seed=1)


def test_random_seed_draws():
    assert _get_random_seed(torch.Generator().manual_seed(5)) == seeds_of(torch.Generator().manual_seed(5), 1)[0]
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(3)
        drawn = _get_random_seed()  # from torch's global generator
        torch.manual_seed(3)
        assert type(drawn) is int and drawn == seeds_of(torch.default_generator, 1)[0]
    with pytest.raises(TypeError, match="`generator`"):
        _get_random_seed(5)
