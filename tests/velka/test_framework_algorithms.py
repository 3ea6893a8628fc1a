"""The framework's own algorithms on real models: "torch_compile", "quanto", "torch_dynamic" and "half"."""

from __future__ import annotations

import copy

import pytest
import torch

from tests.fakes import Tap
from tests.hostile.values import HOSTILE
from tests.tiny_models import PROMPTS, make_generator, tiny_causal_lm, tiny_flux_pipeline, tiny_sd_pipeline
from velka import SmashConfig, smash
from velka.algorithms import FRAMEWORK_ALGORITHMS, get_algorithms
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro import _toolkit


def generate(pipe, steps=4):
    return pipe(PROMPTS[0], num_inference_steps=steps, height=64, width=64, output_type="latent",
                generator=make_generator(0))[0]


def logits(model, ids=None):
    ids = torch.tensor([[1, 5, 9, 12, 7, 3]]) if ids is None else ids
    with torch.no_grad():
        return model(ids).logits


def _copy(value):
    if isinstance(value, torch.Tensor):
        return value.dequantize().clone() if value.is_quantized else value.clone()
    return tuple(map(_copy, value)) if isinstance(value, (tuple, list)) else value


def _same(a, b):
    if isinstance(a, torch.Tensor):
        return torch.equal(a, b)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(map(_same, a, b))
    return a == b


def state(model):
    """Everything a refused smash must leave as it was: weights (packed ones too), module types, attributes."""
    return ({k: _copy(v) for k, v in model.state_dict().items()}, [type(m) for m in model.modules()],
            dict(vars(model)))


def assert_state(model, before):
    weights, types, attrs = before
    after = {k: _copy(v) for k, v in model.state_dict().items()}
    assert after.keys() == weights.keys() and all(_same(after[k], weights[k]) for k in weights)
    assert [type(m) for m in model.modules()] == types and vars(model).keys() == attrs.keys()


@pytest.fixture(scope="module")
def lm():
    return tiny_causal_lm()[0]


@pytest.fixture(scope="module")
def flux():
    pipe = tiny_flux_pipeline()
    return pipe, generate(pipe)


def test_registered_as_the_framework_own():
    for name, cls in FRAMEWORK_ALGORITHMS.items():
        assert get_algorithms()[name] is cls and cls.algorithm_name == name
        assert cls.__module__.startswith("velka.algorithms.")
    from velka_pro.algorithms import VELKA_PRO_ALGORITHMS

    assert not set(FRAMEWORK_ALGORITHMS) & set(VELKA_PRO_ALGORITHMS)


# --------------------------------------------------------------------------------------------------------
# torch_compile


@pytest.fixture(scope="module")
def compiled_flux(flux):
    """The quick pick's speed recommendation, "auto" + "torch_compile" (inductor), compiled once for the module."""
    base, _ = flux
    cached = smash(copy.deepcopy(base), SmashConfig({"cacher": "auto"})).model
    pipe = smash(copy.deepcopy(base), SmashConfig({"cacher": "auto", "compiler": "torch_compile"})).model
    return pipe, generate(pipe), generate(cached)


def test_inductor_runs_under_the_cache_hook_and_disables_exactly(compiled_flux):
    pipe, compiled, cached = compiled_flux
    chain = _toolkit.hook_chain(pipe.transformer, "forward")
    assert chain[0].owner is pipe.compile_helper and chain[1].owner is pipe.cache_helper  # compile on top
    assert torch.allclose(compiled, cached, atol=1e-4)
    pipe.compile_helper.disable()
    try:
        assert torch.equal(generate(pipe), cached)  # the eager forward, under the same cache
        assert _toolkit.hook_chain(pipe.transformer, "forward")[0].owner is pipe.cache_helper
    finally:
        pipe.compile_helper.enable()
    assert torch.equal(generate(pipe), compiled)


def test_compiled_deep_copy_computes_with_its_own_weights(compiled_flux):
    pipe, compiled, _ = compiled_flux
    clone = copy.deepcopy(pipe)
    assert clone.compile_helper is not pipe.compile_helper and clone.compile_helper.module is clone.transformer
    with torch.no_grad():
        clone.transformer.proj_out.bias.add_(1.0)
    assert not torch.allclose(generate(clone), compiled, atol=1e-2)
    assert torch.equal(generate(pipe), compiled)


def test_compile_keeps_the_hooks_below_and_a_second_compile_retires_the_first(lm):
    model = copy.deepcopy(lm)
    reference = logits(model)
    tap = Tap(model, "forward")
    config = SmashConfig({"compiler": "torch_compile", "torch_compile_backend": "eager"})
    smash(model, config)
    first = model.compile_helper
    assert torch.equal(logits(model), reference) and tap.calls == 1
    smash(model, config)
    assert not first.enabled and model.compile_helper.enabled
    assert [r.owner for r in _toolkit.hook_chain(model, "forward")] == [model.compile_helper, tap]
    assert torch.equal(logits(model), reference) and tap.calls == 2
    model.compile_helper.disable()
    tap.remove()
    assert "forward" not in vars(model) and not _toolkit.hooks(model)


