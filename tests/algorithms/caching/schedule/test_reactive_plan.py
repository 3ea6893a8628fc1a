"""AdaptiveSchedule: warm-up, smoothness decisions, forced compute steps, and calls that fail cleanly.

Latents are small torch tensors built so that the mean absolute difference of two consecutive latents equals a
chosen change measure exactly: latent k is latent k - 1 plus the constant D(k).
"""

from __future__ import annotations

import decimal
import inspect

import pytest
import torch

from velka_pro.algorithms.caching.schedule.reactive_plan import AdaptiveSchedule
from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule

NO_LATENT = "Model does not support adaptive caching"


# ----------------------------------------------------------------------------------------------------------------
# Helpers


def latents_for(measures, shape=(2, 3)):
    """Latents L0, L1, ... whose change measures D(1), D(2), ... are `measures`."""
    latent = torch.zeros(shape, dtype=torch.float64)
    out = [latent]
    for d in measures:
        latent = latent + d
        out.append(latent)
    return out


def constant_latents(count, shape=(2, 3)):
    return [torch.full(shape, 0.5) for _ in range(count)]


def run(schedule, latents, first_step=0):
    """One adapt_before_step per step, as a helper does; returns the flags that the helper reads."""
    flags = []
    for offset, latent in enumerate(latents):
        step = first_step + offset
        schedule.adapt_before_step(step, latent=latent)
        flags.append(schedule[step])
    return flags


def state(schedule):
    """Everything a call may change, for checks that a failing call changed nothing."""
    return (
        list(schedule.schedule),
        [id(x) for x in schedule.prev_latents],
        [id(x) for x in schedule.diff_list],
        [id(x) for x in schedule.mask],
        id(schedule.prev_latents),
        id(schedule.diff_list),
        id(schedule.mask),
        schedule.threshold,
        schedule.max_skip_steps,
    )


def smooth_test(cur, prev, prev_prev, threshold):
    """The smoothness test, on plain numbers."""
    return abs((cur + prev_prev) / 2 - prev) > prev * threshold


# Constant latents with max_skip_steps 4: steps 5 to 9 served, 10 computed, then every fifth step computed.
CONSTANT_20 = [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0]


# ----------------------------------------------------------------------------------------------------------------
# Construction and parameters


def test_defaults():
    s = AdaptiveSchedule()
    assert isinstance(s, CacheSchedule)
    assert type(s.threshold) is float and s.threshold == 0.01
    assert type(s.max_skip_steps) is int and s.max_skip_steps == 4
    assert AdaptiveSchedule.MIN_HISTORY_LENGTH == 4 and s.MIN_HISTORY_LENGTH == 4
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []
    assert s.schedule == [] and s.num_steps == 0 and len(s) == 0
    assert str(s) == "CacheSchedule(steps=0, schedule=[])"
    assert AdaptiveSchedule.__doc__.startswith("Implements a schedule used by the adaptive caching algorithm.")


def test_constructor_signature_and_positional_arguments():
    params = inspect.signature(AdaptiveSchedule).parameters
    assert list(params) == ["threshold", "max_skip_steps"]
    assert params["threshold"].default == 0.01 and params["max_skip_steps"].default == 4
    s = AdaptiveSchedule(0.5, 2)
    assert s.threshold == 0.5 and s.max_skip_steps == 2


def test_threshold_converted_in_constructor_but_stored_as_passed_by_set_params():
    s = AdaptiveSchedule(threshold=1)
    assert type(s.threshold) is float and s.threshold == 1.0
    s.set_params(threshold=1)
    assert type(s.threshold) is int and s.threshold == 1


@pytest.mark.parametrize("bad", [True, 2.0, None, "4", [4]])
def test_max_skip_steps_must_be_an_exact_int(bad):
    with pytest.raises(TypeError, match="max_skip_steps"):
        AdaptiveSchedule(max_skip_steps=bad)


@pytest.mark.parametrize("bad", [None, "0.1", [0.1], 1j])
def test_threshold_must_be_a_real_number(bad):
    with pytest.raises(TypeError, match="threshold"):
        AdaptiveSchedule(threshold=bad)


