"""A real hqq checkpoint of a tiny Llama, served through the plug-in by real vLLM layers, at TP 1 and TP 2."""

import json
import pathlib
import subprocess
import sys
import time

import pytest
import torch
from safetensors.torch import load_file
from vllm.model_executor.layers import linear as vllm_linear

from tests import quant_support
from velka_pro.algorithms.quantization.utils.serving_rename import patch_quantization_name
from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig, HqqVelkaMethod

WORKER = pathlib.Path(__file__).with_name("tp_worker.py")
TOLERANCE = 1e-2  # relative RMS against hqq's own bfloat16 forward


def served_config(folder: pathlib.Path) -> HqqVelkaConfig:
    patch_quantization_name(str(folder), "hqq_velka_torchaoint4")
    settings = json.loads((folder / "config.json").read_text(encoding="utf-8"))["quantization_config"]
    assert settings["quant_method"] == "hqq_velka_torchaoint4"
    return HqqVelkaConfig.from_config(settings)


def test_checkpoint_has_the_layout_the_loaders_expect(hqq_checkpoint):
    tensors = load_file(str(hqq_checkpoint / "model.safetensors"))
    w_q = tensors["model.layers.0.mlp.down_proj.W_q"]
    assert w_q.dtype == torch.uint8 and 2 * w_q.numel() == 128 * 256
    assert tensors["model.layers.0.mlp.down_proj.scale"].numel() == 128 * 256 // 64
    assert tensors["lm_head.weight"].dtype == torch.bfloat16  # hqq left the head unquantized


def test_single_rank_round_trip(vllm_env, hqq_checkpoint):
    config = served_config(hqq_checkpoint)
    block = quant_support.load_vllm_block(hqq_checkpoint, config)
    assert all(type(layer.quant_method) is HqqVelkaMethod for layer in block.values())
    ref = load_file(str(hqq_checkpoint / "reference.safetensors"))
    qkv = block["qkv_proj"](ref["x"])[0]
    assert qkv.dtype == torch.bfloat16
    assert quant_support.relative_rms(qkv, torch.cat([ref["q_proj"], ref["k_proj"], ref["v_proj"]], -1)) < TOLERANCE
    gate_up = block["gate_up_proj"](ref["x"])[0]
    assert quant_support.relative_rms(gate_up, torch.cat([ref["gate_proj"], ref["up_proj"]], -1)) < TOLERANCE
    assert quant_support.relative_rms(block["o_proj"](ref["o_input"])[0], ref["o_proj"]) < TOLERANCE
    assert quant_support.relative_rms(block["down_proj"](ref["down_input"])[0], ref["down_proj"]) < TOLERANCE
    head = vllm_linear.ReplicatedLinear(128, 256, bias=False, params_dtype=torch.bfloat16, quant_config=config,
                                        prefix="lm_head")
    assert type(head.quant_method) is vllm_linear.UnquantizedLinearMethod


def test_two_ranks_load_their_shards(hqq_checkpoint, tmp_path):
    served_config(hqq_checkpoint)
    init = tmp_path / "rendezvous"
    procs = [subprocess.Popen([sys.executable, str(WORKER), str(rank), "2", str(init), str(hqq_checkpoint)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for rank in range(2)]
    results = []
    deadline = time.monotonic() + 60  # both ranks, together
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            assert proc.returncode == 0, err[-3000:]
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    for result in results:
        # Each rank holds half of every fused output and half of every row-parallel input.
        assert result.pop("shapes") == {"qkv_proj": [16, 128], "o_proj": [8, 128], "gate_up_proj": [16, 256],
                                         "down_proj": [16, 128]}
        assert all(error < TOLERANCE for error in result.values()), result
