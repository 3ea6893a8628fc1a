"""Evaluation of models: tasks, metrics and the evaluation agent."""