def _sequential():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.GELU(), torch.nn.Linear(16, 8)), torch.randn(3, 8)


def _encoder():
    torch.manual_seed(0)
    layer = torch.nn.TransformerEncoderLayer(8, 2, 16, dropout=0.0, batch_first=True)
    return torch.nn.TransformerEncoder(layer, 2, enable_nested_tensor=False).eval(), torch.randn(2, 5, 8)


def _graphs(call):
    """Graphs torch's tracer captured while `call` ran (a fresh tracer state: nothing cached before)."""
    from torch._dynamo.utils import counters

    torch._dynamo.reset()
    counters.clear()
    with torch.no_grad():
        out = call()
    return out, counters["stats"]["unique_graphs"]


@pytest.mark.parametrize("build", [_sequential, _encoder], ids=["Sequential", "TransformerEncoder"])
def test_a_module_of_torchs_own_classes_compiles_as_torch_compile_compiles_it(build):
    model, x = build()
    with torch.no_grad():
        eager = model(x)
    _, wanted = _graphs(lambda: torch.compile(model, backend="eager")(x))
    assert wanted >= 1
    smash(model, SmashConfig({"compiler": "torch_compile", "torch_compile_backend": "eager"}))
    out, graphs = _graphs(lambda: model(x))
    assert graphs == wanted and torch.allclose(out, eager, atol=1e-6)
    model.compile_helper.disable()
    assert "forward" not in vars(model)


def test_a_module_of_torchs_own_classes_under_another_hook_is_refused():
    """Below another component's hook, torch's tracer starts no frame in torch's own forward: nothing would be
    compiled, so the compiler says so before anything changes."""
    model, x = _sequential()
    tap = Tap(model, "forward")
    before = state(model)
    with pytest.raises(ValueError, match=r"torch_compile would compile nothing on this Sequential: .* hooks of Tap"):
        smash(model, SmashConfig({"compiler": "torch_compile", "torch_compile_backend": "eager"}))
    assert_state(model, before)
    assert [r.owner for r in _toolkit.hook_chain(model, "forward")] == [tap]
    tap.remove()


def test_a_compile_helper_that_fails_to_enable_leaves_the_one_in_effect(lm, monkeypatch):
    """The compiler attaches by the shared attach rule: a failure part-way brings the retired helper back."""
    from velka.algorithms import torch_compile

    model = copy.deepcopy(lm)
    tap = Tap(model, "forward")
    config = SmashConfig({"compiler": "torch_compile", "torch_compile_backend": "eager"})
    smash(model, config)
    first = model.compile_helper
    enable = torch_compile.CompileHelper.enable

    def enable_then_fail(self):
        enable(self)
        if self is not first:
            raise RuntimeError("enable failed")

    monkeypatch.setattr(torch_compile.CompileHelper, "enable", enable_then_fail)
    with pytest.raises(RuntimeError, match="enable failed"):
        FRAMEWORK_ALGORITHMS["torch_compile"]()._apply(model, SmashConfigPrefixWrapper(config, "torch_compile_"))
    assert model.compile_helper is first and first.enabled
    assert [r.owner for r in _toolkit.hook_chain(model, "forward")] == [first, tap]
    first.disable()
    tap.remove()
    assert not _toolkit.hooks(model)


def test_inductor_without_a_cxx_compiler_is_refused_before_anything_changes(lm, monkeypatch):
    from velka.algorithms import torch_compile

    model = copy.deepcopy(lm)
    before = state(model)
    monkeypatch.setattr(torch_compile, "_cxx_compiler", lambda: None)
    with pytest.raises(ValueError, match="C\\+\\+ compiler"):
        smash(model, SmashConfig({"compiler": "torch_compile"}))
    assert_state(model, before)
    smash(model, SmashConfig({"compiler": "torch_compile", "torch_compile_backend": "aot_eager"}))  # no compiler


@pytest.mark.parametrize("name", ["torch_compile", "quanto", "torch_dynamic", "half"])
def test_models_without_a_module_to_treat_are_refused(name):
    cls = FRAMEWORK_ALGORITHMS[name]
    assert not cls().model_check_fn(object()) and not cls().model_check_fn("pipeline")
    assert cls().model_check_fn(torch.nn.Sequential(torch.nn.Linear(4, 4)))


# --------------------------------------------------------------------------------------------------------
# Quantizers


