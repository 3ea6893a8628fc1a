"""Per-pipeline denoiser calls on the tiny SD, SDXL, Sana and FLUX pipelines."""

import pytest
import torch

from tests import tiny_models as tm
from velka_pro.algorithms.recovery.finetuners.diffusers import bundle_infer as bi

FAMILIES = {
    "sd": (tm.tiny_sd_pipeline, "_bundle_infer_stable_diffusion"),
    "sdxl": (tm.tiny_sdxl_pipeline, "_bundle_infer_stable_diffusion_xl"),
    "sana": (tm.tiny_sana_pipeline, "_bundle_infer_sana"),
    "flux": (tm.tiny_flux_pipeline, "_bundle_infer_flux"),
}


def spy(pipeline):
    """Record the positional and keyword arguments of every denoiser call."""
    denoiser = getattr(pipeline, "unet", None) or pipeline.transformer
    calls = []
    denoiser.register_forward_pre_hook(lambda module, args, kwargs: calls.append((args, kwargs)), with_kwargs=True)
    return calls


def encode(pipeline, captions):
    if isinstance(pipeline, tm.FluxPipeline) or hasattr(pipeline, "text_encoder_2"):
        return pipeline.encode_prompt(captions, captions, device="cpu", num_images_per_prompt=1)
    return pipeline.encode_prompt(captions, device="cpu", num_images_per_prompt=1, do_classifier_free_guidance=False)


@pytest.mark.parametrize("family", FAMILIES)
def test_each_family_gets_its_function(family):
    build, name = FAMILIES[family]
    assert bi.get_bundle_infer_fn(build()) is getattr(bi, name)


def test_first_accepting_predicate_wins_and_unknown_pipelines_fail(monkeypatch):
    asked = []
    for name in ("is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"):
        monkeypatch.setattr(bi, name, lambda p, name=name: asked.append(name) or name in ("is_sd_pipeline",
                                                                                          "is_sdxl_pipeline"))
    assert bi.get_bundle_infer_fn(object()) is bi._bundle_infer_stable_diffusion
    assert asked == ["is_sd_pipeline"]
    monkeypatch.undo()

    class MyPipeline:
        pass

    with pytest.raises(ValueError, match="^Unknown pipeline: MyPipeline(\n|$)"):
        bi.get_bundle_infer_fn(MyPipeline())


def test_stable_diffusion_passes_the_embeddings_only():
    pipe = tm.tiny_sd_pipeline()
    calls = spy(pipe)
    latents = torch.randn(2, 4, 8, 8, generator=tm.make_generator(0))
    embeds, _ = encode(pipe, ["a red car", "a cat"])
    t = torch.tensor([10, 500])
    with torch.no_grad():
        out = bi._bundle_infer_stable_diffusion(pipe, latents, (embeds, None), t)
        expected = pipe.unet(latents, t, encoder_hidden_states=embeds).sample
    assert torch.equal(out, expected) and out.shape == latents.shape
    args, kwargs = calls[0]
    assert len(args) == 1 and args[0] is latents and set(kwargs) == {"encoder_hidden_states", "timestep"}


def test_stable_diffusion_xl_time_ids():
    pipe = tm.tiny_sdxl_pipeline()
    calls = spy(pipe)
    latents = torch.randn(3, 4, 16, 8, generator=tm.make_generator(0))
    states = encode(pipe, ["a red car"] * 3)
    with torch.no_grad():
        out = bi._bundle_infer_stable_diffusion_xl(pipe, latents, states, torch.tensor([1, 2, 3]))
    assert out.shape == latents.shape
    args, kwargs = calls[0]
    assert args[0] is latents and torch.equal(args[1], torch.tensor([1, 2, 3])) and kwargs["return_dict"] is False
    time_ids = kwargs["added_cond_kwargs"]["time_ids"]
    assert time_ids.dtype == states[0].dtype and time_ids.device == latents.device
    assert time_ids.tolist() == [[128.0, 64.0, 0.0, 0.0, 128.0, 64.0]] * 3  # pixel size, crop (0, 0), pixel size
    assert kwargs["added_cond_kwargs"]["text_embeds"] is states[2]
    assert kwargs["encoder_hidden_states"] is states[0]


def test_sana_passes_unscaled_timesteps_and_the_mask():
    pipe = tm.tiny_sana_pipeline()
    calls = spy(pipe)
    latents = torch.randn(2, 32, 4, 4, generator=tm.make_generator(0))
    states = pipe.encode_prompt(["a red car", "a cat"], do_classifier_free_guidance=False, device="cpu")
    t = torch.tensor([250.0, 750.0])
    with torch.no_grad():
        out = bi._bundle_infer_sana(pipe, latents, states, t)
    assert out.shape == latents.shape
    _, kwargs = calls[0]
    assert kwargs["timestep"] is t and kwargs["encoder_attention_mask"] is states[1]


@pytest.mark.parametrize("guidance_embeds", [True, False])
def test_flux_packs_scales_and_unpacks(guidance_embeds):
    pipe = tm.tiny_flux_pipeline(guidance_embeds=guidance_embeds)
    calls = spy(pipe)
    latents = torch.randn(2, 16, 16, 12, generator=tm.make_generator(0))  # non-square: 128 x 96 pixels
    states = encode(pipe, ["a red car", "a cat"])
    t = torch.tensor([500.0, 250.0])
    with torch.no_grad():
        out = bi._bundle_infer_flux(pipe, latents, states, t)
    assert out.shape == latents.shape
    args, kwargs = calls[0]
    assert args == () and list(kwargs)[:8] == ["hidden_states", "timestep", "guidance", "pooled_projections",
                                               "encoder_hidden_states", "txt_ids", "img_ids", "return_dict"]
    assert torch.equal(kwargs["timestep"], torch.tensor([0.5, 0.25]))
    assert kwargs["img_ids"].shape == (8 * 6, 3) and kwargs["hidden_states"].shape == (2, 8 * 6, 64)
    if guidance_embeds:
        assert kwargs["guidance"].tolist() == [3.5, 3.5] and kwargs["guidance"].dtype == torch.get_default_dtype()
    else:
        assert kwargs["guidance"] is None
    # The prediction is the transformer's output, unpacked to the latents' layout.
    with torch.no_grad():
        packed = pipe.transformer(**{**kwargs, "return_dict": False})[0]
    assert torch.equal(out, pipe._unpack_latents(packed, height=128, width=96, vae_scale_factor=8))


@pytest.mark.parametrize("family, count", [("sd", 2), ("sdxl", 4), ("sana", 4), ("flux", 3)])
def test_wrong_number_of_encoder_states_fails_before_the_denoiser(family, count):
    build, name = FAMILIES[family]
    pipe = build()
    calls = spy(pipe)
    fn = getattr(bi, name)
    latents = torch.zeros(1, 4, 8, 8)
    with pytest.raises(ValueError, match=rf"too many values to unpack \(expected {count}\)"):
        fn(pipe, latents, [None] * (count + 1), torch.zeros(1))
    with pytest.raises(ValueError, match=rf"not enough values to unpack \(expected {count}, got {count - 1}\)"):
        fn(pipe, latents, [None] * (count - 1), torch.zeros(1))
    assert calls == []
    with pytest.raises(TypeError):
        fn(pipe, latents, [None] * count)
