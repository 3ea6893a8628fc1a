"""Every combination of the registered algorithms on a tiny FLUX pipeline either generates, and disabling its
helpers in either order gives back the untreated output bit for bit, or is refused before anything changes.

The variants come from the registry: every algorithm with its defaults (the framework's own included), the
cachers with a cache-mode choice also once per mode. A new algorithm joins the tables by being registered.
Quantizers that replace layers or weights for good have nothing to disable: with them, disabling the helpers gives
back the output of the same quantization applied alone. On a tiny language model, every quantizer next to every
recoverer in one smash either trains or is refused before anything changes.
"""

from __future__ import annotations

import copy
import itertools

import pytest
import torch

from tests.tiny_models import PROMPTS, make_generator, tiny_flux_pipeline
from velka.algorithms import FRAMEWORK_ALGORITHMS
from velka.config.smash_space import ALGORITHM_GROUPS
from velka_pro import SmashConfig, _toolkit
from velka_pro.algorithms import VELKA_PRO_ALGORITHMS
from velka_pro.smash import smash


# "fp4" runs its kernels under Triton's interpreter on this CPU; its own tests run it with the resamplers and check
# that the cachers refuse it.
NOT_COMPOSED = {"fp4"}
# Replace layers or weights for good: no helper to disable.
PERMANENT = {"quanto", "torch_dynamic", "half"}
# torch.compile traces the hook chains here; its tracing-only backend keeps the many pairs fast (the generated
# kernels are checked in the framework's own tests).
SETTINGS = {"torch_compile": {"torch_compile_backend": "eager"}}


def _variants(with_modes: bool) -> list[tuple[str, dict]]:
    """(label, configuration keys) per registered algorithm: its defaults, and each cache mode when asked."""
    out = []
    for name, cls in {**FRAMEWORK_ALGORITHMS, **VELKA_PRO_ALGORITHMS}.items():
        if name in NOT_COMPOSED:
            continue
        out.append((name, {cls.algorithm_group: name, **SETTINGS.get(name, {})}))
        if not with_modes:
            continue
        for hyperparameter in cls().get_hyperparameters():
            if hyperparameter.name == "cache_mode":
                for mode in hyperparameter.choices:
                    if mode != hyperparameter.default_value:
                        out.append((f"{name}/{mode}", {cls.algorithm_group: name, f"{name}_cache_mode": mode}))
    return out


ALL = _variants(with_modes=True)
PLAIN = _variants(with_modes=False) + [(label, keys) for label, keys in ALL if label == "periodic/midpoint"]


def _group(keys):
    return next(iter(keys))


def _config(*key_sets) -> SmashConfig:
    config = SmashConfig()
    for keys in key_sets:
        for key in sorted(keys, key=lambda k: k not in ALGORITHM_GROUPS):
            config[key] = keys[key]
    return config


def _generate(pipe, steps=8, size=64):
    return pipe(PROMPTS[0], num_inference_steps=steps, height=size, width=size, output_type="latent",
                generator=make_generator(0))[0]


def _state(pipe):
    """What a treatment may touch: the classes and instance attributes of the pipeline and its hooked parts."""
    objects = [pipe, pipe.transformer, pipe.scheduler, *pipe.transformer.transformer_blocks,
               *pipe.transformer.single_transformer_blocks]
    return [(type(obj), dict(vars(obj))) for obj in objects]


def _same_state(before, after, helpers_attached=False):
    """Same classes and attributes; with `helpers_attached`, disabled helpers may stay attached."""
    for (cls_a, attrs_a), (cls_b, attrs_b) in zip(before, after):
        assert cls_a is cls_b
        extra = {k for k in attrs_b.keys() - attrs_a.keys() if helpers_attached and k.endswith("_helper")}
        assert attrs_a.keys() == attrs_b.keys() - extra
        assert [k for k, v in attrs_a.items() if callable(v) and attrs_b[k] is not v] == []


def _helpers(pipe):
    return [value for name, value in vars(pipe).items() if name.endswith("_helper") and hasattr(value, "disable")]


