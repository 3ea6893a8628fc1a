import importlib

import pytest
import torch

from tests.tiny_models import (
    tiny_flux_pipeline,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_qwen_image_pipeline,
    tiny_sd_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)
from velka_pro.algorithms.resampling.loop_bridge import SUPPORTED_PIPELINES, get_loop_bridge
from velka_pro.algorithms.resampling.loop_bridge.loop_bridge import PipelineHelper


def helper_module(name):
    module = f"velka_pro.algorithms.resampling.loop_bridge.{name}"
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as exc:
        if exc.name != module:
            raise
        pytest.skip(f"the helper module `{module}` does not exist yet")


@pytest.fixture(scope="module")
def flux_pipe():
    return tiny_flux_pipeline()


IMAGE_MODES = ["bilinear", "bicubic", "area", "nearest"]
VIDEO_MODES = ["trilinear", "area", "nearest"]
# pipeline builder, helper module, helper class, valid modes
FAMILIES = {
    "QwenImagePipeline": (tiny_qwen_image_pipeline, "qwen", "QwenHelper", IMAGE_MODES),
    "HiDreamImagePipeline": (tiny_hidream_pipeline, "hidream", "HiDreamHelper", IMAGE_MODES),
    "WanPipeline": (tiny_wan_pipeline, "wan", "WanHelper", VIDEO_MODES),
    "WanImageToVideoPipeline": (tiny_wan_i2v_pipeline, "stillmotion_driver", "WanI2VHelper", VIDEO_MODES),
    "HunyuanVideoPipeline": (tiny_hunyuan_video_pipeline, "hunyuan", "HunyuanHelper", VIDEO_MODES),
}


def test_supported_pipelines():
    assert SUPPORTED_PIPELINES == ("FluxPipeline", "FluxKontextPipeline", *FAMILIES)
    assert "FluxPipeline" in SUPPORTED_PIPELINES and "StableDiffusionPipeline" not in SUPPORTED_PIPELINES


@pytest.mark.parametrize(
    "model, name", [(tiny_sd_pipeline, "StableDiffusionPipeline"), (lambda: torch.nn.Linear(2, 2), "Linear")]
)
def test_pipelines_without_a_helper(model, name):
    with pytest.raises(ValueError, match=rf"^Unsupported pipeline: {name}\. Resampling supports FluxPipeline"):
        get_loop_bridge(model(), sampling_mode="bilinear")


def test_sampling_mode_must_be_text(flux_pipe):
    with pytest.raises(TypeError, match="`sampling_mode`"):
        get_loop_bridge(flux_pipe, sampling_mode=None)


@pytest.mark.parametrize("mode, resolved", [("default", "bilinear"), ("bicubic", "bicubic"), ("nearest", "nearest")])
def test_flux_helper(flux_pipe, mode, resolved):
    flux = helper_module("flux")
    helper = get_loop_bridge(flux_pipe, sampling_mode=mode)
    assert type(helper) is flux.FluxHelper and isinstance(helper, PipelineHelper)
    assert helper.pipe is flux_pipe and helper.scheduler is flux_pipe.scheduler
    assert helper.sampling_mode == resolved
    assert helper.valid_sampling_modes == ["bilinear", "bicubic", "area", "nearest"]
    assert get_loop_bridge(flux_pipe).valid_sampling_modes is not helper.valid_sampling_modes


def test_flux_helper_refuses_modes_for_other_layouts(flux_pipe):
    helper_module("flux")
    with pytest.raises(ValueError, match=r"^Invalid sampling mode: trilinear\. Available modes: \['bilinear'"):
        get_loop_bridge(flux_pipe, sampling_mode="trilinear")


def test_flux_kontext_helper(flux_pipe):
    kontext = helper_module("editflow_driver")
    from diffusers import FluxKontextPipeline

    pipe = FluxKontextPipeline(**flux_pipe.components)
    helper = get_loop_bridge(pipe, sampling_mode="default")
    assert type(helper) is kontext.FluxKontextHelper
    assert helper.sampling_mode == "bilinear"
    assert helper.valid_sampling_modes == ["bilinear", "bicubic", "area", "nearest"]
    with pytest.raises(ValueError, match=r"^Invalid sampling mode: trilinear\."):
        get_loop_bridge(pipe, sampling_mode="trilinear")


@pytest.mark.parametrize("name", list(FAMILIES))
def test_families(name):
    build, module, helper_class, modes = FAMILIES[name]
    pipe = build()
    assert type(pipe).__name__ == name
    helper = get_loop_bridge(pipe, sampling_mode="default")
    assert type(helper) is getattr(helper_module(module), helper_class) and helper.pipe is pipe
    # 4-D latents resize bilinearly by default, 5-D ones trilinearly.
    assert helper.sampling_mode == modes[0] and helper.valid_sampling_modes == modes
    for mode in modes:
        assert get_loop_bridge(pipe, sampling_mode=mode).sampling_mode == mode
    # A mode of the other layout is refused with the base's message.
    other = "trilinear" if modes is IMAGE_MODES else "bilinear"
    with pytest.raises(ValueError, match=rf"^Invalid sampling mode: {other}\. Available modes: \['{modes[0]}'"):
        get_loop_bridge(pipe, sampling_mode=other)
