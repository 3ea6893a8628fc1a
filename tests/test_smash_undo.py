"""What a failed `smash` puts back, tried with an algorithm of the user's own that writes and then fails.

Writes the dispatcher does not report (a batch norm's running statistics, numpy and DLPack views, a resized
storage), tensors held outside parameters and buffers, gradients, writes from another thread or, into shared memory,
another process (named, never left silently), changes a sum of words would miss (sign flips, swapped words), two
smashes of one model at once, an interrupt during the restore or at any point between the record and its end, a
Ctrl-C swallowed in a finaliser (a recovery stops at its next step), another thread's training beside smashes that
train, a signal handler raising at any point of the record or the end, a signal held there delivered once (asyncio,
a wakeup file descriptor), files under the cache directory, and what a successful smash keeps in memory.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest
import torch
from torch.utils._python_dispatch import _get_current_dispatch_mode_stack

from tests.snapshots import differences, snapshot
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.quantization import VelkaQuantizer
from velka_pro import SmashConfig, _toolkit
from velka_pro.smash import smash


class Fault(Exception):
    """The failure of the user's algorithm."""


class UserWriter(VelkaQuantizer):
    """Runs the test's `action(model)` in `_apply`, then fails (unless `fail` is false)."""

    algorithm_name = "user_writer"
    action = staticmethod(lambda model: None)
    fail = True

    def get_hyperparameters(self):
        return []

    def model_check_fn(self, model):
        return True

    def _apply(self, model, smash_config):
        type(self).action(model)
        if type(self).fail:
            raise Fault("the user's algorithm failed")
        return model


@pytest.fixture
def python_sigint():
    """Python's own Ctrl-C handler for the test (a process may start with SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def writer(monkeypatch, tmp_path):
    register_algorithms([UserWriter])
    monkeypatch.setattr(UserWriter, "fail", True)

    def run(action, model, **config_keys):
        monkeypatch.setattr(UserWriter, "action", staticmethod(action))
        config = SmashConfig(cache_dir=tmp_path / "cache", **config_keys)
        config["quantizer"] = "user_writer"
        return smash(model, config)

    yield run
    unregister_algorithms([UserWriter])


class Holder:
    """A plain object holding a tensor."""

    def __init__(self, tensor):
        self.tensor = tensor


class Stats(torch.nn.Module):
    """A small model with a batch norm, tensors held in a dict attribute and by a plain object, and a gradient."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.lin = torch.nn.Linear(4, 4)
        self.norm = torch.nn.BatchNorm1d(4)
        self.extra = {"scale": torch.ones(4), "table": [torch.arange(3.0)]}
        self.holder = Holder(torch.arange(4.0))
        self.lin.weight.grad = torch.full((4, 4), 0.5)

    def forward(self, x):
        return self.norm(self.lin(x)) * self.extra["scale"]


def _scale_weight(model):
    with torch.no_grad():
        model.lin.weight.mul_(3.0)


WRITES = {
    "batch norm statistics (undeclared writes)": lambda m: m.train() and m(torch.randn(8, 4)),
    "tensor in a dict attribute": lambda m: m.extra["scale"].mul_(5.0),
    "tensor in a list in a dict attribute": lambda m: m.extra["table"][0].zero_(),
    "tensor held by a plain object in an attribute": lambda m: m.holder.tensor.mul_(3.0),
    "through numpy": lambda m: m.lin.weight.detach().numpy().__setitem__((0, 0), 42.0),
    "through DLPack": lambda m: np.from_dlpack(m.lin.bias.detach()).__setitem__(0, 42.0),
    "through .data": lambda m: m.lin.weight.data.add_(1.0),
    "gradient accumulated in place": lambda m: m.lin(torch.ones(2, 4)).sum().backward(),
    "storage resized to 0": lambda m: m.lin.weight.untyped_storage().resize_(0),
}


@pytest.mark.parametrize("write", list(WRITES))
def test_writes_the_dispatcher_does_not_report_are_undone(writer, write):
    model = Stats().eval()
    before = snapshot(model)
    extra = {key: [t.clone() for t in value] if isinstance(value, list) else value.clone()
             for key, value in model.extra.items()}
    grad = model.lin.weight.grad.clone()
    held = model.holder.tensor.clone()
    with pytest.raises(Fault):
        writer(WRITES[write], model)
    found = differences(before, snapshot(model))
    if write == "storage resized to 0":  # the storage grows back elsewhere: the same bytes at a new address
        found = [line for line in found if "lin.weight" not in line] + \
            ([] if torch.equal(model.lin.weight, before["tensors"]["lin.weight"][1].view(torch.float32).view(4, 4))
             else ["lin.weight values"])
    assert found == []
    assert torch.equal(model.extra["scale"], extra["scale"]) and torch.equal(model.extra["table"][0], extra["table"][0])
    assert torch.equal(model.lin.weight.grad, grad) and torch.equal(model.holder.tensor, held) and not model.training
    model(torch.randn(3, 4))  # usable (a storage left at size 0 would crash here)


def test_a_write_from_another_thread_is_named_and_the_rest_restored(writer):
    model = Stats()
    before_bias = model.lin.bias.detach().clone()

    def action(m):
        m.lin.bias.data.add_(1.0)  # seen (this thread)
        m.tag = "changed"
        worker = threading.Thread(target=_scale_weight, args=(m,))
        worker.start()
        worker.join()

    named = r"restored except 1 tensor.*`lin\.weight` \(written from another thread"
    with pytest.raises(RuntimeError, match=named) as raised:
        writer(action, model)
    assert isinstance(raised.value.__context__, Fault)
    assert torch.equal(model.lin.bias, before_bias) and not hasattr(model, "tag")
    assert not _get_current_dispatch_mode_stack()


def _scale_in_threads(tensors, workers=4):
    """An algorithm's own worker threads scale every given tensor in place (as a parallel quantizer might)."""
    def scale(part):
        with torch.no_grad():
            for tensor in part:
                tensor.mul_(2.0)

    threads = [threading.Thread(target=scale, args=(tensors[i::workers],)) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def _layers_spilled_then_scaled(m, wait=None):
    _toolkit.spill(*m)
    if wait == "untracked":
        with _toolkit.Untracked():  # the spill writer is through and its work taken back
            pass
    elif wait == "writer":
        _toolkit._await_spill_writes()  # through, nothing taken back: no torch operation here until the layers go
    _scale_in_threads(list(m.parameters()))
    for index in range(len(m)):
        m[index] = torch.nn.Identity()


def _scaled_then_copied_here(m):
    _scale_in_threads([m[0].weight])
    with torch.no_grad():
        m[0].weight.add_(1.0)  # this thread's write: its copy is taken now, after the other thread's


OTHER_THREADS = {  # the algorithm's action; whether the restore brings back the values at the start
    "threads write before the slowed spill writer reads": (_layers_spilled_then_scaled, False),
    "threads write after the spill writer wrote": (lambda m: _layers_spilled_then_scaled(m, "untracked"), True),
    "threads write after the spill writer wrote, joined with no operation here":
        (lambda m: _layers_spilled_then_scaled(m, "writer"), True),
    "another thread writes, then a copy in memory is taken": (_scaled_then_copied_here, False),
}


@pytest.mark.parametrize("case", list(OTHER_THREADS))
def test_writes_of_the_algorithms_own_threads_into_saved_weights_are_named_or_put_back(writer, case):
    """Never a restore of values another thread changed reported as the algorithm's own error alone."""
    action, put_back = OTHER_THREADS[case]
    torch.manual_seed(6)
    model = torch.nn.Sequential(*(torch.nn.Linear(128, 128) for _ in range(4)))
    start = {key: value.clone() for key, value in model.state_dict().items()}
    previous = _toolkit._delay_spill_writes(0.3)  # a disk slower than the threads
    try:
        if put_back:
            with pytest.raises(Fault):
                writer(action, model)
            assert _changed(start, model) == []
            return
        with pytest.raises(RuntimeError, match=r"restored except \d+ tensor\(s\) it could not put back: `0\.weight` "
                                               r"\(written from another thread before its copy was complete") as raised:
            writer(action, model)
    finally:
        _toolkit._delay_spill_writes(previous)
    assert isinstance(raised.value.__context__, Fault)
    named = set(re.findall(r"`([\w.]+)` \(written from another thread before its copy", str(raised.value)))
    assert named == (set(start) if "spill" in case else {"0.weight"})
    assert set(_changed(start, model)) == named  # the values put back are the changed ones, and said so


def test_bytes_another_thread_writes_while_they_are_saved_read_back_and_are_named(writer):
    """A worker scales a weight between the writer's copy of its first chunk and that chunk's write: the file holds
    what was copied (each block's checksum is of the bytes written), so every block reads back; the weight is named as
    written before its copy was complete, and each value comes back as it was or doubled, never as zeros."""
    torch.manual_seed(7)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024, bias=False))  # 4 MiB: one or two blocks
    start = model[0].weight.detach().clone()

    def action(m):
        _toolkit.spill(m[0])
        time.sleep(0.1)  # the writer has copied the first chunk and pauses before writing it
        _scale_in_threads([m[0].weight], workers=1)
        m[0] = torch.nn.Identity()

    previous = _toolkit._delay_spill_writes(0.5, after_checksum=True)
    try:
        with pytest.raises(RuntimeError, match=r"^The model is restored except 1 tensor\(s\) it could not put back: "
                                               r"`0\.weight` \(written from another thread before its copy was "
                                               r"complete [^;]*\)\.$") as raised:
            writer(action, model)
    finally:
        _toolkit._delay_spill_writes(previous, after_checksum=True)
    assert isinstance(raised.value.__context__, Fault)
    weight = model[0].weight.detach()
    assert bool((torch.eq(weight, start) | torch.eq(weight, start * 2)).all())
    assert torch.eq(weight, start).any()  # the first chunk was copied before the worker wrote


def _spill_file_open(folder) -> bool:
    with contextlib.suppress(ValueError):
        _spill_descriptor(folder)
        return True
    return False


def _spill_file_closes(folder, seconds=30) -> bool:
    """Whether no spill file under `folder` is open, at the latest after `seconds`: the writer thread closes the file
    on its way out, after the undo's end (freeing a large file's blocks takes a while)."""
    deadline = time.monotonic() + seconds
    while _spill_file_open(folder):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _export_during_its_save(m, tmp_path, exported, threads):
    """Another thread exports `m[0].weight` to numpy: its save (slowed) is under way when this returns."""
    thread = threading.Thread(target=lambda: exported.append(m[0].weight.detach().numpy()))
    thread.start()
    threads.append(thread)
    deadline = time.monotonic() + 30
    while not _spill_file_open(tmp_path / "cache") and time.monotonic() < deadline:
        time.sleep(0.005)  # the file is made with the thread's hold on the undo taken


def _export_waiting_for_the_writer(m, tmp_path, exported, threads):
    """`m[0]` is handed to the (slowed) spill writer; another thread's export of its weight waits for that write."""
    _toolkit.spill(m[0])
    thread = threading.Thread(target=lambda: exported.append(m[0].weight.detach().numpy()))
    thread.start()
    threads.append(thread)
    time.sleep(0.1)


SAVES_OF_OTHER_THREADS = {
    "an export's save": _export_during_its_save,
    "an export waiting for the spill writer": _export_waiting_for_the_writer,
}


@pytest.mark.parametrize("fails", [True, False], ids=["failing smash", "successful smash"])
@pytest.mark.parametrize("case", list(SAVES_OF_OTHER_THREADS))
def test_a_save_on_another_thread_never_outlives_the_undo_it_saves_into(writer, monkeypatch, tmp_path, case, fails):
    """A monitoring thread exports a weight while the smash ends: the end waits for that thread's save, which writes
    nothing into a descriptor the undo closed (a file the caller opens next stays empty); the export works and the
    model is put back (or kept) whole."""
    monkeypatch.setattr(UserWriter, "fail", fails)
    torch.manual_seed(8)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024))  # a 4 MiB weight: saved to the spill file
    before = snapshot(model)
    exported, threads = [], []
    previous = _toolkit._delay_spill_writes(0.5)
    try:
        with pytest.raises(Fault) if fails else contextlib.nullcontext():
            writer(lambda m: SAVES_OF_OTHER_THREADS[case](m, tmp_path, exported, threads), model)
        with open(tmp_path / "log.bin", "wb") as log:  # takes the lowest free descriptor
            log.write(b"")
            for thread in threads:
                thread.join(30)
    finally:
        _toolkit._delay_spill_writes(previous)
    assert (tmp_path / "log.bin").stat().st_size == 0
    assert differences(before, snapshot(model)) == []
    (array,) = exported
    assert array.ctypes.data == model[0].weight.data_ptr() and np.array_equal(array, model[0].weight.detach().numpy())
    assert _undo_closed(model) and _spill_file_closes(tmp_path / "cache")


