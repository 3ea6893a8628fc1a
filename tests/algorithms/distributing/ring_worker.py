"""Real multi-process runs of the ring distributer: one process per rank, gloo on the CPU.

`launch(world_size, scenarios)` starts `world_size` interpreters on this file; each joins one gloo process group
(rendezvous through a file in a folder of that run alone, no fixed port: gloo listens on ports the system picks, so
runs in parallel test processes never meet), runs the named scenarios in order and writes what they report (JSON)
for the test to compare. Every process runs the same scenarios, so their collectives line up; the process group's
timeout turns a mismatch into an error, and `launch` kills processes that outlive its own timeout.
"""

from __future__ import annotations

import atexit
import copy
import dataclasses
import datetime
import functools
import inspect
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import traceback

from tools.gloo_exit_repro import gloo_threads

ROOT = pathlib.Path(__file__).resolve().parents[3]
GROUP_TIMEOUT = 40  # seconds a collective may wait for its peers


def launch(world_size: int, scenarios: list[str], *, timeout: float = 150.0, script: str = __file__,
           folder: str | os.PathLike | None = None) -> list[dict]:
    """Run the scenarios on `world_size` processes; returns each rank's reports, rank order.

    `script` is the worker: a file whose main block calls `main` with its own scenarios (this file by default).
    `folder`: an empty folder for the rendezvous file and the reports (tests pass one under their `tmp_path`); a
    temporary one, removed afterwards, by default.
    """
    if folder is not None:
        if any(pathlib.Path(folder).iterdir()):
            raise ValueError(f"the folder of a ring run must be empty: {folder}")
        return _launch(world_size, scenarios, timeout, script, pathlib.Path(folder))
    with tempfile.TemporaryDirectory(prefix="velka_ring_") as temporary:
        return _launch(world_size, scenarios, timeout, script, pathlib.Path(temporary))


def _launch(world_size, scenarios, timeout, script, folder):
    env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", GLOO_SOCKET_IFNAME="lo",
               PYTHONPATH=str(ROOT))
    procs = [
        subprocess.Popen(
            [sys.executable, script, str(rank), str(world_size), str(folder), ",".join(scenarios)],
            env=env, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )
        for rank in range(world_size)
    ]
    deadline = time.monotonic() + timeout
    logs = []
    try:
        for proc in procs:
            out, _ = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            logs.append(out)
    except subprocess.TimeoutExpired:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
        for proc in procs:
            proc.communicate()
        raise RuntimeError(f"ring processes did not finish within {timeout} s") from None
    results = []
    for rank, (proc, log) in enumerate(zip(procs, logs)):
        path = folder / f"rank{rank}.json"
        if proc.returncode != 0 or not path.exists():
            raise RuntimeError(f"rank {rank} exited with {proc.returncode}:\n{log[-4000:]}")
        report = json.loads(path.read_text())
        exit_path = folder / f"exit{rank}.json"
        if exit_path.exists():
            report["_exit"] = json.loads(exit_path.read_text())
        results.append(report)
    return results


# ---------------------------------------------------------------------------------------------------------------
# Worker side


def _max_err(a, b) -> float:
    return float((a.double() - b.double()).abs().max())


def _gather_equal(tensor) -> bool:
    """Whether every process holds the same tensor."""
    import torch
    import torch.distributed as dist

    flat = tensor.detach().double().reshape(-1).contiguous()
    parts = [torch.empty_like(flat) for _ in range(dist.get_world_size())]
    dist.all_gather(parts, flat)
    return all(torch.equal(parts[0], p) for p in parts)


def _error(fn) -> str | None:
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - the report carries the type and message
        return f"{type(exc).__name__}: {exc}"
    return None


def shared_tokenizers(*pipes):
    """Give every pipeline process 0's tokenizers: the tiny tokenizers are trained in each process, and training
    breaks ties differently from one process to the next, while the ring needs equal inputs everywhere."""
    import torch.distributed as dist

    names = [name for name in ("tokenizer", "tokenizer_2") if getattr(pipes[0], name, None) is not None]
    objects = [getattr(pipes[0], name) for name in names]
    dist.broadcast_object_list(objects, src=0)
    for pipe in pipes:
        for name, tokenizer in zip(names, objects):
            setattr(pipe, name, copy.deepcopy(tokenizer))
    return pipes


def _paths(run):
    """`run()` under torch's ring kernel (no load balancing, as the distributer sets it) and under the gathered
    fallback (a load-balanced layout); returns {path: (result, kernel calls)}."""
    from torch.distributed.tensor.experimental import _attention as torch_ring

    kernel = torch_ring._templated_ring_attention
    calls = []

    def counting(*args, **kwargs):
        calls.append(1)
        return kernel(*args, **kwargs)

    options = torch_ring._cp_options
    saved = options.enable_load_balance
    torch_ring._templated_ring_attention = counting
    out = {}
    try:
        for path, balance in (("kernel", False), ("gathered", True)):
            calls.clear()
            options.enable_load_balance = balance
            out[path] = (run(), len(calls))
    finally:
        torch_ring._templated_ring_attention = kernel
        options.enable_load_balance = saved
    return out


