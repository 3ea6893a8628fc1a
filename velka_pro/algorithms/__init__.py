"""Registry of velka_pro's algorithm classes, handed to the framework at import.

The framework learns every algorithm's name and group from the table below without importing it; a class (and the
libraries its module needs) is imported the first time it is asked for, by the framework (`smash` imports only the
algorithms a configuration selects) or here: `VELKA_PRO_ALGORITHMS` and the class names load on first access.
"""

from typing import Any

from velka.algorithms import LazyAlgorithm, register_algorithms

_PACKAGE = "velka_pro.algorithms"

# algorithm_name -> (group, module under velka_pro.algorithms, class)
_TABLE: dict[str, tuple[str, str, str]] = {
    "auto": ("cacher", "caching.tuned_memo", "AutoCacher"),
    "periodic": ("cacher", "caching.cyclic_memo", "PeriodicCacher"),
    "adaptive": ("cacher", "caching.reactive_memo", "AdaptiveCacher"),
    "taylor": ("cacher", "caching.series_memo", "TaylorCacher"),
    "taylor_auto": ("cacher", "caching.series_tuned_memo", "TaylorAutoCacher"),
    "legacy_block_memo": ("cacher", "caching.legacy_block_memo", "FluxCachingCacher"),
    "ascendo": ("resampler", "resampling.ascendo", "AscendoResampler"),
    "bottleneck": ("resampler", "resampling.bottleneck", "BottleneckResampler"),
    "ring_attn": ("distributer", "distributing.ring", "RingDistributer"),
    "filler_trim": ("pruner", "pruning.filler_trim", "PaddingPruner"),
    "img2img_denoise": ("enhancer", "enhancers.denoise", "Img2ImgDenoiseEnhancer"),
    "zipar": ("decoder", "decoding.zipar", "ZipARDecoder"),
    "fp4": ("quantizer", "quantization.fp4", "Fp4Quantizer"),
    "text_to_image_revo": ("recoverer", "recovery.revo", "TextToImageREVORecoverer"),
    "text_to_image_inplace_revo": ("recoverer", "recovery.revo", "TextToImageInPlaceREVORecoverer"),
    "text_to_image_lora": ("recoverer", "recovery.revo", "TextToImageLoRARecoverer"),
    "text_to_text_revo": ("recoverer", "recovery.revo", "TextToTextREVORecoverer"),
    "text_to_text_inplace_revo": ("recoverer", "recovery.revo", "TextToTextInPlaceREVORecoverer"),
    "text_to_text_lora": ("recoverer", "recovery.revo", "TextToTextLoRARecoverer"),
    "text_to_image_teacher_recover": ("recoverer", "recovery.teacher_recover", "TextToImageREVODistillationRecoverer"),
    "text_to_image_distillation_inplace_revo": (
        "recoverer", "recovery.teacher_recover", "TextToImageInPlaceREVODistillationRecoverer"),
    "text_to_image_distillation_lora": ("recoverer", "recovery.teacher_recover", "TextToImageLoraDistillationRecoverer"),
}

_ENTRIES = {
    name: LazyAlgorithm(name, group, f"{_PACKAGE}.{module}:{cls}")
    for name, (group, module, cls) in _TABLE.items()
}
_BY_CLASS = {cls: _ENTRIES[name] for name, (_, _, cls) in _TABLE.items()}

register_algorithms(_ENTRIES)


def __getattr__(name: str) -> Any:
    # algorithm_name -> algorithm class, complete: every algorithm module is imported when it is first read.
    if name == "VELKA_PRO_ALGORITHMS":
        value = {algorithm: entry.load() for algorithm, entry in _ENTRIES.items()}
    elif name in _BY_CLASS:
        value = _BY_CLASS[name].load()
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), "VELKA_PRO_ALGORITHMS", *_BY_CLASS})


__all__ = ["VELKA_PRO_ALGORITHMS", *_BY_CLASS]
