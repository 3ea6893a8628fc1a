"""AdaptiveCacher: its own hyperparameters and schedule request (the shared frame is tested with AutoCacher)."""

import pytest

import velka_pro.algorithms.caching.reactive_memo as reactive_memo
from tests.fakes import CUSTOM_MODEL_HELP, Log, LoggedConfig
from tests.tiny_models import tiny_flux_pipeline, tiny_sd_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.polyorder_store import MultistepCache
from velka_pro.algorithms.caching.schedule.reactive_plan import AdaptiveSchedule


class FakeHelper:
    def __init__(self, log):
        self.log = log

    def enable(self):
        self.log.append(("enable",))


def view(log=None, **values):
    settings = {"threshold": 0.01, "max_skip_steps": 4, "cache_mode": "default", "custom_model": False}
    settings.update(values)
    config = {"adaptive_" + k: v for k, v in settings.items()}
    return SmashConfigPrefixWrapper(config if log is None else LoggedConfig(log, config), "adaptive_")


def test_hyperparameters_exactly_as_declared(monkeypatch):
    log = Log()
    for kind in ("UniformFloatHyperparameter", "OrdinalHyperparameter", "CategoricalHyperparameter", "Boolean"):
        monkeypatch.setattr(reactive_memo, kind, log.fake(kind, kind))
    reactive_memo.AdaptiveCacher().get_hyperparameters()
    assert log == [
        (
            "UniformFloatHyperparameter",
            ("threshold",),
            [
                ("lower", 0.001),
                ("upper", 0.2),
                ("default_value", 0.01),
                (
                    "meta",
                    {
                        "desc": "How much the difference between the current and previous latent can be before "
                        "caching.Higher is faster, but reduces quality."
                    },
                ),
            ],
        ),
        (
            "OrdinalHyperparameter",
            ("max_skip_steps",),
            [
                ("sequence", [1, 2, 3, 4, 5]),
                ("default_value", 4),
                (
                    "meta",
                    {
                        "desc": "How many steps are allowed to be skipped in a row. Higher is faster, but reduces "
                        "quality."
                    },
                ),
            ],
        ),
        (
            "CategoricalHyperparameter",
            ("cache_mode",),
            [
                ("choices", ["default", "taylor", "ab", "bdf"]),
                ("default_value", "default"),
                (
                    "meta",
                    {
                        "desc": "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                        "Taylor expansion for a more accurate approximation, and ab uses Adams-Bashforth cache mode, "
                        "and bdf uses Backward Differentiation Formula cache mode."
                    },
                ),
            ],
        ),
        ("Boolean", ("custom_model",), [("default", False), ("meta", {"desc": CUSTOM_MODEL_HELP})]),
    ]
    assert type(dict(log[1][2])["sequence"]) is list


def test_real_hyperparameters_leave_out_midpoint():
    threshold, max_skip_steps, cache_mode, custom_model = reactive_memo.AdaptiveCacher().get_hyperparameters()
    assert (threshold.lower, threshold.upper, threshold.default_value) == (0.001, 0.2, 0.01)
    assert tuple(max_skip_steps.sequence) == (1, 2, 3, 4, 5) and max_skip_steps.default_value == 4
    assert tuple(cache_mode.choices) == ("default", "taylor", "ab", "bdf")
    assert custom_model.default_value is False


@pytest.mark.parametrize(
    "threshold, max_skip_steps, cache_mode",
    # values outside the declared ones, "midpoint" included, pass unchanged
    [(0.01, 4, "default"), (0.5, 9, "midpoint"), (1, 1, "taylor")],
)
def test_apply_builds_the_schedule_before_the_cache_mode(monkeypatch, threshold, max_skip_steps, cache_mode):
    log = Log()
    schedule, cache, helper = object(), object(), FakeHelper(log)
    monkeypatch.setattr(reactive_memo, "create_schedule", log.fake("create_schedule", schedule))
    monkeypatch.setattr(reactive_memo, "create_cache", log.fake("create_cache", cache))
    monkeypatch.setattr(reactive_memo, "create_cache_helper", log.fake("create_cache_helper", helper))
    model = type("AnyModel", (), {})()
    config = view(log, threshold=threshold, max_skip_steps=max_skip_steps, cache_mode=cache_mode, custom_model=True)
    assert reactive_memo.AdaptiveCacher()._apply(model, config) is model
    assert model.cache_helper is helper
    assert log == [
        ("read", "adaptive_threshold"),
        ("read", "adaptive_max_skip_steps"),
        (
            "create_schedule",
            (),
            [("schedule_name", "adaptive"), ("threshold", threshold), ("max_skip_steps", max_skip_steps)],
        ),
        ("read", "adaptive_cache_mode"),
        ("create_cache", (cache_mode,), []),
        ("read", "adaptive_custom_model"),
        ("create_cache_helper", (model, schedule, cache, True), []),
        ("enable",),
    ]
    assert type(log[2][2][1][1]) is type(threshold)  # not converted on the way


def test_apply_with_the_real_factories():
    pipe = tiny_sd_pipeline()
    reactive_memo.AdaptiveCacher()._apply(pipe, view(threshold=0.05, max_skip_steps=2, cache_mode="bdf"))
    helper = pipe.cache_helper
    assert type(helper) is DiffusersHelper and helper.enabled
    assert type(helper.schedule) is AdaptiveSchedule
    assert (helper.schedule.threshold, helper.schedule.max_skip_steps) == (0.05, 2)
    assert [(type(mode), mode.method_type) for mode in helper.cache_list] == [(MultistepCache, "bdf")]
    helper.disable()


def test_undeclared_midpoint_mode_is_passed_on_to_the_real_factories():
    # Not declared for this cacher, but not checked either: the mode factory and the helper factory take it.
    pipe = tiny_flux_pipeline()
    reactive_memo.AdaptiveCacher()._apply(pipe, view(cache_mode="midpoint"))
    assert type(pipe.cache_helper).__name__ == "MidpointHelper"
    pipe.cache_helper.disable()


@pytest.mark.parametrize(
    "values, error, message",
    [
        ({"threshold": -0.1}, ValueError, r"^The parameter `threshold` must be non-negative\.(\n|$)"),
        ({"max_skip_steps": -1}, ValueError, r"^The parameter `max_skip_steps` must be non-negative\.(\n|$)"),
        ({"max_skip_steps": 2.0}, TypeError, "max_skip_steps"),
    ],
)
def test_the_schedule_answers_settings_it_rejects(monkeypatch, values, error, message):
    log = Log()
    monkeypatch.setattr(reactive_memo, "create_cache", log.fake("create_cache", object()))
    pipe = tiny_sd_pipeline()
    with pytest.raises(error, match=message):
        reactive_memo.AdaptiveCacher()._apply(pipe, view(**values))
    assert log == []  # no cache mode was built
    assert "cache_helper" not in vars(pipe)
