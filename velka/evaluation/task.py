"""`Task`: what to measure, on which data, on which device."""

from __future__ import annotations

from typing import Any

import torch

from velka.evaluation.metrics.metric_base import BaseMetric
from velka.evaluation.metrics.metric_stateful import StatefulMetric


class Task:
    """Metrics, the data module they read, the device, and how the model is called.

    `model_args` are keyword arguments of every model call (for a pipeline, e.g. the step count, the image size and
    ``output_type="pt"``); with a `seed`, the call of batch `i` also gets ``generator`` seeded with ``seed + i``, so
    every model sees the same noise. `dataloader` is the data module's test loader.
    """

    def __init__(
        self,
        metrics: list[BaseMetric | StatefulMetric],
        datamodule: Any,
        device: str | None = None,
        model_args: dict[str, Any] | None = None,
        seed: int | None = 0,
    ) -> None:
        for metric in metrics:
            if not isinstance(metric, (BaseMetric, StatefulMetric)):
                raise TypeError(f"{metric!r} is not a metric.")
        self.metrics = list(metrics)
        self.datamodule = datamodule
        self.device = device if device is not None else ("cuda" if torch.cuda.is_available() else "cpu")
        self.model_args = dict(model_args or {})
        self.seed = seed
        self.dataloader = datamodule.test_dataloader()

    def get_stateless_metrics(self) -> list[BaseMetric]:
        """The efficiency metrics, measured on the model itself, in task order."""
        return [metric for metric in self.metrics if isinstance(metric, BaseMetric)]

    def get_stateful_metrics(self) -> list[StatefulMetric]:
        """The metrics accumulated over the model's outputs, in task order."""
        return [metric for metric in self.metrics if isinstance(metric, StatefulMetric)]

    def is_pairwise_evaluation(self) -> bool:
        """Whether a metric compares a model's outputs with the base model's."""
        return any(metric.is_pairwise() for metric in self.get_stateful_metrics())
