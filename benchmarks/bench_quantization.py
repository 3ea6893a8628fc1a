"""Quantization on this CPU: FP4 through fp_quant, and HQQ 4-bit checkpoints served through the vLLM plug-in.

Tables (one run, side by side):
  1. FP4 fidelity: a tiny MLP (with biases) and a tiny Llama trained for a few hundred steps on short texts,
     quantized by "fp4" as MXFP4 (group 32) and NVFP4 (groups 16 and 32): relative RMS error of the output against
     float32, the language model's perplexity on the texts, and the time `_apply` takes. fp_quant's kernels run
     under Triton's interpreter here, so only fidelity and the quantizer's own work are measured, not FP4 speed.
     The MLP row "fp_quant as it stands" removes the builder's correction of the bias that fp_quant's
     pseudo-quantized forward adds twice.
  2. HQQ round trip: a real hqq checkpoint of a tiny Llama (fused q/k/v, merged gate/up, row-parallel o and down)
     loaded through the plug-in into real vLLM layers at TP 1 (in process) and TP 2 (two gloo processes): relative
     RMS error of each layer's output against hqq's own forward.
  3. int4 speed and memory at decode shapes (4096 x 4096, batch 1 to 8, torch on one thread): the weight bytes the
     int4 kernel keeps against bfloat16, and the time of the plug-in's `apply` against the same layer as a bfloat16
     and a float32 matmul, as torch's dynamic int8 linear and as hqq's dequantise-then-matmul forward, with each
     path's error against the float32 layer; best of interleaved rounds, each timing `calls` calls; plus the cost
     `apply` adds over calling the kernel directly. The CPU's model and the instruction set extensions that pick
     the kernels are printed with the table, since the ratios move between CPUs.

Run `python benchmarks/bench_quantization.py [--quick]`; `run()` returns the tables and writes
benchmarks/results/quantization.json.
"""

from __future__ import annotations

import contextlib
import copy
import io
import json
import math
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

from tests import quant_support  # sets the CPU environment before fp_quant and vLLM are imported

import torch  # noqa: E402

from benchmarks.timing import cpu_description, fastest_of_rounds  # noqa: E402
from tests.tiny_data import TEXTS  # noqa: E402
from tests.tiny_models import tiny_llama  # noqa: E402
from velka.config.smash_config import SmashConfigPrefixWrapper  # noqa: E402

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "quantization.json"
WORKER = pathlib.Path(__file__).resolve().parent.parent / "tests" / "algorithms" / "quantization" / "vllm" / "tp_worker.py"
FP4_CASES = [("mxfp4", 32), ("nvfp4", 16), ("nvfp4", 32)]


def fp4_view(forward_dtype: str, group: int) -> SmashConfigPrefixWrapper:
    settings = {"fp4_forward_dtype": forward_dtype, "fp4_hadamard_group_size": group, "fp4_target_modules": None}
    return SmashConfigPrefixWrapper(settings, "fp4_")


def quantized(model, forward_dtype: str, group: int):
    from velka_pro.algorithms.quantization.fp4 import Fp4Quantizer

    model = copy.deepcopy(model)
    start = time.perf_counter()
    Fp4Quantizer()._apply(model, fp4_view(forward_dtype, group))
    return model, time.perf_counter() - start


# ---------------------------------------------------------------------------------------------------------------
# FP4


def tiny_mlp(seed: int = 0) -> torch.nn.Module:
    gen = torch.Generator().manual_seed(seed)
    model = torch.nn.Sequential(torch.nn.Linear(256, 1024), torch.nn.GELU(), torch.nn.Linear(1024, 256))
    with torch.no_grad():
        for layer in (model[0], model[2]):
            layer.weight.copy_(torch.randn(layer.weight.shape, generator=gen) / math.sqrt(layer.in_features))
            layer.bias.copy_(torch.randn(layer.bias.shape, generator=gen) * 0.1)
    return model.eval()


