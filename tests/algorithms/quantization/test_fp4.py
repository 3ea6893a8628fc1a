import copy

import pytest
import torch

import velka_pro.algorithms.quantization.fp4 as fp4
from tests import quant_support
from tests.tiny_models import make_generator, tiny_flux_pipeline, tiny_llama
from velka import SmashConfig
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka.config.target_modules import TargetModules
from velka.engine.save import SAVE_FUNCTIONS
from velka_pro.algorithms.quantization.fp4 import Fp4Quantizer, quantize_linear_layer_fp4
from velka_pro.smash import smash

EXCLUDE = ["*embed*", "*norm*", "*.proj_out", "*lm_head"]


class Net(torch.nn.Module):
    """Linear layers under names the default excludes catch, and ones they do not."""

    def __init__(self, hidden=64, seed=0):
        super().__init__()
        gen = torch.Generator().manual_seed(seed)
        self.embed_proj = torch.nn.Linear(hidden, hidden)
        self.up = torch.nn.Linear(hidden, 2 * hidden)
        self.act = torch.nn.GELU()
        self.down = torch.nn.Linear(2 * hidden, hidden, bias=False)
        self.norm = torch.nn.LayerNorm(hidden)
        self.block = torch.nn.Module()
        self.block.proj_out = torch.nn.Linear(hidden, hidden)
        self.lm_head = torch.nn.Linear(hidden, 32)
        with torch.no_grad():
            for p in self.parameters():
                p.copy_(torch.randn(p.shape, generator=gen) * 0.2)

    def forward(self, x):
        x = self.embed_proj(x)
        x = self.down(self.act(self.up(x)))
        return self.lm_head(self.block.proj_out(self.norm(x)))


def config(**settings):
    smash_config = SmashConfig()
    smash_config["quantizer"] = "fp4"
    for key, value in settings.items():
        smash_config["fp4_" + key] = value
    return smash_config


def view(**settings):
    base = {"fp4_forward_dtype": "mxfp4", "fp4_hadamard_group_size": 32, "fp4_target_modules": None}
    base.update({"fp4_" + k: v for k, v in settings.items()})
    return SmashConfigPrefixWrapper(base, "fp4_")


def layer_types(model):
    return {name: type(m).__name__ for name, m in model.named_modules() if name}


# ---------------------------------------------------------------------------------------------------------------
# Declarations


def test_class_attributes():
    assert Fp4Quantizer.algorithm_name == "fp4" and Fp4Quantizer.algorithm_group == "quantizer"
    assert list(Fp4Quantizer.references) == ["Github"]
    assert Fp4Quantizer.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert Fp4Quantizer.runs_on == ["cuda", "accelerate"]
    assert not (Fp4Quantizer.tokenizer_required or Fp4Quantizer.processor_required or Fp4Quantizer.dataset_required)
    assert Fp4Quantizer.compatible_algorithms == {
        "factorizer": ["qkv_diffusers"],
        "cacher": ["legacy_block_memo", "periodic", "adaptive", "fora", "auto", "deepcache", "taylor", "taylor_auto"],
        "distributer": ["ring_attn"],
        "resampler": ["bottleneck", "ascendo"],
    }
    assert list(Fp4Quantizer.compatible_algorithms) == ["factorizer", "cacher", "distributer", "resampler"]


def test_hyperparameters():
    first, second = Fp4Quantizer().get_hyperparameters(), Fp4Quantizer().get_hyperparameters()
    assert [h.name for h in first] == ["forward_dtype", "hadamard_group_size", "target_modules"]
    assert all(a is not b and a.meta is not b.meta for a, b in zip(first, second))
    dtype, group, targets = first
    assert list(dtype.choices) == ["mxfp4", "nvfp4"] and dtype.default_value == "mxfp4"
    assert list(group.sequence) == [32, 16] and group.default_value == 32
    assert isinstance(targets, TargetModules) and targets.default_value is None
    assert dtype.meta == {"desc": "The float4 dtype to use for weight quantization."}
    assert group.meta == {"desc": "The size for computing the hadamard transform."}
    assert targets.meta["desc"] == (
        "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only the "
        f"transformer in a diffusion pipeline. See the {TargetModules.documentation_name_with_link} documentation "
        "for more details."
    )


