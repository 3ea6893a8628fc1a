import math

import pytest
import torch

from velka_pro.algorithms.caching.mode.cache import Cache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache

NOT_AVAILABLE = r"^Taylor cache mode is not available for the given model\.(\n|$)"


def scalar(value):
    return torch.tensor(float(value), dtype=torch.float64)


def reference_series(puts, max_order, step):
    """Taylor prediction recomputed from the (prediction, step) sequence, in the same term grouping."""
    terms, last = {}, 0
    for value, at in puts:
        new = {0: value.detach().clone()}
        for i in range(max_order):
            if i not in terms:
                break
            new[i + 1] = (new[i] - terms[i]) / (at - last)
        terms, last = new, at
    x = step - last
    out = torch.zeros_like(terms[0])
    for i, value in terms.items():
        out.add_(((1 / math.factorial(i)) * value) * (x**i))
    return out


def state(cache):
    return dict(cache.cache), cache.last_activated_step, cache.max_order


def test_defaults():
    cache = TaylorCache()
    assert isinstance(cache, Cache)
    assert state(cache) == ({}, 0, 1)


def test_second_order_terms_and_extrapolation():
    cache = TaylorCache(max_order=2)
    cache.put(scalar(0), step=0)
    cache.put(scalar(3), step=3)
    assert {k: v.item() for k, v in cache.cache.items()} == {0: 3.0, 1: 1.0}
    cache.put(scalar(7), step=5)
    assert {k: v.item() for k, v in cache.cache.items()} == {0: 7.0, 1: 2.0, 2: 0.5}
    assert cache.last_activated_step == 5
    assert cache.get(step=7).item() == 12.0


@pytest.mark.parametrize("max_order", [1, 2, 3, 4])
def test_matches_series_exactly_and_grows_one_term_per_put(max_order):
    generator = torch.Generator().manual_seed(max_order)
    cache = TaylorCache(max_order)
    puts = []
    for n, at in enumerate([0, 2, 3, 6, 7, 10], start=1):
        puts.append((torch.randn(2, 5, generator=generator), at))
        cache.put(puts[-1][0], step=at, schedule=[1, 0], latent=torch.ones(1))
        assert list(cache.cache) == list(range(min(n, max_order + 1)))
        for step in (at - 2, at, at + 1, at + 3):  # before, at and after the last computed step
            assert torch.equal(cache.get(step=step, latent=None), reference_series(puts, max_order, step))


def test_get_after_first_put_is_a_new_tensor_equal_to_the_prediction():
    x = torch.randn(3, 4)
    cache = TaylorCache(3)
    cache.put(x, step=4)
    for step in (-3, 0, 4, 9):
        out = cache.get(step=step)
        assert torch.equal(out, x)
        assert out is not x and out is not cache.cache[0]
        assert out.data_ptr() not in (x.data_ptr(), cache.cache[0].data_ptr())


def test_odd_terms_change_sign_before_the_last_step():
    cache = TaylorCache(2)
    for value, at in [(0, 0), (1, 1), (4, 2)]:  # terms 4, 3, 2 at step 2
        cache.put(scalar(value), step=at)
    assert cache.get(step=2).item() == 4.0
    assert cache.get(step=4).item() == 4 + 3 * 2 + 0.5 * 2 * 4
    assert cache.get(step=0).item() == 4 - 3 * 2 + 0.5 * 2 * 4


def test_put_stores_a_detached_copy():
    x = torch.ones(3, requires_grad=True)
    y = x * 2
    cache = TaylorCache()
    cache.put(y, step=0)
    stored = cache.cache[0]
    assert not stored.requires_grad and stored.grad_fn is None
    assert stored.data_ptr() != y.data_ptr()
    with torch.no_grad():
        y.add_(5)
    assert torch.equal(cache.get(step=0), torch.full((3,), 2.0))