def _mesh():
    import torch.distributed as dist
    from torch.distributed.device_mesh import init_device_mesh

    return init_device_mesh("cpu", (dist.get_world_size(),), mesh_dim_names=("ring_dim",))


def scenario_sync_tensor(rank, world):
    import torch
    import torch.distributed as dist

    from velka_pro.algorithms.distributing.ring import sync_tensor

    x = torch.arange(6.0).reshape(2, 3) + 100 * rank
    y = sync_tensor(x, 1, None)
    expected = torch.cat([torch.arange(6.0).reshape(2, 3) + 100 * k for k in range(world)], dim=1)
    z = torch.randn(5, 7, 3, generator=torch.Generator().manual_seed(rank))
    z_all = sync_tensor(z, -2, dist.distributed_c10d._get_default_group())
    z_expected = torch.cat([torch.randn(5, 7, 3, generator=torch.Generator().manual_seed(k)) for k in range(world)], 1)
    w = sync_tensor(torch.full((3,), float(rank)), dim=0, group=_mesh())
    return {
        "shape": list(y.shape), "values": torch.equal(y, expected),
        "shape_neg": list(z_all.shape), "values_neg": torch.equal(z_all, z_expected),
        "mesh_group": w.tolist(),
        "float_dim": _error(lambda: sync_tensor(x, 1.0, None)),
        "empty": _error(lambda: sync_tensor(torch.empty(0), 0, None)),
    }


class RecordingPipe:
    """A pipeline stand-in: its call reports the generator and keywords it received."""

    def __call__(self, prompt=None, generator=None, **kwargs):
        return {"generator": generator, "keywords": sorted(kwargs), "prompt": prompt}


def scenario_seed(rank, world):
    import torch

    from velka_pro.algorithms.distributing import ring

    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(1000)  # what process 0 draws below
        expected = int(torch.randint(0, torch.iinfo(torch.int64).max, [1], dtype=torch.int64)) + 2**63

    pipe = RecordingPipe()
    unchanged = _error(lambda: ring.wrap_pipeline_call(pipe, 2.0)), "__call__" in vars(pipe)
    ring.wrap_pipeline_call(pipe, world)
    seeds = {}
    for case, call in {
        "absent": lambda: pipe.__call__("a cat"),
        "none": lambda: pipe.__call__("a cat", generator=None),
        "direct": lambda: pipe("a cat"),
        "rank": lambda: pipe.__call__("a cat", rank=0),
    }.items():
        torch.manual_seed(1000 + rank)
        out = call()
        seeds[case] = {"seed": out["generator"].initial_seed(), "keywords": out["keywords"]}

    # A caller's generator is passed on untouched: the call is agreed on, but no seed is drawn or gathered.
    mine = torch.Generator().manual_seed(7)
    gather = ring.sync_tensor
    ring.sync_tensor = None  # a gather of seeds would fail now
    try:
        passed = pipe.__call__("a cat", generator=mine)["generator"] is mine
    finally:
        ring.sync_tensor = gather
    mismatch = RecordingPipe()
    ring.wrap_pipeline_call(mismatch, world + 1)
    return {
        "expected": expected, "seeds": seeds, "passed_through": passed, "float_world": unchanged,
        "mismatch": _error(lambda: mismatch.__call__("a cat")),
        "signature": str(inspect.signature(pipe.__call__)), "name": pipe.__call__.__name__,
    }