def test_two_smashes_in_two_threads_one_ending_while_the_other_saves(writer, tmp_path):
    """One smash's thread saves a weight to the spill file (slowed) while another thread's smash of another model
    opens and ends around it: both are put back whole."""
    torch.manual_seed(9)
    first, second = torch.nn.Sequential(torch.nn.Linear(1024, 1024)), Stats()
    before = [snapshot(first), snapshot(second)]
    saving, outcome = threading.Event(), {}

    def save_slowly(m):
        saving.set()
        with torch.no_grad():
            m[0].weight.mul_(2.0)  # a tracked write: its 4 MiB are written to the spill file, the GIL let go

    def other():
        saving.wait(30)
        time.sleep(0.05)
        try:
            writer(lambda m: m.lin.weight.data.mul_(3.0), second)
        except Fault as error:
            outcome["second"] = error

    thread = threading.Thread(target=other)
    thread.start()
    previous = _toolkit._delay_spill_writes(0.5)
    try:
        with pytest.raises(Fault):
            writer(save_slowly, first)
    finally:
        _toolkit._delay_spill_writes(previous)
        thread.join(30)
    assert isinstance(outcome["second"], Fault)
    assert [differences(b, snapshot(m)) for b, m in zip(before, (first, second))] == [[], []]


def _slow_makedirs(monkeypatch, seconds=0.2):
    """The spill folder is made slowly: a thread opening the spill file runs Python code there for `seconds`."""
    real = os.makedirs

    def slow(*args, **kwargs):
        time.sleep(seconds)
        return real(*args, **kwargs)

    monkeypatch.setattr(os, "makedirs", slow)


@pytest.mark.parametrize("first", ["export", "spill"], ids=["the export opens it first", "the spill opens it first"])
def test_two_threads_that_open_the_spill_file_at_once_share_one(writer, monkeypatch, tmp_path, first):
    """A monitoring thread exports a weight never saved (its save is the spill file's first use) while the algorithm
    spills two layers, the spill folder made slowly: one file serves both, the failed smash puts everything back bit
    for bit with the algorithm's error alone, and no spill file stays open."""
    torch.manual_seed(10)
    model = torch.nn.Sequential(*(torch.nn.Linear(1024, 1024) for _ in range(3)))  # 4 MiB weights
    start = {key: value.clone() for key, value in model.state_dict().items()}  # the layers themselves may go
    _slow_makedirs(monkeypatch)
    exported, threads = [], []

    def export(delay):
        time.sleep(delay)
        exported.append(model[0].weight.detach().numpy())

    def action(m):
        thread = threading.Thread(target=export, args=(0.0 if first == "export" else 0.05,))
        thread.start()
        threads.append(thread)
        if first == "export":
            time.sleep(0.05)  # the export's thread is making the folder
        _toolkit.spill(m[1], m[2])
        m[1], m[2] = torch.nn.Identity(), torch.nn.Identity()
        gc.collect()

    with pytest.raises(Fault):
        writer(action, model)
    threads[0].join(30)
    assert _changed(start, model) == [] and [type(layer) for layer in model] == [torch.nn.Linear] * 3
    (array,) = exported
    assert np.array_equal(array, model[0].weight.detach().numpy())
    assert _spill_file_closes(tmp_path / "cache")


@pytest.mark.parametrize("second", [False, True], ids=["a monitor", "a monitor and a second smash"])
def test_other_threads_beside_many_failing_smashes_leave_every_restore_whole(writer, tmp_path, second):
    """A read-only thread exports every weight of two models in a loop while smash after smash of the first (and, on
    another thread, of the second) spills two layers, replaces them and fails: each restore is bit for bit with the
    algorithm's error alone, and no spill file stays open."""
    torch.manual_seed(11)
    models = [torch.nn.Sequential(*(torch.nn.Linear(512, 512) for _ in range(3))) for _ in range(2)]  # 1 MiB weights
    starts = [{key: value.clone() for key, value in model.state_dict().items()} for model in models]
    stop, seen, outcomes = threading.Event(), [], [[], []]

    def monitor():
        while not stop.is_set():
            for model in models:
                for parameter in list(model.parameters()):
                    seen.append(float(parameter.detach().numpy().sum()))

    def action(m):
        _toolkit.spill(m[1], m[2])
        m[1], m[2] = torch.nn.Identity(), torch.nn.Identity()

    def smashes(index, rounds):
        config = SmashConfig(cache_dir=tmp_path / "cache")
        config["quantizer"] = "user_writer"
        for _ in range(rounds):
            try:
                smash(models[index], config)
            except Exception as error:  # noqa: BLE001 - each outcome is checked below
                outcomes[index].append(error)
            whole = _changed(starts[index], models[index]) == []
            outcomes[index].append(whole and [type(layer) for layer in models[index]] == [torch.nn.Linear] * 3)

    with pytest.raises(Fault):
        writer(action, models[0])  # the action set; one smash more
    threads = [threading.Thread(target=monitor)] + ([threading.Thread(target=smashes, args=(1, 40))] if second else [])
    for thread in threads:
        thread.start()
    try:
        smashes(0, 40)
    finally:
        for thread in threads[1:]:
            thread.join(60)
        stop.set()
        threads[0].join(30)
    for index in range(2 if second else 1):
        assert [type(o) if not isinstance(o, bool) else o for o in outcomes[index]] == [Fault, True] * 40, \
            [str(o) for o in outcomes[index] if not isinstance(o, (bool, Fault))]
    assert seen and _spill_file_closes(tmp_path / "cache")


class Walker(threading.Thread):
    """Walks a model the ways a monitoring thread does, in a loop, and keeps every error but torch's own "changed size
    during iteration" (a walk racing any change)."""

    def __init__(self, model):
        super().__init__()
        self.model, self.errors, self.walks, self.stop = model, [], 0, threading.Event()
        self.x = torch.ones(1, model[0].in_features)

    def run(self):
        model = self.model
        ways = {"named_parameters": lambda: list(model.named_parameters()), "state_dict": model.state_dict,
                "forward": lambda: model(self.x), "named_modules": lambda: list(model.named_modules()),
                "repr": lambda: repr(model)}
        while not self.stop.is_set():
            for way, walk in ways.items():
                try:
                    with torch.no_grad():
                        walk()
                except RuntimeError as error:
                    if "changed size during iteration" not in str(error):
                        self.errors.append(f"{way}: {error!r}")
                except Exception as error:  # noqa: BLE001 - what the walk met
                    self.errors.append(f"{way}: {error!r}")
            self.walks += 1


def test_a_thread_walking_the_model_during_a_restore_meets_no_half_made_layer(writer):
    """A failed smash makes again the layers the model let go (read back from the spill file, the GIL let go) while
    another thread walks the model: each made-again layer enters the model only once whole."""
    torch.manual_seed(12)
    model = torch.nn.Sequential(*(torch.nn.Linear(1024, 1024) for _ in range(8)))
    start = {key: value.clone() for key, value in model.state_dict().items()}
    walker = Walker(model)

    def action(m):
        _toolkit.spill(*m)
        for index in range(len(m)):
            m[index] = torch.nn.Identity()
        gc.collect()  # the layers are gone: the restore makes them again
        if not walker.is_alive():
            walker.start()

    try:
        for _ in range(3):
            with pytest.raises(Fault):
                writer(action, model)
            assert _changed(start, model) == [] and [type(layer) for layer in model] == [torch.nn.Linear] * 8
    finally:
        walker.stop.set()
        walker.join(30)
    assert walker.walks > 0 and walker.errors == []


class Dropper(torch.nn.Module):
    """A layer whose making again lets go of what `keep` holds (a thread ending its walk of the old layers)."""

    keep = []

    def __new__(cls, *args, **kwargs):
        Dropper.keep.clear()
        return super().__new__(cls)


class Looker:
    """Looks at the model's layers when it is let go (a finaliser the restore runs as it clears a container)."""

    model, seen = None, []

    def __del__(self):
        Looker.seen.append([(type(layer).__name__, "_parameters" in vars(layer)) for layer in Looker.model])


def test_a_layer_that_goes_during_the_restore_is_made_whole_before_it_enters_the_model(writer):
    """A spilled layer still held when the restore starts goes midway (here as another layer is made again): it is
    made again and filled before the model's container holds it, so code that runs later in the restore (a finaliser)
    meets it whole."""
    torch.manual_seed(13)
    model = torch.nn.Sequential(torch.nn.Linear(512, 512), Dropper())
    model.extras = [Holder(torch.ones(1))]
    start = {key: value.clone() for key, value in model.state_dict().items()}
    Looker.model, Looker.seen = model, []

    def action(m):
        _toolkit.spill(m[0], m[1])
        Dropper.keep[:] = [m[0]]
        m[0], m[1] = torch.nn.Identity(), torch.nn.Identity()
        m.extras.append(Looker())
        gc.collect()  # the Dropper is gone; the Linear lives on in `keep` until the Dropper is made again

    with pytest.raises(Fault):
        writer(action, model)
    assert Looker.seen == [[("Linear", True), ("Dropper", True)]]
    assert _changed(start, model) == [] and [type(layer) for layer in model] == [torch.nn.Linear, Dropper]


def test_a_successful_end_gives_up_the_queued_writes_an_export_waits_for(writer, monkeypatch, tmp_path):
    """The writer (slowed to 0.3 s a record) holds eight spilled layers when the algorithm succeeds, while another
    thread's export of the last one waits for its write: the end gives up what is queued and does not wait, the export
    ends with it, and no spill file stays open."""
    monkeypatch.setattr(UserWriter, "fail", False)
    torch.manual_seed(13)
    model = torch.nn.Sequential(*(torch.nn.Linear(512, 512, bias=False) for _ in range(8)))
    exported, threads, ended = [], [], {}

    def action(m):
        _toolkit.spill(*m)
        thread = threading.Thread(target=lambda: exported.append(m[7].weight.detach().numpy()))
        thread.start()
        threads.append(thread)
        time.sleep(0.1)  # the export waits for the writer
        for index in range(6):
            m[index] = torch.nn.Identity()
        ended["at"] = time.monotonic()

    previous = _toolkit._delay_spill_writes(0.3)
    try:
        writer(action, model)
        took = time.monotonic() - ended["at"]
        threads[0].join(30)
        joined = time.monotonic() - ended["at"]
    finally:
        _toolkit._delay_spill_writes(previous)
    assert took < 0.5 and joined < 1.0, (took, joined)  # before: 2.4 s, the writes of the queue
    assert [type(layer) for layer in model] == [torch.nn.Identity] * 6 + [torch.nn.Linear] * 2
    (array,) = exported
    assert array.ctypes.data == model[7].weight.data_ptr()
    assert _spill_file_closes(tmp_path / "cache")


def test_a_ctrl_c_while_a_successful_end_waits_restores_the_model(writer, monkeypatch, tmp_path, python_sigint):
    """The algorithm succeeds while another thread's export saves a weight (slowed to 1 s): the end waits for that
    save, a Ctrl-C comes meanwhile, and the model is put back before the KeyboardInterrupt reaches the caller."""
    monkeypatch.setattr(UserWriter, "fail", False)
    torch.manual_seed(14)
    model = torch.nn.Sequential(*(torch.nn.Linear(1024, 1024) for _ in range(2)))
    before = snapshot(model)
    exported, threads = [], []

    def action(m):
        _export_during_its_save(m, tmp_path, exported, threads)
        m[1] = torch.nn.Identity()
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()

    previous = _toolkit._delay_spill_writes(1.0)
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            writer(action, model)
        threads[0].join(30)
    finally:
        _toolkit._delay_spill_writes(previous)
    assert not getattr(raised.value, "__notes__", None)
    assert differences(before, snapshot(model)) == [] and _undo_closed(model)
    (array,) = exported
    assert np.array_equal(array, model[0].weight.detach().numpy())


class Interrupts:
    """Sends this process SIGINT when it is collected (the undo's release drops the record that held it)."""

    def __del__(self):
        signal.raise_signal(signal.SIGINT)


def test_a_ctrl_c_after_the_release_says_the_smash_completed(writer, monkeypatch, python_sigint):
    monkeypatch.setattr(UserWriter, "fail", False)
    model = Stats()
    model.tag = Interrupts()

    def action(m):
        m.lin.weight.data.mul_(2.0)
        m.tag = "changed"  # the record holds the old value alone: it goes as the undo is released

    with pytest.raises(KeyboardInterrupt) as raised:
        writer(action, model)
    assert raised.value.__notes__ == ["The smash completed before this interrupt arrived: the model is smashed."]
    assert model.tag == "changed" and _undo_closed(model)


