"""The stochastic sweep on a toy model: objectives, the base trial, trials and their cleanup, the run folder."""

import copy
import json
import os
import signal
import tempfile
import weakref
from pathlib import Path
from types import SimpleNamespace

import joblib
import optuna
import pytest
from ConfigSpace import UniformIntegerHyperparameter
from optuna.trial import TrialState

from velka import SmashConfig
from velka.algorithms import register_algorithms, unregister_algorithms
from velka.algorithms.base import VelkaAlgorithmBase
from velka.config.smash_space import ALGORITHM_GROUPS
from velka_pro.config_pilot import stochastic_sweep as ss
from velka_pro.config_pilot import sweep_tools as st

from tests.config_pilot.conftest import ToyModel, ToyResampler, messages, toy_task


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


def test_no_objective_among_the_results_is_refused_before_any_trial(toys, tmp_path, monkeypatch):
    class Renamed(ss.EvaluationAgent):  # results named otherwise than their metrics
        def evaluate(self, model):
            return [SimpleNamespace(name="other", result=1.0)]

    monkeypatch.setattr(ss, "EvaluationAgent", Renamed)
    casts = Casts()
    with pytest.raises(ValueError, match=r"None of the target metrics \['latency', 'psnr'\] is among the base "
                                         r"results \['other'\]"):
        sweep(tmp_path, casts=casts)
    assert casts.calls == []  # refused before the model is moved or a study starts
    assert not any(p.name.startswith("optagent_run_") for p in tmp_path.iterdir())


@pytest.mark.parametrize("n_trials, targets, metrics, log_dir, error, match", [
    (0, None, None, "", ValueError, "^`n_trials` must be at least 1, got 0.(\n|$)"),
    (-2, None, None, "", ValueError, "got -2"),
    (1, [], None, "", ValueError, r"^None of the target metrics \[\] is among the task's metrics \['latency', 'psnr'\]"),
    (1, ["clip_score"], None, "", ValueError, r"\['clip_score'\] is among the task's metrics"),
    (1, ["latency"], [], "", ValueError, r"\['latency'\] is among the task's metrics \[\]: the sweep has no objective"),
    (1, None, None, "file/", NotADirectoryError, "cannot hold the run folder: '.*file' is not a folder"),
    (1, None, None, "file/runs", NotADirectoryError, "'.*file' is not a folder"),
    (1, None, None, "file/runs/", NotADirectoryError, "'.*file' is not a folder"),
    # The run folder is made (and removed) before anything is evaluated: a name too long for the file system ...
    (1, None, None, "x" * 250, OSError, r"^`log_dir` '.*x' cannot hold the run folder: OSError: .*File name too long"),
    # ... also below folders that do not exist yet, which are removed again
    (1, None, None, "new/er/" + "x" * 250, OSError, "File name too long"),
    pytest.param(1, None, None, "locked/", PermissionError, "cannot hold the run folder: PermissionError",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")),
])
def test_requests_refused_before_the_base_evaluation(n_trials, targets, metrics, log_dir, error, match, toys,
                                                     tmp_path, velka_records):
    (tmp_path / "file").write_text("x")
    (tmp_path / "locked").mkdir(mode=0o500)
    model, casts = ToyModel(), Casts()
    with pytest.raises(error, match=match):
        ss.stochastic_sweep(model, SmashConfig(), toy_task(metrics=metrics), casts, False, 7, n_trials,
                            ["latency", "psnr"] if targets is None else targets, os.path.join(tmp_path, log_dir))
    assert model.calls == 0 and casts.calls == [] and velka_records == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "locked"] and (tmp_path / "file").read_text() == "x"
    assert list((tmp_path / "locked").iterdir()) == []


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


