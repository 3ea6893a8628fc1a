"""TargetModules, target-module matching and map_targeted_nn_roots."""

import pytest
import torch

from velka.config.target_modules import TARGET_MODULES_TYPE, TargetModules, is_targeted, map_targeted_nn_roots


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(2, 2)
        self.norm = torch.nn.LayerNorm(2)


class Backbone(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = torch.nn.ModuleList([Block(), Block()])
        self.proj_out = torch.nn.Linear(2, 2)


class Pipe:
    def __init__(self):
        self.transformer = Backbone()
        self.text_encoder = Block()
        self._private = Block()
        self.scheduler = object()


def collect(model, target_modules):
    calls = []

    def fn(attr_name, module, subpaths):
        calls.append((attr_name, module, subpaths))
        return module

    result = map_targeted_nn_roots(fn, model, target_modules)
    return result, calls


def test_target_modules_hyperparameter():
    hp = TargetModules("target_modules", default_value=None, meta={"desc": "x"})
    assert hp.default_value is None and hp.meta == {"desc": "x"}
    assert isinstance(TargetModules.documentation_name_with_link, str)
    assert hp.legal_value(None) and hp.legal_value({"include": ["*"], "exclude": []})
    assert not hp.legal_value({"include": "*"}) and not hp.legal_value(["*"]) and not hp.legal_value({"other": []})
    with pytest.raises(ValueError):
        TargetModules("t", default_value={"include": [1]})
    value: TARGET_MODULES_TYPE = {"include": ["a.*"]}
    assert TargetModules("t", default_value=value).default_value == value


def test_is_targeted():
    assert is_targeted("transformer.blocks.0.proj", {"include": ["transformer.*"]})
    assert not is_targeted("transformer.blocks.0.norm", {"include": ["transformer.*"], "exclude": ["*norm*"]})
    assert is_targeted("anything", {"exclude": ["x"]})
    assert not is_targeted("anything", {"include": []})


def test_map_over_a_plain_module():
    model = Backbone()
    result, calls = collect(model, {"include": ["*"], "exclude": ["*norm*", "*.proj_out", "proj_out"]})
    assert result is model
    assert calls == [(None, model, ["blocks", "blocks.0", "blocks.0.proj", "blocks.1", "blocks.1.proj"])]


def test_map_over_a_pipeline():
    pipe = Pipe()
    result, calls = collect(pipe, {"include": ["transformer.blocks.*.proj", "text_encoder.*"], "exclude": ["*norm*"]})
    assert result is pipe
    assert [(a, m, p) for a, m, p in calls] == [
        ("transformer", pipe.transformer, ["blocks.0.proj", "blocks.1.proj"]),
        ("text_encoder", pipe.text_encoder, ["proj"]),
    ]


def test_roots_without_selection_are_skipped_and_results_replace_roots():
    pipe = Pipe()
    replacement = torch.nn.Identity()
    result = map_targeted_nn_roots(lambda a, m, p: replacement, pipe, {"include": ["transformer.*"]})
    assert result is pipe and pipe.transformer is replacement and isinstance(pipe.text_encoder, Block)
    model = Backbone()
    assert map_targeted_nn_roots(lambda a, m, p: replacement, model, {"include": ["*"]}) is replacement
    called = []
    map_targeted_nn_roots(lambda *args: called.append(args), Backbone(), {"include": ["nothing"]})
    assert called == []
    with pytest.raises(ValueError):
        map_targeted_nn_roots(lambda *args: None, Backbone(), {"include": "*"})
