"""Call overhead of the C++ toolkit: generated methods and installed hooks, side by side with plain Python.

Rows (nanoseconds per call, median over several timed runs, each of many calls):
  - a toolkit method (`Adder.add`: exact-int check driven by the declared `value: int`, add one) vs a pure-Python
    method doing the same work, the same method with the check written in its body, and the same body as a plain
    pybind11 function for reference;
  - a cheap torch-free method, and a tiny torch Linear called as a module: plain, with a toolkit hook that passes
    the call through, and with a pure-Python instance-attribute wrapper doing the same;
  - a torch-free callable object: plain, and with a toolkit hook on `__call__` reached by `obj(...)`.
Cases are timed in turns (one run of each case per round), so drift of the machine spreads over all of them.

Run `python benchmarks/bench_toolkit.py`; `run()` returns the rows and writes benchmarks/results/toolkit.json.
"""

from __future__ import annotations

import functools
import json
import pathlib
import platform
import statistics
import sys
import timeit

import torch

from tests.core import toolkit_probe as probe
from velka_pro import _toolkit

RESULTS = pathlib.Path(__file__).resolve().parent / "results" / "toolkit.json"


class PyAdder:
    """The pure-Python equal of the probe's `Adder`."""

    def add(self, value: int) -> int:
        if type(value) is not int:
            raise TypeError(f"The parameter `value` must be of type int, not {type(value).__name__}.")
        return value + 1


class Scaler:
    """A torch-free object with a cheap method, callable too."""

    def __init__(self, k: float = 2.0):
        self.k = k

    def step(self, x: float) -> float:
        return x * self.k

    def __call__(self, x: float) -> float:
        return x * self.k


def _python_wrapper(obj, name: str) -> None:
    """Pure-Python pass-through as an instance attribute, as hook libraries install one."""
    original = getattr(obj, name)

    @functools.wraps(original)
    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    setattr(obj, name, wrapper)


def _linear() -> torch.nn.Linear:
    torch.manual_seed(0)
    return torch.nn.Linear(8, 8)


def run(repeat: int = 9, scale: float = 1.0, write: bool = True) -> list[dict]:
    """Times every case; returns one row per case: name, group, ns per call, baseline name, ratio to it."""
    torch.set_num_threads(1)
    x = torch.randn(2, 8)

    plain_module, toolkit_module, python_module = _linear(), _linear(), _linear()
    # The hooked objects keep their relays, as models keep their helpers.
    toolkit_module.relay = probe.Relay()
    toolkit_module.relay.enable(toolkit_module)
    _python_wrapper(python_module, "forward")
    with torch.no_grad():
        assert torch.equal(toolkit_module(x), plain_module(x)) and torch.equal(python_module(x), plain_module(x))

    plain, toolkit_step, python_step, toolkit_call = Scaler(), Scaler(), Scaler(), Scaler()
    toolkit_step.relay, toolkit_call.relay = probe.Relay(), probe.Relay()
    toolkit_step.relay.enable(toolkit_step, "step")
    _python_wrapper(python_step, "step")
    toolkit_call.relay.enable(toolkit_call, "__call__")
    assert toolkit_step.step(3.0) == python_step.step(3.0) == toolkit_call(3.0) == plain(3.0) == 6.0
    for target, name in ((toolkit_module, "forward"), (toolkit_step, "step"), (toolkit_call, "__call__")):
        assert [record.owner for record in _toolkit.hook_chain(target, name)] == [target.relay]

    env = {
        "py_adder": PyAdder(), "adder": probe.Adder(), "add_plain": probe.add_plain,
        "plain_module": plain_module, "toolkit_module": toolkit_module, "python_module": python_module,
        "plain": plain, "toolkit_step": toolkit_step, "python_step": python_step, "toolkit_call": toolkit_call,
        "x": x,
    }
    n_fast, n_module = int(100_000 * scale), int(10_000 * scale)
    cases = [
        # name, group, statement, calls per timed run, baseline name
        ("python method", "method", "py_adder.add(1)", n_fast, "python method"),
        ("toolkit method", "method", "adder.add(1)", n_fast, "python method"),
        ("toolkit, check in body", "method", "adder.add_checked_in_body(1)", n_fast, "python method"),
        ("pybind11 function", "method", "add_plain(1)", n_fast, "python method"),
        ("plain method", "hooked method", "plain.step(3.0)", n_fast, "plain method"),
        ("toolkit hook", "hooked method", "toolkit_step.step(3.0)", n_fast, "plain method"),
        ("python wrapper", "hooked method", "python_step.step(3.0)", n_fast, "plain method"),
        ("plain forward", "torch Linear(8, 8)", "plain_module(x)", n_module, "plain forward"),
        ("toolkit hook on forward", "torch Linear(8, 8)", "toolkit_module(x)", n_module, "plain forward"),
        ("python wrapper on forward", "torch Linear(8, 8)", "python_module(x)", n_module, "plain forward"),
        ("plain obj(...)", "callable object", "plain(3.0)", n_fast, "plain obj(...)"),
        ("toolkit hook on __call__", "callable object", "toolkit_call(3.0)", n_fast, "plain obj(...)"),
    ]
    timers = {name: (timeit.Timer(stmt, globals=env), number) for name, _, stmt, number, _ in cases}
    samples: dict[str, list[float]] = {name: [] for name in timers}
    with torch.no_grad():
        for timer, number in timers.values():
            timer.timeit(max(1, number // 10))  # warm up
        for _ in range(repeat):
            for name, (timer, number) in timers.items():
                samples[name].append(timer.timeit(number) / number * 1e9)
    times = {name: statistics.median(values) for name, values in samples.items()}

    rows = [
        {
            "case": name,
            "group": group,
            "ns_per_call": round(times[name], 1),
            "baseline": baseline,
            "ratio": round(times[name] / times[baseline], 3),
            "extra_ns": round(times[name] - times[baseline], 1),
        }
        for name, group, _, _, baseline in cases
    ]
    if write:
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        payload = {
            "benchmark": "toolkit call overhead",
            "python": sys.version.split()[0],
            "torch": torch.__version__,
            "machine": platform.machine(),
            "repeat": repeat,
            "rows": rows,
        }
        RESULTS.write_text(json.dumps(payload, indent=2) + "\n")
    return rows


def format_table(rows: list[dict]) -> str:
    head = f"{'group / case':<28}{'ns/call':>11}{'ratio':>9}{'extra ns':>11}  baseline"
    lines = [head, "-" * len(head)]
    group = None
    for row in rows:
        if row["group"] != group:
            lines.append(row["group"])
        group = row["group"]
        lines.append(f"  {row['case']:<26}{row['ns_per_call']:>11.1f}{row['ratio']:>8.2f}x{row['extra_ns']:>11.1f}  "
                     f"{row['baseline']}")
    return "\n".join(lines)


if __name__ == "__main__":
    print(format_table(run()))
    print(f"\nwritten to {RESULTS}")
