"""Img2ImgDenoiseEnhancer ("img2img_denoise") and DenoiseHelper: recording fakes for the call rules, real tiny FLUX
and Stable Diffusion pipelines for the refinement itself."""

import copy
import inspect
import math

import ConfigSpace
import numpy as np
import pytest
import torch
from diffusers import FluxImg2ImgPipeline, StableDiffusionImg2ImgPipeline
from PIL import Image

import velka_pro.algorithms.enhancers.denoise as denoise
from tests.tiny_models import make_generator, tiny_flux_pipeline, tiny_sana_pipeline, tiny_sd_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro import SmashConfig
from velka_pro.algorithms.enhancers import VelkaEnhancer
from velka_pro.algorithms.enhancers.denoise import DenoiseHelper, Img2ImgDenoiseEnhancer
from velka_pro.smash import smash


class Output:
    def __init__(self, images):
        self.images = images


class Pipe:
    """A pipeline call that yields `num_images_per_prompt` images per prompt, named after prompt and index."""

    def __init__(self, log):
        self.log = log

    def __call__(self, prompt=None, num_images_per_prompt=1, output_type="pil", return_dict=True, **kwargs):
        self.log.append(("pipe", prompt, dict(kwargs, num_images_per_prompt=num_images_per_prompt)))
        prompts = prompt if isinstance(prompt, list) else [prompt]
        images = [f"{p}#{i}" for p in prompts for i in range(num_images_per_prompt)]
        return Output(images) if return_dict else (images,)


class Refiner:
    def __init__(self, log, result=lambda args, kwargs: Output([f"refined({kwargs['image']})"])):
        self.log, self.result, self.progress = log, result, None

    def set_progress_bar_config(self, **kwargs):
        self.progress = kwargs

    def __call__(self, *args, **kwargs):
        self.log.append(("refiner", args, kwargs))
        return self.result(args, kwargs)


class CacheHelper:
    def __init__(self, log, enabled=True):
        self.log, self.enabled = log, enabled

    def disable(self):
        self.log.append("cache off")
        self.enabled = False

    def enable(self):
        self.log.append("cache on")
        self.enabled = True


@pytest.fixture
def log():
    return []


def treated(log, refiner=None, strength=0.3, cache_helper=None):
    pipe = Pipe(log)
    if cache_helper is not None:
        pipe.cache_helper = cache_helper
    helper = DenoiseHelper(pipe, refiner if refiner is not None else Refiner(log), strength=strength)
    helper.enable()
    return pipe, helper


def refiner_calls(log):
    return [(args, kwargs) for kind, args, kwargs in (e for e in log if isinstance(e, tuple)) if kind == "refiner"]


# --------------------------------------------------------------------------------------------------------------
# The wrapped call


def test_each_image_is_refined_once_with_its_own_prompt_and_the_cache_helper_is_off_meanwhile(log):
    pipe, _ = treated(log, cache_helper=CacheHelper(log))
    generator = [make_generator(i) for i in range(4)]
    out = pipe.__call__(["a", "b"], num_images_per_prompt=2, generator=generator, latents="L", guidance_scale=3.0)
    assert out.images == ["refined(a#0)", "refined(a#1)", "refined(b#0)", "refined(b#1)"]
    calls = refiner_calls(log)
    assert [args for args, _ in calls] == [("a",), ("a",), ("b",), ("b",)]
    for i, (_, kwargs) in enumerate(calls):
        assert kwargs["strength"] == 0.3 and kwargs["guidance_scale"] == 3.0
        assert kwargs["generator"] is generator[i]
        assert "latents" not in kwargs and "num_images_per_prompt" not in kwargs
    assert log[1] == "cache off" and log[-1] == "cache on"
    assert all(e not in ("cache off", "cache on") for e in log[2:-1])


def test_keyword_prompts_and_prompt_embeddings_are_split_per_image(log):
    pipe, _ = treated(log)
    embeds = torch.arange(2.0).reshape(2, 1)
    pipe.__call__(prompt=["a", "b"], negative_prompt=["x", "y"], prompt_embeds=embeds, prompt_2="shared")
    calls = refiner_calls(log)
    assert [(k["prompt"], k["negative_prompt"], k["prompt_2"]) for _, k in calls] == [("a", "x", "shared"),
                                                                                      ("b", "y", "shared")]
    assert [k["prompt_embeds"].tolist() for _, k in calls] == [[[0.0]], [[1.0]]]