def byte_batch() -> torch.Tensor:
    encoded = [list(text.encode("utf-8")) for text in TEXTS]
    width = max(map(len, encoded))
    return torch.tensor([row + [ord(" ")] * (width - len(row)) for row in encoded])


@torch.enable_grad()
def trained_llama(steps: int) -> torch.nn.Module:
    """A tiny Llama fitted to the texts, so that perplexity tells a working model from a damaged one."""
    model = tiny_llama(seed=0, num_hidden_layers=2).train()
    ids = byte_batch()
    optimiser = torch.optim.AdamW(model.parameters(), lr=3e-3)
    for _ in range(steps):
        loss = model(ids, labels=ids).loss
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    return model.eval()


@torch.no_grad()
def perplexity(model, ids: torch.Tensor) -> float:
    return math.exp(float(model(ids, labels=ids).loss))


@torch.no_grad()
def fp4_fidelity(quick: bool) -> list[dict]:
    rows = []
    mlp = tiny_mlp()
    x = torch.randn(64, 256, generator=torch.Generator().manual_seed(1))
    reference = mlp(x)
    for forward_dtype, group in FP4_CASES:
        model, seconds = quantized(mlp, forward_dtype, group)
        rows.append({"model": "MLP 256-1024-256, biases", "format": forward_dtype, "group": group,
                     "rel_rms": quant_support.relative_rms(model(x), reference), "perplexity": None,
                     "quantize_s": seconds, "layers": 2})
        if (forward_dtype, group) == ("mxfp4", 32):
            for layer in (model[0], model[2]):
                layer._forward_hooks.clear()
            rows.append({"model": "MLP, fp_quant as it stands", "format": forward_dtype, "group": group,
                         "rel_rms": quant_support.relative_rms(model(x), reference), "perplexity": None,
                         "quantize_s": None, "layers": 2})

    llama = trained_llama(60 if quick else 300)
    ids = byte_batch()
    reference = llama(ids).logits
    rows.append({"model": "tiny Llama (2 layers), float32", "format": "float32", "group": None, "rel_rms": 0.0,
                 "perplexity": perplexity(llama, ids), "quantize_s": None, "layers": 0})
    for forward_dtype, group in FP4_CASES:
        model, seconds = quantized(llama, forward_dtype, group)
        layers = sum(type(m).__name__ == "FPQuantLinear" for m in model.modules())
        rows.append({"model": "tiny Llama (2 layers)", "format": forward_dtype, "group": group,
                     "rel_rms": quant_support.relative_rms(model(ids).logits, reference),
                     "perplexity": perplexity(model, ids), "quantize_s": seconds, "layers": layers})
    return rows


# ---------------------------------------------------------------------------------------------------------------
# HQQ round trip


def hqq_round_trip(folder: pathlib.Path) -> list[dict]:
    from safetensors.torch import save_file

    from velka_pro.algorithms.quantization.utils.serving_rename import patch_quantization_name
    from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig

    model = quant_support.hqq_llama_checkpoint(folder)
    layer = model.model.layers[0]
    gen = torch.Generator().manual_seed(1)
    x, o_input, down_input = (torch.randn(8, width, generator=gen).to(torch.bfloat16) for width in (128, 128, 256))
    with torch.no_grad():
        ref = {"x": x, "o_input": o_input, "down_input": down_input,
               **{n: getattr(layer.self_attn, n)(x) for n in ("q_proj", "k_proj", "v_proj")},
               **{n: getattr(layer.mlp, n)(x) for n in ("gate_proj", "up_proj")},
               "o_proj": layer.self_attn.o_proj(o_input), "down_proj": layer.mlp.down_proj(down_input)}
    save_file({k: v.contiguous() for k, v in ref.items()}, str(folder / "reference.safetensors"))
    patch_quantization_name(str(folder), quant_support.METHOD_NAME)
    settings = json.loads((folder / "config.json").read_text(encoding="utf-8"))["quantization_config"]

    rows = []
    with quant_support.vllm_process():
        block = quant_support.load_vllm_block(folder, HqqVelkaConfig.from_config(settings))
        with torch.no_grad():
            outputs = {
                "qkv_proj": (block["qkv_proj"](x)[0], torch.cat([ref["q_proj"], ref["k_proj"], ref["v_proj"]], -1)),
                "gate_up_proj": (block["gate_up_proj"](x)[0], torch.cat([ref["gate_proj"], ref["up_proj"]], -1)),
                "o_proj": (block["o_proj"](o_input)[0], ref["o_proj"]),
                "down_proj": (block["down_proj"](down_input)[0], ref["down_proj"]),
            }
        rows.append({"tp": 1, "rank": 0, **{n: quant_support.relative_rms(*pair) for n, pair in outputs.items()}})

    init = folder.parent / "rendezvous"
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, str(WORKER), str(rank), "2", str(init), str(folder)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for rank in range(2)]
    try:
        for rank, proc in enumerate(procs):
            out, err = proc.communicate(timeout=120)
            if proc.returncode != 0:
                raise RuntimeError(f"TP 2 rank {rank} failed:\n{err[-3000:]}")
            result = json.loads(out.strip().splitlines()[-1])
            result.pop("shapes")
            rows.append({"tp": 2, "rank": rank, **result})
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
    rows[-1]["wall_s"] = time.perf_counter() - start
    return rows


