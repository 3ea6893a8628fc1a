"""The vLLM plug-in for HQQ 4-bit checkpoints.

Nothing here is imported with the package: a serving process imports
`velka_pro.algorithms.quantization.vllm.nibble_serving`, which registers the method with vLLM.
"""
