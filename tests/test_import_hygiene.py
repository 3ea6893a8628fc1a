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