@pytest.mark.parametrize("reset", ["on first use", "at once"])
def test_a_sweep_leaves_nothing_in_the_temporary_folder(reset, toys, tmp_path, monkeypatch):
    """Trials pruned while sampling (an empty or a forbidden configuration) leave no cache directory behind."""
    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    monkeypatch.setattr(tempfile, "tempdir", None)  # read TMPDIR again
    config = SmashConfig()
    if reset == "at once":  # a framework whose reset makes the new folder at once
        monkeypatch.setattr(SmashConfig, "reset_cache_dir",
                            lambda self: setattr(self, "_cache_dir", Path(tempfile.mkdtemp(prefix="velka_"))))
        config = SmashConfig(cache_dir=tmp_path / "mine")
    pruned = []
    real_sample = ss.sample_configuration

    def sample(trial, *args):
        try:
            return real_sample(trial, *args)
        except optuna.TrialPruned:
            pruned.append(trial.number)
            raise

    monkeypatch.setattr(ss, "sample_configuration", sample)
    from velka_pro.config_pilot import quick_pick

    register_algorithms({"toy_kernel": ToyKernel})  # forbidden next to the cacher
    monkeypatch.setattr(ToyResampler, "compatible_algorithms", {"cacher": ["toy_cache"], "kernel": ["toy_kernel"]})
    monkeypatch.setattr(quick_pick, "VELKA_PRO_ALGORITHMS", {**quick_pick.VELKA_PRO_ALGORITHMS, "toy_kernel": ToyKernel})
    try:
        sweep(tmp_path, config=config, n_trials=4)
    finally:
        unregister_algorithms(["toy_kernel"])
    assert len(pruned) >= 2  # an empty or a forbidden configuration
    # Nothing is left, but for the fresh folder of the returned configuration when the reset makes it at once.
    assert os.listdir(private) == ([] if reset == "on first use" else [config.cache_dir.name])
    assert config.cache_dir.parent == private and config.cache_dir.is_dir()


class FailingModel(ToyModel):
    """Raises `error` when called: the sweep stops in the base model's evaluation."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def __call__(self, *args, **kwargs):
        raise self.error("broken model")


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt], ids=["error", "Ctrl-C"])
def test_a_sweep_stopped_in_the_base_evaluation_leaves_nothing_in_the_temporary_folder(error, toys, tmp_path,
                                                                                        monkeypatch):
    import gc

    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    monkeypatch.setattr(tempfile, "tempdir", None)  # read TMPDIR again
    config = SmashConfig()
    with pytest.raises(error):
        sweep(tmp_path, config=config, model=FailingModel(error))
    assert not any(p.name.startswith("optagent_run_") for p in tmp_path.iterdir())  # stopped before the trials
    del config
    gc.collect()
    assert os.listdir(private) == []


# --------------------------------------------------------------------------------------------------------------
# Interrupts and the trial record


def record(folder):
    """The header and the trial lines of a run folder's "trials.jsonl"."""
    header, *lines = (folder / "trials.jsonl").read_text().splitlines()
    return json.loads(header), [json.loads(line) for line in lines]


def summary(trials):
    return [(t.state.name, {k: v for k, v in t.params.items() if v is not None}, t.values) for t in trials]


class InterruptAt:
    """Calls `real`, but raises KeyboardInterrupt on the `at`-th call."""

    def __init__(self, real, at):
        self.real, self.at, self.calls = real, at, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.at:
            raise KeyboardInterrupt
        return self.real(*args, **kwargs)


