"""The deprecated Taylor cacher "taylor"."""

from __future__ import annotations

import types
import warnings

import pytest
import torch
from ConfigSpace import OrdinalHyperparameter

from tests.fakes import owners
from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline, tiny_sd_pipeline
from velka.algorithms.caching import VelkaCacher
from velka_pro import SmashConfig
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
from velka_pro.algorithms.caching.series_memo import TaylorCacher
from velka_pro.algorithms.caching.utils import TaylorCacheHelper, create_cyclic_plan, get_model_backbone
from velka_pro.smash import smash

DEPRECATION = (
    "`series_memo` is deprecated and will be removed in future versions. Please use the `periodic` cacher with "
    "cache_mode='taylor' instead."
)


def test_class_attributes_and_hyperparameters():
    cacher = TaylorCacher()
    assert isinstance(cacher, VelkaCacher) and VELKA_PRO_ALGORITHMS["taylor"] is TaylorCacher
    assert cacher.algorithm_name == "taylor" and cacher.algorithm_group == "cacher"
    assert cacher.runs_on == ["cpu", "cuda", "accelerate"] and cacher.references == {}
    assert not (cacher.tokenizer_required or cacher.processor_required or cacher.dataset_required)
    assert list(cacher.compatible_algorithms.items()) == [
        ("factorizer", ["qkv_diffusers"]),
        ("distiller", ["hyper"]),
        ("compiler", ["torch_compile", "stable_fast"]),
        ("quantizer", ["hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"]),
        ("kernel", ["flash_attn3"]),
    ]
    first, second = cacher.get_hyperparameters(), cacher.get_hyperparameters()
    assert [h.name for h in first] == ["max_order", "cache_interval", "start_step"]
    assert all(isinstance(h, OrdinalHyperparameter) for h in first)
    assert [list(h.sequence) for h in first] == [[1, 2, 3, 4], list(range(1, 8)), list(range(0, 11))]
    assert [h.default_value for h in first] == [2, 2, 2]
    assert [h.meta["desc"] for h in first] == [
        "Taylor expansion order; higher is more accurate, slower.",
        "How many model steps to skip in a row. Higher is faster, but reduces quality.",
        "How many steps to wait before starting to cache.",
    ]
    assert all(a is not b for a, b in zip(first, second))
    packages = cacher.import_algorithm_packages()
    assert packages == {} and packages is not cacher.import_algorithm_packages()
    assert TaylorCacher.model_check_fn.__doc__.startswith(
        "Check if the provided model has an attribute that is a valid unet or transformer model from diffusers.")
    assert TaylorCacher._apply.__doc__.startswith("Apply Taylor Caching to the model.")


def test_model_check():
    cacher = TaylorCacher()
    assert cacher.model_check_fn(tiny_sd_pipeline()) is True
    assert cacher.model_check_fn(tiny_flux_pipeline()) is True
    comfy_like = types.SimpleNamespace(model=types.SimpleNamespace(diffusion_model=torch.nn.Linear(1, 1)))
    assert cacher.model_check_fn(comfy_like) is False


class Config(dict):
    """A configuration view of the keys of one algorithm."""


def test_apply():
    pipe = tiny_flux_pipeline()
    config = Config(max_order=3, cache_interval=4, start_step=1)
    with pytest.warns(DeprecationWarning) as record:
        result = TaylorCacher()._apply(pipe, config)
    assert [str(w.message) for w in record] == [DEPRECATION]
    assert record[0].filename == __file__  # stacklevel 2: the caller of `_apply`
    assert result is pipe
    helper = pipe.cache_helper
    assert isinstance(helper, TaylorCacheHelper) and helper.enabled
    assert helper.pipe is pipe and helper.backbone is get_model_backbone(pipe)
    assert helper.plan_factory.func is create_cyclic_plan and helper.plan_factory.args == ()
    assert helper.plan_factory.keywords == {"cache_interval": 4, "start_step": 1}
    assert helper.cache_list[0].max_order == 3