@pytest.mark.parametrize(
    "unet, transformer, include",
    [(True, False, ["unet.*"]), (False, True, ["transformer.*"]), (True, True, ["unet.*"]), (False, False, ["*"])],
)
def test_default_targets_and_model_check(monkeypatch, unet, transformer, include):
    monkeypatch.setattr(fp4, "is_unet_pipeline", lambda model: unet)
    monkeypatch.setattr(fp4, "is_transformer_pipeline", lambda model: transformer)
    quantizer = Fp4Quantizer()
    assert quantizer.get_model_dependent_hyperparameter_defaults(object(), None) == {
        "include": include,
        "exclude": EXCLUDE,
    }
    assert bool(quantizer.model_check_fn(object())) == (unet or transformer)
    assert quantizer.model_check_fn(torch.nn.Linear(2, 2)) is True


def test_model_check_on_real_objects():
    quantizer = Fp4Quantizer()
    assert quantizer.model_check_fn(tiny_flux_pipeline()) is True
    assert quantizer.model_check_fn("a string") is False


@pytest.mark.parametrize("capability, pseudoquant", [(None, True), ((12, 0), False), ((13, 1), False),
                                                     ((11, 0), True), ((10, 0), True)])
def test_packages_and_capability(monkeypatch, fp_quant, capability, pseudoquant):
    if capability is not None:
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "current_device", lambda: 3)
        monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device: capability if device == 3 else None)
    packages = Fp4Quantizer().import_algorithm_packages()
    assert list(packages) == ["FPQuantLinear", "FPQuantConfig", "FPQuantDtype", "pseudoquant",
                              "replace_with_fp_quant_linear"]
    assert packages["FPQuantLinear"] is fp_quant.FPQuantLinear
    assert packages["replace_with_fp_quant_linear"] is fp_quant.replace_with_fp_quant_linear
    assert packages["pseudoquant"] is pseudoquant


# ---------------------------------------------------------------------------------------------------------------
# Applying


@pytest.mark.parametrize("forward_dtype", ["mxfp4", "nvfp4"])
def test_plain_module_default_targets(fp_quant, forward_dtype):
    model = Net()
    x = torch.randn(6, 64, generator=make_generator(1))
    reference = model(x).detach()
    weights = {name: m.weight for name, m in model.named_modules() if isinstance(m, torch.nn.Linear)}
    out = Fp4Quantizer()._apply(model, view(forward_dtype=forward_dtype))
    assert out is model
    types = layer_types(model)
    assert types["up"] == types["down"] == "FPQuantLinear"
    assert {types[n] for n in ("embed_proj", "block.proj_out", "lm_head")} == {"Linear"}
    assert model.norm.__class__ is torch.nn.LayerNorm
    assert model.up.config.forward_dtype is getattr(fp_quant.FPQuantDtype, forward_dtype.upper())
    assert model.up.weight is None and model.up.dqweight.shape == weights["up"].shape
    assert model.up.bias.requires_grad and model.down.bias is None
    assert model.up.dqweight.device.type == "cpu"
    error = quant_support.relative_rms(model(x), reference)
    assert 0.01 < error < 0.3  # quantized, yet close


def test_settings_reach_the_layer_configuration(fp_quant):
    model = Net()
    Fp4Quantizer()._apply(model, view(forward_dtype="nvfp4", hadamard_group_size=16))
    layer_config = model.up.config
    assert layer_config.forward_dtype is fp_quant.FPQuantDtype.NVFP4
    assert layer_config.hadamard_group_size == 16 and type(layer_config.hadamard_group_size) is int
    assert layer_config.forward_method == "abs_max" and layer_config.backward_dtype is fp_quant.FPQuantDtype.BF16
    assert layer_config.pseudoquantization is True
    assert model.up.forward_hadamard_matrix.shape == (16, 16)


