"""The `.pyi` stubs: generated from the built modules, current, valid Python, every annotation name importable."""

from __future__ import annotations

import abc
import ast
import importlib.util
import subprocess
import sys
import textwrap
import types

import pytest

from tests.conftest import ROOT, _extension_modules
from tests.hostile import runner
from tools import modules_list


def _load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


gen_stubs = _load_generator()
STUBS = gen_stubs.extension_modules(ROOT)


def test_stubs_match_the_built_modules():
    # A fresh interpreter, as `make stubs` runs it: what the stub sees does not depend on the test session's imports.
    out = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--check"], capture_output=True, text=True, cwd=ROOT
    )
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("module, path", STUBS, ids=[name for name, _ in STUBS])
def test_stub_is_valid_and_its_annotations_resolve(module, path):
    text = path.read_text()
    tree = ast.parse(text, str(path))
    compile(tree, str(path), "exec")

    # The stub's imports and type aliases run for real; its own classes stand in as empty classes.
    namespace: dict = {}
    imports = [node for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom, ast.Assign))]
    exec(compile(ast.Module(imports, []), str(path), "exec"), namespace)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            namespace[node.name] = type(node.name, (), {})

    expressions = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args
            every = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
            expressions += [a.annotation for a in every if a.annotation] + ([node.returns] if node.returns else [])
        elif isinstance(node, ast.AnnAssign):
            expressions.append(node.annotation)
        elif isinstance(node, ast.ClassDef):
            expressions += node.bases
    for expression in expressions:
        source = ast.unparse(expression)
        try:
            eval(compile(ast.Expression(expression), str(path), "eval"), namespace)
        except Exception as exc:  # noqa: BLE001 - report which annotation fails
            pytest.fail(f"{path.name}: `{source}` does not resolve from the stub's imports: {exc!r}")


def test_new_modules_are_covered_from_modules_cmake(tmp_path):
    # One reader serves the stubs, the import check and the hostile-caller run: a trailing comment changes nothing.
    (tmp_path / "modules.cmake").write_text(
        "velka_module(velka_pro/_toolkit.cpp)\n"
        "if(VELKA_TEST_MODULES)\n  velka_module(tests/core/toolkit_probe.cpp)\nendif()\n"
        "# quantization\n"
        "velka_module(velka_pro/algorithms/quantizing/fp4.cpp)  # new area\n"
    )
    assert [(name, path.relative_to(tmp_path).as_posix()) for name, path in gen_stubs.extension_modules(tmp_path)] == [
        ("velka_pro._toolkit", "velka_pro/_toolkit.pyi"),
        ("velka_pro.algorithms.quantizing.fp4", "velka_pro/algorithms/quantizing/fp4.pyi"),
    ]
    assert [module.name for module in modules_list.extension_modules(tmp_path)] == [
        "velka_pro._toolkit", "tests.core.toolkit_probe", "velka_pro.algorithms.quantizing.fp4"]
    assert _extension_modules() == [module.name for module in modules_list.extension_modules()]
    assert runner.extension_modules() == [name for name in _extension_modules() if not name.startswith("tests.")]


@pytest.mark.parametrize("line", ["velka_module(velka_pro/a.cpp", "velka_module(velka_pro/a.cc)",
                                  "  velka_module( velka_pro/a.cpp ) extra"])
def test_a_module_line_that_does_not_parse_is_an_error(tmp_path, line):
    (tmp_path / "modules.cmake").write_text("# velka_module(commented/out.cpp)\n" + line + "\n")
    with pytest.raises(ValueError, match="modules.cmake:2: cannot read"):
        modules_list.extension_modules(tmp_path)


def _synthetic_module():
    # A module built as the toolkit builds them: text annotations, the module's own names and ones from elsewhere.
    module = types.ModuleType("velka_pro.synthetic", "A module for the generator.")
    source = textwrap.dedent(
        '''
        from __future__ import annotations
        import abc
        from collections import OrderedDict

        LIMITS = {"low": [1, 2], "high": [3.5]}
        NAMES = ("a", "b")
        REGISTRY = {"ordered": OrderedDict, "plain": dict}
        from typing import Dict, List, Literal
        Targets = Dict[Literal["include", "exclude"], List[str]]

        class Base(abc.ABC):
            """Base."""
            kind: str = "base"
            count = 3

            @abc.abstractmethod
            def run(self, steps: int, *, scale: float = 0.5, **kwargs) -> Optional[Tensor]:
                """Run."""

            @classmethod
            def build(cls, table: OrderedDict, /) -> Base: ...

            @staticmethod
            def helper(x: Frobnicator[int], y=object()) -> torch.Tensor: ...

            @property
            def level(self) -> int: ...

            @level.setter
            def level(self, value: int) -> None: ...
        '''
    )
    exec(compile(source, "<synthetic>", "exec"), module.__dict__)
    module.__dict__["torch"] = sys.modules["torch"]
    return module


def test_generator_renders_every_kind_of_member_and_falls_back_to_any():
    module = _synthetic_module()
    stub = gen_stubs.ModuleStub(module, {}).render()
    compile(stub, "<synthetic stub>", "exec")
    lines = [line.strip() for line in stub.splitlines()]
    for expected in [
        "import torch",
        "from abc import ABC, abstractmethod",
        "from collections import OrderedDict",
        "from torch import Tensor",
        "from typing import Any, Dict, List, Literal, Optional",
        "LIMITS: dict[str, list[float] | list[int]]",
        "NAMES: tuple[str, ...]",
        # Classes by the nearest base they share: a registry's stub does not change with every entry.
        "REGISTRY: dict[str, type[dict]]",
        "Targets = Dict[Literal['include', 'exclude'], List[str]]",
        "class Base(ABC):",
        "kind: str",
        "count: int",
        "@abstractmethod",
        "def run(self, steps: int, *, scale: float = 0.5, **kwargs) -> Optional[Tensor]:",
        "@classmethod",
        "def build(cls, table: OrderedDict, /) -> Base: ...",
        "@staticmethod",
        # The unknown name turns its whole annotation into Any; an object default is not written out.
        "def helper(x: Any, y=...) -> torch.Tensor: ...",
        "@property",
        "def level(self) -> int: ...",
        "@level.setter",
        "def level(self, value: int) -> None: ...",
    ]:
        assert expected in lines, f"{expected!r} not in\n{stub}"
    assert isinstance(module.Base, abc.ABCMeta)
