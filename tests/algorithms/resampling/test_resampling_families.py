"""The resamplers through `smash` on the tiny Qwen image, HiDream, Wan (text- and image-to-video) and HunyuanVideo
pipelines, from text prompts, alone and over the cacher "auto".

A pre-hook on each transformer's input layer sees every computed backbone call (served steps never reach it) with
its token count, so each computed step shows the resolution it ran at.
"""

import copy
import math

import pytest
import torch

from tests.tiny_models import (
    PROMPTS,
    make_generator,
    reference_image,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_qwen_image_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)
from velka_pro import SmashConfig
from velka_pro.algorithms.resampling.schedule import get_ascendo_schedule, get_bottleneck_sampling_schedule
from velka_pro.smash import smash

VIDEO = dict(height=64, width=64, num_frames=9, max_sequence_length=16)


class Family:
    def __init__(self, build, call, input_layer, image=False):
        self.build, self.call, self.input_layer, self.image = build, call, input_layer, image

    def tokens(self, helper, scale_factor):
        """Tokens of a transformer call at `scale_factor`: one per packed token, 2 x 2 patch or 1 x 2 x 2 patch."""
        grid = helper._get_latent_shape(scale_factor)
        return math.prod(grid) if self.input_layer == "img_in" else math.prod(grid) // 4


FAMILIES = {
    "qwen": Family(tiny_qwen_image_pipeline, dict(height=64, width=64, true_cfg_scale=1.0), "img_in"),
    "hidream": Family(tiny_hidream_pipeline, dict(height=64, width=64, max_sequence_length=16), "x_embedder"),
    "wan": Family(tiny_wan_pipeline, VIDEO, "patch_embedding"),
    "wan_i2v": Family(tiny_wan_i2v_pipeline, VIDEO, "patch_embedding", image=True),
    "hunyuan": Family(tiny_hunyuan_video_pipeline, VIDEO, "x_embedder"),
}
PLANS = {"ascendo": get_ascendo_schedule, "bottleneck": get_bottleneck_sampling_schedule}


@pytest.fixture(scope="module", params=list(FAMILIES))
def family(request):
    spec = FAMILIES[request.param]
    return request.param, spec, spec.build()


@pytest.fixture
def untreated(family):
    """The family's shared pipeline; afterwards its helpers are disabled and it must be untreated again."""
    _, _, pipe = family
    yield pipe
    for name in ("resampling_helper", "cache_helper"):
        helper = vars(pipe).pop(name, None)
        if helper is not None:
            helper.disable()
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    assert "step" not in vars(pipe.scheduler)


def generate(model, spec, steps, prompt=PROMPTS[0], seed=0, **extra):
    args = (reference_image(64, 64),) if spec.image else ()
    with torch.no_grad():
        out = model(*args, prompt=prompt, num_inference_steps=steps, generator=make_generator(seed),
                    output_type="latent", **{**spec.call, **extra})
    return out[0]


def smashed(pipe, resampler, cacher=None, **settings):
    config = SmashConfig()
    if cacher:
        config["cacher"] = cacher
    config["resampler"] = resampler
    for key, value in settings.items():
        config[f"{resampler}_{key}"] = value
    return smash(pipe, config)


class Computed:
    """(step, tokens) of every call that reaches the transformer's input layer."""

    def __init__(self, pipe, layer):
        self.calls = []
        resampler = pipe.resampling_helper
        self._handle = getattr(pipe.transformer, layer).register_forward_pre_hook(
            lambda module, args: self.calls.append((resampler.step, self.count(args[0])))
        )

    @staticmethod
    def count(x):
        return x.shape[1] if x.dim() == 3 else math.prod(x.shape[2:]) // 4

    def close(self):
        self._handle.remove()


@pytest.fixture(scope="module")
def base_shape(family):
    _, spec, pipe = family
    return generate(pipe, spec, 4).shape


