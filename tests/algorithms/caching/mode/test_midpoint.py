import pytest
import torch

from velka_pro.algorithms.caching.mode.cache import Cache
from velka_pro.algorithms.caching.mode.midpoint import MidpointCache

EMPTY = r"^Cache for current noise prediction is empty(\n|$)"


def scalar(value):
    return torch.tensor(float(value), dtype=torch.float64)


def slots(cache):
    return cache.step_prev, cache.cache_prev, cache.step, cache.cache


@pytest.fixture
def line():
    """Predictions 10 at step 2 and 16 at step 4: slope 3."""
    cache = MidpointCache()
    cache.put(scalar(10), step=2)
    cache.put(scalar(16), step=4, schedule=[1] * 20, latent=torch.zeros(1))
    return cache


def test_new_cache_is_empty():
    cache = MidpointCache()
    assert isinstance(cache, Cache)
    assert slots(cache) == (None, None, None, None)
    assert list(vars(cache)) == ["step_prev", "cache_prev", "step", "cache"]


@pytest.mark.parametrize("kwargs", [{}, {"step": 1}, {"step": 1, "schedule": [1, 0]}])
def test_get_on_empty_cache_raises_before_the_keyword_checks(kwargs):
    with pytest.raises(ValueError, match=EMPTY):
        MidpointCache().get(**kwargs)


@pytest.mark.parametrize("target, expected", [(3, 13.0), (4, 16.0), (6, 19.0), (10, 25.0), (12, 34.0)])
def test_line_through_two_predictions(line, target, expected):
    before = slots(line)
    assert line.get(step=target, schedule=[0] * 20, latent=torch.ones(1)).item() == expected
    assert slots(line) == before


@pytest.mark.parametrize(
    "num_steps, target, damping",
    [(20, 10, 0.5), (20, 11, 0.75), (25, 12, 0.5), (25, 12.5, 0.5), (25, 13, 0.75), (28, 14.0, 0.5)],
)
def test_damping_switches_after_half_of_the_schedule(line, num_steps, target, damping):
    out = line.get(step=target, schedule=[1] * num_steps)
    assert out.item() == 16 + (3 * (target - 4)) * damping


def test_only_the_schedule_length_is_used(line):
    for target in (1, 3, 7, 12, 19):
        zeros = line.get(step=target, schedule=[0] * 20)
        assert torch.equal(zeros, line.get(step=target, schedule=[1] * 20))
        assert torch.equal(zeros, line.get(step=target, schedule=range(20)))


def test_interpolation_is_anchored_at_the_older_prediction(line):
    assert line.get(step=2, schedule=[1] * 20).item() == 10.0
    assert line.get(step=0, schedule=[1] * 20).item() == 4.0
    assert line.get(step=-1.5, schedule=[1] * 20).item() == 10 + 3 * -3.5


def test_fractional_positions():
    cache = MidpointCache()
    a, b = torch.tensor([0.0, 1.0]), torch.tensor([3.0, 1.0])
    cache.put(a, step=0)
    cache.put(b, step=4.5)
    assert torch.equal(cache.get(step=3, schedule=[1] * 10), a + (b - a) / 4.5 * 3)
    assert torch.equal(cache.get(step=6, schedule=[1] * 10), b + ((b - a) / 4.5 * 1.5) * 0.75)


def test_one_prediction_is_served_as_the_very_object():
    x = torch.randn(2, 2)
    cache = MidpointCache()
    cache.put(x, step=3)
    for target in (0, 3, 9):
        assert cache.get(step=target, schedule=[1] * 4) is x
    x.mul_(2)  # stored without a copy
    assert cache.get(step=1, schedule=[]) is x


def test_two_predictions_give_a_new_tensor_and_share_the_stored_ones(line):
    newer = line.cache
    out = line.get(step=6, schedule=[1] * 20)
    assert out is not newer and out is not line.cache_prev
    newer.add_(2)  # the caller's tensor is the stored one
    assert line.get(step=4, schedule=[1] * 20).item() == 18.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"schedule": [1]}, r"^Step is required to retrieve a noise prediction(\n|$)"),
        ({}, r"^Step is required to retrieve a noise prediction(\n|$)"),
        ({"step": 1}, r"^Schedule is required to retrieve a noise prediction(\n|$)"),
        ({"step": 1, "latent": torch.ones(1)}, r"^Schedule is required to retrieve a noise prediction(\n|$)"),
    ],
)
@pytest.mark.parametrize("count", [1, 2])
def test_get_requires_step_and_schedule(kwargs, message, count):
    cache = MidpointCache()
    for i in range(count):
        cache.put(scalar(i), step=i)
    with pytest.raises(ValueError, match=message):
        cache.get(**kwargs)


def test_schedule_without_length_propagates(line):
    with pytest.raises(TypeError):
        line.get(step=5, schedule=7)


def test_put_with_step_none_is_accepted_but_cannot_serve():
    x = torch.ones(1)
    cache = MidpointCache()
    cache.put(x, step=None)
    assert slots(cache) == (None, None, None, x)
    with pytest.raises(ValueError, match=EMPTY):
        cache.get(step=1, schedule=[1])


@pytest.mark.parametrize("count", [0, 1, 2])
def test_put_without_step_raises_and_changes_nothing(count):
    cache = MidpointCache()
    for i in range(count):
        cache.put(scalar(i * 5), step=i)
    before = slots(cache)
    with pytest.raises(ValueError, match=r"^Step is required to store a noise prediction(\n|$)"):
        cache.put(scalar(99), schedule=[1], latent=torch.ones(1))
    assert slots(cache) == before
    if count == 2:
        assert cache.get(step=3, schedule=[1] * 4).item() == 5 + 5 * 2 * 0.75


@pytest.mark.parametrize("position", [3, 2.5])
@pytest.mark.parametrize("target", [0, 2.5, 3, 4, 10])
def test_equal_positions_serve_the_newer_prediction(position, target):
    older, newer = torch.tensor([1.0, -2.0]), torch.tensor([4.0, 8.0])
    cache = MidpointCache()
    cache.put(older, step=position)
    cache.put(newer, step=float(position))
    out = cache.get(step=target, schedule=[1] * 12)
    assert torch.isfinite(out).all()
    assert torch.equal(out, newer)


@pytest.mark.parametrize("empty", [lambda c: c.reset(), lambda c: c.__init__()])
def test_reset_empties_both_slots(line, empty):
    empty(line)
    assert slots(line) == (None, None, None, None)
    with pytest.raises(ValueError, match=EMPTY):
        line.get(step=1, schedule=[1])


def test_set_params_is_the_base_no_op(line):
    before = slots(line)
    assert "set_params" not in MidpointCache.__dict__
    line.set_params(step=9, cache=None, max_order=2)
    assert slots(line) == before


def test_put_by_keyword(line):
    x = torch.zeros(())
    line.put(noise_pred=x, step=5)
    assert line.step_prev == 4 and line.cache_prev.item() == 16.0 and line.cache is x
