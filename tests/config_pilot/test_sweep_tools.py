"""Search space and sampling, the search's logging context, the study callbacks and the knee point."""

import logging
import os

import joblib
import optuna
import pytest
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)
from ConfigSpace.exceptions import ForbiddenValueError
from optuna.distributions import CategoricalDistribution, FloatDistribution
from optuna.trial import TrialState, create_trial
from transformers.utils import logging as hf_logging

from velka import SmashConfig
from velka.config.smash_space import ALGORITHM_GROUPS
from velka.logging.logger import velka_logger
from velka_pro.config_pilot import sweep_tools as st

from tests.config_pilot.conftest import ToyModel, messages

optuna.logging.set_verbosity(optuna.logging.ERROR)


# --------------------------------------------------------------------------------------------------------------
# Search space and sampling


def test_possible_methods_tests_each_candidate_alone():
    from tests.tiny_models import tiny_flux_pipeline

    config = SmashConfig()
    out = st.construct_possible_methods_dict(tiny_flux_pipeline(), config, ["cacher", "resampler", "compiler"])
    # "ascendo" is checked on a flushed configuration, not next to the block cacher accepted before it.
    assert out == {
        "cacher": ["auto", "periodic", "adaptive", "taylor", "taylor_auto", "legacy_block_memo"],
        "resampler": ["ascendo", "bottleneck"],
        "compiler": ["torch_compile"],  # the framework's own, checked next to the registry's
    }
    assert config.get_selected_algorithms() == {}
    assert st.construct_possible_methods_dict(object(), config, ["cacher"]) == {"cacher": []}
    with pytest.raises(TypeError, match="currently_supported_groups"):
        st.construct_possible_methods_dict(object(), config, ("cacher",))