def scenario_context(rank, world):
    import torch
    import torch.nn.functional as F
    from torch.distributed.tensor.experimental import _attention as torch_ring

    from velka_pro.algorithms.distributing.utils.ring_utils import RingDistributedContext

    mesh = _mesh()
    original = F.scaled_dot_product_attention
    g = torch.Generator().manual_seed(3)
    q, k, v = (torch.randn(2, 4, 8 * world, 16, generator=g) for _ in range(3))

    def local(t, dim=-2):
        return t.chunk(world, dim=dim)[rank]

    kernel_calls = []
    kernel = torch_ring._templated_ring_attention

    def counting(*args, **kwargs):
        kernel_calls.append(1)
        return kernel(*args, **kwargs)

    torch_ring._templated_ring_attention = counting
    out = {}
    try:
        torch_ring._cp_options.enable_load_balance = False
        for method in ("ALL_TO_ALL", "ALL_GATHER"):
            for f32 in (True, False):
                for causal in (False, True):
                    torch_ring._cp_options.rotate_method = getattr(torch_ring._RotateMethod, method)
                    torch_ring._cp_options.convert_to_f32 = f32
                    ref = F.scaled_dot_product_attention(q, k, v, is_causal=causal)
                    with RingDistributedContext(mesh, None):
                        got = F.scaled_dot_product_attention(local(q), local(k), local(v), is_causal=causal)
                    out[f"{method}/{f32}/{causal}"] = _max_err(got, local(ref))
        out["kernel_calls"] = len(kernel_calls)
        kernel_calls.clear()

        # Gathered keys and values: a padding mask, a causal mask with it, three-dimensional inputs.
        keep = torch.rand(2, 1, 1, 8 * world, generator=g) > 0.3
        keep[..., 0] = True
        additive = torch.zeros(keep.shape).masked_fill(~keep, float("-inf"))
        with RingDistributedContext(mesh, None):
            masked = F.scaled_dot_product_attention(local(q), local(k), local(v), attn_mask=local(keep, -1))
            additive_out = F.scaled_dot_product_attention(local(q), local(k), local(v), attn_mask=local(additive, -1))
            masked_causal = F.scaled_dot_product_attention(
                local(q), local(k), local(v), attn_mask=local(keep, -1), is_causal=True
            )
            flat = F.scaled_dot_product_attention(local(q[0]), local(k[0]), local(v[0]))
        out["mask"] = _max_err(masked, local(F.scaled_dot_product_attention(q, k, v, attn_mask=keep)))
        out["additive"] = _max_err(additive_out, local(F.scaled_dot_product_attention(q, k, v, attn_mask=additive)))
        causal_keep = keep & torch.ones(8 * world, 8 * world, dtype=torch.bool).tril()
        out["mask_causal"] = _max_err(masked_causal, local(F.scaled_dot_product_attention(q, k, v, attn_mask=causal_keep)))
        out["three_dims"] = _max_err(flat, local(F.scaled_dot_product_attention(q[0], k[0], v[0])))
        out["gather_kernel_calls"] = len(kernel_calls)

        # Grouped-query attention through the kernel; cross-attention to whole text states runs locally.
        kv_g = (torch.randn(2, 2, 8 * world, 16, generator=g) for _ in range(2))
        k2, v2 = kv_g
        text_k, text_v = (torch.randn(2, 4, 5, 16, generator=g) for _ in range(2))
        with RingDistributedContext(mesh, None):
            gqa = F.scaled_dot_product_attention(local(q), local(k2), local(v2), enable_gqa=True)
            cross = F.scaled_dot_product_attention(local(q), text_k, text_v)
        out["gqa"] = _max_err(gqa, local(F.scaled_dot_product_attention(q, k2, v2, enable_gqa=True)))
        out["cross"] = _max_err(cross, local(F.scaled_dot_product_attention(q, text_k, text_v)))

        # A load-balanced layout is not what the slices hold: gathered, still exact.
        torch_ring._cp_options.enable_load_balance = True
        kernel_calls.clear()
        with RingDistributedContext(mesh, None):
            balanced = F.scaled_dot_product_attention(local(q), local(k), local(v))
        torch_ring._cp_options.enable_load_balance = False
        out["load_balance"] = _max_err(balanced, local(F.scaled_dot_product_attention(q, k, v)))
        out["load_balance_kernel_calls"] = len(kernel_calls)
    finally:
        torch_ring._templated_ring_attention = kernel

    # Leaving restores the function, also on an exception, which propagates; a context cannot be entered twice.
    out["restored"] = F.scaled_dot_product_attention is original
    context = RingDistributedContext(mesh, None)

    def failing():
        with context:
            raise KeyError("inside")

    out["propagated"] = _error(failing)
    out["restored_after_error"] = F.scaled_dot_product_attention is original

    def twice():
        with context:
            with context:
                pass

    out["twice"] = _error(twice)
    out["restored_after_twice"] = F.scaled_dot_product_attention is original
    return out


def _flux_inputs(seed=1, image_tokens=16, text_tokens=8):
    import torch
    from diffusers import FluxPipeline

    g = torch.Generator().manual_seed(seed)
    side = int(image_tokens**0.5)
    return {
        "hidden_states": torch.randn(1, image_tokens, 64, generator=g),
        "encoder_hidden_states": torch.randn(1, text_tokens, 32, generator=g),
        "pooled_projections": torch.randn(1, 32, generator=g),
        "timestep": torch.tensor([0.7]),
        "guidance": torch.tensor([3.5]),
        "img_ids": FluxPipeline._prepare_latent_image_ids(1, side, side, "cpu", torch.float32),
        "txt_ids": torch.zeros(text_tokens, 3),
    }