@pytest.mark.parametrize("kwargs", [{}, {"step": None}, {"latent": torch.ones(1), "schedule": [1]}])
def test_missing_step_raises_and_changes_nothing(kwargs):
    cache = TaylorCache(2)
    cache.put(scalar(1), step=1)
    before = state(cache)
    with pytest.raises(ValueError, match=NOT_AVAILABLE):
        cache.put(scalar(5), **kwargs)
    with pytest.raises(ValueError, match=NOT_AVAILABLE):
        cache.get(**kwargs)
    assert state(cache) == before
    # The step check comes before the emptiness check.
    with pytest.raises(ValueError, match=NOT_AVAILABLE):
        TaylorCache().get(**kwargs)


@pytest.mark.parametrize("make", [TaylorCache, lambda: _filled_then_reset()])
def test_get_on_empty_cache(make):
    with pytest.raises(ValueError, match=r"^Taylor cache is empty\.(\n|$)"):
        make().get(step=0)


def _filled_then_reset():
    cache = TaylorCache(3)
    for at in range(3):
        cache.put(scalar(at), step=at)
    cache.reset()
    assert state(cache) == ({}, 0, 3)
    return cache


def test_put_at_the_same_step_replaces_the_prediction_and_keeps_the_derivatives():
    cache = TaylorCache(3)
    for value, at in [(0, 0), (2, 1), (6, 3)]:
        cache.put(scalar(value), step=at)
    before = dict(cache.cache)
    cache.put(scalar(7), step=3)
    assert list(cache.cache) == [0, 1, 2]
    assert cache.cache[0].item() == 7.0
    assert all(cache.cache[i] is before[i] for i in (1, 2))
    assert cache.last_activated_step == 3
    out = cache.get(step=5)
    assert torch.isfinite(out).all()
    assert out.item() == 7 + before[1].item() * 2 + 0.5 * before[2].item() * 4
    # The next put at a new step differences against the replaced prediction.
    cache.put(scalar(9), step=4)
    assert cache.cache[1].item() == 2.0


def test_same_step_put_respects_a_lowered_order():
    cache = TaylorCache(3)
    for at in range(4):
        cache.put(scalar(at * at), step=at)
    cache.set_params(max_order=1)
    cache.put(scalar(1), step=3)
    assert list(cache.cache) == [0, 1]


def test_failed_put_leaves_the_state_intact():
    cache = TaylorCache(2)
    cache.put(torch.ones(2), step=0)
    cache.put(torch.ones(2) * 3, step=1)
    before = state(cache)
    with pytest.raises(RuntimeError):
        cache.put(torch.ones(3), step=2)
    with pytest.raises(AttributeError):
        cache.put([1.0, 2.0], step=2)
    assert state(cache) == before


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, r"^`max_order` must be an integer between 1 and 4\.(\n|$)"),
        (5, ValueError, r"^`max_order` must be an integer between 1 and 4\.(\n|$)"),
        (-1, ValueError, r"^`max_order` must be an integer between 1 and 4\.(\n|$)"),
        (True, TypeError, "max_order"),
        (2.0, TypeError, "max_order"),
        (None, TypeError, "max_order"),
        ("2", TypeError, "max_order"),
    ],
)
def test_max_order_validation(value, error, message):
    with pytest.raises(error, match=message):
        TaylorCache(max_order=value)
    cache = TaylorCache(3)
    with pytest.raises(error, match=message):
        cache.set_params(max_order=value)
    assert cache.max_order == 3
    with pytest.raises(error, match=message):
        cache._validate_max_order(value)


def test_set_params_changes_only_the_order():
    cache = TaylorCache(2)
    for at in range(3):
        cache.put(scalar(at * at), step=at)
    terms = cache.cache
    cache.set_params(other=1, step=9)
    assert cache.max_order == 2 and cache.cache is terms
    cache.set_params(max_order=1, order=4)
    assert cache.max_order == 1 and cache.cache is terms and len(terms) == 3
    assert cache.get(step=3).item() == 4 + 3 + 0.5 * 2  # all stored terms still serve
    cache.put(scalar(9), step=3)
    assert len(cache.cache) == 2
    cache.set_params(max_order=4)
    cache.reset()
    assert state(cache) == ({}, 0, 4)
