import inspect
import math
import random

import pytest

from velka_pro.algorithms.resampling.schedule import get_ascendo_schedule, get_bottleneck_sampling_schedule
from velka_pro.algorithms.resampling.schedule.stage_plan import ResamplingSchedule


def blocks(values):
    out = []
    for value in values:
        if out and out[-1][0] == value:
            out[-1] = (value, out[-1][1] + 1)
        else:
            out.append((value, 1))
    return out


def token_share(schedule):
    """Tokens processed relative to a full-resolution run: tokens scale with the scale factor squared."""
    return sum(s * s for s in schedule.schedule) / schedule.num_steps


def ascendo(**kwargs):
    return get_ascendo_schedule(**kwargs)


def bottleneck(**kwargs):
    kwargs.pop("stages", None)
    return get_bottleneck_sampling_schedule(**kwargs)


@pytest.mark.parametrize(
    "factory, kwargs, stage_values, expected_blocks, share",
    [
        (ascendo, {}, (0.5, 0.4, 1.0, 0.0), [(0.5, 20), (1.0, 30)], 0.70),
        (ascendo, {"stages": 3}, (0.5, 0.2, 0.75, 0.2), [(0.5, 10), (0.75, 10), (1.0, 30)], 0.7625),
        (bottleneck, {}, (1.0, 0.25, 0.4, 0.5), [(1.0, 12), (0.4, 25), (1.0, 13)], 0.58),
        (
            ascendo,
            {"scale_factor": 0.2, "fraction": 0.6, "stages": 3},
            (0.2, 0.3, 0.6, 0.3),
            [(0.2, 15), (0.6, 15), (1.0, 20)],
            (15 * 0.04 + 15 * 0.36 + 20) / 50,
        ),
        (ascendo, {"fraction": 0}, (0.5, 0.0, 1.0, 0.0), [(1.0, 50)], 1.0),
        (bottleneck, {"scale_factor": 1}, (1.0, 0.25, 1.0, 0.5), [(1.0, 50)], 1.0),
    ],
)
def test_rules_at_50_steps(factory, kwargs, stage_values, expected_blocks, share):
    schedule = factory(**kwargs)
    assert type(schedule) is ResamplingSchedule
    assert (
        schedule.stage_1_scale_factor,
        schedule.stage_1_fraction,
        schedule.stage_2_scale_factor,
        schedule.stage_2_fraction,
    ) == pytest.approx(stage_values)
    schedule.reset(50)
    assert blocks(schedule.schedule) == expected_blocks
    assert token_share(schedule) == pytest.approx(share)


def test_keyword_only_signatures_with_the_algorithms_defaults():
    assert str(inspect.signature(get_ascendo_schedule)).startswith(
        "(*, scale_factor: 'float' = 0.5, fraction: 'float' = 0.4, stages: 'int' = 2)"
    )
    assert str(inspect.signature(get_bottleneck_sampling_schedule)).startswith(
        "(*, scale_factor: 'float' = 0.4, fraction: 'float' = 0.5)"
    )
    with pytest.raises(TypeError):
        get_ascendo_schedule(0.5, 0.4, 2)
    assert get_ascendo_schedule() is not get_ascendo_schedule()


FRACTIONS = [0.0, 5e-324, 0.1, 0.29, 0.3, 0.4, 0.5, 0.58, 0.7, 0.9, 0.99, math.nextafter(1.0, 0.0)]
FRACTIONS += [random.Random(7).random() for _ in range(20)]


@pytest.mark.parametrize("fraction", FRACTIONS)
def test_last_step_always_at_full_resolution(fraction):
    plans = [
        get_ascendo_schedule(scale_factor=0.5, fraction=fraction, stages=2),
        get_ascendo_schedule(scale_factor=0.3, fraction=fraction, stages=3),
        get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=fraction),
    ]
    for num_steps in range(1, 300):
        for plan in plans:
            plan.reset(num_steps)
            assert plan.schedule[-1] == 1.0, (fraction, num_steps, plan.schedule)
        # The bottleneck's closing full-resolution block is never shorter than its lead-in.
        runs = blocks(plans[2].schedule)
        if len(runs) == 3:
            assert runs[2][1] >= runs[0][1]


@pytest.mark.parametrize(
    "factory, kwargs, error, message",
    [
        (ascendo, {"fraction": 1.0}, ValueError, r"^The parameter `fraction` must be at least 0\.0 and below 1\.0"),
        (bottleneck, {"fraction": 1}, ValueError, "`fraction`"),
        (ascendo, {"fraction": -0.1}, ValueError, "`fraction`"),
        (bottleneck, {"fraction": math.nan}, ValueError, "`fraction`"),
        (ascendo, {"stages": 1}, ValueError, r"^The parameter `stages` must be 2 or 3\.(\n|$)"),
        (ascendo, {"stages": 4}, ValueError, "`stages`"),
        (ascendo, {"stages": True}, TypeError, "`stages`"),
        (ascendo, {"stages": 3.0}, TypeError, "`stages`"),
        (ascendo, {"fraction": "0.4"}, TypeError, "`fraction`"),
        (bottleneck, {"scale_factor": None}, TypeError, "`scale_factor`"),
        (ascendo, {"scale_factor": 0.0}, ValueError, r"^Scale factor must be greater than 0\.0(\n|$)"),
        (bottleneck, {"scale_factor": 1.5}, ValueError, r"^Scale factor must be less than or equal to 1\.0(\n|$)"),
        (ascendo, {"scale_factor": 1.5, "stages": 3}, ValueError, r"^Scale factor must be less than or equal to 1\.0(\n|$)"),
    ],
)
def test_refused_settings(factory, kwargs, error, message):
    with pytest.raises(error, match=message):
        factory(**kwargs)
