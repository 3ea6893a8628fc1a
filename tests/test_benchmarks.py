"""`make bench` runs every benchmark: each module under benchmarks/ is reached from run_all, and every name
run_all's `main` reads exists (a missing import only shows at the end of a long run otherwise); the int4 table compares
every path against float32 and names the CPU it ran on."""

import ast
import builtins
import importlib
import pathlib

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[1] / "benchmarks"


def test_run_all_reaches_every_benchmark_and_reads_only_defined_names():
    run_all = importlib.import_module("benchmarks.run_all")
    tree = ast.parse((BENCHMARKS / "run_all.py").read_text())
    (main,) = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == "main"]
    local = {node.id for node in ast.walk(main) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)}
    read = {node.id for node in ast.walk(main) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)}
    undefined = sorted(name for name in read - local if not hasattr(run_all, name) and not hasattr(builtins, name))
    assert not undefined, f"run_all.main reads names it never imports: {undefined}"

    called = {node.value.id for node in ast.walk(main)
              if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)}
    benches = {path.stem for path in BENCHMARKS.glob("bench_*.py")}
    assert benches <= called, f"not run by make bench: {sorted(benches - called)}"


CPUINFO = ("processor\t: 0\nmodel name\t: Example CPU 9000\n"
           "flags\t\t: fpu sse2 avx2 fma avx512f amx_tile avx512_bf16\n\n"
           "processor\t: 1\nmodel name\t: other\nflags\t\t: fpu\n")


@pytest.mark.parametrize(("cpuinfo", "expected"), [
    (CPUINFO, {"model": "Example CPU 9000", "extensions": ["avx2", "fma", "avx512f", "avx512_bf16", "amx_tile"]}),
    ("processor\t: 0\nflags\t\t: sse2\n", {"model": "unknown CPU", "extensions": []}),
])
def test_cpu_description_names_the_model_and_the_kernel_extensions(cpuinfo, expected):
    from benchmarks.timing import cpu_description

    assert cpu_description(cpuinfo) == expected


def test_int4_table_times_every_path_and_measures_each_against_float32(tmp_path, monkeypatch):
    import tempfile

    from benchmarks.bench_quantization import int4_speed

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # vLLM's rendezvous file
    result = int4_speed(256, [1, 4], rounds=1, calls=1)
    assert [row["batch"] for row in result["rows"]] == [1, 4]
    for row in result["rows"]:
        assert all(row[f"{path}_ms"] > 0 for path in ("apply", "kernel", "bf16", "fp32", "int8", "hqq"))
        assert row["fp32_err_vs_fp32"] < 1e-6
        # bfloat16 rounding < int8 per tensor < 4 bits per group of 64; the plug-in computes what hqq's forward does
        assert row["bf16_err_vs_fp32"] < 0.01 < row["int8_err_vs_fp32"] < 0.04 < row["apply_err_vs_fp32"] < 0.1
        assert row["apply_err_vs_fp32"] == pytest.approx(row["hqq_err_vs_fp32"], rel=0.05)


def test_matched_work_choice_reads_counted_work_not_timing():
    from benchmarks.quality import best_reaching, best_within_work

    rows = [{"setting": "a", "work": 14 / 28, "psnr_db": 40.0, "speedup": 1.85},
            {"setting": "b", "work": 15 / 28, "psnr_db": 50.0, "speedup": 2.10},
            {"setting": "c", "work": 9 / 28, "psnr_db": 30.0, "speedup": 2.60}]
    # Half the block work exactly is within 2x whatever its timing; more work is not, however fast it timed.
    assert best_within_work(rows, 2.0)["setting"] == "a"
    assert best_within_work(rows, 3.0)["setting"] == "c" and best_within_work(rows, 4.0) is None
    retimed = [{**row, "speedup": row["speedup"] * factor} for row, factor in zip(rows, (1.1, 0.9, 1.0))]
    assert best_within_work(retimed, 2.0) == {**rows[0], "speedup": rows[0]["speedup"] * 1.1}
    # The choice by measured speed follows the timing.
    assert best_reaching(rows, 2.0)["setting"] == "b" and best_reaching(retimed, 2.0)["setting"] == "a"


def test_the_signal_costs_are_measured_and_leave_the_step_check_in_place():
    from torch.optim.optimizer import _global_optimizer_pre_hooks

    from benchmarks.bench_smash_undo import signal_costs
    from velka_pro import _toolkit

    costs = signal_costs(rounds=1, n=4)
    assert all(costs[key] > 0 for key in ("guard_us", "undo_block_us", "step_us", "step_without_check_us",
                                          "step_in_training_us"))
    assert _toolkit._step_check.id in _global_optimizer_pre_hooks
