import inspect

import pytest

from velka_pro.algorithms.caching.mode.cache import Cache


def _methods(*names):
    body = {
        "put": lambda self, noise_pred, **kwargs: None,
        "get": lambda self, **kwargs: None,
        "reset": lambda self: None,
    }
    return {name: body[name] for name in names}


def test_base_is_abstract_over_put_get_reset():
    assert Cache.__abstractmethods__ == frozenset({"put", "get", "reset"})
    with pytest.raises(TypeError):
        Cache()


@pytest.mark.parametrize("missing", ["put", "get", "reset"])
def test_subclass_missing_an_operation_cannot_be_built(missing):
    names = [name for name in ("put", "get", "reset") if name != missing]
    partial = type("Partial", (Cache,), _methods(*names))
    with pytest.raises(TypeError, match=missing):
        partial()


def test_set_params_accepts_any_keywords_and_changes_nothing():
    mode = type("Complete", (Cache,), _methods("put", "get", "reset"))()
    mode.value = 1
    before = dict(mode.__dict__)
    assert mode.set_params() is None
    assert mode.set_params(max_order=3, order=2, method_type="bdf", anything=object()) is None
    assert mode.__dict__ == before
    with pytest.raises(TypeError):
        mode.set_params(1)


def test_declared_signatures():
    assert str(inspect.signature(Cache.put)) == "(self, noise_pred: 'Tensor', **kwargs) -> 'None'"
    assert str(inspect.signature(Cache.get)) == "(self, **kwargs) -> 'Tensor'"
    assert str(inspect.signature(Cache.reset)) == "(self) -> 'None'"
    assert str(inspect.signature(Cache.set_params)) == "(self, **kwargs) -> 'None'"
