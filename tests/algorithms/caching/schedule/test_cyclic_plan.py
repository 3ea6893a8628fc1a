import pytest

from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule


def expected_plan(num_steps, start, interval):
    flags = [1] * start + [0] * max(0, num_steps - start)
    for i in range(start, num_steps, interval):
        flags[i] = 1
    if num_steps > 6:
        flags[-1] = 1
    return flags


def test_defaults():
    schedule = PeriodicSchedule()
    assert isinstance(schedule, CacheSchedule)
    assert (schedule.start_step, schedule.cache_interval, schedule.schedule, schedule.num_steps) == (2, 2, [], 0)


@pytest.mark.parametrize(
    "num_steps, plan",
    [
        (0, [1, 1]),
        (1, [1, 1]),
        (2, [1, 1]),
        (4, [1, 1, 1, 0]),
        (6, [1, 1, 1, 0, 1, 0]),
        (7, [1, 1, 1, 0, 1, 0, 1]),
        (8, [1, 1, 1, 0, 1, 0, 1, 1]),
        (10, [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]),
    ],
)
def test_default_plans(num_steps, plan):
    schedule = PeriodicSchedule()
    schedule.reset(num_steps)
    assert schedule.schedule == plan
    assert schedule.num_steps == len(schedule) == len(plan)


@pytest.mark.parametrize(
    "start, interval, num_steps, plan",
    [
        (0, 3, 8, [1, 0, 0, 1, 0, 0, 1, 1]),
        (3, 4, 12, [1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1]),
        (10, 2, 8, [1] * 10),
        (2, 1, 9, [1] * 9),
    ],
)
def test_parameterised_plans(start, interval, num_steps, plan):
    schedule = PeriodicSchedule(start, interval)
    schedule.reset(num_steps)
    assert schedule.schedule == plan


def test_rule_holds_across_settings():
    for start in range(0, 6):
        for interval in range(1, 6):
            schedule = PeriodicSchedule(start_step=start, cache_interval=interval)
            for num_steps in range(0, 60):
                schedule.reset(num_steps)
                assert schedule.schedule == expected_plan(num_steps, start, interval)
                assert num_steps == 0 or schedule[0] == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"start_step": -1}, ValueError, r"^The parameter `start_step` must be non-negative\.(\n|$)"),
        ({"cache_interval": 0}, ValueError, r"^The parameter `cache_interval` must be at least 1\.(\n|$)"),
        ({"start_step": -1, "cache_interval": 0}, ValueError, "start_step"),
        ({"start_step": 2.0}, TypeError, "start_step"),
        ({"cache_interval": True}, TypeError, "cache_interval"),
        ({"start_step": None}, TypeError, "start_step"),
    ],
)
def test_constructor_validation(kwargs, error, message):
    with pytest.raises(error, match=message):
        PeriodicSchedule(**kwargs)


def test_rescale_overrides_apply_to_one_call_only():
    schedule = PeriodicSchedule()
    schedule.rescale(10, cache_interval=3)
    assert schedule.schedule == [1, 1, 1, 0, 0, 1, 0, 0, 1, 1]
    assert schedule.cache_interval == 2
    schedule.reset(10)
    assert schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]
    schedule.rescale(5, speed_factor=0.3)
    assert schedule.schedule == [1, 1, 1, 0, 1]


@pytest.mark.parametrize(
    "override, error",
    [({"cache_interval": 0}, ValueError), ({"start_step": -2}, ValueError), ({"cache_interval": 1.5}, TypeError)],
)
def test_rescale_overrides_are_validated_before_anything_changes(override, error):
    schedule = PeriodicSchedule()
    schedule.reset(8)
    with pytest.raises(error):
        schedule.rescale(8, **override)
    assert schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 1]


def test_set_params():
    schedule = PeriodicSchedule()
    schedule.reset(8)
    schedule.set_params(cache_interval=4, other_key=1)
    assert schedule.cache_interval == 4 and schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 1]
    schedule.reset(8)
    assert schedule.schedule == [1, 1, 1, 0, 0, 0, 1, 1]
    schedule.set_params(other_key=1)
    assert (schedule.start_step, schedule.cache_interval) == (2, 4)


@pytest.mark.parametrize(
    "kwargs, error", [({"start_step": -1, "cache_interval": 4}, ValueError), ({"start_step": None}, TypeError)]
)
def test_failed_set_params_stores_nothing(kwargs, error):
    schedule = PeriodicSchedule()
    with pytest.raises(error):
        schedule.set_params(**kwargs)
    assert (schedule.start_step, schedule.cache_interval) == (2, 2)


def test_text_form():
    schedule = PeriodicSchedule()
    schedule.reset(4)
    assert str(schedule) == "CacheSchedule(steps=4, schedule=[1, 1, 1, 0])"
