import inspect
import math

import pytest

import velka_pro.algorithms.caching.schedule.skip_rank as skip_rank
from velka_pro.algorithms.caching.schedule.skip_plan import CacheSchedule
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule

FLUX = "FluxPipeline"
FLOW_MATCH = "FlowMatchEulerDiscreteScheduler"
SPEED_MESSAGE = r"^The parameter `speed_factor` must be between 0\.0 and 1\.0\.(\n|$)"
OBJECTIVE_MESSAGE = r"^The parameter `objective` must be either 'fidelity' or 'quality'\.(\n|$)"
NUM_STEPS_MESSAGE = r"^The parameter `num_steps` must be at least 1\.(\n|$)"

# (objective, cache_mode) -> table
FAMILY_TABLES = {
    ("fidelity", "default"): skip_rank.FIDELITY_SKIP_RANKS,
    ("quality", "default"): skip_rank.QUALITY_SKIP_RANKS,
    ("fidelity", "midpoint"): skip_rank.MIDPOINT_FIDELITY_SKIP_RANKS,
    ("quality", "midpoint"): skip_rank.MIDPOINT_QUALITY_SKIP_RANKS,
}


def family_table(objective, cache_mode):
    return FAMILY_TABLES[
        ("fidelity" if objective == "fidelity" else "quality", "midpoint" if cache_mode == "midpoint" else "default")
    ]


def steps(*parts):
    """Step indices from ints and inclusive (first, last) ranges."""
    out = []
    for part in parts:
        out.extend(range(part[0], part[1] + 1) if isinstance(part, tuple) else [part])
    return out


def computed(plan):
    return [i for i, flag in enumerate(plan) if flag]


@pytest.fixture
def flux():
    return AutoSchedule(FLUX, FLOW_MATCH)


@pytest.fixture
def flux_28(flux):
    flux.rescale(28)
    return flux


def test_constructor_defaults():
    schedule = AutoSchedule()
    assert isinstance(schedule, CacheSchedule)
    assert list(vars(schedule).items()) == [
        ("schedule", []),
        ("speed_factor", 0.5),
        ("model_name", ""),
        ("scheduler_name", ""),
        ("objective", "fidelity"),
        ("cache_mode", "default"),
        ("skip_ranks", skip_rank.FIDELITY_SKIP_RANKS["StableDiffusionXLPipeline"]["EulerDiscreteScheduler"]),
    ]
    assert type(schedule.speed_factor) is float and len(schedule) == 0
    assert list(inspect.signature(AutoSchedule).parameters) == [
        "model_name", "scheduler_name", "speed_factor", "objective", "cache_mode"
    ]  # fmt: skip


@pytest.mark.parametrize(
    "objective, cache_mode, model_name, scheduler_name, served_by",
    [
        ("fidelity", "default", FLUX, FLOW_MATCH, (FLUX, FLOW_MATCH)),
        ("fidelity", "default", "StableDiffusionXLPipeline", "PNDMScheduler",
         ("StableDiffusionXLPipeline", "EulerDiscreteScheduler")),
        ("fidelity", "default", "UnknownPipeline", "DPMSolverMultistepScheduler",
         ("SanaPipeline", "DPMSolverMultistepScheduler")),
        ("fidelity", "default", "UnknownPipeline", FLOW_MATCH, (FLUX, FLOW_MATCH)),
        ("fidelity", "default", "", "", ("StableDiffusionXLPipeline", "EulerDiscreteScheduler")),
        ("fidelity", "default", "UnknownPipeline", "UnknownScheduler",
         ("StableDiffusionXLPipeline", "EulerDiscreteScheduler")),
        ("fidelity", "default", "HunyuanVideoPipeline", "PNDMScheduler", ("HunyuanVideoPipeline", FLOW_MATCH)),
        ("fidelity", "taylor", "SanaPipeline", "DPMSolverMultistepScheduler",
         ("SanaPipeline", "DPMSolverMultistepScheduler")),
        ("quality", "default", "StableDiffusionXLPipeline", "EulerDiscreteScheduler", (FLUX, FLOW_MATCH)),
        ("anything", "ab", "", "", (FLUX, FLOW_MATCH)),
        ("fidelity", "midpoint", "HunyuanVideoPipeline", FLOW_MATCH, (FLUX, FLOW_MATCH)),
        ("quality", "midpoint", "SanaPipeline", "DPMSolverMultistepScheduler", (FLUX, FLOW_MATCH)),
    ],
)  # fmt: skip
def test_lookup_serves_the_tables_own_map(objective, cache_mode, model_name, scheduler_name, served_by):
    expected = family_table(objective, cache_mode)[served_by[0]][served_by[1]]
    schedule = AutoSchedule(model_name, scheduler_name, objective=objective, cache_mode=cache_mode)
    assert schedule.skip_ranks is expected
    assert schedule._get_skip_ranks(model_name, scheduler_name, objective, cache_mode) is expected
    # The lookup leaves the stored names as given.
    assert (schedule.model_name, schedule.scheduler_name) == (model_name, scheduler_name)