@pytest.mark.parametrize(
    "result",
    [lambda a, k: None, lambda a, k: object(), lambda a, k: Output([])],
    ids=["none", "no-images", "empty"],
)
def test_an_image_the_refiner_returns_nothing_for_keeps_its_place_unrefined(log, result):
    pipe, _ = treated(log, refiner=Refiner(log, result))
    assert pipe.__call__(["a", "b"]).images == ["a#0", "b#0"]


def test_a_refiner_result_with_several_images_gives_its_first(log):
    pipe, _ = treated(log, refiner=Refiner(log, lambda a, k: Output([k["image"] + "!", "extra"])))
    assert pipe.__call__("a", num_images_per_prompt=2).images == ["a#0!", "a#1!"]


@pytest.mark.parametrize("key", ["image", "strength"])
def test_refiner_keywords_are_refused_before_the_pipeline_runs(log, key):
    helper = CacheHelper(log)
    pipe, _ = treated(log, cache_helper=helper)
    with pytest.raises(TypeError, match=f"`{key}`"):
        pipe.__call__("a", **{key: 0.5})
    assert log == [] and helper.enabled


@pytest.mark.parametrize(
    "output",
    [None, (), ("not", "images"), Output([]), Output(None)],
    ids=["none", "empty-tuple", "plain-tuple", "empty", "none-images"],
)
def test_outputs_without_images_are_returned_unchanged(log, output):
    class Bare:
        def __call__(self, *args, **kwargs):
            return output

    pipe = Bare()
    pipe.cache_helper = CacheHelper(log)
    pipe.denoise_helper = DenoiseHelper(pipe, Refiner(log), strength=0.5)  # the pipeline keeps its helper
    pipe.denoise_helper.enable()
    assert pipe.__call__("a") is output
    assert log == []


@pytest.mark.parametrize(
    "strength, kwargs", [(0.0, {}), (0.5, {"output_type": "latent"})], ids=["strength-0", "latent"]
)
def test_latents_and_a_zero_strength_are_returned_unrefined(log, strength, kwargs):
    pipe, _ = treated(log, strength=strength, cache_helper=CacheHelper(log))
    assert pipe.__call__("a", **kwargs).images == ["a#0"]
    assert refiner_calls(log) == [] and "cache off" not in log


def test_a_tuple_output_is_refined_too(log):
    pipe, _ = treated(log)
    out = pipe.__call__("a", return_dict=False)
    assert out == (["refined(a#0)"],)
    assert refiner_calls(log)[0][1]["return_dict"] is False


@pytest.mark.parametrize("kind", ["tensor", "array", "list"])
def test_the_images_container_keeps_its_kind(log, kind):
    images = torch.zeros(3, 3, 4, 4)
    make = {"tensor": lambda x: x, "array": lambda x: x.permute(0, 2, 3, 1).numpy(), "list": lambda x: list(x)}[kind]

    class Images:
        def __call__(self, prompt=None, **kwargs):
            return Output(make(images))

    def refine(args, kwargs):
        image = kwargs["image"]
        return Output(make((torch.as_tensor(np.asarray(image)) + 1)[None]) if kind != "array"
                      else (np.asarray(image) + 1)[None])

    pipe = Images()
    pipe.denoise_helper = DenoiseHelper(pipe, Refiner(log, refine), strength=0.5)
    pipe.denoise_helper.enable()
    out = pipe.__call__("a").images
    assert type(out) is type(make(images))
    assert np.allclose(np.stack([np.asarray(x) for x in out]), 1.0) and len(out) == 3


@pytest.mark.parametrize(
    "helper_kind, expected",
    [("plain", ["cache off", "cache on"]), ("disabled", ["cache off"]), ("disable-only", ["cache off"]),
     ("enable-only", ["cache on"])],
)
def test_the_cache_helper_is_switched_by_what_it_offers(log, helper_kind, expected):
    calls = []
    if helper_kind == "disable-only":
        helper = type("OnlyDisable", (), {"disable": lambda self: calls.append("cache off")})()
    elif helper_kind == "enable-only":
        helper = type("OnlyEnable", (), {"enable": lambda self: calls.append("cache on")})()
    else:
        helper = CacheHelper(calls, enabled=helper_kind != "disabled")
    pipe, _ = treated(log, cache_helper=helper)
    pipe.__call__("a")
    assert calls == expected


