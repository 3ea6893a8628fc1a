"""`InferenceHandler`: calls a model on a batch the way the task says, and returns its outputs as a tensor."""

from __future__ import annotations

from typing import Any

import numpy as np
import torch


def as_tensor(output: Any) -> torch.Tensor:
    """The images (or the tensor) a model call returned: a pipeline output's `images`, a tuple's first element,
    an array, or a list of PIL images (scaled to [0, 1], channels first)."""
    if hasattr(output, "images"):
        output = output.images
    elif isinstance(output, tuple) and output:
        output = output[0]
    if isinstance(output, torch.Tensor):
        return output
    if isinstance(output, np.ndarray):
        return torch.from_numpy(output)
    if isinstance(output, list) and output and all(hasattr(image, "convert") for image in output):
        arrays = [np.asarray(image.convert("RGB"), dtype=np.float32) / 255.0 for image in output]
        return torch.from_numpy(np.stack(arrays)).permute(0, 3, 1, 2)
    raise ValueError(f"Cannot read images from a model output of type {type(output).__name__}.")


class InferenceHandler:
    """The model under evaluation with the task's call arguments and seed."""

    def __init__(self, model: Any, model_args: dict[str, Any], seed: int | None) -> None:
        self.model = model
        self.model_args = model_args
        self.seed = seed

    @staticmethod
    def inputs_of(batch: Any) -> Any:
        """The model inputs of a batch: the first element of an (inputs, ground truth) pair, else the batch."""
        return batch[0] if _is_pair(batch) else batch

    @staticmethod
    def ground_truth_of(batch: Any) -> Any:
        return batch[1] if _is_pair(batch) else None

    def run(self, inputs: Any, index: int) -> torch.Tensor:
        """Call the model on `inputs` (through its `__call__` attribute, so instance hooks run)."""
        kwargs = dict(self.model_args)
        if self.seed is not None:
            kwargs["generator"] = torch.Generator("cpu").manual_seed(self.seed + index)
        # No gradients, but not inference mode: quantized weights that are tensor subclasses (quanto's 2- and 4-bit
        # codes) cannot take views of themselves in inference mode.
        with torch.no_grad():
            return as_tensor(self.model.__call__(inputs, **kwargs))

    def synchronize(self) -> None:
        """Wait for queued GPU work, when there can be any."""
        if torch.cuda.is_available() and torch.cuda.is_initialized():
            torch.cuda.synchronize()


def _is_pair(batch: Any) -> bool:
    return isinstance(batch, (list, tuple)) and len(batch) == 2 and not isinstance(batch[0], str)