def test_zero_parameters_are_valid():
    s = AdaptiveSchedule(threshold=0, max_skip_steps=0)
    assert s.threshold == 0.0 and type(s.threshold) is float and s.max_skip_steps == 0


def test_value_errors_threshold_checked_first():
    with pytest.raises(ValueError) as info:
        AdaptiveSchedule(threshold=-0.1, max_skip_steps=-1)
    assert str(info.value) == "The parameter `threshold` must be non-negative."
    with pytest.raises(ValueError) as info:
        AdaptiveSchedule(max_skip_steps=-1)
    assert str(info.value) == "The parameter `max_skip_steps` must be non-negative."


def test_type_checks_before_value_checks():
    with pytest.raises(TypeError):
        AdaptiveSchedule(threshold=-1.0, max_skip_steps=2.0)


def test_large_max_skip_steps_is_an_int_like_any_other():
    s = AdaptiveSchedule(max_skip_steps=10**30)
    assert s.max_skip_steps == 10**30


def test_failed_reinitialisation_leaves_the_object_as_it_was():
    # validation runs before the base constructor, so a failing call changes nothing.
    s = AdaptiveSchedule(threshold=0.2, max_skip_steps=3)
    s.reset(6)
    run(s, constant_latents(2))
    before = state(s)
    with pytest.raises(ValueError):
        s.__init__(threshold=-1.0)
    with pytest.raises(TypeError):
        s.__init__(max_skip_steps=None)
    assert state(s) == before


def test_set_params_other_keys_ignored_and_empty_call_validates_current_values():
    s = AdaptiveSchedule()
    s.set_params(max_skip_steps=2, other_key=1, threshold_extra=5)
    assert s.max_skip_steps == 2 and s.threshold == 0.01
    assert not hasattr(s, "other_key")
    s.set_params()
    assert s.max_skip_steps == 2 and s.threshold == 0.01
    s.max_skip_steps = -3  # written around the checks
    with pytest.raises(ValueError, match="max_skip_steps"):
        s.set_params()


def test_set_params_failure_changes_nothing():
    s = AdaptiveSchedule(threshold=0.2, max_skip_steps=3)
    s.reset(4)
    before = state(s)
    with pytest.raises(ValueError, match="max_skip_steps"):
        s.set_params(threshold=0.5, max_skip_steps=-1)
    with pytest.raises(ValueError, match="threshold"):
        s.set_params(threshold=-0.5)
    with pytest.raises(TypeError):
        s.set_params(max_skip_steps=1.5)
    with pytest.raises(TypeError):
        s.set_params(threshold="x")
    with pytest.raises(TypeError):
        s.set_params(1)
    assert state(s) == before


def test_validate_params_is_used_through_the_object():
    s = AdaptiveSchedule()
    calls = []
    s._validate_params = lambda threshold, max_skip_steps: calls.append((threshold, max_skip_steps))
    s.set_params(threshold=3)
    assert calls == [(3, 4)] and s.threshold == 3
    assert AdaptiveSchedule._validate_params(s, 0, 0) is None
    with pytest.raises(TypeError):
        AdaptiveSchedule._validate_params(s, 0.1, True)


# ----------------------------------------------------------------------------------------------------------------
# Plan and histories lifecycle


def test_reset_fills_plan_and_clears_histories():
    s = AdaptiveSchedule()
    s.reset(3)
    run(s, constant_latents(3))
    assert len(s.prev_latents) == 3
    s.reset(10)
    assert s.schedule == [1] * 10 and s.num_steps == 10
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []


def test_rescale_keeps_histories():
    s = AdaptiveSchedule()
    s.reset(3)
    run(s, constant_latents(3))
    lists = (s.prev_latents, s.diff_list, s.mask)
    lengths = tuple(len(x) for x in lists)
    s.rescale(10)
    assert s.schedule == [1] * 10
    assert (s.prev_latents, s.diff_list, s.mask) == lists
    assert all(a is b for a, b in zip((s.prev_latents, s.diff_list, s.mask), lists))
    assert tuple(len(x) for x in lists) == lengths


