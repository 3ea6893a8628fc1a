"""The stochastic sweep on a toy model: objectives, the base trial, trials and their cleanup, the run folder."""

import json
import os
from types import SimpleNamespace

import joblib
import optuna
import pytest
from optuna.trial import TrialState

from velka import SmashConfig
from velka.config.smash_space import ALGORITHM_GROUPS
from velka_pro.config_pilot import stochastic_sweep as ss

from tests.config_pilot.conftest import ToyModel, messages, toy_task


def result(name, value):
    return SimpleNamespace(name=name, result=value)


def metric(higher_is_better):
    return SimpleNamespace(higher_is_better=higher_is_better)


# --------------------------------------------------------------------------------------------------------------
# Objectives and the base trial


def test_objectives_follow_results():
    results = [result("a", 1), result("b", 2), result("a", 3)]
    mapping = {"a": metric(True), "b": metric(False)}
    assert ss.get_objective_direction_list(results, mapping, ["a"]) == (["maximize", "maximize"], ["a", "a"])
    assert ss.get_objective_direction_list(results, mapping, ["b", "a", "zzz"]) == (
        ["maximize", "minimize", "maximize"], ["a", "b", "a"])
    assert ss.get_objective_direction_list(results, mapping, []) == ([], [])
    with pytest.raises(KeyError):
        ss.get_objective_direction_list(results, {"a": metric(True)}, ["b"])


@pytest.mark.parametrize("objectives, values", [
    (["a", "b", "a"], [1, 2, 3]),
    (["b", "a"], [2, 1]),
    ([], []),
])
def test_target_results_in_order(objectives, values):
    results = [result("a", 1), result("b", 2), result("a", 3)]
    assert ss.get_target_results_in_order(results, objectives) == values
    assert [r.result for r in results] == [1, 2, 3]


def test_target_results_short(velka_records):
    with pytest.raises(RuntimeError):
        ss.get_target_results_in_order([result("a", 1), result("a", 3)], ["a", "a", "a"])
    assert messages(velka_records, "ERROR") == ["Metric `'a'` not found enough times in results."]


@pytest.mark.parametrize("call", [
    lambda: ss.get_objective_direction_list((), {}, []),
    lambda: ss.get_objective_direction_list([], [], []),
    lambda: ss.get_objective_direction_list([], {}, ()),
    lambda: ss.get_target_results_in_order([], ()),
    lambda: ss.construct_empty_trial((), []),
])
def test_helpers_refuse_wrong_types(call):
    with pytest.raises(TypeError):
        call()


def test_base_trial():
    trial = ss.construct_empty_trial([result("psnr", 30.0), result("latency", 5.0)], ["latency", "psnr"])
    assert (trial.number, trial.state, trial.values) == (-1, TrialState.COMPLETE, [5.0, 30.0])
    assert trial.params == dict.fromkeys(ALGORITHM_GROUPS) and "recoverer" in trial.params
    assert all(d.choices == (None,) for d in trial.distributions.values())
    assert trial.user_attrs == {"info": "Initial base model evaluation."}
    assert trial.datetime_start <= trial.datetime_complete


# --------------------------------------------------------------------------------------------------------------
# Sweeps on the toy model


class Casts:
    def __init__(self):
        self.calls = []

    def __call__(self, model, device):
        self.calls.append((model, device))


def sweep(tmp_path, config=None, n_trials=3, targets=("latency", "psnr"), verbose=False, casts=None, **task):
    return ss.stochastic_sweep(ToyModel() if "model" not in task else task.pop("model"), config or SmashConfig(),
                               toy_task(**task), casts or Casts(), verbose, 7, n_trials, list(targets),
                               str(tmp_path) + "/")


def run_folder(tmp_path):
    (folder,) = [p for p in tmp_path.iterdir() if p.name.startswith("optagent_run_")]
    return folder


def test_sweep_end_to_end(toys, tmp_path, velka_records):
    config = SmashConfig()
    model, casts = ToyModel(), Casts()
    out = ss.stochastic_sweep(model, config, toy_task(), casts, True, 7, 3, ["psnr", "latency"], str(tmp_path) + "/")
    assert out is config
    folder = run_folder(tmp_path)
    study = joblib.load(folder / "study.pkl")  # loads: written without the sampler and the configuration
    assert study.sampler is None and not hasattr(study, "smash_config")
    assert study.objectives == ["latency", "psnr"]  # sorted result names, not the target order
    assert [d.name for d in study.directions] == ["MINIMIZE", "MAXIMIZE"]
    base = study.trials[0]
    assert base.user_attrs["info"] == "Initial base model evaluation." and base.values[1] == 100.0
    assert sum(t.state == TrialState.COMPLETE for t in study.trials) == 4  # the base and three sampled
    # The run folder: one folder per front trial, the knee point as "best_config".
    saved = json.loads((folder / "best_config" / "smash_config.json").read_text())
    assert saved == {**{k: config[k] for k in config}, "device": "cpu"}
    trial_folders = sorted(p.name for p in folder.iterdir() if p.name.startswith("trial_"))
    assert len(trial_folders) == len(study.best_trials)
    # Only the base model was moved to the CPU; every copy went to the configuration's device.
    assert casts.calls[0] == (model, "cpu") and all(m is not model for m, _ in casts.calls[1:])
    assert model.calls == 2 * (2 + 6) and model.delay == 0.002  # two base evaluations; never smashed
    info = messages(velka_records, "INFO")
    assert "Trial 2 completed with results:" in info
    assert "Pairwise evaluation detected, evaluating base model against itself for reference." in info