# ---------------------------------------------------------------------------------------------------------------
# int4 speed and memory


def best_ms(cases: dict, rounds: int, calls: int) -> dict:
    """Milliseconds per call of each case: the best of `rounds` interleaved rounds, each timing `calls` calls."""
    batches = [lambda fn=fn: [fn() for _ in range(calls)] for fn in cases.values()]
    return {name: seconds / calls * 1e3 for name, seconds in zip(cases, fastest_of_rounds(batches, rounds))}


def dynamic_int8(dense: torch.nn.Linear) -> torch.nn.Module:
    """torch's dynamic int8 linear, built as its documentation shows: `quantize_dynamic` on a float32 module (int8
    weights, activations quantised per call)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch.ao.quantization announces its move; the API is unchanged in 2.13
        model = torch.ao.quantization.quantize_dynamic(torch.nn.Sequential(copy.deepcopy(dense)), {torch.nn.Linear},
                                                       dtype=torch.qint8)
    return model[0]


def vllm_layers():
    """vLLM's configuration and single-process groups for building layers, unless this process already has them."""
    from vllm.distributed.parallel_state import model_parallel_is_initialized

    return contextlib.nullcontext() if model_parallel_is_initialized() else quant_support.vllm_process()


@torch.no_grad()
def int4_speed(size: int, batches: list[int], rounds: int, calls: int) -> dict:
    from vllm.model_executor.layers.linear import ReplicatedLinear

    from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig

    torch.manual_seed(0)
    dense = torch.nn.Linear(size, size, bias=False)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        hqq = quant_support.hqq_quantize(dense)
    hqq_seconds = time.perf_counter() - start
    weight_f32 = dense.weight.detach().clone()
    weight_bf16 = weight_f32.to(torch.bfloat16)
    int8 = dynamic_int8(dense)
    del dense

    with vllm_layers():
        layer = ReplicatedLinear(size, size, bias=False, params_dtype=torch.bfloat16,
                                 quant_config=HqqVelkaConfig(), prefix="bench.proj")
        params = dict(layer.named_parameters())
        start = time.perf_counter()
        for name, tensor in hqq.state_dict().items():
            params[name].weight_loader(params[name], tensor)
        layer.quant_method.process_weights_after_loading(layer)
        load_seconds = time.perf_counter() - start
        method = layer.quant_method
        kernel_bytes = (layer.kernel_weight_for_apply.numel() * layer.kernel_weight_for_apply.element_size()
                        + layer.scales_and_zeros_for_kernel.numel() * layer.scales_and_zeros_for_kernel.element_size())
        bf16_bytes = weight_bf16.numel() * weight_bf16.element_size()

        mm = torch.ops.aten._weight_int4pack_mm_for_cpu
        rows = []
        for batch in batches:
            x = torch.randn(batch, size).to(torch.bfloat16)
            x32 = x.float()  # the same values for the float32 paths
            dequantized = x.double() @ hqq.dequantize().double().t()
            exact = x32.double() @ weight_f32.double().t()  # the float32 layer's output, without rounding
            cases = {
                "apply": lambda: method.apply(layer, x),
                "kernel": lambda: mm(x, layer.kernel_weight_for_apply, 64, layer.scales_and_zeros_for_kernel),
                "bf16": lambda: torch.nn.functional.linear(x, weight_bf16),
                "fp32": lambda: torch.nn.functional.linear(x32, weight_f32),
                "int8": lambda: int8(x32),
                "hqq": lambda: hqq(x),
            }
            outputs = {name: fn() for name, fn in cases.items()}  # also the warm-up
            ms = best_ms(cases, rounds, calls)
            rows.append({"batch": batch, **{f"{k}_ms": v for k, v in ms.items()},
                         **{f"speedup_vs_{k}": ms[k] / ms["apply"] for k in ("bf16", "fp32", "int8", "hqq")},
                         "apply_rel_rms": quant_support.relative_rms(outputs["apply"], dequantized),
                         "hqq_rel_rms": quant_support.relative_rms(outputs["hqq"], dequantized),
                         **{f"{k}_err_vs_fp32": quant_support.relative_rms(outputs[k], exact)
                            for k in ("apply", "bf16", "fp32", "int8", "hqq")}})
        overhead = apply_overhead(rounds)
    return {"size": size, "rounds": rounds, "calls": calls, "hqq_quantize_s": hqq_seconds, "load_s": load_seconds,
            "kernel_bytes": kernel_bytes, "bf16_bytes": bf16_bytes, "bytes_ratio": kernel_bytes / bf16_bytes,
            "int8_engine": torch.backends.quantized.engine, "rows": rows, "overhead": overhead}