@pytest.mark.parametrize("count", [0, -3])
def test_rescale_non_positive_gives_empty_plan(count):
    s = AdaptiveSchedule()
    s.rescale(5)
    s.rescale(count)
    assert s.schedule == [] and len(s) == 0


def test_rescale_ignores_keywords_and_makes_a_new_list():
    s = AdaptiveSchedule()
    s.rescale(5)
    old = s.schedule
    s.rescale(5, speed_factor=0.3)
    assert s.schedule == [1] * 5 and s.schedule is not old
    assert all(type(x) is int for x in s.schedule)


@pytest.mark.parametrize("bad", [3.0, True, None])
def test_reset_and_rescale_type_errors_leave_plan(bad):
    s = AdaptiveSchedule()
    s.reset(4)
    run(s, constant_latents(2))
    before = state(s)
    with pytest.raises(TypeError):
        s.reset(bad)
    with pytest.raises(TypeError):
        s.rescale(bad)
    assert state(s) == before


def test_reset_goes_through_the_objects_rescale_then_clears():
    s = AdaptiveSchedule()
    s.reset(3)
    run(s, constant_latents(3))
    calls = []

    def replacement(num_steps):
        calls.append(num_steps)
        s.schedule = [1, 0] * num_steps

    s.rescale = replacement
    s.reset(2)
    assert calls == [2]
    assert s.schedule == [1, 0, 1, 0]
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []


def test_reset_caches_makes_new_lists_and_keeps_plan_and_parameters():
    s = AdaptiveSchedule(threshold=0.3, max_skip_steps=2)
    s.reset(6)
    run(s, constant_latents(6))
    plan = list(s.schedule)
    old = (s.prev_latents, s.diff_list, s.mask)
    assert s.reset_caches() is None
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []
    assert all(new is not o for new, o in zip((s.prev_latents, s.diff_list, s.mask), old))
    assert s.schedule == plan and s.threshold == 0.3 and s.max_skip_steps == 2


def test_inherited_members_work_on_the_plan():
    s = AdaptiveSchedule()
    s.reset(7)
    run(s, constant_latents(7))
    assert len(s) == 7 and s.num_steps == 7
    assert s.copy == s.schedule and s.copy is not s.schedule
    assert s[5] == 0 and s[4] == 1
    assert str(s) == "CacheSchedule(steps=7, schedule=[1, 1, 1, 1, 1, 0, 0])"
    assert s.adapt_after_step(3, noise_pred=torch.zeros(1)) is None


# ----------------------------------------------------------------------------------------------------------------
# adapt_before_step: refusals


def test_missing_latent_raises_and_changes_nothing():
    s = AdaptiveSchedule()
    with pytest.raises(ValueError) as info:
        s.adapt_before_step(0)
    assert str(info.value) == NO_LATENT
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []
    s.reset(8)
    run(s, constant_latents(6))
    before = state(s)
    with pytest.raises(ValueError, match=NO_LATENT):
        s.adapt_before_step(6, latent=None)
    assert state(s) == before


@pytest.mark.parametrize("empty", [torch.empty(0), torch.zeros(2, 0, 3)])
def test_empty_latent_is_refused_like_none(empty):
    # an empty latent would be measured into NaN.
    s = AdaptiveSchedule()
    with pytest.raises(ValueError) as info:
        s.adapt_before_step(0, latent=empty)
    assert str(info.value) == NO_LATENT
    assert s.prev_latents == [] and s.diff_list == [] and s.mask == []
    s.reset(10)
    run(s, constant_latents(7))
    before = state(s)
    with pytest.raises(ValueError, match=NO_LATENT):
        s.adapt_before_step(7, latent=empty)
    assert state(s) == before


@pytest.mark.parametrize("bad", [1.0, True, None, "0"])
def test_step_must_be_an_exact_int_and_is_checked_first(bad):
    s = AdaptiveSchedule()
    s.reset(3)
    with pytest.raises(TypeError, match="step"):
        s.adapt_before_step(bad, latent=torch.zeros(2))
    with pytest.raises(TypeError):
        s.adapt_before_step(bad)  # type check before the missing latent
    assert s.prev_latents == [] and s.diff_list == []


