import logging

import pytest
import torch
from vllm.model_executor.layers import linear as vllm_linear
from vllm.model_executor.layers import quantization as vllm_quantization

from velka_pro.algorithms.quantization.vllm import nibble_serving as ns
from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig, HqqVelkaMethod

SETTINGS = {"quant_config": {"weight_quant_params": {"nbits": 4, "group_size": 128, "axis": 1}},
            "skip_modules": ["lm_head"]}


def settings(**changes):
    params = dict(SETTINGS["quant_config"]["weight_quant_params"])
    out = {"quant_config": {"weight_quant_params": params}, "skip_modules": list(SETTINGS["skip_modules"])}
    for key, value in changes.items():
        if key in params:
            params[key] = value
        else:
            out[key] = value
    return out


def test_import_registers_the_method():
    assert vllm_linear.WEIGHT_LOADER_V2_SUPPORTED.count("HqqVelkaMethod") == 1
    assert "HqqVelkaMethod" == HqqVelkaMethod.__name__
    # vLLM's own lookup (get_quantization_config) first imports every built-in method, whose dependencies are not
    # installed here; it then answers from this map.
    assert vllm_quantization._CUSTOMIZED_METHOD_TO_QUANT_CONFIG["hqq_velka_torchaoint4"] is HqqVelkaConfig
    assert "hqq_velka_torchaoint4" in vllm_quantization.QUANTIZATION_METHODS
    assert HqqVelkaConfig.get_name() == "hqq_velka_torchaoint4"


def test_defaults_and_debug_line(caplog):
    with caplog.at_level(logging.DEBUG, logger="velka"):
        config = HqqVelkaConfig()
    assert (config.weight_bits, config.group_size, config.axis, config.pack_factor) == (4, 64, 1, 8)
    assert config.skip_modules == [] and config.packed_modules_mapping == {}
    assert "HqqVelkaConfig initialized: bits=4, group_size=64, axis=1, pack_factor=8" in caplog.messages


def test_class_level_answers():
    assert HqqVelkaConfig.get_supported_act_dtypes() == [torch.bfloat16, torch.float16]
    assert HqqVelkaConfig.get_min_capability() == 80
    first, second = HqqVelkaConfig.get_config_filenames(), HqqVelkaConfig.get_config_filenames()
    assert first == second == ["quantize_config.json", "config.json"] and first is not second


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"weight_bits": 8}, ValueError, "Only 4-bit weight quantization is supported for HQQVelkaConfig."),
        ({"weight_bits": 4.0}, TypeError, "weight_bits"),
        ({"weight_bits": True}, TypeError, "weight_bits"),
        ({"group_size": 0}, ValueError, "`group_size` must be a positive integer"),
        ({"group_size": -64}, ValueError, "`group_size` must be a positive integer"),
        ({"group_size": 2**70}, OverflowError, None),
        ({"axis": 0}, ValueError, "axis 1"),
        ({"axis": None}, TypeError, "axis"),
        ({"skip_modules": ("lm_head",)}, TypeError, "skip_modules"),
        ({"skip_modules": ["lm_head", 3]}, TypeError, "skip_modules"),
    ],
)
def test_refused_settings(arguments, error, message):
    with pytest.raises(error, match=message):
        HqqVelkaConfig(**arguments)


def test_skip_list_is_kept_and_live():
    skip = ["lm_head"]
    config = HqqVelkaConfig(skip_modules=skip)
    assert config.skip_modules is skip
    assert not config.is_layer_skipped("model.visual.proj")
    skip.append("visual")
    assert config.is_layer_skipped("model.visual.proj")
    skip.append(7)
    with pytest.raises(TypeError):
        config.is_layer_skipped("model.layers.0.mlp")


def test_empty_entries_are_ignored_with_a_warning(caplog):
    with caplog.at_level(logging.WARNING, logger="velka"):
        config = HqqVelkaConfig(skip_modules=["", "lm_head", ""])
    assert any("Ignoring 2 empty entries of `skip_modules`" in m for m in caplog.messages)
    assert not config.is_layer_skipped("model.layers.0.mlp.down_proj")
    assert config.is_layer_skipped("lm_head")