def test_two_smashes_of_one_model_at_once_refuse_the_second(writer):
    model = Stats()
    before = snapshot(model)
    inside, release = threading.Event(), threading.Event()
    outcome = {}

    def first_action(m):
        m.lin.weight.data.mul_(2.0)
        inside.set()
        release.wait(30)

    def first():
        try:
            writer(first_action, model)
        except BaseException as error:  # noqa: BLE001 - reported to the test thread
            outcome["first"] = error
        outcome["first modes"] = list(_get_current_dispatch_mode_stack())

    thread = threading.Thread(target=first)
    thread.start()
    assert inside.wait(30)
    try:
        with pytest.raises(RuntimeError, match=r"The model \(Stats at 0x[0-9a-f]+\) is being treated by another smash"):
            writer(lambda m: m.lin.weight.data.zero_(), model)
    finally:
        release.set()
        thread.join(30)
    assert isinstance(outcome["first"], Fault) and outcome["first modes"] == []
    assert differences(before, snapshot(model)) == []
    assert not _get_current_dispatch_mode_stack()


def test_overlapping_undos_in_two_threads_leave_no_mode_behind():
    a, b = torch.nn.Linear(2, 2), torch.nn.Linear(2, 2)
    opened, closed = threading.Event(), threading.Event()
    seen = {}

    def other():
        undo = _toolkit.ModelUndo(b)
        opened.set()
        closed.wait(30)
        undo.release()
        seen["modes"] = list(_get_current_dispatch_mode_stack())

    thread = threading.Thread(target=other)
    thread.start()
    assert opened.wait(30)
    undo = _toolkit.ModelUndo(a)
    undo.release()  # this thread's undo ends first
    assert not _get_current_dispatch_mode_stack()
    closed.set()
    thread.join(30)
    assert seen["modes"] == []


def test_a_second_interrupt_during_the_restore_lets_it_finish(writer, monkeypatch, python_sigint):
    model = Stats()
    before = snapshot(model)
    disabled = []

    class Helper:
        enabled = False

        def enable(self):
            self.enabled = True

        def disable(self):
            # The user presses Ctrl-C again while the failed smash cleans up.
            os.kill(os.getpid(), signal.SIGINT)
            disabled.append(self)
            self.enabled = False

    def action(m):
        m.lin.weight.data.mul_(2.0)
        m.user_helper = Helper()
        m.user_helper.enable()

    with pytest.raises(KeyboardInterrupt) as raised:
        writer(action, model)
    assert isinstance(raised.value.__context__, Fault)
    assert disabled and differences(before, snapshot(model)) == [] and not hasattr(model, "user_helper")
    assert not _get_current_dispatch_mode_stack()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


class Interrupting:
    """A helper of the user's whose `disable()` (run while the failed smash ends, its signals held) sends `signum`."""

    enabled = False

    def __init__(self, signum):
        self.signum = signum

    def enable(self):
        self.enabled = True

    def disable(self):
        os.kill(os.getpid(), self.signum)
        self.enabled = False


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGUSR1], ids=["Ctrl-C", "SIGUSR1 handler raising"])
def test_a_signal_during_the_restore_keeps_what_it_could_not_put_back_reachable(writer, python_sigint, signum):
    """What the restore names (a weight another thread scaled) stays in the chain of the exception the held signal
    raises, above the algorithm's own error."""

    def shutdown(signum, frame):
        raise Shutdown(143)

    def action(m):
        m.lin.bias.data.add_(1.0)
        worker = threading.Thread(target=_scale_weight, args=(m,))
        worker.start()
        worker.join()
        m.user_helper = Interrupting(signum)
        m.user_helper.enable()

    previous = signal.signal(signal.SIGUSR1, shutdown)
    try:
        with pytest.raises(KeyboardInterrupt if signum == signal.SIGINT else Shutdown) as raised:
            writer(action, Stats())
    finally:
        signal.signal(signal.SIGUSR1, previous)
    chain, at = [], raised.value
    while at is not None and len(chain) < 10:
        chain.append(at)
        at = at.__context__
    assert [type(error) for error in chain[1:]] == [RuntimeError, Fault]
    assert re.search(r"restored except 1 tensor.*`lin\.weight` \(written from another thread", str(chain[1]))


def _adapter_config(tmp_path, tokenizer, data):
    config = SmashConfig(batch_size=2, cache_dir=tmp_path / "cache")
    config["recoverer"] = "text_to_text_lora"
    config["text_to_text_lora_lora_variant"] = "pissa"
    config["text_to_text_lora_lora_r"] = 4
    config.add_tokenizer(tokenizer)
    config.add_data(data, collate_fn="text_generation_collate")
    return config


@pytest.mark.parametrize("earlier", [False, True], ids=["empty cache folder", "adapter of an earlier smash"])
def test_a_failed_pissa_smash_leaves_the_cache_folder_as_it_was(tmp_path, monkeypatch, earlier):
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    model, tokenizer = tiny_causal_lm()
    data = tuple(hf_text_dataset(n, seed) for seed, n in enumerate((4, 2, 2)))
    folder = tmp_path / "cache" / "pissa_weights"
    folder.parent.mkdir()
    if earlier:
        folder.mkdir(parents=True)
        (folder / "adapter_model.safetensors").write_bytes(b"earlier adapter")
        (folder / "adapter_config.json").write_text("{}")
    listing = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    cls = VELKA_PRO_ALGORITHMS["text_to_text_lora"]

    def fail(self, model, smash_config):
        raise Fault("after the pre-smash hook")

    monkeypatch.setattr(cls, "_apply", fail)
    with pytest.raises(Fault):
        smash(model, _adapter_config(tmp_path, tokenizer, data))
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == listing
    if earlier:
        assert (folder / "adapter_model.safetensors").read_bytes() == b"earlier adapter"


def test_keep_path_puts_files_back_and_removes_what_was_created(tmp_path):
    kept, new = tmp_path / "kept.bin", tmp_path / "made" / "deeper" / "new.bin"
    kept.write_bytes(b"before")
    with pytest.raises(Fault), _toolkit.ModelUndo(torch.nn.Linear(1, 1)):
        _toolkit.keep_path(kept)
        _toolkit.keep_path(new)
        kept.write_bytes(b"after")
        new.parent.mkdir(parents=True)
        new.write_bytes(b"x")
        raise Fault
    assert kept.read_bytes() == b"before" and not (tmp_path / "made").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.bin"]
    with _toolkit.ModelUndo(torch.nn.Linear(1, 1)):  # success keeps the new content, drops the kept copy
        _toolkit.keep_path(kept)
        kept.write_bytes(b"after")
    assert kept.read_bytes() == b"after" and sorted(p.name for p in tmp_path.iterdir()) == ["kept.bin"]


def test_untracked_runs_without_the_mode_and_a_restore_still_puts_back(tmp_path):
    model = Stats()
    before = snapshot(model)
    with pytest.raises(Fault), _toolkit.ModelUndo(model):
        assert len(_get_current_dispatch_mode_stack()) == 1
        with _toolkit.Untracked(model.lin.weight):
            assert not _get_current_dispatch_mode_stack()
            with torch.no_grad():
                model.lin.weight.mul_(2.0)
        assert len(_get_current_dispatch_mode_stack()) == 1
        raise Fault
    assert differences(before, snapshot(model)) == []
    with pytest.raises(RuntimeError, match=r"`lin\.bias`"), _toolkit.ModelUndo(model):
        with _toolkit.Untracked(model.lin.weight), torch.no_grad():
            model.lin.bias.add_(1.0)  # not declared: found by its version counter
        raise Fault


def test_a_write_of_another_thread_before_an_untracked_block_is_named():
    """The block's checksum of a storage holds what another thread wrote before it: the write is still named."""
    model = Stats()
    named = r"restored except 1 tensor\(s\).*`lin\.bias` \(written from another thread"
    with pytest.raises(RuntimeError, match=named), _toolkit.ModelUndo(model):
        other = threading.Thread(target=lambda: model.lin.bias.detach().add_(1.0))
        other.start()
        other.join()
        with _toolkit.Untracked(model.lin.weight):
            pass
        raise Fault


UNSEEN = {  # (taken before the undo, the write inside it, the cause named)
    ".data inside Untracked": (lambda m: None, lambda m, before: m.lin.weight.data.mul_(2.0),
                               r"changed where torch counts no write \(through `\.data` inside an `Untracked`"),
    "in place inside Untracked, not given": (lambda m: None, lambda m, before: m.lin.weight.add_(1.0),
                                             r"written in place inside an `Untracked` block that was not given it"),
    "numpy array taken before": (lambda m: m.lin.weight.detach().numpy(),
                                 lambda m, array: array.__setitem__((0, 0), 42.0),
                                 r"changed where torch counts no write .*numpy array or DLPack capsule"),
    "DLPack capsule taken before": (lambda m: np.from_dlpack(m.lin.weight.detach()),
                                    lambda m, array: array.__setitem__((1, 1), 42.0),
                                    r"changed where torch counts no write .*numpy array or DLPack capsule"),
}


@pytest.mark.parametrize("case", list(UNSEEN))
def test_writes_the_undo_cannot_see_are_named_with_their_cause(case):
    """A frozen weight written inside an Untracked block given only the bias, where no version counter moves or one
    moves with the tracker off, is named with its cause; everything else is put back."""
    take, write, cause = UNSEEN[case]
    model = Stats()
    model.lin.weight.requires_grad_(False)
    before_bias, taken = model.lin.bias.detach().clone(), take(model)
    with pytest.raises(RuntimeError, match=r"restored except 1 tensor\(s\).*`lin\.weight` \(" + cause), \
            _toolkit.ModelUndo(model):
        with _toolkit.Untracked(model.lin.bias), torch.no_grad():
            model.lin.bias.mul_(3.0)
            write(model, taken)
        model.tag = "changed"
        raise Fault
    assert torch.equal(model.lin.bias, before_bias) and not hasattr(model, "tag")


def _bytes(tensor):
    return tensor.data.view(-1).view(torch.uint8)


def _swap_words(tensor, first, second):
    raw = _bytes(tensor)
    a, b = raw[first:first + 8].clone(), raw[second:second + 8].clone()
    raw[first:first + 8], raw[second:second + 8] = b, a


