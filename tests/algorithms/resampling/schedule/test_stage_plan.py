import copy
import math
import pickle

import pytest

from velka_pro.algorithms.resampling.schedule.stage_plan import ResamplingSchedule

STAGE_KEYS = ("stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor", "stage_2_fraction")


def stages(schedule):
    return tuple(getattr(schedule, key) for key in STAGE_KEYS)


def blocks(values):
    """Run-length encoding: [(value, count), ...]."""
    out = []
    for value in values:
        if out and out[-1][0] == value:
            out[-1] = (value, out[-1][1] + 1)
        else:
            out.append((value, 1))
    return out


def changes(schedule):
    return [step for step in range(schedule.num_steps) if schedule.is_stage_change(step)]


@pytest.mark.parametrize(
    "num_steps, s1, f1, s2, f2, expected_blocks, expected_changes",
    [
        (50, 0.5, 0.4, 0.5, 0.0, [(0.5, 20), (1.0, 30)], [19]),
        (28, 0.5, 0.2, 0.75, 0.2, [(0.5, 5), (0.75, 5), (1.0, 18)], [4, 9]),
        (50, 1.0, 0.25, 0.4, 0.5, [(1.0, 12), (0.4, 25), (1.0, 13)], [11, 36]),
        (10, 0.5, 0.5, 0.75, 0.5, [(0.5, 5), (0.75, 5)], [4]),
        # Floors: 100 * 0.29 is 28.999999999999996 in double precision, 100 * 0.58 is 57.99999999999999.
        (100, 0.5, 0.29, 0.75, 0.58, [(0.5, 28), (0.75, 57), (1.0, 15)], [27, 84]),
        # Neighbouring blocks at one scale factor form one stage.
        (10, 0.5, 0.4, 1.0, 0.3, [(0.5, 4), (1.0, 6)], [3]),
        (10, 0.5, 0.4, 0.5, 0.3, [(0.5, 7), (1.0, 3)], [6]),
        (10, 0.5, 0.0, 0.75, 0.0, [(1.0, 10)], []),
        (1, 0.5, 0.5, 0.75, 0.4, [(1.0, 1)], []),
    ],
)
def test_plans(num_steps, s1, f1, s2, f2, expected_blocks, expected_changes):
    schedule = ResamplingSchedule(s1, f1, s2, f2)
    schedule.reset(num_steps)
    assert schedule.num_steps == num_steps == len(schedule.schedule)
    assert blocks(schedule.schedule) == expected_blocks
    assert [schedule[i] for i in range(num_steps)] == schedule.schedule
    assert changes(schedule) == expected_changes


def test_constructor_converts_to_float_and_builds_nothing():
    schedule = ResamplingSchedule(1, 0, 1, 0)
    assert stages(schedule) == (1.0, 0.0, 1.0, 0.0)
    assert all(type(value) is float for value in stages(schedule))
    assert schedule.schedule == [] and not hasattr(schedule, "num_steps")
    with pytest.raises(AttributeError, match="num_steps"):
        schedule[0]
    with pytest.raises(AttributeError, match="num_steps"):
        schedule.is_stage_change(0)
    assert list(vars(schedule)) == [
        "schedule",
        "stage_1_scale_factor",
        "stage_2_scale_factor",
        "stage_1_fraction",
        "stage_2_fraction",
    ]


def test_keywords_and_entries_are_floats():
    schedule = ResamplingSchedule(
        stage_2_fraction=0, stage_2_scale_factor=1, stage_1_fraction=True, stage_1_scale_factor=1
    )
    schedule.reset(3)
    assert schedule.schedule == [1.0, 1.0, 1.0] and all(type(v) is float for v in schedule.schedule)


