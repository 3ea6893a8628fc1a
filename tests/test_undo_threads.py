"""The model undo beside threads that hold locks of their own.

Code the undo does not own (a finaliser, the collector, a warning's handler, a tensor subclass's method, a logging
handler) never runs on a thread while another thread waits for the undo, so a user's lock taken by both never
deadlocks them; a thread waits only for what it needs (an export of a tensor no undo records, a smash of another model,
never wait for an undo's disk or restore); every wait of the main thread for the undo answers Ctrl-C.

The deadlock shapes run in a fresh interpreter each, many rounds, under a deadline: a hang is reported with every
thread's stack, never left to hang the suite.
"""

from __future__ import annotations

import gc
import io
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest
import torch

from tests.snapshots import differences, snapshot
from tests.test_smash_undo import Fault, UserWriter, python_sigint, writer  # noqa: F401 - fixtures
from velka.algorithms import register_algorithms
from velka_pro import SmashConfig, _toolkit
from velka_pro.smash import smash

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------------------------------
# Deadlock shapes: each runs in a fresh interpreter (`_isolated`)

LOCK = threading.RLock()  # the user's lock: a registry, a counter, a log (re-entrant: a finaliser may run where its thread holds it)


class Monitor(threading.Thread):
    """Exports what `read()` gives, in a loop, holding the user's lock (`LOCK`, or a logging handler's) meanwhile."""

    def __init__(self, read):
        super().__init__(daemon=True)
        self.read, self.stop, self.exports, self.errors = read, threading.Event(), 0, []

    def run(self):
        while not self.stop.is_set():
            try:
                self.read()
                self.exports += 1
            except Exception as error:  # noqa: BLE001 - what a monitor meets is reported
                self.errors.append(f"{type(error).__name__}: {error}")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop.set()
        self.join(30)


def _layers(count=3, width=512):
    return torch.nn.Sequential(*(torch.nn.Linear(width, width) for _ in range(count)))  # 1 MiB weights: spilled


def _rounds(make_model, action, rounds, monitor_of, fail=True):
    """Smashes a model made by `make_model()` `rounds` times with the user's `action` (failing unless `fail` is
    false), a monitor made by `monitor_of(model)` beside each; returns what each round ended with."""
    register_algorithms([UserWriter])
    UserWriter.action, UserWriter.fail = staticmethod(action), fail
    config = SmashConfig()
    config["quantizer"] = "user_writer"
    ended = []
    for _ in range(rounds):
        model = make_model()
        start = {key: value.clone() for key, value in model.state_dict().items()}
        with monitor_of(model) as monitor:
            try:
                smash(model, config)
                outcome = "smashed"
            except Fault:
                outcome = "Fault"
            time.sleep(0.02)  # the monitor exports after the smash too
        whole = all(torch.equal(start[k], v) for k, v in model.state_dict().items()) if fail else True
        ended.append({"outcome": outcome, "whole": whole, "exports": monitor.exports > 0, "errors": monitor.errors})
    return ended


def _locked_monitor(model):
    """A monitor exporting the model's first weight, holding the user's lock meanwhile."""
    def read():
        with LOCK:
            model[0].weight.detach().numpy().sum()
    return Monitor(read)


def _spill_replace_and_drop(m):
    """Spills two layers, replaces them, and lets the writer finish: the next operation takes its jobs back, and the
    replaced weights go there."""
    _toolkit.spill(m[1], m[2])
    m[1], m[2] = torch.nn.Identity(), torch.nn.Identity()
    _toolkit._await_spill_writes()
    torch.ones(1).add_(1.0)


def _weakref_callback(rounds, fail):
    """A weakref callback on each replaced weight takes the user's lock, which a monitor holds while it exports another
    weight of the model."""
    callbacks = []

    def take_lock(_):
        with LOCK:
            pass

    def action(m):
        callbacks.extend(weakref.ref(m[i].weight, take_lock) for i in (1, 2))
        _spill_replace_and_drop(m)

    return _rounds(_layers, action, rounds, _locked_monitor, fail)


class Counted(torch.Tensor):
    """An instrumented tensor: counts the calls of its methods under the user's lock."""

    calls = 0

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        with LOCK:
            Counted.calls += 1
        return super().__torch_function__(func, types, args, kwargs or {})


