"""`smash` is a transaction, and what users do with treated pipelines either works or is refused clearly."""

from __future__ import annotations

import copy
import warnings

import pytest
import torch
from diffusers import FluxPipeline

from tests.fakes import Tap
from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka.config.smash_space import ALGORITHM_GROUPS
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
from velka_pro.algorithms.caching.helper.factory import create_cache_helper
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule
from velka_pro.algorithms.resampling.resampler import Resampler
from velka_pro.smash import smash


def _generate(pipe, steps=8, size=64, **kwargs):
    return pipe(PROMPTS[0], num_inference_steps=steps, height=size, width=size, output_type="latent",
                generator=make_generator(0), **kwargs)[0]


def _config(**keys) -> SmashConfig:
    config = SmashConfig()
    for key in sorted(keys, key=lambda k: k not in ALGORITHM_GROUPS):
        config[key] = keys[key]
    return config


@pytest.fixture(scope="module")
def base():
    pipe = tiny_flux_pipeline()
    return pipe, _generate(pipe)


@pytest.fixture
def flux(base):
    pipe, reference = base
    return copy.deepcopy(pipe), reference


def test_a_second_smash_that_fails_leaves_the_working_treatment(flux):
    pipe, reference = flux
    smash(pipe, _config(cacher="auto", resampler="ascendo"))
    treated = _generate(pipe)
    helpers = pipe.cache_helper, pipe.resampling_helper
    with pytest.raises(ValueError, match="Apply caching before resampling"):
        smash(pipe, _config(cacher="auto", resampler="ascendo"))
    assert (pipe.cache_helper, pipe.resampling_helper) == helpers and all(h.enabled for h in helpers)
    assert torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize(
    "keys, message",
    [
        ({"ascendo_sampling_mode": "trilinear"}, "Invalid sampling mode"),
        ({"ascendo_downsampling_fraction": 1.0}, "fraction"),
    ],
)
def test_a_failed_smash_undoes_the_algorithms_applied_before(flux, keys, message):
    pipe, reference = flux
    before = dict(vars(pipe)), type(pipe)
    with pytest.raises(ValueError, match=message):
        smash(pipe, _config(cacher="auto", resampler="ascendo", **keys))
    assert (dict(vars(pipe)), type(pipe)) == before and not _toolkit.hooks(pipe.transformer)
    assert torch.equal(_generate(pipe), reference)


def test_hooks_of_the_resampler_serve_other_callers_untouched(flux):
    pipe, reference = flux
    tap = Tap(pipe.transformer, "forward")
    _generate(pipe, steps=1)
    args, kwargs = tap.args[0]
    tap.remove()
    direct = pipe.transformer(*args, **kwargs)[0]

    smash(pipe, _config(resampler="ascendo"))
    assert torch.equal(pipe.transformer(*args, **kwargs)[0], direct)  # before a generation
    treated = _generate(pipe)
    assert torch.equal(pipe.transformer(*args, **kwargs)[0], direct)  # after one
    # A second pipeline made of the same components runs untreated.
    twin = FluxPipeline(**pipe.components)
    twin.set_progress_bar_config(disable=True)
    assert torch.equal(_generate(twin), reference)
    assert torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize(
    "resampler, size, keys",
    [("ascendo", 16, {}), ("bottleneck", 32, {}), ("ascendo", 64, {"ascendo_scale_factor": 0.1})],
)
def test_sizes_too_small_for_a_stage_are_refused_before_the_pipeline_runs(flux, resampler, size, keys):
    pipe, _ = flux
    smash(pipe, _config(resampler=resampler, **keys))
    calls = Tap(pipe.transformer, "forward")
    with pytest.raises(ValueError, match=f"The size {size} x {size} is too small for the scale factor"):
        _generate(pipe, size=size)
    assert calls.calls == 0


def test_a_callers_latents_are_refused_under_the_resampler(flux):
    pipe, _ = flux
    smash(pipe, _config(resampler="ascendo"))
    latents = torch.randn(1, 16, 64, generator=torch.Generator().manual_seed(3))
    with pytest.raises(ValueError, match="`latents` cannot be honoured"):
        _generate(pipe, latents=latents)


