import collections

import pytest
import torch

from velka_pro.algorithms.caching.mode.cache import Cache
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache

AB = {
    1: [(1, 1)],
    2: [(3, 2), (-1, 2)],
    3: [(23, 12), (-16, 12), (5, 12)],
    4: [(55, 24), (-59, 24), (37, 24), (-9, 24)],
    5: [(1901, 720), (-2774, 720), (2616, 720), (-1274, 720), (251, 720)],
    6: [(4277, 1440), (-7923, 1440), (9982, 1440), (-7298, 1440), (2877, 1440), (-475, 1440)],
}
BDF = {
    1: [(1, 1)],
    2: [(4, 3), (-1, 3)],
    3: [(18, 11), (-9, 11), (2, 11)],
    4: [(48, 25), (-36, 25), (16, 25), (-3, 25)],
    5: [(300, 137), (-300, 137), (200, 137), (-75, 137), (12, 137)],
    6: [(360, 147), (-450, 147), (400, 147), (-225, 147), (72, 147), (-10, 147)],
}
TABLES = {"ab": AB, "bdf": BDF}


def row(method, k):
    return [n / d for n, d in TABLES[method][k]]


def combine(method, outputs):
    """The multistep prediction from `outputs` (oldest first), newest term added first."""
    newest_first = outputs[::-1]
    out = torch.zeros_like(newest_first[0])
    for weight, value in zip(row(method, len(outputs)), newest_first):
        out.add_(weight * value)
    return out


@pytest.fixture
def outputs():
    generator = torch.Generator().manual_seed(0)
    return [torch.randn(2, 3, generator=generator) for _ in range(7)]


def test_defaults():
    cache = MultistepCache("ab")
    assert isinstance(cache, Cache)
    assert (cache.method_type, cache.order, cache.coefficients) == ("ab", 2, [1.5, -0.5])
    assert isinstance(cache.cache, collections.deque) and cache.cache.maxlen == 2 and len(cache.cache) == 0
    assert MultistepCache("bdf", 6).coefficients == row("bdf", 6)


@pytest.mark.parametrize("method", ["ab", "bdf"])
@pytest.mark.parametrize("k", range(1, 7))
def test_weight_tables_are_the_nearest_doubles_and_new_lists(method, k):
    cache = MultistepCache(method, k)
    weights = cache._get_coefficients_for_order(method, k)
    assert weights == row(method, k) == cache.coefficients
    assert all(type(w) is float for w in weights)
    weights.append(99.0)
    assert cache._get_coefficients_for_order(method, k) == row(method, k)
    assert cache.coefficients is not weights


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("AB",), ValueError, r"^`method_type` must be either 'ab' or 'bdf'\.(\n|$)"),
        (("",), ValueError, r"^`method_type` must be either 'ab' or 'bdf'\.(\n|$)"),
        (("adams",), ValueError, r"^`method_type` must be either 'ab' or 'bdf'\.(\n|$)"),
        (("ab", 0), ValueError, r"^`order` must be an integer between 1 and 6\.(\n|$)"),
        (("bdf", 7), ValueError, r"^`order` must be an integer between 1 and 6\.(\n|$)"),
        (("x", 9), ValueError, "method_type"),
        (("ab", True), TypeError, "order"),
        (("ab", 2.0), TypeError, "order"),
        (("ab", None), TypeError, "order"),
        ((None,), TypeError, "method_type"),
        ((None, 0), TypeError, "method_type"),
        ((b"ab",), TypeError, "method_type"),
        ((), TypeError, "method_type"),
    ],
)
def test_constructor_validation(args, error, message):
    with pytest.raises(error, match=message):
        MultistepCache(*args)


@pytest.mark.parametrize(
    "method, order, error, message",
    [
        ("ab", 7, ValueError, r"^Adams-Bashforth coefficients not available for order 7\.(\n|$)"),
        ("bdf", 0, ValueError, r"^BDF coefficients not available for order 0\.(\n|$)"),
        ("rk4", 2, ValueError, r"^Unknown method type: rk4(\n|$)"),
        ("ab", 2.0, TypeError, "order"),
        (None, 2, TypeError, "method_type"),
    ],
)
def test_private_coefficients_errors(method, order, error, message):
    with pytest.raises(error, match=message):
        MultistepCache("ab")._get_coefficients_for_order(method, order)


@pytest.mark.parametrize("check, bad", [("_validate_method_type", 1), ("_validate_order", "2")])
def test_private_validators_check_types(check, bad):
    with pytest.raises(TypeError):
        getattr(MultistepCache("ab"), check)(bad)


def test_get_on_empty_cache(outputs):
    cache = MultistepCache("bdf", 3)
    with pytest.raises(ValueError, match=r"^Multistep cache is empty(\n|$)"):
        cache.get()
    cache.put(outputs[0])
    cache.reset()
    assert (len(cache), cache.cache.maxlen, cache.coefficients) == (0, 3, row("bdf", 3))
    with pytest.raises(ValueError, match=r"^Multistep cache is empty(\n|$)"):
        cache.get(step=1)