class InnerRecorder:
    """Stands for `inner_forward`: records its arguments, returns (sample, extra)."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        hidden = args[0]
        return hidden * 2, hidden.sum()


def scenario_flux_forward(rank, world):
    import torch

    from tests.tiny_models import tiny_flux_pipeline
    from velka_pro.algorithms.distributing.ring import wrap_flux2d_transformer_forward

    mesh = _mesh()
    reference_model = tiny_flux_pipeline(num_attention_heads=2, attention_head_dim=16).transformer
    inputs = _flux_inputs()
    with torch.no_grad():
        reference = reference_model(**inputs, return_dict=False)[0]
    model = copy.deepcopy(reference_model)
    previous_signature = str(inspect.signature(model.forward))
    wrap_flux2d_transformer_forward(model, world, None, rank, mesh)
    out = {"signature": str(inspect.signature(model.forward)) == previous_signature, "name": model.forward.__name__,
           "inner_is_class_forward": model.inner_forward.__func__ is type(model).forward}
    with torch.no_grad():
        paths = _paths(lambda: model(**inputs, return_dict=False))
        as_object = model(**inputs, return_dict=True)
    sharded = paths["kernel"][0]
    out["tuple"] = type(sharded).__name__
    out["errors"] = {path: _max_err(result[0], reference) for path, (result, _) in paths.items()}
    out["kernel_calls"] = {path: calls for path, (_, calls) in paths.items()}
    out["same_on_all"] = _gather_equal(sharded[0])
    out["object"] = type(as_object).__name__
    out["object_error"] = _max_err(as_object.sample, reference)

    # A text length that does not divide: every process refuses before any collective, and the ring goes on.
    odd = dict(inputs, encoder_hidden_states=inputs["encoder_hidden_states"][:, :7], txt_ids=inputs["txt_ids"][:7])
    out["odd"] = _error(lambda: model(**odd))
    with torch.no_grad():
        out["after_odd"] = _max_err(model(**inputs, return_dict=False)[0], reference)

    # What the inner forward receives: this process's slices; None stays None; positional extras come first.
    recorder = InnerRecorder()
    model.inner_forward = recorder
    h = torch.arange(8.0).reshape(1, 8, 1).repeat(1, 1, 16)
    e = torch.arange(4.0).reshape(1, 4, 1).repeat(1, 1, 16)
    ids = torch.arange(8.0).reshape(8, 1).repeat(1, 3)
    tids = torch.arange(4.0).reshape(4, 1).repeat(1, 3)
    result = model.forward(h, e, ids, tids, "extra", timestep=1)
    args, kwargs = recorder.calls[-1]
    out["slices"] = {
        "hidden": args[0][0, :, 0].tolist(), "text": args[1][0, :, 0].tolist(), "extra": args[2],
        "img_ids": kwargs["img_ids"][:, 0].tolist(), "txt_ids": kwargs["txt_ids"][:, 0].tolist(),
        "keywords": sorted(kwargs), "result_len": len(result), "gathered": list(result[0].shape),
        "second_is_local": float(result[1]) == float(args[0].sum()),
    }
    model.forward(h, None, None, None)
    args, kwargs = recorder.calls[-1]
    out["nones"] = [args[1] is None, kwargs["img_ids"] is None, kwargs["txt_ids"] is None]
    return out


def scenario_flux_inner(rank, world):
    """`inner_forward` for a plain function on the instance and for a cache helper's bound hook."""
    import torch

    from tests.tiny_models import tiny_flux_pipeline
    from velka_pro.algorithms.distributing.ring import wrap_flux2d_transformer_forward

    mesh = _mesh()
    model = tiny_flux_pipeline().transformer
    seen = []

    def plain(hidden_states, encoder_hidden_states=None, **kwargs):
        seen.append(hidden_states.shape[1])
        return (hidden_states,)

    model.forward = plain
    wrap_flux2d_transformer_forward(model, world, None, rank, mesh, cache_helper=object())
    result = model(torch.zeros(1, 4 * world, 2))
    return {"plain_is_inner": model.inner_forward is plain, "seen": seen, "gathered": list(result[0].shape)}


