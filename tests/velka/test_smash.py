"""smash: checks, hooks, application order, prefixed views and the returned VelkaModel."""

import logging

import pytest

from velka import SmashConfig, VelkaModel, smash
from velka.logging.logger import velka_logger
from velka.smash import check_model_compatibility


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


def test_model_check_failure_names_algorithm(dummies, pipe_class):
    pipe = pipe_class(accept=False)
    config = SmashConfig({"cacher": "dummy_cache", "resampler": "dummy_resample"})
    with pytest.raises(ValueError, match="dummy_cache"):
        smash(pipe, config)
    assert pipe.log == []  # nothing hooked or applied
    with pytest.raises(ValueError, match="dummy_cache"):
        check_model_compatibility(pipe, config)


@pytest.mark.parametrize("resampler", ["dummy_lonely", "dummy_oneway"])
def test_incompatible_pairs(dummies, pipe_class, resampler):
    pipe = pipe_class()
    config = SmashConfig({"cacher": "dummy_cache", "resampler": resampler})
    with pytest.raises(ValueError, match="not compatible"):
        smash(pipe, config)
    with pytest.raises(ValueError, match=resampler):
        check_model_compatibility(pipe, config)
    assert pipe.log == []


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
