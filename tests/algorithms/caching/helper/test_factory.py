"""create_cache_helper: which helper a model and a cache mode get, built and not enabled."""

from __future__ import annotations

import functools

import pytest
import torch

from tests.tiny_models import tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from velka.engine.velka_model import VelkaModel
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.helper.factory import create_cache_helper
from velka_pro.algorithms.caching.mode.midpoint import MidpointCache
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.caching.schedule.reactive_plan import AdaptiveSchedule

PIPELINES = {
    "flux": (tiny_flux_pipeline, "transformer"),
    "sd": (functools.partial(tiny_sd_pipeline, scheduler="ddim"), "unet"),
    "sana": (tiny_sana_pipeline, "transformer"),
}
MODES = {"reuse": ReuseCache, "taylor": TaylorCache, "ab": functools.partial(MultistepCache, "ab")}


def custom_helper_class():
    module = pytest.importorskip(
        "velka_pro.algorithms.caching.helper.bespoke_driver", reason="the custom cache helper is not built yet"
    )
    return module.CustomHelper


def midpoint_helper_class():
    module = pytest.importorskip(
        "velka_pro.algorithms.caching.helper.halfway_driver", reason="the midpoint cache helper is not built yet"
    )
    return module.MidpointHelper


def assert_unhooked(*objects):
    for obj in objects:
        assert not {"forward", "__call__", "step"} & vars(obj).keys()


class ModelPatcher:
    """Named like the Comfy wrapper of a diffusion model."""


class PatcherSubclass(ModelPatcher):
    pass


class Namespace:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


COMFY_LIKE = {
    "ModelPatcher": ModelPatcher,
    "ModelPatcher subclass": PatcherSubclass,
    "model.diffusion_model": lambda: Namespace(model=Namespace(diffusion_model=torch.nn.Linear(2, 2))),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(PIPELINES))
def test_diffusers_pipeline_gets_a_diffusers_helper(name, mode):
    build, backbone_name = PIPELINES[name]
    pipe = build()
    backbone = getattr(pipe, backbone_name)
    cls = type(pipe)
    schedule, cache = PeriodicSchedule(), MODES[mode]()

    helper = create_cache_helper(pipe, schedule, cache, False)

    assert type(helper) is DiffusersHelper
    assert helper.pipe is pipe and helper.backbone is backbone and helper.backbone_call == backbone.forward
    assert helper.schedule is schedule and helper.cache_list == [cache] and helper.cache_list[0] is cache
    assert helper.enabled is False and schedule.schedule == []
    assert type(pipe) is cls
    assert_unhooked(pipe, backbone)


@pytest.mark.parametrize("name", list(PIPELINES))
def test_midpoint_cache_gets_a_midpoint_helper(name):
    midpoint_helper = midpoint_helper_class()
    build, backbone_name = PIPELINES[name]
    pipe = build()
    schedule, cache = PeriodicSchedule(), MidpointCache()

    if not hasattr(pipe.scheduler, "sigmas"):  # the midpoint step reads the scheduler's noise levels
        with pytest.raises(ValueError, match="needs a scheduler with `sigmas`"):
            create_cache_helper(pipe, schedule, cache, 0)
        return
    helper = create_cache_helper(pipe, schedule, cache, 0)

    assert type(helper) is midpoint_helper and isinstance(helper, DiffusersHelper)
    assert helper.pipe is pipe and helper.backbone is getattr(pipe, backbone_name)
    assert helper.schedule is schedule and helper.cache_list[0] is cache
    assert helper.enabled is False
    assert_unhooked(pipe, pipe.scheduler, helper.backbone)


CUSTOM_MODELS = {
    "flux pipeline": tiny_flux_pipeline,
    "backbone module": lambda: tiny_sd_pipeline().unet,
    "plain object": object,
    "None": lambda: None,
}


@pytest.mark.parametrize("flag", [True, 1, "yes"])
@pytest.mark.parametrize("model", list(CUSTOM_MODELS))
def test_custom_model_gets_an_unconfigured_custom_helper(model, flag):
    custom_helper = custom_helper_class()
    schedule, cache = AdaptiveSchedule(), MidpointCache()  # the mode's class does not matter here
    target = CUSTOM_MODELS[model]()

    helper = create_cache_helper(target, schedule, cache, flag)

    assert type(helper) is custom_helper
    assert helper.schedule is schedule and helper.cache is cache
    assert helper.configured is False and helper.enabled is False
    if hasattr(target, "__dict__"):
        assert_unhooked(target)


@pytest.mark.parametrize("model", list(COMFY_LIKE))
def test_comfy_like_model_gets_a_custom_helper(model):
    custom_helper = custom_helper_class()
    schedule, cache = PeriodicSchedule(), ReuseCache()
    helper = create_cache_helper(COMFY_LIKE[model](), schedule, cache, False)
    assert type(helper) is custom_helper and helper.schedule is schedule and helper.cache is cache


class PipelineLike:
    """Looks like a pipeline (scheduler, transformer) without being a diffusers pipeline."""

    def __init__(self):
        self.scheduler = tiny_flux_pipeline().scheduler
        self.transformer = torch.nn.Linear(2, 2)

    def __call__(self, *args, **kwargs):
        return self.transformer(*args, **kwargs)


NOT_PIPELINES = {
    "backbone module": lambda: tiny_flux_pipeline().transformer,
    "pipeline-like object": PipelineLike,
    "wrapped pipeline": lambda: VelkaModel(tiny_flux_pipeline()),
    "None": lambda: None,
    "text": lambda: "FluxPipeline",
}


@pytest.mark.parametrize("flag", [False, 0, None])
@pytest.mark.parametrize("model", list(NOT_PIPELINES))
def test_other_models_are_refused(model, flag):
    target = NOT_PIPELINES[model]()
    with pytest.raises(ValueError, match=type(target).__name__):
        create_cache_helper(target, PeriodicSchedule(), ReuseCache(), flag)


def test_custom_model_flag_whose_truth_raises_propagates_its_error():
    with pytest.raises(RuntimeError, match="ambiguous"):
        create_cache_helper(tiny_flux_pipeline(), PeriodicSchedule(), ReuseCache(), torch.tensor([1, 0]))

