"""Loading HQQ checkpoint tensors into the plug-in's parameters, and creating them on a layer."""

import pytest
import torch
from vllm.model_executor.layers import linear as vllm_linear

from tests import quant_support
from velka_pro.algorithms.quantization.vllm.nibble_serving import (
    HQQEmptyParameter,
    HqqVelkaConfig,
    HqqVelkaMethod,
    HQQweightParameter,
    HQQZeroScaleParameter,
    error_loader,
)

IGNORED = ("axis", "channel_wise", "compute_dtype", "encoded_state_dict", "group_size", "nbits", "offload_meta",
           "optimize", "packing", "quant_scale", "quant_zero", "round_zero", "shape", "stores_quant_config",
           "unpack_view_dtype", "view_as_float")


def hqq_pack(codes: torch.Tensor, group_size: int) -> torch.Tensor:
    """HQQ's 4-bit packing of an (N, K) code matrix, axis 1: rows of `group_size`, row r paired with r + S."""
    rows = codes.reshape(-1, group_size).to(torch.uint8)
    half = rows.shape[0] // 2
    return (rows[:half] << 4) | rows[half:]


def gptq_values(codes: torch.Tensor) -> torch.Tensor:
    """GPTQ row packing of a (K, N) code matrix, as int32 (two's complement)."""
    k, n = codes.shape
    out = torch.zeros(k // 8, n, dtype=torch.int64)
    for t in range(8):
        out |= codes[t::8].to(torch.int64) << (4 * t)
    return torch.where(out >= 2**31, out - 2**32, out).to(torch.int32)


def weight_param(k: int, n: int, loader=error_loader):
    return HQQweightParameter(data=torch.empty(k // 8, n, dtype=torch.int32), input_dim=0, output_dim=1,
                              packed_dim=0, packed_factor=8, weight_bits=4, weight_loader=loader)


def test_unpacking_pairs_row_r_with_row_r_plus_s(vllm_env):
    w_q = torch.zeros(3, 5, dtype=torch.uint8)
    w_q[1, 2] = 0xA3
    codes = weight_param(16, 2).unpack_4bit_u8(w_q)
    assert codes.shape == (6, 5) and codes.dtype == torch.uint8
    assert codes[1, 2] == 10 and codes[4, 2] == 3 and codes.sum() == 13
    every = torch.arange(256, dtype=torch.uint8).reshape(16, 16)
    unpacked = weight_param(16, 2).unpack_4bit_u8(every)
    assert unpacked.max() == 15 and torch.equal((unpacked[:16] << 4) | unpacked[16:], every)


def test_unpacking_refusals(vllm_env):
    param = weight_param(16, 2)
    with pytest.raises(TypeError, match="uint8"):
        param.unpack_4bit_u8(torch.zeros(2, 2, dtype=torch.int8))
    with pytest.raises(TypeError, match="two-dimensional"):
        param.unpack_4bit_u8(torch.zeros(4, dtype=torch.uint8))
    param.weight_bits = 8
    with pytest.raises(AssertionError, match="Unsupported quant bitsize"):
        param.unpack_4bit_u8(torch.zeros(2, 2, dtype=torch.uint8))


def test_constructor(vllm_env):
    param = weight_param(32, 6)
    assert (param.input_shape, param.output_shape, param.weight_bits) == (32, 6, 4)
    assert (param.packed_factor, param.packed_dim, param.input_dim, param.output_dim) == (8, 0, 0, 1)
    assert not param.requires_grad and param.weight_loader is error_loader
    with pytest.raises(TypeError, match="packed_factor"):
        HQQweightParameter(data=torch.empty(2, 2, dtype=torch.int32), input_dim=0, output_dim=1, packed_dim=0,
                           packed_factor=8.0, weight_bits=4, weight_loader=error_loader)


def test_row_packing_of_sixteen_codes(vllm_env):
    # One output row with codes 0..15 along the inputs: two elements, the second negative.
    param = weight_param(16, 1)
    param.load_row_parallel_weight(hqq_pack(torch.arange(16).reshape(1, 16), 8))
    assert param.data.tolist() == [[0x76543210], [0xFEDCBA98 - 2**32]]


def test_worked_example_column_layer(vllm_env):
    # K = 16, N = 2: the checkpoint is uint8 (4, 4); byte 0xA3 at [0][0].
    w_q = torch.zeros(4, 4, dtype=torch.uint8)
    w_q[0, 0] = 0xA3
    param = weight_param(16, 2)
    param.load_merged_column_weight(w_q, shard_id=0, shard_offset=0, shard_size=2)
    assert param.data[0, 0] & 0xF == 10 and param.data[0, 1] & 0xF == 3
    assert param.data.count_nonzero() == 2


def test_qkv_shards_land_in_their_columns(vllm_env):
    codes = torch.randint(0, 16, (2, 64), generator=torch.Generator().manual_seed(0))
    param = weight_param(64, 4)
    packed = hqq_pack(codes, 32)
    param.load_qkv_weight(packed, shard_id="q", shard_offset=0, shard_size=2, num_heads=1)
    param.load_qkv_weight(packed, shard_id="k", shard_offset=2, shard_size=2, num_heads=1)
    expected = gptq_values(codes.t())
    assert torch.equal(param.data[:, :2], expected) and torch.equal(param.data[:, 2:], expected)


def test_scales_take_output_rows_then_groups(vllm_env):
    param = HQQZeroScaleParameter(data=torch.zeros(5, 2), input_dim=1, output_dim=0, weight_loader=error_loader)
    column = torch.arange(6.0).reshape(6, 1)  # 3 output rows x 2 groups, as hqq stores them
    param.load_qkv_weight(column, shard_id="k", shard_offset=1, shard_size=3, num_heads=1)
    assert param.data[1:4].tolist() == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    row = HQQZeroScaleParameter(data=torch.zeros(2, 3), input_dim=1, output_dim=0, weight_loader=error_loader)
    row.load_row_parallel_weight(torch.arange(6.0).reshape(6, 1))
    assert row.data.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]


@pytest.mark.parametrize("tensor", [torch.tensor(4, dtype=torch.int32), torch.zeros(7, 3), torch.ones(2, dtype=torch.uint8)])
def test_metadata_is_absorbed(vllm_env, tensor):
    param = HQQEmptyParameter(data=torch.empty(0), weight_loader=error_loader)
    for load in (param.load_qkv_weight, param.load_merged_column_weight):
        assert load(tensor, shard_id="q") is None
    for load in (param.load_row_parallel_weight, param.load_column_parallel_weight, param.load_replicated_weight):
        assert load(tensor) is None
    assert param.numel() == 0


# ---------------------------------------------------------------------------------------------------------------
# create_weights


class Plain(torch.nn.Module):
    pass


def test_fused_layer_parameters(vllm_env):
    method = HqqVelkaMethod(HqqVelkaConfig())
    layer, loader = Plain(), lambda param, tensor, *shard: None
    assert method.create_weights(layer, input_size_per_partition=128, output_partition_sizes=[128, 64, 64],
                                 input_size=128, output_size=256, params_dtype=torch.bfloat16,
                                 weight_loader=loader, other="ignored") is None
    params = dict(layer.named_parameters())
    assert list(params) == ["W_q", "zero", "scale", *IGNORED]
    assert params["W_q"].shape == (16, 256) and params["W_q"].dtype == torch.int32
    assert params["zero"].shape == params["scale"].shape == (256, 2)
    assert params["zero"].dtype == params["scale"].dtype == torch.bfloat16
    assert all(params[name].numel() == 0 and type(params[name]) is HQQEmptyParameter for name in IGNORED)
    assert all(p.weight_loader is loader for p in params.values())
    assert not hasattr(params["zero"], "other")
    assert (method.output_size_per_partition, method.input_size_per_partition, method.scales_and_zp_size) == (
        256, 128, 2)


def test_group_size_sets_the_group_count(vllm_env):
    method = HqqVelkaMethod(HqqVelkaConfig(group_size=128))
    layer = Plain()
    method.create_weights(layer, 256, [48], 256, 48, torch.float16)
    assert layer.zero.shape == (48, 2) and method.scales_and_zp_size == 2
    assert all(p.weight_loader is error_loader for p in layer.parameters())
    with pytest.raises(ValueError, match="No loader provided for HQQ parameter!"):
        layer.zero.weight_loader(layer.zero, torch.zeros(1))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((4.0, [8], 8, 8), TypeError, "input_size_per_partition"),
        ((64, (8,), 64, 8), TypeError, "output_partition_sizes"),
        ((64, [8, "8"], 64, 16), TypeError, "output_partition_sizes"),
        ((64, [8], None, 8), TypeError, "input_size"),
        ((60, [8], 60, 8), ValueError, "`model.layers.0.mlp` holds 60 input features on this rank, not a multiple of 8"),
        ((96, [8], 96, 8), ValueError, "not a multiple of the group size 64"),
    ],
)
def test_refusals_register_nothing(vllm_env, arguments, error, message):
    method = HqqVelkaMethod(HqqVelkaConfig())
    layer = Plain()
    layer.prefix = "model.layers.0.mlp"
    with pytest.raises(error, match=message):
        method.create_weights(layer, *arguments, torch.bfloat16)
    assert list(layer.parameters()) == [] and not hasattr(method, "input_size_per_partition")


