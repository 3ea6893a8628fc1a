"""velka_logger, VelkaLoggerContext, the prefix wrapper and import side effects."""

import logging
import subprocess
import sys
from pathlib import Path

import pytest

from velka import SmashConfig
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.logging.logger import VelkaLoggerContext, velka_logger

REPO = Path(__file__).resolve().parents[2]


def test_logger_context_sets_and_restores():
    assert isinstance(velka_logger, logging.Logger) and velka_logger.name == "velka"
    before = velka_logger.level
    with VelkaLoggerContext(verbose=True):
        assert velka_logger.level == logging.INFO
        with VelkaLoggerContext():
            assert velka_logger.level == logging.WARNING
        assert velka_logger.level == logging.INFO
    with VelkaLoggerContext(verbose=True, logging_level=logging.DEBUG):
        assert velka_logger.level == logging.DEBUG
    with pytest.raises(RuntimeError):
        with VelkaLoggerContext(logging_level="ERROR"):
            assert velka_logger.level == logging.ERROR
            raise RuntimeError
    assert velka_logger.level == before


def test_logger_messages_reach_handlers(caplog):
    with caplog.at_level(logging.DEBUG, logger="velka"):
        velka_logger.warning("Something degraded.")
    assert "Something degraded." in caplog.text


def test_prefix_wrapper(dummies, tmp_path):
    config = SmashConfig({"cacher": "dummy_cache"}, cache_dir=tmp_path)
    config.add_data("data")
    wrapper = SmashConfigPrefixWrapper(config, "dummy_cache_")
    assert wrapper["speed_factor"] == 0.5
    assert wrapper["cache_dir"] == tmp_path == wrapper.cache_dir
    assert (wrapper.device, wrapper.batch_size, wrapper.is_batch_size_locked()) == ("cpu", 1, False)
    assert (wrapper.data, wrapper.tokenizer, wrapper.processor) == ("data", None, None)
    with pytest.raises(KeyError):
        wrapper["missing"]
    with pytest.raises(AttributeError):
        wrapper.no_such_attribute


def test_prefix_wrappers_nest():
    base = {"revo_lora_r": 8, "revo_seed": 3}
    outer = SmashConfigPrefixWrapper(base, "revo_")
    inner = SmashConfigPrefixWrapper(outer, "lora_")
    assert (outer["seed"], inner["r"]) == (3, 8)
    with pytest.raises(KeyError):
        inner["seed"]
    config = SmashConfig(device="cuda", cache_dir="/nonexistent/velka-test")
    nested = SmashConfigPrefixWrapper(SmashConfigPrefixWrapper(config, "a_"), "b_")
    assert nested.device == "cuda"


def test_wrapper_copies():
    import copy
    import pickle

    wrapper = SmashConfigPrefixWrapper({"x_k": 1}, "x_")
    assert copy.deepcopy(wrapper)["k"] == 1
    assert pickle.loads(pickle.dumps(wrapper))["k"] == 1


def test_imports_have_no_side_effects(tmp_path):
    code = """
import sys, tempfile, threading, pathlib
before = set(pathlib.Path(tempfile.gettempdir()).iterdir())
import velka, velka.smash, velka.engine.model_checks, velka.engine.utils, velka.engine.save
import velka.config.target_modules, velka.config.hyperparameters, velka.config.smash_space
import velka.algorithms.caching, velka.algorithms.quantization, velka.algorithms.pruning
import velka.algorithms.distillation, velka.algorithms.factorizing, velka.algorithms.compilation
import velka.algorithms.kernels, velka.logging.logger
import torch
velka.SmashConfig()
assert threading.active_count() == 1, threading.enumerate()
assert "diffusers" not in sys.modules and "transformers" not in sys.modules
assert not torch.cuda.is_initialized()
assert set(pathlib.Path(tempfile.gettempdir()).iterdir()) == before
print("clean")
"""
    result = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path), "PYTHONPATH": str(REPO)})
    assert result.stdout.strip() == "clean", result.stderr