def _counted_buffer(rounds, fail):
    """A buffer of the model is an instrumented subclass; a monitor exports a weight holding the user's lock."""
    def make():
        model = _layers()
        model.register_buffer("counted", torch.zeros(4).as_subclass(Counted))
        return model

    def action(m):
        m.counted.add_(1.0)
        _spill_replace_and_drop(m)
        m.counted.mul_(2.0)

    return _rounds(make, action, rounds, _locked_monitor, fail)


def _logging_monitor(model_weights):
    """A monitor that logs, lazily, an object whose `str` exports weights (under the logging handler's lock), and the
    logger it logs to."""
    logger = logging.getLogger("velka-undo-test-monitor")
    logger.propagate = False
    if not logger.handlers:
        logger.addHandler(logging.StreamHandler(io.StringIO()))

    class Exports:
        def __str__(self):
            return str(sum(float(np.asarray(w.detach().numpy()).sum()) for w in model_weights()))

    return logger, Monitor(lambda: logger.warning("weights: %s", Exports()))


def _logging_finaliser(rounds, fail):
    """A `weakref.finalize` on each replaced weight logs; a monitor logs lazily an object whose `str` exports."""
    finalisers = []

    def monitor_of(model):
        logger, monitor = _logging_monitor(lambda: [model[0].weight])
        monitor.logger = logger
        return monitor

    def action(m):
        logger = logging.getLogger("velka-undo-test-monitor")
        finalisers.extend(weakref.finalize(m[i].weight, logger.warning, "a replaced weight went") for i in (1, 2))
        _spill_replace_and_drop(m)

    return _rounds(_layers, action, rounds, monitor_of, fail)


class Cyclic:
    """Cyclic garbage whose finaliser takes the user's lock (the collector runs it, on whichever thread allocates)."""

    def __init__(self):
        self.me = self

    def __del__(self):
        with LOCK:
            pass


def _collector_finaliser(rounds, fail):
    """The collector runs often (a low threshold) and finds cyclic garbage whose finaliser takes the user's lock, which
    a monitor holds while it exports a weight."""
    gc.set_threshold(20)
    stop = threading.Event()

    def litter():
        while not stop.is_set():
            Cyclic()
            time.sleep(0.0005)

    def action(m):
        for _ in range(200):
            Cyclic()
        _spill_replace_and_drop(m)
        m[0].weight.data.mul_(1.0)

    littering = threading.Thread(target=litter, daemon=True)
    littering.start()
    try:
        return _rounds(_layers, action, rounds, _locked_monitor, fail)
    finally:
        stop.set()


def _quanto(rounds, fail):
    """The framework's "quanto" on a tiny language model, a finaliser that logs on each float weight it replaces, and a
    monitor that logs lazily an object whose `str` exports weights (some of them quantized as it runs)."""
    from tests.tiny_models import tiny_causal_lm

    finalisers, ended = [], []
    for _ in range(rounds):
        model, _ = tiny_causal_lm()
        layers = [m for m in model.modules() if type(m) is torch.nn.Linear]
        logger, monitor = _logging_monitor(lambda: [m.weight for m in layers[:4]])
        finalisers.extend(weakref.finalize(m.weight, logger.warning, "a float weight went") for m in layers)
        config = SmashConfig()
        config["quantizer"] = "quanto"
        with monitor:
            smash(model, config)
            time.sleep(0.02)
        runs = bool(torch.isfinite(model(torch.tensor([[1, 2, 3]])).logits).all())
        ended.append({"outcome": "smashed", "whole": runs, "exports": monitor.exports > 0,
                      "errors": sorted(set(monitor.errors))})
    return ended


SHAPES = {
    "a weakref callback on a replaced weight": _weakref_callback,
    "an instrumented buffer subclass": _counted_buffer,
    "a weakref.finalize that logs": _logging_finaliser,
    "a finaliser the collector runs": _collector_finaliser,
}


