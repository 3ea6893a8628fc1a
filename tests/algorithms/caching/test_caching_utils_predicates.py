"""The caching utilities' model predicates and backbone lookup, on real pipelines and small stand-in objects."""

from __future__ import annotations

import functools

import pytest
import torch

from tests.tiny_models import tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from velka.engine.velka_model import VelkaModel
from velka_pro.algorithms.caching.utils import get_model_backbone, is_comfy_model, is_diffusers_model


class Namespace:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class ModelPatcher:
    """Named like the Comfy wrapper of a diffusion model."""


class PatcherSubclass(ModelPatcher):
    pass


class PipelineLike:
    """A scheduler and a transformer, but no diffusers pipeline."""

    def __init__(self):
        self.scheduler = tiny_flux_pipeline().scheduler
        self.transformer = torch.nn.Linear(2, 2)


PIPELINES = {
    "flux": (tiny_flux_pipeline, "transformer"),
    "sd": (functools.partial(tiny_sd_pipeline, scheduler="pndm"), "unet"),
    "sana": (tiny_sana_pipeline, "transformer"),
}


@pytest.fixture(scope="module", params=list(PIPELINES))
def pipeline(request):
    build, backbone_name = PIPELINES[request.param]
    return build(), backbone_name


def test_pipelines_are_diffusers_models_with_their_backbone(pipeline):
    pipe, backbone_name = pipeline
    assert is_diffusers_model(pipe) is True
    assert is_comfy_model(pipe) is False
    assert get_model_backbone(pipe) is getattr(pipe, backbone_name)


def test_backbone_module_is_no_pipeline_and_has_no_backbone(pipeline):
    pipe, backbone_name = pipeline
    backbone = getattr(pipe, backbone_name)
    assert is_diffusers_model(backbone) is False
    assert is_comfy_model(backbone) is False
    with pytest.raises(ValueError, match=type(backbone).__name__):
        get_model_backbone(backbone)


def test_pipeline_without_scheduler_is_no_diffusers_model():
    pipe = tiny_sd_pipeline()
    del pipe.scheduler
    assert is_diffusers_model(pipe) is False


# (object, is_comfy_model, is_diffusers_model)
OBJECTS = {
    "ModelPatcher": (ModelPatcher, True, False),
    "ModelPatcher subclass": (PatcherSubclass, True, False),
    "model.diffusion_model": (lambda: Namespace(model=Namespace(diffusion_model=None)), True, False),
    "model without diffusion_model": (lambda: Namespace(model=Namespace(unet=1)), False, False),
    "model None": (lambda: Namespace(model=None), False, False),
    "pipeline-like object": (PipelineLike, False, False),
    "wrapped pipeline": (lambda: VelkaModel(tiny_sd_pipeline()), False, False),
    "plain object": (object, False, False),
    "None": (lambda: None, False, False),
}


@pytest.mark.parametrize("name", list(OBJECTS))
def test_predicates_on_small_objects(name):
    build, comfy, diffusers = OBJECTS[name]
    obj = build()
    assert is_comfy_model(obj) is comfy
    assert is_diffusers_model(obj) is diffusers


UNET, TRANSFORMER = torch.nn.Identity(), torch.nn.Identity()

# (object, expected backbone or None for ValueError)
BACKBONES = {
    "transformer": (Namespace(transformer=TRANSFORMER), TRANSFORMER),
    "unet": (Namespace(unet=UNET), UNET),
    "transformer before unet": (Namespace(unet=UNET, transformer=TRANSFORMER), TRANSFORMER),
    "transformer None": (Namespace(transformer=None, unet=UNET), UNET),
    "both None": (Namespace(transformer=None, unet=None), None),
    "neither": (Namespace(vae=UNET), None),
}


@pytest.mark.parametrize("name", list(BACKBONES))
def test_backbone_lookup_on_small_objects(name):
    obj, expected = BACKBONES[name]
    if expected is None:
        with pytest.raises(ValueError, match="Namespace"):
            get_model_backbone(obj)
    else:
        assert get_model_backbone(obj) is expected
