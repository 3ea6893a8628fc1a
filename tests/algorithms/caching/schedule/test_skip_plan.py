import copy
import inspect
import pickle

import pytest
import torch

from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule


class Fixed(CacheSchedule):
    """A minimal concrete schedule: `rescale(n)` alternates compute and cached steps."""

    def rescale(self, num_steps, **kwargs):
        super().rescale(num_steps, **kwargs)
        self.schedule = [1 - (i % 2) for i in range(num_steps)]


@pytest.fixture
def plan():
    schedule = Fixed()
    schedule.reset(5)
    return schedule


def test_new_schedule_is_empty():
    schedule = Fixed()
    assert schedule.num_steps == 0 and len(schedule) == 0
    assert str(schedule) == "CacheSchedule(steps=0, schedule=[])"
    with pytest.raises(IndexError, match=r"^Index 0 out of bounds for schedule of length 0(\n|$)"):
        schedule[0]


def test_abstract_base_and_subclass_without_rescale_refuse_construction():
    with pytest.raises(TypeError):
        CacheSchedule()

    class NoRescale(CacheSchedule):
        pass

    with pytest.raises(TypeError):
        NoRescale()


@pytest.mark.parametrize(
    "idx, error, message",
    [
        (-1, ValueError, r"^Index cannot be negative(\n|$)"),
        (5, IndexError, r"^Index 5 out of bounds for schedule of length 5(\n|$)"),
        (2**64, IndexError, r"^Index 18446744073709551616 out of bounds for schedule of length 5(\n|$)"),
        (-(2**64), ValueError, r"^Index cannot be negative(\n|$)"),
        (True, TypeError, "idx"),
        (1.0, TypeError, "idx"),
        (slice(0, 2), TypeError, "idx"),
        (None, TypeError, "idx"),
    ],
)
def test_checked_indexing(plan, idx, error, message):
    with pytest.raises(error, match=message):
        plan[idx]
    with pytest.raises(error, match=message):
        plan.get_iter(idx)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.adapt_before_step(2**64),
        lambda s: s.adapt_after_step(-(2**70), torch.zeros(1)),
        lambda s: s.reset(2**64),
    ],
)
def test_step_counts_beyond_64_bits_are_refused(plan, call):
    with pytest.raises(OverflowError):
        call(plan)
    assert plan.schedule == [1, 0, 1, 0, 1]


def test_reads_follow_the_list(plan):
    assert [plan[i] for i in range(5)] == [1, 0, 1, 0, 1]
    assert plan[4] == plan.get_iter(4) == 1
    plan.schedule[1] = 1
    assert plan[1] == 1 and plan.copy[1] == 1 and "[1, 1, 1, 0, 1]" in str(plan)
    plan.schedule.append(0)
    assert plan.num_steps == len(plan) == 6
    assert str(plan) == "CacheSchedule(steps=6, schedule=[1, 1, 1, 0, 1, 0])"


def test_copy_is_a_new_independent_list(plan):
    first, second = plan.copy, plan.copy
    assert first == second == plan.schedule and first is not second and first is not plan.schedule
    first[1] = 1
    assert plan.schedule[1] == 0
    plan.schedule[0] = 0
    assert second[0] == 1


def test_non_integer_entry_fails_only_on_indexing(plan):
    plan.schedule[2] = True
    with pytest.raises(TypeError):
        plan[2]
    assert plan.copy[2] is True and plan.num_steps == 5 and "True" in str(plan)


def test_reset_calls_the_instance_rescale(plan):
    calls = []
    plan.rescale = lambda n: calls.append(n)
    plan.reset(7)
    assert calls == [7]
    assert plan.schedule == [1, 0, 1, 0, 1]


@pytest.mark.parametrize("bad", [3.0, True, None])
def test_reset_refuses_non_integers_and_keeps_the_plan(plan, bad):
    with pytest.raises(TypeError, match="num_steps"):
        plan.reset(bad)
    assert plan.schedule == [1, 0, 1, 0, 1]


def test_hooks_and_set_params_of_the_base(plan):
    x = torch.ones(2)
    assert plan.adapt_before_step(3) is None
    assert plan.adapt_before_step(3, latent=x, anything=1) is None
    assert plan.adapt_after_step(3, noise_pred=x, latent=x, other="y") is None
    assert plan.set_params(any_key=1) is None
    assert plan.schedule == [1, 0, 1, 0, 1]
    with pytest.raises(TypeError):
        plan.adapt_after_step(3)
    with pytest.raises(TypeError):
        plan.set_params(1)
    with pytest.raises(TypeError):
        plan.get_iter(1, extra=2)


def test_methods_look_like_python_methods(plan):
    assert str(inspect.signature(CacheSchedule.adapt_after_step)).startswith("(self, step: 'int', noise_pred")
    assert CacheSchedule.__doc__.startswith("Base class for cache schedules.")
    assert CacheSchedule.copy.__doc__ == "Get a copy of the schedule."
    assert CacheSchedule.rescale.__isabstractmethod__
    clone = pickle.loads(pickle.dumps(plan))
    assert clone.schedule == plan.schedule and type(clone) is Fixed
    assert copy.deepcopy(plan).copy == plan.copy


@pytest.mark.parametrize("value", [None, 3, object()])
def test_copy_of_a_plan_that_is_no_list_raises(plan, value):
    plan.schedule = value
    with pytest.raises(TypeError):
        plan.copy