def test_extra_keywords_are_accepted_and_ignored():
    s = AdaptiveSchedule()
    s.reset(2)
    assert s.adapt_before_step(0, latent=torch.zeros(2), noise_pred=torch.ones(2), anything=1) is None
    assert s.adapt_before_step(step=1, latent=torch.zeros(2)) is None
    assert len(s.prev_latents) == 2


# ----------------------------------------------------------------------------------------------------------------
# The timeline


def test_timeline_flag_for_flag():
    # threshold 0.1; D(1..4) = 1 make c4 falsy, then D(5..10) chosen for c5 = T, c6 = F, c7 = F, c8 = T,
    # c9 = F (not forced: c8 in the window), c10 = F.
    measures = [1, 1, 1, 1, 3, 5, 7, 20, 33, 46]
    latents = latents_for(measures)
    s = AdaptiveSchedule(threshold=0.1)
    s.reset(11)
    d = [None] + measures  # d[k] = D(k)

    expected_mask = []
    expected_diff = []
    expected_plan = [1] * 11
    for k, latent in enumerate(latents):
        s.adapt_before_step(k, latent=latent)
        # diff_list: 0, 0, D(1), D(2), D(3), then D(4) and D(k) from call 4 on.
        if k <= 1:
            expected_diff.append(0)
        elif k <= 4:
            expected_diff.append(d[k - 1])
        if k >= 4:
            expected_diff.append(d[k])
        # mask: c4 from call 4 on; the plan entry of call k is 0 when c(k-1) is falsy.
        if k >= 4:
            forced = len(expected_mask) > 4 and not any(expected_mask[-4:])
            expected_mask.append(True if forced else smooth_test(d[k], d[k - 1], d[k - 2], 0.1))
        if k >= 5 and not expected_mask[-2]:
            expected_plan[k] = 0

        assert len(s.prev_latents) == k + 1 and s.prev_latents[-1] is latent
        assert [float(x) for x in s.diff_list] == expected_diff, k
        assert [bool(x) for x in s.mask] == expected_mask, k
        assert s.schedule == expected_plan, k
        assert s[k] == expected_plan[k]

    assert [bool(x) for x in s.mask] == [False, True, False, False, True, False, False]
    assert s.schedule == [1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0]
    # The first two entries of diff_list are the integer 0, the rest zero-dimensional tensors.
    assert type(s.diff_list[0]) is int and type(s.diff_list[1]) is int
    assert all(isinstance(x, torch.Tensor) and x.dim() == 0 for x in s.diff_list[2:])
    # Decisions of the test are zero-dimensional boolean tensors.
    assert all(isinstance(x, torch.Tensor) and x.dim() == 0 and x.dtype == torch.bool for x in s.mask)


def test_history_lengths_follow_the_table():
    s = AdaptiveSchedule()
    s.reset(12)
    for k, latent in enumerate(constant_latents(12)):
        s.adapt_before_step(k, latent=latent)
        assert len(s.prev_latents) == k + 1
        assert len(s.diff_list) == (k + 1 if k < 4 else k + 2)
        assert len(s.mask) == (0 if k < 4 else k - 3)


def test_first_five_steps_are_never_served():
    s = AdaptiveSchedule(threshold=100.0)
    s.reset(5)
    assert run(s, constant_latents(5)) == [1] * 5
    assert [bool(x) for x in s.mask] == [False]


def test_constant_latents_serve_five_steps_then_every_fifth_is_computed():
    s = AdaptiveSchedule()
    s.reset(20)
    assert run(s, constant_latents(20)) == CONSTANT_20
    assert s.schedule == CONSTANT_20
    assert all(float(x) == 0.0 for x in s.diff_list)
    # The forced decisions are the object True (calls 9, 14, 19), the others falsy test results.
    forced = [i + 4 for i, x in enumerate(s.mask) if x is True]
    assert forced == [9, 14, 19]
    assert all(not bool(x) for x in s.mask if x is not True)