SCALE_LOW = r"^Scale factor must be greater than 0\.0(\n|$)"
SCALE_HIGH = r"^Scale factor must be less than or equal to 1\.0(\n|$)"
SUM = r"^Stage 1 and stage 2 fractions must sum to less than or equal to 1\.0(\n|$)"
SIGN = r"^Stage 1 and stage 2 fractions must be greater than 0\.0(\n|$)"


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 0.2, 0.5, 0.2), SCALE_LOW),
        ((-1, 0.2, 0.5, 0.2), SCALE_LOW),
        ((1.5, 0.2, 0.5, 0.2), SCALE_HIGH),
        ((0.5, 0.2, 1.5, 0.2), SCALE_HIGH),
        ((0.5, 0.2, 0.0, 0.2), SCALE_LOW),
        ((0.0, 0.2, 1.5, 0.2), SCALE_LOW),  # stage 1 is checked first
        ((1.5, 0.2, 0.0, 0.2), SCALE_HIGH),
        ((0.0, -0.1, 0.5, 2.0), SCALE_LOW),  # scale factors before shares
        ((0.5, -0.5, 0.5, 1.7), SUM),  # the sum before the sign
        ((0.5, -0.1, 0.5, 0.0), SIGN),
        ((0.5, 0.0, 0.5, -0.1), SIGN),
        ((0.5, 0.6, 0.5, 0.5), SUM),
        ((math.nan, 0.2, 0.5, 0.2), SCALE_LOW),
        ((0.5, 0.2, math.inf, 0.2), SCALE_HIGH),
        ((0.5, math.nan, 0.5, 0.2), SUM),
        ((0.5, 0.2, 0.5, -math.inf), SIGN),
    ],
)
def test_constructor_validation(args, message):
    with pytest.raises(ValueError, match=message):
        ResamplingSchedule(*args)


@pytest.mark.parametrize(
    "args", [(1.0, 0.0, 1.0, 0.0), (1e-9, 1.0, 1.0, 0.0), (0.5, 0.3, 0.5, 0.7), (0.5, 0.2, 0.5, 0.8)]
)
def test_boundaries_accepted(args):
    schedule = ResamplingSchedule(*args)
    schedule.reset(10)
    assert len(schedule.schedule) == 10


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("value", ["0.5", None, 1j, [0.5]])
def test_stage_values_must_be_real_numbers(position, value):
    args = [0.5, 0.2, 0.75, 0.2]
    args[position] = value
    with pytest.raises(TypeError, match=f"`{STAGE_KEYS[position]}`"):
        ResamplingSchedule(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.reset(True),
        lambda s: s.reset(50.0),
        lambda s: s.reset(None),
        lambda s: s[True],
        lambda s: s[1.0],
        lambda s: s.is_stage_change(False),
        lambda s: s.is_stage_change(19.0),
    ],
)
def test_integer_parameters_are_exact(call):
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(50)
    before = list(schedule.schedule)
    with pytest.raises(TypeError, match=r"must be of type int, not (bool|float|NoneType)"):
        call(schedule)
    assert schedule.schedule == before and schedule.num_steps == 50


def test_index_bounds():
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(50)
    assert schedule[49] == 1.0
    with pytest.raises(ValueError, match=r"^Index cannot be negative(\n|$)"):
        schedule[-1]
    with pytest.raises(IndexError, match=r"^Index 50 out of bounds for schedule of length 50(\n|$)"):
        schedule[50]
    # is_stage_change: False at the last step without reading; the next index past the end; no negative steps.
    assert schedule.is_stage_change(49) is False and schedule.is_stage_change(19) is True
    assert schedule.is_stage_change(0) is False
    with pytest.raises(IndexError, match=r"^Index 50 out of bounds for schedule of length 50(\n|$)"):
        schedule.is_stage_change(50)
    for huge in (2**64, 2**63 - 1):
        with pytest.raises(IndexError, match=f"^Index {huge} out of bounds"):
            schedule.is_stage_change(huge)
        with pytest.raises(IndexError, match=f"^Index {huge} out of bounds"):
            schedule[huge]
    with pytest.raises(ValueError, match=r"^Index cannot be negative(\n|$)"):
        schedule.is_stage_change(-(2**64))
    with pytest.raises(ValueError, match=r"^Index cannot be negative(\n|$)"):
        schedule.is_stage_change(-1)
    schedule.reset(0)
    assert schedule.schedule == []
    with pytest.raises(IndexError, match=r"^Index 0 out of bounds for schedule of length 0(\n|$)"):
        schedule[0]


def test_reset_replaces_the_list_and_refuses_negative_counts():
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(50)
    first = schedule.schedule
    schedule.reset(10)
    assert schedule.schedule is not first and len(first) == 50
    assert blocks(schedule.schedule) == [(0.5, 4), (1.0, 6)]
    with pytest.raises(ValueError, match="num_steps"):
        schedule.reset(-1)
    assert schedule.num_steps == 10 and len(schedule.schedule) == 10