class RecordingTrial:
    """Answers every suggestion with a fixed value (or the first choice / lower bound) and records the calls."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    def suggest_categorical(self, *args, **kwargs):
        self.calls.append(("categorical", args, kwargs))
        return self.answers.get(args[0], args[1][0])

    def suggest_int(self, *args, **kwargs):
        self.calls.append(("int", args, kwargs))
        return self.answers.get(args[0], args[1])

    def suggest_float(self, *args, **kwargs):
        self.calls.append(("float", args, kwargs))
        return self.answers.get(args[0], args[1])


class SpaceConfig(SmashConfig):
    """A configuration over a hand-made declaration table (kinds the registered algorithms do not use)."""

    def __init__(self, declarations, forbidden=()):
        super().__init__()
        self.declarations = {d.name: d for d in declarations}
        self.forbidden = forbidden
        self.written = {}
        for name in self.declarations:
            self._configuration[name] = None
        self._configuration.__class__ = type("Space", (dict,), {"config_space": self.declarations})

    def __setitem__(self, key, value):
        if (key, value) in self.forbidden:
            raise ForbiddenValueError(f"{key}={value} is forbidden")
        self.written[key] = value
        self._configuration[key] = value


def test_sample_hyperparameters_by_kind():
    declarations = [
        CategoricalHyperparameter("a_mode", choices=["x", "y"]),
        OrdinalHyperparameter("a_order", sequence=[1, 2, 4]),
        Constant("a_const", "fixed"),
        UniformIntegerHyperparameter("a_int", lower=2, upper=9, log=True),
        UniformFloatHyperparameter("a_float", lower=0.01, upper=1.0, log=True),
    ]
    config = SpaceConfig(declarations)
    trial = RecordingTrial({"a_order": 4})
    st.sample_hyperparameters_with_trial(trial, config)
    assert trial.calls == [
        ("categorical", ("a_mode", ("x", "y")), {}),
        ("categorical", ("a_order", (1, 2, 4)), {}),  # an ordinal is offered as plain categories
        ("int", ("a_int", 2, 9), {}),  # no log scale, no step
        ("float", ("a_float", 0.01, 1.0), {}),
    ]
    assert config.written == {"a_mode": "x", "a_order": 4, "a_const": "fixed", "a_int": 2, "a_float": 0.01}
    assert not any(call[1][0] in ALGORITHM_GROUPS for call in trial.calls)  # groups are never suggested here


def test_sample_hyperparameters_refuses_other_kinds():
    from ConfigSpace import NormalFloatHyperparameter

    config = SpaceConfig([Constant("a_first", 1), NormalFloatHyperparameter("a_normal", mu=0.5, sigma=0.1, lower=0.0, upper=1.0)])
    with pytest.raises(ValueError, match="^Incompatible a_normal(\n|$)"):
        st.sample_hyperparameters_with_trial(RecordingTrial(), config)
    assert config.written == {"a_first": 1}


def test_sample_configuration(toys, velka_records):
    config = SmashConfig()
    possible = {"cacher": ["toy_cache"], "resampler": ["toy_resample", "a_later", "a_first"], "kernel": []}
    trial = RecordingTrial({"cacher": "toy_cache", "resampler": "toy_resample", "toy_cache_speed": 0.3})
    before = config.cache_dir
    assert st.sample_configuration(trial, ["cacher", "resampler", "kernel"], possible, config) is config
    assert trial.calls[:3] == [
        ("categorical", ("cacher", [None, "toy_cache"]), {}),
        ("categorical", ("resampler", [None, "a_first", "a_later", "toy_resample"]), {}),  # sorted, None first
        ("categorical", ("kernel", [None]), {}),  # no compatible algorithm: None only
    ]
    assert config.get_selected_algorithms() == {"cacher": "toy_cache", "resampler": "toy_resample"}
    assert config["toy_cache_speed"] == 0.3 and config.cache_dir != before  # a fresh cache directory


def test_sampled_pair_that_smash_would_refuse_is_pruned_before_any_copy():
    """With the registered algorithms: neither "legacy_block_memo" nor "ascendo" lists the other."""
    config = SmashConfig()
    trial = RecordingTrial({"cacher": "legacy_block_memo", "resampler": "ascendo"})
    possible = {"cacher": ["legacy_block_memo"], "resampler": ["ascendo"]}
    with pytest.raises(optuna.TrialPruned):
        st.sample_configuration(trial, ["cacher", "resampler"], possible, config)
    trial = RecordingTrial({"cacher": "auto", "resampler": "ascendo"})  # a pair "ascendo" lists
    st.sample_configuration(trial, ["cacher", "resampler"], {"cacher": ["auto"], "resampler": ["ascendo"]}, config)
    assert config.get_selected_algorithms() == {"cacher": "auto", "resampler": "ascendo"}
    # The trial answers every float with its lower bound; the speed factor's own, 0.0, is not one of its values.
    assert ("float", ("auto_speed_factor", 0.0, 1.0), {}) in trial.calls and config["auto_speed_factor"] == 5e-324


def test_sample_configuration_prunes(velka_records):
    config = SpaceConfig([CategoricalHyperparameter(g, choices=[None, "m1", "m2"]) for g in ("cacher", "resampler")],
                         forbidden=[("resampler", "m2")])
    with pytest.raises(optuna.TrialPruned):
        st.sample_configuration(RecordingTrial(), ["cacher"], {"cacher": ["m1"]}, config)
    with pytest.raises(optuna.TrialPruned):
        st.sample_configuration(RecordingTrial(), [], {}, config)
    assert config.written == {}
    trial = RecordingTrial({"cacher": "m1", "resampler": "m2"})
    with pytest.raises(optuna.TrialPruned):
        st.sample_configuration(trial, ["cacher", "resampler"], {"cacher": ["m1"], "resampler": ["m2"]}, config)
    assert config.written == {"cacher": "m1"}  # groups written before the forbidden one stay
    assert messages(velka_records, "DEBUG") == ["Skipping trial due to empty configuration..."] * 2 + [
        "Skipping trial due to invalid configuration..."]
    with pytest.raises(TypeError, match="possible_methods_dict"):
        st.sample_configuration(RecordingTrial(), ["cacher"], [("cacher", ["m1"])], config)


# --------------------------------------------------------------------------------------------------------------
# Logging context and limit callback


@pytest.mark.parametrize("verbose, optuna_level", [(False, logging.ERROR), (True, logging.DEBUG)])
def test_logging_context(verbose, optuna_level):
    hf_logging.disable_progress_bar()
    level = velka_logger.level
    context = st.OptimizationAgentLoggingContext(verbose)
    with pytest.raises(KeyError):
        with context as entered:
            assert entered is None
            assert optuna.logging.get_verbosity() == optuna_level
            assert not hf_logging.is_progress_bar_enabled()
            assert velka_logger.level == (logging.INFO if verbose else logging.WARNING)
            raise KeyError("passes through")
    assert velka_logger.level == level  # the framework context was left on the way out
    assert hf_logging.is_progress_bar_enabled()  # switched on although it was off before
    assert optuna.logging.get_verbosity() == optuna_level  # optuna keeps its level
    optuna.logging.set_verbosity(optuna.logging.ERROR)


class CountingStudy:
    def __init__(self, states):
        self._trials = [create_trial(state=s, values=[1.0] if s == TrialState.COMPLETE else None) for s in states]
        for number, trial in enumerate(self._trials):
            trial.number = number
        self.stops = 0

    def get_trials(self, deepcopy=True):
        return list(self._trials)

    def stop(self):
        self.stops += 1


C, P = TrialState.COMPLETE, TrialState.PRUNED


@pytest.mark.parametrize("states, n_trials, factor, stops, error", [
    ([C] * 16, 15, 100.0, 1, False),  # the 16th complete trial (base included) stops the study
    ([C] * 15, 15, 100.0, 0, False),
    ([C] + [P] * 1500, 15, 100.0, 1, True),  # 1501 trials of any state
    ([C] + [P] * 1499, 15, 100.0, 0, False),
    ([C] * 8, 3, 2.5, 2, True),  # both limits: two stops, one error line
    ([P] * 7, 3, 2.5, 0, False),
    ([C], 0, 100.0, 2, True),
])
def test_limit_callback(states, n_trials, factor, stops, error, velka_records):
    study = CountingStudy(states)
    st.n_complete_trials_callback(study, None, n_trials=n_trials, trial_factor=factor)
    assert study.stops == stops
    assert messages(velka_records, "ERROR") == (["Trial limit reached. Stopping study."] if error else [])


F = TrialState.FAIL


class FailingStudy(CountingStudy):
    """Failed trials carry the error "E<number>" as the sweep's objective records it."""

    def __init__(self, states):
        super().__init__(states)
        for trial in self._trials:
            if trial.state == F:
                trial.set_user_attr("error", f"E{trial.number}")
        self.user_attrs = {}

    def set_user_attr(self, key, value):
        self.user_attrs[key] = value