@pytest.mark.parametrize("threshold", [0.0, 0.01, 5.0])
def test_linearly_growing_measures_never_fail_the_test(threshold):
    measures = [0.5 + k for k in range(19)]  # each D(k) exceeds D(k-1) by 1
    s = AdaptiveSchedule(threshold=threshold)
    s.reset(20)
    assert run(s, latents_for(measures)) == CONSTANT_20
    assert all(not bool(x) for x in s.mask if x is not True)


def test_alternating_measures_with_zero_threshold_serve_nothing():
    measures = [1, 2] * 10
    s = AdaptiveSchedule(threshold=0)
    s.reset(21)
    assert run(s, latents_for(measures)) == [1] * 21
    assert len(s.mask) == 17 and all(bool(x) for x in s.mask)
    assert all(x is not True for x in s.mask)  # truthy by the test, never forced


def test_comparison_is_strict():
    # gap = |(5 + 1) / 2 - 2| = 1 and prev * threshold = 2 * 0.5 = 1: not greater, so the step is served.
    for threshold, served in [(0.5, True), (0.49, False)]:
        s = AdaptiveSchedule(threshold=threshold)
        s.reset(6)
        flags = run(s, latents_for([1, 1, 2, 5, 5]))
        assert flags[5] == (0 if served else 1)


def test_max_skip_steps_zero_forces_only_when_no_decision_was_truthy():
    s = AdaptiveSchedule(max_skip_steps=0)
    s.reset(20)
    assert run(s, constant_latents(20)) == [1] * 5 + [0] * 5 + [1] + [0] * 9
    assert [i + 4 for i, x in enumerate(s.mask) if x is True] == [9]

    # A truthy decision early in the history: the whole-list window always holds it, nothing is ever forced.
    s = AdaptiveSchedule(threshold=0.1, max_skip_steps=0)
    s.reset(20)
    run(s, latents_for([1, 1, 1, 1, 3] + [1] * 14))
    assert [bool(x) for x in s.mask[:5]] == [False, True, True, True, False]
    assert not any(x is True for x in s.mask)
    assert s.schedule == [1] * 5 + [0, 1, 1, 1] + [0] * 11


def test_max_skip_steps_one():
    s = AdaptiveSchedule(max_skip_steps=1)
    s.reset(16)
    assert run(s, constant_latents(16)) == [1] * 5 + [0] * 5 + [1, 0, 1, 0, 1, 0]


def test_set_params_acts_from_the_next_decision():
    s = AdaptiveSchedule(max_skip_steps=4)
    s.reset(20)
    latents = constant_latents(20)
    run(s, latents[:11])
    s.set_params(max_skip_steps=1)
    run(s, latents[11:], first_step=11)
    # c9 forced, c10 falsy, c11 forced with the new window of one, ...
    assert s.schedule == [1] * 5 + [0] * 5 + [1, 0, 1, 0, 1, 0, 1, 0, 1, 0]
    # A new threshold acts on the next test: |(1.1 + 1) / 2 - 1| = 0.05 is above 0 but not above 0.1.
    latents = latents_for([1, 1, 1, 1, 1, 1.1])
    for new_threshold, expected in [(None, False), (0, True)]:
        s = AdaptiveSchedule(threshold=0.1)
        s.reset(7)
        run(s, latents[:6])
        if new_threshold is not None:
            s.set_params(threshold=new_threshold)
        run(s, latents[6:], first_step=6)
        assert bool(s.mask[-1]) is expected


def test_min_history_length_is_read_through_the_object():
    s = AdaptiveSchedule()
    s.MIN_HISTORY_LENGTH = 2
    s.reset(8)
    assert run(s, constant_latents(8)) == [1, 1, 1, 0, 0, 0, 1, 0]
    assert len(s.diff_list) == 9 and len(s.mask) == 6
    assert AdaptiveSchedule.MIN_HISTORY_LENGTH == 4
    t = AdaptiveSchedule()
    t.reset(8)
    assert run(t, constant_latents(8)) == [1] * 5 + [0] * 3


