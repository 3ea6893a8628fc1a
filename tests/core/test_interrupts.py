"""`InterruptGuard`: no Ctrl-C is lost, whether it lands in the guarded work, in a finaliser, or in work that must
complete."""

from __future__ import annotations

import gc
import os
import signal
import threading
import weakref

import pytest

from velka_pro._toolkit import InterruptGuard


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
