"""The framework's own quantizers: "quanto" (optimum-quanto weight-only integers), "torch_dynamic" (torch's dynamic
int8 linear layers) and "half" (float16 weights).

Each treats a pipeline's denoiser or a torch module; a causal language model keeps its output head (it may share its
weight with the input embeddings). They replace layers and weights for good: nothing attaches a helper to disable.
"""

from __future__ import annotations

import warnings
from typing import Any

import torch
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter

from velka.algorithms.quantization import VelkaQuantizer
from velka.algorithms.targets import checked_choice, compute_module, denoiser_name, module_names, output_head
from velka.engine.save import SAVE_FUNCTIONS

QUANTO_BITS = {2: "qint2", 4: "qint4", 8: "qint8"}


def _quanto_layers(module: torch.nn.Module) -> list[str]:
    """Names of the layers quanto quantizes (weight-only): linear and 2-D convolution layers, without the head."""
    return module_names(module, (torch.nn.Linear, torch.nn.Conv2d), output_head(module))


def _quanto_quantized(module: torch.nn.Module) -> list[str]:
    import sys

    if "optimum.quanto" not in sys.modules:  # nothing can be quantized by it before it is imported
        return []
    from optimum.quanto.nn import QModuleMixin

    return module_names(module, (QModuleMixin,))


def _plain_linear_layers(module: torch.nn.Module) -> list[str]:
    """Names of the plain linear layers torch's dynamic quantization swaps (not subclasses: quantized ones are),
    without the head."""
    head = output_head(module)
    return [name for name, sub in module.named_modules() if type(sub) is torch.nn.Linear and sub is not head and name]


def _spill(module: torch.nn.Module, names: list[str]) -> None:
    """The layers about to be replaced leave memory for the spill file of the running smash's undo (nothing outside a
    smash), so each replaced weight goes as soon as the model drops it, as with the library's own call."""
    from velka_pro import _toolkit

    _toolkit.spill(*(module.get_submodule(name) for name in names))


def _dynamic_layers(module: torch.nn.Module) -> list[str]:
    from torch.ao.nn.quantized import dynamic

    return module_names(module, (dynamic.Linear,))


def _quantizer_refusal(module: torch.nn.Module | None, layers: list[str]) -> str | None:
    """Why "quanto" or "torch_dynamic" cannot quantize `layers` of `module`: the model is quantized already, or the
    layers' weights are on the meta device (no values to quantize). None when nothing stands against it."""
    if module is None:
        return None
    for name, done in (("quanto", _quanto_quantized(module)), ("torch_dynamic", _dynamic_layers(module))):
        if done:
            return (f"The model is already quantized by {name} ({len(done)} layers, e.g. {done[0]!r}): quantize the "
                    "model as it was before.")
    for layer in layers:
        weight = getattr(module.get_submodule(layer), "weight", None)
        if isinstance(weight, torch.Tensor) and weight.is_meta:
            return (f"Its weights are on the meta device (e.g. {layer!r}'s), with no values to quantize: load them "
                    "before quantizing.")
    return None


class QuantoQuantizer(VelkaQuantizer):
    """Weight-only integer quantization with optimum-quanto (int8, int4 or int2 codes, one float scale per output
    channel or group): linear and 2-D convolution layers become quanto's layers, whose weights stay frozen codes.
    Gradients flow through them to everything before, so a recoverer can train the model after it."""

    algorithm_name = "quanto"
    references = {"GitHub": "https://github.com/huggingface/optimum-quanto"}
    compatible_algorithms = {"compiler": ["torch_compile"]}
    runs_on = ["cpu", "cuda"]
    save_fn = SAVE_FUNCTIONS.save_before_apply

    def get_hyperparameters(self) -> list:
        return [
            OrdinalHyperparameter("weight_bits", sequence=sorted(QUANTO_BITS), default_value=8,
                                  meta={"desc": "Bits per weight code."}),
        ]

    def model_check_fn(self, model: Any) -> bool:
        module = compute_module(model)
        return module is not None and bool(_quanto_layers(module)) and self._model_check_reason(model) is None

    def _model_check_reason(self, model: Any) -> str | None:
        module = compute_module(model)
        return _quantizer_refusal(module, _quanto_layers(module) if module is not None else [])

    def import_algorithm_packages(self) -> dict[str, Any]:
        import optimum.quanto as quanto

        return {"quantize": quanto.quantize, "freeze": quanto.freeze,
                **{name: getattr(quanto, name) for name in QUANTO_BITS.values()}}

    def _validate_smash(self, model: Any, smash_config: Any) -> None:
        module = compute_module(model)
        if module is None or not _quanto_layers(module):
            raise ValueError("quanto needs a torch module or a pipeline denoiser with linear or convolution layers.")
        checked_choice(smash_config, self.algorithm_name, "weight_bits", sorted(QUANTO_BITS))
        refusal = self._model_check_reason(model)
        if refusal is not None:
            raise ValueError(refusal)

    def _apply(self, model: Any, smash_config: Any) -> Any:
        packages = self.import_algorithm_packages()
        module = compute_module(model)
        head = output_head(module)
        exclude = [name for name, sub in module.named_modules() if sub is head and name]
        weights = packages[QUANTO_BITS[smash_config["weight_bits"]]]
        _spill(module, [name for name in _quanto_layers(module) if name not in exclude])
        packages["quantize"](module, weights=weights, exclude=exclude or None)
        packages["freeze"](module)
        return model