@pytest.mark.parametrize(
    "setup, num_steps, plan_length, compute_steps",
    [
        ("fidelity flux", 28, 28, steps((0, 6), 8, 10, 12, 16, 20, 25, 27)),
        ("fidelity flux", 40, 40, steps((0, 9), 11, 13, 15, 17, 20, 24, 29, 33, 37, 39)),
        ("fidelity flux", 15, 15, steps((0, 2), 4, 7, 11, 14)),
        ("sd pndm", 50, 50, steps((0, 13), 16, 19, 21, 25, 29, 32, 37, 41, (47, 49))),
        ("quality flux", 40, 40, steps((0, 9), 11, 12, 15, 16, 19, 21, 31, 33, 36, 39)),
    ],
)
def test_worked_plans(setup, num_steps, plan_length, compute_steps):
    schedule = {
        "fidelity flux": lambda: AutoSchedule(FLUX, FLOW_MATCH),
        "sd pndm": lambda: AutoSchedule("StableDiffusionPipeline", "PNDMScheduler"),
        "quality flux": lambda: AutoSchedule(FLUX, FLOW_MATCH, objective="quality"),
    }[setup]()
    schedule.rescale(num_steps)
    assert len(schedule.schedule) == plan_length
    assert computed(schedule.schedule) == compute_steps
    assert set(schedule.schedule) == {0, 1} and all(type(flag) is int for flag in schedule.schedule)


def test_base_plan_of_the_100_step_list(flux):
    # `rescale(100)` scales by 1.0, so it shows the base plan that `rescale(40)` shrinks.
    flux.rescale(100)
    assert computed(flux.schedule) == steps(
        (0, 18), (20, 26), 28, 30, 32, 34, 36, 38, 40, 43, 45, 48, 51, 54, 59, 63, 69, 72, 76, 81, 84, 88, 92, 95, 97, 99
    )


@pytest.mark.parametrize(
    "num_steps, compute_steps",
    [
        (40, steps((0, 9), 11, 13, 16, 17, 22, 27, 28, 35, 38, 39)),
        (20, steps((0, 4), 6, 8, 13, 17, 19)),  # 18 entries from the accumulators, then 0 and 1 appended
        (28, steps((0, 6), 8, 10, 12, 16, 20, 25, 27)),
    ],
)
def test_scale_schedule_of_the_28_step_plan(flux_28, num_steps, compute_steps):
    flux_28._scale_schedule(num_steps)
    assert len(flux_28.schedule) == num_steps
    assert computed(flux_28.schedule) == compute_steps


def test_scale_schedule_appends_one_compute_step_when_one_is_missing():
    schedule = AutoSchedule("StableDiffusionPipeline", "PNDMScheduler")
    schedule.rescale(51)  # no 51-step list: the 50-entry list gives a 51-step base plan, kept as it is
    assert computed(schedule.schedule) == steps((0, 12), 14, 15, 18, 21, 23, 27, 31, 34, 39, 43, 49, 50)
    schedule._scale_schedule(50)
    assert computed(schedule.schedule) == steps((0, 13), 16, 19, 21, 25, 29, 32, 37, 41, (47, 49))


def test_scale_schedule_sets_step_zero_and_reads_truth_values(flux_28):
    flux_28.schedule[0] = 0
    flux_28.schedule[7] = True
    flux_28._scale_schedule(28)
    assert computed(flux_28.schedule) == steps((0, 8), 10, 12, 16, 20, 25, 27)


@pytest.mark.parametrize(
    "speed_factor, compute_steps",
    [(0.1, [0, 27]), (0.01, [0]), (1.0, list(range(28))), (1, list(range(28)))],
)
def test_speed_factor_extremes(flux, speed_factor, compute_steps):
    flux.rescale(28, speed_factor=speed_factor)
    assert computed(flux.schedule) == compute_steps
    assert flux.speed_factor == 0.5


