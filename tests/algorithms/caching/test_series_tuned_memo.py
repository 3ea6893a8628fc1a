"""The deprecated Taylor auto cacher "taylor_auto"."""

from __future__ import annotations

import types
import warnings

import pytest
import torch
from ConfigSpace import OrdinalHyperparameter, UniformFloatHyperparameter

from tests.fakes import owners
from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sd_pipeline
from velka.algorithms.caching import VelkaCacher
from velka_pro import SmashConfig
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
from velka_pro.algorithms.caching.schedule.skip_rank import FIDELITY_SKIP_RANKS
from velka_pro.algorithms.caching.series_tuned_memo import TaylorAutoCacher
from velka_pro.algorithms.caching.utils import TaylorCacheHelper, create_tuned_plan, get_model_backbone
from velka_pro.smash import smash

DEPRECATION = (
    "`series_tuned_memo` is deprecated and will be removed in future versions. Please use the `auto` cacher with "
    "cache_mode='taylor' instead."
)


def test_class_attributes_and_hyperparameters():
    cacher = TaylorAutoCacher()
    assert isinstance(cacher, VelkaCacher) and VELKA_PRO_ALGORITHMS["taylor_auto"] is TaylorAutoCacher
    assert cacher.algorithm_name == "taylor_auto" and cacher.algorithm_group == "cacher"
    assert cacher.runs_on == ["cpu", "cuda", "accelerate"] and cacher.references == {}
    assert not (cacher.tokenizer_required or cacher.processor_required or cacher.dataset_required)
    assert list(cacher.compatible_algorithms.items()) == [
        ("factorizer", ["qkv_diffusers"]),
        ("distiller", ["hyper"]),
        ("compiler", ["torch_compile", "stable_fast"]),
        ("quantizer", ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]),
        ("distributer", ["ring_attn"]),
        ("kernel", ["flash_attn3"]),
    ]
    assert TaylorAutoCacher.__doc__.startswith("Implement auto caching for Image-Gen and Video-Gen models.")
    first, second = cacher.get_hyperparameters(), cacher.get_hyperparameters()
    speed, order = first
    assert isinstance(speed, UniformFloatHyperparameter) and isinstance(order, OrdinalHyperparameter)
    assert (speed.name, speed.lower, speed.upper, speed.default_value) == ("speed_factor", 0.0, 1.0, 0.5)
    assert (order.name, list(order.sequence), order.default_value) == ("max_order", [1, 2, 3, 4], 1)
    assert speed.meta == {
        "desc": "Controls inference latency. Lower values yield faster inference but may compromise quality."}
    assert order.meta == {"desc": "Taylor expansion order; higher is more accurate, slower."}
    assert all(a is not b for a, b in zip(first, second))
    packages = cacher.import_algorithm_packages()
    assert packages == {} and packages is not cacher.import_algorithm_packages()


def test_model_check():
    cacher = TaylorAutoCacher()
    assert cacher.model_check_fn(tiny_sd_pipeline()) is True
    assert cacher.model_check_fn(tiny_flux_pipeline()) is True
    comfy_like = types.SimpleNamespace(model=types.SimpleNamespace(diffusion_model=torch.nn.Linear(1, 1)))
    assert cacher.model_check_fn(comfy_like) is False


def named(pipeline, scheduler):
    """An object whose class is called `pipeline`, with a scheduler whose class is called `scheduler`."""
    pipe = type(pipeline, (), {})()
    pipe.scheduler = type(scheduler, (), {})()
    return pipe


@pytest.mark.parametrize(
    "pipeline, scheduler, entry",
    [
        ("FluxPipeline", "FlowMatchEulerDiscreteScheduler", ("FluxPipeline", "FlowMatchEulerDiscreteScheduler")),
        ("FluxPipeline", "DDIMScheduler", ("FluxPipeline", "FlowMatchEulerDiscreteScheduler")),
        ("MyPipeline", "FlowMatchEulerDiscreteScheduler", ("FluxPipeline", "FlowMatchEulerDiscreteScheduler")),
        ("MyPipeline", "DPMSolverMultistepScheduler", ("SanaPipeline", "DPMSolverMultistepScheduler")),
        ("MyPipeline", "MyScheduler", ("StableDiffusionXLPipeline", "EulerDiscreteScheduler")),
    ],
)
def test_skip_rank_lookup(pipeline, scheduler, entry):
    ranks = TaylorAutoCacher().get_skip_ranks(named(pipeline, scheduler))
    assert ranks is FIDELITY_SKIP_RANKS[entry[0]][entry[1]]


class Config(dict):
    """A configuration view of the keys of one algorithm."""