STRUCTURED = {  # a write through `.data`, where no version counter moves
    "every sign flipped": lambda w: w.data.neg_(),
    "every odd element's sign flipped": lambda w: w.data.view(-1)[1::2].neg_(),
    "neighbouring words swapped": lambda w: _swap_words(w, 0, 8),
    "first and last whole words swapped": lambda w: _swap_words(w, 0, (_bytes(w).numel() // 8 - 1) * 8),
    "lowest bit of the first byte flipped": lambda w: _bytes(w)[0].bitwise_xor_(1),
    "a middle bit flipped": lambda w: _bytes(w)[_bytes(w).numel() // 2 + 3].bitwise_xor_(16),
    "top bit of the last byte flipped": lambda w: _bytes(w)[-1].bitwise_xor_(128),
    "tail zeroed": lambda w: _bytes(w)[-5:].zero_(),
}


@pytest.mark.parametrize("shape", [(16, 16), (5, 13)], ids=["whole 128-byte stripes", "a tail past them"])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.bfloat16], ids=str)
@pytest.mark.parametrize("change", list(STRUCTURED))
def test_structured_changes_inside_untracked_are_named(change, dtype, shape):
    """Changes that leave sums of words as they were (sign flips in pairs, swaps) are named like any other."""
    torch.manual_seed(0)
    model = torch.nn.Module()
    model.lin = torch.nn.Linear(shape[1], shape[0], dtype=dtype)
    model.lin.weight.requires_grad_(False)
    before_weight, before_bias = _bytes(model.lin.weight).clone(), model.lin.bias.detach().clone()
    named = r"restored except 1 tensor\(s\).*`lin\.weight` \(changed where torch counts no write"
    with pytest.raises(RuntimeError, match=named), _toolkit.ModelUndo(model):
        with _toolkit.Untracked(model.lin.bias), torch.no_grad():
            model.lin.bias.mul_(3.0)
            STRUCTURED[change](model.lin.weight)
        raise Fault
    assert not torch.equal(_bytes(model.lin.weight), before_weight)  # the change was real (and is left as it is)
    assert torch.equal(model.lin.bias, before_bias)


def _write_in_a_forked_process(tensor):
    def write():
        with torch.no_grad():
            tensor.add_(1.0)

    worker = multiprocessing.get_context("fork").Process(target=write)
    worker.start()
    worker.join(60)
    assert worker.exitcode == 0


SHARED_WRITES = {  # the writes into a shared weight, in order; what the failed smash names
    "another process": (["child"], r"`lin\.weight` \(changed in shared memory, by another process or where torch "
                                   r"counts no write: no copy was taken"),
    "another process, then this one": (["child", "parent"], r"`lin\.weight` \(changed in shared memory, by another "
                                                            r"process .*: its copy was taken after that write"),
    "this process, then another": (["parent", "child"], None),  # the copy was taken before: put back
}


@pytest.mark.parametrize("case", list(SHARED_WRITES))
def test_writes_of_another_process_into_shared_memory_are_named(writer, case):
    """Hogwild-style training: a forked worker writes into the model's shared weight during a failing smash."""
    order, named = SHARED_WRITES[case]
    model = Stats().share_memory()
    before, before_weight = snapshot(model), model.lin.weight.detach().clone()

    def action(m):
        m.lin.bias.data.add_(1.0)
        for writer_process in order:
            if writer_process == "child":
                _write_in_a_forked_process(m.lin.weight)
            else:
                with torch.no_grad():
                    m.lin.weight.mul_(2.0)

    if named is None:
        with pytest.raises(Fault):
            writer(action, model)
        assert differences(before, snapshot(model)) == []
        return
    with pytest.raises(RuntimeError, match=r"restored except 1 tensor\(s\).*" + named) as raised:
        writer(action, model)
    assert isinstance(raised.value.__context__, Fault)
    assert torch.equal(model.lin.weight, before_weight + 1.0)  # the other process's write stays
    assert [line for line in differences(before, snapshot(model)) if "lin.weight" not in line] == []


def _spill_descriptor(folder) -> int:
    # The spill file has no name: it is found through this process's open descriptors.
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own descriptor is closed by now
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(f"{folder}/") and target.endswith("(deleted)"):
                found.append(int(fd))
    (fd,) = found
    return fd


def _truncate_spill(model, tmp_path):
    os.ftruncate(_spill_descriptor(tmp_path), 100)


def _overwrite_spill(model, tmp_path, at: int = 8192, size: int = 64):
    # As another process could: through the file's path under /proc, every bit of a few bytes flipped.
    with open(f"/proc/self/fd/{_spill_descriptor(tmp_path)}", "r+b") as file:
        file.seek(at)
        data = file.read(size)
        file.seek(at)
        file.write(bytes(255 - byte for byte in data))


def _remove_kept_copy(model, tmp_path):
    (copy,) = tmp_path.glob(".velka-undo-*/kept.bin")
    copy.unlink()


RESTORE_FAILURES = {  # an injected failure, what is named and why
    "spill file truncated": (_truncate_spill, r"`big\.weight` \(RuntimeError: The model undo could not read back "
                                              r"\d+ bytes at offset \d+ of its spill file \(the file ends early\)\. "
                                              r"Those bytes keep the values they had\.\)"),
    "spill file overwritten": (_overwrite_spill, r"`big\.weight` \(RuntimeError: The model undo could not read back "
                                                 r"\d+ bytes at offset \d+ of its spill file \(they differ from what it "
                                                 r"wrote: the file was changed since\)\. Those bytes keep the values "
                                                 r"they had\.\)"),
    "kept copy of a file removed": (_remove_kept_copy,
                                    r"the kept path `.*kept\.bin` \(RuntimeError: its kept copy .* is gone"),
}


@pytest.mark.parametrize("failure", list(RESTORE_FAILURES))
def test_a_restore_puts_back_everything_else_when_one_item_fails(tmp_path, failure):
    inject, named = RESTORE_FAILURES[failure]
    model = torch.nn.Module()
    model.big = torch.nn.Linear(512, 512, bias=False)  # 1 MiB: saved to the spill file
    model.small = torch.nn.Linear(4, 4)
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"before")
    before, big = snapshot(model), model.big.weight.detach().clone()
    with pytest.raises(RuntimeError, match=r"restored except 1 .*" + named), \
            _toolkit.ModelUndo(model, spill_dir=tmp_path):
        _toolkit.keep_path(kept)
        kept.write_bytes(b"after")
        with torch.no_grad():
            model.big.weight.mul_(2.0)
        model.small.weight.data = torch.zeros(4, 4)  # a `.data` swap
        model.small.bias.requires_grad_(False)
        inject(model, tmp_path)
        raise Fault
    found = differences(before, snapshot(model))
    assert all("big.weight" in line for line in found)  # only the item that failed
    assert model.small.bias.requires_grad and model.small.weight.abs().sum() > 0
    assert [p.name for p in tmp_path.iterdir()] == ["kept.bin"]  # the undo's folders are gone
    assert kept.read_bytes() == (b"after" if "kept" in failure else b"before")
    # A block that failed its check takes none of the file's bytes: it keeps the changed values. The weight lies in
    # one block or, across a 4 MiB address, two: the one the overwritten bytes are not in comes back.
    weight = model.big.weight.detach()
    if failure == "spill file overwritten":
        kept = torch.eq(weight, big * 2.0)
        assert kept.any() and bool((kept | torch.eq(weight, big)).all())
    else:
        assert torch.equal(weight, big * (2.0 if "spill" in failure else 1.0))


class Replacer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(1)
        self.body = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.Linear(64, 64))
        self.head = torch.nn.Linear(64, 2)

    def forward(self, x):
        return self.head(self.body(x))


def _replace_layers(model):
    _toolkit.spill(model.body)
    for index in range(len(model.body)):
        old = model.body[index]
        new = torch.nn.Linear(64, 64).to(torch.float16)
        model.body[index] = new
        del old


def test_spilled_layers_are_let_go_and_rebuilt_bit_for_bit(tmp_path):
    model = Replacer()
    x = torch.randn(3, 64)
    with torch.no_grad():
        expected = model(x)
    old_storage = weakref.ref(model.body[0].weight.untyped_storage())
    state = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path / "cache") as undo:
        _replace_layers(model)
        with _toolkit.Untracked():  # the spill writer has written them (it holds each until then)
            pass
        gc.collect()
        assert old_storage() is None  # the replaced weights left memory
        # In the spill file, which has no name: nothing under the folder, and nothing left when the process dies.
        assert undo.spilled_bytes >= 2 * 64 * 64 * 4 and os.listdir(tmp_path / "cache") == []
        raise Fault
    assert type(model.body[0]) is torch.nn.Linear and model.body[0].weight.dtype == torch.float32
    assert all(torch.equal(state[k], v) for k, v in model.state_dict().items())
    assert isinstance(model.body[0].weight, torch.nn.Parameter) and model.body[0].weight.requires_grad
    assert torch.equal(model(x), expected)
    assert os.listdir(tmp_path / "cache") == []  # the spill folder is gone


def _damage_spill(tmp_path, damage):
    if damage == "one byte changed":  # inside the first record: a weight of 256 KiB starts in the file's first 4 KiB
        _overwrite_spill(None, tmp_path, at=5000, size=1)
    else:
        os.ftruncate(_spill_descriptor(tmp_path), 1000)


def _two_layers(attribute: bool):
    torch.manual_seed(5)
    model = torch.nn.Sequential(torch.nn.Linear(256, 256), torch.nn.Linear(256, 256))
    if attribute:
        model[0].scale = torch.full((3,), 2.0)  # a tensor attribute: the rebuilt layer's own state
    return model


def _spill_and_replace(model, tmp_path, damage, change_held=None):
    _toolkit.spill(*model)
    for index in range(len(model)):
        model[index] = torch.nn.Identity()
    with _toolkit.Untracked():  # waits for the spill writer: what it writes is in the file now
        pass
    if change_held is not None:
        with torch.no_grad():
            change_held.weight.mul_(2.0)
    _damage_spill(tmp_path, damage)
    raise Fault


DAMAGES = ["one byte changed", "file cut"]


@pytest.mark.parametrize("attribute", [False, True], ids=["parameters only", "with a tensor attribute"])
@pytest.mark.parametrize("damage", DAMAGES)
def test_a_record_that_does_not_read_back_leaves_the_rebuilt_layers_whole(tmp_path, damage, attribute):
    """Replaced layers the model let go are made again from the spill file: one whose record does not read back keeps
    its parameters, buffers and submodules; the tensor that failed is there (its lost bytes zeros) and named."""
    model = _two_layers(attribute)
    start = {key: value.clone() for key, value in model.state_dict().items()}
    scale = model[0].scale.clone() if attribute else None
    with pytest.raises(RuntimeError, match=r"restored except \d+ tensor\(s\) it could not put back: `0\.weight` "
                                           r"\(RuntimeError: The model undo could not read back \d+ bytes .*\. Those "
                                           r"bytes are zeros\.\)") as raised, \
            _toolkit.ModelUndo(model, spill_dir=tmp_path):
        _spill_and_replace(model, tmp_path, damage)
    assert [type(layer) for layer in model] == [torch.nn.Linear] * 2 and len(list(model.named_modules())) == 3
    state = model.state_dict()
    assert {key: (value.shape, value.dtype) for key, value in state.items()} == \
        {key: (value.shape, value.dtype) for key, value in start.items()}
    model(torch.ones(2, 256))
    named = set(re.findall(r"`([\w.]+)` \(RuntimeError", str(raised.value)))
    assert named == ({"0.weight"} if damage == "one byte changed" else set(start) | ({"0.scale"} if attribute else set()))
    for key, value in state.items():
        if key in named:  # what did not come back is zeros; what did, bit for bit
            assert torch.all((value == start[key]) | (value == 0)) and (value == 0).any()
        else:
            assert torch.equal(value, start[key]), key
    if attribute and "0.scale" not in named:
        assert torch.equal(model[0].scale, scale)


@pytest.mark.parametrize("changed", [False, True], ids=["held layer unchanged", "held layer written"])
@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_record_never_lands_in_a_tensor_the_user_holds(tmp_path, damage, changed):
    """A layer the user holds comes back as itself: values nothing wrote stay as they are (not read from the file,
    not named); a written one gets back every block that passes its check and keeps its own values in the one that
    fails, named."""
    model = _two_layers(False)
    held = model[0]
    start = {key: value.clone() for key, value in model.state_dict().items()}
    with contextlib.ExitStack() as ends:
        raised = ends.enter_context(pytest.raises(RuntimeError if changed or damage == "file cut" else Fault))
        ends.enter_context(_toolkit.ModelUndo(model, spill_dir=tmp_path))
        _spill_and_replace(model, tmp_path, damage, change_held=held if changed else None)
    assert model[0] is held
    named = set(re.findall(r"`([\w.]+)` \(RuntimeError", str(raised.value)))
    # Only where values were lost: the held weight when it was written, the let-go layer when the file was cut.
    assert named == ({"0.weight"} if changed else set()) | ({"1.weight", "1.bias"} if damage == "file cut" else set())
    assert torch.equal(held.bias, start["0.bias"])
    if changed:
        kept = held.weight == start["0.weight"] * 2.0
        assert kept.any() and torch.all(kept | (held.weight == start["0.weight"]))
        assert "Those bytes keep the values they had." in str(raised.value)
    else:
        assert torch.equal(held.weight, start["0.weight"])
    if damage == "one byte changed":
        assert all(torch.equal(model[1].state_dict()[key], start[f"1.{key}"]) for key in ("weight", "bias"))


@pytest.mark.parametrize("damage", DAMAGES)
def test_quanto_then_a_failing_step_over_a_damaged_spill_file_leaves_the_model_whole(monkeypatch, tmp_path, damage):
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.quantizers import QuantoQuantizer

    original = QuantoQuantizer._apply

    def quantize_then_fail(self, model, smash_config):
        original(self, model, smash_config)
        with _toolkit.Untracked():  # the spill writer is through
            pass
        _damage_spill(tmp_path / "cache", damage)
        raise Fault("the step after quanto failed")

    monkeypatch.setattr(QuantoQuantizer, "_apply", quantize_then_fail)
    model, _ = tiny_causal_lm()
    start = {key: value.clone() for key, value in model.state_dict().items()}
    config = SmashConfig(cache_dir=tmp_path / "cache")
    config["quantizer"] = "quanto"
    with pytest.raises(RuntimeError, match=r"restored except \d+ tensor\(s\) it could not put back: .*could not read "
                                           r"back") as raised:
        smash(model, config)
    assert isinstance(raised.value.__context__, Fault)
    assert not any(type(module).__name__ == "QLinear" for module in model.modules())
    state = model.state_dict()
    assert {key: (value.shape, value.dtype) for key, value in state.items()} == \
        {key: (value.shape, value.dtype) for key, value in start.items()}
    named = set(re.findall(r"`([\w.]+)` \(RuntimeError", str(raised.value)))
    assert named and {key for key in state if not torch.equal(state[key], start[key])} <= named
    with torch.no_grad():
        model(torch.tensor([[1, 2, 3]]))


