"""One rank of a tensor-parallel load of an hqq checkpoint through the plug-in.

Run as `python tp_worker.py RANK WORLD_SIZE INIT_FILE CHECKPOINT`: builds decoder layer 0's linear layers from
vLLM's classes on this rank, loads the checkpoint through their weight loaders, runs them on the inputs stored
in the checkpoint folder's "reference.safetensors" and prints one JSON line: for each layer, the relative RMS
error of this rank's output (column-parallel: its share of the outputs; row-parallel: the partial sums of its
share of the inputs, all-reduced over the group) against hqq's own forward.
"""

from __future__ import annotations

import json
import pathlib
import sys

from tests import quant_support  # noqa: F401  (sets the CPU environment first)

import torch  # noqa: E402


def shard(tensor: torch.Tensor, rank: int, world: int) -> torch.Tensor:
    size = tensor.shape[-1] // world
    return tensor[..., rank * size : (rank + 1) * size]


def main(rank: int, world: int, init_file: str, folder: pathlib.Path) -> dict:
    from safetensors.torch import load_file

    from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig

    torch.set_num_threads(1)
    ref = load_file(str(folder / "reference.safetensors"))
    settings = json.loads((folder / "config.json").read_text(encoding="utf-8"))["quantization_config"]
    errors = {}
    with quant_support.vllm_process(world, rank, init_file):
        block = quant_support.load_vllm_block(folder, HqqVelkaConfig.from_config(settings))
        x = ref["x"]
        qkv = block["qkv_proj"](x)[0]
        expected = torch.cat([shard(ref[name], rank, world) for name in ("q_proj", "k_proj", "v_proj")], dim=-1)
        errors["qkv_proj"] = quant_support.relative_rms(qkv, expected)
        gate_up = block["gate_up_proj"](x)[0]
        expected = torch.cat([shard(ref[name], rank, world) for name in ("gate_proj", "up_proj")], dim=-1)
        errors["gate_up_proj"] = quant_support.relative_rms(gate_up, expected)
        for name, source in (("o_proj", "o_input"), ("down_proj", "down_input")):
            partial = block[name](shard(ref[source], rank, world))[0].float()
            torch.distributed.all_reduce(partial)
            errors[name] = quant_support.relative_rms(partial, ref[name])
        errors["shapes"] = {name: list(layer.W_q.shape) for name, layer in block.items()}
    return errors


if __name__ == "__main__":
    rank, world, init_file, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], pathlib.Path(sys.argv[4])
    print(json.dumps(main(rank, world, init_file, folder)), flush=True)
