"""`BaseMetric`: a stateless metric, measured on the model itself (efficiency metrics)."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from velka.evaluation.metrics.result import MetricResult


class BaseMetric(ABC):
    """A metric computed in one call from the model and the task's data loader.

    Subclasses set `metric_name`, `metric_units` and `higher_is_better`. Instances hash by identity.
    """

    metric_name: str = ""
    metric_units: str = ""
    higher_is_better: bool = False

    @abstractmethod
    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        """Measure `model` (an `InferenceHandler`) over `dataloader`."""

    def _result(self, value: float, **params: Any) -> MetricResult:
        return MetricResult(self.metric_name, {"units": self.metric_units, **params}, float(value))

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"