def _spill_sizes(sizes, offsets):
    """Views of byte tensors of the given sizes at the given offsets into their storages (addresses of every
    alignment), all spilled."""
    model = torch.nn.Module()
    generator = torch.Generator().manual_seed(3)
    for i, size in enumerate(sizes):
        offset = offsets[i % len(offsets)]
        flat = torch.randint(0, 256, (size + offset,), dtype=torch.uint8, generator=generator)
        model.register_buffer(f"b{i}", flat[offset:])
    return model


@pytest.mark.parametrize("sizes", [
    [1, 4095, 4097],  # inside one aligned block, and across two
    [(9 << 20) + 123, 3 << 20],  # across the file's 4 MiB blocks, an unaligned tail
    [(64 << 10) - 1, 64 << 10, 1, (64 << 10) + 1, 7],  # around the size below which records share blocks
    [1088] * 3000,  # many small weights: several packs of them
    [900, 40_000, 300_000, 5, 2_000_000, 70, 70, 150_000] * 5,  # small ones between large ones
], ids=["small", "several blocks", "around the pack limit", "many small", "small between large"])
def test_spilled_bytes_of_any_size_and_address_come_back_bit_for_bit(tmp_path, sizes):
    """And the spill file holds them within 1.25 times their bytes and 1 MiB (small records share blocks)."""
    model = _spill_sizes(sizes, [0, 7, 4093])
    originals = {name: buffer.clone() for name, buffer in model.named_buffers()}
    spilled = sum(buffer.untyped_storage().nbytes() for buffer in model.buffers())
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path) as undo:
        _toolkit.spill(*model.buffers())
        for name in originals:
            setattr(model, name, torch.zeros(1, dtype=torch.uint8))  # the storages let go
        gc.collect()
        assert undo.spilled_bytes == spilled
        with _toolkit.Untracked():  # the writer is done
            pass
        assert spilled <= _spill_file_size(tmp_path) <= 1.25 * spilled + 2**20
        raise Fault
    assert all(torch.equal(getattr(model, name), values) for name, values in originals.items())


@pytest.mark.parametrize("collector", ["enabled", "disabled"])
def test_spilled_parameters_only_their_module_holds_come_back_as_themselves(tmp_path, collector):
    """Cast in place as "half" does: the restore gives each parameter its values back, not a rebuilt twin (which
    would lack the hooks registered on the parameter), and leaves the garbage collector as it found it."""
    model = torch.nn.Sequential(*(torch.nn.Linear(16, 16) for _ in range(4)), torch.nn.Linear(256, 256))
    state = {k: v.clone() for k, v in model.state_dict().items()}
    params = [weakref.ref(p) for p in model.parameters()]  # nothing else holds them
    accumulated = []
    model[0].weight.register_post_accumulate_grad_hook(lambda p: accumulated.append(p.grad.shape))
    was_enabled = gc.isenabled()
    (gc.enable if collector == "enabled" else gc.disable)()
    try:
        with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
            _toolkit.spill(*model.parameters())
            for p in model.parameters():
                p.data = p.half()
            raise Fault
        assert gc.isenabled() == (collector == "enabled")
    finally:
        (gc.enable if was_enabled else gc.disable)()
    assert all(ref() is p for ref, p in zip(params, model.parameters(), strict=True))
    assert _changed(state, model) == []
    model[0](torch.ones(1, 16)).sum().backward()
    assert accumulated == [torch.Size([16, 16])]


def test_an_algorithm_runs_no_further_ahead_of_a_slow_spill_writer_than_its_bound(tmp_path):
    """A cast lets each float32 storage go at once, while the writer still holds it until written: the cast waits,
    so the storages the model let go of and the writer holds stay within 2 MiB queued before the one being cast and
    that one."""
    torch.manual_seed(5)
    model = torch.nn.Sequential(*(torch.nn.Linear(512, 512, bias=False) for _ in range(10)))  # 1 MiB each
    state = {k: v.clone() for k, v in model.state_dict().items()}
    storages = [weakref.ref(p.untyped_storage()) for p in model.parameters()]
    held = []
    previous = _toolkit._delay_spill_writes(0.02)  # a disk far slower than the cast
    try:
        with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
            _toolkit.spill(*model.parameters())
            for index, p in enumerate(model.parameters()):
                p.data = p.half()
                held.append(sum(ref() is not None for ref in storages[:index + 1]))
            raise Fault
    finally:
        _toolkit._delay_spill_writes(previous)
    assert max(held) <= 3, held
    assert _changed(state, model) == []


def test_a_write_into_a_storage_the_spill_writer_holds_waits_for_its_bytes(tmp_path):
    """Written in place right after the spill, while the writer still has the bytes queued: the restore gives the
    bytes of before the write."""
    model = torch.nn.Sequential(*(torch.nn.Linear(1024, 1024, bias=False) for _ in range(8)))  # 4 MiB each
    before = snapshot(model)
    last = model[-1].weight
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
        _toolkit.spill(*model)
        with torch.no_grad():
            last.mul_(-1.0)  # queued behind 28 MiB
        raise Fault
    assert differences(before, snapshot(model)) == []


def test_spilled_layers_that_someone_holds_come_back_as_themselves(tmp_path):
    model = Replacer()
    held, weight = model.body[0], model.body[0].weight
    before = snapshot(model)
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
        _replace_layers(model)
        raise Fault
    assert model.body[0] is held and model.body[0].weight is weight
    assert differences(before, snapshot(model)) == []
    assert os.listdir(tmp_path) == []


def test_a_successful_smash_keeps_no_spill_folder(writer, monkeypatch, tmp_path):
    monkeypatch.setattr(UserWriter, "fail", False)
    model = Replacer()
    writer(_replace_layers, model)
    assert model.body[0].weight.dtype == torch.float16
    assert not any(p.name.startswith(".velka-undo-") for p in (tmp_path / "cache").iterdir())
    assert not _get_current_dispatch_mode_stack()


def test_quanto_inside_a_smash_lets_each_float_weight_go_when_it_is_frozen(monkeypatch, tmp_path):
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.quantizers import QuantoQuantizer

    model, _ = tiny_causal_lm()
    storages = [weakref.ref(module.weight.untyped_storage()) for name, module in model.named_modules()
                if isinstance(module, torch.nn.Linear) and name != "lm_head"]
    alive = []
    packages = QuantoQuantizer.import_algorithm_packages

    def watched(self):
        out = dict(packages(self))
        freeze = out["freeze"]

        def checked(module):
            freeze(module)
            with _toolkit.Untracked():  # the spill writer has written every weight (it holds each until then)
                pass
            gc.collect()
            alive.append(sum(ref() is not None for ref in storages))

        out["freeze"] = checked
        return out

    monkeypatch.setattr(QuantoQuantizer, "import_algorithm_packages", watched)
    config = SmashConfig(cache_dir=tmp_path / "cache")
    config["quantizer"] = "quanto"
    smash(model, config)
    assert alive == [0] and len(storages) > 0  # while the smash still runs, no float weight is held for its undo


def _text_recovery(tmp_path, training_texts=8):
    """A tiny causal LM and a configuration that recovers it with trl's trainer: an optimizer step per two training
    texts."""
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm

    model, tokenizer = tiny_causal_lm()
    name = "text_to_text_inplace_revo"
    config = SmashConfig(batch_size=2, cache_dir=tmp_path / "cache")
    config["recoverer"] = name
    for key, value in {"num_epochs": 1.0, "training_batch_size": 2, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    config.add_data(tuple(hf_text_dataset(n, seed) for seed, n in enumerate((training_texts, 2, 2))),
                    collate_fn="text_generation_collate")
    return model, name, config


def test_recovery_inside_a_smash_trains_without_the_write_tracker(monkeypatch, tmp_path):
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    model, name, config = _text_recovery(tmp_path, training_texts=4)
    cls = VELKA_PRO_ALGORITHMS[name]
    finetuner = cls().import_algorithm_packages()["Finetuner"]
    finetune = finetuner.finetune
    stacks = []

    def watched(model, smash_config, seed, recoverer):
        stacks.append(list(_get_current_dispatch_mode_stack()))
        return finetune(model, smash_config, seed, recoverer)

    monkeypatch.setattr(finetuner, "finetune", watched)
    smash(model, config)
    assert stacks == [[]]


def _undo_closed(model):
    """No trace of an open undo: no mode on this thread, the exports unpatched, Ctrl-C Python's own, and a smash of
    the model on another thread is not refused."""
    refused = []

    def other():
        try:
            _toolkit.ModelUndo(model).release()
        except RuntimeError as error:  # noqa: PERF203
            refused.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(30)
    return (not _get_current_dispatch_mode_stack() and "numpy" not in vars(torch.Tensor)
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler and not refused)


def _interrupted_at(n, run):
    """Runs `run()` with Ctrl-C simulated at the `n`-th point of velka/smash.py (the smash's own code, the undo's set-up
    and its end) where Python runs a signal handler: a function of it starting, or a call from it returning. Returns
    (the line it landed on or None, what `run` raised)."""
    import _thread
    import sys

    source = sys.modules["velka.smash"].__file__
    count = [0]
    fired = []

    def profiler(frame, event, arg):
        ours = frame.f_code.co_filename == source
        if event == "return":
            ours = frame.f_back is not None and frame.f_back.f_code.co_filename == source
            frame = frame.f_back
        if not ours or event not in ("call", "return", "c_return"):
            return
        count[0] += 1
        if count[0] == n:
            fired.append(frame.f_lineno)
            _thread.interrupt_main()  # the handler runs at the next check, here, as for a real Ctrl-C

    previous = sys.getprofile()
    sys.setprofile(profiler)
    try:
        run()
        raised = None
    except (Fault, KeyboardInterrupt, RuntimeError) as error:
        raised = error
    finally:
        sys.setprofile(previous)
    return fired, raised


@pytest.mark.parametrize("fails", [True, False], ids=["failing smash", "successful smash"])
def test_no_interrupt_between_the_record_and_its_end_skips_the_end(writer, monkeypatch, python_sigint, fails):
    """Ctrl-C at every line of the smash's own code, one run each: the undo always ends (a failure always restores),
    and the interrupt always reaches the caller."""
    monkeypatch.setattr(UserWriter, "fail", fails)

    def action(m):
        m.lin.weight.data.mul_(2.0)
        m.tag = "changed"

    n = 0
    while True:
        n += 1
        model = Stats()
        before = snapshot(model)
        fired, raised = _interrupted_at(n, lambda: writer(action, model))
        if not fired:
            break
        interrupted = isinstance(raised, KeyboardInterrupt) or isinstance(getattr(raised, "__context__", None),
                                                                            KeyboardInterrupt)
        where = f"Ctrl-C at velka/smash.py:{fired[0]}"
        assert interrupted, f"{where}: the interrupt was lost ({raised!r})"
        assert _undo_closed(model), f"{where}: the undo was left open ({raised!r})"
        if fails or not hasattr(model, "tag"):  # interrupted before the smash had succeeded: put back
            assert differences(before, snapshot(model)) == [], f"{where}: the model was not restored"
    assert n > 20


# ---------------------------------------------------------------------------------------------------------------
# The spill file: a write that fails, a process that dies, a rebuilt layer's hooks, "half"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _in_a_process(tmp_path, call: str, file_limit: int | None = None) -> subprocess.CompletedProcess:
    """Runs `call` (an expression on this module) in a fresh interpreter under `tmp_path`, its files limited to
    `file_limit` bytes (a write past it fails with EFBIG: SIGXFSZ is ignored)."""
    script = ("import json, resource, signal\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "from tests import test_smash_undo as t\n"
              f"limit = {file_limit!r}\n"
              "if limit is not None:\n"
              "    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
              f"print(json.dumps({call}))\n")
    env = dict(os.environ, PYTHONPATH=ROOT, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=300)


def _result(process: subprocess.CompletedProcess) -> dict:
    assert process.returncode == 0, process.stderr[-3000:]
    return json.loads(process.stdout.strip().splitlines()[-1])


def _warnings_of(block) -> list[str]:
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        block()
    return [f"{w.category.__name__}: {w.message}" for w in caught if "spill" in str(w.message)]


def _restore_after_a_failed_spill(cache: str) -> dict:
    """A spill under a file-size limit, then a fault: what came back, and the warnings."""
    model = Replacer()
    x = torch.randn(3, 64)
    with torch.no_grad():
        expected = model(x)
    state = {k: v.clone() for k, v in model.state_dict().items()}

    def block():
        with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=cache):
            _replace_layers(model)
            gc.collect()
            raise Fault

    caught = _warnings_of(block)
    with torch.no_grad():
        same = torch.equal(model(x), expected)
    return {"warnings": caught, "same output": same, "types": [type(m).__name__ for m in model.body],
            "state": all(torch.equal(state[k], v) for k, v in model.state_dict().items())}


