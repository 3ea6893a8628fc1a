"""Ring attention across real processes (gloo on this machine's CPU): a tiny FLUX and a tiny Wan transformer sharded
over 2 and 4 processes, against one process.

For each model and process count, one run of that many processes (each on one thread) reports:
  - the max abs error of the sharded transformer forward against the unsharded forward of the same model on the
    same inputs (float32), with each rotate method ("ALL_TO_ALL", "ALL_GATHER": torch's ring kernel) and with the
    gathered-keys fallback (a load-balanced layout);
  - the generated image (FLUX) or video (Wan) of the smashed pipeline against a single-process generation with the
    same seed: max abs error of the pixels in [0, 1] and whether the 8-bit pixels are equal;
  - the tokens each process runs through the transformer (counted at its input layers) against the whole;
  - wall time of one transformer forward (median, all processes started together) and of one generation without
    decoding (median), next to the same on one process in its own run; the collectives of one sharded forward and
    the latency of one all-gather between the processes, which the forward pays that many times;
  - what agreeing on a call costs, against one denoising step: the processes exchange a fingerprint of the pipeline
    call before its first collective (the exchange that also shares the seed), and the digest of the transformer's
    first input travels with that forward's gather. Timed alone, best of many: the call hook's own work, the digest
    of the first input, carrying it (over a plain gather), by CPU time of the process's thread; one exchange.
Run `python benchmarks/bench_ring.py [--quick]`; `run()` returns the table rows and writes
benchmarks/results/ring.json.
"""

from __future__ import annotations

import copy
import json
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.algorithms.distributing.ring_worker import launch, main, shared_tokenizers  # noqa: E402

RESULTS = ROOT / "benchmarks" / "results" / "ring.json"
FLUX_SIZE = 512  # 32 x 32 = 1024 image tokens
FLUX_TEXT = 64
WAN_SIZE, WAN_FRAMES = 256, 9  # 3 x 16 x 16 = 768 video tokens
WAN_TEXT = 16
STEPS = 4


def _flux():
    from tests.tiny_models import tiny_flux_pipeline

    return tiny_flux_pipeline(num_layers=1, num_single_layers=2, num_attention_heads=4, attention_head_dim=32,
                              sample_size=FLUX_SIZE)


def _wan():
    from tests.tiny_models import ring_wan_pipeline

    return ring_wan_pipeline(num_layers=2, num_attention_heads=4, attention_head_dim=32)


def _timed(fn, repeats):
    import torch.distributed as dist

    times = []
    for _ in range(repeats):
        dist.barrier()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class TokenCount:
    """Tokens (dimension 1 of a positional input) that reach each module, over one call; `modules` maps a name to
    (module, index of the input)."""

    def __init__(self, **modules):
        self.tokens = dict.fromkeys(modules, 0)
        self.handles = [m.register_forward_pre_hook(self._hook(name, i)) for name, (m, i) in modules.items()]

    def _hook(self, name, index):
        def count(module, args):
            self.tokens[name] += args[index].shape[1]

        return count

    def remove(self):
        for handle in self.handles:
            handle.remove()