@pytest.mark.parametrize(
    "config, error",
    [
        (Config(max_order=2, start_step=2), KeyError),
        (Config(cache_interval=2, start_step=2), KeyError),
        (Config(max_order=2, cache_interval=0, start_step=2), ValueError),
        (Config(max_order=2, cache_interval=2, start_step=2.0), TypeError),
        (Config(max_order=5, cache_interval=2, start_step=2), ValueError),
    ],
)
def test_apply_failures_attach_nothing(config, error):
    pipe = tiny_sd_pipeline()
    snapshot = dict(vars(pipe)), dict(vars(pipe.unet)), type(pipe)
    with pytest.warns(DeprecationWarning), pytest.raises(error):
        TaylorCacher()._apply(pipe, config)
    assert (dict(vars(pipe)), dict(vars(pipe.unet)), type(pipe)) == snapshot


def test_warning_as_error_leaves_the_model_untouched():
    pipe = tiny_sd_pipeline()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            TaylorCacher()._apply(pipe, Config(max_order=2, cache_interval=2, start_step=2))
    assert "cache_helper" not in vars(pipe)


def _generate(model, steps):
    return model(PROMPTS[1], num_inference_steps=steps, output_type="latent", generator=make_generator(3))[0]


def test_applying_again_replaces_the_helper():
    pipe = tiny_flux_pipeline()
    reference = _generate(pipe, 5)
    with pytest.warns(DeprecationWarning):
        TaylorCacher()._apply(pipe, Config(max_order=2, cache_interval=3, start_step=1))
        first = pipe.cache_helper
        TaylorCacher()._apply(pipe, Config(max_order=1, cache_interval=1, start_step=0))
    second = pipe.cache_helper
    assert second is not first and second.enabled and not first.enabled
    # The first helper is retired: nothing runs stacked, and every step is computed as configured.
    assert owners(pipe.transformer, "forward") == [second]
    assert torch.equal(_generate(pipe.__call__, 5), reference)
    # A failing application puts the enabled helper back.
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError):
        TaylorCacher()._apply(pipe, Config(max_order=0, cache_interval=1, start_step=0))
    assert pipe.cache_helper is second and second.enabled
    assert owners(pipe.transformer, "forward") == [second]


class ComputeCounter:
    """Counts the backbone's real computations: its first layer runs only when the backbone does."""

    def __init__(self, backbone):
        first = backbone.x_embedder if hasattr(backbone, "x_embedder") else backbone.conv_in
        self.calls = 0
        first.register_forward_hook(self._count)

    def _count(self, *_):
        self.calls += 1


@pytest.mark.parametrize("build, calls_per_run", [(tiny_flux_pipeline, 8), (tiny_sd_pipeline, 9)], ids=["flux", "sd"])
@pytest.mark.parametrize("interval, start, max_order", [(1, 0, 2), (2, 2, 2), (3, 1, 1), (2, 3, 4)])
def test_smash(build, calls_per_run, interval, start, max_order):
    pipe = build()
    reference = _generate(pipe, 8)
    config = SmashConfig()
    config["cacher"] = "taylor"
    config["taylor_max_order"] = max_order
    config["taylor_cache_interval"] = interval
    config["taylor_start_step"] = start
    with pytest.warns(DeprecationWarning, match="series_memo"):
        model = smash(pipe, config)
    counter = ComputeCounter(get_model_backbone(pipe))
    out = _generate(model, 8)
    again = _generate(model, 8)
    plan = create_cyclic_plan(calls_per_run, cache_interval=interval, start_step=start)
    assert pipe.cache_helper.schedule.schedule == plan
    assert counter.calls == 2 * sum(plan)
    assert torch.equal(out, again) and torch.isfinite(out).all()
    assert torch.equal(out, reference) == all(plan)
