"""`DiskMemoryMetric`: bytes of the saved model."""

from __future__ import annotations

import os
import tempfile
from typing import Any

import torch

from velka.evaluation.metrics.metric_base import BaseMetric
from velka.evaluation.metrics.result import MetricResult


def _save(model: Any, folder: str) -> None:
    if callable(getattr(model, "save_pretrained", None)):
        model.save_pretrained(folder)
    elif isinstance(model, torch.nn.Module):
        torch.save(model.state_dict(), os.path.join(folder, "model.pt"))
    else:
        raise ValueError(f"Cannot save a {type(model).__name__} to measure its size.")


class DiskMemoryMetric(BaseMetric):
    """Size of the model saved to a temporary folder (diffusers / transformers `save_pretrained`, else the
    torch state dict), in megabytes (2**20 bytes)."""

    metric_name = "disk_memory"
    metric_units = "MB"
    higher_is_better = False

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        with tempfile.TemporaryDirectory(prefix="velka_disk_") as folder:
            _save(model.model, folder)
            size = sum(
                os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder) for name in names
            )
        return self._result(size / 2**20, bytes=size)