def _measure(rank, world, family, quick):
    import torch
    import torch.distributed as dist
    from torch.distributed.tensor.experimental import _attention as torch_ring

    from tests.algorithms.distributing.ring_worker import _flux_inputs
    from tests.tiny_models import make_generator
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    repeats = 3 if quick else 7
    if family == "flux":
        base, pipe = shared_tokenizers(_flux(), _flux())
        inputs = dict(_flux_inputs(image_tokens=(FLUX_SIZE // 16) ** 2, text_tokens=FLUX_TEXT), return_dict=False)
        call = {"prompt": "a lighthouse on a cliff at dusk", "height": FLUX_SIZE, "width": FLUX_SIZE,
                "max_sequence_length": FLUX_TEXT, "guidance_scale": 3.5}
        counted = lambda p: {"image": (p.transformer.x_embedder, 0), "text": (p.transformer.context_embedder, 0)}  # noqa: E731
        output = "images"
    else:
        base, pipe = shared_tokenizers(_wan(), _wan())
        g = torch.Generator().manual_seed(5)
        latent = WAN_SIZE // 8
        inputs = {"hidden_states": torch.randn(1, 4, (WAN_FRAMES - 1) // 4 + 1, latent, latent, generator=g),
                  "timestep": torch.tensor([500]), "encoder_hidden_states": torch.randn(1, WAN_TEXT, 32, generator=g),
                  "return_dict": False}
        call = {"prompt": "a red car in the snow", "height": WAN_SIZE, "width": WAN_SIZE, "num_frames": WAN_FRAMES,
                "max_sequence_length": WAN_TEXT}
        # Queries of the first block's self-attention; keys of its attention to the text.
        counted = lambda p: {"video": (p.transformer.blocks[0].attn1, 0), "text": (p.transformer.blocks[0].attn2, 1)}  # noqa: E731
        output = "frames"

    row = {"family": family, "processes": world}
    with torch.no_grad():
        reference = base.transformer(**inputs)[0]
        if world > 1:
            config = SmashConfig({"distributer": "ring_attn"})
            smash(pipe, config)
        model = pipe.transformer
        tokens = TokenCount(**counted(pipe))
        sharded = model(**inputs)[0]
        tokens.remove()
        row["tokens_per_rank"] = tokens.tokens
        row["forward_err"] = {"ALL_TO_ALL": float((sharded - reference).abs().max())}
        if world > 1:
            options = torch_ring._cp_options
            options.rotate_method = torch_ring._RotateMethod.ALL_GATHER
            row["forward_err"]["ALL_GATHER"] = float((model(**inputs)[0] - reference).abs().max())
            options.enable_load_balance = True
            row["forward_err"]["gathered"] = float((model(**inputs)[0] - reference).abs().max())
            options.enable_load_balance = False
            options.rotate_method = torch_ring._RotateMethod.ALL_TO_ALL
        row["forward_s"] = _timed(lambda: model(**inputs), repeats)

        image = getattr(pipe(**call, num_inference_steps=STEPS, generator=make_generator(0), output_type="pt"), output)
        expected = getattr(base(**call, num_inference_steps=STEPS, generator=make_generator(0), output_type="pt"),
                           output)
        row["image_err"] = float((image - expected).abs().max())
        # 8-bit pixels: an error of 1e-6 moves a value that lies within it of a rounding boundary by one level.
        levels = ((image * 255).round() - (expected * 255).round()).abs()
        row["pixels"] = image.numel()
        row["pixels_off"] = int((levels > 0).sum())
        row["levels_max"] = int(levels.max())
        row["generation_s"] = _timed(
            lambda: pipe(**call, num_inference_steps=STEPS, generator=make_generator(0), output_type="latent"),
            max(1, repeats // 2))
        if world > 1:
            row.update(_agreement(pipe, call, output, 10 * repeats))
        # Collectives of one sharded forward of its own, as timed above (the agreement on its input; ALL_TO_ALL:
        # world - 1 exchanges per attention; one final gather; a forward inside a pipeline call makes no agreement),
        # and the latency of one all-gather of a single number between these processes.
        attentions = 3 if family == "flux" else 2
        row["collectives_per_forward"] = 1 + attentions * (world - 1) + 1 if world > 1 else 0
        one = torch.zeros(1)
        row["gather_latency_s"] = _timed(lambda: ring_gather(one), 20) if world > 1 else 0.0
    return row


def _best(fn, repeats, clock=time.perf_counter):
    """The shortest of `repeats` timings of `fn` by `clock`, every process starting each one together."""
    import torch.distributed as dist

    times = []
    for _ in range(repeats):
        dist.barrier()
        start = clock()
        fn()
        times.append(clock() - start)
    return min(times)


def stand_in(pipe):
    """A pipeline whose call does nothing: its signature and models are the pipeline's, so the ring's call hook on
    it does all its own work (binding and describing the call, the models, the shared generator) and nothing else."""
    import functools

    call = functools.wraps(type(pipe).__call__)(lambda self, *args, **kwargs: None)
    out = type("StandIn", (), {"__call__": call})()
    out.transformer, out.vae = pipe.transformer, pipe.vae
    return out


def _agreement(pipe, call, output, rounds):
    """What agreeing on one generation costs, each part timed alone (best of `rounds`, every process started
    together): the call hook's own work, the digest of the transformer's first input and carrying it on the first
    forward's gather (over a plain gather of the same output), all three work of this process alone and timed by its
    thread's CPU time (the shared machine preempts the processes: wall time would time the waits); and one exchange
    and the step by wall time."""
    import torch.distributed as dist

    from tests.tiny_models import make_generator
    from velka_pro.algorithms.distributing import ring

    # The transformer's first input as the ring checks it, and an output it gathers, in one generation.
    described, gathered = [], []
    digest, sync = ring._input_digest, ring.sync_tensor
    ring._input_digest = lambda values: described.append(values) or digest(values)
    ring.sync_tensor = lambda tensor, dim, group: gathered.append(tensor) or sync(tensor, dim, group)
    try:
        pipe(**call, num_inference_steps=STEPS, output_type="latent")
    finally:
        ring._input_digest, ring.sync_tensor = digest, sync
    first_input, output = described[-1], gathered[-1]

    idle = stand_in(pipe)
    ring.wrap_pipeline_call(idle, dist.get_world_size())
    agree = ring.agree
    ring.agree = lambda fingerprint, what, seed=0: seed  # the hook's own work alone
    try:
        hook_s = _best(lambda: idle(**call, num_inference_steps=STEPS, output_type="latent"), rounds, time.thread_time)
    finally:
        ring.agree = agree
    describe_s = _best(lambda: ring._input_digest(first_input), rounds, time.thread_time)
    # Carried and plain gathers of the same output, alternating.
    carried = plain = float("inf")
    for _ in range(rounds):
        carried = min(carried, _best(lambda: ring._gather_carrying(output, -2, None, [1]), 1, time.thread_time))
        plain = min(plain, _best(lambda: ring.sync_tensor(output, -2, None), 1, time.thread_time))
    carry_s = carried - plain
    exchange_s = _best(lambda: agree(ring.fingerprint({"prompt": call["prompt"]}), "pipeline call"), rounds)
    step_s = _best(lambda: pipe(**call, num_inference_steps=STEPS, generator=make_generator(0), output_type="latent"),
                   max(3, rounds // 10)) / STEPS
    local_s = hook_s + describe_s + max(0.0, carry_s)
    return {"agreement": {"hook_s": hook_s, "describe_s": describe_s, "carry_s": carry_s, "exchange_s": exchange_s,
                          "step_s": step_s, "own_seed_s": local_s, "generator_s": local_s + exchange_s}}


def ring_gather(tensor):
    from velka_pro.algorithms.distributing.ring import sync_tensor

    return sync_tensor(tensor, 0, None)


def scenario_flux(rank, world):
    return _measure(rank, world, "flux", False)


def scenario_wan(rank, world):
    return _measure(rank, world, "wan", False)


def scenario_flux_quick(rank, world):
    return _measure(rank, world, "flux", True)


def scenario_wan_quick(rank, world):
    return _measure(rank, world, "wan", True)


SCENARIOS = {"flux": scenario_flux, "wan": scenario_wan, "flux_quick": scenario_flux_quick,
             "wan_quick": scenario_wan_quick}


def run(quick: bool = False) -> list[dict]:
    names = ["flux_quick", "wan_quick"] if quick else ["flux", "wan"]
    rows = []
    for world in (1, 2, 4):
        reports = launch(world, names, timeout=600.0, script=__file__)
        for name in names:
            result = reports[0][name]
            if "exception" in result:
                raise RuntimeError(f"{name} on {world} processes:\n{result['exception']}")
            result["same_tokens_on_all"] = all(r[name]["tokens_per_rank"] == result["tokens_per_rank"] for r in reports)
            rows.append(result)
    single = {r["family"]: r for r in rows if r["processes"] == 1}
    for r in rows:
        one = single[r["family"]]
        r["forward_speedup"] = one["forward_s"] / r["forward_s"]
        r["generation_speedup"] = one["generation_s"] / r["generation_s"]
        r["token_share"] = {k: v / one["tokens_per_rank"][k] for k, v in r["tokens_per_rank"].items()}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(rows, indent=2))
    report(rows)
    return rows


def report(rows: list[dict]) -> None:
    print(f"Ring attention over gloo processes on the CPU, one thread each (FLUX {FLUX_SIZE} px + {FLUX_TEXT} text "
          f"tokens; Wan {WAN_SIZE} px x {WAN_FRAMES} frames + {WAN_TEXT} text tokens; {STEPS} steps)")
    print(f"  {'model':<5} {'procs':>5} {'tokens/rank':<12} {'fwd err a2a':>11} {'all-gather':>10} {'gathered':>9} "
          f"{'image err':>9} {'8-bit off':>14} {'fwd ms':>7} {'fwd x':>6} {'gen s':>6} {'gen x':>6} {'colls':>5} "
          f"{'gather ms':>9}")
    for r in rows:
        tokens = "+".join(str(v) for v in r["tokens_per_rank"].values())
        err = r["forward_err"]
        off = f"{r['pixels_off']}/{r['pixels']}"
        print(f"  {r['family']:<5} {r['processes']:>5} {tokens:<12} {err['ALL_TO_ALL']:>11.2e} "
              f"{err.get('ALL_GATHER', 0):>10.2e} {err.get('gathered', 0):>9.2e} {r['image_err']:>9.2e} "
              f"{off:>14} {1e3 * r['forward_s']:>7.1f} {r['forward_speedup']:>6.2f} "
              f"{r['generation_s']:>6.3f} {r['generation_speedup']:>6.2f} {r['collectives_per_forward']:>5} "
              f"{1e3 * r['gather_latency_s']:>9.2f}")
    print("  (tokens/rank: image + text for FLUX, video + text keys for Wan; 8-bit off: pixels one level apart; "
          "fwd x, gen x: one process's wall time / this one's; colls: collectives per sharded forward of its own, "
          "its agreement included; gather ms: one all-gather of a single number)")
    print("Agreeing on a call, per generation (best of 30 (quick) or 70 timings each; hook, input and carry: CPU time "
          "of the process; the step: best generation / steps)")
    print(f"  {'model':<5} {'procs':>5} {'call hook ms':>12} {'input ms':>8} {'carry ms':>8} {'exchange ms':>11} "
          f"{'step ms':>7} {'shared seed':>15} {'own generator':>15}")
    for r in rows:
        a = r.get("agreement")
        if a is None:
            continue
        print(f"  {r['family']:<5} {r['processes']:>5} {1e3 * a['hook_s']:>12.3f} {1e3 * a['describe_s']:>8.3f} "
              f"{1e3 * a['carry_s']:>8.3f} {1e3 * a['exchange_s']:>11.3f} {1e3 * a['step_s']:>7.1f} "
              f"{1e3 * a['own_seed_s']:>6.3f} = {100 * a['own_seed_s'] / a['step_s']:>4.2f}% "
              f"{1e3 * a['generator_s']:>6.3f} = {100 * a['generator_s'] / a['step_s']:>4.2f}%")
    print("  (a call without a generator exchanges once, as it did for the shared seed alone: it pays the hook, the "
          "input's description and the carried digest; a call with its own generator pays one exchange more)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].isdigit():
        main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4].split(","), SCENARIOS)
    else:
        run(quick="--quick" in sys.argv)
