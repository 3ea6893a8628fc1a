"""Imports every extension module before any test, so a broken build gives one clear error; a session fails when
its tests wrote into the repository (`tests/workdir_guard.py`)."""

import importlib
import pathlib

import pytest

# vLLM picks its platform, and Triton decides whether to interpret kernels, when first imported (vLLM: by the
# extension imports below); this support module sets both for a machine without a GPU.
from tests import quant_support  # noqa: F401
from tools.modules_list import extension_modules

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _extension_modules():
    return [module.name for module in extension_modules(ROOT)]


def pytest_configure(config):
    from tests import workdir_guard

    if not config.pluginmanager.is_registered(workdir_guard):
        config.pluginmanager.register(workdir_guard, "workdir_guard")


def pytest_sessionstart(session):
    # A process started in the background of a non-interactive shell has Ctrl-C ignored: the interrupt tests need
    # Python's own handler, as an interactive run has it.
    import signal

    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # Tiny models run fastest on one thread; more only contend with parallel builds and test runs.
    import torch

    torch.set_num_threads(1)
    failures = []
    for name in _extension_modules():
        try:
            importlib.import_module(name)
        except Exception as exc:  # noqa: BLE001 - report every broken module at once
            failures.append(f"{name}: {type(exc).__name__}: {exc}")
    if failures:
        raise pytest.UsageError("Extension modules failed to import (run `make build`):\n" + "\n".join(failures))


@pytest.fixture(scope="session", autouse=True)
def compiled_code_in_temporary_folder(tmp_path_factory):
    """torch.compile writes its generated code and caches under the session's temporary folder, not the system's."""
    import os

    if "TORCHINDUCTOR_CACHE_DIR" not in os.environ:
        os.environ["TORCHINDUCTOR_CACHE_DIR"] = str(tmp_path_factory.mktemp("inductor"))
    yield