def test_the_block_cacher_refuses_true_guidance(flux):
    pipe, _ = flux
    with pytest.warns(DeprecationWarning):
        smash(pipe, _config(cacher="legacy_block_memo"))
    with pytest.raises(ValueError, match="does not support true classifier-free guidance"):
        _generate(pipe, true_cfg_scale=2.0, negative_prompt="blurry")
    assert torch.isfinite(_generate(pipe, true_cfg_scale=2.0)).all()  # no negative prompt: one pass per step


def test_one_backbone_serves_one_cache_helper(flux):
    pipe, reference = flux
    smash(pipe, _config(cacher="periodic"))
    treated = _generate(pipe)
    twin = FluxPipeline(**pipe.components)
    twin.set_progress_bar_config(disable=True)
    with pytest.raises(ValueError, match="already carries an enabled cache helper"):
        smash(twin, _config(cacher="auto"))
    assert "cache_helper" not in vars(twin) and torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize("config", [None, {"cacher": "auto"}, "auto"])
def test_smash_needs_a_smash_config(flux, config):
    pipe, _ = flux
    with pytest.raises(TypeError, match="`smash_config` must be a SmashConfig"):
        smash(pipe, config)


@pytest.mark.parametrize(
    "key, value",
    [("periodic_cache_interval", 2.0), ("periodic_cache_interval", True), ("periodic_start_step", "2")],
)
def test_values_of_the_wrong_type_are_refused_when_set(key, value):
    config = _config(cacher="periodic")
    with pytest.raises(ValueError, match="Illegal value"):
        config[key] = value


@pytest.mark.parametrize("key, value", [("auto_speed_factor", True), ("auto_speed_factor", "0.5")])
def test_float_values_of_the_wrong_type_are_refused_when_set(key, value):
    config = _config(cacher="auto")
    with pytest.raises(ValueError, match="Illegal value"):
        config[key] = value
    config[key] = 1  # an int is a real number
    assert config[key] == 1


def test_parts_of_the_wrong_kind_are_refused_when_built(flux):
    pipe, _ = flux
    with pytest.raises(TypeError, match="`schedule` must be of type CacheSchedule, not NoneType"):
        create_cache_helper(pipe, None, ReuseCache(), False)
    with pytest.raises(TypeError, match="`cache` must be of type Cache, not NoneType"):
        create_cache_helper(pipe, PeriodicSchedule(), None, False)
    with pytest.raises(TypeError, match="`stage_plan` must be of type ResamplingSchedule, not NoneType"):
        Resampler(pipe, None, None)


def test_deprecation_warnings_point_at_the_users_call(flux):
    pipe, _ = flux
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        smash(pipe, _config(cacher="taylor"))
    assert [w.filename for w in caught if w.category is DeprecationWarning] == [__file__]


# ----------------------------------------------------------------------------------------------------------------
# A failed smash puts back weights that pre-smash hooks and algorithms wrote, and refuses what it can up front


def _lm_recovery_config(tmp_path, tokenizer, train, **settings) -> SmashConfig:
    from tests.tiny_data import hf_text_dataset

    name = "text_to_text_lora"
    config = SmashConfig(batch_size=4, cache_dir=tmp_path / "cache")
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", "training_batch_size": 4, "num_epochs": 1.0, "lora_variant": "pissa",
                       **settings}.items():
        config[f"{name}_{key}"] = value
    config.add_tokenizer(tokenizer)
    config.add_data((train, hf_text_dataset(4, 1), hf_text_dataset(4, 2)), collate_fn="text_generation_collate")
    return config


