"""The cachers through `smash` on real tiny FLUX, Stable Diffusion (with classifier-free guidance) and Sana pipelines.

Backbone calls are counted twice: a forward hook on the backbone counts the pipeline's calls into it (served steps
included, since the cache helper hooks `forward` itself), a forward hook on the backbone's input layer counts the
steps that actually ran the backbone.
"""

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from velka_pro import SmashConfig
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.schedule.tuned_plan import AutoSchedule
from velka_pro.smash import smash

STEPS = 8
# Largest relative distance of a cached output from the uncached one, per family (the Taylor mode extrapolating
# over the last three steps of Sana's multistep solver comes near its bound); another seed lies at 0.9 to 1.5.
TOLERANCE = {"flux": 0.1, "sd": 0.15, "sana": 0.3}

PIPELINES = {
    "flux": (tiny_flux_pipeline, {"height": 64, "width": 64, "guidance_scale": 3.5}),
    "sd": (tiny_sd_pipeline, {"height": 64, "width": 64, "guidance_scale": 7.5}),
    "sana": (tiny_sana_pipeline, {"height": 128, "width": 128, "use_resolution_binning": False}),
}
MODES = {
    "periodic": ["default", "taylor", "ab", "bdf", "midpoint"],
    "auto": ["default", "taylor", "ab", "bdf", "midpoint"],
    "adaptive": ["default", "taylor", "ab", "bdf"],
}
# Settings that serve some steps from the cache on every pipeline here.
SETTINGS = {
    "periodic": {"cache_interval": 2, "start_step": 2},
    "auto": {"speed_factor": 0.5},
    "adaptive": {"threshold": 0.2},
}


def backbone(pipe):
    return pipe.unet if hasattr(pipe, "unet") else pipe.transformer


def input_layer(pipe):
    """A layer that runs exactly once per computed backbone call."""
    if hasattr(pipe, "unet"):
        return pipe.unet.conv_in
    if hasattr(pipe.transformer, "x_embedder"):
        return pipe.transformer.x_embedder
    return pipe.transformer.patch_embed


class Counts:
    def __init__(self, pipe):
        self.calls = self.computes = 0
        self._handles = [
            backbone(pipe).register_forward_hook(lambda *_: self._add("calls")),
            input_layer(pipe).register_forward_hook(lambda *_: self._add("computes")),
        ]

    def _add(self, name):
        setattr(self, name, getattr(self, name) + 1)

    def close(self):
        for handle in self._handles:
            handle.remove()


def generate(model, name, steps=STEPS, seed=0):
    """Latent output of one generation of `model` (a pipeline or a smashed model), with its backbone counts."""
    pipe = getattr(model, "model", model)
    counts = Counts(pipe)
    try:
        with torch.no_grad():
            out = model(
                PROMPTS[0],
                num_inference_steps=steps,
                generator=make_generator(seed),
                output_type="latent",
                **PIPELINES[name][1],
            ).images
    finally:
        counts.close()
    return out, counts


def configure(cacher, mode="default", **settings):
    config = SmashConfig()
    config["cacher"] = cacher
    for key, value in {**SETTINGS[cacher], "cache_mode": mode, **settings}.items():
        config[f"{cacher}_{key}"] = value
    return config


def expected_plan(cacher, pipe, num_calls, mode="default", **settings):
    """The plan each cacher should follow, built independently of the helper (None: decided while running)."""
    settings = {**SETTINGS[cacher], **settings}
    if cacher == "periodic":
        start, interval = settings["start_step"], settings["cache_interval"]
        plan = [int(i < start or (i - start) % interval == 0) for i in range(num_calls)]
        if num_calls > 6:
            plan[-1] = 1
        return plan
    if cacher == "auto":
        schedule = AutoSchedule(
            type(pipe).__name__,
            type(pipe.scheduler).__name__,
            settings["speed_factor"],
            settings.get("objective", "fidelity"),
            mode,
        )
        schedule.rescale(num_calls)
        return schedule.schedule
    return None


def relative_error(out, base):
    return ((out - base).norm() / base.norm()).item()


@pytest.fixture(scope="module")
def shared():
    """One pipeline per family for the whole module; tests take their helpers off again (see `pipeline`)."""
    return {name: builder() for name, (builder, _) in PIPELINES.items()}


@pytest.fixture
def pipeline(shared):
    """The shared pipeline of a family; afterwards its helper is disabled and the pipeline must be pristine."""
    used = []

    def get(name):
        used.append((shared[name], type(shared[name])))
        return shared[name]

    yield get
    for pipe, cls in used:
        helper = vars(pipe).pop("cache_helper", None)
        if helper is not None:
            helper.disable()
        assert type(pipe) is cls and "__call__" not in vars(pipe)
        assert "forward" not in vars(backbone(pipe)) and "step" not in vars(pipe.scheduler)


@pytest.fixture(scope="module")
def base_outputs(shared):
    """Uncached output and backbone call count of each pipeline, computed once."""
    cache = {}

    def get(name):
        if name not in cache:
            out, counts = generate(shared[name], name)
            assert counts.calls == counts.computes
            cache[name] = (out, counts.calls)
        return cache[name]

    return get