def test_the_cache_helper_comes_back_when_the_refiner_fails(log):
    def fail(args, kwargs):
        raise RuntimeError("refiner broke")

    helper = CacheHelper(log)
    pipe, _ = treated(log, refiner=Refiner(log, fail), cache_helper=helper)
    with pytest.raises(RuntimeError, match="refiner broke"):
        pipe.__call__("a")
    assert helper.enabled and log[-1] == "cache on"


# --------------------------------------------------------------------------------------------------------------
# Construction, enable and disable


@pytest.mark.parametrize(
    "model, strength, error, match",
    [
        (object(), 0.5, TypeError, "callable __call__"),
        (type("NotCallable", (), {"__call__": 3})(), 0.5, TypeError, "callable __call__"),
        ("pipe", "0.5", TypeError, "strength"),
        ("pipe", None, TypeError, "strength"),
        ("pipe", math.nan, ValueError, "strength"),
        ("pipe", 1.5, ValueError, "strength"),
        ("pipe", -0.1, ValueError, "strength"),
    ],
)
def test_the_constructor_refuses_before_touching_anything(log, model, strength, error, match):
    refiner = Refiner(log)
    model = Pipe(log) if model == "pipe" else model
    with pytest.raises(error, match=match):
        DenoiseHelper(model, refiner, strength=strength)
    assert refiner.progress is None


def test_helper_state_enable_and_disable(log):
    pipe = Pipe(log)
    before, signature = dict(vars(pipe)), inspect.signature(pipe.__call__)
    refiner = Refiner(log)
    helper = DenoiseHelper(pipe, refiner, strength=1)
    assert (helper.model, helper.refiner, helper.strength) == (pipe, refiner, 1.0)
    assert type(helper.strength) is float and refiner.progress == {"disable": True}
    assert helper.original_pipe_call == Pipe.__call__.__get__(pipe) and vars(pipe) == before
    helper.enable()
    helper.enable()  # already hooked: nothing stacks
    assert inspect.signature(pipe.__call__) == signature
    assert pipe("a").images == ["refined(a#0)"]  # calling the object reaches the hook
    helper.disable()
    assert vars(pipe) == before and pipe.__call__("a").images == ["a#0"]
    helper.enable()
    assert pipe.__call__("a").images == ["refined(a#0)"]
    assert len(refiner_calls(log)) == 2


def test_disable_under_a_later_hook_passes_through_and_enable_switches_back(log):
    pipe, helper = treated(log)
    later = DenoiseHelper(pipe, Refiner(log, lambda a, k: Output([k["image"] + "+"])), strength=0.5)
    later.enable()
    assert pipe.__call__("a").images == ["refined(a#0)+"]
    helper.disable()
    assert pipe.__call__("a").images == ["a#0+"]
    helper.enable()
    assert pipe.__call__("a").images == ["refined(a#0)+"]


def test_a_deep_copy_refines_with_its_own_refiner(log):
    pipe, helper = treated(log)
    pipe.denoise_helper = helper
    clone = copy.deepcopy(pipe)
    assert clone.denoise_helper.model is clone and clone.denoise_helper.refiner is not helper.refiner
    assert clone.__call__("a").images == ["refined(a#0)"]
    assert log == [] and len(clone.log) == 2  # the pipeline and the refiner of the copy ran


# --------------------------------------------------------------------------------------------------------------
# The algorithm