@pytest.mark.parametrize("steps", [4, 28])
@pytest.mark.parametrize("cacher", [None, "auto"])
@pytest.mark.parametrize("resampler", list(PLANS))
def test_smashed_generation_runs_each_stage_at_its_resolution(family, untreated, base_shape, resampler, cacher, steps):
    _, spec, pipe = family
    model = smashed(pipe, resampler, cacher)
    helper = pipe.resampling_helper.loop_bridge
    computed = Computed(pipe, spec.input_layer)
    try:
        latent = generate(model, spec, steps)
    finally:
        computed.close()
    # Always back at the full-resolution latent of the untreated pipeline.
    assert latent.shape == base_shape and torch.isfinite(latent).all()

    stage_plan = PLANS[resampler]()
    stage_plan.reset(steps)
    plan = stage_plan.schedule
    assert plan[-1] == 1.0 and any(s < 1.0 for s in plan)
    assert all(tokens == spec.tokens(helper, plan[step]) for step, tokens in computed.calls)
    steps_computed = sorted({step for step, _ in computed.calls})
    if cacher is None:
        assert steps_computed == list(range(steps))
        return
    flags = pipe.cache_helper.schedule.schedule
    assert steps_computed == [step for step in range(steps) if flags[step]]
    changes = [step for step in range(steps - 1) if plan[step] != plan[step + 1]]
    assert changes and all(step + 1 in steps_computed for step in changes)


@pytest.mark.parametrize("resampler, settings", [("ascendo", {"downsampling_fraction": 0.0}),
                                                 ("ascendo", {"scale_factor": 1.0}),
                                                 ("bottleneck", {"downsampling_fraction": 0.0})])
def test_a_plan_without_a_reduced_stage_is_the_untreated_pipeline(family, untreated, resampler, settings):
    _, spec, pipe = family
    base = generate(pipe, spec, 4, prompt=list(PROMPTS[:2]))
    model = smashed(pipe, resampler, **settings)
    assert torch.equal(generate(model, spec, 4, prompt=list(PROMPTS[:2])), base)
    assert pipe.resampling_helper.loop_bridge.latent is None  # the helper built nothing


def test_a_batch_gives_distinct_samples(family, untreated):
    name, spec, pipe = family
    # Several prompts, and several outputs per prompt where the pipeline supports it.
    per_prompt = {} if name == "wan_i2v" else {
        "qwen": {"num_images_per_prompt": 2}, "hidream": {"num_images_per_prompt": 2}
    }.get(name, {"num_videos_per_prompt": 2})
    prompts = list(PROMPTS[:2])
    base = generate(pipe, spec, 4, prompt=prompts, **per_prompt)
    model = smashed(pipe, "ascendo", downsampling_fraction=0.5)
    latents = generate(model, spec, 4, prompt=prompts, **per_prompt)
    assert latents.shape == base.shape and latents.shape[0] == (2 if name == "wan_i2v" else 4)
    assert all(not torch.allclose(latents[i], latents[j]) for i in range(len(latents)) for j in range(i))
    assert pipe.resampling_helper.loop_bridge.latent.shape[0] == latents.shape[0]


def test_qwen_with_true_guidance():
    spec = FAMILIES["qwen"]
    pipe = spec.build()
    model = smashed(pipe, "ascendo", downsampling_fraction=0.5)
    computed = Computed(pipe, spec.input_layer)
    latent = generate(model, spec, 4, negative_prompt=PROMPTS[3], true_cfg_scale=4.0)
    # Two transformer calls per step (conditional, negative), both at the stage's resolution.
    assert latent.shape == (1, 16, 64) and [tokens for _, tokens in computed.calls] == [4] * 4 + [16] * 4