@torch.no_grad()
def apply_overhead(rounds: int, calls: int = 2000) -> dict:
    """What `apply` adds to the kernel call, on a layer small enough (256 x 256, batch 1) for it to show."""
    from vllm.model_executor.layers.linear import ReplicatedLinear

    from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig

    torch.manual_seed(0)
    with contextlib.redirect_stdout(io.StringIO()):
        hqq = quant_support.hqq_quantize(torch.nn.Linear(256, 256, bias=False))
    layer = ReplicatedLinear(256, 256, bias=False, params_dtype=torch.bfloat16, quant_config=HqqVelkaConfig())
    params = dict(layer.named_parameters())
    for name, tensor in hqq.state_dict().items():
        params[name].weight_loader(params[name], tensor)
    layer.quant_method.process_weights_after_loading(layer)
    x = torch.randn(1, 256).to(torch.bfloat16)
    mm = torch.ops.aten._weight_int4pack_mm_for_cpu
    cases = {"apply": lambda: layer.quant_method.apply(layer, x),
             "kernel": lambda: mm(x, layer.kernel_weight_for_apply, 64, layer.scales_and_zeros_for_kernel),
             "layer": lambda: layer(x)}
    for fn in cases.values():
        fn()
    us = {name: ms * 1e3 for name, ms in best_ms(cases, rounds, calls).items()}
    return {"calls": calls, **{f"{k}_us": v for k, v in us.items()}, "apply_minus_kernel_us": us["apply"] - us["kernel"]}


# ---------------------------------------------------------------------------------------------------------------


def run(quick: bool = False) -> dict:
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        quant_support.fp_quant_on_cpu()
        results = {"cpu": {**cpu_description(), "torch_dispatch": torch.backends.cpu.get_cpu_capability()},
                   "torch_threads": 1, "fp4": fp4_fidelity(quick)}
        with tempfile.TemporaryDirectory() as folder:
            results["hqq_round_trip"] = hqq_round_trip(pathlib.Path(folder) / "checkpoint")
        results["int4"] = int4_speed(1024 if quick else 4096, [1, 8] if quick else [1, 2, 4, 8],
                                     rounds=3 if quick else 7, calls=5 if quick else 20)
    finally:
        torch.set_num_threads(threads)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(results, indent=2, default=str))
    report(results)
    return results