def test_trial_cleanup(toys, tmp_path, monkeypatch, velka_records):
    """Failed trials clean up in any case; cleanup errors are warnings; only a trial's own directory goes."""
    made, destroyed = [], []
    real_smash = ss.smash

    def smash(model, smash_config):
        made.append(str(smash_config.cache_dir))
        if smash_config["resampler"] == "toy_resample":
            raise RuntimeError("smash failed")
        wrapped = real_smash(model=model, smash_config=smash_config)
        wrapped.destroy = lambda: destroyed.append(1) or (_ for _ in ()).throw(OSError("cannot destroy"))
        return wrapped

    monkeypatch.setattr(ss, "smash", smash)
    sweep(tmp_path, n_trials=4)
    study = joblib.load(run_folder(tmp_path) / "study.pkl")
    failed = [t for t in study.trials if t.state == TrialState.FAIL]
    complete = [t for t in study.trials[1:] if t.state == TrialState.COMPLETE]
    assert failed and all(t.params["resampler"] == "toy_resample" for t in failed)
    assert len(complete) == 4 and len(destroyed) == 4  # a destroy error never fails a good trial
    assert not any(os.path.exists(path) for path in made)  # every trial's own directory is gone
    assert messages(velka_records, "WARNING").count(
        "Trial cleanup could not destroy the model copy: OSError: cannot destroy") == 4


def test_configured_cache_dir_is_never_removed(toys, tmp_path, monkeypatch):
    mine = tmp_path / "mine"
    config = SmashConfig(cache_dir=mine)
    (mine / "keep.txt").parent.mkdir()
    (mine / "keep.txt").write_text("x")
    monkeypatch.setattr(config, "reset_cache_dir", lambda: None)  # a reset that keeps the configured folder
    sweep(tmp_path, config=config)
    assert (mine / "keep.txt").read_text() == "x"


def test_duplicates_are_pruned_without_smash(toys, tmp_path, monkeypatch, velka_records):
    calls = []

    def smash(model, smash_config):
        calls.append(smash_config.get_selected_algorithms())
        raise RuntimeError("never works")

    monkeypatch.setattr(ss, "smash", smash)
    monkeypatch.setattr(ss, "construct_possible_methods_dict",
                        lambda model, config, groups: {g: ["toy_resample"] if g == "resampler" else [] for g in groups})
    sweep(tmp_path, n_trials=1)  # one configuration exists: the study ends at its trial limit
    assert calls == [{"resampler": "toy_resample"}]  # a failed configuration is not tried again
    assert messages(velka_records, "ERROR") == ["Trial limit reached. Stopping study."]
    study = joblib.load(run_folder(tmp_path) / "study.pkl")
    assert len(study.trials) == 101 and study.best_trials[0].number == 0  # the base model is the knee
    assert sum(t.state == TrialState.PRUNED for t in study.trials) > 90


def test_no_objective_is_refused_after_the_base_evaluation(toys, tmp_path):
    casts = Casts()
    with pytest.raises(ValueError, match=r"None of the target metrics \['clip_score'\] is among the base "
                                         r"results \['latency', 'psnr'\]"):
        sweep(tmp_path, targets=["clip_score"], casts=casts)
    assert casts.calls == []  # refused before the model is moved or a study starts
    assert not any(p.name.startswith("optagent_run_") for p in tmp_path.iterdir())


@pytest.mark.parametrize("name, value", [("seed", True), ("n_trials", 15.0), ("target_metrics", ("latency",)),
                                         ("log_dir", None)])
def test_sweep_argument_types(name, value, velka_records):
    kwargs = dict(model=ToyModel(), smash_config=SmashConfig(), task=None, device_cast_fn=None, verbose=False,
                  seed=1, n_trials=1, target_metrics=["latency"], log_dir="")
    kwargs[name] = value
    with pytest.raises(TypeError, match=name):
        ss.stochastic_sweep(**kwargs)
    assert velka_records == []


def test_a_failed_study_dump_loses_nothing_else(toys, tmp_path, monkeypatch, velka_records):
    dumped = []

    def dump(study, path):
        dumped.append((hasattr(study, "smash_config"), study.sampler))
        raise TypeError("cannot pickle this")

    monkeypatch.setattr(ss, "joblib", SimpleNamespace(dump=dump))
    config = sweep(tmp_path)
    folder = run_folder(tmp_path)
    assert dumped == [(False, None)]  # the configuration and the sampler were set aside
    assert (folder / "best_config" / "smash_config.json").is_file() and not (folder / "study.pkl").exists()
    assert isinstance(config, SmashConfig)
    assert messages(velka_records, "ERROR") == [
        f"Could not save the study to {folder}/study.pkl: TypeError: cannot pickle this"]