@pytest.mark.parametrize("name", ["wan", "wan_i2v"])
@pytest.mark.parametrize("frames", [8, 6])
def test_wan_frame_counts_not_of_the_form_4n_plus_1(name, frames):
    spec = FAMILIES[name]
    pipe = spec.build()
    base = generate(pipe, spec, 4, num_frames=frames)
    model = smashed(pipe, "ascendo", downsampling_fraction=0.5)
    computed = Computed(pipe, spec.input_layer)
    latent = generate(model, spec, 4, num_frames=frames)
    # The pipeline rounds 8 frames to 9 (3 latent frames) and 6 to 5 (2): every stage keeps them.
    latent_frames = frames // 4 + 1
    assert latent.shape == base.shape and base.shape[2] == latent_frames
    assert [tokens for _, tokens in computed.calls][::2] == [latent_frames * 4] * 2 + [latent_frames * 16] * 2


def test_wan_i2v_pads_the_scheduler_tensors_as_views_of_one_buffer():
    spec = FAMILIES["wan_i2v"]
    pipe = spec.build()
    seen = []
    step = pipe.scheduler.step

    def recording(model_output, timestep, sample, **kwargs):
        seen.append((model_output, sample))
        return step(model_output, timestep, sample, **kwargs)

    pipe.scheduler.step = recording
    model = smashed(pipe, "ascendo", downsampling_fraction=0.5)
    latent = generate(model, spec, 6)
    assert pipe.resampling_helper.stage_plan.schedule == [0.5] * 3 + [1.0] * 3 and latent.shape == (1, 16, 3, 8, 8)
    # At the reduced steps the scheduler sees two full-grid tensors that share one storage; from the stage change
    # on (full resolution) it sees the tensors as they are.
    for index, (model_output, sample) in enumerate(seen):
        assert model_output.shape == sample.shape == (1, 16, 3, 8, 8)
        shared = model_output.untyped_storage().data_ptr() == sample.untyped_storage().data_ptr()
        assert shared is (index < 2), index


@pytest.mark.parametrize("name", ["wan_i2v", "hidream"])
def test_a_deep_copy_of_a_treated_pipeline_generates_with_its_own_weights(name):
    # (Once they have run, these pipelines do not pickle, treated or not: transformers leaves hooks of local
    # functions on their text encoders.)
    spec = FAMILIES[name]
    pipe = spec.build()
    model = smashed(pipe, "bottleneck", "auto")
    reference = generate(model, spec, 6)
    for clone in (copy.deepcopy(pipe),):
        helper = clone.resampling_helper
        assert helper.pipe is clone and helper.loop_bridge.pipe is clone and helper.loop_bridge.scheduler is clone.scheduler
        assert torch.equal(generate(clone, spec, 6), reference)
        # The copy computes with its own weights.
        with torch.no_grad():
            for parameter in clone.transformer.parameters():
                parameter.mul_(0.5)
        assert not torch.equal(generate(clone, spec, 6), reference)
    assert torch.equal(generate(pipe, spec, 6), reference)


@pytest.mark.parametrize("name", ["qwen", "wan", "hunyuan"])
def test_a_list_of_generators_draws_one_first_latent_each(name):
    spec = FAMILIES[name]
    pipe = spec.build()
    model = smashed(pipe, "ascendo", downsampling_fraction=0.5)
    generators = [make_generator(0), make_generator(1)]
    with torch.no_grad():
        latents = model(prompt=list(PROMPTS[:2]), num_inference_steps=4, generator=generators, output_type="latent",
                        **spec.call)[0]
    first = pipe.resampling_helper.loop_bridge.latent
    assert first.shape[0] == latents.shape[0] == 2 and not torch.allclose(latents[0], latents[1])


def test_a_callers_latents_pass_only_with_a_plan_that_reduces_nothing():
    spec = FAMILIES["wan"]
    pipe = spec.build()
    latents = torch.randn(1, 16, 3, 8, 8, generator=make_generator(7))
    base = generate(pipe, spec, 4, latents=latents)
    model = smashed(pipe, "ascendo", downsampling_fraction=0.0)
    assert torch.equal(generate(model, spec, 4, latents=latents), base)
    pipe.resampling_helper.disable()
    model = smashed(pipe, "ascendo")
    with pytest.raises(ValueError, match="caller's `latents` cannot be honoured"):
        generate(model, spec, 4, latents=latents)