@pytest.mark.parametrize("where", ["trial", "cleanup", "dump"])
def test_an_interrupt_reaches_the_caller_and_the_run_folder_keeps_the_trials(where, toys, tmp_path, monkeypatch,
                                                                                velka_records):
    import gc

    made, destroyed = [], []
    # The third smashed trial is interrupted while it smashes ...
    real_smash = InterruptAt(ss.smash, 3) if where == "trial" else ss.smash

    def smash(model, smash_config):
        made.append(str(smash_config.cache_dir))
        wrapped = real_smash(model=model, smash_config=smash_config)
        wrapped.destroy = lambda: destroyed.append(1)
        return wrapped

    monkeypatch.setattr(ss, "smash", smash)
    if where == "cleanup":  # ... or while its memory is freed
        monkeypatch.setattr(ss, "safe_memory_cleanup", InterruptAt(ss.safe_memory_cleanup, 3))
    if where == "dump":  # ... or the finished sweep while it saves the study
        monkeypatch.setattr(ss, "joblib", SimpleNamespace(dump=InterruptAt(joblib.dump, 1)))
    with pytest.raises(KeyboardInterrupt):
        sweep(tmp_path, n_trials=3)
    folder = run_folder(tmp_path)
    assert gc.get_freeze_count() == 0  # the heap is thawed on the way out

    # Every finished trial was recorded as it finished: readable, and loadable as a study.
    header, lines = record(folder)
    assert header == {"study_name": "Velka Optimization Agent", "objectives": ["latency", "psnr"],
                      "directions": ["minimize", "maximize"]}
    complete = [line for line in lines if line["state"] == "COMPLETE"]
    assert [line["trial"] for line in complete] == list(range(1, len(complete) + 1))
    assert len(complete) == (4 if where == "dump" else 3)  # the base model and the trials done before
    assert all(len(line["values"]) == 2 for line in complete)
    loaded = st.load_run(str(folder))
    assert summary(loaded.trials) == [(line["state"], line["params"], line["values"]) for line in lines]
    assert loaded.objectives == ["latency", "psnr"]

    if where == "dump":  # the interrupt hit the save itself: no partial file; the rest was written before
        assert not (folder / "study.pkl").exists() and (folder / "best_config" / "smash_config.json").is_file()
        return
    # The interrupted trial cleaned up before the interrupt went on: its copy, its cache directory.
    assert len(destroyed) == len(made) - (where == "trial") and not any(os.path.exists(p) for p in made)
    study = joblib.load(folder / "study.pkl")  # saved on the way out
    assert summary(study.trials)[:-1] == summary(loaded.trials)
    assert study.trials[-1].state == TrialState.FAIL  # the interrupted trial
    assert not (folder / "best_config").exists()
    assert messages(velka_records, "WARNING")[-1] == (
        f"The sweep stopped (KeyboardInterrupt) after 2 completed trials besides the base model. {folder}/ keeps "
        "trials.jsonl (every finished trial), the trial_<n> folders of the Pareto front and study.pkl.")


class Payload:
    """Dies with the smashed copy in its trial's cleanup; its finaliser sends SIGINT and goes on working, so the
    interrupt lands inside the finaliser, where Python only prints it."""

    def __init__(self):
        weakref.finalize(self, Payload.interrupt_now)

    @staticmethod
    def interrupt_now():
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(3):
            pass


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # Python's "Exception ignored"
@pytest.mark.parametrize("where", ["cleanup", "trial"])
def test_an_interrupt_landing_in_a_finaliser_reaches_the_caller(where, toys, tmp_path, monkeypatch, velka_records):
    real_smash, smashed = ss.smash, []

    def smash(model, smash_config):
        wrapped = real_smash(model=model, smash_config=smash_config)
        smashed.append(1)
        if len(smashed) == 2 and where == "cleanup":
            wrapped.payload = Payload()  # dies with the copy
        if len(smashed) == 2 and where == "trial":
            Payload()  # dies at once, while the trial goes on
        return wrapped

    monkeypatch.setattr(ss, "smash", smash)
    with pytest.raises(KeyboardInterrupt):
        sweep(tmp_path, n_trials=4)
    assert len(smashed) == 2  # raised once that trial is cleaned up: no further trial ran
    folder = run_folder(tmp_path)
    study = joblib.load(folder / "study.pkl")  # saved on the way out
    assert [t.state for t in study.trials if t.state != TrialState.PRUNED] == [
        TrialState.COMPLETE, TrialState.COMPLETE, TrialState.FAIL]  # the base, the first smashed, the interrupted
    assert summary(st.load_run(str(folder)).trials) == summary(study.trials)[:-1]
    assert messages(velka_records, "WARNING")[-1].startswith("The sweep stopped (KeyboardInterrupt) after 1 completed")