@pytest.fixture(scope="module")
def pristine():
    pipe = tiny_flux_pipeline()
    references = {(steps, size): _generate(pipe, steps, size) for steps in (4, 8, 28) for size in (32, 64)}
    return pipe, references


def _permanent(key_sets) -> list[dict]:
    return [keys for keys in key_sets if keys and keys.get(_group(keys)) in PERMANENT]


def _reference(pristine, key_sets, steps, size):
    """The output once every helper is disabled: untreated, or quantized alone by the permanent algorithms."""
    base, references = pristine
    permanent = _permanent(key_sets)
    if not permanent:
        return references[(steps, size)]
    pipe = copy.deepcopy(base)
    for keys in permanent:
        smash(pipe, _config(keys))
    assert not _helpers(pipe)
    return _generate(pipe, steps, size)


def _attempt(pipe, *key_sets):
    """Smash with each configuration in turn; the error of the first one refused, else None."""
    for keys in key_sets:
        before = _state(pipe)
        try:
            smash(pipe, _config(keys))
        except (ValueError, TypeError) as error:
            _same_state(before, _state(pipe))
            return error
    return None


@pytest.mark.parametrize(
    "cacher, resampler",
    [(c, r) for c, r in itertools.product(ALL, ALL) if _group(c[1]) < _group(r[1])],
    ids=lambda v: v[0],
)
def test_one_smash_with_two_groups(pristine, cacher, resampler):
    """Two algorithms of different groups in one configuration."""
    base, references = pristine
    pipe = copy.deepcopy(base)
    before = _state(pipe)
    try:
        smash(pipe, _config(cacher[1], resampler[1]))
    except (ValueError, TypeError):
        _same_state(before, _state(pipe))
        assert torch.equal(_generate(pipe), references[(8, 64)])
        return
    reference = _reference(pristine, [cacher[1], resampler[1]], 8, 64)
    treated = _generate(pipe)
    assert treated.shape == reference.shape and torch.isfinite(treated).all()
    helpers = _helpers(pipe)
    # Either order of disabling restores the untreated pipeline exactly; enabling again restores the treatment.
    for order in (helpers[::-1], helpers):
        for helper in order:
            helper.disable()
        assert torch.equal(_generate(pipe), reference)
        _same_state(before, _state(pipe), helpers_attached=True)
        for helper in helpers:
            helper.enable()
        assert torch.equal(_generate(pipe), treated)


@pytest.mark.parametrize("first, second", list(itertools.product(PLAIN, PLAIN)), ids=lambda v: v[0])
def test_two_smashes(pristine, first, second):
    """One algorithm, then another (or the same again) in a second smash."""
    base, references = pristine
    pipe = copy.deepcopy(base)
    if _attempt(pipe, first[1]) is not None:
        assert torch.equal(_generate(pipe, 4), references[(4, 64)])
        return
    applied = [first[1]]
    once = _generate(pipe, 4)
    if _attempt(pipe, second[1]) is not None:
        # Refused: the first treatment runs on, unchanged.
        assert torch.equal(_generate(pipe, 4), once)
    else:
        applied.append(second[1])
        assert torch.isfinite(_generate(pipe, 4)).all()
    for helper in _helpers(pipe)[::-1]:
        helper.disable()
    assert not _toolkit.hooks(pipe) and not _toolkit.hooks(pipe.transformer)
    assert torch.equal(_generate(pipe, 4), _reference(pristine, applied, 4, 64))


CORE = [(label, keys) for label, keys in PLAIN if label in ("auto", "periodic", "adaptive", "periodic/midpoint")]
RESAMPLERS = [(label, keys) for label, keys in PLAIN if _group(keys) == "resampler"]