@pytest.mark.parametrize("order", [1, 3])
def test_single_output_is_served_as_a_copy(outputs, order):
    cache = MultistepCache("ab", order)
    for x in outputs[:2] if order == 1 else outputs[:1]:
        cache.put(x)
    latest = outputs[1] if order == 1 else outputs[0]
    out = cache.get()
    assert torch.equal(out, latest) and out is not cache.cache[-1]
    out.add_(100)
    assert torch.equal(cache.get(), latest)


def test_put_stores_a_detached_copy():
    leaf = torch.ones(4, requires_grad=True)
    x = leaf * 3
    cache = MultistepCache("ab")
    cache.put(x, step=3, schedule=[1, 0, 1])
    stored = cache.cache[0]
    assert not stored.requires_grad and stored.grad_fn is None
    assert stored.data_ptr() != x.data_ptr()
    with torch.no_grad():
        x.zero_()
    assert torch.equal(cache.get(step=4), torch.full((4,), 3.0))


@pytest.mark.parametrize("method", ["ab", "bdf"])
def test_adams_bashforth_and_bdf_rows_follow_the_history(outputs, method):
    cache = MultistepCache(method, 4)
    for n, x in enumerate(outputs[:6], start=1):
        cache.put(x)
        window = outputs[max(0, n - 4) : n]
        assert len(cache) == len(window)
        assert torch.equal(cache.get(step=n, latent=x), combine(method, window))
    assert all(a is not b for a, b in zip(cache.cache, outputs))


@pytest.mark.parametrize("method", ["ab", "bdf"])
@pytest.mark.parametrize("order", range(1, 7))
def test_constant_history_is_reproduced(method, order):
    c = torch.linspace(-2, 3, 12, dtype=torch.float64)
    cache = MultistepCache(method, order)
    for _ in range(order):
        cache.put(c)
        torch.testing.assert_close(cache.get(), c, rtol=0, atol=1e-12)


def test_result_follows_the_newest_output():
    cache = MultistepCache("ab", 3)
    cache.put(torch.ones(2, 3, dtype=torch.float64))
    cache.put(torch.full((2, 3), 2.0, dtype=torch.float32))
    out = cache.get()
    assert (out.shape, out.dtype, out.device) == (torch.Size([2, 3]), torch.float32, torch.device("cpu"))
    assert torch.equal(out, torch.full((2, 3), 2.5))
    cache.put(torch.ones(3))  # does not broadcast into an accumulator of the newest shape: error, no change
    with pytest.raises(RuntimeError):
        cache.get()
    assert len(cache) == 3


def test_set_params_order_rebuilds_the_history(outputs):
    cache = MultistepCache("ab", 4)
    for x in outputs[:4]:
        cache.put(x)
    kept = list(cache.cache)
    cache.set_params(order=2)
    assert cache.order == 2 and cache.cache.maxlen == 2 and cache.coefficients == row("ab", 2)
    assert list(cache.cache) == kept[2:]
    cache.set_params(order=6)
    assert cache.cache.maxlen == 6 and list(cache.cache) == kept[2:]
    assert cache.coefficients == row("ab", 6)


def test_set_params_method_keeps_the_history(outputs):
    cache = MultistepCache("ab", 3)
    for x in outputs[:3]:
        cache.put(x)
    history = cache.cache
    cache.set_params(method_type="bdf")
    assert cache.cache is history and cache.coefficients == row("bdf", 3)
    assert torch.equal(cache.get(), combine("bdf", outputs[:3]))


@pytest.mark.parametrize("kwargs", [{}, {"step": 3}, {"order": None}, {"method_type": None, "max_order": 2}])
def test_set_params_without_own_keys_changes_nothing(outputs, kwargs):
    cache = MultistepCache("ab", 3)
    cache.put(outputs[0])
    before = dict(cache.__dict__)
    cache.set_params(**kwargs)
    assert all(cache.__dict__[key] is value for key, value in before.items())


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"method_type": "bdf", "order": 9}, ValueError, r"^`order` must be an integer between 1 and 6\.(\n|$)"),
        ({"method_type": "bdf", "order": 2.0}, TypeError, "order"),
        ({"method_type": "rk", "order": 3}, ValueError, r"^`method_type` must be either 'ab' or 'bdf'\.(\n|$)"),
        ({"method_type": "rk", "order": 9}, ValueError, "method_type"),
        ({"method_type": True}, TypeError, "method_type"),
        ({"order": 0}, ValueError, "order"),
    ],
)
def test_refused_set_params_changes_nothing(outputs, kwargs, error, message):
    cache = MultistepCache("ab", 3)
    for x in outputs[:3]:
        cache.put(x)
    before = dict(cache.__dict__)
    history = list(cache.cache)
    with pytest.raises(error, match=message):
        cache.set_params(**kwargs)
    assert all(cache.__dict__[key] is value for key, value in before.items())
    assert list(cache.cache) == history and cache.method_type == "ab"


def test_length_truth_and_readiness(outputs):
    cache = MultistepCache("bdf", 2)
    assert (len(cache), bool(cache), cache.is_ready()) == (0, False, False)
    cache.put(outputs[0])
    assert (len(cache), bool(cache), cache.is_ready()) == (1, True, False)
    for x in outputs[1:4]:
        cache.put(x)
    assert (len(cache), cache.is_ready()) == (2, True)
