"""Quantization utilities: the linear-layer swap and the quantization-name patch of saved models."""