@pytest.mark.parametrize("num_steps", [2**63 - 1, 2**40])
def test_a_schedule_too_large_for_memory_names_its_step_count(num_steps):
    """The interpreter's MemoryError had an empty message."""
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(10)
    with pytest.raises(MemoryError, match=rf"^The parameter `num_steps` is {num_steps}: a schedule of {num_steps} "
                                          rf"scale factors \({num_steps * 8} bytes\) does not fit in memory\."):
        schedule.reset(num_steps)
    assert schedule.num_steps == 10 and len(schedule.schedule) == 10


def test_reset_checks_values_assigned_directly():
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(4)
    schedule.stage_2_fraction = 0.8
    with pytest.raises(ValueError, match=SUM):
        schedule.reset(10)
    assert schedule.num_steps == 4 and len(schedule.schedule) == 4


def test_set_params_reads_its_own_keys_and_applies_at_next_reset():
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    schedule.reset(10)
    schedule.set_params(stage_2_scale_factor=0.75, stage_2_fraction=0.2, sampling_mode="bicubic", cache_interval=3)
    assert stages(schedule) == (0.5, 0.4, 0.75, 0.2)
    assert blocks(schedule.schedule) == [(0.5, 4), (1.0, 6)] and schedule.num_steps == 10
    schedule.reset(10)
    assert blocks(schedule.schedule) == [(0.5, 4), (0.75, 2), (1.0, 4)]
    schedule.set_params(stage_1_scale_factor=1, stage_1_fraction=0)
    assert stages(schedule) == (1.0, 0.0, 0.75, 0.2) and type(schedule.stage_1_scale_factor) is float
    schedule.set_params()
    schedule.set_params(speed_factor=0.2)
    assert stages(schedule) == (1.0, 0.0, 0.75, 0.2)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"stage_1_fraction": 0.9}, ValueError, SUM),
        ({"stage_1_fraction": -0.2, "stage_2_fraction": 0.0}, ValueError, SIGN),
        ({"stage_1_scale_factor": 0.0, "stage_2_scale_factor": 2.0}, ValueError, SCALE_LOW),
        ({"stage_2_scale_factor": 2.0, "stage_1_fraction": 0.9}, ValueError, SCALE_HIGH),
        ({"stage_1_scale_factor": 0.25, "stage_2_fraction": "0.1"}, TypeError, "stage_2_fraction"),
        ({"stage_1_scale_factor": None}, TypeError, "stage_1_scale_factor"),
    ],
)
def test_failed_set_params_changes_nothing(kwargs, error, message):
    schedule = ResamplingSchedule(0.5, 0.3, 0.75, 0.5)
    schedule.reset(10)
    before = (stages(schedule), list(schedule.schedule))
    with pytest.raises(error, match=message):
        schedule.set_params(**kwargs)
    assert (stages(schedule), schedule.schedule) == before


def test_validators():
    schedule = ResamplingSchedule(0.5, 0.4, 1.0, 0.0)
    assert schedule._validate_scale_factor(1) is None
    assert schedule._validate_stage_fractions(0, 1) is None
    with pytest.raises(ValueError, match=SCALE_LOW):
        schedule._validate_scale_factor(0)
    with pytest.raises(ValueError, match=SUM):
        schedule._validate_stage_fractions(-0.5, 1.7)
    with pytest.raises(TypeError, match="scale_factor"):
        schedule._validate_scale_factor("1")


def test_subclass_validators_take_part():
    class Strict(ResamplingSchedule):
        def _validate_scale_factor(self, scale_factor):
            if scale_factor < 0.25:
                raise ValueError("too small")

    with pytest.raises(ValueError, match="too small"):
        Strict(0.2, 0.4, 1.0, 0.0)
    schedule = Strict(0.5, 0.4, 1.0, 0.0)
    with pytest.raises(ValueError, match="too small"):
        schedule.set_params(stage_2_scale_factor=0.1)
    assert schedule.stage_2_scale_factor == 1.0


def test_copies_keep_the_plan():
    schedule = ResamplingSchedule(0.5, 0.2, 0.75, 0.2)
    schedule.reset(28)
    for clone in (copy.deepcopy(schedule), pickle.loads(pickle.dumps(schedule))):
        assert type(clone) is ResamplingSchedule
        assert clone.schedule == schedule.schedule and changes(clone) == [4, 9]
        clone.reset(10)
        assert schedule.num_steps == 28