class TorchDynamicQuantizer(VelkaQuantizer):
    """torch's dynamic quantization of linear layers: int8 weights, activations quantized per call (or float16
    weights). Its layers run on the CPU only, and they pass no gradient to anything before them, so no recoverer
    can train a model after it."""

    algorithm_name = "torch_dynamic"
    references = {"Docs": "https://pytorch.org/docs/stable/generated/torch.ao.quantization.quantize_dynamic.html"}
    compatible_algorithms = {"compiler": ["torch_compile"]}
    runs_on = ["cpu"]
    save_fn = SAVE_FUNCTIONS.save_before_apply
    blocks_gradients = True

    def get_hyperparameters(self) -> list:
        return [
            CategoricalHyperparameter("weight_dtype", choices=["qint8", "float16"], default_value="qint8",
                                      meta={"desc": "Type of the stored weights."}),
        ]

    def model_check_fn(self, model: Any) -> bool:
        module = compute_module(model)
        return module is not None and bool(_plain_linear_layers(module)) and self._model_check_reason(model) is None

    def _model_check_reason(self, model: Any) -> str | None:
        module = compute_module(model)
        return _quantizer_refusal(module, _plain_linear_layers(module) if module is not None else [])

    def _validate_smash(self, model: Any, smash_config: Any) -> None:
        module = compute_module(model)
        if module is None or not _plain_linear_layers(module):
            raise ValueError("torch_dynamic needs a torch module or a pipeline denoiser with linear layers.")
        checked_choice(smash_config, self.algorithm_name, "weight_dtype", ["qint8", "float16"])
        refusal = self._model_check_reason(model)
        if refusal is not None:
            raise ValueError(refusal)
        dtypes = {module.get_submodule(name).weight.dtype for name in _plain_linear_layers(module)}
        if dtypes != {torch.float32}:
            raise ValueError(f"torch_dynamic's layers compute in float32, but the linear layers hold "
                             f"{sorted(map(str, dtypes))} weights; quantize before casting them.")
        device = str(getattr(smash_config, "device", "cpu"))
        if device.split(":")[0] != "cpu":
            raise ValueError(f"torch_dynamic's layers run on the CPU only; the configuration's device is {device!r}.")

    def _apply(self, model: Any, smash_config: Any) -> Any:
        from torch.ao.quantization import default_dynamic_qconfig, float16_dynamic_qconfig, quantize_dynamic

        module = compute_module(model)
        qconfig = default_dynamic_qconfig if smash_config["weight_dtype"] == "qint8" else float16_dynamic_qconfig
        names = _plain_linear_layers(module)
        dtype = torch.qint8 if smash_config["weight_dtype"] == "qint8" else torch.float16
        _spill(module, names)
        with warnings.catch_warnings():
            # torch announces the move of this API to another package; the layers it builds are torch's own.
            warnings.filterwarnings("ignore", message=r".*(torch\.ao\.quantization|quantize_per_tensor).*")
            quantize_dynamic(module, {name: qconfig for name in names}, dtype=dtype, inplace=True)
        return model


class HalfQuantizer(VelkaQuantizer):
    """Float16 weights: the whole pipeline (every component) or the torch module."""

    algorithm_name = "half"
    references = {}
    compatible_algorithms = {"compiler": ["torch_compile"]}
    runs_on = ["cpu", "cuda"]
    save_fn = SAVE_FUNCTIONS.save_before_apply

    def get_hyperparameters(self) -> list:
        return []

    def model_check_fn(self, model: Any) -> bool:
        return isinstance(model, torch.nn.Module) or denoiser_name(model) is not None

    def _validate_smash(self, model: Any, smash_config: Any) -> None:
        if not self.model_check_fn(model):
            raise ValueError("half needs a torch module or a diffusers pipeline.")
        quantized = gradient_blocking_layers(model) + _quanto_quantized(compute_module(model))
        if quantized:
            raise ValueError(f"half casts float weights, but the model holds quantized layers ({len(quantized)}, e.g. "
                             f"{quantized[0]!r}); apply 'half' before quantizing.")

    def _apply(self, model: Any, smash_config: Any) -> Any:
        from velka_pro import _toolkit

        # The float weights about to be cast leave memory for the running smash's spill file (nothing outside a
        # smash), so each float32 storage goes as soon as its float16 one replaces it, as with `model.half()`.
        modules = [model] if isinstance(model, torch.nn.Module) else [
            value for value in vars(model).values() if isinstance(value, torch.nn.Module)]
        _toolkit.spill(*{id(t): t for module in modules for t in (*module.parameters(), *module.buffers())
                         if t.is_floating_point() and t.dtype != torch.float16}.values())
        if isinstance(model, torch.nn.Module):
            model.half()
        else:
            model.to(torch.float16)
        return model


def gradient_blocking_layers(model: Any) -> list[str]:
    """Names of torch's dynamic quantized layers in the model's compute module (they pass no gradient on)."""
    module = compute_module(model)
    return [] if module is None else _dynamic_layers(module)