def scenario_wan_forward(rank, world):
    import torch

    from tests.tiny_models import ring_wan_transformer
    from velka_pro.algorithms.distributing.ring import wrap_wan3d_transformer_forward

    mesh = _mesh()
    g = torch.Generator().manual_seed(2)
    inputs = {
        "hidden_states": torch.randn(1, 4, 2, 8, 8, generator=g),  # 2 x 4 x 4 = 32 tokens
        "timestep": torch.tensor([500]),
        "encoder_hidden_states": torch.randn(1, 6, 32, generator=g),
        "return_dict": False,
    }
    reference_model = ring_wan_transformer(num_layers=3)
    with torch.no_grad():
        reference = reference_model(**inputs)[0]
    model = copy.deepcopy(reference_model)
    previous = [block.forward for block in model.blocks]
    wrap_wan3d_transformer_forward(model, world, None, rank, mesh)
    out = {
        "original_forward": all(b.original_forward == p for b, p in zip(model.blocks, previous)),
        "names": [b.forward.__name__ for b in model.blocks],
        "signature": str(inspect.signature(model.blocks[0].forward)),
    }
    block_inputs = []
    handle = model.blocks[1].register_forward_pre_hook(lambda m, a: block_inputs.append(a[0].shape[1]))
    with torch.no_grad():
        paths = _paths(lambda: model(**inputs)[0])
    handle.remove()
    out["errors"] = {path: _max_err(result, reference) for path, (result, _) in paths.items()}
    out["kernel_calls"] = {path: calls for path, (_, calls) in paths.items()}
    out["same_on_all"] = _gather_equal(paths["kernel"][0])
    out["second_block_tokens"] = block_inputs

    # A compiled forward attached later runs instead of the saved one, inside the ring.
    calls = []
    saved = model.blocks[2].original_forward

    def compiled(*args):
        calls.append(len(args))
        return saved(*args)

    model.blocks[2].compiled_forward = compiled
    with torch.no_grad():
        out["compiled_error"] = _max_err(model(**inputs)[0], reference)
    out["compiled_calls"] = calls

    # Text states and the time embedding reach the block's forward as the very objects given; hidden states and
    # both rotary tensors as this process's slice.
    seen = {}

    def recording(hidden, text, temb, rotary):
        seen.update(hidden=hidden.shape[1], text=text, temb=temb, rotary=[r.shape[1] for r in rotary])
        return hidden

    hidden, text, temb = torch.zeros(1, 32, 32), torch.zeros(1, 6, 32), torch.zeros(1, 6, 32)
    model.blocks[0].compiled_forward = recording
    model.blocks[0].forward(hidden, text, temb, (torch.zeros(1, 32, 1, 16), torch.zeros(1, 32, 1, 16)))
    del model.blocks[0].compiled_forward
    out["block_call"] = [seen["hidden"], seen["text"] is text, seen["temb"] is temb, seen["rotary"]]

    # A deep copy computes with the copy's own weights.
    twin = copy.deepcopy(model)
    del twin.blocks[2].compiled_forward
    twin_reference = copy.deepcopy(reference_model)
    with torch.no_grad():
        for p, q in zip(twin.parameters(), twin_reference.parameters()):
            p.mul_(0.5)
            q.mul_(0.5)
        out["copy_error"] = _max_err(twin(**inputs)[0], twin_reference(**inputs)[0])

    # One block cuts and gathers by itself.
    single_reference = ring_wan_transformer(num_layers=1, seed=4)
    single = copy.deepcopy(single_reference)
    wrap_wan3d_transformer_forward(single, world, None, rank, mesh)
    with torch.no_grad():
        out["single_error"] = _max_err(single(**inputs)[0], single_reference(**inputs)[0])

    # Three tokens do not divide over the processes: refused on every process, before any collective.
    odd = dict(inputs, hidden_states=torch.randn(1, 4, 1, 2, 6, generator=g))
    out["odd"] = _error(lambda: model(**odd))
    with torch.no_grad():
        out["after_odd"] = _max_err(model(**inputs)[0], reference)
    return out


