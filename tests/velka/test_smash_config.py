"""SmashConfig: groups, prefixed keys, validation, defaults, load_dict and run settings."""

from pathlib import Path

import pytest
from ConfigSpace import ConfigurationSpace

from velka import SmashConfig
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.caching import VelkaCacher
from velka.config.smash_space import ALGORITHM_GROUPS


def test_groups_order_and_defaults():
    assert ALGORITHM_GROUPS.index("cacher") < ALGORITHM_GROUPS.index("resampler")
    for group in ("factorizer", "pruner", "distiller", "quantizer", "cacher", "resampler", "recoverer",
                  "distributer", "compiler", "kernel", "enhancer", "decoder"):
        assert group in ALGORITHM_GROUPS
    assert ALGORITHM_GROUPS[-1] == "compiler"
    config = SmashConfig()
    assert list(config) == ALGORITHM_GROUPS
    assert all(config[g] is None for g in ALGORITHM_GROUPS)


def test_select_fills_prefixed_defaults(dummies):
    config = SmashConfig()
    config["cacher"] = "dummy_cache"
    assert config["cacher"] == "dummy_cache"
    assert config["dummy_cache_speed_factor"] == 0.5
    assert config["dummy_cache_cache_mode"] == "default"
    assert config["dummy_cache_interval"] == 2
    assert config["dummy_cache_custom_model"] is False
    assert config["dummy_cache_target_modules"] == {"include": ["*"]}
    assert "dummy_resample_scale_factor" not in config


def test_space_is_built_with_configspace(dummies):
    space = SmashConfig().config_space
    assert isinstance(space, ConfigurationSpace)
    assert space["dummy_cache_speed_factor"].upper == 1.0
    # Other registered packages may add their own resamplers.
    assert {None, "dummy_resample", "dummy_lonely", "dummy_oneway"} <= set(space["resampler"].choices)
    assert space["dummy_cache_speed_factor"].name == "dummy_cache_speed_factor"


def test_set_hyperparameter_validated(dummies):
    config = SmashConfig()
    config["cacher"] = "dummy_cache"
    config["dummy_cache_speed_factor"] = 0.3
    config["dummy_cache_cache_mode"] = "taylor"
    config["dummy_cache_custom_model"] = True
    config["dummy_cache_target_modules"] = {"include": ["transformer.*"], "exclude": ["*norm*"]}
    config["dummy_cache_target_modules"] = None
    assert (config["dummy_cache_speed_factor"], config["dummy_cache_cache_mode"]) == (0.3, "taylor")
    assert config["dummy_cache_custom_model"] is True
    for key, bad in [
        ("dummy_cache_speed_factor", 1.5),
        ("dummy_cache_speed_factor", "fast"),
        ("dummy_cache_cache_mode", "nope"),
        ("dummy_cache_interval", 7),
        ("dummy_cache_custom_model", 1),
        ("dummy_cache_target_modules", {"only": ["*"]}),
        ("dummy_cache_target_modules", {"include": "*"}),
        ("dummy_cache_unknown", 1),
    ]:
        with pytest.raises(ValueError):
            config[key] = bad
    assert config["dummy_cache_speed_factor"] == 0.3


def test_bad_group_values(dummies):
    config = SmashConfig()
    with pytest.raises(ValueError, match="not a registered algorithm"):
        config["cacher"] = "torch_compile"
    with pytest.raises(ValueError):
        config["cacher"] = "dummy_resample"  # an algorithm of another group
    with pytest.raises(ValueError, match="not selected"):
        config["dummy_resample_scale_factor"] = 0.5


def test_switching_algorithm_drops_old_keys(dummies):
    config = SmashConfig()
    config["resampler"] = "dummy_resample"
    config["dummy_resample_scale_factor"] = 0.25
    config["resampler"] = "dummy_resample"  # same choice: settings kept
    assert config["dummy_resample_scale_factor"] == 0.25
    config["resampler"] = "dummy_lonely"
    assert "dummy_resample_scale_factor" not in config
    config["resampler"] = None
    assert config["resampler"] is None
    config["resampler"] = "dummy_resample"
    assert config["dummy_resample_scale_factor"] == 0.5


