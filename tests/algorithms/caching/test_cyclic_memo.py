"""PeriodicCacher: its own hyperparameters and schedule request (the shared frame is tested with AutoCacher)."""

import pytest

import velka_pro.algorithms.caching.cyclic_memo as cyclic_memo
from tests.fakes import CUSTOM_MODEL_HELP, Log, LoggedConfig
from tests.tiny_models import tiny_flux_pipeline
from velka.config.smash_config import SmashConfigPrefixWrapper
from velka_pro.algorithms.caching.helper.diffusers_helper import DiffusersHelper
from velka_pro.algorithms.caching.mode.repeat_store import ReuseCache
from velka_pro.algorithms.caching.mode.series_store import TaylorCache
from velka_pro.algorithms.caching.schedule.cyclic_plan import PeriodicSchedule


class FakeHelper:
    def __init__(self, log):
        self.log = log

    def enable(self):
        self.log.append(("enable",))


def view(log=None, **values):
    settings = {"cache_interval": 2, "start_step": 2, "cache_mode": "default", "custom_model": False}
    settings.update(values)
    config = {"periodic_" + k: v for k, v in settings.items()}
    return SmashConfigPrefixWrapper(config if log is None else LoggedConfig(log, config), "periodic_")


def test_hyperparameters_exactly_as_declared(monkeypatch):
    log = Log()
    for kind in ("OrdinalHyperparameter", "CategoricalHyperparameter", "Boolean"):
        monkeypatch.setattr(cyclic_memo, kind, log.fake(kind, kind))
    cyclic_memo.PeriodicCacher().get_hyperparameters()
    assert log == [
        (
            "OrdinalHyperparameter",
            ("cache_interval",),
            [
                ("sequence", range(1, 8)),
                ("default_value", 2),
                ("meta", {"desc": "How many model steps to skip in a row. Higher is faster, but reduces quality."}),
            ],
        ),
        (
            "OrdinalHyperparameter",
            ("start_step",),
            [
                ("sequence", range(0, 11)),
                ("default_value", 2),
                ("meta", {"desc": "How many steps to wait before starting to cache."}),
            ],
        ),
        (
            "CategoricalHyperparameter",
            ("cache_mode",),
            [
                ("choices", ["default", "taylor", "ab", "bdf", "midpoint"]),
                ("default_value", "default"),
                (
                    "meta",
                    {
                        "desc": "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                        "Taylor expansion for more accurate approximation, and ab uses Adams-Bashforth cache mode, "
                        "and bdf uses Backward Differentiation Formula cache mode, and midpoint uses a mix of "
                        "interpolation and extrapolation for better results."
                    },
                ),
            ],
        ),
        ("Boolean", ("custom_model",), [("default", False), ("meta", {"desc": CUSTOM_MODEL_HELP})]),
    ]
    # The sequences are ranges, not lists.
    assert type(dict(log[0][2])["sequence"]) is range and type(dict(log[1][2])["sequence"]) is range


def test_real_hyperparameters_cover_the_declared_values():
    interval, start, cache_mode, custom_model = cyclic_memo.PeriodicCacher().get_hyperparameters()
    assert type(interval).__name__ == type(start).__name__ == "OrdinalHyperparameter"
    assert tuple(interval.sequence) == (1, 2, 3, 4, 5, 6, 7) and interval.default_value == 2
    assert tuple(start.sequence) == tuple(range(11)) and start.default_value == 2
    assert tuple(cache_mode.choices) == ("default", "taylor", "ab", "bdf", "midpoint")
    assert custom_model.default_value is False


@pytest.mark.parametrize(
    "cache_interval, start_step, cache_mode",
    [(2, 2, "default"), (1, 0, "midpoint"), (9, 12, "bdf")],  # the last pair lies outside the declared values
)
def test_apply_builds_the_schedule_before_the_cache_mode(monkeypatch, cache_interval, start_step, cache_mode):
    log = Log()
    schedule, cache, helper = object(), object(), FakeHelper(log)
    monkeypatch.setattr(cyclic_memo, "create_schedule", log.fake("create_schedule", schedule))
    monkeypatch.setattr(cyclic_memo, "create_cache", log.fake("create_cache", cache))
    monkeypatch.setattr(cyclic_memo, "create_cache_helper", log.fake("create_cache_helper", helper))
    model = type("AnyModel", (), {})()
    config = view(log, cache_interval=cache_interval, start_step=start_step, cache_mode=cache_mode)
    assert cyclic_memo.PeriodicCacher()._apply(model, config) is model
    assert model.cache_helper is helper
    assert log == [
        ("read", "periodic_cache_interval"),
        ("read", "periodic_start_step"),
        (
            "create_schedule",
            (),
            [("schedule_name", "periodic"), ("cache_interval", cache_interval), ("start_step", start_step)],
        ),
        ("read", "periodic_cache_mode"),
        ("create_cache", (cache_mode,), []),
        ("read", "periodic_custom_model"),
        ("create_cache_helper", (model, schedule, cache, False), []),
        ("enable",),
    ]


def test_apply_with_the_real_factories():
    pipe = tiny_flux_pipeline()
    cyclic_memo.PeriodicCacher()._apply(pipe, view(cache_interval=3, start_step=0, cache_mode="taylor"))
    helper = pipe.cache_helper
    assert type(helper) is DiffusersHelper and helper.enabled
    assert type(helper.schedule) is PeriodicSchedule
    assert (helper.schedule.cache_interval, helper.schedule.start_step) == (3, 0)
    assert [type(mode) for mode in helper.cache_list] == [TaylorCache]
    helper.disable()


@pytest.mark.parametrize(
    "values, error, message",
    [
        ({"cache_interval": 0}, ValueError, r"^The parameter `cache_interval` must be at least 1\.(\n|$)"),
        ({"start_step": -1}, ValueError, r"^The parameter `start_step` must be non-negative\.(\n|$)"),
        ({"cache_interval": True}, TypeError, "cache_interval"),
    ],
)
def test_the_schedule_answers_settings_it_rejects(monkeypatch, values, error, message):
    log = Log()
    monkeypatch.setattr(cyclic_memo, "create_cache", log.fake("create_cache", ReuseCache()))
    pipe = tiny_flux_pipeline()
    with pytest.raises(error, match=message):
        cyclic_memo.PeriodicCacher()._apply(pipe, view(**values))
    assert log == []  # no cache mode was built
    assert "cache_helper" not in vars(pipe)


def test_missing_cache_mode_surfaces_after_the_schedule(monkeypatch):
    log = Log()
    monkeypatch.setattr(cyclic_memo, "create_schedule", log.fake("create_schedule", object()))
    config = SmashConfigPrefixWrapper({"periodic_cache_interval": 2, "periodic_start_step": 2}, "periodic_")
    with pytest.raises(KeyError):
        cyclic_memo.PeriodicCacher()._apply(object(), config)
    assert [entry[0] for entry in log] == ["create_schedule"]
