"""`EvaluationAgent`: evaluates models over a task's data and metrics."""

from __future__ import annotations

from typing import Any

import torch

from velka.engine.velka_model import VelkaModel
from velka.evaluation.inference import InferenceHandler
from velka.evaluation.metrics.result import MetricResult
from velka.evaluation.task import Task


class EvaluationAgent:
    """Evaluates models on one task.

    A model counts as smashed when it is a `VelkaModel` whose configuration selects an algorithm. For a pairwise
    task the outputs of the last unsmashed model evaluated are the reference: evaluating an unsmashed model records
    them (and yields no pairwise result), evaluating a smashed one compares its outputs with them.
    """

    def __init__(self, task: Task) -> None:
        self.task = task
        self._reference: list[torch.Tensor] | None = None

    def evaluate(self, model: Any) -> list[MetricResult]:
        """The results of the task's stateful metrics, then of its stateless ones, in task order."""
        if isinstance(model, VelkaModel):
            inner, smashed = model.model, bool(model.smash_config.get_selected_algorithms())
        else:
            inner, smashed = model, False
        handler = InferenceHandler(inner, self.task.model_args, self.task.seed)
        results = []
        stateful = self.task.get_stateful_metrics()
        if stateful:
            results += self._evaluate_outputs(handler, smashed, stateful)
        for metric in self.task.get_stateless_metrics():
            results.append(metric.compute(handler, self.task.dataloader))
        return results

    def _evaluate_outputs(self, handler: InferenceHandler, smashed: bool, metrics: list) -> list[MetricResult]:
        pairwise = any(metric.is_pairwise() for metric in metrics)
        if pairwise and smashed and self._reference is None:
            raise ValueError("Evaluate the base model first: a pairwise metric needs its outputs as reference.")
        batches = list(self.task.dataloader)
        outputs = [handler.run(handler.inputs_of(batch), index) for index, batch in enumerate(batches)]
        if pairwise and not smashed:
            self._reference = outputs
        results = []
        for metric in metrics:
            if metric.is_pairwise() and not smashed:
                continue
            if metric.is_pairwise() and len(self._reference) != len(outputs):
                raise ValueError("The data loader yields another number of batches than for the base model.")
            metric.reset()
            for index, (batch, output) in enumerate(zip(batches, outputs)):
                truth = self._reference[index] if metric.is_pairwise() else handler.ground_truth_of(batch)
                metric.update(handler.inputs_of(batch), truth, output)
            results.append(metric.compute())
        return results