def test_class_declaration():
    assert issubclass(Img2ImgDenoiseEnhancer, VelkaEnhancer) and VelkaEnhancer.algorithm_group == "enhancer"
    algorithm = Img2ImgDenoiseEnhancer()
    assert algorithm.algorithm_name == "img2img_denoise"
    assert list(algorithm.references) == ["Diffusers"]
    assert (algorithm.tokenizer_required, algorithm.processor_required, algorithm.dataset_required) == (False,) * 3
    assert algorithm.runs_on == ["cpu", "cuda"] and algorithm.save_fn is None
    assert algorithm.compatible_algorithms == {
        "cacher": ["auto", "taylor_auto", "legacy_block_memo", "periodic", "deepcache", "taylor", "fora", "adaptive"],
        "distiller": ["hyper"],
        "compiler": ["torch_compile", "stable_fast"],
        "quantizer": ["hqq_diffusers", "diffusers_int8", "torchao", "fp8"],
        "factorizer": ["qkv_diffusers"],
    }
    assert algorithm.import_algorithm_packages() == {}
    (param,) = algorithm.get_hyperparameters()
    assert isinstance(param, ConfigSpace.UniformFloatHyperparameter) and param.name == "strength"
    assert (param.lower, param.upper, param.default_value, param.log) == (0.0, 1.0, 0.02, False)
    assert param.meta == {"desc": "Strength of the denoising/refinement. Lower values mean less change/more "
                                  "refinement."}


@pytest.fixture(scope="module")
def flux():
    return tiny_flux_pipeline()


def test_model_check_builds_from_the_components_in_memory(flux, monkeypatch):
    def no_loading(*args, **kwargs):
        raise AssertionError("nothing is loaded")

    monkeypatch.setattr(denoise.AutoPipelineForImage2Image, "from_pretrained", no_loading)
    algorithm = Img2ImgDenoiseEnhancer()
    assert flux.name_or_path is None  # built in memory: no path to load from
    assert algorithm.model_check_fn(flux) is True
    assert algorithm.model_check_fn(tiny_sd_pipeline()) is True
    assert algorithm.model_check_fn(tiny_sana_pipeline()) is False  # no image-to-image variant
    assert algorithm.model_check_fn(torch.nn.Linear(2, 2)) is False
    assert algorithm.model_check_fn(Pipe([])) is False


def prefixed(device="cpu", **values):
    config = {"img2img_denoise_" + k: v for k, v in values.items()}
    wrapper = SmashConfigPrefixWrapper(type("Config", (dict,), {"device": device})(config), "img2img_denoise_")
    return wrapper


def test_apply_shares_the_components_and_hooks_the_call(flux):
    pipe = copy.deepcopy(flux)
    assert Img2ImgDenoiseEnhancer()._apply(pipe, prefixed(strength=0.25)) is pipe
    helper = pipe.denoise_helper
    refiner = helper.refiner
    assert isinstance(refiner, FluxImg2ImgPipeline) and helper.strength == 0.25
    for name in ("transformer", "vae", "text_encoder", "text_encoder_2", "scheduler", "tokenizer", "tokenizer_2"):
        assert getattr(refiner, name) is getattr(pipe, name)
    assert pipe.__call__ == pipe.__dict__["__call__"]


def test_a_failed_apply_attaches_nothing(flux):
    pipe = copy.deepcopy(flux)
    with pytest.raises(KeyError):
        Img2ImgDenoiseEnhancer()._apply(pipe, prefixed())
    assert "denoise_helper" not in vars(pipe) and "__call__" not in vars(pipe)
    other = Pipe([])
    with pytest.raises(AttributeError):  # no pipeline: no refiner can be built
        Img2ImgDenoiseEnhancer()._apply(other, prefixed(strength=0.5))
    assert vars(other) == {"log": []}


# --------------------------------------------------------------------------------------------------------------
# Real pipelines


class CallCount:
    def __init__(self, module):
        self.calls = 0
        self.handle = module.register_forward_pre_hook(self._count)

    def _count(self, *_):
        self.calls += 1

    def close(self):
        self.handle.remove()


STEPS = 4


