"""vLLM on a CPU: configuration and a one-process gloo group for this package's tests, and a real hqq checkpoint."""

import json

import pytest
import torch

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
    quant_support.hqq_references(model, folder)
    assert json.loads((folder / "config.json").read_text())["quantization_config"]["skip_modules"] == ["lm_head"]
    return folder


@pytest.fixture(scope="package")
def hqq_plain_checkpoint(tmp_path_factory):
    """A tiny Llama quantized by hqq with groups of 32 and saved exactly as hqq writes it (no "quantization_config"
    in config.json), with "reference.safetensors" beside it. Tests copy it before they change it."""
    folder = tmp_path_factory.mktemp("hqq") / "plain"
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        model = quant_support.hqq_llama_checkpoint(folder, group_size=32, with_quantization_config=False)
    finally:
        torch.set_num_threads(threads)
    quant_support.hqq_references(model, folder)
    return folder
