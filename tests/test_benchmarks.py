"""`make bench` runs every benchmark: each module under benchmarks/ is reached from run_all, and every name
run_all's `main` reads exists (a missing import only shows at the end of a long run otherwise)."""

import ast
import builtins
import importlib
import pathlib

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
