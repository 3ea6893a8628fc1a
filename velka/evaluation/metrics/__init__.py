"""Metrics of the evaluation: stateless (measured on the model) and stateful (accumulated over outputs)."""
