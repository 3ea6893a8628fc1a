"""Importing an extension module only defines things: it opens no file, starts no thread, touches no device."""

import json
import subprocess
import sys

import pytest

from tests.conftest import _extension_modules

# One interpreter imports the dependencies first, then each module under an audit hook.
PROBE = r"""
import importlib, json, sys, threading
import torch, diffusers, ConfigSpace, velka_pro
import datasets, peft, pytorch_lightning, trl  # the recovery engines' dependencies read files as they load
from trl import SFTConfig, SFTTrainer  # loaded lazily by trl
import joblib, optuna, transformers.utils  # dependencies of the optimisation agent
import vllm.model_executor.layers.linear, vllm.model_executor.layers.quantization  # the vLLM plug-in's dependencies
opened = []
sys.addaudithook(lambda event, args: opened.append(args[0]) if event == "open" and isinstance(args[0], str)
                 and not args[0].endswith((".py", ".pyc", ".so")) and "__pycache__" not in args[0] else None)
report = {}
for name in sys.argv[1:]:
    opened.clear()
    threads = threading.active_count()
    importlib.import_module(name)
    report[name] = {"opened": list(opened), "threads": threading.active_count() - threads}
report["cuda"] = torch.cuda.is_initialized()
print(json.dumps(report))
"""

MODULES = [m for m in _extension_modules() if m.startswith("velka_pro.")]


@pytest.fixture(scope="module")
def report():
    out = subprocess.run([sys.executable, "-c", PROBE, *MODULES], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("module", MODULES)
def test_import_defines_only(report, module):
    assert report[module] == {"opened": [], "threads": 0}
    assert report["cuda"] is False


# `import velka_pro` registers every algorithm by name and group and imports none of them; `smash` imports the
# algorithms the configuration selects, and the registry's complete map imports the rest.
LAZY_PROBE = r"""
import json, sys
import velka_pro
from velka_pro.algorithms import _TABLE
def algorithm_modules():
    return sorted({"velka_pro.algorithms." + module for _, module, _ in _TABLE.values()} & set(sys.modules))
report = {"import": algorithm_modules(), "heavy": [m for m in ("torch", "ConfigSpace", "peft") if m in sys.modules]}
from velka.algorithms import algorithm_groups
report["groups"] = algorithm_groups()
from tests.tiny_models import tiny_flux_pipeline
from velka import smash
smash(tiny_flux_pipeline(), velka_pro.SmashConfig({"cacher": "periodic"}))
report["smash"] = algorithm_modules()
report["trainers"] = [m for m in ("pytorch_lightning", "trl") if m in sys.modules]
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
report["all"] = {name: [cls.algorithm_group, cls.__module__] for name, cls in VELKA_PRO_ALGORITHMS.items()}
report["table"] = sorted(_TABLE)
print(json.dumps(report))
"""


def test_algorithms_are_imported_when_first_asked_for():
    out = subprocess.run([sys.executable, "-c", LAZY_PROBE], capture_output=True, text=True, check=True)
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["import"] == [] and report["heavy"] == []
    assert report["smash"] == ["velka_pro.algorithms.caching.cyclic_memo"] and report["trainers"] == []
    # The registry's table agrees with the classes it names; the complete map has every algorithm.
    assert {name: group for name, (group, _) in report["all"].items()} == {
        name: group for name, group in report["groups"].items() if name in report["all"]}
    assert sorted(report["all"]) == report["table"] and set(report["all"]) < set(report["groups"])
