"""Device, dtype and memory utilities."""

from __future__ import annotations

import gc
import itertools
from typing import Any

import torch

from velka.logging.logger import velka_logger

_BACKBONES = ("transformer", "unet")


def _unwrap(model: Any) -> Any:
    from velka.engine.velka_model import VelkaModel

    return model.model if isinstance(model, VelkaModel) else model


def _modules(model: Any) -> list[torch.nn.Module]:
    """The model itself if it is a torch module, else its torch-module attributes, backbone first."""
    if isinstance(model, torch.nn.Module):
        return [model]
    attributes = getattr(model, "__dict__", {})
    found = {k: v for k, v in attributes.items() if not k.startswith("_") and isinstance(v, torch.nn.Module)}
    order = [k for k in _BACKBONES if k in found] + [k for k in found if k not in _BACKBONES]
    return [found[k] for k in order]


def _is_dispatched(model: Any) -> bool:
    device_map = getattr(model, "hf_device_map", None)
    return isinstance(device_map, dict) and len({str(d) for d in device_map.values()}) > 1


def get_device(model: Any) -> str:
    """The device holding the model, as text for `to(device=...)` ("cpu", "cuda:0", ...).

    "accelerate" for a model that accelerate spread over several devices; "cpu" for a model
    without tensors.
    """
    model = _unwrap(model)
    if _is_dispatched(model):
        return "accelerate"
    for module in _modules(model):
        tensor = next(itertools.chain(module.parameters(), module.buffers()), None)
        if tensor is not None:
            return str(tensor.device)
    device = getattr(model, "device", None)
    return str(device) if isinstance(device, (str, torch.device)) else "cpu"


def get_device_type(model: Any) -> str:
    """The kind of device holding the model ("cpu", "cuda", ...), or "accelerator" when spread."""
    device = get_device(model)
    return "accelerator" if device == "accelerate" else torch.device(device).type


def move_to_device(model: Any, device: Any, raise_error: bool = True) -> None:
    """Move the model to `device`; on failure raise `ValueError` (or only warn when not `raise_error`)."""
    model = _unwrap(model)
    try:
        if str(device) == "accelerate":
            if not _is_dispatched(model):
                raise RuntimeError("the model is not dispatched with accelerate")
            return
        to = getattr(model, "to", None)
        if not callable(to):
            raise RuntimeError(f"{type(model).__name__} has no `to` method")
        to(device)
    except torch.cuda.OutOfMemoryError:
        raise
    except Exception as error:
        message = f"Could not move the model to {device}: {error}"
        if raise_error:
            raise ValueError(message) from error
        velka_logger.warning(message)


def safe_memory_cleanup() -> None:
    """Free unreferenced host and accelerator memory; never raises."""
    try:
        gc.collect()
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
    except Exception as error:  # cleanup must never break the caller
        velka_logger.debug(f"Memory cleanup failed: {error}.")


def determine_dtype(model: Any) -> torch.dtype:
    """The floating dtype of the model's weights (the backbone's for a pipeline); float32 if none."""
    model = _unwrap(model)
    for module in _modules(model):
        for parameter in module.parameters():
            if parameter.is_floating_point():
                return parameter.dtype
    dtype = getattr(model, "dtype", None)
    return dtype if isinstance(dtype, torch.dtype) else torch.float32
