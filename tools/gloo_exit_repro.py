"""torch alone: a gloo process group that outlives `destroy_process_group` can abort the process at exit.

No code of this repository runs here. Each run starts two gloo processes that exchange one tensor, destroy the
process group and exit; process 1 waits a moment at exit (as a process with more left to free does), so process 0
shuts down first, while its peer's group is still connected. Two ways to import `torch.distributed.nn.functional`:

- "pinned": imported after `init_process_group` (torch imports it so, with torch._dynamo, at the first functional
  collective). Its collectives take `group=group.WORLD` as a default argument, evaluated on import: the default
  group, with its gloo worker and socket threads, lives on past `destroy_process_group` and is torn down inside
  interpreter shutdown. Now and then a process then dies by signal 6 after its work is done, printing "terminate
  called without an active exception".
- "released": imported before the group exists; the group goes with `destroy_process_group`.

    python tools/gloo_exit_repro.py --runs 40            # both kinds, 40 runs each, one pair at a time

Prints per kind: whether gloo threads outlived `destroy_process_group` (in every run) and the exit codes seen.
"""

from __future__ import annotations

import argparse
import atexit
import collections
import datetime
import os
import pathlib
import subprocess
import sys
import tempfile
import time


def gloo_threads() -> list[str]:
    """The names of this process's gloo threads (its process groups' workers and socket loop)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            names.append(pathlib.Path(f"/proc/self/task/{task}/comm").read_text().strip())
        except OSError:
            pass
    return sorted(name for name in names if "gloo" in name)


def worker(rank: int, folder: str, kind: str, delay: float) -> None:
    import torch
    import torch.distributed as dist

    if kind == "released":
        import torch.distributed.nn.functional  # noqa: F401 - its defaults see no group
    dist.init_process_group("gloo", init_method=f"file://{folder}/rendezvous", rank=rank, world_size=2,
                            timeout=datetime.timedelta(seconds=60))
    if kind == "pinned":
        import torch.distributed.nn.functional  # noqa: F401 - its defaults keep the default group
    total = torch.ones(4)
    dist.all_reduce(total)
    dist.barrier()
    dist.destroy_process_group()
    print(f"gloo threads after destroy_process_group: {gloo_threads()}", flush=True)
    if rank == 1:
        atexit.register(time.sleep, delay)


def _run(kind: str, delay: float) -> tuple[list[int], bool, bool]:
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")
    with tempfile.TemporaryDirectory(prefix="gloo_exit_") as folder:
        procs = [subprocess.Popen([sys.executable, __file__, "--worker", str(rank), folder, kind, str(delay)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for rank in range(2)]
        outs = [proc.communicate(timeout=180)[0] for proc in procs]
    threads_alive = any("gloo threads after destroy_process_group: []" not in out for out in outs)
    terminate = any("terminate called without an active exception" in out for out in outs)
    return [proc.returncode for proc in procs], threads_alive, terminate


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--kinds", default="pinned,released")
    parser.add_argument("--delays", default="0.5,0.05", help="seconds process 1 waits at exit, run after run")
    args = parser.parse_args()
    import torch

    print(f"torch {torch.__version__}, Python {sys.version.split()[0]}")
    for kind in args.kinds.split(","):
        codes = collections.Counter()
        alive = terminated = 0
        delays = [float(delay) for delay in args.delays.split(",")]
        for run in range(args.runs):
            rcs, threads_alive, terminate = _run(kind, delays[run % len(delays)])
            codes[tuple(rcs)] += 1
            alive += threads_alive
            terminated += terminate
        print(f"{kind}: {args.runs} runs; gloo threads alive after destroy_process_group in {alive}; "
              f"'terminate called' in {terminated}; exit codes (rank 0, rank 1): {dict(codes)}")


if __name__ == "__main__":
    main()