@pytest.mark.parametrize("limit", [0, 20_000], ids=["nothing fits", "the first weight fits"])
def test_a_spill_write_that_fails_keeps_the_values_in_memory_and_the_restore_is_whole(tmp_path, limit):
    cache = tmp_path / "cache"
    out = _result(_in_a_process(tmp_path, f"t._restore_after_a_failed_spill({str(cache)!r})", limit))
    assert out["state"] and out["same output"] and out["types"] == ["Linear", "Linear"]
    needed = 2 * (64 * 64 + 64) * 4  # the whole request
    assert out["warnings"] == [
        f"UserWarning: The model undo could not write its spill file in {cache} (File too large); it needed "
        f"{needed} bytes ({needed / 2**20:.1f} MB) there. The values it keeps for a failed smash stay in memory "
        "until the smash ends; free space under the cache directory (`cache_dir`) to keep them out of memory."]
    assert list(cache.iterdir()) == []


def _quantize_under_a_limit(quantizer: str, cache: str) -> dict:
    from tests.tiny_models import tiny_causal_lm

    model, _ = tiny_causal_lm()
    head = model.get_output_embeddings()
    needed = sum(p.untyped_storage().nbytes() for m in model.modules()
                 if type(m) is torch.nn.Linear and m is not head for p in m.parameters())
    config = SmashConfig(cache_dir=cache)
    config["quantizer"] = quantizer
    caught = _warnings_of(lambda: smash(model, config))
    return {"warnings": caught, "needed": needed, "plain left": sum(
        type(m) is torch.nn.Linear for m in model.modules()), "runs": bool(torch.isfinite(
            model(torch.tensor([[1, 2, 3]])).logits).all())}


@pytest.mark.parametrize("quantizer", ["quanto", "torch_dynamic"])
def test_a_quantization_whose_spill_cannot_be_written_succeeds_with_one_warning(tmp_path, quantizer):
    cache = tmp_path / "cache"
    out = _result(_in_a_process(tmp_path, f"t._quantize_under_a_limit({quantizer!r}, {str(cache)!r})", 1000))
    assert out["plain left"] == 1 and out["runs"]  # every layer but the head quantized
    assert len(out["warnings"]) == 1, out["warnings"]
    assert out["warnings"][0].startswith(
        f"UserWarning: The model undo could not write its spill file in {cache} (File too large); it needed "
        f"{out['needed']} bytes")


def _killed_at_the_spill(algorithm: str, cache: str) -> None:
    import signal as signals

    from tests.tiny_models import tiny_causal_lm

    spill = _toolkit.spill

    def spill_then_die(*objects):
        spill(*objects)
        os.kill(os.getpid(), signals.SIGKILL)

    _toolkit.spill = spill_then_die
    config = SmashConfig(cache_dir=cache)
    config["quantizer"] = algorithm
    smash(tiny_causal_lm()[0], config)


@pytest.mark.parametrize("algorithm", ["quanto", "half"])
def test_a_smash_killed_while_it_spills_leaves_no_file(tmp_path, algorithm):
    cache = tmp_path / "cache"
    process = _in_a_process(tmp_path, f"t._killed_at_the_spill({algorithm!r}, {str(cache)!r})")
    assert process.returncode == -signal.SIGKILL, process.stderr[-3000:]
    assert cache.is_dir() and list(cache.rglob("*")) == []


_LEFT_OPEN = []  # undos the interpreter's exit finds open


def _exit_with_an_undo_open(case: str, cache: str) -> dict:
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024))  # 4 MiB: saved to the spill file
    _LEFT_OPEN.append(_toolkit.ModelUndo(model, spill_dir=cache))
    if case == "the spill writer at work":
        _toolkit._delay_spill_writes(0.5)
        _toolkit.spill(model[0])
    else:  # a daemon thread's export saving into the undo (its GIL let go) when the interpreter ends, long before
        # that save would end
        _toolkit._delay_spill_writes(20.0)
        threading.Thread(target=lambda: model[0].weight.detach().numpy(), daemon=True).start()
        time.sleep(0.1)
    return {}


@pytest.mark.parametrize("case", ["the spill writer at work", "a daemon thread's export saving"])
def test_an_interpreter_that_exits_with_an_undo_open_ends_at_once(tmp_path, case):
    """Neither the writer (which takes the GIL for its copies' counters) nor an undo that another thread holds keeps
    the interpreter's exit waiting, and no file is left."""
    cache = tmp_path / "cache"
    started = time.monotonic()
    _result(_in_a_process(tmp_path, f"t._exit_with_an_undo_open({case!r}, {str(cache)!r})"))
    assert time.monotonic() - started < 15
    assert list(cache.rglob("*")) == []


@pytest.mark.parametrize("quantizer", ["quanto", "fp4", "torch_dynamic"])
def test_a_users_hooks_on_a_rebuilt_layer_can_still_be_removed(tmp_path, monkeypatch, quantizer):
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.registry import get_algorithm

    if quantizer == "fp4":
        from tests import quant_support

        quant_support.fp_quant_on_cpu()
    model, _ = tiny_causal_lm()
    calls = []
    layer = model.model.layers[0].mlp.up_proj
    handles = [layer.register_forward_hook(lambda *args: calls.append("after")),
               layer.register_forward_pre_hook(lambda *args: calls.append("before"))]
    state = {k: v.clone() for k, v in model.state_dict().items()}
    del layer
    cls = get_algorithm(quantizer)
    original = cls._apply

    def faulty(self, model, smash_config):
        original(self, model, smash_config)
        gc.collect()
        raise Fault

    monkeypatch.setattr(cls, "_apply", faulty)
    config = SmashConfig(cache_dir=tmp_path / "cache")
    config["quantizer"] = quantizer
    if quantizer == "fp4":
        config["fp4_target_modules"] = {"include": ["*.mlp.up_proj"]}
    with pytest.raises(Fault):
        smash(model, config)
    layer = model.model.layers[0].mlp.up_proj
    assert all(torch.equal(state[k], v) for k, v in model.state_dict().items())
    assert handles[0].hooks_dict_ref() is layer._forward_hooks
    assert handles[1].hooks_dict_ref() is layer._forward_pre_hooks
    for handle in handles:
        handle.remove()
    model(torch.tensor([[1, 2, 3]]))
    assert calls == [] and not layer._forward_hooks and not layer._forward_pre_hooks


def test_half_inside_a_smash_lets_each_float32_weight_go(monkeypatch, tmp_path):
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.quantizers import HalfQuantizer

    model, _ = tiny_causal_lm()
    storages = [weakref.ref(p.untyped_storage()) for p in model.parameters()]
    x = torch.tensor([[1, 2, 3]])
    with torch.no_grad():
        expected = model(x).logits
    alive = []
    original = HalfQuantizer._apply

    def watched(self, model, smash_config):
        out = original(self, model, smash_config)
        with _toolkit.Untracked():  # the spill writer has written every weight (it holds each until then)
            pass
        gc.collect()
        alive.append(sum(ref() is not None for ref in storages))
        return out

    monkeypatch.setattr(HalfQuantizer, "_apply", watched)
    config = SmashConfig(cache_dir=tmp_path / "cache")
    config["quantizer"] = "half"
    smash(model, config)
    assert alive == [0] and next(model.parameters()).dtype == torch.float16
    # A failed one rebuilds every float32 weight from the spill file, into the very parameters.
    model, _ = tiny_causal_lm()
    params = list(model.parameters())

    def failing(self, model, smash_config):
        original(self, model, smash_config)
        gc.collect()
        raise Fault

    monkeypatch.setattr(HalfQuantizer, "_apply", failing)
    with pytest.raises(Fault):
        smash(model, config)
    with torch.no_grad():
        assert torch.equal(model(x).logits, expected)
    assert all(p.dtype == torch.float32 for p in model.parameters())
    assert all(a is b for a, b in zip(params, model.parameters(), strict=True))


# ---------------------------------------------------------------------------------------------------------------
# A child forked inside a smash, and undos nested on one thread

def _changed(state, model):
    return [name for name, value in model.state_dict().items() if not torch.equal(state[name], value)]


def _three_big_layers():
    torch.manual_seed(2)
    return torch.nn.Sequential(*(torch.nn.Linear(512, 512, bias=False) for _ in range(3)))  # 1 MiB each: spilled


_FORKED = {}  # what a fork Pool's workers find in their copy of the test's process


def _write_in_worker(index):
    with torch.no_grad():
        _FORKED["model"][index].weight.add_(1.0)
    return True


def test_fork_pool_workers_writing_their_copies_leave_the_parents_restore_whole(writer, monkeypatch):
    model = _three_big_layers()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    monkeypatch.setitem(_FORKED, "model", model)

    def action(model):
        with torch.no_grad():
            model[0].weight.mul_(2.0)  # the spill file is open when the workers are forked
        with multiprocessing.get_context("fork").Pool(2) as pool:  # the workers hold a copy of the open undo
            with torch.no_grad():
                model[1].weight.mul_(2.0)  # saved at the end of the spill file, where a worker's save would go
            assert pool.map(_write_in_worker, [2, 2], chunksize=1) == [True, True]

    with pytest.raises(Fault):
        writer(action, model)
    assert _changed(state, model) == []