@pytest.mark.parametrize("output_type", ["pil", "np", "pt"])
def test_flux_refinement_runs_one_extra_transformer_call_per_image_at_the_generated_size(flux, output_type):
    pipe = copy.deepcopy(flux)
    base = pipe("a cat", num_inference_steps=STEPS, generator=make_generator(0), output_type=output_type,
                num_images_per_prompt=2).images
    Img2ImgDenoiseEnhancer()._apply(pipe, prefixed(strength=0.3))
    count = CallCount(pipe.transformer)
    out = pipe("a cat", num_inference_steps=STEPS, generator=make_generator(0), output_type=output_type,
               num_images_per_prompt=2).images
    count.close()
    # The image-to-image pipeline runs the last steps of its schedule: 4 - int(4 - 4 * 0.3) = 2 per image.
    assert count.calls == STEPS + 2 * 2
    assert type(out) is type(base) and len(out) == 2
    as_array = [np.asarray(x, dtype=np.float32) for x in (base, out)]
    assert as_array[0].shape == as_array[1].shape  # same image size as generated
    assert not np.allclose(as_array[0], as_array[1])


@pytest.mark.parametrize("sizes", [dict(height=0, width=0), dict(height=0), dict(width=0, height=None)],
                         ids=["both-zero", "height-zero", "zero-and-none"])
def test_a_size_of_zero_is_the_pipelines_default_as_for_the_untreated_pipeline(flux, sizes):
    """The pipeline reads 0 as its default size (64 x 64 here); the refiner was handed the 0 and made its own
    default, 1024 x 1024, reported as success."""
    pipe = copy.deepcopy(flux)
    base = pipe("a cat", num_inference_steps=STEPS, generator=make_generator(0), output_type="np", **sizes).images
    Img2ImgDenoiseEnhancer()._apply(pipe, prefixed(strength=0.5))
    out = pipe("a cat", num_inference_steps=STEPS, generator=make_generator(0), output_type="np", **sizes).images
    assert base.shape == out.shape == (1, 64, 64, 3)


@pytest.mark.parametrize("one_smash", [False, True], ids=["two smashes", "one smash"])
def test_cached_sd_pipeline_is_refined_without_the_cache_and_caches_again_afterwards(one_smash):
    """The enhancer lists the cacher (the cachers do not list it): in one smash the cacher comes first."""
    pipe = tiny_sd_pipeline(scheduler="ddim")
    config = SmashConfig()
    config["cacher"] = "periodic"
    if one_smash:
        config["enhancer"] = "img2img_denoise"
        config["img2img_denoise_strength"] = 0.5
    smash(pipe, config)
    assert pipe.cache_helper.enabled
    if not one_smash:
        Img2ImgDenoiseEnhancer()._apply(pipe, prefixed(strength=0.5))
    assert isinstance(pipe.denoise_helper.refiner, StableDiffusionImg2ImgPipeline)
    count = CallCount(pipe.unet.conv_in)  # runs once per computed UNet call
    states = []
    watch = pipe.unet.register_forward_pre_hook(lambda *_: states.append(pipe.cache_helper.enabled))
    out = pipe.__call__("a cat", num_inference_steps=8, generator=make_generator(0), guidance_scale=7.5)
    count.close()
    watch.remove()
    assert states == [True] * 8 + [False] * 4 and pipe.cache_helper.enabled
    # The refiner runs the last int(8 * 0.5) = 4 steps, each computed.
    assert count.calls == sum(pipe.cache_helper.schedule.schedule) + 4 < 8 + 4
    assert isinstance(out.images[0], Image.Image) and out.images[0].size == (64, 64)


@pytest.mark.parametrize(
    "build, backbone, refine_steps",
    [(tiny_flux_pipeline, "transformer", 1), (lambda: tiny_sd_pipeline(scheduler="ddim"), "unet", 0)],
    ids=["flux", "sd"],
)
def test_default_strength_refines_where_the_pipeline_can_and_leaves_the_image_where_it_cannot(
    build, backbone, refine_steps
):
    """At strength 0.02 of 8 steps FLUX's image-to-image pass runs its last step; Stable Diffusion's rounds
    8 * 0.02 down to no step at all (and would fail), so the image comes back as generated."""
    pipe = build()
    base = pipe("a cat", num_inference_steps=8, generator=make_generator(0), output_type="np").images
    Img2ImgDenoiseEnhancer()._apply(pipe, prefixed(strength=0.02))
    count = CallCount(getattr(pipe, backbone))
    out = pipe("a cat", num_inference_steps=8, generator=make_generator(0), output_type="np").images
    count.close()
    assert count.calls == 8 + refine_steps
    assert np.array_equal(out, base) == (refine_steps == 0)