def test_explicit_targets_are_used_as_given(fp_quant):
    model = Net()
    Fp4Quantizer()._apply(model, view(target_modules={"include": ["lm_head", "embed_*"], "exclude": []}))
    types = layer_types(model)
    assert types["lm_head"] == types["embed_proj"] == "FPQuantLinear"
    assert types["up"] == types["down"] == "Linear"


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"forward_dtype": "MXFP4"}, ValueError, "Unsupported forward_dtype: MXFP4"),
        ({"forward_dtype": None}, ValueError, "Unsupported forward_dtype: None"),
        ({"forward_dtype": "fp8"}, ValueError, "Unsupported forward_dtype: fp8"),
        ({"hadamard_group_size": 16}, ValueError, "must be one of 32, 64, 128 for mxfp4"),
        ({"forward_dtype": "nvfp4", "hadamard_group_size": 8}, ValueError, "one of 16, 32, 64, 128 for nvfp4"),
        ({"hadamard_group_size": True}, TypeError, "hadamard_group_size"),
        ({"hadamard_group_size": "32"}, TypeError, "hadamard_group_size"),
        ({"hadamard_group_size": 2**80}, ValueError, "hadamard_group_size"),
        ({"hadamard_group_size": float("nan")}, ValueError, "hadamard_group_size"),
    ],
)
def test_refused_settings_change_nothing(fp_quant, settings, error, message):
    model = Net()
    before = copy.deepcopy(model.state_dict())
    with pytest.raises(error, match=message):
        Fp4Quantizer()._apply(model, view(**settings))
    assert set(layer_types(model).values()) <= {"Linear", "GELU", "LayerNorm", "Module"}
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())


def test_text_subclasses_and_integral_floats_are_accepted(fp_quant):
    class Text(str):
        def __eq__(self, other):
            raise RuntimeError("compared")

        __hash__ = str.__hash__

    model = Net()
    Fp4Quantizer()._apply(model, view(forward_dtype=Text("nvfp4"), hadamard_group_size=32.0))
    assert model.up.config.forward_dtype is fp_quant.FPQuantDtype.NVFP4


def test_indivisible_layer_is_refused_before_any_swap(fp_quant):
    model = Net()
    model.odd = torch.nn.Linear(40, 64)
    with pytest.raises(ValueError, match=r"`odd` to FP4: its 40 input features .* group size 32"):
        Fp4Quantizer()._apply(model, view())
    assert "FPQuantLinear" not in layer_types(model).values()


def test_a_failure_part_way_puts_every_layer_back(fp_quant, monkeypatch):
    model = Net()
    originals = {name: m for name, m in model.named_modules()}
    real = fp4.quantize_linear_layer_fp4
    calls = []

    def second_fails(parent, child_name, **kwargs):
        calls.append(child_name)
        if len(calls) == 2:
            raise RuntimeError("out of memory")
        real(parent, child_name, **kwargs)

    monkeypatch.setattr(fp4, "quantize_linear_layer_fp4", second_fails)
    cleanups = []
    monkeypatch.setattr(fp4, "safe_memory_cleanup", lambda: cleanups.append(1))
    with pytest.raises(RuntimeError, match="out of memory"):
        Fp4Quantizer()._apply(model, view())
    assert calls == ["up", "down"] and cleanups == []
    assert {name: m for name, m in model.named_modules()} == originals


def test_nested_function_checks_its_arguments(fp_quant, monkeypatch):
    captured = {}

    def capture(fn, model, target_modules):
        captured["fn"] = fn
        return model

    monkeypatch.setattr(fp4, "map_targeted_nn_roots", capture)
    model = Net()
    assert Fp4Quantizer()._apply(model, view()) is model
    fn = captured["fn"]
    assert fn(None, model, []) is model
    with pytest.raises(TypeError):
        fn(3, model, ["up"])
    with pytest.raises(TypeError):
        fn(None, model, ("up",))
    with pytest.raises(TypeError):
        fn(None, model, [b"up"])
    assert type(model.up) is torch.nn.Linear