@pytest.mark.parametrize("bits", [8, 4, 2])
def test_quanto_quantizes_every_linear_but_the_tied_head(lm, bits):
    from optimum.quanto.nn import QLinear

    model = copy.deepcopy(lm)
    reference = logits(model)
    smash(model, SmashConfig({"quantizer": "quanto", "quanto_weight_bits": bits}))
    quantized = [name for name, m in model.named_modules() if isinstance(m, QLinear)]
    assert len(quantized) == 14 and "lm_head" not in quantized  # 7 per layer
    assert model.lm_head.weight is model.model.embed_tokens.weight  # still tied
    error = (logits(model) - reference).abs().max().item()
    assert 0 < error < {8: 0.05, 4: 0.5, 2: 5.0}[bits]
    with pytest.raises(ValueError, match="already quantized by quanto"):
        smash(model, SmashConfig({"quantizer": "quanto"}))


@pytest.mark.parametrize("first, second", [("torch_dynamic", "torch_dynamic"), ("quanto", "torch_dynamic"),
                                           ("torch_dynamic", "quanto"), ("quanto", "quanto")])
def test_a_second_quantizer_is_told_what_quantized_the_model(lm, first, second):
    model = copy.deepcopy(lm)
    smash(model, SmashConfig({"quantizer": first}))
    before = state(model)
    with pytest.raises(ValueError, match=rf"^The model is not compatible with the quantizer '{second}'\. The model "
                                         rf"is already quantized by {first} \(14 layers, e\.g\. 'model\.layers\.0\."):
        smash(model, SmashConfig({"quantizer": second}))
    assert_state(model, before)


@pytest.mark.parametrize("name", ["quanto", "torch_dynamic"])
def test_weights_on_the_meta_device_are_refused(name):
    with torch.device("meta"):
        model = torch.nn.Sequential(torch.nn.Linear(8, 8), torch.nn.ReLU(), torch.nn.Linear(8, 4))
    with pytest.raises(ValueError, match=rf"^The model is not compatible with the quantizer '{name}'\. Its weights "
                                         r"are on the meta device \(e\.g\. '0''s\), with no values to quantize"):
        smash(model, SmashConfig({"quantizer": name}))
    assert [type(m) for m in model] == [torch.nn.Linear, torch.nn.ReLU, torch.nn.Linear]


def test_quanto_layers_pass_gradients_and_keep_their_codes_frozen(lm):
    from velka_pro.algorithms.recovery.adapters.utils import is_trainable

    model = copy.deepcopy(lm)
    smash(model, SmashConfig({"quantizer": "quanto", "quanto_weight_bits": 4}))
    model.requires_grad_(True)
    ids = torch.tensor([[1, 5, 9, 12, 7, 3]])
    model(ids, labels=ids).loss.backward()
    norm = model.model.layers[0].input_layernorm.weight  # before every quantized layer of the first block
    assert norm.grad is not None and norm.grad.abs().sum() > 0
    assert model.model.embed_tokens.weight.grad.abs().sum() > 0
    q_proj = model.model.layers[0].self_attn.q_proj
    assert not is_trainable(q_proj.weight) and is_trainable(norm)


def test_quanto_treats_a_pipeline_denoiser_with_its_convolutions():
    from optimum.quanto.nn import QConv2d, QLinear

    pipe = tiny_sd_pipeline()
    reference = generate(pipe, steps=2)
    smash(pipe, SmashConfig({"quantizer": "quanto", "quanto_weight_bits": 8}))
    kinds = {type(m) for m in pipe.unet.modules()}
    assert QConv2d in kinds and QLinear in kinds
    assert not any(isinstance(m, (QConv2d, QLinear)) for m in pipe.vae.modules())
    assert (generate(pipe, steps=2) - reference).abs().max() < 0.05


@pytest.mark.parametrize("weight_dtype, tolerance", [("qint8", 0.05), ("float16", 1e-3)])
def test_torch_dynamic_quantizes_the_linear_layers_on_the_cpu(lm, weight_dtype, tolerance):
    from torch.ao.nn.quantized import dynamic

    model = copy.deepcopy(lm)
    reference = logits(model)
    smash(model, SmashConfig({"quantizer": "torch_dynamic", "torch_dynamic_weight_dtype": weight_dtype}))
    layers = [name for name, m in model.named_modules() if isinstance(m, dynamic.Linear)]
    assert len(layers) == 14 and "lm_head" not in layers
    assert (logits(model) - reference).abs().max().item() < tolerance
    fresh = copy.deepcopy(lm)
    with pytest.raises(ValueError, match="CPU only"):
        smash(fresh, SmashConfig({"quantizer": "torch_dynamic"}, device="cuda"))


