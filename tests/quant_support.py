"""Support for running the quantization modules on a CPU, shared by tests and benchmarks.

- fp_quant: its Triton kernels run under Triton's interpreter, in float32 (bfloat16 gives garbage there);
  the autotuners would need a GPU to time their configurations, so `fp_quant_on_cpu` leaves each with its first.
- vLLM: its linear layers build on the CPU platform inside `vllm_process`, which sets up vLLM's configuration
  and a gloo process group (one process, or one of several for tensor parallelism).
- hqq: `hqq_llama_checkpoint` quantizes a tiny Llama with the real hqq library and saves it the way hqq writes
  checkpoints; `load_vllm_block` builds one decoder layer's linear layers from vLLM's classes and loads the
  checkpoint into them through their weight loaders, the way vLLM's Llama loader does.

Importing this module sets TRITON_INTERPRET and VLLM_TARGET_DEVICE (unless already set) and, without a GPU, prepares
fp_quant's autotuners; import it before fp_quant or vllm.
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
from typing import Any

os.environ.setdefault("TRITON_INTERPRET", "1")
os.environ.setdefault("VLLM_TARGET_DEVICE", "cpu")

import warnings  # noqa: E402

import torch  # noqa: E402

# vLLM's modules use `torch.jit.script_method`, which warns once per use at import; the warnings are torch's.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import vllm.model_executor.layers.linear  # noqa: E402, F401

HQQ_GROUP_SIZE = 64
METHOD_NAME = "hqq_velka_torchaoint4"


def fp_quant_on_cpu() -> None:
    """Import fp_quant's kernels as the "fp4" quantizer does without CUDA: each autotuner runs its first
    configuration without timing it."""
    from velka_pro.algorithms.quantization.fp4 import Fp4Quantizer

    Fp4Quantizer().import_algorithm_packages()


# Every FP4 layer built in a test or benchmark process on a CPU goes through these kernels.
if not torch.cuda.is_available():
    fp_quant_on_cpu()


def relative_rms(actual: torch.Tensor, expected: torch.Tensor) -> float:
    """RMS of the difference over RMS of `expected`, in float64."""
    actual, expected = actual.detach().double(), expected.detach().double()
    return float((actual - expected).pow(2).mean().sqrt() / expected.pow(2).mean().sqrt().clamp_min(1e-300))


# ----------------------------------------------------------------------------------------------------------------
# hqq


def hqq_quantize(linear: torch.nn.Linear, *, group_size: int = HQQ_GROUP_SIZE, compute_dtype=torch.bfloat16):
    """hqq's 4-bit quantization of one linear layer (axis 1), on the CPU."""
    from hqq.core.quantize import BaseQuantizeConfig, HQQLinear

    config = BaseQuantizeConfig(nbits=4, group_size=group_size, axis=1)
    return HQQLinear(linear, config, compute_dtype=compute_dtype, device="cpu", del_orig=False)


def quantization_config(skip_modules: list[str] | None = None, group_size: int = HQQ_GROUP_SIZE) -> dict:
    """The "quantization_config" section of a checkpoint served with the plug-in."""
    return {
        "quant_method": "hqq",
        "quant_config": {"weight_quant_params": {"nbits": 4, "group_size": group_size, "axis": 1}},
        "skip_modules": ["lm_head"] if skip_modules is None else skip_modules,
    }


def hqq_llama_checkpoint(folder: str | os.PathLike, *, seed: int = 0, num_hidden_layers: int = 1,
                         group_size: int = HQQ_GROUP_SIZE, with_quantization_config: bool = True):
    """Quantize a tiny Llama with hqq (4 bits, axis 1) and save it as hqq does (config.json and model.safetensors)
    into `folder`; with `with_quantization_config`, config.json gets a "quantization_config" for the plug-in (hqq
    writes none).

    Returns the hqq-quantized model, whose layers give the reference forwards.
    """
    import contextlib as _contextlib
    import io

    from hqq.core.quantize import BaseQuantizeConfig
    from hqq.models.hf.base import AutoHQQHFModel

    from tests.tiny_models import tiny_llama

    folder = pathlib.Path(folder)
    folder.parent.mkdir(parents=True, exist_ok=True)  # hqq makes the folder itself (with `mkdir`)
    model = tiny_llama(seed=seed, num_hidden_layers=num_hidden_layers, dtype=torch.bfloat16)
    config = BaseQuantizeConfig(nbits=4, group_size=group_size, axis=1)
    with _contextlib.redirect_stdout(io.StringIO()), _contextlib.redirect_stderr(io.StringIO()):
        AutoHQQHFModel.quantize_model(model, quant_config=config, compute_dtype=torch.bfloat16, device="cpu")
        AutoHQQHFModel.save_to_safetensors(model, str(folder) + "/")
    if with_quantization_config:
        path = folder / "config.json"
        document = json.loads(path.read_text(encoding="utf-8"))
        document["quantization_config"] = quantization_config(group_size=group_size)
        path.write_text(json.dumps(document, indent=2), encoding="utf-8")
    return model


