"""Wall-time measurement shared by the benchmarks and the demo, and the CPU it ran on.

Every round runs every call once, so that drifting machine load falls on all calls alike; with `alternate`, every
other round runs them in reverse order, so that no call always runs first (or right after the same neighbour). A
call's first run (imports, allocator and kernel warm-up) is the caller's to make before timing.
"""

from __future__ import annotations

import functools
import pathlib
import time
from collections.abc import Callable, Sequence


def interleaved_rounds(calls: Sequence[Callable[[], object]], rounds: int, alternate: bool = False) -> list[list[float]]:
    """The wall times in seconds of `rounds` interleaved rounds: one list of `rounds` samples per call. With
    `alternate`, the odd rounds run the calls in reverse order."""
    samples = [[] for _ in calls]
    pairs = list(zip(calls, samples))
    for round_ in range(rounds):
        for call, times in reversed(pairs) if alternate and round_ % 2 else pairs:
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    return samples


def fastest_of_rounds(calls: Sequence[Callable[[], object]], rounds: int, alternate: bool = False) -> list[float]:
    """Each call's fastest run in `rounds` interleaved rounds: on a shared machine, the run least disturbed by other
    jobs."""
    if rounds < 1:
        raise ValueError(f"rounds must be at least 1, got {rounds}")
    return [min(times) for times in interleaved_rounds(calls, rounds, alternate)]


def fastest_passes(models: Sequence, jobs: Sequence[Callable[[object], object]], rounds: int,
                   alternate: bool = False) -> list[float]:
    """The wall time of one pass per model, a pass running every job once on it (`job(model)`, e.g. one generation
    each): the sum of its jobs' fastest runs in `rounds` interleaved rounds (`alternate` as in
    `interleaved_rounds`)."""
    if not jobs:
        raise ValueError("a pass needs at least one job")
    best = fastest_of_rounds([functools.partial(job, model) for model in models for job in jobs], rounds, alternate)
    return [sum(best[i:i + len(jobs)]) for i in range(0, len(best), len(jobs))]


# Instruction set extensions that decide which matmul kernels torch picks on x86 (bfloat16, int8 dot products, tiles).
KERNEL_EXTENSIONS = ("avx2", "fma", "avx512f", "avx512bw", "avx512_vnni", "avx512_bf16", "avx512_fp16",
                     "avx_vnni", "amx_tile", "amx_bf16", "amx_int8")


def cpu_description(cpuinfo: str | None = None) -> dict:
    """The CPU's model name and which of KERNEL_EXTENSIONS its first core reports (from /proc/cpuinfo)."""
    if cpuinfo is None:
        try:
            cpuinfo = pathlib.Path("/proc/cpuinfo").read_text()
        except OSError:
            cpuinfo = ""
    fields = {}
    for line in cpuinfo.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip() not in fields:
            fields[key.strip()] = value.strip()
    flags = set(fields.get("flags", "").split())
    return {"model": fields.get("model name", "unknown CPU"),
            "extensions": [name for name in KERNEL_EXTENSIONS if name in flags]}
