"""Quantization: FP4 layers through fp_quant, and serving HQQ 4-bit checkpoints with vLLM."""