def test_plan_entries_only_ever_become_zero():
    s = AdaptiveSchedule()
    s.reset(12)
    latents = constant_latents(12)
    run(s, latents[:6])
    s.schedule[6] = 1  # set again from outside, as the Resampler does: the call for step 6 still writes 0
    s.schedule[10] = 0  # c9 is a forced compute decision, yet nothing restores the 1
    run(s, latents[6:], first_step=6)
    assert s.schedule == [1] * 5 + [0] * 7
    assert s.mask[5] is True


def test_fifty_steps_without_reset():
    s = AdaptiveSchedule()
    s.rescale(50)
    latents = constant_latents(50)
    run(s, latents)
    assert len(s.prev_latents) == 50 and len(s.diff_list) == 51 and len(s.mask) == 46
    assert all(a is b for a, b in zip(s.prev_latents, latents))  # references, no copies

    # With no plan at all, only truthy decisions avoid writing: the histories still grow as in the table.
    s = AdaptiveSchedule(threshold=0)
    run_without_reading = [s.adapt_before_step(k, latent=x) for k, x in enumerate(latents_for([1, 2] * 25)[:50])]
    assert run_without_reading == [None] * 50
    assert len(s.prev_latents) == 50 and len(s.diff_list) == 51 and len(s.mask) == 46
    assert s.schedule == []


def test_histories_keep_the_callers_tensors():
    s = AdaptiveSchedule()
    s.reset(3)
    latent = torch.zeros(2, 2)
    s.adapt_before_step(0, latent=latent)
    assert s.prev_latents[0] is latent
    latent += 1  # no copy was taken
    assert float(s.prev_latents[0].sum()) == 4.0


def test_second_generation_after_reset_starts_a_new_warm_up():
    s = AdaptiveSchedule()
    for _ in range(2):
        s.reset(20)
        assert run(s, constant_latents(20)) == CONSTANT_20


# ----------------------------------------------------------------------------------------------------------------
# a latent of another shape restarts the warm-up


def test_shape_change_restarts_the_warm_up():
    s = AdaptiveSchedule()
    s.reset(20)
    run(s, constant_latents(7))
    plan = list(s.schedule)
    assert plan[5:7] == [0, 0]
    old_lists = (s.prev_latents, s.diff_list, s.mask)
    new = torch.zeros(4)
    s.adapt_before_step(7, latent=new)
    # As the first call after a clearing: one latent, one 0, no decision; the plan is not touched.
    assert s.prev_latents == [new] and s.prev_latents[0] is new
    assert s.diff_list == [0] and type(s.diff_list[0]) is int
    assert s.mask == []
    assert all(a is not b for a, b in zip((s.prev_latents, s.diff_list, s.mask), old_lists))
    assert s.schedule == plan
    # The following calls with the new shape are a fresh warm-up: steps 7 to 11 stay computed.
    flags = run(s, [torch.zeros(4) for _ in range(12)], first_step=8)
    assert s[7] == 1
    assert flags == [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0]


@pytest.mark.parametrize("calls_before", [1, 2, 4, 5])
def test_shape_change_at_any_point_of_the_history(calls_before):
    s = AdaptiveSchedule()
    s.reset(10)
    run(s, constant_latents(calls_before, shape=(1, 3)))
    s.adapt_before_step(calls_before, latent=torch.ones(2, 3))  # broadcastable, but another shape
    assert len(s.prev_latents) == 1 and s.diff_list == [0] and s.mask == []


def test_shape_change_clears_through_reset_caches_of_the_object():
    s = AdaptiveSchedule()
    s.reset(5)
    run(s, constant_latents(3))
    calls = []

    def spy():
        calls.append(True)
        AdaptiveSchedule.reset_caches(s)

    s.reset_caches = spy
    s.adapt_before_step(3, latent=torch.zeros(7))
    assert calls == [True]
    assert len(s.prev_latents) == 1


# ----------------------------------------------------------------------------------------------------------------
# a call that raises leaves the object as it was


