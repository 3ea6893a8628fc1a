"""Predicates that tell what kind of model an object is.

Each takes the model as its one argument, answers with a bool and never raises. diffusers and
transformers are imported on the first call, not when this module is imported.
"""

from __future__ import annotations

import functools
from typing import Any, Callable

import torch


def _never_raise(predicate: Callable[[Any], bool]) -> Callable[[Any], bool]:
    @functools.wraps(predicate)
    def wrapper(model: Any) -> bool:
        try:
            return bool(predicate(model))
        except Exception:
            return False

    return wrapper


def _instance_of(obj: Any, module: Any, class_names: tuple[str, ...]) -> bool:
    classes = tuple(getattr(module, name) for name in class_names if hasattr(module, name))
    return bool(classes) and isinstance(obj, classes)


def _denoiser(model: Any, name: str) -> Any:
    """The pipeline's component `name`, seen through a peft wrapper (a LoRA-wrapped denoiser is still its kind)."""
    component = getattr(model, name, None)
    if type(component).__module__.startswith("peft.") and callable(getattr(component, "get_base_model", None)):
        return component.get_base_model()
    return component


def _pipeline(model: Any) -> bool:
    import diffusers

    return isinstance(model, diffusers.DiffusionPipeline)


@_never_raise
def is_diffusers_model(model: Any) -> bool:
    """A diffusers pipeline or a diffusers model (`ModelMixin`)."""
    import diffusers

    return isinstance(model, (diffusers.DiffusionPipeline, diffusers.ModelMixin))


@_never_raise
def is_unet_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose `unet` is a torch module."""
    return _pipeline(model) and isinstance(getattr(model, "unet", None), torch.nn.Module)


@_never_raise
def is_transformer_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose `transformer` is a torch module."""
    return _pipeline(model) and isinstance(getattr(model, "transformer", None), torch.nn.Module)


@_never_raise
def is_sd_pipeline(model: Any) -> bool:
    """A Stable Diffusion (1.x / 2.x) text-to-image, image-to-image or inpainting pipeline."""
    import diffusers

    names = ("StableDiffusionPipeline", "StableDiffusionImg2ImgPipeline", "StableDiffusionInpaintPipeline")
    return _instance_of(model, diffusers, names) and is_unet_pipeline(model)


@_never_raise
def is_sdxl_pipeline(model: Any) -> bool:
    """A Stable Diffusion XL text-to-image, image-to-image or inpainting pipeline."""
    import diffusers

    names = ("StableDiffusionXLPipeline", "StableDiffusionXLImg2ImgPipeline", "StableDiffusionXLInpaintPipeline")
    return _instance_of(model, diffusers, names) and is_unet_pipeline(model)


@_never_raise
def is_sana_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose `transformer` is a `SanaTransformer2DModel` (also inside a peft wrapper)."""
    import diffusers

    return _pipeline(model) and isinstance(_denoiser(model, "transformer"), diffusers.SanaTransformer2DModel)


@_never_raise
def is_flux_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose `transformer` is a `FluxTransformer2DModel` (FLUX, FLUX Kontext, ...; also inside a
    peft wrapper)."""
    import diffusers

    return _pipeline(model) and isinstance(_denoiser(model, "transformer"), diffusers.FluxTransformer2DModel)


@functools.cache
def _causal_lm_class_names() -> frozenset[str]:
    from transformers.models.auto.modeling_auto import MODEL_FOR_CAUSAL_LM_MAPPING_NAMES

    names: set[str] = set()
    for value in MODEL_FOR_CAUSAL_LM_MAPPING_NAMES.values():
        names.update([value] if isinstance(value, str) else value)
    return frozenset(names)


@_never_raise
def is_causal_lm(model: Any) -> bool:
    """A transformers model of a class that `AutoModelForCausalLM` builds (or a subclass of one)."""
    import transformers

    names = _causal_lm_class_names()
    return isinstance(model, transformers.PreTrainedModel) and any(c.__name__ in names for c in type(model).__mro__)


@_never_raise
def is_janus_llamagen_ar(model: Any) -> bool:
    """A Janus model with its LlamaGen-style autoregressive image generation head."""
    import transformers

    return _instance_of(model, transformers, ("JanusForConditionalGeneration",))