def _isolated(call: str, seconds: int = 240) -> list:
    """Runs `call` (an expression on this module) in a fresh interpreter; a hang is reported with every thread's
    stack (faulthandler) before the deadline."""
    script = ("import faulthandler, json, sys\n"
              f"faulthandler.dump_traceback_later({seconds - 10}, exit=True)\n"
              "from tests import test_undo_threads as t\n"
              f"print(json.dumps({call}))\n")
    env = dict(os.environ, PYTHONPATH=ROOT, PYTHONDONTWRITEBYTECODE="1")
    process = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT,
                             timeout=seconds)
    assert process.returncode == 0, process.stderr[-6000:]
    return json.loads(process.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("fails", [True, False], ids=["failing smashes", "successful smashes"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_code_the_undo_does_not_own_never_deadlocks_with_a_thread_exporting_under_the_users_lock(shape, fails):
    ended = _isolated(f"t.SHAPES[{shape!r}](12, {fails})")
    outcome = "Fault" if fails else "smashed"
    assert ended == [{"outcome": outcome, "whole": True, "exports": True, "errors": []}] * 12


def test_quanto_beside_a_monitor_that_logs_what_it_exports_ends_every_time():
    ended = _isolated("t._quanto(6, False)")
    assert [(e["outcome"], e["whole"], e["exports"]) for e in ended] == [("smashed", True, True)] * 6


# ---------------------------------------------------------------------------------------------------------------
# A thread waits only for what it needs


class SlowNew(torch.nn.Linear):
    """A layer whose class makes new objects slowly: a restore that makes it again takes a while."""

    making = threading.Event()

    def __new__(cls, *args, **kwargs):
        SlowNew.making.set()
        time.sleep(0.3)
        return super().__new__(cls)


class SlowSave:
    """Another thread's undo over a model (held open), and a third thread's export of its 4 MiB weight, whose save to the
    spill file (slowed) is under way once this is entered."""

    def __init__(self, folder):
        self.folder, self.opened, self.done = folder, threading.Event(), threading.Event()
        self.model = torch.nn.Sequential(torch.nn.Linear(1024, 1024))

    def _hold(self):
        undo = _toolkit.ModelUndo(self.model, spill_dir=self.folder)
        self.opened.set()
        self.done.wait(60)
        undo.release()

    def __enter__(self):
        self.threads = [threading.Thread(target=self._hold)]
        self.threads[0].start()
        assert self.opened.wait(30)
        self.threads.append(threading.Thread(target=lambda: self.model[0].weight.detach().numpy()))
        self.threads[1].start()
        deadline = time.monotonic() + 30
        while not _spill_open(self.folder):
            assert time.monotonic() < deadline
            time.sleep(0.005)
        time.sleep(0.1)  # the thread made the file, and writes the weight into it
        return self

    def __exit__(self, *exc_info):
        self.threads[1].join(30)
        self.done.set()
        self.threads[0].join(30)


def _spill_open(folder) -> bool:
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(f"{folder}/") and target.endswith("(deleted)"):
            return True
    return False


def _timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def _own_smash(writer):
    """A smash of a small model of its own (a write, then the algorithm's failure): the model comes back whole."""
    model = torch.nn.Sequential(torch.nn.Linear(8, 8))
    before = snapshot(model)
    with pytest.raises(Fault):
        writer(lambda m: m[0].weight.data.mul_(3.0), model)
    assert differences(before, snapshot(model)) == []


UNNEEDED = {
    "an export of a tensor no undo records": lambda writer: torch.arange(16.0).numpy(),
    "a smash of another model": _own_smash,
}


@pytest.mark.parametrize("call", list(UNNEEDED))
def test_nothing_waits_for_another_threads_save_that_it_does_not_need(writer, tmp_path, call):
    """Another thread's save of a recorded weight takes 2 s (a slow disk), under a third thread's undo: the main
    thread's call takes no part of it."""
    previous = _toolkit._delay_spill_writes(2.0)
    try:
        with SlowSave(tmp_path / "spill"):
            took = _timed(lambda: UNNEEDED[call](writer))
    finally:
        _toolkit._delay_spill_writes(previous)
    assert took < 0.25


def test_nothing_waits_for_another_threads_restore(writer, monkeypatch, tmp_path):
    """Another thread's failed smash makes four let-go layers again, slowly (1.2 s): an export of a tensor no undo
    records, and a smash of another model, take no part of it; the restore is whole."""
    model = torch.nn.Sequential(*(SlowNew(256, 256) for _ in range(4)))
    start = {key: value.clone() for key, value in model.state_dict().items()}
    SlowNew.making.clear()
    failed = []

    def other():
        config = SmashConfig(cache_dir=tmp_path / "other")
        config["quantizer"] = "user_writer"
        try:
            smash(model, config)
        except Fault as error:
            failed.append(error)

    def action(m):
        if m is model:
            _toolkit.spill(*m)
            for index in range(len(m)):
                m[index] = torch.nn.Identity()
            gc.collect()
        else:
            m[0].weight.data.mul_(3.0)

    monkeypatch.setattr(UserWriter, "action", staticmethod(action))
    thread = threading.Thread(target=other)
    thread.start()
    try:
        assert SlowNew.making.wait(30)
        export = _timed(lambda: torch.arange(16.0).numpy())
        config = SmashConfig(cache_dir=tmp_path / "own")
        config["quantizer"] = "user_writer"
        small = torch.nn.Sequential(torch.nn.Linear(8, 8))
        before = snapshot(small)

        def own_smash():
            with pytest.raises(Fault):
                smash(small, config)

        smashed = _timed(own_smash)
        still_restoring = thread.is_alive()
    finally:
        thread.join(30)
    assert still_restoring and export < 0.25 and smashed < 0.25, (still_restoring, export, smashed)
    assert len(failed) == 1 and differences(before, snapshot(small)) == []
    assert [type(layer) for layer in model] == [SlowNew] * 4
    assert all(torch.equal(start[k], v) for k, v in model.state_dict().items())


# ---------------------------------------------------------------------------------------------------------------
# Every wait of the main thread for the undo answers Ctrl-C


def _interrupt_after(seconds, sent):
    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(seconds, send)
    timer.start()
    return timer


def _another_threads_smash_saving(model, writer, saving, slow_write):
    """Runs, on another thread, a failing smash of `model` whose algorithm starts `slow_write(m)` after setting
    `saving`; returns the thread and where its outcome lands."""
    outcome = []

    def run():
        def action(m):
            saving.set()
            slow_write(m)

        try:
            writer(action, model)
        except BaseException as error:  # noqa: BLE001 - reported to the test thread
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def _tracked_write(m):
    with torch.no_grad():
        m[0].weight.mul_(2.0)  # saved to the spill file first (slowed), marked while it is written


def _spill_then_wait(m):
    _toolkit.spill(m[0])  # the slowed writer holds it
    time.sleep(1.0)


WAITS = {"another thread's save": _tracked_write, "the spill writer": _spill_then_wait}


@pytest.mark.parametrize("wait", list(WAITS))
def test_an_export_waiting_for_the_undo_answers_ctrl_c(writer, python_sigint, wait):
    """The main thread exports a weight another thread's smash is saving (3 s): a Ctrl-C ends the export within
    0.5 s with KeyboardInterrupt, having exported nothing, and the other thread's smash ends unharmed."""
    torch.manual_seed(3)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024))
    before = snapshot(model)
    saving, sent, exported = threading.Event(), [], []
    previous = _toolkit._delay_spill_writes(3.0)
    try:
        thread, outcome = _another_threads_smash_saving(model, writer, saving, WAITS[wait])
        assert saving.wait(30)
        time.sleep(0.2)
        timer = _interrupt_after(0.2, sent)
        with pytest.raises(KeyboardInterrupt):
            exported.append(model[0].weight.detach().numpy())
        raised = time.monotonic()
        timer.join()
        thread.join(30)
    finally:
        _toolkit._delay_spill_writes(previous)
    assert raised - sent[0] < 0.5 and exported == []
    assert len(outcome) == 1 and isinstance(outcome[0], Fault)
    assert differences(before, snapshot(model)) == []


def test_a_smashs_own_operation_waiting_for_another_threads_save_answers_ctrl_c(writer, python_sigint, tmp_path):
    """The smash's operation waits for another thread's export saving the weight it writes (3 s): a Ctrl-C ends it
    within 0.5 s, the model comes back as it was, and the export gets the weight."""
    torch.manual_seed(4)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024))
    before = snapshot(model)
    sent, exported, threads = [], [], []

    def action(m):
        thread = threading.Thread(target=lambda: exported.append(m[0].weight.detach().numpy()))
        thread.start()
        threads.append(thread)
        deadline = time.monotonic() + 30
        while not _spill_open(tmp_path / "cache") and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.1)  # the export's thread made the file, and writes the weight into it
        _interrupt_after(0.2, sent)
        _tracked_write(m)

    previous = _toolkit._delay_spill_writes(3.0)
    try:
        with pytest.raises(KeyboardInterrupt):
            writer(action, model)
        raised = time.monotonic()
        threads[0].join(30)
    finally:
        _toolkit._delay_spill_writes(previous)
    assert raised - sent[0] < 0.5
    assert differences(before, snapshot(model)) == []
    (array,) = exported
    assert np.array_equal(array, model[0].weight.detach().numpy())