def test_the_record_holds_every_finished_trial(toys, tmp_path, monkeypatch):
    real_smash = ss.smash

    def smash(model, smash_config):
        if smash_config["resampler"] == "toy_resample":
            raise RuntimeError("smash failed")
        return real_smash(model=model, smash_config=smash_config)

    monkeypatch.setattr(ss, "smash", smash)
    sweep(tmp_path, n_trials=3)
    folder = run_folder(tmp_path)
    study = joblib.load(folder / "study.pkl")
    _, lines = record(folder)
    loaded = st.load_run(str(folder))
    assert summary(loaded.trials) == summary(study.trials)
    assert [t.params for t in loaded.trials] == [t.params for t in study.trials]  # None groups come back too
    by_state = {state: [line for line in lines if line["state"] == state] for state in ("COMPLETE", "FAIL")}
    assert by_state["FAIL"] and all(line["user_attrs"] == {"error": "RuntimeError: smash failed"}
                                    for line in by_state["FAIL"])
    assert all(line["trial"] is None for line in lines if line["state"] != "COMPLETE")
    # A kill while the last line was written: that line is skipped, the others load.
    text = (folder / "trials.jsonl").read_text()
    (folder / "trials.jsonl").write_text(text[: len(text) - 20])
    assert summary(st.load_run(str(folder)).trials) == summary(study.trials)[:-1]


def test_a_rerun_never_touches_an_earlier_run_folder(toys, tmp_path):
    sweep(tmp_path, n_trials=1)
    (first,) = [p for p in tmp_path.iterdir()]
    files = {p: (p.read_bytes(), p.stat().st_mtime_ns) for p in first.rglob("*") if p.is_file()}
    sweep(tmp_path, n_trials=1)
    assert len(list(tmp_path.iterdir())) == 2
    assert {p: (p.read_bytes(), p.stat().st_mtime_ns) for p in first.rglob("*") if p.is_file()} == files


# --------------------------------------------------------------------------------------------------------------
# Models that fail or that nothing fits


class Uncopyable(ToyModel):
    def __deepcopy__(self, memo):
        raise RuntimeError("cannot copy this handle")


def test_a_model_whose_every_trial_fails_stops_with_the_first_error(toys, tmp_path, velka_records):
    config = sweep(tmp_path, n_trials=2, model=Uncopyable())
    study = joblib.load(run_folder(tmp_path) / "study.pkl")
    stop = ("Stopping the sweep: the last 10 trials failed. The first of them failed with RuntimeError: cannot copy "
            "this handle.")
    assert sum(t.state == TrialState.FAIL for t in study.trials) == 10 and len(study.trials) < 40
    assert messages(velka_records, "ERROR") == [stop]
    assert study.user_attrs["stop_reason"] == stop  # kept with the saved study
    assert config.get_selected_algorithms() == {}
    assert messages(velka_records, "WARNING")[-1] == (
        "This configuration is the knee of the trials that completed before the sweep stopped early: " + stop)


class Foreign:
    """A model that no registered algorithm accepts."""

    calls = 0

    def __call__(self, prompts, **kwargs):
        self.calls += 1
        return ToyModel()(prompts)


def test_a_model_that_no_algorithm_fits_returns_at_once(toys, tmp_path, velka_records):
    model, casts, config = Foreign(), Casts(), SmashConfig({"cacher": "toy_cache"})
    out = ss.stochastic_sweep(model, config, toy_task(), casts, False, 7, 3, ["latency"], str(tmp_path) + "/")
    assert out is config and config.get_selected_algorithms() == {}
    assert model.calls == 0 and casts.calls == [] and list(tmp_path.iterdir()) == []  # nothing evaluated or written
    (error,) = messages(velka_records, "ERROR")
    assert error.startswith("No algorithm of the searched groups [") and error.endswith(
        "fits this model: the sweep has nothing to try. Returning a configuration without algorithms.")


# --------------------------------------------------------------------------------------------------------------
# What a trial costs


class ToyKernel(VelkaAlgorithmBase):
    """Pairs with the resampler only (smash refuses it next to the cacher); refuses `width` above 4 itself."""

    algorithm_group = "kernel"
    algorithm_name = "toy_kernel"
    compatible_algorithms = {"resampler": ["toy_resample"]}

    def get_hyperparameters(self) -> list:
        return [UniformIntegerHyperparameter("width", lower=1, upper=9, default_value=2)]

    def model_check_fn(self, model) -> bool:
        return isinstance(model, ToyModel)

    def _validate_smash(self, model, smash_config):
        if smash_config["width"] > 4:
            raise ValueError(f"width {smash_config['width']} is too wide")

    def _apply(self, model, smash_config):
        return model


