"""A teacher recording in a process of its own, for the kill-and-resume test.

`python -m tests.data.record_worker <pipeline folder> <save path> <n> <flag file>` records with the pipeline saved in
the folder; while writing the train sample `<n>.pt` it writes half of the file, creates the flag file and waits to
be killed.
"""

from __future__ import annotations

import io
import pathlib
import sys
import time

import torch
from diffusers import StableDiffusionPipeline

from tests import tiny_models as tm
from velka.data.velka_datamodule import VelkaDataModule

SEED = 21
PIPELINE_KWARGS = {"num_inference_steps": 3, "guidance_scale": 2.0}


def captions() -> VelkaDataModule:
    prompts = list(tm.PROMPTS)
    return VelkaDataModule(prompts + prompts[:1], prompts[1:3], prompts[3:])


def load_teacher(folder) -> StableDiffusionPipeline:
    """The pipeline saved in `folder`: the same weights and tokenizer in every process."""
    pipe = StableDiffusionPipeline.from_pretrained(folder)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def main(folder: str, save_path: str, stall_at: str, flag: str) -> None:
    torch.set_num_threads(1)
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    save = torch.save
    stalling = f".{stall_at}.pt."  # the temporary file's name: ".<n>.pt.<unique>.partial"

    def stalling_save(obj, file):
        path = pathlib.Path(getattr(file, "name", ""))
        if not (path.name.startswith(stalling) and path.name.endswith(".partial")) or path.parent.name != "train":
            return save(obj, file)
        buffer = io.BytesIO()
        save(obj, buffer)
        file.write(buffer.getvalue()[: len(buffer.getvalue()) // 2])
        file.flush()
        pathlib.Path(flag).touch()
        time.sleep(600)  # killed here, in the middle of the write

    torch.save = stalling_save
    DiffusionDistillationDataModule(load_teacher(folder), captions(), save_path, seed=SEED,
                                    pipeline_kwargs=dict(PIPELINE_KWARGS))


if __name__ == "__main__":
    main(*sys.argv[1:])