def test_apply():
    pipe = tiny_sd_pipeline()
    config = Config(speed_factor=0.3, max_order=2)
    with pytest.warns(DeprecationWarning) as record:
        result = TaylorAutoCacher()._apply(pipe, config)
    assert [str(w.message) for w in record] == [DEPRECATION]
    assert record[0].filename == __file__  # stacklevel 2: the caller of `_apply`
    assert result is pipe
    helper = pipe.cache_helper
    assert isinstance(helper, TaylorCacheHelper) and helper.enabled
    assert helper.pipe is pipe and helper.backbone is get_model_backbone(pipe)
    factory = helper.plan_factory
    assert factory.func is create_tuned_plan and factory.args == ()
    assert list(factory.keywords) == ["speed_factor", "skip_ranks"] and factory.keywords["speed_factor"] == 0.3
    assert factory.keywords["skip_ranks"] is TaylorAutoCacher().get_skip_ranks(pipe)
    assert helper.cache_list[0].max_order == 2


@pytest.mark.parametrize(
    "config, error",
    [
        (Config(max_order=2), KeyError),
        (Config(speed_factor=0.5), KeyError),
        (Config(speed_factor=0.5, max_order=7), ValueError),
        (Config(speed_factor="fast", max_order=1), TypeError),
        (Config(speed_factor=0.0, max_order=1), ValueError),  # no plan computes nothing
    ],
)
def test_apply_failures_attach_nothing(config, error):
    pipe = tiny_flux_pipeline()
    snapshot = dict(vars(pipe)), dict(vars(pipe.transformer)), type(pipe)
    with pytest.warns(DeprecationWarning), pytest.raises(error):
        TaylorAutoCacher()._apply(pipe, config)
    assert (dict(vars(pipe)), dict(vars(pipe.transformer)), type(pipe)) == snapshot


def test_pipeline_without_scheduler():
    pipe = types.SimpleNamespace(unet=torch.nn.Linear(1, 1))
    with pytest.warns(DeprecationWarning), pytest.raises(AttributeError, match="scheduler"):
        TaylorAutoCacher()._apply(pipe, Config(speed_factor=0.5, max_order=1))
    assert "cache_helper" not in vars(pipe)


def test_warning_as_error_leaves_the_model_untouched():
    pipe = tiny_sd_pipeline()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            TaylorAutoCacher()._apply(pipe, Config(speed_factor=0.5, max_order=1))
    assert "cache_helper" not in vars(pipe)


def _generate(model, steps):
    return model(PROMPTS[2], num_inference_steps=steps, output_type="latent", generator=make_generator(5))[0]


def test_applying_again_replaces_the_helper():
    pipe = tiny_sd_pipeline()
    reference = _generate(pipe, 5)
    with pytest.warns(DeprecationWarning):
        TaylorAutoCacher()._apply(pipe, Config(speed_factor=0.3, max_order=2))
        first = pipe.cache_helper
        TaylorAutoCacher()._apply(pipe, Config(speed_factor=1.0, max_order=1))
    assert pipe.cache_helper is not first and not first.enabled and pipe.cache_helper.enabled
    assert owners(pipe.unet, "forward") == [pipe.cache_helper]
    assert torch.equal(_generate(pipe.__call__, 5), reference)


class ComputeCounter:
    """Counts the backbone's real computations: its first layer runs only when the backbone does."""

    def __init__(self, backbone):
        first = backbone.x_embedder if hasattr(backbone, "x_embedder") else backbone.conv_in
        self.calls = 0
        first.register_forward_hook(self._count)

    def _count(self, *_):
        self.calls += 1


@pytest.mark.parametrize("build, calls_per_run", [(tiny_flux_pipeline, 10), (tiny_sd_pipeline, 11)], ids=["flux", "sd"])
@pytest.mark.parametrize("speed_factor, max_order", [(1.0, 1), (0.5, 1), (0.3, 3)])
def test_smash(build, calls_per_run, speed_factor, max_order):
    pipe = build()
    reference = _generate(pipe, 10)
    ranks = TaylorAutoCacher().get_skip_ranks(pipe)
    config = SmashConfig()
    config["cacher"] = "taylor_auto"
    config["taylor_auto_speed_factor"] = speed_factor
    config["taylor_auto_max_order"] = max_order
    with pytest.warns(DeprecationWarning, match="series_tuned_memo"):
        model = smash(pipe, config)
    counter = ComputeCounter(get_model_backbone(pipe))
    out = _generate(model, 10)
    again = _generate(model, 10)
    plan = create_tuned_plan(calls_per_run, speed_factor=speed_factor, skip_ranks=ranks)
    assert pipe.cache_helper.schedule.schedule == plan
    assert counter.calls == 2 * sum(plan)
    assert torch.equal(out, again) and torch.isfinite(out).all()
    assert torch.equal(out, reference) == all(plan)