# ---------------------------------------------------------------------------------------------------------------
# One-time set-ups under threads


def _first_spills_at_once(count: int) -> list:
    """`count` threads open an undo each and spill a layer at the same moment, the first undos of a fresh process,
    while the lookup of `atexit.register` (which the undo's one-time set-up makes) lets the GIL go for a while."""
    import atexit
    import tempfile
    import types

    slow = types.ModuleType("atexit")

    def lookup(name):
        time.sleep(0.05)
        return getattr(atexit, name)

    slow.__getattr__ = lookup
    models = [_layers(1) for _ in range(count)]
    folder, barrier, ended = tempfile.mkdtemp(), threading.Barrier(count), []

    def run(model):
        undo = _toolkit.ModelUndo(model, spill_dir=folder)
        barrier.wait()
        _toolkit.spill(model[0])
        model[0] = torch.nn.Identity()
        undo.restore()
        ended.append(type(model[0]).__name__)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    sys.modules["atexit"] = slow
    try:
        threads = [threading.Thread(target=run, args=(model,)) for model in models]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.modules["atexit"] = atexit
        sys.setswitchinterval(previous)
    return ended


@pytest.mark.parametrize("count", [2, 8])
def test_first_spills_of_several_threads_at_once_end(count):
    assert _isolated(f"t._first_spills_at_once({count})", seconds=90) == ["Linear"] * count