def test_a_taken_name_registers_nothing(vllm_env):
    method = HqqVelkaMethod(HqqVelkaConfig())
    layer = Plain()
    layer.shape = (1, 2)
    with pytest.raises(KeyError, match="shape"):
        method.create_weights(layer, 64, [8], 64, 8, torch.bfloat16)
    assert list(layer.parameters()) == []


def test_each_layer_has_its_own_method(vllm_env):
    config = HqqVelkaConfig()
    a = vllm_linear.ColumnParallelLinear(64, 32, bias=False, quant_config=config, params_dtype=torch.bfloat16)
    b = vllm_linear.RowParallelLinear(128, 16, bias=False, quant_config=config, params_dtype=torch.bfloat16)
    assert a.quant_method is not b.quant_method
    assert (a.quant_method.input_size_per_partition, b.quant_method.input_size_per_partition) == (64, 128)


# ---------------------------------------------------------------------------------------------------------------
# Layers that vLLM loads through other loaders


@pytest.mark.parametrize("layer_class", [vllm_linear.ColumnParallelLinear, vllm_linear.ReplicatedLinear])
def test_column_and_replicated_layers_load_hqq_tensors(vllm_env, layer_class):
    torch.manual_seed(0)
    dense = torch.nn.Linear(128, 96, bias=False)
    hqq = quant_support.hqq_quantize(dense)
    layer = layer_class(128, 96, bias=True, params_dtype=torch.bfloat16, quant_config=HqqVelkaConfig(),
                        prefix="model.proj")
    params = dict(layer.named_parameters())
    for name, tensor in hqq.state_dict().items():
        params[name].weight_loader(params[name], tensor)
    params["bias"].weight_loader(params["bias"], torch.linspace(-1, 1, 96))
    layer.quant_method.process_weights_after_loading(layer)
    x = torch.randn(4, 128)
    expected = x @ hqq.dequantize().float().t() + torch.linspace(-1, 1, 96)
    y = layer(x)[0]
    assert y.dtype == torch.float32 and quant_support.relative_rms(y, expected) < 1e-2


def test_replicated_loader_refuses_shape_mismatch(vllm_env):
    layer = vllm_linear.ReplicatedLinear(128, 96, bias=False, params_dtype=torch.bfloat16,
                                         quant_config=HqqVelkaConfig())
    with pytest.raises(ValueError, match=r"shape \(16, 20\) into a replicated parameter of shape \(16, 96\)"):
        layer.W_q.weight_loader(layer.W_q, torch.zeros(20, 64, dtype=torch.uint8))
    with pytest.raises(ValueError, match=r"^HQQ layer of type ReplicatedLinear loads 288 zero values for 96 x 128 "
                                         r"weights, where 96 x 128 / 64 = 192 belong at the configured group size 64\."):
        layer.zero.weight_loader(layer.zero, torch.zeros(96 * 3, 1))