def test_half_makes_every_weight_float16(lm, flux):
    model = copy.deepcopy(lm)
    reference = logits(model)
    smash(model, SmashConfig({"quantizer": "half"}))
    assert {p.dtype for p in model.parameters()} == {torch.float16}
    assert (logits(model).float() - reference).abs().max() < 0.05
    pipe = copy.deepcopy(flux[0])
    smash(pipe, SmashConfig({"quantizer": "half"}))
    for component in (pipe.transformer, pipe.vae, pipe.text_encoder):
        assert {p.dtype for p in component.parameters()} == {torch.float16}
    assert torch.isfinite(generate(pipe)).all()


# --------------------------------------------------------------------------------------------------------
# What a recoverer can train after them


def recovery_config(tmp_path, quantizer, recoverer, **keys):
    config = SmashConfig(cache_dir=tmp_path)
    config.load_dict({"quantizer": quantizer, "recoverer": recoverer, **keys})
    config.add_tokenizer(tiny_causal_lm()[1])
    config.add_data(object())
    return config


@pytest.mark.parametrize("quantizer, recoverer, message", [
    ("torch_dynamic", "text_to_text_inplace_revo", "pass no gradient to anything before them \\('torch_dynamic' is"),
    ("torch_dynamic", "text_to_text_lora", "pass no gradient"),
])
def test_recovery_that_cannot_train_is_refused_before_anything_changes(lm, tmp_path, quantizer, recoverer, message):
    model = copy.deepcopy(lm)
    before = state(model)
    with pytest.raises(ValueError, match=message):
        smash(model, recovery_config(tmp_path, quantizer, recoverer))
    assert_state(model, before)


def test_recovery_of_a_model_already_holding_dynamic_int8_layers_is_refused(lm, tmp_path):
    model = copy.deepcopy(lm)
    smash(model, SmashConfig({"quantizer": "torch_dynamic"}))
    before = state(model)
    config = recovery_config(tmp_path, None, "text_to_text_inplace_revo")
    with pytest.raises(ValueError, match="the model holds 14 of them, e.g. 'model.layers.0.self_attn.q_proj'"):
        smash(model, config)
    assert_state(model, before)


@pytest.mark.parametrize("recoverer", ["text_to_text_lora", "text_to_text_inplace_revo", "text_to_text_revo"])
def test_half_lets_every_text_recoverer_through_its_checks(lm, tmp_path, recoverer):
    """The text finetuner trains float16 weights through float32 copies: no recoverer is refused for its weights."""
    config = recovery_config(tmp_path, "half", recoverer)
    FRAMEWORK_ALGORITHMS["half"]()._validate_smash(lm, SmashConfigPrefixWrapper(config, "half_"))


@pytest.mark.parametrize("quantizer, recoverer", [("quanto", None), ("torch_dynamic", None),
                                                   ("quanto", "text_to_text_inplace_revo")])
def test_half_refuses_a_model_holding_quantized_layers(lm, tmp_path, quantizer, recoverer):
    model = copy.deepcopy(lm)
    smash(model, SmashConfig({"quantizer": quantizer}))
    before = state(model)
    config = recovery_config(tmp_path, "half", recoverer) if recoverer else SmashConfig({"quantizer": "half"})
    with pytest.raises(ValueError, match=r"^half casts float weights, but the model holds quantized layers \(14, "
                                         r"e\.g\. 'model\.layers\.0\.self_attn\.q_proj'\); apply 'half' before"):
        smash(model, config)
    assert_state(model, before)


# --------------------------------------------------------------------------------------------------------
# Hostile hyperparameter values


HYPERPARAMETERS = [(name, hp.name) for name, cls in FRAMEWORK_ALGORITHMS.items() for hp in cls().get_hyperparameters()]


class View(dict):
    """A prefixed view over raw values, as `smash` hands it to an algorithm, without the configuration's checks."""

    device = "cpu"


@pytest.mark.parametrize("name, key", HYPERPARAMETERS, ids=[f"{n}_{k}" for n, k in HYPERPARAMETERS])
@pytest.mark.parametrize("label, make", HOSTILE, ids=[label for label, _ in HOSTILE])
def test_hostile_hyperparameter_values_are_refused(name, key, label, make):
    cls = FRAMEWORK_ALGORITHMS[name]
    config = SmashConfig({cls.algorithm_group: name})
    saved = dict(config._configuration)
    with pytest.raises(ValueError):
        config[f"{name}_{key}"] = make()
    assert dict(config._configuration) == saved
    model = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2))
    before = state(model)
    values = {hp.name: hp.default_value for hp in cls().get_hyperparameters()}
    values[key] = make()
    with pytest.raises(ValueError, match=f"{name}_{key} must be one of"):
        cls()._validate_smash(model, View(values))
    assert_state(model, before)
