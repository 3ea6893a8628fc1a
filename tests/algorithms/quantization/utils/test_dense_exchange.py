import collections

import pytest
import torch

from velka_pro.algorithms.quantization.utils.dense_exchange import dense_exchange


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, parent, child_name, **kwargs):
        self.calls.append((parent, child_name, dict(kwargs)))
        kwargs["added"] = True  # a builder that changes its keywords must not reach the caller's dict
        return self.result


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.LayerNorm(8)
        self.embed = torch.nn.Embedding(4, 8)
        self.mlp = torch.nn.Module()
        self.mlp.down_proj = torch.nn.Linear(8, 8)


class Model(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = torch.nn.ModuleList([Block(), Block()])
        self.lm_head = torch.nn.Linear(8, 4)


class MyLinear(torch.nn.Linear):
    pass


def test_one_name_hands_the_root_as_parent():
    model, fn = Model(), Recorder(result="ignored")
    assert dense_exchange(model, quantize_linear_layer_fn=fn, path="lm_head") is None
    assert fn.calls == [(model, "lm_head", {})]


def test_dotted_path_reaches_numbered_children():
    model, fn = Model(), Recorder()
    dense_exchange(model, quantize_linear_layer_fn=fn, path="layers.1.mlp.down_proj", kwargs={"bits": 4})
    ((parent, name, kwargs),) = fn.calls
    assert parent is model.layers[1].mlp and name == "down_proj" and kwargs["bits"] == 4


@pytest.mark.parametrize("path", ["layers.0.norm", "layers.0.embed", "layers.0.mlp", "layers"])
def test_objects_that_are_not_linear_are_left_alone(path):
    fn = Recorder()
    assert dense_exchange(Model(), quantize_linear_layer_fn=fn, path=path) is None
    assert fn.calls == []


def test_linear_subclasses_are_handed_on():
    model, fn = Model(), Recorder()
    model.lm_head = MyLinear(8, 4)
    dense_exchange(model, quantize_linear_layer_fn=fn, path="lm_head")
    assert len(fn.calls) == 1


def test_keywords_are_copied_for_the_builder():
    model, fn = Model(), Recorder()
    given = {"config": object()}
    dense_exchange(model, quantize_linear_layer_fn=fn, path="lm_head", kwargs=given)
    dense_exchange(model, quantize_linear_layer_fn=fn, path="lm_head")
    dense_exchange(model, quantize_linear_layer_fn=fn, path="lm_head")
    assert list(given) == ["config"]
    assert [set(call[2]) for call in fn.calls] == [{"config"}, set(), set()]
    assert dense_exchange.__defaults__[1] == {}


def test_empty_path_is_refused():
    with pytest.raises(ValueError) as info:
        dense_exchange(Model(), quantize_linear_layer_fn=Recorder())
    assert str(info.value) == "Unexpected empty path: "


@pytest.mark.parametrize("path", ["lm_head.", "missing", "layers.9.mlp", "layers..mlp", "lm\x00head"])
def test_missing_names_raise_attribute_error(path):
    fn = Recorder()
    with pytest.raises((AttributeError, IndexError)):
        dense_exchange(Model(), quantize_linear_layer_fn=fn, path=path)
    assert fn.calls == []


@pytest.mark.parametrize(
    "arguments",
    [
        {"path": None},
        {"path": b"lm_head"},
        {"path": 3},
        {"path": "lm_head", "kwargs": None},
        {"path": "lm_head", "kwargs": collections.OrderedDict()},
        {"path": "lm_head", "kwargs": [("a", 1)]},
    ],
)
def test_typed_parameters(arguments):
    fn = Recorder()
    with pytest.raises(TypeError):
        dense_exchange(Model(), quantize_linear_layer_fn=fn, **arguments)
    assert fn.calls == []


def test_builder_errors_propagate_unchanged():
    def fail(parent, child_name):
        raise RuntimeError("builder failed")

    with pytest.raises(RuntimeError, match="builder failed"):
        dense_exchange(Model(), quantize_linear_layer_fn=fail, path="lm_head")
    with pytest.raises(TypeError):  # keyword keys must be names
        dense_exchange(Model(), quantize_linear_layer_fn=Recorder(), path="lm_head", kwargs={1: 2})
