"""Pipeline helpers of the diffusion training engines on the tiny pipelines."""

import logging
import types

import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput
from diffusers.models.unets.unet_2d_condition import UNet2DConditionOutput
from peft import LoraConfig, get_peft_model

from tests import tiny_models as tm
from tests.tiny_data import ShapesDataset
from velka.data.velka_datamodule import VelkaDataModule
from velka_pro.algorithms.recovery.finetuners.diffusers import utils


def test_denoiser_attribute():
    sd, flux = tm.tiny_sd_pipeline(), tm.tiny_flux_pipeline()
    assert utils.get_denoiser_attr(sd) == (sd.unet, "unet")
    assert utils.get_denoiser_attr(flux) == (flux.transformer, "transformer")
    assert utils.get_denoiser_attr(types.SimpleNamespace(unet=None, transformer=flux.transformer))[1] == "transformer"
    assert utils.get_denoiser_attr(object()) == (None, None)


def test_secondary_components_move_and_the_denoiser_stays():
    pipe = tm.tiny_flux_pipeline()
    utils.move_secondary_components(pipe, "meta")
    for name in ("vae", "text_encoder", "text_encoder_2"):
        assert next(getattr(pipe, name).parameters()).device.type == "meta"
    assert next(pipe.transformer.parameters()).device.type == "cpu"


@pytest.mark.parametrize(
    "build, prompt_2, arguments",
    [
        (tm.tiny_sd_pipeline, False, {"do_classifier_free_guidance": False}),
        (tm.tiny_sdxl_pipeline, True, {"do_classifier_free_guidance": False}),
        (tm.tiny_flux_pipeline, True, {}),
        (tm.tiny_sana_pipeline, False, {"do_classifier_free_guidance": False, "complex_human_instruction": ...}),
    ],
    ids=["sd", "sdxl", "flux", "sana"],
)
def test_prompt_encoding_arguments(build, prompt_2, arguments):
    pipe = build()
    assert utils.uses_prompt_2(pipe) is prompt_2
    found = utils.get_encode_arguments(pipe)
    assert set(found) == set(arguments) and not {"device", "num_images_per_prompt"} & set(found)
    if "complex_human_instruction" in found:  # the instruction the pipeline's call prepends by default
        assert found["complex_human_instruction"] and isinstance(found["complex_human_instruction"], list)
    # The arguments make a working call that yields the family's number of encoder states.
    prompts = ["a red car"]
    states = pipe.encode_prompt(*([prompts] * (2 if prompt_2 else 1)), device="cpu", num_images_per_prompt=1, **found)
    assert len(states) == {"sd": 2, "sdxl": 4, "flux": 3, "sana": 4}[
        {tm.tiny_sd_pipeline: "sd", tm.tiny_sdxl_pipeline: "sdxl", tm.tiny_flux_pipeline: "flux",
         tm.tiny_sana_pipeline: "sana"}[build]]


def test_resolution_mismatch_is_reported_without_touching_the_loader(caplog):
    pipe = tm.tiny_sd_pipeline()  # 64 px by default
    module = VelkaDataModule.from_datasets((ShapesDataset(4, 32), None, None), "image_generation_collate")
    generator = torch.Generator().manual_seed(3)
    state = generator.get_state()
    loader = module.train_dataloader(generator=generator)
    with caplog.at_level(logging.WARNING, logger="velka"):
        assert utils.check_resolution_mismatch(pipe, loader) is True
    assert caplog.messages == [
        "The training images are 32x32 pixels, but the pipeline generates 64x64 pixels by default; the finetuned "
        "model may lose quality at its default resolution."
    ]
    assert torch.equal(generator.get_state(), state)
    caplog.clear()
    matching = VelkaDataModule.from_datasets((ShapesDataset(4, 64), None, None), "image_generation_collate")
    empty = VelkaDataModule.from_datasets((None, ShapesDataset(0, 64), None), "image_generation_collate")
    assert not utils.check_resolution_mismatch(pipe, matching.train_dataloader())
    assert not utils.check_resolution_mismatch(pipe, empty.val_dataloader())
    assert not utils.check_resolution_mismatch(tm.tiny_flux_pipeline(), matching.train_dataloader())
    assert caplog.messages == []


def test_denoiser_output_class():
    sd, flux = tm.tiny_sd_pipeline(), tm.tiny_flux_pipeline()
    assert utils.get_denoiser_output_class(sd.unet) is UNet2DConditionOutput
    assert utils.get_denoiser_output_class(flux.transformer) is Transformer2DModelOutput
    assert utils.get_denoiser_output_class(tm.tiny_sana_pipeline().transformer) is Transformer2DModelOutput
    wrapped = get_peft_model(sd.unet, LoraConfig(r=2, target_modules=["to_q"]))
    assert utils.get_denoiser_output_class(wrapped) is UNet2DConditionOutput
    output = utils.get_denoiser_output_class(flux.transformer)(sample=torch.zeros(1))
    assert output[0] is output.sample
    with pytest.raises(ValueError, match="output class of Linear"):
        utils.get_denoiser_output_class(torch.nn.Linear(1, 1))
