"""`StatefulMetric`: a metric accumulated over the outputs of an evaluation pass."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from velka.evaluation.metrics.result import MetricResult

PAIRWISE = "pairwise"
SINGLE = "y_gt"


class StatefulMetric(ABC):
    """A metric updated batch by batch, then computed and reset.

    `call_type` "pairwise" compares the evaluated model's outputs with the base model's outputs on the same inputs
    and seeds; "y_gt" compares them with the batch's ground truth.
    """

    metric_name: str = ""
    metric_units: str = ""
    higher_is_better: bool = True
    call_type: str = SINGLE

    def is_pairwise(self) -> bool:
        return self.call_type == PAIRWISE

    @abstractmethod
    def update(self, inputs: Any, ground_truth: Any, outputs: Any) -> None:
        """Add one batch; `ground_truth` is the base model's output for a pairwise metric."""

    @abstractmethod
    def compute(self) -> MetricResult:
        """The value over every batch added since the last reset."""

    @abstractmethod
    def reset(self) -> None:
        """Forget every batch."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"