class Counted(ToyModel):
    def __init__(self):
        super().__init__()
        self.copies = 0

    def __deepcopy__(self, memo):
        self.copies += 1
        clone = Counted.__new__(Counted)
        clone.__dict__.update(copy.deepcopy(self.__dict__, memo))
        return clone


def test_a_configuration_smash_refuses_is_never_copied(toys, tmp_path, monkeypatch):
    import gc

    from velka_pro.config_pilot import quick_pick

    register_algorithms({"toy_kernel": ToyKernel})
    monkeypatch.setattr(ToyResampler, "compatible_algorithms", {"cacher": ["toy_cache"], "kernel": ["toy_kernel"]})
    monkeypatch.setattr(quick_pick, "VELKA_PRO_ALGORITHMS", {**quick_pick.VELKA_PRO_ALGORITHMS, "toy_kernel": ToyKernel})
    smashed, frozen = [], []
    real_smash = ss.smash

    def smash(model, smash_config):
        frozen.append(gc.get_freeze_count() > 0)
        smashed.append(smash_config.get_selected_algorithms())
        return real_smash(model=model, smash_config=smash_config)

    monkeypatch.setattr(ss, "smash", smash)
    model = Counted()
    try:
        sweep(tmp_path, n_trials=6, model=model)
    finally:
        unregister_algorithms(["toy_kernel"])
    study = joblib.load(run_folder(tmp_path) / "study.pkl")
    refused = [t for t in study.trials if "refused" in t.user_attrs]
    assert {t.state for t in refused} == {TrialState.PRUNED}
    reasons = {t.user_attrs["refused"] for t in refused}
    assert any("is too wide" in r for r in reasons)
    # A pair the compatibility rule refuses is a forbidden clause: it is never drawn, let alone copied.
    assert not any(s.get("kernel") == "toy_kernel" and s.get("cacher") == "toy_cache" for s in smashed)
    assert not any(t.state == TrialState.FAIL for t in study.trials)
    assert model.copies == len(smashed)  # a copy only for a configuration smash takes
    # Trials run on a frozen heap (each cleanup scans only what trials made); it is thawed afterwards.
    assert all(frozen) and gc.get_freeze_count() == 0


class Bar:
    def __init__(self, **kwargs):
        self.kwargs, self.updates, self.postfixes, self.closed = kwargs, 0, [], False

    def update(self, n):
        self.updates += n

    def set_postfix_str(self, text):
        self.postfixes.append(text)

    def close(self):
        self.closed = True


def test_progress_bar_numbers_trials_as_their_folders(toys, tmp_path, monkeypatch, velka_records):
    bars = []
    monkeypatch.setattr(ss, "tqdm", lambda **kwargs: bars.append(Bar(**kwargs)) or bars[-1])
    real_smash = ss.smash

    def smash(model, smash_config):
        if smash_config["resampler"]:
            raise RuntimeError("no resampler")
        return real_smash(model=model, smash_config=smash_config)

    monkeypatch.setattr(ss, "smash", smash)
    sweep(tmp_path, n_trials=3, verbose=True)
    (bar,) = bars
    assert bar.kwargs == dict(total=3, desc="Stochastic sweep", unit="trial") and bar.updates == 3 and bar.closed
    expected, folder = [], 1
    for trial in joblib.load(run_folder(tmp_path) / "study.pkl").trials[1:]:
        chosen = ", ".join(f"{k}={v}" for k, v in trial.params.items() if v is not None)
        if trial.state == TrialState.COMPLETE:
            folder += 1
            head = f"trial {folder}"
        else:
            head = {TrialState.FAIL: "failed", TrialState.PRUNED: "pruned"}[trial.state]
        expected.append(f"{head}: {chosen or '-'}")
    assert bar.postfixes == expected
    assert any(p.startswith("failed: ") for p in expected) and any("toy_cache_speed=" in p for p in expected)
    completed = [m for m in messages(velka_records, "INFO") if m.endswith(" completed with results:")]
    assert completed == [f"Trial {n} completed with results:" for n in (2, 3, 4)]