def scenario_flux_pipeline(rank, world):
    import torch

    from tests.tiny_models import make_generator, tiny_flux_pipeline
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    call = {"prompt": "a photo of a cat", "height": 64, "width": 64, "num_inference_steps": 3,
            "max_sequence_length": 16, "output_type": "pt"}
    out = {}
    base, pipe = shared_tokenizers(tiny_flux_pipeline(), tiny_flux_pipeline())
    with torch.no_grad():
        reference = base(**call, generator=make_generator(0)).images
        config = SmashConfig()
        config["distributer"] = "ring_attn"
        smashed = smash(pipe, config)
        KEPT.append(smashed)  # to the end of the process, as a script's global
        image = smashed(**call, generator=make_generator(0)).images
        out["seeded_error"] = _max_err(image, reference)

        # No generator: process 0's draw plus 2**63 on every process.
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(500)
            shared = int(torch.randint(0, torch.iinfo(torch.int64).max, [1], dtype=torch.int64)) + 2**63
        torch.manual_seed(500 + rank)
        unseeded = smashed(**call).images
        expected = base(**call, generator=torch.Generator().manual_seed(shared)).images
        out["unseeded_error"] = _max_err(unseeded, expected)
        out["unseeded_same_on_all"] = _gather_equal(unseeded)

        # Caching first: the cache holds and predicts this process's slices; the image is the cached one.
        cached_config = SmashConfig()
        cached_config["cacher"] = "auto"
        cached_config["auto_speed_factor"] = 0.5
        cached_base, pipe = shared_tokenizers(tiny_flux_pipeline(), tiny_flux_pipeline())
        cached_reference = smash(cached_base, cached_config)(**call, generator=make_generator(0)).images
        cached_config["distributer"] = "ring_attn"
        computed = []
        pipe.transformer.x_embedder.register_forward_hook(lambda m, a, o: computed.append(a[0].shape[1]))
        cached_smashed = smash(pipe, cached_config)
        from velka_pro._toolkit import hook_chain

        out["inner_is_cache_hook"] = (pipe.transformer.inner_forward is pipe.transformer.forward.__wrapped__
                                      and hook_chain(pipe.transformer, "forward")[0].owner is pipe.cache_helper)
        cached = cached_smashed(**call, generator=make_generator(0)).images
        out["cached_error"] = _max_err(cached, cached_reference)
        out["cached_tokens"] = computed
        out["cached_vs_uncached"] = _max_err(cached, reference)

        # The deprecated Taylor cacher, accepted as well: its helper hooks the transformer the same way.
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            taylor_config = SmashConfig({"cacher": "taylor_auto"})
            taylor_base, taylor_pipe = shared_tokenizers(tiny_flux_pipeline(), tiny_flux_pipeline())
            taylor_reference = smash(taylor_base, taylor_config)(**call, generator=make_generator(0)).images
            taylor_config["distributer"] = "ring_attn"
            taylor = smash(taylor_pipe, taylor_config)(**call, generator=make_generator(0)).images
        out["taylor_error"] = _max_err(taylor, taylor_reference)

        # Twice is refused before anything changes.
        before = pipe.__call__
        out["twice"] = _error(lambda: smash(pipe, config))
        out["twice_unchanged"] = pipe.__call__ == before
    return out


def scenario_wan_pipeline(rank, world):
    import torch

    from tests.tiny_models import make_generator, ring_wan_pipeline
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    call = {"prompt": "a red car in the snow", "height": 64, "width": 64, "num_frames": 5,
            "num_inference_steps": 2, "max_sequence_length": 16, "output_type": "pt"}
    base, pipe = shared_tokenizers(ring_wan_pipeline(), ring_wan_pipeline())
    with torch.no_grad():
        reference = base(**call, generator=make_generator(0)).frames
        config = SmashConfig()
        config["distributer"] = "ring_attn"
        config["ring_attn_rotate_method"] = "ALL_GATHER"
        smashed = smash(pipe, config)
        frames = smashed(**call, generator=make_generator(0)).frames
    return {"error": _max_err(frames, reference), "same_on_all": _gather_equal(frames)}


def scenario_apply(rank, world):
    import torch
    from diffusers import FluxTransformer2DModel
    from torch.distributed.tensor.experimental import _attention as torch_ring

    from tests.tiny_models import tiny_flux_pipeline
    from velka import SmashConfig
    from velka.config.smash_config import SmashConfigPrefixWrapper
    from velka_pro.algorithms.distributing.ring import RingDistributer

    config = SmashConfig()
    config["distributer"] = "ring_attn"
    config["ring_attn_convert_to_f32"] = False
    config["ring_attn_rotate_method"] = "ALL_GATHER"
    view = SmashConfigPrefixWrapper(config, "ring_attn_")
    distributer = RingDistributer()

    class SubFlux(FluxTransformer2DModel):
        pass

    class Holder:
        pass

    none_holder = Holder()
    none_holder.transformer = None
    sub = Holder()
    sub.transformer = SubFlux(num_layers=1, num_single_layers=1, attention_head_dim=8, num_attention_heads=1,
                              joint_attention_dim=8, pooled_projection_dim=8, in_channels=4, axes_dims_rope=(2, 2, 4))
    checks = [distributer.model_check_fn(Holder()), distributer.model_check_fn(none_holder),
              distributer.model_check_fn(sub)]

    options = torch_ring._cp_options
    options.convert_to_f32, options.enable_load_balance = True, True
    options.rotate_method = torch_ring._RotateMethod.ALL_TO_ALL
    odd = Holder()
    odd.transformer = torch.nn.Linear(2, 2)
    unsupported = _error(lambda: distributer._apply(odd, view))
    untouched = "__call__" not in vars(odd) and options.convert_to_f32 and options.enable_load_balance

    pipe = tiny_flux_pipeline()
    returned = distributer._apply(pipe, view) is pipe

    # What reaches the transformer wraps: the pipeline's cache helper for FLUX only, and the whole configuration.
    from tests.tiny_models import ring_wan_pipeline
    from velka_pro.algorithms.distributing import ring

    handed = []
    originals = ring.wrap_flux2d_transformer_forward, ring.wrap_wan3d_transformer_forward
    ring.wrap_flux2d_transformer_forward = lambda *args, **kwargs: handed.append(("flux", args, kwargs))
    ring.wrap_wan3d_transformer_forward = lambda *args, **kwargs: handed.append(("wan", args, kwargs))
    try:
        helper = object()
        for build, cached in ((tiny_flux_pipeline, False), (tiny_flux_pipeline, True), (ring_wan_pipeline, True)):
            target = build()
            if cached:
                target.cache_helper = helper
            distributer._apply(target, view)
    finally:
        ring.wrap_flux2d_transformer_forward, ring.wrap_wan3d_transformer_forward = originals
    wraps = [[kind, args[1], args[2] is config, args[3], kwargs.get("cache_helper", "absent") is helper,
              "cache_helper" in kwargs and kwargs["cache_helper"] is None] for kind, args, kwargs in handed]
    return {
        "wraps": wraps,
        "checks": checks, "unsupported": unsupported, "untouched": bool(untouched), "returned": returned,
        "options": [options.convert_to_f32, options.enable_load_balance, options.rotate_method.name],
        "call_hooked": "__call__" in vars(pipe),
        "twice": _error(lambda: distributer._apply(pipe, view)),
    }


