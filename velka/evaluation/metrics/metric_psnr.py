"""`PairwisePSNR`: peak signal-to-noise ratio of images against the base model's images."""

from __future__ import annotations

import math
from typing import Any

import torch

from velka.evaluation.metrics.metric_stateful import PAIRWISE, StatefulMetric
from velka.evaluation.metrics.result import MetricResult

# Identical images would score infinity; the error is floored so they score 100 dB.
MSE_FLOOR = 1e-10


class PairwisePSNR(StatefulMetric):
    """PSNR in dB of the evaluated model's images against the base model's, pooled over all pixels.

    Images are float tensors in [0, 1] (data range 1); both must have the same shape.
    """

    metric_name = "psnr"
    metric_units = "dB"
    higher_is_better = True
    call_type = PAIRWISE

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self._squared_error = 0.0
        self._count = 0

    def update(self, inputs: Any, ground_truth: Any, outputs: Any) -> None:
        reference = torch.as_tensor(ground_truth).detach().double().cpu()
        image = torch.as_tensor(outputs).detach().double().cpu()
        if reference.shape != image.shape:
            raise ValueError(f"Image shapes differ: {tuple(image.shape)} vs the base model's {tuple(reference.shape)}.")
        self._squared_error += float(((image - reference) ** 2).sum())
        self._count += image.numel()

    def compute(self) -> MetricResult:
        if self._count == 0:
            raise ValueError("PSNR has no images to compare.")
        mse = max(self._squared_error / self._count, MSE_FLOOR)
        return MetricResult(self.metric_name, {"units": self.metric_units}, -10.0 * math.log10(mse))