@pytest.mark.parametrize("states, n_failures, first", [
    ([C] + [F] * 10, 10, 1),
    ([C] + [F] * 9, 10, None),
    ([C] + [F, P] * 9 + [F], 10, 1),  # pruned trials neither break nor extend a run of failures
    ([C] + [F] * 9 + [C] + [F], 10, None),  # a completed trial ends the run
    ([C, F, C, F, P, F], 2, 3),  # the first failure of the run, not of the study
    ([C, F], 1, 1),
])
def test_failure_callback(states, n_failures, first, velka_records):
    study = FailingStudy(states)
    st.n_failed_trials_callback(study, None, n_failures=n_failures)
    if first is None:
        assert study.stops == 0 and study.user_attrs == {} and velka_records == []
        return
    failed = sum(s == F for s in states[first:])
    message = (f"Stopping the sweep: the last {failed} trials failed. The first of them failed with E{first}.")
    assert study.stops == 1 and study.user_attrs == {"stop_reason": message}
    assert messages(velka_records, "ERROR") == [message]


@pytest.mark.parametrize("n_failures, error", [(0, ValueError), (True, TypeError), (2.0, TypeError)])
def test_failure_callback_arguments(n_failures, error):
    with pytest.raises(error, match="n_failures"):
        st.n_failed_trials_callback(FailingStudy([C, F]), None, n_failures)


@pytest.mark.parametrize("n_trials, factor", [(True, 1.0), (1.5, 1.0), (1, "many")])
def test_limit_callback_types(n_trials, factor):
    with pytest.raises(TypeError):
        st.n_complete_trials_callback(CountingStudy([C]), None, n_trials, factor)


# --------------------------------------------------------------------------------------------------------------
# Pareto front on disk


