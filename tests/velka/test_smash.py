"""smash: checks, hooks, application order, prefixed views and the returned VelkaModel."""

import logging

import pytest
from ConfigSpace.exceptions import ForbiddenValueError

from velka import SmashConfig, VelkaModel, smash
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.logging.logger import velka_logger
from velka.smash import check_model_compatibility

from tests.velka.conftest import LonelyResampler


def test_smash_applies_cacher_before_resampler(dummies, pipe_class):
    pipe = pipe_class()
    config = SmashConfig()
    config.load_dict({"resampler": "dummy_resample", "cacher": "dummy_cache"})
    config["dummy_cache_speed_factor"] = 0.25
    config["dummy_resample_scale_factor"] = 0.75
    smashed = smash(pipe, config)
    assert pipe.log == [
        ("pre_smash_hook", "dummy_resample", 0.75),
        ("apply", "dummy_cache", 0.25, "default"),
        ("apply", "dummy_resample", 0.75, True),
    ]
    assert isinstance(smashed, VelkaModel)
    assert smashed.model is pipe and smashed.smash_config is config


def test_velka_model_routes_through_instance_call(dummies, pipe_class):
    pipe = pipe_class()
    smashed = smash(pipe, SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_resample"}))
    assert pipe(1) == ("class call", 1)  # a direct call reaches the class's call
    assert smashed(1) == ("hooked", ("class call", 1))
    assert smashed.cache_helper is pipe.cache_helper  # attributes fall through
    assert smashed.log is pipe.log
    with pytest.raises(AttributeError):
        smashed.missing


def test_velka_model_copies(pipe_class):
    import copy
    import pickle

    wrapped = VelkaModel(pipe_class(), SmashConfig())
    for clone in (copy.deepcopy(wrapped), pickle.loads(pickle.dumps(wrapped))):
        assert clone.model is not wrapped.model and clone.accept is True
        assert clone(2) == ("class call", 2)


def test_velka_model_without_config_and_unwrapping(dummies, pipe_class):
    pipe = pipe_class()
    wrapped = VelkaModel(pipe)
    assert isinstance(wrapped.smash_config, SmashConfig)
    smashed = smash(wrapped, SmashConfig({"cacher": "dummy_cache"}))
    assert smashed.model is pipe
    smashed.destroy()
    assert smashed.model is None


def test_smash_without_algorithms_returns_wrapped_model(pipe_class):
    pipe = pipe_class()
    smashed = smash(pipe, SmashConfig())
    assert smashed.model is pipe and pipe.log == []


@pytest.mark.parametrize("reason", [None, "", "It holds no backbone."])
def test_model_check_failure_names_algorithm_then_its_reason(dummies, pipe_class, monkeypatch, reason):
    from tests.velka.conftest import DummyCacher

    asked = []
    monkeypatch.setattr(DummyCacher, "_model_check_reason", lambda self, model: asked.append(model) or reason)
    pipe = pipe_class(accept=False)
    config = SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_resample"})
    message = "The model is not compatible with the cacher 'dummy_cache'." + (f" {reason}" if reason else "")
    for check in (smash, check_model_compatibility):
        with pytest.raises(ValueError) as refused:
            check(pipe, config)
        assert str(refused.value) == message
    assert pipe.log == []  # nothing hooked or applied
    assert asked == [pipe, pipe]
    asked.clear()
    smash(pipe_class(), config)
    assert asked == []  # asked only after a refusal


class BackwardResampler(LonelyResampler):
    """Lists the cacher, which does not list it."""

    algorithm_name = "dummy_backward"
    compatible_algorithms = {"cacher": ["dummy_cache"]}


def _bypass(config, **selection):
    """Select algorithms without the configuration's own check, as a configuration made before a registry change."""
    config._configuration.update(selection)
    return config


@pytest.mark.parametrize("resampler", ["dummy_oneway", "dummy_backward", "dummy_resample"])
def test_pair_listed_by_either_side_is_applied_in_group_order(dummies, pipe_class, resampler):
    register_algorithms([BackwardResampler])
    try:
        pipe = pipe_class()
        config = SmashConfig({"resampler": resampler, "cacher": "dummy_cache"})
        assert check_model_compatibility(pipe, config) == ["dummy_cache", resampler]
        smash(pipe, config)
        assert [entry[1] for entry in pipe.log if entry[0] == "apply"][0] == "dummy_cache"
    finally:
        unregister_algorithms(["dummy_backward"])


def test_pair_listed_by_neither_side_is_refused_naming_what_each_accepts(dummies, pipe_class):
    message = ("The algorithms 'dummy_cache' and 'dummy_lonely' are not compatible: 'dummy_cache' accepts the "
               "resamplers 'dummy_resample', 'dummy_oneway'; 'dummy_lonely' lists no cacher.")
    config = SmashConfig({"cacher": "dummy_cache"})
    with pytest.raises(ForbiddenValueError) as refused:
        config["resampler"] = "dummy_lonely"
    assert str(refused.value) == message and config["resampler"] is None
    with pytest.raises(ForbiddenValueError):  # in either order of selection; load_dict changes nothing
        SmashConfig().load_dict({"resampler": "dummy_lonely", "cacher": "dummy_cache"})
    pipe = pipe_class()
    _bypass(config, resampler="dummy_lonely")
    for check in (smash, check_model_compatibility):
        with pytest.raises(ValueError) as refused:
            check(pipe, config)
        assert str(refused.value) == message
    assert pipe.log == []


def test_a_changed_compatibility_list_takes_effect(dummies, monkeypatch):
    from tests.velka.conftest import DummyCacher

    with pytest.raises(ForbiddenValueError):
        SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_lonely"})
    monkeypatch.setattr(DummyCacher, "compatible_algorithms", {"resampler": ["dummy_resample"]})
    DummyCacher.compatible_algorithms["resampler"].append("dummy_lonely")  # changed in place, too
    config = SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_lonely"})
    assert config.get_selected_algorithms() == {"cacher": "dummy_cache", "resampler": "dummy_lonely"}


def test_refused_pairs_are_forbidden_clauses_of_the_space(dummies):
    space = SmashConfig().config_space
    pairs = set()
    for clause in space.forbidden_clauses:
        pairs.add(frozenset((c.hyperparameter.name, c.value) for c in clause.components))
    assert frozenset({("cacher", "dummy_cache"), ("resampler", "dummy_lonely")}) in pairs
    assert frozenset({("cacher", "dummy_cache"), ("resampler", "dummy_oneway")}) not in pairs
    for sample in space.sample_configuration(300):
        assert (sample["cacher"], sample["resampler"]) != ("dummy_cache", "dummy_lonely")


def test_check_model_compatibility(dummies, pipe_class):
    config = SmashConfig({"resampler": "dummy_resample", "cacher": "dummy_cache"})
    assert check_model_compatibility(pipe_class(), config) == ["dummy_cache", "dummy_resample"]
    assert check_model_compatibility(pipe_class(), config, dummies) == ["dummy_cache", "dummy_resample"]
    with pytest.raises(ValueError, match="not a registered algorithm"):
        check_model_compatibility(pipe_class(), config, {"dummy_cache": dummies["dummy_cache"]})


def test_required_data_is_checked(dummies, pipe_class, monkeypatch):
    monkeypatch.setattr(dummies["dummy_cache"], "dataset_required", True)
    config = SmashConfig({"cacher": "dummy_cache"})
    with pytest.raises(ValueError, match="requires a data"):
        smash(pipe_class(), config)
    config.add_data(object())
    smash(pipe_class(), config)


def test_smash_verbose_restores_logger_level(dummies, pipe_class):
    level = velka_logger.level
    seen = []
    monkey_apply = dummies["dummy_cache"]._apply

    def apply(self, model, smash_config):
        seen.append(velka_logger.level)
        return monkey_apply(self, model, smash_config)

    dummies["dummy_cache"]._apply = apply
    try:
        smash(pipe_class(), SmashConfig({"cacher": "dummy_cache"}), verbose=True)
        smash(pipe_class(), SmashConfig({"cacher": "dummy_cache"}))
    finally:
        dummies["dummy_cache"]._apply = monkey_apply
    assert seen == [logging.INFO, logging.WARNING]
    assert velka_logger.level == level


@pytest.mark.parametrize("refusing", [None, "dummy_cache", "dummy_resample"])
def test_every_validation_runs_before_any_pre_smash_hook(dummies, pipe_class, monkeypatch, refusing):
    def validate(self, model, smash_config):
        key = "speed_factor" if self.algorithm_group == "cacher" else "scale_factor"
        model.log.append(("validate", self.algorithm_name, smash_config[key]))  # its own prefixed view
        if self.algorithm_name == refusing:
            raise ValueError(f"{refusing} refuses")

    for cls in (dummies["dummy_cache"], dummies["dummy_resample"]):
        monkeypatch.setattr(cls, "_validate_smash", validate)
    pipe = pipe_class()
    config = SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_resample"})
    validations = [("validate", "dummy_cache", 0.5), ("validate", "dummy_resample", 0.5)]
    if refusing is None:
        smash(pipe, config)
        assert pipe.log[:3] == [*validations, ("pre_smash_hook", "dummy_resample", 0.5)]
        return
    with pytest.raises(ValueError, match=f"{refusing} refuses"):
        smash(pipe, config)
    # Nothing ran after the refusal: no pre-smash hook, no application.
    assert pipe.log == validations[: 1 + (refusing == "dummy_resample")]
    assert "cache_helper" not in vars(pipe)