# ---------------------------------------------------------------------------------------------------------------
# Processes that call differently: each case changes the call on some ranks; the report holds what each raised.


def _calls_per_rank(rank, call, cases):
    """{case: what the call with this rank's changes raised (None: it ran)}; `call(changes)` makes one call."""
    return {case: _error(lambda changes=changes: call(changes[rank])) for case, changes in cases.items()}


def _embedded_differently(rank, encoder, call):
    """What `call()` raised while rank 1's T5 text encoder embedded every token differently (then restored)."""
    weight = encoder.shared.weight
    saved = weight.detach().clone()
    if rank == 1:
        weight.mul_(1.5)
    try:
        return _error(call)
    finally:
        weight.copy_(saved)


def scenario_mismatch_flux(rank, world):
    import torch

    from tests.tiny_models import make_generator, tiny_flux_pipeline
    from velka_pro import SmashConfig
    from velka_pro.algorithms.distributing import ring
    from velka_pro.smash import smash

    call = {"prompt": "a photo of a cat", "height": 64, "width": 64, "num_inference_steps": 2,
            "max_sequence_length": 16, "output_type": "pt"}
    base, pipe = shared_tokenizers(tiny_flux_pipeline(), tiny_flux_pipeline())
    smashed = smash(pipe, SmashConfig({"distributer": "ring_attn"}))
    g = make_generator
    out = {}
    with torch.no_grad():
        # (rank 0's changes, rank 1's changes); 32 x 64 and 64 x 64 px both give a token count that divides.
        out["pipeline"] = _calls_per_rank(rank, lambda changes: smashed(**{**call, **changes}), {
            "size": ({"height": 32}, {}),
            "size_seeded": ({"height": 32, "generator": g(0)}, {"generator": g(0)}),
            "sequence": ({"max_sequence_length": 32}, {}),
            "prompt": ({"prompt": "a red square"}, {"prompt": "a blue square"}),
            "steps": ({}, {"num_inference_steps": 3}),
            "generator": ({"generator": g(0)}, {}),
            "seeds": ({"generator": g(0)}, {"generator": g(1)}),
        })
        # Arguments that bind to the same parameters agree, by position or by keyword.
        reference = base(**call, generator=g(0)).images
        rest = {k: v for k, v in call.items() if k != "prompt"}
        positional = (smashed.__call__(call["prompt"], **rest, generator=g(0)) if rank == 0
                      else smashed(**call, generator=g(0)))
        out["positional_error"] = _max_err(positional.images, reference)

        # The same call, but rank 1's text encoder embeds the prompt differently: refused at the transformer.
        out["embeddings"] = _embedded_differently(rank, pipe.text_encoder_2, lambda: smashed(**call, generator=g(0)))

        # Direct transformer calls: every forward outside a pipeline call is agreed on.
        inputs = _flux_inputs()
        tokens = (4, 16)[rank]
        out["forward_size"] = _error(lambda: pipe.transformer(**dict(
            inputs, hidden_states=inputs["hidden_states"][:, :tokens], img_ids=inputs["img_ids"][:tokens])))
        expected = base.transformer(**inputs, return_dict=False)[0]
        if rank == 1:
            inputs["encoder_hidden_states"] = inputs["encoder_hidden_states"] + 1e-3
        out["forward_text"] = _error(lambda: pipe.transformer(**inputs))

        # Other models on one process, the same call: 2 heads of 16 against 4 of 8 move as many bytes per collective,
        # so before the models were agreed on, the processes mixed them silently.
        other = shared_tokenizers(tiny_flux_pipeline(attention_head_dim=8, num_attention_heads=4))[0]
        other_smashed = smash(other, SmashConfig({"distributer": "ring_attn"}))
        out["models"] = _error(lambda: (smashed, other_smashed)[rank](**call, generator=g(0)))

        # One exchange agrees on a pipeline call (with or without a generator); a forward of its own takes one.
        agreements = []
        real = ring.agree
        ring.agree = lambda *args, **kwargs: agreements.append(args[1]) or real(*args, **kwargs)
        try:
            smashed(**call)
            smashed(**call, generator=g(0))
            pipe.transformer(**_flux_inputs())
        finally:
            ring.agree = real
        out["agreements"] = agreements

        # After every refusal the ring computes as before, and no call is left open.
        out["forward_after"] = _max_err(pipe.transformer(**_flux_inputs(), return_dict=False)[0], expected)
        out["after"] = _max_err(smashed(**call, generator=g(0)).images, reference)
        out["open_calls"] = len(ring._calls)
    return out