def front_study(tmp_path, log_dir=None):
    study = optuna.create_study(directions=["minimize", "maximize"])
    study.log_dir = str(tmp_path) + "/" if log_dir is None else log_dir
    study.objectives = ["m1", "m2"]
    study.smash_config = SmashConfig()
    return study


def add(study, values, state=TrialState.COMPLETE, cacher=None):
    params = {"cacher": cacher, "resampler": None}
    distributions = {"cacher": CategoricalDistribution([None, "auto", "periodic"]),
                     "resampler": CategoricalDistribution([None])}
    study.add_trial(create_trial(state=state, values=values if state == TrialState.COMPLETE else None,
                                 params=params, distributions=distributions))
    return study.trials[-1]


def test_front_folders_follow_the_front(tmp_path, velka_records):
    study = front_study(tmp_path)
    state = st.ParetoCBState()
    assert state.previous_pareto_trials == set()
    add(study, [120.5, 0.91])  # base model
    st.best_trial_callback(study, None, state)
    (run,) = [p for p in tmp_path.iterdir()]
    assert run.name.startswith("optagent_run_") and len(run.name) == len("optagent_run_") + 4
    assert study.saved_trials_folder == str(run) + "/"
    assert sorted(os.listdir(run)) == ["trial_1"]
    assert (run / "trial_1" / "smash_config.json").is_file()

    add(study, [200.0, 0.5], cacher="auto")  # dominated: nothing logged, nothing written
    add(study, [1.0, 0.1], TrialState.PRUNED)
    add(study, [1.0, 0.1], TrialState.FAIL)
    velka_records.clear()
    st.best_trial_callback(study, None, state)
    assert velka_records == []

    # Stray entries beside the trial folders are never touched.
    for stray in ("best_config", "trial_x", "trial_3b", "notes_1", "trial_2.txt"):
        (run / stray).mkdir() if "." not in stray else (run / stray).write_text("x")
    add(study, [80.2, 0.88], cacher="periodic")  # trial 4: folder number 3
    st.best_trial_callback(study, None, state)
    assert messages(velka_records) == [
        "--------------------------------",
        "Base model is on the pareto front with results:", "m1: 120.5", "m2: 0.91",
        "Trial 3 is on the pareto front with results:", "m1: 80.2", "m2: 0.88",
        "--------------------------------",
    ]
    assert {"trial_1", "trial_3"} <= set(os.listdir(run))
    assert study.smash_config.get_selected_algorithms() == {}  # flushed after the saves

    add(study, [70.0, 0.95], cacher="auto")  # dominates both: only trial_4 remains
    st.best_trial_callback(study, None, state)
    assert sorted(os.listdir(run)) == ["best_config", "notes_1", "trial_2.txt", "trial_3b", "trial_4", "trial_x"]
    assert state.previous_pareto_trials == {5}


def test_run_folder_name_collision_draws_again(tmp_path, monkeypatch):
    import uuid

    (tmp_path / "optagent_run_aaaa").mkdir()
    drawn = iter(["aaaaaaaa-0000-4000-8000-000000000000", "bbbbbbbb-0000-4000-8000-000000000000"])
    monkeypatch.setattr(st.uuid, "uuid4", lambda: uuid.UUID(next(drawn)))
    study = front_study(tmp_path)
    add(study, [1.0, 1.0])
    st.best_trial_callback(study, None, st.ParetoCBState())
    assert study.saved_trials_folder == f"{tmp_path}/optagent_run_bbbb/"


@pytest.mark.parametrize("log_dir, folder", [("runs", "runs/"), ("runs/", "runs/"), ("", ""),
                                             ("deep/er/runs", "deep/er/runs/")])
