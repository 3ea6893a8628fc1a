import pytest
import torch

from velka_pro.algorithms.caching.mode.cache import Cache
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache


@pytest.fixture
def x():
    return torch.arange(6.0).reshape(2, 3)


def test_new_cache_is_empty():
    cache = ReuseCache()
    assert isinstance(cache, Cache)
    assert cache.cache is None
    assert ReuseCache.__doc__ == "Simple cache implementation that stores and reuses the last noise prediction."


@pytest.mark.parametrize("kwargs", [{}, {"step": 0}, {"step": 2, "latent": torch.ones(1), "schedule": [1, 0]}])
def test_get_on_empty_cache_raises(kwargs):
    with pytest.raises(ValueError, match=r"^Cache is empty(\n|$)"):
        ReuseCache().get(**kwargs)


def test_get_returns_the_very_object_stored_until_the_next_put(x):
    cache = ReuseCache()
    cache.put(x, step=3, schedule=[1, 0], latent=torch.zeros(1))
    assert cache.get(step=4) is x
    assert cache.get() is x
    x.add_(1)  # shared storage: in-place changes are visible
    assert torch.equal(cache.get(step=5), torch.arange(1.0, 7.0).reshape(2, 3))
    y = torch.zeros(2)
    cache.put(noise_pred=y)
    assert cache.get(step=6) is y


@pytest.mark.parametrize("empty", [lambda c: c.put(None), lambda c: c.reset()])
def test_put_none_and_reset_empty_the_cache(x, empty):
    cache = ReuseCache()
    cache.put(x)
    empty(cache)
    assert cache.cache is None
    with pytest.raises(ValueError, match="Cache is empty"):
        cache.get(step=1)
    cache.put(x)
    assert cache.get() is x


def test_set_params_is_the_base_no_op(x):
    cache = ReuseCache()
    cache.put(x)
    assert "set_params" not in ReuseCache.__dict__
    cache.set_params(max_order=2, order=3, cache=None)
    assert cache.get() is x


@pytest.mark.parametrize(
    "call",
    [
        lambda c, x: ReuseCache(1),
        lambda c, x: ReuseCache(cache=x),
        lambda c, x: c.get(x),
        lambda c, x: c.reset(1),
        lambda c, x: c.put(),
        lambda c, x: c.put(x, x),
    ],
)
def test_wrong_arity_is_a_type_error_and_changes_nothing(x, call):
    cache = ReuseCache()
    cache.put(x)
    with pytest.raises(TypeError):
        call(cache, x)
    assert cache.get() is x