# ---------------------------------------------------------------------------------------------------------------
# The collector is paused only while the undo's own work holds the GIL


def _sample_collector(until) -> float:
    """The share of 2 ms samples that found the collector on, until `until()`."""
    on = seen = 0
    while not until():
        on += gc.isenabled()
        seen += 1
        time.sleep(0.002)
    return on / max(seen, 1)


class SlowSaveAndWait(SlowSave):
    """`SlowSave`, and a fourth thread's export of the same weight waiting for that save."""

    def __enter__(self):
        super().__enter__()
        self.threads.append(threading.Thread(target=lambda: self.model[0].weight.detach().numpy()))
        self.threads[-1].start()
        return self

    def busy(self):
        return self.threads[1].is_alive()


class SlowRestore:
    """Another thread's failed smash makes four let-go layers again, slowly (1.2 s)."""

    def __init__(self, writer):
        self.writer, self.model = writer, torch.nn.Sequential(*(SlowNew(256, 256) for _ in range(4)))

    def _smash(self):
        def action(m):
            _toolkit.spill(*m)
            for index in range(len(m)):
                m[index] = torch.nn.Identity()
            gc.collect()

        with pytest.raises(Fault):
            self.writer(action, self.model)

    def __enter__(self):
        SlowNew.making.clear()
        self.thread = threading.Thread(target=self._smash)
        self.thread.start()
        assert SlowNew.making.wait(30)
        return self

    def __exit__(self, *exc_info):
        self.thread.join(30)

    def busy(self):
        return self.thread.is_alive()


LETTING_GO = {
    "another thread's slow save, and a wait for it": lambda writer, folder: SlowSaveAndWait(folder),
    "another thread's restore making layers again": lambda writer, folder: SlowRestore(writer),
}


@pytest.mark.parametrize("case", list(LETTING_GO))
def test_other_threads_collect_while_the_undo_lets_the_gil_go(writer, tmp_path, case):
    """The main thread finds the collector on while other threads' undo work lets the GIL go (a 3 s save to the spill
    file and another thread waiting for it; a restore running the slow code of the model's classes), and a
    `gc.disable()` it makes meanwhile holds after."""
    assert gc.isenabled()
    previous = _toolkit._delay_spill_writes(3.0)
    try:
        with LETTING_GO[case](writer, tmp_path / "spill") as work:
            share = _sample_collector(lambda: not work.busy())
        assert share >= 0.9, share
        with LETTING_GO[case](writer, tmp_path / "spill-2") as work:
            gc.disable()
            while work.busy():
                time.sleep(0.01)
        assert not gc.isenabled()
    finally:
        gc.enable()
        _toolkit._delay_spill_writes(previous)


# ---------------------------------------------------------------------------------------------------------------
# A thread's own save


