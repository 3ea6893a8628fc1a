"""Conversion of loaded HQQ layers for torch's int4 kernel, and the forward pass on it."""

import pytest
import torch

from tests import quant_support
from velka_pro.algorithms.quantization.vllm.nibble_serving import HqqVelkaConfig, HqqVelkaMethod


class Plain(torch.nn.Module):
    pass


def gptq(codes: torch.Tensor) -> torch.Tensor:
    """GPTQ row packing of a (K, N) code matrix."""
    k, n = codes.shape
    out = torch.zeros(k // 8, n, dtype=torch.int64)
    for t in range(8):
        out |= codes[t::8].to(torch.int64) << (4 * t)
    return torch.where(out >= 2**31, out - 2**32, out).to(torch.int32)


def loaded_layer(codes, scale, zero, group_size=64, dtype=torch.bfloat16):
    """A layer whose HQQ parameters hold `codes` (N, K), `scale` and `zero` (N, K / group_size), as loaded."""
    n, k = codes.shape
    method = HqqVelkaMethod(HqqVelkaConfig(group_size=group_size))
    layer = Plain()
    method.create_weights(layer, k, [n], k, n, dtype)
    layer.W_q.data.copy_(gptq(codes.t()))
    layer.scale.data.copy_(scale)
    layer.zero.data.copy_(zero)
    return method, layer


def random_layer(n=96, k=256, group_size=64, seed=0, zero_range=(0.0, 15.0), dtype=torch.bfloat16):
    gen = torch.Generator().manual_seed(seed)
    codes = torch.randint(0, 16, (n, k), generator=gen)
    scale = (torch.rand(n, k // group_size, generator=gen) * 0.02 + 0.005).to(dtype)
    low, high = zero_range
    zero = (torch.rand(n, k // group_size, generator=gen) * (high - low) + low).to(dtype)
    weight = (codes - zero.float().repeat_interleave(group_size, 1)) * scale.float().repeat_interleave(group_size, 1)
    return codes, scale, zero, weight


def test_gptq_nibbles_unpack_to_codes(vllm_env):
    codes = torch.zeros(64, 16, dtype=torch.int64)  # (K, N); the CPU kernel takes N in multiples of 16
    codes[:8, 3] = torch.arange(8)       # element [0, 3]: nibbles 0..7
    codes[8:16, 5] = torch.arange(8, 16)   # element [1, 5]: nibbles 8..15, a negative int32
    method, layer = loaded_layer(codes.t(), torch.ones(16, 1), torch.zeros(16, 1))
    assert layer.W_q.data[1, 5] < 0
    captured = {}
    real = method._transform_hqq_to_torch_kernel_params

    def spy(w, *rest):
        captured["codes"] = w.clone()
        return real(w, *rest)

    method._transform_hqq_to_torch_kernel_params = spy
    method.process_weights_after_loading(layer)
    assert torch.equal(captured["codes"], codes.t().to(torch.int32))


def test_worked_example(vllm_env):
    method = HqqVelkaMethod(HqqVelkaConfig(group_size=2))
    packed, scales, zeros = method._transform_hqq_to_torch_kernel_params(
        torch.tensor([[10, 3]]), torch.tensor([[0.5]]), torch.tensor([[3.0]]), torch.bfloat16, torch.device("cpu"))
    assert packed.dtype == torch.uint8 and packed.tolist() == [[0xA3]] and packed.is_contiguous()
    assert scales.dtype == zeros.dtype == torch.bfloat16
    assert scales.tolist() == [[0.5]] and zeros.tolist() == [[2.5]]


@pytest.mark.parametrize("zero_range", [(0.0, 15.0), (-40.0, -20.0), (30.0, 60.0)])
def test_kernel_codes_are_the_loaded_codes(vllm_env, zero_range):
    # Zero points far outside 0..15 would flip codes if the weight were dequantised and requantised in bfloat16.
    codes, scale, zero, weight = random_layer(zero_range=zero_range)
    method = HqqVelkaMethod(HqqVelkaConfig())
    packed, _, kernel_zeros = method._transform_hqq_to_torch_kernel_params(
        codes, scale, zero, torch.bfloat16, torch.device("cpu"))
    assert torch.equal(packed, ((codes[:, 0::2] << 4) | codes[:, 1::2]).to(torch.uint8))
    exact = (8 - zero.double()) * scale.double()
    assert torch.equal(kernel_zeros, exact.to(torch.float32).to(torch.bfloat16))
    method, layer = loaded_layer(codes, scale, zero)
    method.process_weights_after_loading(layer)
    x = torch.randn(3, 256, dtype=torch.bfloat16)
    y = method.apply(layer, x)
    assert quant_support.relative_rms(y, x.double() @ weight.double().t()) < 1e-2


def test_conversion_attributes(vllm_env):
    codes, scale, zero, _ = random_layer(dtype=torch.float16)
    method, layer = loaded_layer(codes, scale, zero, dtype=torch.float16)
    before = {name: p.detach().clone() for name, p in layer.named_parameters()}
    method.process_weights_after_loading(layer)
    sz = layer.scales_and_zeros_for_kernel
    assert sz.shape == (4, 96, 2) and sz.dtype == torch.bfloat16 and sz.is_contiguous()
    assert torch.equal(sz[:, :, 0], scale.t().to(torch.bfloat16))
    assert layer.kernel_weight_for_apply.is_contiguous()
    assert "kernel_weight_for_apply" not in dict(layer.named_buffers())
    assert all(torch.equal(before[name], p) for name, p in layer.named_parameters())
    first = layer.kernel_weight_for_apply.clone()
    method.process_weights_after_loading(layer)
    assert torch.equal(first, layer.kernel_weight_for_apply)


def test_transform_refusals(vllm_env):
    method = HqqVelkaMethod(HqqVelkaConfig(group_size=3))
    with pytest.raises(ValueError) as info:
        method._transform_hqq_to_torch_kernel_params(
            torch.zeros(2, 3, dtype=torch.int32), torch.ones(2, 1), torch.ones(2, 1), torch.bfloat16, "cpu")
    assert str(info.value) == "Input dimension k_in must be even for uint8 packing."
    with pytest.raises(ValueError, match="two-dimensional"):
        method._transform_hqq_to_torch_kernel_params(torch.zeros(6), torch.ones(2), torch.ones(2), torch.bfloat16, "cpu")
    with pytest.raises(ValueError, match="between 0 and 15"):
        method._transform_hqq_to_torch_kernel_params(
            torch.full((2, 6), 16), torch.ones(2, 2), torch.ones(2, 2), torch.bfloat16, "cpu")
    with pytest.raises(ValueError, match="must have shape"):
        method._transform_hqq_to_torch_kernel_params(
            torch.zeros(2, 6), torch.ones(2, 3), torch.ones(2, 2), torch.bfloat16, "cpu")


def test_a_failed_conversion_leaves_the_layer_as_it_was(vllm_env):
    codes, scale, zero, _ = random_layer()
    method, layer = loaded_layer(codes, scale, zero)
    method.input_size_per_partition = 128  # the loaded codes no longer fit the recorded sizes
    with pytest.raises(ValueError, match="expected"):
        method.process_weights_after_loading(layer)
    assert not hasattr(layer, "kernel_weight_for_apply") and not hasattr(layer, "scales_and_zeros_for_kernel")


# ---------------------------------------------------------------------------------------------------------------
# apply


@pytest.fixture(scope="module")
def converted(vllm_env):
    codes, scale, zero, weight = random_layer(seed=3)
    method, layer = loaded_layer(codes, scale, zero)
    method.process_weights_after_loading(layer)
    return method, layer, weight.double()


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32, torch.float64])
@pytest.mark.parametrize("shape", [(256,), (5, 256), (2, 3, 256), (2, 1, 2, 256), (0, 256)])
def test_apply_keeps_dtype_and_shape(converted, dtype, shape):
    method, layer, weight = converted
    x = torch.randn(shape, generator=torch.Generator().manual_seed(0)).to(dtype)
    bias = torch.linspace(-1, 1, 96, dtype=torch.float64)
    y = method.apply(layer, x, bias)
    assert y.shape == shape[:-1] + (96,) and y.dtype == dtype
    if y.numel():
        assert quant_support.relative_rms(y, x.double() @ weight.t() + bias) < 1e-2


def test_apply_bias_after_the_cast_and_without_bias(converted):
    method, layer, weight = converted
    x = torch.randn(4, 256)
    plain = method.apply(layer, x)
    with_bias = method.apply(layer, x, bias=torch.full((96,), 0.25, dtype=torch.bfloat16))
    torch.testing.assert_close(with_bias - plain, torch.full((4, 96), 0.25))
    assert method.apply(layer, x=x).dtype == torch.float32


def test_apply_takes_strided_inputs(converted):
    method, layer, weight = converted
    x = torch.randn(512, 6, dtype=torch.bfloat16)[::2].t()  # (6, 256), not contiguous
    assert quant_support.relative_rms(method.apply(layer, x), x.double() @ weight.t()) < 1e-2


@pytest.mark.parametrize("x", [torch.tensor(1.0), torch.randn(4, 255), torch.randn(3, 512)])
def test_apply_refuses_wrong_widths(converted, x):
    method, layer, _ = converted
    with pytest.raises(ValueError, match="last dimension is 256"):
        method.apply(layer, x)


def test_apply_needs_a_converted_layer(vllm_env):
    codes, scale, zero, _ = random_layer()
    method, layer = loaded_layer(codes, scale, zero)
    with pytest.raises(AttributeError):
        method.apply(layer, torch.randn(2, 256))
