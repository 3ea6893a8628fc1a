"""`MetricResult`: one measured value of one metric."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class MetricResult:
    """The value `result` of the metric `name`, with the metric's settings in `params`."""

    name: str
    params: dict[str, Any] = field(default_factory=dict)
    result: float = float("nan")

    def __str__(self) -> str:
        units = self.params.get("units")
        return f"{self.name}: {self.result}" + (f" {units}" if units else "")