@pytest.mark.parametrize(
    "entry, prefix, skipped",
    [
        ("lm_head", "model.lm_head", True),
        ("lm_head", "lm_head", True),
        ("layers.1", "model.layers.1.mlp.down_proj", True),
        ("layers.1", "model.layers.12.mlp.down_proj", False),
        ("proj", "model.layers.0.mlp.down_proj", False),
        ("mlp.down_proj", "model.layers.0.mlp.down_proj", True),
        ("model.layers.0.mlp.down_proj.extra", "model.layers.0.mlp.down_proj", False),
        ("visual", "model.visual.blocks.0.attn.qkv", True),
    ],
)
def test_skip_entries_match_whole_names(entry, prefix, skipped):
    assert HqqVelkaConfig(skip_modules=[entry]).is_layer_skipped(prefix) is skipped


def test_is_layer_skipped_takes_text():
    with pytest.raises(TypeError):
        HqqVelkaConfig().is_layer_skipped(None)


def test_from_config():
    config = HqqVelkaConfig.from_config(settings(extra=1, shape=[1]))
    assert (config.weight_bits, config.group_size, config.axis, config.skip_modules) == (4, 128, 1, ["lm_head"])
    assert HqqVelkaConfig.from_config(settings(skip_modules=None)).skip_modules == []
    absent = {k: v for k, v in settings().items() if k != "skip_modules"}  # hqq writes none: skips nothing
    assert HqqVelkaConfig.from_config(absent).skip_modules == []

    class Mine(HqqVelkaConfig):
        pass

    assert type(Mine.from_config(settings())) is Mine


@pytest.mark.parametrize(
    "document, error",
    [
        ({"skip_modules": []}, ns.HqqSettingsError),  # names what the section needs
        ({"quant_config": {}, "skip_modules": []}, ns.HqqSettingsError),
        ({"quant_config": {"weight_quant_params": None}, "skip_modules": []}, ns.HqqSettingsError),
        ({"quant_config": {"weight_quant_params": {"nbits": 4, "axis": 1}}, "skip_modules": []}, ValueError),
        (settings(nbits=8), ValueError),
        (settings(nbits="4"), TypeError),
        (settings(group_size=64.0), TypeError),
        (settings(skip_modules="lm_head"), TypeError),
        ([("quant_config", {})], TypeError),
    ],
)
def test_from_config_refusals(document, error):
    with pytest.raises(error) as raised:
        HqqVelkaConfig.from_config(document)
    if error is ns.HqqSettingsError:  # a missing section: a KeyError as documented, a ValueError as before
        assert isinstance(raised.value, KeyError) and isinstance(raised.value, ValueError)
        assert str(raised.value).startswith('The quantization_config of an HQQ checkpoint needs "quant_config": '
                                            '{"weight_quant_params": {"nbits": 4, "group_size": ..., "axis": 1}}; '
                                            'this one ')  # not quoted as a KeyError's text would be


def test_quant_method_per_layer(vllm_env, caplog):
    config = HqqVelkaConfig(skip_modules=["lm_head"])
    linear = vllm_linear.ReplicatedLinear(64, 64, bias=False, params_dtype=torch.bfloat16)
    with caplog.at_level(logging.DEBUG, logger="velka"):
        assert config.get_quant_method(torch.nn.LayerNorm(4), "model.lm_head") is None
        assert caplog.messages == []
        skipped = config.get_quant_method(linear, "model.lm_head")
        assert type(skipped) is vllm_linear.UnquantizedLinearMethod
        assert caplog.messages == ["Skipping HQQ quantization for layer: model.lm_head"]
    first = config.get_quant_method(linear, "model.layers.0.mlp.down_proj")
    second = config.get_quant_method(linear, "model.layers.0.mlp.down_proj")
    assert type(first) is HqqVelkaMethod and first is not second
    assert first.quant_config is config and second.quant_config is config
    assert type(first).__name__ in vllm_linear.WEIGHT_LOADER_V2_SUPPORTED
    with pytest.raises(TypeError):
        config.get_quant_method(linear, None)


def test_error_loader():
    with pytest.raises(ValueError) as info:
        ns.error_loader(None, torch.zeros(1))
    assert str(info.value) == "No loader provided for HQQ parameter!"