@pytest.mark.parametrize("steps, size", [(4, 64), (28, 64), (8, 32)])
@pytest.mark.parametrize("cacher", [(None, {})] + CORE, ids=lambda v: v[0] or "no cacher")
@pytest.mark.parametrize("resampler", RESAMPLERS, ids=lambda v: v[0])
def test_step_counts_and_sizes(pristine, cacher, resampler, steps, size):
    """Short and long generations, and a size too small for some stages (refused with a message)."""
    if cacher[0] is None and steps == 4 or cacher[0] not in (None, "auto") and size == 32:
        pytest.skip("covered by the neighbouring cells")
    base, references = pristine
    pipe = copy.deepcopy(base)
    reference = references[(steps, size)]
    try:
        smash(pipe, _config(*(keys for _, keys in (cacher, resampler) if keys)))
    except ValueError as error:
        assert "are not compatible" in str(error)  # refused by the compatibility lists
        assert torch.equal(_generate(pipe, steps, size), reference)
        return
    try:
        treated = _generate(pipe, steps, size)
    except ValueError as error:
        assert size == 32 and "too small for the scale factor" in str(error)
    else:
        assert treated.shape == reference.shape and torch.isfinite(treated).all()
    for helper in _helpers(pipe)[::-1]:
        helper.disable()
    assert torch.equal(_generate(pipe, steps, size), reference)


# ----------------------------------------------------------------------------------------------------------------
# A fault right after an algorithm's pre-smash hook, or right after its `_apply`: the model comes back bit for bit
# (module trees, parameter and buffer values and storages, attributes, hooks). Every registered algorithm (the
# framework's own included), on a tiny language model, Stable Diffusion and FLUX; an algorithm that does not fit a
# model is skipped by its model check. The configurations keep training short (one epoch of two samples) and arm the pre-smash work that changes
# weights (PiSSA's residuals).


class InjectedFault(Exception):
    """The fault a test injects into a smash."""


FAULT_POINTS = ["_pre_smash_hook", "_apply"]
FAULT_MODELS = ["lm", "sd", "flux"]
# Settings that make every algorithm fit and run quickly, where it declares them (by hyperparameter name).
FAULT_SETTINGS = {"num_epochs": 1, "training_batch_size": 2, "optimizer": "AdamW", "lora_variant": "pissa",
                  "lora_r": 4, "learning_rate": 1e-3, "backend": "eager"}
FAULT_ALGORITHMS = {**FRAMEWORK_ALGORITHMS, **VELKA_PRO_ALGORITHMS}


@pytest.fixture(scope="module")
def fault_models(tmp_path_factory):
    from tests.tiny_data import ShapesDataset, hf_text_dataset
    from tests.tiny_models import tiny_causal_lm, tiny_sd_pipeline
    from velka.data.velka_datamodule import VelkaDataModule
    from velka_pro.data.teacher_samples import DiffusionDistillationDataModule

    lm, tokenizer = tiny_causal_lm()
    pipes = {"sd": tiny_sd_pipeline(scheduler="ddim"), "flux": tiny_flux_pipeline()}
    captions = VelkaDataModule(list(PROMPTS[:2]), list(PROMPTS[2:3]), [])
    recordings = {
        kind: DiffusionDistillationDataModule(copy.deepcopy(pipe), captions, tmp_path_factory.mktemp(kind), seed=5,
                                              pipeline_kwargs={"num_inference_steps": 2, "guidance_scale": 1.0})
        for kind, pipe in pipes.items()
    }
    images = tuple(ShapesDataset(2, 64, seed=seed) for seed in range(3))
    texts = tuple(hf_text_dataset(n, seed) for seed, n in enumerate((4, 2, 2)))
    return {"lm": (lm, tokenizer), **{kind: (pipe, pipe.tokenizer) for kind, pipe in pipes.items()}}, \
        {"images": images, "texts": texts, **{f"recording/{kind}": data for kind, data in recordings.items()}}