def test_defaults_are_copies(dummies):
    first, second = SmashConfig(), SmashConfig()
    first["cacher"] = second["cacher"] = "dummy_cache"
    first["dummy_cache_target_modules"]["include"].append("x")
    assert second["dummy_cache_target_modules"] == {"include": ["*"]}


def test_missing_key_raises_key_error(dummies):
    config = SmashConfig()
    with pytest.raises(KeyError):
        config["dummy_cache_speed_factor"]
    with pytest.raises(KeyError):
        config["nothing"]


def test_load_dict_groups_first_and_atomic(dummies):
    config = SmashConfig()
    config.load_dict({"dummy_cache_speed_factor": 0.1, "cacher": "dummy_cache"})
    assert config["dummy_cache_speed_factor"] == 0.1
    assert config["dummy_cache_cache_mode"] == "default"
    with pytest.raises(ValueError):
        config.load_dict({"resampler": "dummy_resample", "dummy_cache_speed_factor": 3.0})
    assert config["resampler"] is None
    assert config["dummy_cache_speed_factor"] == 0.1
    assert SmashConfig({"cacher": "dummy_cache"})["cacher"] == "dummy_cache"


def test_flush_and_selected(dummies):
    config = SmashConfig({"resampler": "dummy_resample", "cacher": "dummy_cache"})
    assert config.get_selected_algorithms() == {"cacher": "dummy_cache", "resampler": "dummy_resample"}
    assert "dummy_cache" in str(config)
    config.flush_configuration()
    assert config.get_selected_algorithms() == {}
    assert "dummy_cache_speed_factor" not in config


def test_space_rebuilt_when_registry_changes(dummies):
    class LateCacher(VelkaCacher):
        algorithm_name = "late_cache"

        def get_hyperparameters(self):
            return []

        def model_check_fn(self, model):
            return True

        def _apply(self, model, smash_config):
            return model

    config = SmashConfig()
    config.config_space
    calls = dummies["dummy_cache"].get_hyperparameters_calls
    config["cacher"] = "dummy_cache"
    SmashConfig()["cacher"] = "dummy_cache"
    assert dummies["dummy_cache"].get_hyperparameters_calls == calls  # built once per registry state
    with pytest.raises(ValueError):
        config["cacher"] = "late_cache"
    register_algorithms([LateCacher])
    try:
        config["cacher"] = "late_cache"
        assert "dummy_cache_speed_factor" not in config
    finally:
        unregister_algorithms(["late_cache"])


def test_run_settings(tmp_path, monkeypatch):
    config = SmashConfig()
    assert config.device == "cpu"
    assert config.batch_size == 1 and not config.is_batch_size_locked()
    assert (config.data, config.tokenizer, config.processor) == (None, None, None)
    config.batch_size = 4
    config.lock_batch_size()
    assert config.is_batch_size_locked() and config.batch_size == 4
    with pytest.raises(ValueError):
        config.batch_size = 8
    tokenizer, processor, data = object(), object(), object()
    config.add_tokenizer(tokenizer)
    config.add_processor(processor)
    config.add_data(data)
    assert (config.tokenizer, config.processor, config.data) == (tokenizer, processor, data)
    assert SmashConfig(device="cuda").device == "cuda"


def test_cache_dir_created_lazily(tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr("tempfile.mkdtemp", lambda prefix: made.append(prefix) or str(tmp_path / "t"))
    config = SmashConfig()
    assert made == []
    (tmp_path / "t").mkdir()
    assert config.cache_dir == tmp_path / "t"
    assert config.cache_dir == tmp_path / "t" and len(made) == 1
    given = SmashConfig(cache_dir=tmp_path / "a" / "b")
    assert not (tmp_path / "a").exists()
    assert given.cache_dir == tmp_path / "a" / "b" and given.cache_dir.is_dir()
    assert isinstance(given.cache_dir / "recovery", Path)