def test_missing_plan_entry_raises_index_error_before_anything_is_appended():
    s = AdaptiveSchedule()
    s.rescale(5)
    latents = constant_latents(6)
    run(s, latents[:5])  # warm-up writes nothing, so a plan of 5 suffices
    before = state(s)
    with pytest.raises(IndexError, match="list assignment index out of range"):
        s.adapt_before_step(5, latent=latents[5])
    assert state(s) == before
    assert len(s.prev_latents) == 5 and len(s.diff_list) == 6 and len(s.mask) == 1
    # The same call succeeds once the plan has the entry.
    s.schedule.append(1)
    s.adapt_before_step(5, latent=latents[5])
    assert s.schedule[5] == 0 and len(s.prev_latents) == 6 and len(s.mask) == 2


def test_warm_up_without_plan_is_fine_but_a_serve_decision_needs_one():
    s = AdaptiveSchedule()
    for k, latent in enumerate(constant_latents(5)):
        s.adapt_before_step(k, latent=latent)
    before = state(s)
    with pytest.raises(IndexError):
        s.adapt_before_step(5, latent=torch.full((2, 3), 0.5))
    assert state(s) == before


@pytest.mark.parametrize("calls_before", [4, 5, 6])
def test_failure_inside_estimate_skipping_rolls_back(calls_before):
    # At call 4 the warm-up has already appended D(3); at calls >= 5 a 0 is due for the plan.
    s = AdaptiveSchedule()
    s.reset(10)
    latents = constant_latents(calls_before + 1)
    run(s, latents[:calls_before])
    before = state(s)

    def boom(latent):
        s.diff_list.append("partial")
        raise RuntimeError("boom")

    s.estimate_skipping = boom
    with pytest.raises(RuntimeError, match="boom"):
        s.adapt_before_step(calls_before, latent=latents[calls_before])
    assert state(s) == before
    del s.estimate_skipping
    s.adapt_before_step(calls_before, latent=latents[calls_before])
    assert len(s.prev_latents) == calls_before + 1


def test_failure_of_the_test_arithmetic_rolls_back():
    # A Decimal passes as a real number, but a tensor cannot be multiplied by it: the test fails after the
    # measure was computed and while a 0 is due for the plan.
    s = AdaptiveSchedule()
    s.reset(10)
    latents = constant_latents(7)
    run(s, latents[:6])
    s.set_params(threshold=decimal.Decimal("0.1"))
    before = state(s)
    with pytest.raises(TypeError):
        s.adapt_before_step(6, latent=latents[6])
    assert state(s) == before


# ----------------------------------------------------------------------------------------------------------------
# estimate_skipping on its own


def test_estimate_skipping_appends_the_measure_and_returns_the_decision():
    s = AdaptiveSchedule(threshold=0.1)
    s.reset(6)
    latents = latents_for([1, 1, 1, 1])
    run(s, latents[:4])
    assert len(s.diff_list) == 4
    nxt = latents[3] + 3
    decision = s.estimate_skipping(nxt)
    # test(3, D(2) = 1, D(1) = 1): |(3 + 1) / 2 - 1| = 1 > 0.1
    assert bool(decision) is True and decision is not True
    assert float(s.diff_list[-1]) == 3.0 and len(s.diff_list) == 5
    assert len(s.mask) == 0 and len(s.prev_latents) == 4  # nothing else changes


def test_estimate_skipping_forced_decision_is_true():
    s = AdaptiveSchedule(max_skip_steps=2)
    s.reset(10)
    latents = constant_latents(10)
    run(s, latents[:9])  # mask c4..c8: five falsy entries
    assert len(s.mask) == 5 and not any(bool(x) for x in s.mask)
    assert s.estimate_skipping(latents[9]) is True


def test_estimate_skipping_failures_change_nothing():
    s = AdaptiveSchedule()
    s.reset(4)
    with pytest.raises(IndexError):
        s.estimate_skipping(torch.zeros(2))  # no history to compare with
    run(s, constant_latents(3))
    before = state(s)
    with pytest.raises(RuntimeError):
        s.estimate_skipping(torch.zeros(5))  # another shape: the subtraction fails
    assert state(s) == before