def _fault_config(name, kind, tokenizer, data, tmp_path) -> SmashConfig:
    cls = FAULT_ALGORITHMS[name]
    config = SmashConfig(batch_size=2, cache_dir=tmp_path / "cache")
    config[cls.algorithm_group] = name
    for hyperparameter in cls().get_hyperparameters():
        key = hyperparameter.name
        if key in FAULT_SETTINGS:
            default = getattr(hyperparameter, "default_value", None)
            value = FAULT_SETTINGS[key]
            config[f"{name}_{key}"] = type(default)(value) if isinstance(default, (int, float)) else value
    if cls.tokenizer_required or cls.algorithm_group == "recoverer" and kind == "lm":
        config.add_tokenizer(tokenizer)
    if cls.dataset_required:
        if kind == "lm":
            config.add_data(data["texts"], collate_fn="text_generation_collate")
        elif "distillation" in name or "teacher" in name:
            config.add_data(data[f"recording/{kind}"])
        else:
            config.add_data(data["images"], collate_fn="image_generation_collate")
    return config


def _fits(cls, model) -> bool:
    try:
        return bool(cls().model_check_fn(model))
    except ValueError:  # a check that needs what this process lacks (several processes for ring attention)
        return False


@pytest.mark.parametrize("point", FAULT_POINTS)
@pytest.mark.parametrize("kind", FAULT_MODELS)
@pytest.mark.parametrize("name", list(FAULT_ALGORITHMS))
def test_a_fault_after_any_algorithm_step_leaves_the_model_bit_for_bit(fault_models, tmp_path, monkeypatch,
                                                                      name, kind, point):
    from tests import quant_support  # noqa: F401  (fp_quant's kernels on this CPU; imported before fp_quant)
    from tests.snapshots import differences, snapshot

    models, data = fault_models
    pristine, tokenizer = models[kind]
    cls = FAULT_ALGORITHMS[name]
    if not _fits(cls, pristine):
        pytest.skip(f"{name!r} does not treat the {kind} model")
    model = copy.deepcopy(pristine)
    config = _fault_config(name, kind, tokenizer, data, tmp_path)
    original = getattr(cls, point, None)

    def faulty(self, model, smash_config):
        result = original(self, model, smash_config) if original is not None else None
        raise InjectedFault(f"after {name}.{point}")
        return result  # pragma: no cover

    monkeypatch.setattr(cls, point, faulty, raising=False)
    before = snapshot(model)
    with pytest.raises(InjectedFault):
        smash(model, config)
    assert differences(before, snapshot(model)) == []


# ----------------------------------------------------------------------------------------------------------------
# Quantizer and recoverer in one smash on the tiny language model: the pairs below train (every weight finite, the
# quantizer's dtype kept); every other pair is refused before anything changes.

TRAINED_ON_LM = {(quantizer, recoverer) for quantizer in ("half", "quanto")
                 for recoverer in ("text_to_text_revo", "text_to_text_inplace_revo", "text_to_text_lora")}
LM_PAIRS = [(q, r) for q, q_cls in FAULT_ALGORITHMS.items()
            if q_cls.algorithm_group == "quantizer" and q not in NOT_COMPOSED
            for r, r_cls in FAULT_ALGORITHMS.items() if r_cls.algorithm_group == "recoverer"]


@pytest.mark.parametrize("quantizer, recoverer", LM_PAIRS, ids=[f"{q}+{r}" for q, r in LM_PAIRS])
def test_a_quantizer_and_a_recoverer_on_a_language_model(fault_models, tmp_path, quantizer, recoverer):
    from tests.snapshots import differences, snapshot

    models, data = fault_models
    pristine, tokenizer = models["lm"]
    model = copy.deepcopy(pristine)
    before = snapshot(model)
    try:
        config = _fault_config(recoverer, "lm", tokenizer, data, tmp_path)
        config["quantizer"] = quantizer
        smash(model, config)
    except ValueError:
        assert (quantizer, recoverer) not in TRAINED_ON_LM
        assert differences(before, snapshot(model)) == []
        return
    assert (quantizer, recoverer) in TRAINED_ON_LM
    weights = [p for p in model.parameters() if p.is_floating_point()]
    assert all(torch.isfinite(p).all() for p in weights) and not any(p.requires_grad for p in weights)
    if quantizer == "half":
        assert {p.dtype for p in weights} == {torch.float16}