@pytest.mark.parametrize(
    "objective, cache_mode, model_name, num_steps, greatest",
    [
        ("fidelity", "default", FLUX, 20, 100),
        ("fidelity", "default", FLUX, 40, 100),
        ("fidelity", "default", FLUX, 1000, 100),
        ("quality", "default", FLUX, 40, 50),
        ("fidelity", "midpoint", FLUX, 20, 50),
        ("quality", "midpoint", FLUX, 29, 50),
        ("fidelity", "default", "HunyuanVideoPipeline", 50, 30),
        ("fidelity", "default", "HunyuanVideoPipeline", 10, 30),
    ],
)
def test_missing_step_count_uses_the_greatest_list(objective, cache_mode, model_name, num_steps, greatest):
    schedule = AutoSchedule(model_name, FLOW_MATCH, objective=objective, cache_mode=cache_mode)
    schedule.rescale(greatest)
    schedule._scale_schedule(num_steps)
    expected = schedule.schedule
    schedule.rescale(num_steps)
    assert schedule.schedule == expected


def test_greatest_not_nearest(flux):
    flux.rescale(40)
    via_greatest = flux.schedule
    flux.rescale(50)
    flux._scale_schedule(40)
    assert flux.schedule != via_greatest


SPEED_FACTORS = [1e-9, 0.01, 1 / 3, 2 / 3, 0.999999] + [i / 20 for i in range(1, 21)]  # ends with 1.0


def all_pairs():
    for (objective, cache_mode), table in FAMILY_TABLES.items():
        for model_name, by_scheduler in table.items():
            for scheduler_name in by_scheduler:
                yield pytest.param(model_name, scheduler_name, objective, cache_mode,
                                   id=f"{objective}-{cache_mode}-{model_name}-{scheduler_name}")  # fmt: skip


@pytest.mark.parametrize("model_name, scheduler_name, objective, cache_mode", list(all_pairs()))
def test_every_step_count_gets_a_full_plan(model_name, scheduler_name, objective, cache_mode):
    schedule = AutoSchedule(model_name, scheduler_name, objective=objective, cache_mode=cache_mode)
    assert schedule.skip_ranks is FAMILY_TABLES[(objective, cache_mode)][model_name][scheduler_name]
    for num_steps in range(1, 301):
        for speed_factor in SPEED_FACTORS:
            schedule.rescale(num_steps, speed_factor=speed_factor)
            plan = schedule.schedule
            assert len(plan) == num_steps and plan[0] == 1, (num_steps, speed_factor)
        assert schedule.schedule == [1] * num_steps  # the last factor of 1.0 serves nothing


def test_rescale_replaces_the_list_and_reset_goes_through_rescale(flux_28):
    before = flux_28.schedule
    flux_28.reset(15)
    assert flux_28.schedule is not before and len(before) == 28 and len(flux_28) == 15

    forced = []

    def forcing_rescale(num_steps):
        AutoSchedule.rescale(flux_28, num_steps)
        flux_28.schedule[-1] = 1
        forced.append(num_steps)

    flux_28.rescale = forcing_rescale
    flux_28.reset(28)
    assert forced == [28] and flux_28.schedule[-1] == 1


def test_set_params_changes_settings_not_the_current_plan(flux_28):
    plan = flux_28.schedule
    assert flux_28.set_params(speed_factor=0.8, unrelated_key=object()) is None
    assert flux_28.schedule is plan and flux_28.speed_factor == 0.8
    flux_28.reset(28)
    assert sum(flux_28.schedule) == 22

    flux_28.set_params(model_name="SanaPipeline", scheduler_name="DPMSolverMultistepScheduler")
    assert flux_28.skip_ranks is skip_rank.FIDELITY_SKIP_RANKS["SanaPipeline"]["DPMSolverMultistepScheduler"]
    flux_28.set_params(objective="quality", cache_mode="midpoint")
    assert flux_28.skip_ranks is skip_rank.MIDPOINT_QUALITY_SKIP_RANKS[FLUX][FLOW_MATCH]
    assert (flux_28.model_name, flux_28.objective, flux_28.cache_mode) == ("SanaPipeline", "quality", "midpoint")


def test_speed_factor_stored_as_float_by_constructor_and_as_passed_by_set_params():
    schedule = AutoSchedule(speed_factor=1)
    assert type(schedule.speed_factor) is float and schedule.speed_factor == 1.0
    schedule.set_params(speed_factor=1)
    assert type(schedule.speed_factor) is int
    schedule.reset(28)
    assert schedule.schedule == [1] * 28