def test_missing_key_and_missing_package(monkeypatch):
    with pytest.raises(KeyError):
        Fp4Quantizer()._apply(Net(), SmashConfigPrefixWrapper({}, "fp4_"))

    def no_package(self):
        raise ImportError("No module named 'fp_quant'")

    monkeypatch.setattr(Fp4Quantizer, "import_algorithm_packages", no_package)
    model = Net()
    with pytest.raises(ImportError):
        Fp4Quantizer()._apply(model, view())
    assert type(model.up) is torch.nn.Linear


# ---------------------------------------------------------------------------------------------------------------
# On this machine (no CUDA): Triton's interpreter


README_FP4 = """
import json, torch
from velka_pro import SmashConfig
from velka_pro.smash import smash

torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.ReLU(), torch.nn.Linear(64, 32))
before = {k: v.clone() for k, v in model.state_dict().items()}
config = SmashConfig()
config["quantizer"] = "fp4"
try:
    smashed = smash(model, config)
except ValueError as error:
    same = all(torch.equal(v, before[k]) for k, v in model.state_dict().items()) and model.state_dict().keys() == before.keys()
    print(json.dumps({"refused": str(error), "unchanged": same, "types": [type(m).__name__ for m in model]}))
else:
    output = smashed.model(torch.randn(2, 64))
    print(json.dumps({"types": [type(m).__name__ for m in smashed.model], "finite": bool(torch.isfinite(output).all())}))
"""