@pytest.mark.parametrize("trigger", ["a rank above the layers' width", "a text the trainer cannot read"])
def test_a_failed_recovery_puts_back_the_weights_its_pissa_step_wrote(tmp_path, trigger):
    from datasets import Dataset

    from tests.snapshots import differences, snapshot
    from tests.tiny_data import hf_text_dataset
    from tests.tiny_models import tiny_causal_lm

    model, tokenizer = tiny_causal_lm()  # width 32
    fresh = copy.deepcopy(model)
    ids = tokenizer(["a small test sentence"], return_tensors="pt").input_ids
    logits = model(ids).logits.detach()
    good = hf_text_dataset(8, 0)
    if trigger == "a rank above the layers' width":
        failing = _lm_recovery_config(tmp_path / "failing", tokenizer, good, lora_r=128)
    else:
        rows = good.to_dict()
        rows["text"][-1] = None
        failing = _lm_recovery_config(tmp_path / "failing", tokenizer, Dataset.from_dict(rows))
    before = snapshot(model)
    with pytest.raises(Exception):
        smash(model, failing)
    assert differences(before, snapshot(model)) == []
    assert torch.equal(model(ids).logits, logits)
    # A retry on the same object gives what the same recovery gives on a fresh model.
    retried = smash(model, _lm_recovery_config(tmp_path / "retry", tokenizer, good)).model
    first = smash(fresh, _lm_recovery_config(tmp_path / "fresh", tokenizer, good)).model
    assert torch.equal(retried(ids).logits, first(ids).logits)


def test_a_resampler_on_the_model_refuses_fp4_with_a_resampler_before_any_layer_changes(flux):
    from tests import quant_support  # noqa: F401  (fp_quant's kernels on this CPU; imported before fp_quant)
    from tests.snapshots import differences, snapshot

    pipe, _ = flux
    smash(pipe, _config(resampler="ascendo"))
    treated = _generate(pipe)
    before = snapshot(pipe)
    with pytest.raises(ValueError, match="already runs an enabled resampler"):
        smash(pipe, _config(quantizer="fp4", resampler="ascendo"))
    assert not any(type(m).__name__ == "FPQuantLinear" for m in pipe.transformer.modules())
    assert differences(before, snapshot(pipe)) == []
    assert torch.equal(_generate(pipe), treated)


# ----------------------------------------------------------------------------------------------------------------
# A helper stays in effect until it is disabled; applying an algorithm again never stacks a second helper


class TransformerRuns:
    """Counts the transformer's forward calls and the text length each one sees."""

    def __init__(self, pipe):
        self.text_lengths = []
        self.handle = pipe.transformer.register_forward_pre_hook(self._record, with_kwargs=True)

    def _record(self, module, args, kwargs):
        self.text_lengths.append(kwargs["encoder_hidden_states"].shape[1])

    @property
    def calls(self):
        return len(self.text_lengths)

    def close(self):
        self.handle.remove()


def _images(pipe, steps=4, **kwargs):
    return pipe(PROMPTS[0], num_inference_steps=steps, height=64, width=64, output_type="pt",
                generator=make_generator(0), **kwargs).images


def _enabled_and_dropped(kind, pipe):
    """Enable a helper of `kind` on `pipe` without keeping it anywhere."""
    if kind == "filler_trim":
        from velka_pro.algorithms.pruning.filler_trim import PaddingPruningHelper

        PaddingPruningHelper(pipe, 32, pipe.tokenizer_2).enable()
    else:
        from diffusers import AutoPipelineForImage2Image

        from velka_pro.algorithms.enhancers.denoise import DenoiseHelper

        DenoiseHelper(pipe, AutoPipelineForImage2Image.from_pipe(pipe), 0.5).enable()


@pytest.mark.parametrize("kind", ["filler_trim", "img2img_denoise"])
def test_a_helper_nobody_keeps_stays_in_effect_until_it_is_disabled(flux, kind):
    import gc

    pipe, _ = flux
    untreated = _images(pipe)
    _enabled_and_dropped(kind, pipe)
    gc.collect()
    runs = TransformerRuns(pipe)
    treated = _images(pipe)
    runs.close()
    if kind == "filler_trim":
        assert runs.text_lengths == [32] * 4  # the prompt fits 32 tokens; untreated, FLUX embeds 512
        with pytest.raises(ValueError, match="carries no prompt text"):
            pipe(prompt_embeds=torch.zeros(1, 8, 32), pooled_prompt_embeds=torch.zeros(1, 32), num_inference_steps=1)
    else:
        assert runs.calls == 4 + 2 and not torch.equal(treated, untreated)  # refined: 2 more steps at 0.5
    (record,) = _toolkit.hook_chain(pipe, "__call__")
    record.owner.disable()
    assert not _toolkit.hooks(pipe) and torch.equal(_images(pipe), untreated)