def test_constructor_accepts_any_objective_but_set_params_does_not():
    schedule = AutoSchedule(FLUX, FLOW_MATCH, objective="speed")
    assert schedule.skip_ranks is skip_rank.QUALITY_SKIP_RANKS[FLUX][FLOW_MATCH]
    with pytest.raises(ValueError, match=OBJECTIVE_MESSAGE):
        schedule.set_params(objective="speed")
    with pytest.raises(ValueError, match=OBJECTIVE_MESSAGE):
        schedule.set_params(speed_factor=0.8)
    assert schedule.speed_factor == 0.5
    schedule.set_params(speed_factor=0.8, objective="fidelity")
    assert schedule.skip_ranks is skip_rank.FIDELITY_SKIP_RANKS[FLUX][FLOW_MATCH]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"speed_factor": 0.0}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": 1.5}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": -0.2}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": math.nan}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": "0.5"}, TypeError, "speed_factor"),
        ({"speed_factor": None}, TypeError, "speed_factor"),
        ({"model_name": None}, TypeError, "model_name"),
        ({"scheduler_name": b"PNDMScheduler"}, TypeError, "scheduler_name"),
        ({"objective": type("Text", (str,), {})("fidelity")}, TypeError, "objective"),
        ({"cache_mode": 1}, TypeError, "cache_mode"),
    ],
)
def test_constructor_validation(kwargs, error, message):
    with pytest.raises(error, match=message):
        AutoSchedule(**kwargs)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s._validate_speed_factor(0), ValueError, SPEED_MESSAGE),
        (lambda s: s._validate_speed_factor([0.5]), TypeError, "speed_factor"),
        (lambda s: s._validate_objective("Fidelity"), ValueError, OBJECTIVE_MESSAGE),
        (lambda s: s._validate_objective(None), TypeError, "objective"),
        (lambda s: s._get_skip_ranks(None, "", "fidelity"), TypeError, "model_name"),
        (lambda s: s._get_skip_ranks("", "", "fidelity", None), TypeError, "cache_mode"),
    ],
)
def test_validators(flux, call, error, message):
    with pytest.raises(error, match=message):
        call(flux)


def test_validators_accept_the_bounds(flux):
    assert flux._validate_speed_factor(1) is None and flux._validate_speed_factor(5e-324) is None
    assert flux._validate_objective("fidelity") is None and flux._validate_objective("quality") is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.rescale(28.0), TypeError, "num_steps"),
        (lambda s: s.rescale(True), TypeError, "num_steps"),
        (lambda s: s.rescale(None), TypeError, "num_steps"),
        (lambda s: s.rescale(28, speed_factor=0.0), ValueError, SPEED_MESSAGE),
        (lambda s: s.rescale(28, speed_factor=math.nan), ValueError, SPEED_MESSAGE),
        (lambda s: s.rescale(0), ValueError, NUM_STEPS_MESSAGE),
        (lambda s: s.rescale(-3), ValueError, NUM_STEPS_MESSAGE),
        (lambda s: s.reset(0), ValueError, NUM_STEPS_MESSAGE),
        (lambda s: s._scale_schedule(0), ValueError, NUM_STEPS_MESSAGE),
        (lambda s: s._scale_schedule(-1), ValueError, NUM_STEPS_MESSAGE),
        (lambda s: s._scale_schedule(20.0), TypeError, "num_steps"),
    ],
)
def test_failed_rescale_leaves_the_plan(flux_28, call, error, message):
    plan = flux_28.schedule
    snapshot = list(plan)
    with pytest.raises(error, match=message):
        call(flux_28)
    assert flux_28.schedule is plan and plan == snapshot
    assert flux_28.speed_factor == 0.5


def test_scale_schedule_of_an_empty_plan_raises_and_changes_nothing():
    schedule = AutoSchedule()
    plan = schedule.schedule
    with pytest.raises(ZeroDivisionError, match="empty schedule"):
        schedule._scale_schedule(10)
    assert schedule.schedule is plan and plan == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"speed_factor": 0.8, "objective": "speed"}, ValueError, OBJECTIVE_MESSAGE),
        ({"speed_factor": 2.0, "objective": "quality"}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": 0.8, "model_name": None}, TypeError, "model_name"),
        ({"speed_factor": 0.8, "scheduler_name": 3}, TypeError, "scheduler_name"),
        ({"objective": "quality", "cache_mode": ["midpoint"]}, TypeError, "cache_mode"),
        ({"speed_factor": "fast"}, TypeError, "speed_factor"),
    ],
)
def test_failed_set_params_stores_nothing(flux_28, kwargs, error, message):
    before = dict(vars(flux_28))
    with pytest.raises(error, match=message):
        flux_28.set_params(**kwargs)
    after = vars(flux_28)
    assert list(after) == list(before)
    assert all(after[key] is before[key] for key in before)