@pytest.mark.parametrize("interpreter", [True, False], ids=["TRITON_INTERPRET=1", "unset"])
def test_the_readme_path_in_a_fresh_process(tmp_path, interpreter):
    """No test helper: the quantizer prepares fp_quant's autotuners itself; without the interpreter switched on
    before Triton's import, the model check refuses and says what to set."""
    import json
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "TRITON_INTERPRET"}
    if interpreter:
        env["TRITON_INTERPRET"] = "1"
    done = subprocess.run([sys.executable, "-c", README_FP4], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if interpreter:
        assert result == {"types": ["FPQuantLinear", "ReLU", "FPQuantLinear"], "finite": True}
    else:
        refused = result.pop("refused")
        assert result == {"unchanged": True, "types": ["Linear", "ReLU", "Linear"]}
        # The documented sentence first, then the reason: what to set.
        assert refused.startswith("The model is not compatible with the quantizer 'fp4'. The FP4 kernels cannot run "
                                  "on this machine: it has no CUDA")
        assert refused.endswith("Start Python with the environment variable TRITON_INTERPRET=1 (Triton reads it when "
                                "it is first imported, and torch imports it early).")


def test_bfloat16_layers_are_refused_before_any_change(fp_quant):
    model = Net().to(torch.bfloat16)
    before = copy.deepcopy(model.state_dict())
    config = SmashConfig()
    config["quantizer"] = "fp4"
    with pytest.raises(ValueError, match=r"^Cannot quantize `up` to FP4 on this machine: it holds bfloat16 weights"):
        smash(model, config)
    assert "FPQuantLinear" not in layer_types(model).values()
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
    model.to(torch.float16)  # computed correctly under the interpreter
    assert type(smash(model, config).model.up).__name__ == "FPQuantLinear"


def test_kernels_compiled_for_a_gpu_are_refused_without_cuda(fp_quant, monkeypatch, caplog):
    import logging

    import triton.language.standard as standard
    from triton.runtime.jit import JITFunction

    monkeypatch.setattr(standard, "cdiv", JITFunction(standard.cdiv.fn))  # as if Triton was imported uninterpreted
    model = Net()
    with caplog.at_level(logging.WARNING, logger="velka"):
        assert Fp4Quantizer().model_check_fn(model) is False
    assert caplog.messages[-1].startswith("The FP4 kernels cannot run on this machine: it has no CUDA, and Triton was "
                                          "imported before its interpreter was switched on, so "
                                          "triton.language.standard.cdiv is compiled for a GPU.")
    assert Fp4Quantizer()._model_check_reason(model) == caplog.messages[-1]
    with pytest.raises(ValueError, match=r"^The model is not compatible with the quantizer 'fp4'\. The FP4 kernels "
                                         r"cannot run on this machine: .* TRITON_INTERPRET=1"):
        smash(model, SmashConfig({"quantizer": "fp4"}))
    with pytest.raises(ValueError, match=r"^The FP4 kernels cannot run on this machine"):
        Fp4Quantizer()._apply(model, view())
    assert type(model.up) is torch.nn.Linear


# ---------------------------------------------------------------------------------------------------------------
# The layer builder


class FakeFp4:
    """Records the builder's protocol; `meta` chooses what the build leaves on the meta device."""

    meta = "parameter"
    fail_in = None
    events: list = []

    def __new__(cls, in_features, out_features, *, config, bias):
        if cls.fail_in == "init":
            raise RuntimeError("cannot build")
        layer = _FakeModule(in_features, out_features, bias, cls.meta)
        layer.owner = cls
        cls.events.append(("init", in_features, out_features, bias, config))
        return layer


class _FakeModule(torch.nn.Module):
    def __init__(self, in_features, out_features, bias, meta):
        super().__init__()
        # Under init_empty_weights every parameter lands on meta; "buffer" and "none" build without parameters.
        with_parameters = meta == "parameter"
        self.weight = torch.nn.Parameter(torch.empty(out_features, in_features)) if with_parameters else None
        self.bias = torch.nn.Parameter(torch.empty(out_features)) if bias and with_parameters else None
        self.register_buffer("table", torch.empty(4, device="meta" if meta == "buffer" else "cpu"))

    def to_empty(self, *, device):
        self.owner.events.append(("to_empty", str(device)))
        return super().to_empty(device=device)

    def to(self, device):
        self.owner.events.append(("to", str(device)))
        return super().to(device)

    def pre_forward(self):
        if self.owner.fail_in == "pre_forward":
            raise RuntimeError("cannot prepare")
        self.owner.events.append(("pre_forward", self.weight.clone(), None if self.bias is None else self.bias.clone()))


@pytest.fixture
def fake():
    FakeFp4.events = []
    FakeFp4.meta = "parameter"
    FakeFp4.fail_in = None
    return FakeFp4


@pytest.mark.parametrize("bias", [True, False])
def test_builder_protocol(fake, bias):
    parent = torch.nn.Module()
    parent.proj = linear = torch.nn.Linear(8, 4, bias=bias)
    assert quantize_linear_layer_fp4(parent, "proj", fake, "the config") is None
    layer = parent.proj
    assert isinstance(layer, _FakeModule) and layer.weight is None
    init, materialise, prepared = fake.events
    assert init == ("init", 8, 4, bias, "the config") and materialise == ("to_empty", "cpu")
    assert torch.equal(prepared[1], linear.weight)
    if bias:
        assert torch.equal(layer.bias, linear.bias) and layer.bias.requires_grad
        assert layer.bias is not linear.bias
    else:
        assert layer.bias is None and prepared[2] is None


@pytest.mark.parametrize("meta, step", [("buffer", "to_empty"), ("none", "to")])
def test_materialisation_follows_what_is_left_on_meta(fake, meta, step):
    fake.meta = meta
    parent = torch.nn.Module()
    parent.proj = torch.nn.Linear(8, 4)
    quantize_linear_layer_fp4(parent, "proj", fake, None)
    assert fake.events[1][0] == step


@pytest.mark.parametrize("fail_in", ["init", "pre_forward"])
def test_a_failed_build_leaves_the_linear_layer(fake, fail_in):
    fake.fail_in = fail_in
    parent = torch.nn.Module()
    parent.proj = linear = torch.nn.Linear(8, 4)
    with pytest.raises(RuntimeError):
        quantize_linear_layer_fp4(parent, "proj", fake, None)
    assert parent.proj is linear


def test_missing_child_raises_attribute_error(fake):
    with pytest.raises(AttributeError):
        quantize_linear_layer_fp4(torch.nn.Module(), "proj", fake, None)


def test_real_layer_adds_its_bias_once(fp_quant):
    torch.manual_seed(0)
    parent = torch.nn.Module()
    parent.proj = linear = torch.nn.Linear(64, 32)
    with torch.no_grad():
        linear.bias.fill_(0.5)
    packages = Fp4Quantizer().import_algorithm_packages()
    layer_config = fp_quant.FPQuantConfig(
        pseudoquantization=True, forward_dtype=fp_quant.FPQuantDtype.MXFP4, forward_method="abs_max",
        hadamard_group_size=32, backward_dtype=fp_quant.FPQuantDtype.BF16)
    quantize_linear_layer_fp4(parent, "proj", packages["FPQuantLinear"], layer_config)
    layer = parent.proj
    x = torch.randn(5, 64)
    from fp_quant.module.pseudoquant_linear_fns import forward_pseudoquantize

    x_dq, _ = forward_pseudoquantize(x, layer.forward_hadamard_matrix, layer.act_global_scale,
                                     fp_quant.FPQuantDtype.MXFP4, "abs_max")
    expected = torch.nn.functional.linear(x_dq, layer.dqweight, layer.bias)
    y = layer(x)
    torch.testing.assert_close(y, expected)
    y.sum().backward()
    torch.testing.assert_close(layer.bias.grad, torch.full((32,), 5.0))  # one gradient per use


# ---------------------------------------------------------------------------------------------------------------
# Through smash


def test_causal_lm_keeps_embeddings_and_head(fp_quant):
    model = tiny_llama(seed=3)
    ids = torch.randint(0, 256, (2, 12), generator=make_generator(0))
    reference = model(ids).logits
    smashed = smash(model, config(forward_dtype="nvfp4", hadamard_group_size=16))
    assert type(model.lm_head) is torch.nn.Linear and type(model.model.embed_tokens) is torch.nn.Embedding
    layer = model.model.layers[0]
    assert type(layer.self_attn.q_proj).__name__ == "FPQuantLinear"
    assert type(layer.mlp.down_proj).__name__ == "FPQuantLinear"
    assert quant_support.relative_rms(smashed.model(ids).logits, reference) < 0.3


@pytest.fixture(scope="module")
def flux(fp_quant):
    """A tiny FLUX pipeline, and the output of a copy quantized by "fp4" alone (4 steps, 64 px)."""
    pipe = tiny_flux_pipeline()
    alone = copy.deepcopy(pipe)
    smash(alone, config())
    return pipe, _generate(alone)


def _generate(pipe):
    return pipe("a red fox", num_inference_steps=4, height=64, width=64, output_type="latent",
                generator=make_generator(0))[0]


def test_a_cacher_fp4_lists_caches_the_quantized_transformer(flux):
    """"fp4" lists the cachers (they do not list it): quantization first, the cache helper over the FP4 layers."""
    pipe, fp4_alone = copy.deepcopy(flux[0]), flux[1]
    smash(pipe, _with(config(), cacher="periodic"))
    assert sum(type(m).__name__ == "FPQuantLinear" for m in pipe.transformer.modules()) == 20
    treated = _generate(pipe)
    assert torch.isfinite(treated).all() and not torch.equal(treated, fp4_alone)
    pipe.cache_helper.disable()
    assert torch.equal(_generate(pipe), fp4_alone)


@pytest.mark.parametrize("resampler, order", [("ascendo", "together"), ("bottleneck", "fp4 first"),
                                              ("ascendo", "resampler first")])
def test_with_a_resampler(flux, resampler, order):
    pipe, fp4_alone = copy.deepcopy(flux[0]), flux[1]
    if order == "together":
        smash(pipe, _with(config(), resampler=resampler))
    else:
        configs = [config(), _with(SmashConfig(), resampler=resampler)]
        for smash_config in configs if order == "fp4 first" else configs[::-1]:
            smash(pipe, smash_config)
    fp4_layers = [n for n, m in pipe.transformer.named_modules() if type(m).__name__ == "FPQuantLinear"]
    assert len(fp4_layers) == 20 and not any("embed" in n or "norm" in n for n in fp4_layers)
    treated = _generate(pipe)
    assert treated.shape == fp4_alone.shape and torch.isfinite(treated).all()
    # The resampler's helper comes off; the quantization stays, as it does alone.
    pipe.resampling_helper.disable()
    assert torch.equal(_generate(pipe), fp4_alone)


def _with(smash_config, **groups):
    for group, name in groups.items():
        smash_config[group] = name
    return smash_config
