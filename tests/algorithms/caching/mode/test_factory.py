import copy
import inspect
import pickle

import pytest
import torch

from velka_pro.algorithms.caching.mode.cache import Cache
from velka_pro.algorithms.caching.mode.factory import create_cache
from velka_pro.algorithms.caching.mode.midpoint import MidpointCache
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache

MODES = ["default", "taylor", "ab", "bdf", "midpoint"]


@pytest.mark.parametrize(
    "name, cls, params",
    [
        ("default", ReuseCache, {"cache": None}),
        ("taylor", TaylorCache, {"max_order": 1, "cache": {}, "last_activated_step": 0}),
        ("ab", MultistepCache, {"method_type": "ab", "order": 2, "coefficients": [1.5, -0.5]}),
        ("bdf", MultistepCache, {"method_type": "bdf", "order": 2, "coefficients": [4 / 3, -1 / 3]}),
        ("midpoint", MidpointCache, {"step_prev": None, "cache_prev": None, "step": None, "cache": None}),
    ],
)
def test_each_name_builds_a_new_mode(name, cls, params):
    mode = create_cache(name)
    assert type(mode) is cls and isinstance(mode, Cache)
    assert {key: getattr(mode, key) for key in params} == params
    assert create_cache(name) is not mode


@pytest.mark.parametrize("name", ["Default", "AB", "", "auto", "taylor ", "reuse"])
def test_unknown_names(name):
    with pytest.raises(ValueError, match=rf"^Unknown cache mode: {name}(\n|$)"):
        create_cache(name)


class Text(str):
    pass


@pytest.mark.parametrize("value", [None, 1, b"ab", Text("ab"), ["ab"]])
def test_mode_name_must_be_text(value):
    with pytest.raises(TypeError, match="cache_mode"):
        create_cache(value)


def test_signature():
    assert str(inspect.signature(create_cache)) == "(cache_mode: 'str')"
    with pytest.raises(TypeError):
        create_cache()


@pytest.mark.parametrize("name", MODES)
def test_filled_modes_survive_deepcopy_and_pickle(name):
    mode = create_cache(name)
    for step, value in enumerate([1.0, 3.0]):
        mode.put(torch.full((2,), value), step=step)
    expected = mode.get(step=2, schedule=[1] * 4)
    for clone in (copy.deepcopy(mode), pickle.loads(pickle.dumps(mode))):
        assert type(clone) is type(mode)
        assert torch.equal(clone.get(step=2, schedule=[1] * 4), expected)
        clone.reset()
        assert torch.equal(mode.get(step=2, schedule=[1] * 4), expected)