def test_log_dir_names_a_folder(log_dir, folder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    study = front_study(tmp_path, log_dir=log_dir)
    add(study, [1.0, 1.0])
    st.best_trial_callback(study, None, st.ParetoCBState())
    name = study.saved_trials_folder[len(folder):]
    assert study.saved_trials_folder.startswith(folder) and name.startswith("optagent_run_") and len(name) == 18
    assert (tmp_path / study.saved_trials_folder / "trial_1").is_dir()


def test_trial_filters(tmp_path):
    study = front_study(tmp_path)
    base = add(study, [1.0, 1.0])
    add(study, [1.0, 1.0], TrialState.PRUNED)
    other = add(study, [2.0, 2.0], cacher="auto")
    assert st.is_base_trial(base) and not st.is_base_trial(other)
    assert st.is_base_trial(create_trial(value=1.0))  # no parameters at all
    live = study.ask()
    assert [t.number for t in st.get_successful_trials(live)] == [0, 2]
    # Copies: a caller who changes one leaves the study's record alone.
    first = st.get_successful_trials(live)[0]
    first.params["cacher"] = "changed"
    first.set_user_attr("note", 1)
    assert study.trials[0].params["cacher"] is None and study.trials[0].user_attrs == {}


# --------------------------------------------------------------------------------------------------------------
# Knee point


def knee_study(points, directions=("minimize", "maximize")):
    study = optuna.create_study(directions=list(directions))
    study.objectives = [f"m{i}" for i in range(len(points[0]))]
    for index, values in enumerate(points):
        study.add_trial(create_trial(values=list(values), params={"x": float(index)},
                                     distributions={"x": FloatDistribution(0.0, 100.0)}))
    return study


class KneeConfig(SmashConfig):
    def load_dict(self, configuration):
        self.loaded = dict(configuration)


@pytest.mark.parametrize("points, directions, knee", [
    ([(10, 0.5), (12, 0.8), (30, 0.85)], ("minimize", "maximize"), 1),  # the worked example
    ([(0, 0), (0.8, 0.2), (1, 1)], ("minimize", "maximize"), 1),
    # Two objectives of one direction: the second is negated, so the balanced point wins, not the first extreme.
    ([(0, 1), (0.2, 0.2), (1, 0)], ("minimize", "minimize"), 1),
    ([(0, 1), (0.2, 0.2), (1, 0)], ("maximize", "maximize"), 1),
    ([(5, 5)], ("minimize", "maximize"), 0),  # one trial
    # Three objectives: the plain formula (a heuristic); the two end points tie, the first wins.
    ([(1, 2, 3), (3, 2, 1), (2, 0, 2)], ("minimize", "minimize", "minimize"), 0),
])
def test_knee_point(points, directions, knee, velka_records):
    study = knee_study(points, directions)
    config = KneeConfig()
    config._prepare_saving = False
    assert st.construct_final_config(study, config) is config
    front = study.best_trials
    assert config.loaded == front[knee].params
    assert config._prepare_saving is True
    lines = messages(velka_records, "INFO")
    assert lines[:1] == ["Determining knee point of pareto front..."]
    assert lines[-len(points[0]):] == [f"m{i}: {v}" for i, v in enumerate(front[knee].values)]


def test_knee_point_ties_and_base_model(tmp_path):
    study = knee_study([(3.0,), (3.0,)], ("minimize",))  # one objective, tied: the first
    config = KneeConfig()
    st.construct_final_config(study, config)
    assert config.loaded == study.best_trials[0].params
    # The base model as knee point: no algorithm, a fresh cache directory, ready for saving.
    base = front_study(tmp_path)
    add(base, [1.0, 1.0])
    config = SmashConfig({"cacher": "auto"})
    before = config.cache_dir
    st.construct_final_config(base, config)
    assert config.get_selected_algorithms() == {} and config.cache_dir != before and config._prepare_saving is True
    with pytest.raises(ValueError, match="empty"):
        st.construct_final_config(front_study(tmp_path), config)  # no completed trial


def test_study_pickles_without_sampler_and_config(tmp_path):
    # What the sweep writes as "study.pkl" loads back with its trials.
    study = optuna.create_study(directions=["minimize", "maximize"], sampler=optuna.samplers.NSGAIISampler(seed=1))
    with pytest.raises(TypeError):
        joblib.dump(study, tmp_path / "raw.pkl")  # the NSGA-II sampler holds a lock
    study.sampler = None
    add(study, [1.0, 2.0])
    joblib.dump(study, tmp_path / "study.pkl")
    assert [t.values for t in joblib.load(tmp_path / "study.pkl").trials] == [[1.0, 2.0]]