def test_the_main_threads_own_save_answers_ctrl_c(writer, python_sigint):
    """The main thread exports a 64 MiB weight of a model another thread smashes: its own save of it to the spill file
    (6 s, a slow disk) ends within 0.5 s of a Ctrl-C, which the export raises having exported nothing; the save left
    nothing behind, so the smash's later write saves the weight itself, and its failure restores it."""
    torch.manual_seed(5)
    model = torch.nn.Sequential(torch.nn.Linear(4096, 4096, bias=False))
    before = snapshot(model)
    saving, interrupted, sent, exported = threading.Event(), threading.Event(), [], []

    def write_after_the_export(m):
        assert interrupted.wait(30)
        _tracked_write(m)

    previous = _toolkit._delay_spill_writes(6.0)
    try:
        thread, outcome = _another_threads_smash_saving(model, writer, saving, write_after_the_export)
        assert saving.wait(30)
        timer = _interrupt_after(0.3, sent)
        with pytest.raises(KeyboardInterrupt):
            exported.append(model[0].weight.detach().numpy())
        raised = time.monotonic()
        _toolkit._delay_spill_writes(0.0)
        interrupted.set()
        timer.join()
        thread.join(30)
    finally:
        interrupted.set()
        _toolkit._delay_spill_writes(previous)
    assert raised - sent[0] < 0.5 and exported == []
    assert len(outcome) == 1 and isinstance(outcome[0], Fault)
    assert differences(before, snapshot(model)) == []


@pytest.mark.parametrize("view_kept", [False, True], ids=["the view let go", "the view kept"])
def test_a_write_through_a_view_taken_before_a_spill_comes_back_as_an_unseen_write(writer, view_kept):
    """A user's thread writes a row through a numpy view of a weight it took before the smash (no counter moves)
    while the writer has copied that row and not yet written it; the layer is replaced and the smash fails: the row
    comes back from the copy, every block reads back, and nothing is named (the write is one the undo cannot see)."""
    torch.manual_seed(8)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024, bias=False))  # 4 MiB: one or two blocks
    start = model[0].weight.detach().clone()
    views = [model[0].weight.detach().numpy()]

    def action(m):
        _toolkit.spill(m[0])
        time.sleep(0.1)  # the writer has copied the first chunk and pauses before writing it
        user = threading.Thread(target=lambda: views[0].__setitem__(0, 7.0))
        user.start()
        user.join()
        if not view_kept:
            views.clear()
        m[0] = torch.nn.Identity()

    previous = _toolkit._delay_spill_writes(0.5, after_checksum=True)
    try:
        with pytest.raises(Fault):
            writer(action, model)
    finally:
        _toolkit._delay_spill_writes(previous, after_checksum=True)
    assert torch.equal(model[0].weight.detach(), start)


# ---------------------------------------------------------------------------------------------------------------
# The walk of a thread's open undos runs no other Python code


class VersionReads(torch.overrides.TorchFunctionMode):
    """A torch function mode for the whole test (as `torch.set_default_device` pushes): while `watching`, a read of a
    tensor's version counter through it is counted, and another thread opens and ends an undo meanwhile."""

    def __init__(self):
        super().__init__()
        self.watching, self.reads = False, 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if self.watching and getattr(getattr(func, "__self__", None), "__name__", None) == "_version":
            self.reads += 1
            other = threading.Thread(target=lambda: _toolkit.ModelUndo(torch.nn.Linear(2, 2)).release())
            other.start()
            other.join()
        return func(*args, **(kwargs or {}))


def test_an_untracked_blocks_walk_of_the_open_undos_runs_no_torch_function_mode():
    """Entering and leaving an Untracked block read the recorded tensors' counters under a torch function mode: the
    mode runs no code there, and a restore names what moved before the block and in it."""
    model = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.Linear(8, 8))
    mode = VersionReads()

    def add_in_another_thread(tensor):
        def add():
            with torch.no_grad():
                tensor.add_(1.0)
        other = threading.Thread(target=add)
        other.start()
        other.join()

    with mode, pytest.raises(RuntimeError, match=r"restored except 2 tensor\(s\).*`0\.bias` \(written from another "
                                                 r"thread.*`1\.bias` \(written in place inside an `Untracked` block"), \
            _toolkit.ModelUndo(model):
        add_in_another_thread(model[0].bias)  # no tracker there: its counter moved, no copy taken
        block = _toolkit.Untracked(model[0].weight)
        mode.watching = True
        block.__enter__()
        mode.watching = False
        with torch.no_grad():
            model[1].bias.add_(1.0)
        mode.watching = True
        block.__exit__(None, None, None)
        mode.watching = False
        raise Fault
    assert mode.reads == 0
