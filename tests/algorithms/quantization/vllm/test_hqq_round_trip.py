"""A real hqq checkpoint of a tiny Llama, served through the plug-in by real vLLM layers, at TP 1 and TP 2."""

import json
import pathlib
import shutil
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


def test_an_hqq_checkpoint_as_hqq_writes_it_loads_through_vllms_lookup_by_name(vllm_env, hqq_plain_checkpoint,
                                                                                tmp_path):
    """The README's path: hqq saves no "quantization_config"; the name patch adds it from the layers' own metadata,
    vLLM finds the plug-in's configuration by the method name, and the layers load and compute as hqq's do."""
    from vllm.model_executor.layers.quantization import get_quantization_config

    folder = tmp_path / "checkpoint"
    shutil.copytree(hqq_plain_checkpoint, folder)
    assert "quantization_config" not in json.loads((folder / "config.json").read_text(encoding="utf-8"))
    patch_quantization_name(str(folder), "hqq_velka_torchaoint4")
    settings = json.loads((folder / "config.json").read_text(encoding="utf-8"))["quantization_config"]
    assert settings == {"quant_method": "hqq_velka_torchaoint4",
                        "quant_config": {"weight_quant_params": {"nbits": 4, "group_size": 32, "axis": 1}},
                        "skip_modules": ["lm_head", "model.embed_tokens"]}
    config_class = get_quantization_config(settings["quant_method"])
    assert config_class is HqqVelkaConfig
    config = config_class.from_config(settings)
    block = quant_support.load_vllm_block(folder, config)
    ref = load_file(str(folder / "reference.safetensors"))
    assert quant_support.relative_rms(block["qkv_proj"](ref["x"])[0],
                                      torch.cat([ref["q_proj"], ref["k_proj"], ref["v_proj"]], -1)) < TOLERANCE
    assert quant_support.relative_rms(block["gate_up_proj"](ref["x"])[0],
                                      torch.cat([ref["gate_proj"], ref["up_proj"]], -1)) < TOLERANCE
    assert quant_support.relative_rms(block["o_proj"](ref["o_input"])[0], ref["o_proj"]) < TOLERANCE
    assert quant_support.relative_rms(block["down_proj"](ref["down_input"])[0], ref["down_proj"]) < TOLERANCE


@pytest.mark.parametrize("declared", [64, 128])
def test_a_group_size_the_checkpoint_was_not_quantized_with_is_refused_at_load(vllm_env, hqq_plain_checkpoint,
                                                                               tmp_path, declared):
    folder = tmp_path / "checkpoint"
    shutil.copytree(hqq_plain_checkpoint, folder)
    patch_quantization_name(str(folder), "hqq_velka_torchaoint4")
    settings = json.loads((folder / "config.json").read_text(encoding="utf-8"))["quantization_config"]
    settings["quant_config"]["weight_quant_params"]["group_size"] = declared
    with pytest.raises(ValueError, match=(
            rf"^HQQ layer `model\.layers\.0\.mlp\.down_proj` loads {128 * 256 // 32} scale values for 128 x 256 "
            rf"weights, where 128 x 256 / {declared} = {128 * 256 // declared} belong at the configured group size "
            rf"{declared} \(they fit a group size of 32\)\.")):  # the first layer the checkpoint lists
        quant_support.load_vllm_block(folder, HqqVelkaConfig.from_config(settings))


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