def hqq_references(model, folder: str | os.PathLike) -> None:
    """Seeded inputs and hqq's own forward of decoder layer 0's linear layers on them, saved as
    "reference.safetensors" in `folder`."""
    from safetensors.torch import save_file

    layer = model.model.layers[0]
    gen = torch.Generator().manual_seed(1)
    hidden, inter = model.config.hidden_size, model.config.intermediate_size
    heads = model.config.num_attention_heads * (hidden // model.config.num_attention_heads)
    x, o_input, down_input = (torch.randn(5, width, generator=gen).to(torch.bfloat16) for width in (hidden, heads, inter))
    with torch.no_grad():
        reference = {
            "x": x,
            "o_input": o_input,
            "down_input": down_input,
            **{name: getattr(layer.self_attn, name)(x) for name in ("q_proj", "k_proj", "v_proj")},
            **{name: getattr(layer.mlp, name)(x) for name in ("gate_proj", "up_proj")},
            "o_proj": layer.self_attn.o_proj(o_input),
            "down_proj": layer.mlp.down_proj(down_input),
        }
    save_file({k: v.contiguous() for k, v in reference.items()}, str(pathlib.Path(folder) / "reference.safetensors"))


# ----------------------------------------------------------------------------------------------------------------
# vLLM


@contextlib.contextmanager
def vllm_process(world_size: int = 1, rank: int = 0, init_file: str | os.PathLike | None = None):
    """vLLM's configuration (CPU device) and model-parallel groups over gloo, for the duration of the block."""
    import tempfile

    from vllm.config import DeviceConfig, VllmConfig, set_current_vllm_config
    from vllm.distributed import (
        destroy_distributed_environment,
        destroy_model_parallel,
        init_distributed_environment,
        initialize_model_parallel,
    )

    with contextlib.ExitStack() as stack:
        if init_file is None:
            init_file = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "init")
        stack.enter_context(set_current_vllm_config(VllmConfig(device_config=DeviceConfig(device="cpu"))))
        init_distributed_environment(
            world_size=world_size,
            rank=rank,
            distributed_init_method=f"file://{init_file}",
            local_rank=rank,
            backend="gloo",
        )
        try:
            initialize_model_parallel(world_size, 1)
            yield
        finally:
            destroy_model_parallel()
            destroy_distributed_environment()


# Checkpoint module -> (vLLM layer, shard id) of one Llama decoder layer, as vLLM's Llama loader stacks them.
STACKED = {
    "self_attn.q_proj": ("qkv_proj", "q"),
    "self_attn.k_proj": ("qkv_proj", "k"),
    "self_attn.v_proj": ("qkv_proj", "v"),
    "self_attn.o_proj": ("o_proj", None),
    "mlp.gate_proj": ("gate_up_proj", 0),
    "mlp.up_proj": ("gate_up_proj", 1),
    "mlp.down_proj": ("down_proj", None),
}


def build_vllm_block(config: dict, quant_config: Any, layer_index: int = 0, dtype=torch.bfloat16) -> dict:
    """The linear layers of one Llama decoder layer, built from vLLM's classes with `quant_config`."""
    from vllm.model_executor.layers.linear import MergedColumnParallelLinear, QKVParallelLinear, RowParallelLinear

    hidden, inter = config["hidden_size"], config["intermediate_size"]
    heads, kv_heads, head_dim = config["num_attention_heads"], config["num_key_value_heads"], config["head_dim"]
    prefix = f"model.layers.{layer_index}"
    common = dict(bias=False, params_dtype=dtype, quant_config=quant_config)
    return {
        "qkv_proj": QKVParallelLinear(hidden, head_dim, heads, kv_heads, prefix=f"{prefix}.self_attn.qkv_proj", **common),
        "o_proj": RowParallelLinear(heads * head_dim, hidden, prefix=f"{prefix}.self_attn.o_proj",
                                    reduce_results=False, **common),
        "gate_up_proj": MergedColumnParallelLinear(hidden, [inter, inter], prefix=f"{prefix}.mlp.gate_up_proj",
                                                   **common),
        "down_proj": RowParallelLinear(inter, hidden, prefix=f"{prefix}.mlp.down_proj", reduce_results=False,
                                       **common),
    }


def load_vllm_block(folder: str | os.PathLike, quant_config: Any, layer_index: int = 0) -> dict:
    """Build one decoder layer's linear layers and load the checkpoint in `folder` into them.

    Every checkpoint tensor of the layer goes to the parameter of the same name through the parameter's weight
    loader (with the shard id for fused layers); then each layer's method converts what was loaded.
    """
    from safetensors.torch import load_file

    folder = pathlib.Path(folder)
    config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
    tensors = load_file(str(folder / "model.safetensors"))
    block = build_vllm_block(config, quant_config, layer_index)
    params = {name: dict(layer.named_parameters()) for name, layer in block.items()}
    prefix = f"model.layers.{layer_index}."
    for key, tensor in tensors.items():
        if not key.startswith(prefix):
            continue
        module, _, entry = key[len(prefix):].rpartition(".")
        if module not in STACKED:
            continue
        target, shard = STACKED[module]
        param = params[target][entry]
        if shard is None:
            param.weight_loader(param, tensor)
        else:
            param.weight_loader(param, tensor, shard)
    for layer in block.values():
        layer.quant_method.process_weights_after_loading(layer)
    return block
