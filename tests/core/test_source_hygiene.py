"""Project C++ sources call the C API only through the core's checked layer."""

from __future__ import annotations

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Calls that fail without raising, swallow errors, or whose failure is easy to leave unchecked. The core (cpp/)
# wraps them; a line that hands the result straight to `vk::steal` is checked too.
FORBIDDEN = {
    r"\bPyObject_IsTrue\b": "vk::truthy",
    r"\bPySequence_(List|Tuple|Contains|GetItem|DelSlice|Length)\b": "vk::to_list / to_tuple / contains / item",
    r"\bPyObject_(GetAttr|GetAttrString|HasAttr|HasAttrString|Call|CallObject|Length|GetIter|RichCompareBool)\b":
        "vk::getattr_or_null / hasattr / call / length / items / compare",
    r"\bPyDict_(GetItem|GetItemString|GetItemWithError|DelItemString)\b": "vk::dict_get / kw_get",
    r"\bPyLong_AsLongLong\w*\b": "vk::arg_int / arg_index / attr_int",
    r"\bPyFloat_AsDouble\b": "vk::arg_float",
    r"\bPyIter_Next\b": "vk::items / unpack",
    r"\bPyNumber_\w+\b": "pybind11's operators, vk::floor_divide / absolute / power / index",
    r"\bPyList_SetSlice\b": "del list[start:]",
    r"\b_PyObject_GetDictPtr\b": "vk::instance_dict / instance_attr",
    r"\bPyErr_Clear\b": "catch the one exception meant (e.matches(...))",
    r"\bpy::hasattr\(": "vk::hasattr (only AttributeError counts as absent)",
    r"\bpy::getattr\([^()]*,[^()]*,": "vk::getattr_or (only AttributeError gives the fallback)",
    r"\bpy::cast<bool>": "vk::truthy",
    r"catch \(\.\.\.\)": "vk::Transaction (undo on the way out) instead of catch-all blocks",
}


def _sources():
    for folder in ("velka_pro", "tests"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in {".cpp", ".hpp"} and ".venv" not in path.parts:
                yield path


def _strip_comments(line):
    return line.split("//", 1)[0]


@pytest.mark.parametrize("path", list(_sources()), ids=lambda p: str(p.relative_to(ROOT)))
def test_no_unchecked_c_api_outside_the_core(path):
    found = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        code = _strip_comments(line)
        for pattern, instead in FORBIDDEN.items():
            if re.search(pattern, code) and "vk::steal(" not in code:
                found.append(f"{path.relative_to(ROOT)}:{number}: {code.strip()}  -> use {instead}")
    assert not found, "Raw C-API calls outside cpp/:\n" + "\n".join(found)


def test_the_checks_see_what_they_look_for(tmp_path):
    bad = [
        "if (PyObject_IsTrue(x.ptr())) {}",
        "auto v = py::getattr(obj, \"name\", py::none());",
        "try { f(); } catch (...) { }",
        "PyObject *l = PySequence_List(x.ptr());",
    ]
    for line in bad:
        assert any(re.search(p, line) for p in FORBIDDEN), line
    assert not any(re.search(p, "py::object v = py::getattr(obj, \"name\");") for p in FORBIDDEN)
