"""Peak memory of a `smash` that fails, against the model's size and what the algorithm replaced.

A failed `smash` puts the model back exactly without copying it up front: the model undo keeps the modules and
tensors an algorithm replaces until the smash ends, and copies a tensor only before the first in-place write into
it. This benchmark measures what that costs: on a Llama of 8 layers of width 512 (float32), a fault is injected
right after one algorithm's step, and the peak resident memory of the process during the smash is read (the
kernel's high-water mark, reset just before the smash; the model and its data are built before). Three undos run
side by side in separate processes, rounds interleaved, the lowest peak of each kept:

- none: no undo at all (the algorithm's own peak; the model stays changed);
- model undo: the framework's (`velka_pro._toolkit.ModelUndo`);
- copy undo: a copy of every parameter and buffer taken when the smash starts, as an undo that copies the model
  would take.

The cases:
- "PiSSA step": `text_to_text_lora` with the "pissa" variant, the fault right after its pre-smash hook (which
  writes the residuals into every targeted linear weight);
- "fp4": the FP4 quantizer on the MLP's up and down projections, the fault right after `_apply` (those layers
  replaced: two thirds of the model; the kernels run under Triton's interpreter on a CPU, hence not all layers);
- "in-place training": `text_to_text_inplace_revo`, the fault right after `_apply` (one epoch trains the norms in
  place: a few small tensors written).

"replaced" is what the algorithm changed of the model when the fault hit: the bytes of the parameters and buffers it
replaced, gave another storage or wrote into. Each run also checks that the model came back bit for bit.

A second table times what an open undo costs work that runs inside a smash (its dispatch mode sees every
operation): ten AdamW training steps of a tiny Llama (every parameter written in place, so all are copied once) and
a 4-step tiny FLUX generation, with and without an open undo over the model, and inside `Untracked` (the written
tensors saved once, the work without the mode, as recoverers train inside a smash), rounds interleaved, best of each.

A third table measures a smash that succeeds: the peak above the float model of "quanto" (8 bits), "fp4" and "half"
through `smash` against the library's own call on the same model (optimum-quanto's `quantize` + `freeze`, fp_quant's
`replace_quantize_with_fp_quant_linear` on the same layers, `model.half()`), fresh process each, alternated, lowest
peak kept; and one text recovery through `smash` with the model undo against the same with the undo replaced by a
no-op. A fourth times the quantizing call ("quanto" 8 bits, "torch_dynamic") through `smash` against the library's
own, with the spill and with the whole undo replaced by no-ops, next to the time of writing the spilled bytes to a
file (`--quantize` runs only that table), and the same on a 1 GB Llama of 7 layers of width 2048 (`--quantize-1gb`;
left out of a quick run). `--half` measures the "half" row alone (lowest of five fresh processes), `--half-1gb` the
same on the 1 GB Llama (left out of a quick run), `--quanto-peak-1gb` the "quanto" 8-bit row there (lowest of
three). `--small-weights` times a "half" smash of 10,000 `Linear(16, 16)` layers, and the restore of one that fails,
with the spill and with it a no-op, and reads the spill file's size (small records share blocks). `--record` times recording the Llama (in private and in shared memory, where every
storage's checksum is taken then) and the checksums taken on entering `Untracked` against a "quanto" smash;
`--checksum` times the undo's checksum against the wrapping lane sums it replaced, on the same bytes.
`--parse-race [rounds]` counts the parser's thread errors ("AST constructor recursion depth mismatch") in "quanto"
calls through `smash` and through the library, each beside a thread exporting the weights in a tight loop.
`--quanto-side-by-side [rounds]` times the 73 MB "quanto" 8-bit call through `smash` against the library's, with the
CPU time the undo's other threads take per smash (run it under `taskset -c N` for one core). `--per-op` times what an
open undo adds to one operation (an `abs` of 4 floats, an in-place `add_`). `--collector` runs a service thread that
makes cyclic garbage beside other threads' undo work that lets the GIL go (an export saved to a slow disk with a
second export waiting for it; the restore of a 512 MiB model whose spilled layers were let go) and beside nothing:
the most of its cyclic objects alive at once and the share of samples that found the collector on.
Run `python benchmarks/bench_smash_undo.py`; `run()` returns the tables and writes benchmarks/results/smash_undo.json.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

from benchmarks.timing import cpu_description

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "smash_undo.json"
ROOT = pathlib.Path(__file__).resolve().parents[1]
CASES = ["PiSSA step", "fp4", "in-place training"]
UNDOS = ["none", "model undo", "copy undo"]
WIDTH, LAYERS = 512, 8
MB = 2**20


def _rss_kb(field: str) -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _trim() -> None:
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


class _CopyUndo:
    """An undo that copies every parameter and buffer of the model when it is made (the reference); one made inside
    another (an algorithm's own) copies nothing more."""

    depth = 0

    def __init__(self, *roots, spill_dir=None):
        outer = _CopyUndo.depth == 0
        _CopyUndo.depth += 1
        self.copies = [{k: v.detach().clone() for k, v in root.state_dict(keep_vars=True).items()}
                       for root in roots if hasattr(root, "state_dict")] if outer else []

    def restore(self):
        self.release()

    def release(self):
        if self.copies is not None:
            _CopyUndo.depth -= 1
        self.copies = None


class _NoUndo:
    def __init__(self, *roots, spill_dir=None):
        pass

    def restore(self):
        pass

    def release(self):
        pass


def _case(case: str, undo: str) -> dict:
    """One measurement, in this process: build, arm the fault, smash, read the peak."""
    import tempfile

    import torch

    from tests import quant_support  # noqa: F401  (fp_quant's kernels on this CPU; imported before fp_quant)
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm
    from velka_pro import SmashConfig, _toolkit
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
    from velka_pro.smash import smash

    torch.set_num_threads(1)
    model, tokenizer = tiny_causal_lm(hidden_size=WIDTH, num_layers=LAYERS)
    tensors = dict(model.state_dict(keep_vars=True))
    model_bytes = sum(t.nbytes for t in {id(t): t for t in tensors.values()}.values())
    before = {k: (t, t.untyped_storage().data_ptr(), t.detach().clone()) for k, t in tensors.items()}

    name, point = {"PiSSA step": ("text_to_text_lora", "_pre_smash_hook"), "fp4": ("fp4", "_apply"),
                   "in-place training": ("text_to_text_inplace_revo", "_apply")}[case]
    cls = VELKA_PRO_ALGORITHMS[name]
    config = SmashConfig(batch_size=4, cache_dir=tempfile.mkdtemp(prefix="bench-undo-"))
    config[cls.algorithm_group] = name
    if cls.algorithm_group == "recoverer":
        settings = {"optimizer": "AdamW", "training_batch_size": 4, "num_epochs": 1.0, "learning_rate": 1e-3}
        if name == "text_to_text_lora":
            settings.update(lora_variant="pissa", lora_r=16)
        for key, value in settings.items():
            config[f"{name}_{key}"] = value
        config.add_tokenizer(tokenizer)
        config.add_data(tuple(hf_text_dataset(n, seed) for seed, n in enumerate((16, 4, 4))),
                        collate_fn="text_generation_collate")

    if name == "fp4":  # the MLP's up and down projections: most of the model, at a fraction of the kernel time
        config["fp4_target_modules"] = {"include": ["*.mlp.up_proj", "*.mlp.down_proj"]}

    replaced = {}
    original = getattr(cls, point)

    def faulty(self, model, smash_config):
        original(self, model, smash_config)
        now = dict(model.state_dict(keep_vars=True))
        for key, (tensor, pointer, values) in before.items():
            current = now.get(key)
            if (current is not tensor or tensor.untyped_storage().data_ptr() != pointer
                    or not torch.equal(tensor.detach(), values)):
                replaced[id(tensor)] = tensor.nbytes  # a tied weight counts once
        raise RuntimeError("injected fault")

    setattr(cls, point, faulty)
    import velka.smash  # noqa: F401  (the module whose undo is swapped below)

    stand_in = {"none": _NoUndo, "copy undo": _CopyUndo}.get(undo)
    if stand_in is not None:
        _toolkit.ModelUndo = stand_in  # the framework looks it up when a smash starts
    _trim()
    base = _rss_kb("VmRSS")
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark to the current size
    try:
        smash(model, config)
    except RuntimeError as error:
        assert "injected fault" in str(error), error
    peak = _rss_kb("VmHWM") - base
    restored = all(tensors[k] is t and torch.equal(t.detach(), values) and t.untyped_storage().data_ptr() == pointer
                   for k, (t, pointer, values) in before.items()) and dict(model.state_dict(keep_vars=True)).keys() \
        == tensors.keys()
    return {"case": case, "undo": undo, "model_mb": model_bytes / MB, "replaced_mb": sum(replaced.values()) / MB,
            "peak_mb": peak * 1024 / MB, "restored": restored}


def overhead(rounds: int = 7) -> list[dict]:
    """Wall time of training steps and of a generation with and without an open model undo (best of `rounds`)."""
    import time

    import torch

    from tests.tiny_models import PROMPTS, make_generator, tiny_causal_lm, tiny_flux_pipeline
    from velka_pro import _toolkit

    torch.set_num_threads(1)
    lm, tokenizer = tiny_causal_lm()
    ids = tokenizer(["a short text to train on"] * 4, return_tensors="pt").input_ids
    optimizer = torch.optim.AdamW(lm.parameters(), lr=1e-4)

    def train():
        for _ in range(10):
            lm(ids, labels=ids).loss.backward()
            optimizer.step()
            optimizer.zero_grad()

    pipe = tiny_flux_pipeline()

    def generate():
        pipe(PROMPTS[0], num_inference_steps=4, height=64, width=64, output_type="latent",
             generator=make_generator(0))

    from torch.utils._python_dispatch import TorchDispatchMode

    class Count(TorchDispatchMode):
        """Counts the operations that reach a dispatch mode."""

        calls = 0

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            Count.calls += 1
            return func(*args, **(kwargs or {}))

    rows = []
    for name, model, work in (("10 training steps, tiny Llama", lm, train), ("4-step generation, tiny FLUX", pipe,
                                                                             generate)):
        work()
        Count.calls = 0
        with Count():
            work()
        operations = Count.calls
        plain, undone, untracked, copied = [], [], [], 0
        trainable = [p for m in ([model] if isinstance(model, torch.nn.Module) else [pipe.transformer])
                     for p in m.parameters() if p.requires_grad]
        for _ in range(rounds):
            start = time.perf_counter()
            work()
            plain.append(time.perf_counter() - start)
            undo = _toolkit.ModelUndo(model)
            start = time.perf_counter()
            work()
            undone.append(time.perf_counter() - start)
            copied = undo.copied_bytes
            undo.release()
            # As a recoverer trains inside a smash: the written tensors saved once, the steps without the mode.
            undo = _toolkit.ModelUndo(model)
            start = time.perf_counter()
            with _toolkit.Untracked(*trainable):
                work()
            untracked.append(time.perf_counter() - start)
            undo.release()
        rows.append({"work": name, "operations": operations, "plain_s": min(plain), "undo_s": min(undone),
                     "untracked_s": min(untracked), "copied_mb": copied / MB,
                     "us_per_operation": (min(undone) - min(plain)) / operations * 1e6})
    return rows


# A fixed mmap threshold: glibc's moving one keeps freed large blocks in the heap, so the high-water mark would follow
# the allocation history instead of what is alive; with it, peaks repeat to within a few hundred kB.
MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": "131072"}


def _child(case: str, undo: str) -> dict:
    env = dict(os.environ, PYTHONPATH=str(ROOT), **MALLOC_ENV)
    out = subprocess.run([sys.executable, __file__, "--case", case, undo], capture_output=True, text=True, env=env,
                         check=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _lowest_peaks(child, cases: list[str], variants: list[str], rounds: int) -> list[dict]:
    """`child(case, variant)` for every pair, `rounds` times interleaved; the row of each pair's lowest peak."""
    best: dict[tuple[str, str], dict] = {}
    for _ in range(rounds):
        for case in cases:
            for variant in variants:
                row = child(case, variant)
                key = (case, variant)
                if key not in best or row["peak_mb"] < best[key]["peak_mb"]:
                    best[key] = row
    return [best[(case, variant)] for case in cases for variant in variants]


def run(rounds: int = 2, write: bool = True, quick: bool = False) -> dict:
    """Measures every case with every undo, `rounds` times interleaved (one row per case and undo, lowest peak), and
    the cost of an open undo; returns both tables. The quantizing call on the 1 GB Llama (a few minutes) is left out
    of a quick run."""
    rows = _lowest_peaks(_child, CASES, UNDOS, rounds)
    timing = overhead()
    success = success_costs(rounds)
    training = training_cost()
    quantizing = quantize_times()
    big = [] if quick else quantize_times(rounds=3, width=BIG_WIDTH, depth=BIG_LAYERS)
    half_big = [] if quick else half_peaks(width=BIG_WIDTH, depth=BIG_LAYERS)
    small = small_weights()
    if write:
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        RESULTS.write_text(json.dumps({"cpu": cpu_description()["model"], "width": WIDTH, "layers": LAYERS, "rounds": rounds,
                                       "rows": rows, "overhead": timing, "success": success, "training": training,
                                       "quantizing": quantizing, "quantizing_1gb": big, "half_1gb": half_big,
                                       "small_weights": small},
                                      indent=2))
    print(format_table(rows))
    print(format_overhead(timing))
    print(format_success(success, training))
    print(format_quantize(quantizing))
    if big:
        print(format_quantize(big, ratio=1.3))
    if half_big:
        print(format_half(half_big))
    print(format_small(small))
    return {"rows": rows, "overhead": timing, "success": success, "training": training, "quantizing": quantizing,
            "quantizing_1gb": big, "half_1gb": half_big, "small_weights": small}


def format_table(rows: list[dict]) -> str:
    lines = [f"Peak memory of a failed smash, Llama {LAYERS} x {WIDTH} (float32), CPU: {cpu_description()['model']}",
             f"{'case':<18} {'undo':<11} {'model MB':>9} {'replaced MB':>12} {'peak MB':>8} "
             f"{'peak / model':>13} {'restored':>9}"]
    for row in rows:
        lines.append(f"{row['case']:<18} {row['undo']:<11} {row['model_mb']:>9.1f} {row['replaced_mb']:>12.1f} "
                     f"{row['peak_mb']:>8.1f} {row['peak_mb'] / row['model_mb']:>13.2f} "
                     f"{'yes' if row['restored'] else 'no':>9}")
    return "\n".join(lines)


def format_overhead(rows: list[dict]) -> str:
    lines = ["Work inside an open model undo (one torch thread; best of interleaved rounds)",
             f"{'work':<32} {'operations':>10} {'plain s':>8} {'undo open s':>12} {'ratio':>6} "
             f"{'us / operation':>15} {'copied MB':>10} {'untracked s':>12} {'ratio':>6}"]
    for row in rows:
        lines.append(f"{row['work']:<32} {row['operations']:>10} {row['plain_s']:>8.4f} {row['undo_s']:>12.4f} "
                     f"{row['undo_s'] / row['plain_s']:>6.2f} {row['us_per_operation']:>15.1f} "
                     f"{row['copied_mb']:>10.2f} {row['untracked_s']:>12.4f} "
                     f"{row['untracked_s'] / row['plain_s']:>6.2f}")
    return "\n".join(lines)



# ---------------------------------------------------------------------------------------------------------------
# What a successful smash costs: peak memory against the library's own call, training inside against outside.

SUCCESS_CASES = ["quanto 8-bit", "fp4", "half"]
SUCCESS_MODES = ["library", "smash", "smash, no undo"]
FP4_TARGETS = ["*.mlp.up_proj", "*.mlp.down_proj"]


def quanto_library_call(model) -> None:
    """optimum-quanto's own 8-bit call on a language model, its output head left out as the "quanto" quantizer does."""
    from optimum.quanto import freeze, qint8, quantize

    quantize(model, weights=qint8, exclude=["lm_head"])
    freeze(model)


def quanto_config(cache_dir: str | None = None):
    """A configuration of the "quanto" quantizer at 8 bits (its own folder when `cache_dir` is None)."""
    from velka_pro import SmashConfig

    config = SmashConfig() if cache_dir is None else SmashConfig(cache_dir=cache_dir)
    config["quantizer"] = "quanto"
    config["quanto_weight_bits"] = 8
    return config


def _success_case(case: str, mode: str, width: int = WIDTH, depth: int = LAYERS) -> dict:
    """One measurement, in this process: the model built, then the peak above it of the library's own call or of a
    smash that succeeds."""
    import tempfile

    import torch

    from tests import quant_support  # noqa: F401  (fp_quant's kernels on this CPU; imported before fp_quant)
    from tests.tiny_models import tiny_causal_lm
    from velka_pro import SmashConfig
    from velka_pro.smash import smash

    torch.set_num_threads(1)
    if mode == "smash, no undo":
        from velka_pro import _toolkit

        _toolkit.ModelUndo = _NoUndo
    if case == "quanto 8-bit":
        library = quanto_library_call
    elif case == "half":

        def library(model):
            model.half()
    else:
        from fp_quant import FPQuantConfig, FPQuantDtype, replace_quantize_with_fp_quant_linear

        others = ["q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "lm_head"]

        def library(model):
            layer_config = FPQuantConfig(pseudoquantization=True, forward_dtype=FPQuantDtype.MXFP4,
                                         forward_method="abs_max", hadamard_group_size=32,
                                         backward_dtype=FPQuantDtype.BF16, modules_to_not_convert=others)
            replace_quantize_with_fp_quant_linear(model, layer_config)

    def treat(model):
        if mode == "library":
            library(model)
            return
        config = SmashConfig(cache_dir=tempfile.mkdtemp(prefix="bench-undo-"))
        if case == "quanto 8-bit":
            config["quantizer"] = "quanto"
            config["quanto_weight_bits"] = 8
        elif case == "half":
            config["quantizer"] = "half"
        else:
            config["quantizer"] = "fp4"
            config["fp4_target_modules"] = {"include": FP4_TARGETS}
        smash(model, config)

    # The same path once on a small model first: imports, kernels and caches are in place before the measurement.
    treat(tiny_causal_lm(hidden_size=64, num_layers=1)[0])
    model, _ = tiny_causal_lm(hidden_size=width, num_layers=depth)
    model_bytes = sum(t.nbytes for t in {id(t): t for t in model.state_dict(keep_vars=True).values()}.values())
    _trim()
    base = _rss_kb("VmRSS")
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    treat(model)
    peak = _rss_kb("VmHWM") - base
    linear = sum(isinstance(m, torch.nn.Linear) for m in model.modules())
    return {"case": case, "mode": mode, "model": f"Llama {depth} x {width}", "model_mb": model_bytes / MB,
            "peak_mb": peak * 1024 / MB, "plain_linear_left": linear}


QUANTIZE_CASES = ["quanto", "torch_dynamic"]
QUANTIZE_MODES = ["library", "smash", "smash, spill a no-op", "smash, no undo"]


BIG_WIDTH, BIG_LAYERS = 2048, 7  # a 1 GB Llama (float32)


def quantize_times(rounds: int = 11, width: int = WIDTH, depth: int = LAYERS) -> list[dict]:
    """Wall time of the quantizing call on a fresh Llama (built before the clock starts, the configuration too):
    the library's own call against `smash` with the model undo, with its spill replaced by a no-op (the layers then
    stay in memory until the smash ends) and with the undo replaced by a no-op; modes alternated each round, median
    of `rounds`. Also the time to write the spilled bytes alone to an unnamed file in the same folder through the
    page cache, twice in a row: into fresh cache pages, and into the pages the first write's file just gave back
    (the faster case, the one the goal below is measured against)."""
    import statistics
    import tempfile
    import time
    import warnings

    import torch

    from tests.tiny_models import tiny_causal_lm
    from velka_pro import SmashConfig, _toolkit
    from velka_pro.smash import smash

    torch.set_num_threads(1)
    real_undo, real_spill = _toolkit.ModelUndo, _toolkit.spill
    folder = tempfile.mkdtemp(prefix="bench-undo-")

    def layers(model):
        head = model.get_output_embeddings()
        return [m for m in model.modules() if type(m) is torch.nn.Linear and m is not head]

    def library(case, model):
        if case == "quanto":
            quanto_library_call(model)
        else:
            from torch.ao.quantization import default_dynamic_qconfig, quantize_dynamic

            names = [n for n, m in model.named_modules() if type(m) is torch.nn.Linear and n and n != "lm_head"]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                quantize_dynamic(model, {n: default_dynamic_qconfig for n in names}, dtype=torch.qint8, inplace=True)

    def once(case, mode, model):
        config = SmashConfig(cache_dir=folder)
        config["quantizer"] = case
        if case == "quanto":
            config["quanto_weight_bits"] = 8
        _toolkit.ModelUndo = _NoUndo if mode == "smash, no undo" else real_undo
        _toolkit.spill = (lambda *objects: None) if mode == "smash, spill a no-op" else real_spill
        try:
            start = time.perf_counter()
            if mode == "library":
                library(case, model)
            else:
                smash(model, config)
            return time.perf_counter() - start
        finally:
            _toolkit.ModelUndo, _toolkit.spill = real_undo, real_spill

    def write_time(model):
        data = b"".join(bytes(p.detach().numpy().data.cast("B")) for m in layers(model) for p in m.parameters())
        seconds = []
        for _ in range(2):  # fresh cache pages, then the pages the first file gave back
            fd = os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600)
            try:
                start = time.perf_counter()
                done = 0
                while done < len(data):
                    done += os.pwrite(fd, memoryview(data)[done:], done)
                seconds.append(time.perf_counter() - start)
            finally:
                os.close(fd)
        return seconds, len(data)

    rows = []
    for case in QUANTIZE_CASES:
        for mode in QUANTIZE_MODES:  # imports and kernels in place before the clock
            once(case, mode, tiny_causal_lm(hidden_size=64, num_layers=1)[0])
        times = {mode: [] for mode in QUANTIZE_MODES}
        fresh, reused, spilled = [], [], 0
        for _ in range(rounds):
            for mode in QUANTIZE_MODES:
                times[mode].append(once(case, mode, tiny_causal_lm(hidden_size=width, num_layers=depth)[0]))
            seconds, spilled = write_time(tiny_causal_lm(hidden_size=width, num_layers=depth)[0])
            fresh.append(seconds[0])
            reused.append(seconds[1])
        row = {"case": case, "model": f"Llama {depth} x {width}", "rounds": rounds, "spilled_mb": spilled / MB,
               "write_fresh_s": statistics.median(fresh), "write_s": statistics.median(reused)}
        row.update({mode: statistics.median(values) for mode, values in times.items()})
        rows.append(row)
    return rows


def quanto_side_by_side(rounds: int = 20) -> dict:
    """The 73 MB Llama's "quanto" 8-bit call through `smash` against the library's own call, one torch thread,
    alternated, median of `rounds` (run it pinned: `taskset -c N`, where the undo's writer and reader threads share
    the one core with the smash). Also, per call, the CPU time of the calling thread and, per smash, that of the
    process's other threads (the spill file's writer and reader: the process's CPU time less the calling thread's)
    and the calling thread's context switches."""
    import statistics
    import time

    import torch

    from tests.tiny_models import tiny_causal_lm
    from velka_pro.smash import smash

    torch.set_num_threads(1)

    def switches():
        with open("/proc/thread-self/status") as status:
            fields = dict(line.split(":", 1) for line in status if "ctxt_switches" in line)
        return sum(int(value) for value in fields.values())

    def once(mode, model):
        config = quanto_config(os.environ.get("TMPDIR", "/tmp"))
        start, cpu, own, switched = time.perf_counter(), time.process_time(), time.thread_time(), switches()
        if mode == "library":
            quanto_library_call(model)
        else:
            smash(model, config)
        wall, mine = time.perf_counter() - start, time.thread_time() - own
        return wall, mine, (time.process_time() - cpu) - mine, switches() - switched

    for mode in ("library", "smash"):  # imports and kernels in place before the clock
        once(mode, tiny_causal_lm(hidden_size=64, num_layers=1)[0])
    times = {"library": [], "smash": []}
    own_cpu, others, switched = {"library": [], "smash": []}, [], []
    for _ in range(rounds):
        for mode in times:
            wall, mine, other, count = once(mode, tiny_causal_lm(hidden_size=WIDTH, num_layers=LAYERS)[0])
            times[mode].append(wall)
            own_cpu[mode].append(mine)
            if mode == "smash":
                others.append(other)
                switched.append(count)
    return {"rounds": rounds, "library_s": statistics.median(times["library"]),
            "smash_s": statistics.median(times["smash"]),
            "ratio": statistics.median(s / b for s, b in zip(times["smash"], times["library"])),
            "other_threads_cpu_ms": 1000 * statistics.median(others), "switches": statistics.median(switched),
            "own_cpu_ms": {mode: 1000 * statistics.median(values) for mode, values in own_cpu.items()},
            "cpu": cpu_description()["model"], "cores": len(os.sched_getaffinity(0))}


def per_operation(rounds: int = 15, n: int = 20000) -> dict:
    """What an open undo adds to an operation of its thread, in µs: an `abs` of 4 floats and an in-place `add_` on a
    tensor it does not record, bare and with an undo open over a small module, fastest of `rounds` of `n` calls,
    one torch thread, alternated."""
    import time

    import torch

    from velka_pro import _toolkit

    torch.set_num_threads(1)
    x = torch.ones(4)
    calls = {"abs": x.abs, "add_": lambda: x.add_(1.0)}

    def best_of(call):
        start = time.perf_counter()
        for _ in range(n):
            call()
        return (time.perf_counter() - start) / n * 1e6

    times = {(name, mode): [] for name in calls for mode in ("bare", "undo")}
    for _ in range(rounds):
        for name, call in calls.items():
            times[(name, "bare")].append(best_of(call))
            with _toolkit.ModelUndo(torch.nn.Linear(4, 4)):
                times[(name, "undo")].append(best_of(call))
    best = {key: min(values) for key, values in times.items()}
    return {name: {"bare_us": round(best[(name, "bare")], 3), "undo_us": round(best[(name, "undo")], 3),
                   "added_us": round(best[(name, "undo")] - best[(name, "bare")], 3)} for name in calls} | {
        "rounds": rounds, "calls": n, "cpu": cpu_description()["model"]}


def collector_beside_undo(save_s: float = 3.0, restore_mb: int = 512) -> dict:
    """A service thread that needs nothing of any undo makes cyclic garbage (a 100 kB payload in a cycle each, as fast
    as it can, with a 0.1 ms pause) while the main thread samples the collector every 2 ms, beside: another thread's
    export of a recorded 64 MiB weight saved to a slow disk (`_delay_spill_writes(save_s)`) with a second export of it
    waiting; the restore, on another thread, of a `restore_mb` model of 64 MiB layers spilled and let go (its
    read-back); and nothing, for as long. Reports the most of the service's cyclic objects alive at once and the
    share of samples that found the collector on."""
    import gc
    import tempfile
    import threading
    import time

    import torch

    from velka_pro import _toolkit

    torch.set_num_threads(1)
    alive = {"now": 0, "most": 0}

    class Cyclic:
        def __init__(self):
            self.me, self.payload = self, bytearray(100_000)
            alive["now"] += 1
            alive["most"] = max(alive["most"], alive["now"])

        def __del__(self):
            alive["now"] -= 1

    def service(stop):
        while not stop.is_set():
            Cyclic()
            time.sleep(0.0001)

    def measure(start_work):
        gc.collect()
        alive["now"] = alive["most"] = 0
        stop = threading.Event()
        thread = threading.Thread(target=service, args=(stop,))
        thread.start()
        busy = start_work()
        on = seen = 0
        began = time.perf_counter()
        while busy():
            on, seen = on + gc.isenabled(), seen + 1
            time.sleep(0.002)
        took = time.perf_counter() - began
        stop.set()
        thread.join()
        return {"seconds": round(took, 2), "most_alive": alive["most"], "collector_on": round(on / max(seen, 1), 3)}

    folder = tempfile.mkdtemp(prefix="bench-undo-")

    def slow_save():
        model = torch.nn.Sequential(torch.nn.Linear(4096, 4096, bias=False))
        opened, done = threading.Event(), threading.Event()

        def hold():
            undo = _toolkit.ModelUndo(model, spill_dir=folder)
            opened.set()
            done.wait()
            undo.release()

        threads = [threading.Thread(target=hold)]
        threads[0].start()
        opened.wait()
        previous = _toolkit._delay_spill_writes(save_s)
        exports = [threading.Thread(target=lambda: model[0].weight.detach().numpy()) for _ in range(2)]
        exports[0].start()
        time.sleep(0.05)
        exports[1].start()

        def busy():
            if exports[0].is_alive() or exports[1].is_alive():
                return True
            _toolkit._delay_spill_writes(previous)
            done.set()
            threads[0].join()
            return False
        return busy

    def restore():
        ready = threading.Event()

        def run():  # on a thread of its own: the undo is made, spilled and restored there
            layers = restore_mb // 64
            model = torch.nn.Sequential(*(torch.nn.Linear(4096, 4096, bias=False) for _ in range(layers)))
            undo = _toolkit.ModelUndo(model, spill_dir=folder)
            _toolkit.spill(*model)
            for index in range(layers):
                model[index] = torch.nn.Identity()
            _toolkit._await_spill_writes()
            torch.ones(1).add_(1.0)  # the written jobs taken back: the layers go
            ready.set()
            undo.restore()

        thread = threading.Thread(target=run)
        thread.start()
        ready.wait()
        return thread.is_alive

    def nothing(seconds):
        def start():
            until = time.perf_counter() + seconds
            return lambda: time.perf_counter() < until
        return start

    saved = measure(slow_save)
    restored = measure(restore)
    return {"slow save": saved, "alone, as long as the save": measure(nothing(saved["seconds"])),
            f"restore of {restore_mb} MiB": restored,
            "alone, as long as the restore": measure(nothing(restored["seconds"])),
            "cpu": cpu_description()["model"]}


def parse_race(rounds: int = 260) -> dict:
    """How often Python 3.11's parser state breaks between two threads ("SystemError: AST constructor recursion depth
    mismatch"): "quanto" 8-bit on the tiny language model, through `smash` and through the library's own call,
    alternated, each beside a monitor thread exporting every linear weight (quantized ones too) in a tight loop. A
    quantized weight's copy is rebuilt with `ast.literal_eval`, in the quantizing call and in the monitor's export
    alike; a GIL hand-over inside a parse is one way in. Counts the errors raised in the call and in the monitor."""
    import threading

    import torch

    from tests.tiny_models import tiny_causal_lm
    from velka_pro.smash import smash

    torch.set_num_threads(1)

    def treat(model):
        smash(model, quanto_config())

    counts = {mode: {"rounds": 0, "in_call": 0, "in_monitor": 0, "exports": 0} for mode in ("smash", "library")}
    for _ in range(rounds):
        for mode, call in (("smash", treat), ("library", quanto_library_call)):
            model, _ = tiny_causal_lm()
            stop, seen = threading.Event(), counts[mode]

            def monitor():
                while not stop.is_set():
                    # Looked up at each pass: the quantizer puts layers of its own in the model.
                    for layer in [m for m in model.modules() if isinstance(m, torch.nn.Linear)]:
                        try:
                            layer.weight.detach().numpy()
                            seen["exports"] += 1
                        except SystemError:
                            seen["in_monitor"] += 1
                        except Exception:  # noqa: BLE001, S110 - a quantized weight may refuse the export
                            pass

            thread = threading.Thread(target=monitor)
            thread.start()
            try:
                call(model)
            except SystemError:
                seen["in_call"] += 1
            finally:
                stop.set()
                thread.join(30)
            seen["rounds"] += 1
    return counts


def quantize_goal(row: dict, ratio: float) -> float:
    """The time a smash may take: `ratio` times the library's call, or the call plus 1.1 times the write alone."""
    return max(ratio * row["library"], row["library"] + 1.1 * row["write_s"])


def format_quantize(rows: list[dict], ratio: float = 1.2) -> str:
    """The table; "goal s" is `quantize_goal(row, ratio)` (1.2 at 73 MB, 1.3 at 1 GB)."""
    lines = [f"The quantizing call, {rows[0]['model'] if rows else ''} (float32), one torch thread, median of "
             f"alternated rounds, CPU: {cpu_description()['model']}",
             f"{'quantizer':<14} {'library s':>10} {'smash s':>8} {'ratio':>6} {'spill no-op s':>14} {'ratio':>6} "
             f"{'no undo s':>10} {'ratio':>6} {'spilled MB':>11} {'write s':>8} {'(fresh)':>8} {'goal s':>7} "
             f"{'within':>7}"]
    for row in rows:
        base, goal = row["library"], quantize_goal(row, ratio)
        lines.append(f"{row['case']:<14} {base:>10.3f} {row['smash']:>8.3f} {row['smash'] / base:>6.2f} "
                     f"{row['smash, spill a no-op']:>14.3f} {row['smash, spill a no-op'] / base:>6.2f} "
                     f"{row['smash, no undo']:>10.3f} {row['smash, no undo'] / base:>6.2f} "
                     f"{row['spilled_mb']:>11.1f} {row['write_s']:>8.3f} {row['write_fresh_s']:>8.3f} {goal:>7.3f} "
                     f"{'yes' if row['smash'] <= goal else 'no':>7}")
    return "\n".join(lines)


def training_cost(rounds: int = 5) -> dict:
    """Wall time of one text recovery (`text_to_text_inplace_revo`, one epoch) through `smash`, with the model undo
    and with the undo replaced by one that does nothing, rounds alternated, best of each."""
    import copy
    import tempfile
    import time

    import torch

    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm
    from velka_pro import SmashConfig, _toolkit
    from velka_pro.smash import smash

    torch.set_num_threads(1)
    pristine, tokenizer = tiny_causal_lm(hidden_size=128, num_layers=4)
    data = tuple(hf_text_dataset(n, seed) for seed, n in enumerate((96, 4, 4)))
    name = "text_to_text_inplace_revo"

    def config():
        c = SmashConfig(batch_size=4, cache_dir=tempfile.mkdtemp(prefix="bench-undo-"))
        c["recoverer"] = name
        for key, value in {"optimizer": "AdamW", "training_batch_size": 4, "num_epochs": 1.0,
                           "learning_rate": 1e-4}.items():
            c[f"{name}_{key}"] = value
        c.add_tokenizer(tokenizer)
        c.add_data(data, collate_fn="text_generation_collate")
        return c

    real = _toolkit.ModelUndo
    times = {"model undo": [], "no undo": []}
    smash(copy.deepcopy(pristine), config())  # warm-up
    for _ in range(rounds):
        for kind in times:
            _toolkit.ModelUndo = real if kind == "model undo" else _NoUndo
            model = copy.deepcopy(pristine)
            start = time.perf_counter()
            smash(model, config())
            times[kind].append(time.perf_counter() - start)
    _toolkit.ModelUndo = real
    best = {kind: min(values) for kind, values in times.items()}
    return {"recoverer": name, "model": "Llama 4 x 128", "undo_s": best["model undo"], "plain_s": best["no undo"],
            "ratio": best["model undo"] / best["no undo"], "rounds": rounds}


def record_cost(rounds: int = 7) -> dict:
    """Wall time of recording the Llama (a `ModelUndo` made and released), of recording it in shared memory (every
    storage's checksum taken then), and of entering `Untracked` given nothing (every storage's checksum taken) against
    a successful "quanto" 8-bit smash of it, alternated, best of `rounds` each, one torch thread."""
    import copy
    import tempfile
    import time

    import torch

    from tests.tiny_models import tiny_causal_lm
    from velka_pro import _toolkit
    from velka_pro.smash import smash

    torch.set_num_threads(1)
    pristine, _ = tiny_causal_lm(hidden_size=WIDTH, num_layers=LAYERS)
    shared = copy.deepcopy(pristine).share_memory()

    def quanto(model):
        smash(model, quanto_config(tempfile.mkdtemp(prefix="bench-undo-")))

    def untracked(model):
        undo = _toolkit.ModelUndo(model)
        start = time.perf_counter()
        with undo, _toolkit.Untracked():
            elapsed = time.perf_counter() - start
        return elapsed

    quanto(tiny_causal_lm(hidden_size=64, num_layers=1)[0])  # imports and kernels in place
    times = {"record": [], "record_shared": [], "untracked": [], "smash": []}
    for _ in range(rounds):
        model = copy.deepcopy(pristine)
        start = time.perf_counter()
        _toolkit.ModelUndo(model).release()
        times["record"].append(time.perf_counter() - start)
        start = time.perf_counter()
        _toolkit.ModelUndo(shared).release()
        times["record_shared"].append(time.perf_counter() - start)
        times["untracked"].append(untracked(model))
        start = time.perf_counter()
        quanto(model)
        times["smash"].append(time.perf_counter() - start)
    best = {kind: min(values) for kind, values in times.items()}
    return {"model": f"Llama {LAYERS} x {WIDTH}", "cpu": cpu_description()["model"],
            "model_mb": sum(t.untyped_storage().nbytes() for t in pristine.state_dict().values()) / MB,
            "record_s": best["record"], "record_shared_s": best["record_shared"], "untracked_s": best["untracked"],
            "smash_s": best["smash"], "ratio": best["record"] / best["smash"],
            "shared_ratio": best["record_shared"] / best["smash"], "rounds": rounds}


def signal_costs(rounds: int = 15, n: int = 2000) -> dict:
    """What the interrupt machinery costs, in µs, best of `rounds` of `n` each, one torch thread, a service's Python
    handlers set (SIGTERM, SIGUSR1): the hold of the other signals (an `InterruptGuard(defer=True, hold_others=True)`
    block less an `InterruptGuard(defer=True)` one; a smash holds twice, while the record is made and while it is
    ended), a whole `UndoBlock` over a small module, and an SGD step of a 64 x 64 linear layer outside any training
    with the process-wide step check in torch's table and with it taken out, and inside `TrainingSteps` (a project
    training's step, checked). A toolkit without the process-wide check (before it) reports the steps as None."""
    import signal
    import time

    import torch

    from velka_pro import _toolkit

    torch.set_num_threads(1)
    previous = {signum: signal.signal(signum, lambda signum, frame: None) for signum in (signal.SIGTERM, signal.SIGUSR1)}

    def best(body, count=n):
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(count):
                body()
            times.append((time.perf_counter() - start) / count * 1e6)
        return min(times)

    def guard(hold):
        with _toolkit.InterruptGuard(defer=True, hold_others=hold):
            pass

    def block():
        with _toolkit.UndoBlock(module):
            pass

    module = torch.nn.Linear(4, 4)
    layer = torch.nn.Linear(64, 64)
    optimizer = torch.optim.SGD(layer.parameters(), lr=1e-3)
    layer(torch.ones(1, 64)).sum().backward()
    try:
        held, plain = best(lambda: guard(True)), best(lambda: guard(False))
        result = {"hold_us": held - plain, "guard_us": plain, "undo_block_us": best(block, n // 4),
                  "step_us": None, "step_without_check_us": None, "step_in_training_us": None}
        if hasattr(_toolkit, "_step_check"):
            steps = {"step_us": [], "step_without_check_us": [], "step_in_training_us": []}
            for _ in range(3):  # interleaved
                steps["step_us"].append(best(optimizer.step))
                _toolkit._step_check.remove()
                steps["step_without_check_us"].append(best(optimizer.step))
                with _toolkit.TrainingSteps():  # registers the check again
                    steps["step_in_training_us"].append(best(optimizer.step))
            result.update({key: min(values) for key, values in steps.items()})
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return {key: round(value, 3) if value is not None else None for key, value in result.items()}


def checksum_speed(rounds: int = 15, sizes=(2**16, 2**20, 73 * MB, 2**30)) -> list[dict]:
    """Throughput of the undo's checksum against the wrapping lane sums it replaced (and its portable loop, what a
    CPU without AVX-512 runs), side by side on the same bytes: benchmarks/checksum_speed.cpp built with the
    extension's compiler flags, rounds interleaved and alternated, fastest of each."""
    import shutil
    import tempfile

    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    with tempfile.TemporaryDirectory(prefix="bench-checksum-") as folder:
        binary = pathlib.Path(folder) / "checksum_speed"
        subprocess.run([compiler, "-O3", "-DNDEBUG", "-std=gnu++17", "-I", str(ROOT / "velka_pro" / "_toolkit_undo"),
                        str(ROOT / "benchmarks" / "checksum_speed.cpp"), "-o", str(binary)], check=True)
        out = subprocess.run([str(binary), str(rounds), *map(str, sizes)], capture_output=True, text=True,
                             check=True)
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
    if not all(row["same"] for row in rows):
        raise RuntimeError("the checksum's vector lanes and its portable loop disagree")
    return rows


def format_checksum(rows: list[dict]) -> str:
    lines = [f"Checksum throughput, GB/s (fastest of {rows[0]['rounds']} interleaved rounds), "
             f"CPU: {cpu_description()['model']}, AVX-512 lanes: {'yes' if rows[0]['wide'] else 'no'}",
             f"{'bytes':>12} {'lane sums (old)':>16} {'checksum':>9} {'portable loop':>14} {'checksum / old time':>20}"]
    for row in rows:
        n = row["bytes"]
        lines.append(f"{n:>12} {n / row['lane_sums_s'] / 1e9:>16.1f} {n / row['checksum_s'] / 1e9:>9.1f} "
                     f"{n / row['portable_s'] / 1e9:>14.1f} {row['checksum_s'] / row['lane_sums_s']:>20.2f}")
    return "\n".join(lines)


def _success_child(case: str, mode: str, width: int = WIDTH, depth: int = LAYERS) -> dict:
    env = dict(os.environ, PYTHONPATH=str(ROOT), **MALLOC_ENV)
    out = subprocess.run([sys.executable, __file__, "--success", case, mode, str(width), str(depth)],
                         capture_output=True, text=True, env=env, check=True, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def success_costs(rounds: int = 3) -> list[dict]:
    """Peak memory of a smash that succeeds against the library's own call, fresh process each, alternated, lowest
    peak of each kept."""
    return _lowest_peaks(_success_child, SUCCESS_CASES, SUCCESS_MODES, rounds)


def half_peaks(rounds: int = 5, width: int = WIDTH, depth: int = LAYERS, case: str = "half") -> list[dict]:
    """One row of the success table alone (`model.half()` against "half" through `smash` and with the undo a no-op,
    or the same for `case`), on a Llama of the given size: fresh process each, alternated, lowest peak of `rounds`.
    The spill writer writes the float32 weights while the cast runs; the cast waits for it rather than leave more of
    them in memory."""
    return _lowest_peaks(lambda case, mode: _success_child(case, mode, width, depth), [case], SUCCESS_MODES, rounds)


def format_half(rows: list[dict]) -> str:
    by = {row["mode"]: row for row in rows}
    library, smashed, bare = by["library"], by["smash"], by["smash, no undo"]
    case = library["case"]
    call = "model.half()" if case == "half" else "library's call"
    ratio = smashed["peak_mb"] / library["peak_mb"] if library["peak_mb"] > 0 else float("nan")
    return "\n".join([
        f'"{case}", {library["model"]} ({library["model_mb"]:.0f} MB, float32): peak above the float model, lowest '
        f"of fresh processes, CPU: {cpu_description()['model']}",
        f"  {call} {library['peak_mb']:.2f} MB, smash {smashed['peak_mb']:.2f} MB "
        f"(+{smashed['peak_mb'] - library['peak_mb']:.2f} MB, {ratio:.2f}x), smash with the undo a no-op "
        f"{bare['peak_mb']:.2f} MB"])


# ---------------------------------------------------------------------------------------------------------------
# Many small weights: the spill packs records below 64 KiB together.

SMALL_LAYERS = 10_000  # Linear(16, 16): 20,000 tensors, 10.4 MB


def _spill_file_bytes(folder: str) -> int:
    """The size of the files under `folder` this process holds open (the spill file has no name there)."""
    total = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(folder + "/"):
                total += os.fstat(int(fd)).st_size
        except OSError:
            pass
    return total


def small_weights(rounds: int = 7) -> dict:
    """A "half" smash of 10,000 `Linear(16, 16)` layers with the spill and with the spill a no-op: the smash's wall
    time, and the restore of one that fails right after `_apply` (from the failure to the smash's end); the spill
    file's size at the failure. One torch thread, modes alternated, median of `rounds`."""
    import gc
    import statistics
    import tempfile
    import time

    import torch

    from velka.algorithms.quantizers import HalfQuantizer
    from velka_pro import SmashConfig, _toolkit
    from velka_pro.smash import smash

    class Fault(Exception):
        pass

    torch.set_num_threads(1)
    real_spill, real_apply = _toolkit.spill, HalfQuantizer._apply
    folder = tempfile.mkdtemp(prefix="bench-undo-")
    seen = {}

    def failing(self, model, config):
        real_apply(self, model, config)
        seen["file"] = _spill_file_bytes(folder)
        seen["fault"] = time.perf_counter()
        raise Fault

    def once(mode, fails):
        torch.manual_seed(0)
        model = torch.nn.Sequential(*(torch.nn.Linear(16, 16) for _ in range(SMALL_LAYERS)))
        config = SmashConfig(cache_dir=folder)
        config["quantizer"] = "half"
        _toolkit.spill = real_spill if mode == "spill" else (lambda *objects: None)
        HalfQuantizer._apply = failing if fails else real_apply
        gc.collect()  # what the runs before left behind is not collected on this one's clock
        try:
            start = time.perf_counter()
            try:
                smash(model, config)
            except Fault:
                return time.perf_counter() - seen["fault"], seen["file"]
            return time.perf_counter() - start, 0
        finally:
            _toolkit.spill, HalfQuantizer._apply = real_spill, real_apply

    modes = ["spill", "spill a no-op"]
    for mode in modes:  # imports and kernels in place
        once(mode, False)
    times = {(mode, fails): [] for mode in modes for fails in (False, True)}
    files = []
    for index in range(rounds):
        for mode in modes if index % 2 == 0 else modes[::-1]:
            for fails in (False, True):
                seconds, file_bytes = once(mode, fails)
                times[(mode, fails)].append(seconds)
                if fails and mode == "spill":
                    files.append(file_bytes)
    med = {key: statistics.median(values) for key, values in times.items()}
    spilled = SMALL_LAYERS * (16 * 16 + 16) * 4
    return {"layers": SMALL_LAYERS, "rounds": rounds, "spilled_mb": spilled / MB, "file_mb": max(files) / MB,
            "smash_s": med[("spill", False)], "smash_no_spill_s": med[("spill a no-op", False)],
            "restore_s": med[("spill", True)], "restore_no_spill_s": med[("spill a no-op", True)]}


def format_small(row: dict) -> str:
    return "\n".join([
        f"\"half\" of {row['layers']} Linear(16, 16) ({row['spilled_mb']:.1f} MB), one torch thread, median of "
        f"{row['rounds']} alternated rounds, CPU: {cpu_description()['model']}",
        f"  spill file {row['file_mb']:.1f} MB ({row['file_mb'] / row['spilled_mb']:.2f}x the spilled bytes)",
        f"  smash {row['smash_s']:.3f} s, with the spill a no-op {row['smash_no_spill_s']:.3f} s "
        f"({row['smash_s'] / row['smash_no_spill_s']:.2f}x)",
        f"  failed smash's restore {row['restore_s']:.3f} s, with the spill a no-op {row['restore_no_spill_s']:.3f} s "
        f"({row['restore_s'] / row['restore_no_spill_s']:.2f}x)"])


def format_success(rows: list[dict], training: dict) -> str:
    lines = [f"A smash that succeeds: peak above the float model, Llama {LAYERS} x {WIDTH} (float32), "
             f"CPU: {cpu_description()['model']}",
             f"{'case':<14} {'model MB':>9} {'library MB':>11} {'smash MB':>9} {'no undo MB':>11} "
             f"{'smash / library':>16} {'smash - library MB':>19}"]
    by = {(row["case"], row["mode"]): row for row in rows}
    for case in SUCCESS_CASES:
        library, smashed, bare = by[(case, "library")], by[(case, "smash")], by[(case, "smash, no undo")]
        ratio = smashed["peak_mb"] / library["peak_mb"] if library["peak_mb"] > 0 else float("nan")
        lines.append(f"{case:<14} {library['model_mb']:>9.1f} {library['peak_mb']:>11.1f} {smashed['peak_mb']:>9.1f} "
                     f"{bare['peak_mb']:>11.1f} {ratio:>16.2f} {smashed['peak_mb'] - library['peak_mb']:>19.1f}")
    lines.append(f"Recovery ({training['recoverer']}, {training['model']}, one epoch) through smash: "
                 f"{training['undo_s']:.2f} s with the model undo, {training['plain_s']:.2f} s with none "
                 f"({training['ratio']:.3f}x; best of {training['rounds']} alternated rounds)")
    return "\n".join(lines)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--case"]:
        print(json.dumps(_case(sys.argv[2], sys.argv[3])))
    elif sys.argv[1:2] == ["--quantize"]:
        print(format_quantize(quantize_times()))
    elif sys.argv[1:2] == ["--quantize-1gb"]:
        print(format_quantize(quantize_times(rounds=3, width=BIG_WIDTH, depth=BIG_LAYERS), ratio=1.3))
    elif sys.argv[1:2] == ["--success"]:
        print(json.dumps(_success_case(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:6]))))
    elif sys.argv[1:2] == ["--half"]:
        print(format_half(half_peaks()))
    elif sys.argv[1:2] == ["--half-1gb"]:
        print(format_half(half_peaks(width=BIG_WIDTH, depth=BIG_LAYERS)))
    elif sys.argv[1:2] == ["--quanto-peak-1gb"]:
        print(format_half(half_peaks(rounds=3, width=BIG_WIDTH, depth=BIG_LAYERS, case="quanto 8-bit")))
    elif sys.argv[1:2] == ["--small-weights"]:
        print(format_small(small_weights()))
    elif sys.argv[1:2] == ["--record"]:
        print(json.dumps(record_cost()))
    elif sys.argv[1:2] == ["--signals"]:
        print(json.dumps(signal_costs()))
    elif sys.argv[1:2] == ["--checksum"]:
        print(format_checksum(checksum_speed()))
    elif sys.argv[1:2] == ["--parse-race"]:
        print(json.dumps(parse_race(*map(int, sys.argv[2:3]))))
    elif sys.argv[1:2] == ["--per-op"]:
        print(json.dumps(per_operation()))
    elif sys.argv[1:2] == ["--collector"]:
        print(json.dumps(collector_beside_undo()))
    elif sys.argv[1:2] == ["--quanto-side-by-side"]:
        print(json.dumps(quanto_side_by_side(*map(int, sys.argv[2:3]))))
    else:
        run()
