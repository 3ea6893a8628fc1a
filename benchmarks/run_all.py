"""Runs every benchmark in one process and prints their tables (JSON lands in benchmarks/results/)."""

from __future__ import annotations

import sys

from benchmarks import (
    bench_agent,
    bench_caching,
    bench_distillation,
    bench_import,
    bench_preparation_room,
    bench_quantization,
    bench_quick_pick,
    bench_recoverers,
    bench_recovery,
    bench_resampling,
    bench_resampling_families,
    bench_ring,
    bench_smash_undo,
    bench_toolkit,
    bench_transforms,
    quality,
)


def main() -> None:
    quick = "--quick" in sys.argv
    print("=== import ===")
    bench_import.run()
    print("\n=== toolkit ===")
    print(bench_toolkit.format_table(bench_toolkit.run()))
    print("\n=== a failed smash: peak memory of the undo ===")
    bench_smash_undo.run(quick=quick)
    print("\n=== caching ===")
    bench_caching.run(quick=quick)
    print("\n=== resampling ===")
    bench_resampling.run(quick=quick)
    print(f"\nSpeed / quality plot: {quality.plot_results()}")
    print("\n=== optimisation agent ===")
    bench_agent.run()
    print("\n=== quick pick's recommendations ===")
    bench_quick_pick.run()
    print("\n=== ring attention ===")
    bench_ring.run(quick=quick)
    print("\n=== recovery ===")
    bench_recovery.run()
    print("\n=== recovery: the room named for the preparation of a text training set, against its peak ===")
    bench_preparation_room.run(quick=quick)
    print("\n=== resampling: Qwen image, HiDream, Wan, HunyuanVideo ===")
    bench_resampling_families.run(quick=quick)
    print("\n=== prompt pruning, image refinement, ZipAR ===")
    bench_transforms.run(quick=quick)
    print("\n=== recoverers after compression ===")
    bench_recoverers.run(quick=quick)
    print("\n=== quantization ===")
    bench_quantization.run(quick=quick)
    print("\n=== distillation ===")
    bench_distillation.run()


if __name__ == "__main__":
    main()
