"""The contributor path of the README's "Adding an algorithm": its example module builds into a class that can be
instantiated, and every algorithm class a built module defines is registered."""

import importlib
import inspect
import json
import pathlib
import re
import subprocess
import sys
import sysconfig

import pybind11
import pytest

from tests.conftest import _extension_modules

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"


def example_module() -> str:
    """The C++ block of the README section "Adding an algorithm"."""
    section = README.read_text().split("\n## Adding an algorithm\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```cpp\n(.*?)```", section, re.S).group(1)


def core_library() -> pathlib.Path:
    """The toolkit library the modules in place were linked with (`make build` or `make debug`)."""
    stamp = ROOT / ".stamp-flavour"
    flavour = stamp.read_text().strip() if stamp.exists() else "Release"
    library = ROOT / ("build-debug" if flavour == "Debug" else "build") / "libvelka_core.a"
    if not library.exists():
        pytest.skip(f"{library} is not built")
    return library


PROBE = r"""
import importlib.util, inspect, json, sys
import velka_pro
spec = importlib.util.spec_from_file_location(sys.argv[2], sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
cls = getattr(module, sys.argv[3])
algorithm = cls()
print(json.dumps({"abstract": sorted(getattr(cls, "__abstractmethods__", ())), "name": algorithm.algorithm_name,
                  "group": algorithm.algorithm_group,
                  "hyperparameters": [h.name for h in algorithm.get_hyperparameters()],
                  "janus": bool(algorithm.model_check_fn(object())),
                  "methods": {name: str(inspect.signature(getattr(cls, name))) for name in
                              ("get_hyperparameters", "model_check_fn", "_apply", "import_algorithm_packages")}}))
"""


def test_readme_example_module_builds_into_a_class_that_can_be_instantiated(tmp_path):
    source = example_module()
    (name,) = re.findall(r"PYBIND11_MODULE\((\w+), m\)", source)
    (cls,) = re.findall(r'vk::algorithm_class\(\s*m, "(\w+)"', source)
    (tmp_path / f"{name}.cpp").write_text(source)
    target = tmp_path / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    subprocess.run(["c++", "-O0", "-DNDEBUG", "-std=gnu++17", "-fPIC", "-fvisibility=hidden", "-shared",
                    f"-I{ROOT / 'cpp'}", "-isystem", sysconfig.get_paths()["include"], "-isystem",
                    pybind11.get_include(), str(tmp_path / f"{name}.cpp"), str(core_library()), "-o", str(target)],
                   check=True, capture_output=True, text=True)
    out = subprocess.run([sys.executable, "-c", PROBE, str(target), name, cls], capture_output=True, text=True,
                         cwd=tmp_path, env={**__import__("os").environ, "PYTHONPATH": str(ROOT)})
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["abstract"] == []
    assert (report["name"], report["group"], report["hyperparameters"], report["janus"]) == (
        "zipar", "decoder", ["window_size"], False)
    # The example is the module in place: the same methods with the same signatures.
    real = importlib.import_module("velka_pro.algorithms.decoding.zipar").ZipARDecoder
    assert report["methods"] == {name: str(inspect.signature(getattr(real, name))) for name in report["methods"]}


def built_algorithm_classes() -> dict[str, type]:
    """Every concrete algorithm class that a built module under velka_pro.algorithms defines, by qualified name."""
    from velka.algorithms.base import VelkaAlgorithmBase

    found = {}
    for name in _extension_modules():
        if not name.startswith("velka_pro.algorithms."):
            continue
        module = importlib.import_module(name)
        for value in vars(module).values():
            if (isinstance(value, type) and issubclass(value, VelkaAlgorithmBase) and value.__module__ == name
                    and not inspect.isabstract(value) and value.algorithm_name):
                found[f"{name}.{value.__qualname__}"] = value
    return found


def unregistered(table: dict[str, tuple[str, str, str]]) -> list[str]:
    """The built algorithm classes that no line of `table` (the registry's `_TABLE`) names as they are."""
    registered = {("velka_pro.algorithms." + module, cls, name, group)
                  for name, (group, module, cls) in table.items()}
    return sorted(qualified for qualified, cls in built_algorithm_classes().items()
                  if (cls.__module__, cls.__qualname__, cls.algorithm_name, cls.algorithm_group) not in registered)


def test_every_built_algorithm_class_is_registered():
    from velka_pro.algorithms import _TABLE

    assert unregistered(_TABLE) == []
    # Every registry line names a built class.
    assert len(built_algorithm_classes()) == len(_TABLE)


@pytest.mark.parametrize("missing", ["zipar", "text_to_image_lora"])
def test_a_built_class_without_its_registry_line_is_found(missing):
    from velka_pro.algorithms import _TABLE

    group, module, cls = _TABLE[missing]
    table = {name: entry for name, entry in _TABLE.items() if name != missing}
    assert unregistered(table) == [f"velka_pro.algorithms.{module}.{cls}"]
