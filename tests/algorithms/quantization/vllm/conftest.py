"""vLLM on a CPU: configuration and a one-process gloo group for this package's tests, and a real hqq checkpoint."""

import json

import pytest
import torch
from safetensors.torch import save_file

from tests import quant_support


@pytest.fixture(scope="package")
def vllm_env():
    with quant_support.vllm_process():
        yield


@pytest.fixture(scope="package")
def hqq_checkpoint(tmp_path_factory):
    """A tiny Llama quantized by hqq and saved as hqq writes it, with "reference.safetensors" beside it: seeded
    inputs and hqq's own forward of decoder layer 0's linear layers on them."""
    folder = tmp_path_factory.mktemp("hqq") / "checkpoint"
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        model = quant_support.hqq_llama_checkpoint(folder)
    finally:
        torch.set_num_threads(threads)
    layer = model.model.layers[0]
    gen = torch.Generator().manual_seed(1)
    x, o_input, down_input = (torch.randn(5, width, generator=gen).to(torch.bfloat16) for width in (128, 128, 256))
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
    save_file({k: v.contiguous() for k, v in reference.items()}, str(folder / "reference.safetensors"))
    assert json.loads((folder / "config.json").read_text())["quantization_config"]["skip_modules"] == ["lm_head"]
    return folder
