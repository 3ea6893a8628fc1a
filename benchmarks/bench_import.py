"""What importing the package costs, side by side with importing its main dependencies.

Each case runs in a fresh interpreter (`python -c ...`), interleaved over several rounds; the fastest of each is kept
(on a shared machine, the run least disturbed). Rows:
  - `import torch, diffusers, transformers`: the libraries every user of the package imports anyway;
  - `import velka_pro`: the package alone (the algorithm registry knows every algorithm's name and group, and imports
    an algorithm's module, and the libraries it needs, only when the algorithm is first asked for);
  - both, as a user script starts;
  - a configuration selecting the cacher "auto" (what `smash` then imports), and one reading the whole registry
    (`VELKA_PRO_ALGORITHMS`, what the agent's sweep imports).
The ratio of each row to the first is printed; JSON lands in benchmarks/results/import.json.

Run `python benchmarks/bench_import.py [--rounds N]`.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

from benchmarks.timing import cpu_description, fastest_of_rounds

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "results" / "import.json"

CASES = {
    "import torch, diffusers, transformers": "import torch, diffusers, transformers",
    "import velka_pro": "import velka_pro",
    "import torch, diffusers, transformers, velka_pro": "import torch, diffusers, transformers, velka_pro",
    'velka_pro + SmashConfig({"cacher": "auto"})': (
        "import torch, diffusers, transformers, velka_pro; velka_pro.SmashConfig({'cacher': 'auto'})"),
    "velka_pro + VELKA_PRO_ALGORITHMS (every algorithm)": (
        "import torch, diffusers, transformers, velka_pro.algorithms as a; a.VELKA_PRO_ALGORITHMS"),
}


def _runner(code: str):
    def run() -> None:
        subprocess.run([sys.executable, "-c", code], cwd=ROOT, check=True, capture_output=True)

    return run


def run(rounds: int = 7) -> dict:
    calls = [_runner(code) for code in CASES.values()]
    for call in calls:  # warm the file cache before timing
        call()
    best = fastest_of_rounds(calls, rounds)
    rows = [{"case": case, "seconds": seconds, "ratio": seconds / best[0]} for case, seconds in zip(CASES, best)]
    result = {"cpu": cpu_description()["model"], "rounds": rounds, "rows": rows}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps(result, indent=2))
    print(f"Import cost ({result['cpu']}; fastest of {rounds} interleaved rounds, each a fresh interpreter)")
    print(f"{'case':<55} {'s':>6} {'ratio':>6}")
    for row in rows:
        print(f"{row['case']:<55} {row['seconds']:6.2f} {row['ratio']:6.2f}")
    return result


if __name__ == "__main__":
    run(int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 7)
