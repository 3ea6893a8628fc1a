"""`InterruptGuard`: no Ctrl-C is lost, whether it lands in the guarded work, in a finaliser, or in work that must
complete; `check_interrupt()` finds one lost in a finaliser; other signals' handlers held with `hold_others`."""

from __future__ import annotations

import contextlib
import gc
import os
import signal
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
