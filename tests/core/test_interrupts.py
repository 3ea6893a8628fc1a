"""`InterruptGuard`: no Ctrl-C is lost, whether it lands in the guarded work, in a finaliser, or in work that must
complete; `check_interrupt()` finds one lost in a finaliser; other signals' handlers held with `hold_others`, each
held signal delivered once (one handler call, one byte on the wakeup file descriptor)."""

from __future__ import annotations

import contextlib
import gc
import os
import signal
import socket
import threading
import weakref

import pytest

from velka_pro._toolkit import InterruptGuard, check_interrupt


def _interrupt():
    os.kill(os.getpid(), signal.SIGINT)


def test_a_deferred_interrupt_lets_the_block_finish_then_reaches_the_caller():
    done = []
    with pytest.raises(KeyboardInterrupt):
        with InterruptGuard(defer=True) as guard:
            _interrupt()
            done.append("after the interrupt")
            assert guard.pending
    assert done and signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_deferred_interrupt_during_a_failure_is_raised_over_it():
    with pytest.raises(KeyboardInterrupt) as raised:
        with InterruptGuard(defer=True):
            try:
                raise ValueError("the first failure")
            finally:
                _interrupt()
    assert isinstance(raised.value.__context__, ValueError)


def test_an_interrupt_raises_at_once_and_is_not_raised_twice():
    with pytest.raises(KeyboardInterrupt):
        with InterruptGuard() as guard:
            _interrupt()
            pytest.fail("the interrupt should have been raised")  # pragma: no cover
    assert not guard.pending


class Leaf:
    pass


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Python's "Exception ignored"
def test_an_interrupt_lost_in_a_finaliser_is_raised_at_the_next_check():
    with InterruptGuard() as guard:
        leaf = Leaf()
        weakref.finalize(leaf, _interrupt)
        del leaf
        gc.collect()  # Python prints "Exception ignored" for the KeyboardInterrupt raised in the finaliser
        assert guard.pending
        with pytest.raises(KeyboardInterrupt):
            guard.check()
        guard.check()  # raised once
    with pytest.raises(KeyboardInterrupt), InterruptGuard() as guard:  # the safe points' check keeps the note
        leaf = Leaf()
        weakref.finalize(leaf, _interrupt)
        del leaf
        gc.collect()
        for _ in range(2):
            with pytest.raises(KeyboardInterrupt):
                check_interrupt()
        assert guard.pending
    with pytest.raises(KeyboardInterrupt), InterruptGuard(defer=True):  # held on purpose: raised at the end only
        _interrupt()
        check_interrupt()
    check_interrupt()  # no guard
    with pytest.raises(KeyboardInterrupt):  # not checked: raised when the block ends
        with InterruptGuard():
            leaf = Leaf()
            weakref.finalize(leaf, _interrupt)
            del leaf
            gc.collect()


def test_ignored_interrupts_stay_ignored_and_other_threads_are_left_alone():
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with InterruptGuard(defer=True) as guard:
            _interrupt()
            assert not guard.pending
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)
    seen = {}

    def worker():
        with InterruptGuard(defer=True) as guard:
            seen["active"] = guard.active
            seen["handler"] = signal.getsignal(signal.SIGINT)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == {"active": False, "handler": signal.default_int_handler}
    with InterruptGuard() as guard, pytest.raises(ValueError, match="already in use"):
        guard.__enter__()


class Shutdown(SystemExit):
    pass


@pytest.fixture
def handlers():
    """SIGTERM raises Shutdown, SIGUSR1 only notes its call, for the test."""
    calls = []

    def shutdown(signum, frame):
        calls.append(signum)
        raise Shutdown(143)

    previous = {signal.SIGTERM: signal.signal(signal.SIGTERM, shutdown),
                signal.SIGUSR1: signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum)),
                signal.SIGINT: signal.signal(signal.SIGINT, signal.default_int_handler)}
    yield calls, shutdown
    for signum, handler in previous.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("sent", [[signal.SIGUSR1], [signal.SIGTERM, signal.SIGUSR1], [signal.SIGTERM, signal.SIGINT]],
                         ids=["a handler that returns", "one that raises and one that returns", "with a Ctrl-C"])
def test_held_handlers_run_when_the_block_ends_and_their_exception_reaches_the_caller(handlers, sent):
    calls, shutdown = handlers
    done = []
    raises = signal.SIGTERM in sent
    with pytest.raises(Shutdown) if raises else contextlib.nullcontext() as raised:
        with InterruptGuard(defer=True, hold_others=True):
            for signum in sent:
                signal.raise_signal(signum)
            assert calls == []  # held
            done.append("the block went on")
    assert done and sorted(calls) == sorted(s for s in sent if s != signal.SIGINT)
    if signal.SIGINT in sent:  # the held Ctrl-C is the context of the handler's exception
        assert isinstance(raised.value.__context__, KeyboardInterrupt)
    assert signal.getsignal(signal.SIGTERM) is shutdown and signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with InterruptGuard(defer=True):  # without `hold_others` the handler runs at once
        with pytest.raises(Shutdown):
            signal.raise_signal(signal.SIGTERM)


