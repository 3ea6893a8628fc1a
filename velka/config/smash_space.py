"""Algorithm groups of the framework, in the order in which `smash` applies them."""

ALGORITHM_GROUPS: list[str] = [
    "factorizer",
    "pruner",
    "quantizer",
    "distiller",
    "recoverer",
    "kernel",
    "cacher",  # caching must come before resampling: the resampler drives the cache helper
    "resampler",
    "distributer",
    "enhancer",
    "decoder",
    "compiler",
]