def _spill_files_of(pid: int, folder) -> list[str]:
    """The deleted files under `folder` that a process holds open (an unnamed file shows as `<folder>/#NNN
    (deleted)`)."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(f"{folder}/") and target.endswith("(deleted)"):
                found.append(target)
    return found


def _worker_started(barrier):
    barrier.wait(30)


@pytest.mark.parametrize("fails", [True, False], ids=["failing smash", "successful smash"])
def test_fork_pool_workers_kept_after_the_smash_hold_no_spill_file(writer, monkeypatch, tmp_path, fails):
    """A pool an algorithm starts and keeps (a module-level pool, a loader's persistent workers): its workers close
    their copies of the spill file when they are forked, so the file leaves the disk when the smash ends."""
    monkeypatch.setattr(UserWriter, "fail", fails)
    cache = tmp_path / "cache"
    model = _three_big_layers()
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(3)
    pools, during = [], {}

    def action(model):
        with torch.no_grad():
            model[0].weight.mul_(2.0)  # 1 MiB saved: the spill file is open
        _toolkit.spill(model[1])  # and its writer thread runs
        pools.append(context.Pool(2, initializer=_worker_started, initargs=(barrier,)))
        barrier.wait(30)  # both workers run (forked, their copies closed)
        during["parent"] = _spill_files_of(os.getpid(), cache)
        during["workers"] = [_spill_files_of(worker.pid, cache) for worker in pools[0]._pool]

    try:
        if fails:
            with pytest.raises(Fault):
                writer(action, model)
        else:
            writer(action, model)
        after = [_spill_files_of(worker.pid, cache) for worker in pools[0]._pool]
        assert pools[0].map(abs, [-1, -2]) == [1, 2]  # the workers go on working
    finally:
        for pool in pools:
            pool.terminate()
            pool.join()
    assert len(during["parent"]) == 1 and during["workers"] == [[], []]
    assert after == [[], []] and _spill_file_closes(cache)


CHILD_ENDS = {  # how the smash ends in a child forked inside its algorithm, and what reaches the child's caller
    "sys.exit": (lambda: sys.exit(5), lambda error: isinstance(error, SystemExit) and error.code == 5),
    "failure": (lambda: (_ for _ in ()).throw(Fault("the child's step failed")), lambda e: isinstance(e, Fault)),
    "success": (lambda: None, lambda error: error is None),
}


def _smash_forking(writer, action, model, child_ok):
    """Runs the smash of `action`, which forks; the child never returns into the test runner: it reports
    `child_ok(what its smash raised)` through its exit status. Returns what the smash raised in the parent."""
    parent = os.getpid()
    error = None
    try:
        writer(action, model)
    except BaseException as caught:  # noqa: BLE001 - the child ends here, whatever it got
        error = caught
    finally:
        if os.getpid() != parent:
            ok = False
            with contextlib.suppress(BaseException):
                ok = bool(child_ok(error))
            os._exit(0 if ok else 1)
    return error


@pytest.mark.parametrize("parent_fails", [False, True], ids=["parent succeeds", "parent fails"])
@pytest.mark.parametrize("child_end", list(CHILD_ENDS))
def test_a_child_forked_inside_a_smash_leaves_the_parents_files_and_values(writer, monkeypatch, tmp_path, child_end,
                                                                          parent_fails):
    """The child's copy of the undo neither saves, restores nor deletes kept copies, however its smash ends."""
    monkeypatch.setattr(UserWriter, "fail", False)
    end, expected = CHILD_ENDS[child_end]
    cache = tmp_path / "cache"
    cache.mkdir()
    existing, new = cache / "existing.bin", cache / "new.bin"
    existing.write_bytes(b"before")
    model = _three_big_layers()
    state = {k: v.clone() for k, v in model.state_dict().items()}

    def action(model):
        _toolkit.keep_path(existing)
        _toolkit.keep_path(new)
        existing.write_bytes(b"parent")
        new.write_bytes(b"parent")
        with torch.no_grad():
            model[0].weight.mul_(2.0)
        pid = os.fork()
        if pid == 0:
            with torch.no_grad():
                model[2].weight.add_(1.0)  # the child's own copy
            end()
            return
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        with torch.no_grad():
            model[1].weight.mul_(3.0)
        if parent_fails:
            raise Fault

    # In the child, its failed smash restored nothing.
    error = _smash_forking(writer, action, model,
                           lambda e: expected(e) and torch.equal(model[2].weight, state["2.weight"] + 1.0))
    if parent_fails:
        assert isinstance(error, Fault)
        assert _changed(state, model) == []
        assert existing.read_bytes() == b"before" and not new.exists()
    else:
        assert error is None
        assert torch.equal(model[0].weight, state["0.weight"] * 2.0)
        assert torch.equal(model[1].weight, state["1.weight"] * 3.0)
        assert torch.equal(model[2].weight, state["2.weight"])
        assert existing.read_bytes() == b"parent" and new.read_bytes() == b"parent"
    assert not any(p.name.startswith(".velka-undo-") for p in cache.iterdir())  # no kept copy left behind


def _wait_for_child(pid, seconds=60) -> int:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return -1


def test_a_child_forked_while_another_thread_works_on_the_undo_goes_on_without_it(writer, tmp_path):
    """A monitoring thread's export is saving a weight (slowed; it holds the undo) when the algorithm forks: the child,
    where that thread does not exist, ends its copy of the smash and treats a model of its own at once."""
    torch.manual_seed(15)
    model = torch.nn.Sequential(*(torch.nn.Linear(1024, 1024) for _ in range(2)))
    start = {key: value.clone() for key, value in model.state_dict().items()}
    exported, threads = [], []

    def action(m):
        _export_during_its_save(m, tmp_path, exported, threads)
        pid = os.fork()
        if pid == 0:
            return  # the child's smash fails and ends its copy
        assert _wait_for_child(pid) == 0

    def child_goes_on(error):
        own = torch.nn.Linear(4, 4)
        kept = own.weight.detach().clone()
        with contextlib.suppress(Fault), _toolkit.ModelUndo(own):
            with torch.no_grad():
                own.weight.mul_(2.0)
            raise Fault
        return isinstance(error, Fault) and torch.equal(own.weight, kept)

    previous = _toolkit._delay_spill_writes(0.5)
    try:
        error = _smash_forking(writer, action, model, child_goes_on)
    finally:
        _toolkit._delay_spill_writes(previous)
    threads[0].join(30)
    assert isinstance(error, Fault) and _changed(start, model) == []


def _spill_file_size(folder):
    sizes = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{fd}").startswith(f"{folder}/"):
                sizes.append(os.fstat(int(fd)).st_size)
    return sum(sizes)


@pytest.mark.parametrize("outer_wrote_first", [False, True], ids=["first write inside", "outer wrote before"])
def test_a_nested_undo_restores_to_its_own_start_and_shares_the_spill_file(tmp_path, outer_wrote_first):
    model = _three_big_layers()
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"start")
    start = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path / "cache"):
        _toolkit.keep_path(kept)
        kept.write_bytes(b"outer")
        with torch.no_grad():
            if outer_wrote_first:
                model[0].weight.mul_(2.0)
            middle = {k: v.clone() for k, v in model.state_dict().items()}
            with pytest.raises(Fault), _toolkit.ModelUndo(model) as inner:
                _toolkit.keep_path(kept)
                kept.write_bytes(b"inner")
                model[0].weight.add_(1.0)
                model[1].weight.add_(1.0)
                model[2] = torch.nn.Identity()
                # One write each in the shared file: the inner undo takes the outer's copies made since it opened
                # (each record starts on a page of its own, for direct writes).
                written = (3 if outer_wrote_first else 2) * 2**20
                assert written <= _spill_file_size(tmp_path / "cache") < written + 2**19
                assert inner.spilled_bytes == 2 * 2**20
                raise Fault
            assert _changed(middle, model) == []
            assert kept.read_bytes() == b"outer"
            model[1].weight.mul_(5.0)
        raise Fault
    assert _changed(start, model) == []
    assert kept.read_bytes() == b"start" and sorted(p.name for p in tmp_path.iterdir()) == ["cache", "kept.bin"]


def _queued_layers(count=8):
    torch.manual_seed(4)
    return torch.nn.Sequential(*(torch.nn.Linear(1024, 1024, bias=False) for _ in range(count)))  # 4 MiB each


def test_layers_spilled_by_requests_one_after_another_come_back_bit_for_bit(tmp_path):
    """Each algorithm of a smash spills what it replaces: a later request walks the records an earlier one weakened."""
    model = _queued_layers(3)
    start = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
        for index in range(3):
            _toolkit.spill(model[index])
            model[index] = torch.nn.Identity()
        gc.collect()
        raise Fault
    assert _changed(start, model) == []


@pytest.mark.parametrize("file_changed", [False, True], ids=["file as written", "file changed"])
def test_a_nested_undo_takes_over_spilled_copies_the_writer_still_holds_with_their_checksums(tmp_path, file_changed):
    """One `spill` queues the outer undo's writes; the inner undo takes over those copies (one write each) with their
    block checksums, so a change in the file is named by the inner restore as by the outer one."""
    model = _queued_layers(4)
    start = {k: v.clone() for k, v in model.state_dict().items()}
    named = r"restored except 1 tensor\(s\) .*`0\.weight` \(RuntimeError: .* spill file \(they differ from what it wrote"
    ends = (lambda: pytest.raises(RuntimeError, match=named)) if file_changed else (lambda: pytest.raises(Fault))

    def unchanged():
        assert [type(layer) for layer in model] == [torch.nn.Linear] * 4
        assert all(torch.equal(model[i].weight, start[f"{i}.weight"]) for i in range(file_changed, 4))
        assert model[0].weight.shape == (1024, 1024)  # the damaged one is there too

    with ends(), _toolkit.ModelUndo(model, spill_dir=tmp_path) as outer:
        with ends(), _toolkit.ModelUndo(model) as inner:
            _toolkit.spill(*model)
            for index in range(len(model)):
                model[index] = torch.nn.Identity()  # the layers let go
            assert inner.spilled_bytes == outer.spilled_bytes == 4 * 2**22
            assert 4 * 2**22 <= _spill_file_size(tmp_path) < 4 * 2**22 + 2**19  # room for one copy each
            if file_changed:
                with _toolkit.Untracked():  # the writer is done: what it wrote is in the file
                    pass
                _overwrite_spill(model, tmp_path, at=4096 + 100, size=8)  # inside `0.weight`, the first record
            raise Fault
        unchanged()
        raise Fault
    unchanged()


@pytest.mark.parametrize("inner_end", ["release", "restore"])
def test_an_inner_undo_that_ends_with_writes_queued_leaves_the_outer_one_whole(tmp_path, inner_end):
    """The inner undo's own queued writes (layers only it records) are given up when it ends; the outer undo's
    writes, queued before and after, still restore bit for bit."""
    model = _queued_layers(3)
    start = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
        _toolkit.spill(model[0])
        model.extra = _queued_layers(6)  # made inside the outer undo: the inner one alone records its weights
        inner = _toolkit.ModelUndo(model)
        _toolkit.spill(*model.extra, model[1])
        model.extra = None
        inner.release() if inner_end == "release" else inner.restore()
        del inner
        gc.collect()
        _toolkit.spill(model[2])
        with torch.no_grad():
            for layer in model[:3]:
                layer.weight.mul_(-1.0)  # waits for its bytes to be written
        raise Fault
    assert _changed(start, model) == [] and not hasattr(model, "extra")


