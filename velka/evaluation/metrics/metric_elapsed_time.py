"""`LatencyMetric`: wall time of one inference call."""

from __future__ import annotations

import itertools
import time
from typing import Any

from velka.evaluation.metrics.metric_base import BaseMetric
from velka.evaluation.metrics.result import MetricResult


class LatencyMetric(BaseMetric):
    """Mean wall time of one call, in milliseconds, over `n_iterations` calls after `n_warmup_iterations`.

    Calls take the loader's batches in order, starting over when they run out; each call is timed on its own,
    CUDA work included (the device is synchronised around every call when the model is on a GPU).
    """

    metric_name = "latency"
    metric_units = "ms"
    higher_is_better = False

    def __init__(self, n_iterations: int = 100, n_warmup_iterations: int = 10) -> None:
        self.n_iterations = n_iterations
        self.n_warmup_iterations = n_warmup_iterations

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        if self.n_iterations < 1 or self.n_warmup_iterations < 0:
            raise ValueError("`n_iterations` must be at least 1 and `n_warmup_iterations` at least 0.")
        batches = list(itertools.islice(dataloader, self.n_iterations + self.n_warmup_iterations))
        if not batches:
            raise ValueError("The data loader yields no batch to time.")
        times = []
        for index in range(self.n_warmup_iterations + self.n_iterations):
            inputs = model.inputs_of(batches[index % len(batches)])
            model.synchronize()
            start = time.perf_counter()
            model.run(inputs, index)
            model.synchronize()
            if index >= self.n_warmup_iterations:
                times.append(time.perf_counter() - start)
        return self._result(
            1000.0 * sum(times) / len(times),
            n_iterations=self.n_iterations,
            n_warmup_iterations=self.n_warmup_iterations,
        )