def fmt(value, spec: str, width: int) -> str:
    return f"{'-':>{width}}" if value is None else f"{value:>{width}{spec}}"


def report(results: dict) -> None:
    print(f"FP4 fidelity against float32 (fp_quant pseudo-quantization, {results['torch_threads']} thread)")
    print(f"  {'model':<32} {'format':<7} {'group':>5} {'layers':>6} {'rel RMS':>8} {'perplexity':>10} "
          f"{'quantize s':>10}")
    for r in results["fp4"]:
        print(f"  {r['model']:<32} {r['format']:<7} {fmt(r['group'], 'd', 5)} {r['layers']:>6} "
              f"{r['rel_rms']:>8.4f} {fmt(r['perplexity'], '.3f', 10)} {fmt(r['quantize_s'], '.3f', 10)}")

    print("\nHQQ checkpoint through the plug-in into vLLM layers: relative RMS vs hqq's own forward")
    names = ["qkv_proj", "gate_up_proj", "o_proj", "down_proj"]
    print(f"  {'TP':>2} {'rank':>4} " + " ".join(f"{n:>12}" for n in names))
    for r in results["hqq_round_trip"]:
        print(f"  {r['tp']:>2} {r['rank']:>4} " + " ".join(f"{r[n]:>12.5f}" for n in names))

    s, cpu = results["int4"], results["cpu"]
    print(f"\nint4 apply at {s['size']} x {s['size']} (hqq 4 bits, group 64): weight bytes {s['kernel_bytes']:,} vs "
          f"bf16 {s['bf16_bytes']:,} = {s['bytes_ratio']:.3f}x; load + convert {s['load_s']:.2f} s; "
          f"best of {s['rounds']} interleaved rounds x {s['calls']} calls, {results['torch_threads']} thread")
    print(f"  CPU: {cpu['model']}; {' '.join(cpu['extensions']) or 'no AVX2'}; torch "
          f"dispatch {cpu['torch_dispatch']}, int8 engine {s['int8_engine']}")
    paths = {"apply": "apply", "kernel": "kernel", "bf16": "bf16", "fp32": "fp32", "int8": "int8 dyn", "hqq": "hqq"}
    peers = ("bf16", "fp32", "int8", "hqq")
    print(f"  {'batch':>5} | ms per call: " + " ".join(f"{paths[k]:>8}" for k in paths)
          + " | apply's speed-up vs: " + " ".join(f"{paths[k]:>8}" for k in peers))
    for r in s["rows"]:
        print(f"  {r['batch']:>5} | {'':12}" + " ".join(f"{r[k + '_ms']:>8.3f}" for k in paths)
              + f" | {'':20}" + " ".join(f"{r['speedup_vs_' + k]:>7.2f}x" for k in peers))
    errors = ("apply", "bf16", "fp32", "int8", "hqq")
    print(f"  {'batch':>5} | rel RMS vs float32: " + " ".join(f"{paths[k]:>8}" for k in errors)
          + " | vs hqq's dequantised weight: apply, hqq")
    for r in s["rows"]:
        print(f"  {r['batch']:>5} | {'':19}" + " ".join(f"{r[k + '_err_vs_fp32']:>8.5f}" for k in errors)
              + f" | {'':28}{r['apply_rel_rms']:.5f}, {r['hqq_rel_rms']:.5f}")
    o = s["overhead"]
    print(f"  apply on 256 x 256, batch 1 ({o['calls']} calls a round): kernel {o['kernel_us']:.1f} us, apply "
          f"{o['apply_us']:.1f} us (+{o['apply_minus_kernel_us']:.1f} us), vLLM layer call {o['layer_us']:.1f} us")


if __name__ == "__main__":
    run(quick="--quick" in sys.argv)