@pytest.fixture
def wakeup():
    """A socket pair whose writing end is the wakeup file descriptor (`signal.set_wakeup_fd`) for the test; the
    reading end's bytes, as a list of signal numbers, from `read()`."""
    reading, writing = socket.socketpair()
    for end in (reading, writing):
        end.setblocking(False)
    previous = signal.set_wakeup_fd(writing.fileno())

    def read():
        received = b""
        with contextlib.suppress(BlockingIOError):
            while chunk := reading.recv(64):
                received += chunk
        return list(received)

    yield read
    signal.set_wakeup_fd(previous)
    reading.close()
    writing.close()


@pytest.mark.parametrize("sent", [[signal.SIGUSR1], [signal.SIGTERM, signal.SIGUSR1]],
                         ids=["one signal", "two signals, one handler raising"])
def test_a_held_signal_is_delivered_once(handlers, wakeup, sent):
    """Each signal's arrival writes its byte on the wakeup file descriptor; the guard runs the held handler once
    afterwards and writes none: one byte and one handler call per signal sent."""
    calls, _ = handlers
    with pytest.raises(Shutdown) if signal.SIGTERM in sent else contextlib.nullcontext():
        with InterruptGuard(defer=True, hold_others=True):
            for signum in sent:
                signal.raise_signal(signum)
            assert calls == []
    assert sorted(calls) == sorted(sent)
    assert wakeup() == sent


def test_handlers_held_past_one_that_raises_run_once_at_the_next_check(wakeup):
    """SIGUSR1's handler raises, so SIGTERM's (a higher number) runs at Python's next check, as after a tripped
    signal's handler raised, once, and no byte is written again."""
    calls = []

    def raising(signum, frame):
        calls.append(signum)
        raise Shutdown(143)

    previous = {signal.SIGUSR1: signal.signal(signal.SIGUSR1, raising),
                signal.SIGTERM: signal.signal(signal.SIGTERM, lambda signum, frame: calls.append(signum))}
    try:
        with pytest.raises(Shutdown):
            with InterruptGuard(defer=True, hold_others=True):
                signal.raise_signal(signal.SIGTERM)
                signal.raise_signal(signal.SIGUSR1)
        for _ in range(3):  # Python's next checks
            len([])
        assert calls == [signal.SIGUSR1, signal.SIGTERM]
        assert sorted(wakeup()) == [signal.SIGUSR1, signal.SIGTERM]
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Python's "Exception ignored"
def test_the_step_check_is_one_hook_kept_for_the_process_acting_inside_training_steps_only():
    """The interrupt check of a training's optimizer steps is one global step pre-hook, registered when the toolkit
    is imported: a training marks its thread's steps (`TrainingSteps`) instead of registering one, so torch's table,
    which every thread's steps iterate, never changes. A step outside the mark (the user's own training) is not
    checked; a hook taken out of the table is registered again when a training starts."""
    import torch
    from torch.optim.optimizer import _global_optimizer_pre_hooks

    from velka_pro import _toolkit

    layer = torch.nn.Linear(2, 2)
    optimizer = torch.optim.SGD(layer.parameters(), lr=0.1)
    table = list(_global_optimizer_pre_hooks)
    assert _toolkit._step_check.id in table
    with pytest.raises(KeyboardInterrupt), InterruptGuard():
        leaf = Leaf()
        weakref.finalize(leaf, _interrupt)
        del leaf
        gc.collect()  # the KeyboardInterrupt is lost in the finaliser
        optimizer.step()  # not a project training: not checked
        with _toolkit.TrainingSteps():
            with pytest.raises(KeyboardInterrupt):
                optimizer.step()
            seen = []
            thread = threading.Thread(target=lambda: seen.append(optimizer.step()))
            thread.start()
            thread.join()
            assert seen == [None]  # another thread's step
        optimizer.step()
        assert list(_global_optimizer_pre_hooks) == table
    _toolkit._step_check.remove()
    with _toolkit.TrainingSteps() as steps:
        assert _toolkit._step_check.id in _global_optimizer_pre_hooks
        with pytest.raises(ValueError, match="already in use"):
            steps.__enter__()
    assert steps.__exit__(None, None, None) is False  # left already: nothing to unmark


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_training_steps_block_unmarks_the_thread_that_entered_it():
    """A block left on another thread unmarks the thread that entered it; leaving one never entered unmarks nothing."""
    import torch

    from velka_pro import _toolkit

    optimizer = torch.optim.SGD(torch.nn.Linear(2, 2).parameters(), lr=0.1)
    outer = _toolkit.TrainingSteps()
    outer.__enter__()
    _toolkit.TrainingSteps().__exit__(None, None, None)
    thread = threading.Thread(target=lambda: outer.__exit__(None, None, None))
    with pytest.raises(KeyboardInterrupt), InterruptGuard():
        leaf = Leaf()
        weakref.finalize(leaf, _interrupt)
        del leaf
        gc.collect()
        with pytest.raises(KeyboardInterrupt):  # still marked
            optimizer.step()
        thread.start()
        thread.join()
        optimizer.step()  # unmarked by the other thread's exit