@pytest.mark.parametrize("own_undo", [False, True], ids=["the inherited undo", "an undo of its own"])
def test_a_child_forked_while_the_spill_writer_has_work_ends_its_copy_without_waiting(tmp_path, own_undo):
    """The child has no writer thread: its copy of the parent's undo neither waits for the queued writes nor restores
    anything (an undo the child opens itself restores its own start), while the parent's writer finishes and the
    parent restores bit for bit."""
    model = _queued_layers()
    start = {k: v.clone() for k, v in model.state_dict().items()}
    parent = os.getpid()
    try:
        with pytest.raises(Fault), _toolkit.ModelUndo(model, spill_dir=tmp_path):
            _toolkit.spill(*model)
            pid = os.fork()
            if pid == 0:
                with contextlib.ExitStack() as own:
                    if own_undo:
                        own.enter_context(pytest.raises(Fault))
                        own.enter_context(_toolkit.ModelUndo(model))
                    with torch.no_grad():
                        model[-1].weight.add_(1.0)  # queued last in the parent: the child does not wait for it
                    raise Fault
                raise Fault  # the child's copy of the parent's undo ends
            deadline = time.monotonic() + 60
            while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            if ended[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            assert ended[0] == pid and os.waitstatus_to_exitcode(ended[1]) == 0
            with torch.no_grad():
                model[0].weight.add_(1.0)
            raise Fault
    finally:
        if os.getpid() != parent:  # never back into the test runner: the child reports through its status
            os._exit(0 if torch.equal(model[-1].weight, start["7.weight"] + (0.0 if own_undo else 1.0)) else 2)
    assert _changed(start, model) == []


@pytest.mark.parametrize("outer_fails", [False, True], ids=["outer succeeds", "outer fails"])
def test_a_failed_smash_nested_in_another_smashs_algorithm_leaves_the_model_as_at_its_start(writer, monkeypatch,
                                                                                           tmp_path, outer_fails):
    from tests.tiny_models import tiny_causal_lm
    from velka.algorithms.quantizers import QuantoQuantizer

    original = QuantoQuantizer._apply

    def quantize_then_fail(self, model, smash_config):
        original(self, model, smash_config)
        raise Fault("the step after quanto failed")

    monkeypatch.setattr(QuantoQuantizer, "_apply", quantize_then_fail)
    monkeypatch.setattr(UserWriter, "fail", outer_fails)
    model, _ = tiny_causal_lm()
    before = snapshot(model)
    inner_config = SmashConfig(cache_dir=tmp_path / "inner")
    inner_config["quantizer"] = "quanto"
    seen = []

    def action(model):
        with torch.no_grad():
            model.model.layers[0].mlp.up_proj.weight.mul_(2.0)  # the outer algorithm's own change
        at_inner_start = snapshot(model)
        with pytest.raises(Fault, match="after quanto"):
            smash(model, inner_config)
        seen.append(differences(at_inner_start, snapshot(model)))

    if outer_fails:
        with pytest.raises(Fault, match="user's algorithm"):
            writer(action, model)
        assert differences(before, snapshot(model)) == []
    else:
        writer(action, model)
        assert [line for line in differences(before, snapshot(model)) if "up_proj" not in line] == []
        weight = before["tensors"]["model.layers.0.mlp.up_proj.weight"][1].view(torch.float32)
        assert torch.equal(model.model.layers[0].mlp.up_proj.weight.reshape(-1), weight * 2.0)
    assert seen == [[]]
    assert not _get_current_dispatch_mode_stack() and not any(type(m).__name__ == "QLinear" for m in model.modules())


# ---------------------------------------------------------------------------------------------------------------
# A Ctrl-C that Python swallows, and other signals' handlers during the record and the end


class Finalised:
    """An object whose end sends the process SIGINT, from `__del__` or from a weakref callback: Python prints the
    KeyboardInterrupt raised there ("Exception ignored in ...") and goes on."""

    def __init__(self, way):
        self.way = way
        if way == "weakref callback":
            self.ref = weakref.ref(Leaf(), lambda ref: signal.raise_signal(signal.SIGINT))

    def __del__(self):
        if self.way == "__del__":
            signal.raise_signal(signal.SIGINT)


class Leaf:
    pass


def _drop_a_finalised_object(way):
    Finalised(way)  # dropped at once: the interrupt is raised and swallowed inside its end
    gc.collect()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Python's "Exception ignored"
@pytest.mark.parametrize("way", ["__del__", "weakref callback"])
def test_a_ctrl_c_swallowed_in_a_finaliser_restores_the_smash_and_reaches_the_caller(writer, monkeypatch,
                                                                                   python_sigint, way):
    monkeypatch.setattr(UserWriter, "fail", False)
    model = Stats()
    before = snapshot(model)
    went_on = []

    def action(m):
        m.lin.weight.data.mul_(2.0)
        _drop_a_finalised_object(way)
        went_on.append(True)  # Python went on: only the guard knows of the interrupt
        m.tag = "changed"

    with pytest.raises(KeyboardInterrupt):
        writer(action, model)
    assert went_on and differences(before, snapshot(model)) == [] and not hasattr(model, "tag")
    assert _undo_closed(model)
    with pytest.raises(KeyboardInterrupt), _toolkit.UndoBlock(model):  # with no smash: the block's own end
        model.lin.weight.data.mul_(2.0)
        _drop_a_finalised_object(way)
    assert differences(before, snapshot(model)) == [] and _undo_closed(model)


def _image_recovery(tmp_path):
    """A tiny Stable Diffusion pipeline and a configuration that recovers it with Lightning: 4 optimizer steps."""
    from tests.tiny_data import ShapesDataset
    from tests.tiny_models import tiny_sd_pipeline

    name = "text_to_image_revo"
    config = SmashConfig(batch_size=2, cache_dir=tmp_path / "cache")
    config["recoverer"] = name
    for key, value in {"num_epochs": 1, "learning_rate": 1e-3, "optimizer": "AdamW"}.items():
        config[f"{name}_{key}"] = value
    config.add_data(tuple(ShapesDataset(n, 64, seed=seed) for seed, n in enumerate((8, 2, 2))),
                    collate_fn="image_generation_collate")
    return tiny_sd_pipeline(), name, config


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("after_steps", [0, 1], ids=["before training", "after the first step"])
@pytest.mark.parametrize("recovery", [_text_recovery, _image_recovery], ids=["trl", "Lightning"])
def test_a_ctrl_c_swallowed_during_recovery_stops_the_training_at_the_next_step(monkeypatch, tmp_path, python_sigint,
                                                                              recovery, after_steps):
    """A recoverer's training: a Ctrl-C swallowed in a finaliser before it (the training set being prepared) or
    after its first optimizer step stops it before the next step, and the model comes back bit for bit."""
    from torch.optim.optimizer import register_optimizer_step_post_hook

    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    model, name, config = recovery(tmp_path)
    before = snapshot(model)
    finetuner = VELKA_PRO_ALGORITHMS[name]().import_algorithm_packages()["Finetuner"]
    finetune = finetuner.finetune
    steps = []

    def watched(*args):
        if after_steps == 0:
            _drop_a_finalised_object("__del__")
        return finetune(*args)

    def counted(optimizer, args, kwargs):
        steps.append(True)
        if len(steps) == after_steps:
            _drop_a_finalised_object("__del__")

    monkeypatch.setattr(finetuner, "finetune", watched)
    counting = register_optimizer_step_post_hook(counted)
    try:
        with pytest.raises(KeyboardInterrupt):
            smash(model, config)
    finally:
        counting.remove()
    assert len(steps) == after_steps  # the whole training takes 4
    assert differences(before, snapshot(model)) == [] and _undo_closed(model)


def test_a_training_in_another_thread_goes_on_through_smashes_that_train(monkeypatch, tmp_path, python_sigint):
    """A user's own training in another thread, whose global step pre-hook lets the GIL go (it writes a line), runs
    while the main thread smashes three times with a recovery: no smash changes torch's table of global step
    pre-hooks, which that thread iterates at every step, and the project's check acts on the smash's thread only.
    In each smash, a step of the other thread starts while the smash's training runs and stays inside its hook, in
    the middle of that iteration, until the smash has ended."""
    from torch.optim.optimizer import _global_optimizer_pre_hooks, register_optimizer_step_pre_hook

    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    finetuner = VELKA_PRO_ALGORITHMS["text_to_text_inplace_revo"]().import_algorithm_packages()["Finetuner"]
    finetune = finetuner.finetune
    go, parked, release, stop = (threading.Event() for _ in range(4))
    armed = [False]  # the user's step being taken started after `go`: it parks in its hook
    errors, steps, tables = [], [], []
    log = tmp_path / "steps.log"

    def logging_hook(optimizer, args, kwargs):  # the user's own, for every optimizer of the process
        if threading.current_thread() is not user:
            tables.append(list(_global_optimizer_pre_hooks))  # what a smash's training step sees
            return
        with log.open("a") as out:
            out.write(f"step {len(steps)}\n")
        time.sleep(0)
        if armed[0]:
            armed[0] = False
            go.clear()
            parked.set()
            release.wait(60)
            release.clear()

    def train():
        layer = torch.nn.Linear(4, 4)
        optimizer = torch.optim.SGD(layer.parameters(), lr=0.01)
        while not stop.is_set():
            try:
                layer(torch.ones(2, 4)).sum().backward()
                armed[0] = go.is_set()
                optimizer.step()
                steps.append(True)
            except Exception as error:  # noqa: BLE001 - every failure of the user's step is the finding
                errors.append(error)

    def overlapped(*args):  # a step of the user's thread starts now, inside the smash's training, and parks
        go.set()
        assert parked.wait(60), "the user's training did not reach its hook"
        parked.clear()
        return finetune(*args)

    monkeypatch.setattr(finetuner, "finetune", overlapped)
    user_hook = register_optimizer_step_pre_hook(logging_hook)
    table = list(_global_optimizer_pre_hooks)
    user = threading.Thread(target=train)
    user.start()
    try:
        for round_ in range(3):
            model, _, config = _text_recovery(tmp_path / str(round_))
            smash(model, config)
            assert list(_global_optimizer_pre_hooks) == table
            release.set()  # the parked step goes on: its iteration of the table continues
    finally:
        stop.set()
        release.set()
        user.join(60)
        user_hook.remove()
    assert errors == [] and len(steps) >= 3, errors
    assert log.read_text().count("\n") >= 3
    assert tables and all(seen == table for seen in tables)  # nothing added for the smash's training either


class Shutdown(SystemExit):
    """What the service's signal handler raises."""


class Retired:
    """A helper of the user's, in effect before the smash (its hook on `forward`); the failing algorithm attaches a
    new one, which retires it."""

    def __init__(self, model):
        self.model = model
        self.record = None

    def enable(self):
        self.record = _toolkit.install_hook(self.model, "forward", self, "run")

    def disable(self):
        _toolkit.remove_hook(self.record)

    def run(self, x):
        return self.record.call_below(x)


def _run_traced(tracer, run):
    """Runs `run()` under `tracer`; returns what it raised (None when nothing)."""
    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        try:
            run()
        finally:
            sys.settrace(previous)  # a handler still to run runs at this call's end, inside the outer try
    except BaseException as error:  # noqa: BLE001
        return error
    return None


def _signalled_at(n, signum, run):
    """Runs `run()` with signal `signum` simulated at the `n`-th start or return of a Python function while the undo's
    record is made or ended (its guard holds Ctrl-C back): the record, the helpers' take-out, the restore's Python
    calls (the byte copy among them), the helpers' run-again. Returns whether it fired and what `run` raised."""
    import _thread

    count = [0]

    def tracer(frame, event, arg):  # a tracer, not a profiler: no event for each C call
        if event == "call":
            frame.f_trace_lines = False
        handler = signal.getsignal(signal.SIGINT)
        guard = getattr(handler, "__self__", None)
        if isinstance(guard, _toolkit.InterruptGuard) and guard.defer:
            count[0] += 1
            if count[0] == n:
                _thread.interrupt_main(signum)  # the handler runs at the next check, as for a real signal
        return tracer

    raised = _run_traced(tracer, run)
    return count[0] >= n, raised


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGUSR1], ids=["SIGTERM", "SIGUSR1"])
def test_a_signal_handler_raising_at_any_point_of_a_failed_smash_cuts_no_step_short(writer, python_sigint, signum):
    """A service's shutdown handler raising SystemExit at every point of a failing smash's record and end, one run
    each: the record, the helpers' take-out, the byte copy and the run-again complete, everything is put back, and
    its exception reaches the caller."""

    def shutdown(signum, frame):
        raise Shutdown(143)

    def action(m):
        _toolkit.attach_helper(m, "user_helper", lambda: Retired(m))  # retires the one in effect
        with torch.no_grad():
            m.lin.weight.mul_(2.0)
            m.lin.bias.add_(1.0)

    previous = signal.signal(signum, shutdown)
    try:
        n = 0
        while True:
            n += 1
            model = Stats()
            _toolkit.attach_helper(model, "user_helper", lambda model=model: Retired(model))
            before = snapshot(model)
            fired, raised = _signalled_at(n, signum, lambda model=model: writer(action, model))
            if not fired:
                break
            where = f"signal at point {n}"
            assert isinstance(raised, Shutdown), f"{where}: the handler's exception was lost ({raised!r})"
            assert differences(before, snapshot(model)) == [], f"{where}: the model was not put back"
            assert _toolkit.hook_chain(model, "forward")[0].owner is model.user_helper, where
            assert _undo_closed(model) and signal.getsignal(signum) is shutdown, where
    finally:
        signal.signal(signum, previous)
    assert n > 50, n


def _signal_in(phase, signum, run):
    """Runs `run()`, sending the process `signum` once, at the first start of a Python function while the undo's record
    is made (`phase` "record") or ended ("end"; `run`'s algorithm calls the returned `ended_record()` first). Returns
    whether it was sent and what `run` raised."""
    current = ["record"]
    sent = []

    def tracer(frame, event, arg):
        if event == "call":
            frame.f_trace_lines = False
        guard = getattr(signal.getsignal(signal.SIGINT), "__self__", None)
        if current[0] == phase and not sent and isinstance(guard, _toolkit.InterruptGuard) and guard.defer:
            sent.append(frame.f_code.co_name)
            signal.raise_signal(signum)  # its C handler writes the wakeup byte now; the guard holds its handler
        return tracer

    raised = _run_traced(tracer, lambda: run(lambda: current.__setitem__(0, "end")))
    return bool(sent), raised


@pytest.mark.parametrize("phase", ["record", "end"])
@pytest.mark.parametrize("fails", [True, False], ids=["failing smash", "successful smash"])
@pytest.mark.parametrize("listener", ["asyncio", "handler and wakeup fd"])
def test_a_signal_held_by_the_undo_is_delivered_once(writer, monkeypatch, python_sigint, listener, fails, phase):
    """SIGUSR1 sent once while the undo's record is made or ended, where its handler is held: afterwards the handler
    runs once, and no second byte reaches the wakeup file descriptor (one `add_signal_handler` callback of an asyncio
    loop; one call of a plain handler, one byte on its socket)."""
    monkeypatch.setattr(UserWriter, "fail", fails)
    previous = signal.getsignal(signal.SIGUSR1)
    calls, callbacks = [], []
    loop = reading = writing = None
    if listener == "asyncio":
        loop = asyncio.new_event_loop()
        loop.add_signal_handler(signal.SIGUSR1, lambda: callbacks.append(True))
    else:
        reading, writing = socket.socketpair()
        for end in (reading, writing):
            end.setblocking(False)
        previous_fd = signal.set_wakeup_fd(writing.fileno())
        signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    try:
        model = Stats()

        def smash_once(ended_record):
            def action(m):
                ended_record()
                m.lin.weight.data.mul_(2.0)

            return writer(action, model)

        sent, raised = _signal_in(phase, signal.SIGUSR1, smash_once)
        assert sent
        assert isinstance(raised, Fault) if fails else raised is None, raised
        if loop is not None:
            loop.run_until_complete(asyncio.sleep(0.05))  # the loop reads every byte on its socket
            assert callbacks == [True]
        else:
            received = b""
            with contextlib.suppress(BlockingIOError):
                while chunk := reading.recv(64):
                    received += chunk
            assert calls == [signal.SIGUSR1] and list(received) == [signal.SIGUSR1]
        assert _undo_closed(model)
    finally:
        if loop is not None:
            loop.remove_signal_handler(signal.SIGUSR1)
            loop.close()
        else:
            signal.set_wakeup_fd(previous_fd)
            reading.close()
            writing.close()
        signal.signal(signal.SIGUSR1, previous)