@pytest.mark.parametrize("name, attribute, keys", [
    ("img2img_denoise", "denoise_helper", {"img2img_denoise_strength": 0.5}),
    ("filler_trim", "filler_trim_helper", {"filler_trim_min_sequence_length": 32}),
])
def test_applying_a_helper_again_never_stacks_a_second_one(flux, name, attribute, keys):
    pipe, _ = flux
    config = _config(**{VELKA_PRO_ALGORITHMS[name].algorithm_group: name}, **keys)
    config.add_tokenizer(pipe.tokenizer_2)
    smash(pipe, config)
    first = getattr(pipe, attribute)  # still referenced
    once = _images(pipe)
    smash(pipe, config)
    runs = TransformerRuns(pipe)
    again = _images(pipe)
    runs.close()
    second = getattr(pipe, attribute)
    # One 4-step generation: 4 steps, plus 2 refining steps at strength 0.5 (8 when two refiners run stacked).
    assert runs.calls == (6 if name == "img2img_denoise" else 4) and torch.equal(again, once)
    assert [r.owner for r in _toolkit.hook_chain(pipe, "__call__")] == [second]
    assert second is not first and not _toolkit.in_effect(first) and _toolkit.in_effect(second)


def test_many_smash_and_disable_cycles_leave_nothing_behind_and_a_hooked_transformer_copies_alone(monkeypatch):
    import gc

    from diffusers import FlowMatchEulerDiscreteScheduler, FluxTransformer2DModel

    from tests.tiny_models import t5_tokenizer

    transformer = FluxTransformer2DModel(
        patch_size=1, in_channels=4, num_layers=1, num_single_layers=1, attention_head_dim=8, num_attention_heads=2,
        joint_attention_dim=16, pooled_projection_dim=16, axes_dims_rope=(2, 2, 4))
    pipe = FluxPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=None, tokenizer=None,
                        text_encoder_2=None, tokenizer_2=None, transformer=transformer)
    configs = [_config(pruner="filler_trim"), _config(cacher="periodic"), _config(resampler="ascendo")]
    for config in configs:
        config.add_tokenizer(t5_tokenizer())
    names = ("resampling_helper", "cache_helper", "filler_trim_helper")
    kinds = {"HookRecord", "HookChain", "HookHead", "ModelUndo", "Resampler", "PaddingPruningHelper",
             "DiffusersHelper"}

    def cycles(n):
        for _ in range(n):
            for config in configs:
                smash(pipe, config)
            for name in names:
                getattr(pipe, name).disable()
        gc.collect()
        objects = gc.get_objects()
        return sum(type(o).__name__ in kinds for o in objects), len(objects)

    cycles(20)
    ours, everything = cycles(350)
    again = cycles(350)  # 2,100 smashes and disables in all
    assert again[0] == ours and again[1] - everything < 50
    assert not _toolkit.hooks(pipe) and not _toolkit.hooks(transformer) and type(pipe) is FluxPipeline

    for config in configs:
        smash(pipe, config)
    # A copy of the hooked transformer is the transformer alone: copying the pipeline or a helper would fail here.
    for cls in (FluxPipeline, *(type(getattr(pipe, name)) for name in names)):
        monkeypatch.setattr(cls, "__deepcopy__", lambda self, memo: pytest.fail("copied along"), raising=False)
    clone = copy.deepcopy(pipe.transformer)
    assert all(r.owner is None for r in _toolkit.hook_chain(clone, "forward"))
    inputs = dict(hidden_states=torch.randn(1, 4, 4), encoder_hidden_states=torch.randn(1, 3, 16),
                  pooled_projections=torch.randn(1, 16), timestep=torch.tensor([0.5]), img_ids=torch.zeros(4, 3),
                  txt_ids=torch.zeros(3, 3))
    for name in names:
        getattr(pipe, name).disable()
    assert torch.equal(clone(**inputs)[0], pipe.transformer(**inputs)[0])  # computes untreated