CASES = [
    pytest.param(name, cacher, mode, id=f"{name}-{cacher}-{mode}")
    for name in PIPELINES
    for cacher, modes in MODES.items()
    for mode in modes
    # The midpoint mode steps along the scheduler's sigmas: it fits the flow-matching pipelines only.
    if not (name == "sd" and mode == "midpoint")
]


@pytest.mark.parametrize("name, cacher, mode", CASES)
def test_cached_generation_follows_the_plan_and_stays_close(base_outputs, pipeline, name, cacher, mode):
    base, num_calls = base_outputs(name)
    pipe = pipeline(name)
    smashed = smash(pipe, configure(cacher, mode))
    helper = pipe.cache_helper
    expected_helper = "MidpointHelper" if mode == "midpoint" else "DiffusersHelper"
    assert type(helper).__name__ == expected_helper and isinstance(helper, DiffusersHelper) and helper.enabled

    out, counts = generate(smashed, name)
    plan = helper.schedule.schedule
    assert counts.calls == num_calls == len(plan)
    assert counts.computes == sum(plan) < num_calls
    reference = expected_plan(cacher, pipe, num_calls, mode)
    if reference is not None:
        assert plan == reference
    assert torch.isfinite(out).all()
    assert not torch.equal(out, base)
    assert relative_error(out, base) < TOLERANCE[name]


FULL_PLANS = [
    pytest.param(name, cacher, settings, mode, id=f"{name}-{cacher}-{mode}")
    for name in PIPELINES
    for cacher, settings in [("periodic", {"cache_interval": 1}), ("auto", {"speed_factor": 1.0})]
    for mode in ["default", "midpoint"]
    if not (name == "sd" and mode == "midpoint")
]


@pytest.mark.parametrize("name, cacher, settings, mode", FULL_PLANS)
def test_a_plan_that_computes_every_step_reproduces_the_uncached_output(
    base_outputs, pipeline, name, cacher, settings, mode
):
    base, num_calls = base_outputs(name)
    pipe = pipeline(name)
    smashed = smash(pipe, configure(cacher, mode, **settings))
    out, counts = generate(smashed, name)
    assert pipe.cache_helper.schedule.schedule == [1] * num_calls
    assert counts.calls == counts.computes == num_calls
    assert torch.equal(out, base)


@pytest.mark.parametrize("name", PIPELINES)
@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_every_generation_starts_a_new_plan(base_outputs, pipeline, name, cacher):
    base, num_calls = base_outputs(name)
    pipe = pipeline(name)
    smashed = smash(pipe, configure(cacher))
    first, _ = generate(smashed, name)
    # A shorter generation rebuilds the plan for its own step count.
    short, counts = generate(smashed, name, steps=STEPS - 2)
    short_calls = num_calls - 2
    assert counts.calls == short_calls
    assert counts.computes == sum(expected_plan(cacher, pipe, short_calls))
    # Nothing of the earlier generations leaks into the next one.
    again, counts = generate(smashed, name)
    assert counts.computes == sum(expected_plan(cacher, pipe, num_calls))
    assert torch.equal(again, first)


@pytest.mark.parametrize("cacher", MODES)
def test_custom_model_helper_waits_for_configure(base_outputs, pipeline, cacher):
    base, num_calls = base_outputs("flux")
    pipe = pipeline("flux")
    smashed = smash(pipe, configure(cacher, custom_model=True))
    helper = pipe.cache_helper
    assert type(helper).__name__ == "CustomHelper"
    assert helper.enabled is False and helper.configured is False
    assert "forward" not in vars(pipe.transformer) and "__call__" not in vars(pipe)

    out, counts = generate(smashed, "flux")
    assert counts.computes == counts.calls == num_calls
    assert torch.equal(out, base)

    helper.configure(pipe.transformer, "forward", pipe, "__call__", "num_inference_steps")
    assert helper.enabled is True
    out, counts = generate(smashed, "flux")
    plan = helper.schedule.schedule
    assert counts.calls == num_calls == len(plan)
    assert counts.computes == sum(plan) < num_calls
    reference = expected_plan(cacher, pipe, num_calls)
    if reference is not None:
        assert plan == reference
    assert relative_error(out, base) < TOLERANCE["flux"]


@pytest.mark.parametrize("name", ["flux", "sd"])
def test_applying_a_second_cacher_replaces_the_first_helper(base_outputs, pipeline, name):
    base, num_calls = base_outputs(name)
    pipe = pipeline(name)
    smashed = smash(pipe, configure("periodic", "taylor"))
    generate(smashed, name)
    first = pipe.cache_helper

    smashed = smash(smashed, configure("auto"))
    second = pipe.cache_helper
    assert second is not first and first.enabled is False and second.enabled is True
    out, counts = generate(smashed, name)
    assert counts.computes == sum(expected_plan("auto", pipe, num_calls))

    # Exactly what the second cacher alone gives: the first helper plays no part.
    alone = PIPELINES[name][0]()
    expected, _ = generate(smash(alone, configure("auto")), name)
    assert torch.equal(out, expected)

    # Disabling the one live helper gives back the untouched pipeline.
    second.disable()
    assert "forward" not in vars(backbone(pipe)) and "__call__" not in vars(pipe)
    out, counts = generate(pipe, name)
    assert counts.computes == num_calls
    assert torch.equal(out, base)
