"""The one reader of modules.cmake: every extension module of the project, in the order listed."""

from __future__ import annotations

import pathlib
import re
from typing import NamedTuple

ROOT = pathlib.Path(__file__).resolve().parent.parent

# `velka_module(<source>.cpp)`, optionally followed by a comment; anything else on a line is not a module.
_LINE = re.compile(r"\s*velka_module\(\s*([^)\s]+)\.cpp\s*\)\s*(#.*)?")


class ExtensionModule(NamedTuple):
    name: str  # dotted module name, e.g. velka_pro.algorithms.caching.tuned_memo
    source: pathlib.Path  # the .cpp file

    @property
    def stub(self) -> pathlib.Path:
        return self.source.with_suffix(".pyi")

    @property
    def test_only(self) -> bool:
        return self.name.startswith("tests.")


def extension_modules(root: pathlib.Path = ROOT, *, test_only: bool = True) -> list[ExtensionModule]:
    """The modules listed in `root`/modules.cmake; `test_only=False` leaves out the test-only modules under tests/.

    A line that mentions `velka_module` but does not parse is an error, so no module is skipped silently.
    """
    modules = []
    for number, line in enumerate((root / "modules.cmake").read_text().splitlines(), 1):
        code = line.split("#", 1)[0]
        if "velka_module" not in code:
            continue
        match = _LINE.fullmatch(line)
        if match is None:
            raise ValueError(f"modules.cmake:{number}: cannot read {line.strip()!r}; write velka_module(<path>.cpp).")
        module = ExtensionModule(match.group(1).replace("/", "."), root / (match.group(1) + ".cpp"))
        if test_only or not module.test_only:
            modules.append(module)
    return modules