def scenario_mismatch_wan(rank, world):
    import torch

    from tests.tiny_models import make_generator, ring_wan_pipeline
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    call = {"prompt": "a red car in the snow", "height": 64, "width": 64, "num_frames": 5,
            "num_inference_steps": 2, "max_sequence_length": 16, "output_type": "pt"}
    base, pipe = shared_tokenizers(ring_wan_pipeline(), ring_wan_pipeline())
    smashed = smash(pipe, SmashConfig({"distributer": "ring_attn"}))
    g = torch.Generator().manual_seed(2)
    inputs = {"hidden_states": torch.randn(1, 4, 2, 8, 8, generator=g), "timestep": torch.tensor([500]),
              "encoder_hidden_states": torch.randn(1, 6, 32, generator=g), "return_dict": False}
    out = {}
    with torch.no_grad():
        out["pipeline"] = _calls_per_rank(rank, lambda changes: smashed(**{**call, **changes}), {
            "frames": ({"num_frames": 9}, {}),
            "sequence": ({}, {"max_sequence_length": 32}),
        })
        out["embeddings"] = _embedded_differently(rank, pipe.text_encoder,
                                                  lambda: smashed(**call, generator=make_generator(0)))
        # Direct transformer calls: 32 video tokens against 16, and other text states of the same shape.
        out["forward_size"] = _error(lambda: pipe.transformer(
            **dict(inputs, hidden_states=inputs["hidden_states"][:, :, :2 - rank])))
        out["forward_text"] = _error(lambda: pipe.transformer(
            **dict(inputs, encoder_hidden_states=inputs["encoder_hidden_states"] * (1 + rank))))
        out["forward_after"] = _max_err(pipe.transformer(**inputs)[0], base.transformer(**inputs)[0])
        out["after"] = _max_err(smashed(**call, generator=make_generator(0)).frames,
                                base(**call, generator=make_generator(0)).frames)
    return out


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}
# What scenarios keep alive to the end of the process (past `destroy_process_group`).
KEPT = []


def _report_exit(folder, rank):
    """At exit, after every handler registered later (the ring module's among them): the gloo threads still running
    while the interpreter shuts down, with the kept objects still alive."""
    pathlib.Path(folder, f"exit{rank}.json").write_text(json.dumps({"gloo_threads": gloo_threads(),
                                                                    "kept": len(KEPT)}))
# The scenarios whose processes call differently run on their own: before the processes agreed on each call, such
# a run crashed the interpreter inside gloo.
MISMATCH_SCENARIOS = [name for name in SCENARIOS if name.startswith("mismatch_")]


def main(rank: int, world: int, folder: str, names: list[str], scenarios: dict | None = None) -> None:
    """One process of a run: joins the gloo group, runs the named scenarios (of `scenarios`, default this file's),
    writes their reports."""
    import torch
    import torch.distributed as dist

    torch.set_num_threads(1)
    atexit.register(_report_exit, folder, rank)
    dist.init_process_group(
        "gloo", init_method=f"file://{folder}/rendezvous", rank=rank, world_size=world,
        timeout=datetime.timedelta(seconds=GROUP_TIMEOUT),
    )
    import velka_pro  # noqa: F401 - registers the algorithms

    reports = {}
    for name in names:
        start = time.perf_counter()
        try:
            reports[name] = (SCENARIOS if scenarios is None else scenarios)[name](rank, world)
        except Exception:  # noqa: BLE001 - the test shows the traceback
            reports[name] = {"exception": traceback.format_exc()}
        reports[name]["seconds"] = time.perf_counter() - start
        dist.barrier()
    pathlib.Path(folder, f"rank{rank}.json").write_text(json.dumps(reports, default=str))
    dist.destroy_process_group()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4].split(","))
