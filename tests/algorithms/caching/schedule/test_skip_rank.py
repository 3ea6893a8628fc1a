import pytest

import velka_pro.algorithms.caching.schedule.skip_rank as skip_rank

FLUX = "FluxPipeline"
FLOW_MATCH = "FlowMatchEulerDiscreteScheduler"
FAMILIES = ["FIDELITY", "QUALITY", "MIDPOINT_FIDELITY", "MIDPOINT_QUALITY"]
TABLES = [getattr(skip_rank, f"{family}_SKIP_RANKS") for family in FAMILIES]

PNDM_50 = [
    38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19, 25, 16,
    13, 34, 23, 15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5, 27, 50,
]  # fmt: skip


def all_lists():
    for family, table in zip(FAMILIES, TABLES):
        for model, by_scheduler in table.items():
            for scheduler, by_steps in by_scheduler.items():
                for num_steps, ranks in by_steps.items():
                    yield pytest.param(model, scheduler, num_steps, ranks, id=f"{family}-{model}-{scheduler}-{num_steps}")


def test_module_holds_the_sixteen_constants_in_build_order():
    public = [name for name in vars(skip_rank) if not name.startswith("__")]
    suffixes = ["_SKIP_RANKS", "_DEFAULT_MODEL_FOR_SCHEDULER", "_DEFAULT_SCHEDULER_FOR_MODEL", "_DEFAULT_SCHEDULER"]
    assert public == [family + suffix for family in FAMILIES for suffix in suffixes]


@pytest.mark.parametrize("model, scheduler, num_steps, ranks", list(all_lists()))
def test_every_list_is_a_permutation_ending_with_its_highest_index(model, scheduler, num_steps, ranks):
    assert type(ranks) is list and all(type(step) is int for step in ranks)
    length = len(ranks)
    assert sorted(ranks) == list(range(1, length + 1))
    assert ranks[-1] == length
    if (model, scheduler, num_steps) == ("StableDiffusionPipeline", "PNDMScheduler", 50):
        assert length == 50
    else:
        assert length == num_steps - 1


def test_fidelity_table_layout_and_pndm_list():
    table = skip_rank.FIDELITY_SKIP_RANKS
    layout = {model: {scheduler: list(by_steps) for scheduler, by_steps in inner.items()} for model, inner in table.items()}
    assert list(layout.items()) == [
        (FLUX, {FLOW_MATCH: [15, 28, 50, 100]}),
        (
            "StableDiffusionXLPipeline",
            {"EulerDiscreteScheduler": [50], "DPMSolverMultistepScheduler": [50], "DPMSolverSinglestepScheduler": [50]},
        ),
        ("StableDiffusionPipeline", {"PNDMScheduler": [50]}),
        ("SanaPipeline", {"DPMSolverMultistepScheduler": [50]}),
        ("HunyuanVideoPipeline", {FLOW_MATCH: [30]}),
    ]
    assert table["StableDiffusionPipeline"]["PNDMScheduler"][50] == PNDM_50


def test_fidelity_default_maps():
    assert list(skip_rank.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER.items()) == [
        (FLOW_MATCH, FLUX),
        ("EulerDiscreteScheduler", "StableDiffusionXLPipeline"),
        ("DPMSolverSinglestepScheduler", "StableDiffusionXLPipeline"),
        ("PNDMScheduler", "StableDiffusionPipeline"),
        ("DPMSolverMultistepScheduler", "SanaPipeline"),
    ]
    assert list(skip_rank.FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL.items()) == [
        (FLUX, FLOW_MATCH),
        ("StableDiffusionXLPipeline", "EulerDiscreteScheduler"),
        ("StableDiffusionPipeline", "PNDMScheduler"),
        ("SanaPipeline", "DPMSolverMultistepScheduler"),
        ("HunyuanVideoPipeline", FLOW_MATCH),
    ]
    assert "HunyuanVideoPipeline" not in skip_rank.FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER.values()
    assert skip_rank.FIDELITY_DEFAULT_SCHEDULER == "EulerDiscreteScheduler"


@pytest.mark.parametrize("family", FAMILIES[1:])
def test_quality_and_midpoint_families_know_flux_only(family):
    table = getattr(skip_rank, f"{family}_SKIP_RANKS")
    assert list(table) == [FLUX] and list(table[FLUX]) == [FLOW_MATCH] and list(table[FLUX][FLOW_MATCH]) == [28, 50]
    assert getattr(skip_rank, f"{family}_DEFAULT_MODEL_FOR_SCHEDULER") == {FLOW_MATCH: FLUX}
    assert getattr(skip_rank, f"{family}_DEFAULT_SCHEDULER_FOR_MODEL") == {FLUX: FLOW_MATCH}
    assert getattr(skip_rank, f"{family}_DEFAULT_SCHEDULER") == FLOW_MATCH


@pytest.mark.parametrize("family", FAMILIES)
def test_lookup_invariants(family):
    table = getattr(skip_rank, f"{family}_SKIP_RANKS")
    model_for_scheduler = getattr(skip_rank, f"{family}_DEFAULT_MODEL_FOR_SCHEDULER")
    scheduler_for_model = getattr(skip_rank, f"{family}_DEFAULT_SCHEDULER_FOR_MODEL")
    for model, scheduler in scheduler_for_model.items():
        assert scheduler in table[model]
    for scheduler, model in model_for_scheduler.items():
        assert scheduler in table[model]
    assert getattr(skip_rank, f"{family}_DEFAULT_SCHEDULER") in model_for_scheduler
    assert set(table) <= set(scheduler_for_model)


def test_families_hold_separate_objects():
    inner = [table[FLUX][FLOW_MATCH] for table in TABLES]
    assert len({id(by_steps) for by_steps in inner}) == 4
    assert len({id(by_steps[28]) for by_steps in inner}) == 4


@pytest.mark.parametrize("num_steps, shared", [(28, 11), (50, 30)])
def test_midpoint_families_share_only_the_beginnings(num_steps, shared):
    fidelity = skip_rank.MIDPOINT_FIDELITY_SKIP_RANKS[FLUX][FLOW_MATCH][num_steps]
    quality = skip_rank.MIDPOINT_QUALITY_SKIP_RANKS[FLUX][FLOW_MATCH][num_steps]
    assert fidelity[:shared] == quality[:shared]
    assert fidelity[shared] != quality[shared]


def test_serving_the_first_half_of_the_flux_28_list():
    ranks = skip_rank.FIDELITY_SKIP_RANKS[FLUX][FLOW_MATCH][28]
    computed = sorted(set(range(28)) - set(ranks[:14]))
    assert computed == [0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 25, 27]
