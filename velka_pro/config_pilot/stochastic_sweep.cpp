// Stochastic sweep: a multi-objective optuna study (NSGA-II) over the algorithms the framework accepts for a
// model and their hyperparameters. Each trial smashes a deep copy of the model and evaluates it; the base model is
// the study's first trial; the knee point of the Pareto front is returned and saved with the study.
//
// The operations read the names the module binds at import from the module when they run, as a Python module's
// functions read their globals.
#include "pilot_frame.hpp"

#include <memory>

namespace {

constexpr const char *kModule = "velka_pro.config_pilot.stochastic_sweep";

VK_MODULE_GLOBALS(kModule)

py::object critical() { return bound("logging").attr("CRITICAL"); }

// `VelkaLoggerContext(verbose=verbose, logging_level=CRITICAL)`.
py::object quiet_framework(const py::object &verbose) {
    return bound("VelkaLoggerContext")(py::arg("verbose") = verbose, py::arg("logging_level") = critical());
}

void log_results(const py::object &results) {
    for (py::handle result : results) pilot::log(module(), "info", py::str(result));
}

// ---------------------------------------------------------------------------------------------------------------
// Objectives and the base trial

py::tuple get_objective_direction_list(py::list items, py::dict mapping, py::list targets) {
    py::list directions, objectives;
    for (py::handle result : items) {
        py::object name = result.attr("name");
        if (!targets.contains(name)) continue;
        py::object metric = mapping[name];
        directions.append(vk::truthy(metric.attr("higher_is_better")) ? "maximize" : "minimize");
        objectives.append(name);
    }
    return py::make_tuple(directions, objectives);
}

py::list get_target_results_in_order(py::list results, py::list wanted) {
    py::list remaining = vk::to_list(results);  // a shallow copy
    py::list selected;
    for (py::handle objective : wanted) {
        bool found = false;
        for (size_t i = 0; i < py::len(remaining); ++i) {
            py::object result = remaining[i];
            if (!pilot::eq(result.attr("name"), objective)) continue;
            selected.append(result.attr("result"));
            remaining.attr("pop")(i);
            found = true;
            break;
        }
        if (!found) {
            const std::string message = "Metric `'" + pilot::text(objective) + "'` not found enough times in results.";
            pilot::log(module(), "error", message);
            pilot::raise(PyExc_RuntimeError, message);
        }
    }
    return selected;
}

py::object construct_empty_trial(py::list results, py::list names) {
    py::dict params, distributions;
    py::object categorical = bound("optuna").attr("distributions").attr("CategoricalDistribution");
    for (py::handle group : bound("ALGORITHM_GROUPS")) params[group] = py::none();
    for (auto item : params) {
        py::list only_none;
        only_none.append(py::none());
        distributions[item.first] = categorical(py::arg("choices") = only_none);
    }
    py::list values = get_target_results_in_order(results, names);
    py::object now = bound("datetime").attr("datetime").attr("now");
    py::object start = now();
    py::object complete = now();
    py::dict user_attrs;
    user_attrs["info"] = "Initial base model evaluation.";
    return bound("FrozenTrial")(
        py::arg("number") = -1, py::arg("trial_id") = -1,
        py::arg("state") = bound("optuna").attr("trial").attr("TrialState").attr("COMPLETE"),
        py::arg("value") = py::none(), py::arg("values") = values, py::arg("params") = params,
        py::arg("distributions") = distributions, py::arg("user_attrs") = user_attrs,
        py::arg("system_attrs") = py::dict(), py::arg("intermediate_values") = py::dict(),
        py::arg("datetime_start") = start, py::arg("datetime_complete") = complete);
}

// ---------------------------------------------------------------------------------------------------------------
// The trial

struct Sweep {
    py::object model, smash_config, device_cast_fn, verbose;
    py::list groups;
    py::dict possible;
    py::list completed;
    py::object eval_agent;
    py::list objectives;
    py::object protected_dir;  // the configuration's own cache directory when the sweep began (never removed)
    py::object guard;          // the sweep's InterruptGuard: an interrupt lost on its way is raised at a check
};

// Clean-up steps: an ordinary error of a step is logged as a warning and the next step runs; anything else (an
// interrupt) is raised again by `finish()`, once every step has run.
class Cleanup {
public:
    explicit Cleanup(const char *subject) : subject_(subject) {}

    template <typename F>
    void step(const char *what, F &&fn) {
        try {
            try {
                fn();
            } catch (py::builtin_exception &e) {
                e.set_error();
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            if (!pilot::is_ordinary(e)) {
                if (!pending_) pending_ = std::make_unique<py::error_already_set>(std::move(e));
                return;
            }
            pilot::log(module(), "warning", subject_ + " could not " + what + ": " + pilot::describe(e));
        }
    }

    void finish() {
        if (!pending_) return;
        py::error_already_set interrupt = std::move(*pending_);
        pending_.reset();
        throw interrupt;
    }

private:
    std::string subject_;
    std::unique_ptr<py::error_already_set> pending_;
};

// The cache directory that the trial's sampling gave the configuration: the configuration's current one, unless it
// is the directory the configuration had when the sweep began.
py::object trial_cache_dir(const Sweep &s) {
    py::object path = bound("os").attr("fspath")(s.smash_config.attr("cache_dir"));
    if (!s.protected_dir.is_none() && pilot::eq(path, s.protected_dir)) return py::none();
    return path;
}

// Releases what a trial made, whether it succeeded or not: the smashed copy and its memory (when a copy was
// made), and the cache directory this trial's sampling created (only that one, only while it exists). `own_dir`
// is null when the sampling itself stopped the trial (pruned or failed), after it may have reset the directory:
// the configuration's current one is taken then.
// A Ctrl-C waits until every step has run, also one that lands in a finaliser of the copy (where Python would only
// print it), and is raised then.
void clean_up(const Sweep &s, py::object &model_copy, const py::object &own_dir) {
    vk::with_context(bound("InterruptGuard")(py::arg("defer") = true), [&](py::object) {
        Cleanup cleanup("Trial cleanup");
        if (model_copy) {
            py::object destroy = vk::getattr_or_null(model_copy, "destroy");
            if (destroy) cleanup.step("destroy the model copy", [&] { destroy(); });
            model_copy = py::object();
            cleanup.step("free memory", [] { bound("safe_memory_cleanup")(); });
        }
        cleanup.step("remove its cache directory", [&] {
            py::object dir = own_dir ? own_dir : trial_cache_dir(s);
            if (!dir.is_none() && vk::truthy(bound("os").attr("path").attr("isdir")(dir)))
                bound("shutil").attr("rmtree")(dir);
        });
        cleanup.finish();
        return py::none();
    });
}

// Why `smash` would refuse the sampled configuration for the model, found by the checks it runs before it changes
// anything (the model and every pair of algorithms, then each chosen algorithm's own validation); None when it
// would not. Nothing is copied or changed.
py::object smash_refusal(const Sweep &s, const py::object &config) {
    try {
        py::object names = bound("check_model_compatibility")(s.model, config);
        py::dict registry = vk::arg_dict(bound("get_algorithms")(), "get_algorithms()");
        for (py::handle name : names) {
            py::object algorithm = registry[name]();
            py::object view = bound("SmashConfigPrefixWrapper")(config, pilot::text(name) + "_");
            algorithm.attr("_validate_smash")(s.model, view);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::str(pilot::describe(e));
    }
    return py::none();
}

[[noreturn]] void prune_trial(const std::string &message) {
    pilot::log(module(), "debug", message);
    pilot::raise(bound("optuna").attr("TrialPruned"));
}

// The completed trials of the trial's study, counted without copying them.
size_t completed_trials(const py::object &trial) {
    py::object complete = bound("optuna").attr("trial").attr("TrialState").attr("COMPLETE");
    return py::len(trial.attr("study").attr("get_trials")(py::arg("deepcopy") = false,
                                                          py::arg("states") = py::make_tuple(complete)));
}

py::object run_trial(Sweep &s, const py::object &trial) {
    py::object own_dir;
    py::object model_copy;
    py::object results;
    pilot::run_then(
        [&] {
            s.smash_config.attr("flush_configuration")();
            py::object sampled = bound("sample_configuration")(trial, s.groups, s.possible, s.smash_config);
            own_dir = trial_cache_dir(s);
            py::object params = trial.attr("params");
            for (py::handle earlier : s.completed)
                if (pilot::eq(params, earlier)) prune_trial("Skipping trial due to duplicate configuration...");
            s.completed.append(params);
            // A configuration that smash refuses is known before the model is copied.
            py::object refusal = smash_refusal(s, sampled);
            if (!refusal.is_none()) {
                trial.attr("set_user_attr")("refused", refusal);
                prune_trial("Skipping trial: smash refuses the configuration (" + pilot::text(refusal) + ")...");
            }
            pilot::log(module(), "info", "Testing configuration: " + pilot::text(params) + "...");
            model_copy = bound("copy").attr("deepcopy")(s.model);
            s.device_cast_fn(model_copy, s.smash_config.attr("device"));
            vk::with_context(quiet_framework(s.verbose), [&](py::object) {
                model_copy = bound("smash")(py::arg("model") = model_copy, py::arg("smash_config") = sampled);
                results = s.eval_agent.attr("evaluate")(model_copy);
                bound("move_to_device")(model_copy, "cpu");
                return py::none();
            });
        },
        [&] { clean_up(s, model_copy, own_dir); });
    s.guard.attr("check")();  // an interrupt lost during the trial stops it now, once it is cleaned up

    const size_t trial_number = completed_trials(trial) + 1;
    pilot::log(module(), "info", "Trial " + std::to_string(trial_number) + " completed with results:");
    log_results(results);
    pilot::log(module(), "info", "Tested configuration: \n " + pilot::text(s.smash_config));
    return get_target_results_in_order(results, s.objectives);
}

// One trial; the error of a failed trial is kept on it (user attribute "error") for the record and the stop rule.
py::object smash_objective(Sweep &s, const py::object &trial) {
    try {
        try {
            return run_trial(s, trial);
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        py::object pruned = bound("optuna").attr("TrialPruned");
        if (pilot::is_ordinary(e) && !e.matches(pruned.ptr())) trial.attr("set_user_attr")("error", pilot::describe(e));
        throw;
    }
}

// Progress of the study on a bar: completed trials of `n_trials`; the last trial numbered as its "trial_<n>"
// folder (when it completed) with the parameters it chose.
py::object progress_callback(const py::object &bar) {
    auto completed = std::make_shared<long long>(1);  // the base model's trial
    return py::cpp_function([bar, completed](py::object study, py::object trial) {
        (void)study;
        py::object state = trial.attr("state");
        py::object trial_state = bound("optuna").attr("trial").attr("TrialState");
        std::string head;
        if (pilot::eq(state, trial_state.attr("COMPLETE"))) {
            bar.attr("update")(1);
            head = "trial " + std::to_string(++*completed);
        } else if (pilot::eq(state, trial_state.attr("FAIL"))) {
            head = "failed";
        } else {
            head = pilot::text(state.attr("name").attr("lower")());
        }
        std::string chosen;
        for (auto item : vk::arg_dict(trial.attr("params"), "trial.params"))
            if (!item.second.is_none())
                chosen += (chosen.empty() ? "" : ", ") + pilot::text(item.first) + "=" + pilot::text(item.second);
        bar.attr("set_postfix_str")(head + ": " + (chosen.empty() ? "-" : chosen));
    });
}

// Writes the study without the agent's configuration and its sampler (an NSGA-II sampler holds a lock and does
// not pickle); both are put back afterwards. A failed write is removed; an ordinary error is logged (the record,
// the front and the best configuration are on disk), an interrupt reaches the caller.
void dump_study(const py::object &study, const std::string &path) {
    py::object config = study.attr("smash_config");
    py::object sampler = study.attr("sampler");
    py::delattr(study, "smash_config");
    study.attr("sampler") = py::none();
    pilot::run_then(
        [&] {
            try {
                bound("joblib").attr("dump")(study, path);
            } catch (py::error_already_set &e) {
                if (pilot::is_ordinary(e))
                    pilot::log(module(), "error", "Could not save the study to " + path + ": " + pilot::describe(e));
                Cleanup cleanup("Saving the study");
                cleanup.step("remove the partial study file", [&] {
                    if (vk::truthy(bound("os").attr("path").attr("exists")(path))) bound("os").attr("remove")(path);
                });
                cleanup.finish();
                if (!pilot::is_ordinary(e)) throw;
            }
        },
        [&] {
            study.attr("sampler") = sampler;
            study.attr("smash_config") = config;
        });
}

// Runs the study. Before it, one full collection, after which the objects alive (the base model, the loaded
// libraries) are frozen out of the collector's reach until the study ends: each trial's memory cleanup then scans
// only what trials made (a full collection of a loaded interpreter takes about 0.3 s). Skipped when the caller
// froze objects itself. A study that ends normally is followed by one more full collection, for what a trial left
// in a cycle through an object that was frozen.
void run_study(const py::object &study, const py::object &objective, const py::list &callbacks,
               const py::object &bar) {
    py::object gc = bound("gc");
    bool frozen = false;
    pilot::run_then(
        [&] {
            gc.attr("collect")();
            if (py::cast<long long>(gc.attr("get_freeze_count")()) == 0) {
                gc.attr("freeze")();
                frozen = true;
            }
            py::tuple catch_all = py::make_tuple(py::handle(PyExc_Exception));
            study.attr("optimize")(objective, py::arg("n_trials") = py::none(), py::arg("callbacks") = callbacks,
                                   py::arg("catch") = catch_all);
        },
        [&] {
            if (frozen) gc.attr("unfreeze")();
            bar.attr("close")();
        });
    if (frozen) gc.attr("collect")();
}

// On the way out of a sweep stopped by an interrupt or an error: the study is saved beside the trial record, and
// a warning names what the run folder keeps.
void keep_stopped_run(const py::object &study, const std::string &folder, const std::string &why) {
    const std::string path = folder + "study.pkl";
    dump_study(study, path);
    py::object complete = bound("optuna").attr("trial").attr("TrialState").attr("COMPLETE");
    const size_t done = py::len(study.attr("get_trials")(py::arg("deepcopy") = false,
                                                         py::arg("states") = py::make_tuple(complete)));
    py::object exists = bound("os").attr("path").attr("exists");
    std::string kept = "trials.jsonl (every finished trial), the trial_<n> folders of the Pareto front";
    if (vk::truthy(exists(path))) kept += " and study.pkl";
    pilot::log(module(), "warning", "The sweep stopped (" + why + ") after " + std::to_string(done - 1) +
                                        " completed trials besides the base model. " + folder + " keeps " + kept +
                                        ".");
}

// ---------------------------------------------------------------------------------------------------------------
// The sweep

// Whether the possible-methods map offers any algorithm at all.
bool any_candidate(const py::dict &possible) {
    for (auto item : possible)
        if (py::len(item.second) > 0) return true;
    return false;
}

py::object stochastic_sweep(py::object model, py::object smash_config, py::object task, py::object device_cast_fn,
                            py::object verbose, py::object seed, long long n_trials, py::object target_metrics,
                            py::str prefix) {
    py::list targets = vk::arg_list(target_metrics, "target_metrics");
    pilot::check_sweep_request(n_trials, targets, task, prefix);

    py::object final_config;
    // While the sweep runs, every Ctrl-C is noted: one that Python lost on its way (raised inside a finaliser) is
    // raised at the next check (after the base evaluation, after each trial's cleanup, after each trial's
    // callbacks), or when the sweep ends.
    vk::with_context(bound("InterruptGuard")(), [&](py::object guard) {
        return vk::with_context(bound("OptimizationAgentLoggingContext")(verbose), [&](py::object) {
            pilot::log(module(), "info", "Setting up search space for the OptimizationAgent...");
            auto s = std::make_shared<Sweep>();
            s->guard = guard;
            s->model = model;
            s->smash_config = smash_config;
            s->device_cast_fn = device_cast_fn;
            s->verbose = verbose;
            for (py::handle group : bound("ALGORITHM_GROUPS")) {
                const std::string name = pilot::text(group);
                if (name != "recoverer" && name != "pruner") s->groups.append(group);
            }
            s->possible = vk::arg_dict(bound("construct_possible_methods_dict")(model, smash_config, s->groups),
                                       "possible_methods_dict");
            if (!any_candidate(s->possible)) {
                pilot::log(module(), "error",
                           "No algorithm of the searched groups " + pilot::repr_text(s->groups) +
                               " fits this model: the sweep has nothing to try. Returning a configuration without "
                               "algorithms.");
                smash_config.attr("flush_configuration")();
                smash_config.attr("reset_cache_dir")();
                smash_config.attr("_prepare_saving") = true;
                final_config = smash_config;
                return py::none();
            }
            try {
                s->protected_dir = bound("os").attr("fspath")(smash_config.attr("cache_dir"));
            } catch (py::error_already_set &e) {
                if (!pilot::is_ordinary(e)) throw;
                s->protected_dir = py::none();
            }
            pilot::log(module(), "info", "Evaluating base model...");
            s->eval_agent = bound("EvaluationAgent")(task);
            py::object base_results;
            vk::with_context(quiet_framework(verbose), [&](py::object) {
                base_results = s->eval_agent.attr("evaluate")(model);
                return py::none();
            });
            pilot::log(module(), "info", "Base results:");
            log_results(base_results);
            if (vk::truthy(task.attr("is_pairwise_evaluation")())) {
                pilot::log(module(), "info",
                           "Pairwise evaluation detected, evaluating base model against itself for reference.");
                py::object nonempty_config = bound("SmashConfig")();
                nonempty_config["compiler"] = "torch_compile";
                vk::with_context(quiet_framework(verbose), [&](py::object) {
                    base_results = s->eval_agent.attr("evaluate")(
                        bound("VelkaModel")(model, py::arg("smash_config") = nonempty_config));
                    return py::none();
                });
                pilot::log(module(), "info", "Self-comparison results:");
                log_results(base_results);
            }
            guard.attr("check")();
            py::list sorted_results = VK_IMPORT("builtins", "sorted")(
                base_results, py::arg("key") = VK_IMPORT("operator", "attrgetter")("name"));
            py::dict metrics_mapping;
            for (py::handle metric : task.attr("metrics")) metrics_mapping[metric.attr("metric_name")] = metric;
            py::tuple pair = get_objective_direction_list(sorted_results, metrics_mapping, targets);
            py::list directions(pair[0]);
            s->objectives = py::list(pair[1]);
            if (py::len(s->objectives) == 0) {
                py::list names;
                for (py::handle result : sorted_results) names.append(result.attr("name"));
                pilot::raise(PyExc_ValueError, "None of the target metrics " + pilot::repr_text(targets) +
                                                   " is among the base results " + pilot::repr_text(names) +
                                                   ": the sweep has no objective.");
            }
            device_cast_fn(model, "cpu");


            py::object objective = vk::make_function(
                kModule, "stochastic_sweep.<locals>.smash_objective", "(trial)",
                py::cpp_function([s](py::object trial) { return smash_objective(*s, trial); }),
                "Sample a configuration, smash a copy of the model with it, evaluate it and return the objectives.");
            py::object limit_callback = bound("partial")(bound("n_complete_trials_callback"),
                                                         py::arg("n_trials") = n_trials);
            py::object sampler = bound("optuna").attr("samplers").attr("NSGAIISampler")(py::arg("seed") = seed);
            py::object study = bound("optuna").attr("create_study")(
                py::arg("directions") = directions, py::arg("sampler") = sampler,
                py::arg("study_name") = "Velka Optimization Agent");
            study.attr("log_dir") = prefix;
            study.attr("add_trial")(construct_empty_trial(sorted_results, s->objectives));
            pilot::log(module(), "info", "Starting stochastic sweep...");
            study.attr("objectives") = s->objectives;
            study.attr("smash_config") = smash_config;
            // The run folder and its trial record exist from the base model's trial on.
            py::list trials(study.attr("get_trials")(py::arg("deepcopy") = false));
            bound("record_trial_callback")(study, trials[0]);
            const std::string folder = pilot::text(study.attr("saved_trials_folder"));
            pilot::log(module(), "info", "Run folder: " + folder);
            py::object front_callback = bound("partial")(bound("best_trial_callback"),
                                                         py::arg("state") = bound("ParetoCBState")());
            py::object bar = bound("tqdm")(py::arg("total") = n_trials, py::arg("desc") = "Stochastic sweep",
                                           py::arg("unit") = "trial");
            py::list callbacks;
            callbacks.append(limit_callback);
            callbacks.append(bound("n_failed_trials_callback"));
            callbacks.append(bound("record_trial_callback"));
            callbacks.append(front_callback);
            callbacks.append(progress_callback(bar));
            callbacks.append(py::cpp_function([guard](py::object, py::object) { guard.attr("check")(); }));

            try {
                run_study(study, objective, callbacks, bar);
                final_config = bound("construct_final_config")(study, smash_config);
                py::object reason =
                    vk::dict_get(vk::arg_dict(study.attr("user_attrs"), "study.user_attrs"), "stop_reason");
                if (reason)
                    pilot::log(module(), "warning",
                               "This configuration is the knee of the trials that completed before the sweep stopped "
                               "early: " + pilot::text(reason));
                const std::string best_directory = folder + "best_config";
                bound("os").attr("makedirs")(best_directory, py::arg("exist_ok") = true);
                final_config.attr("save_to_json")(best_directory);
            } catch (py::error_already_set &e) {
                keep_stopped_run(study, folder, pilot::describe(e));
                throw;
            } catch (const std::exception &e) {
                keep_stopped_run(study, folder, e.what());
                throw;
            }
            dump_study(study, pilot::text(bound("os").attr("path").attr("join")(folder, "study.pkl")));
            return py::none();
        });
    });
    return final_config;
}

}  // namespace

PYBIND11_MODULE(stochastic_sweep, m) {
    for (const char *name : {"copy", "datetime", "gc", "logging", "os", "shutil", "joblib", "optuna"})
        m.attr(name) = py::module_::import(name);
    vk::bind_names(m, "functools", {"partial"});
    vk::bind_names(m, "optuna.trial", {"FrozenTrial"});
    vk::bind_names(m, "tqdm", {"tqdm"});
    vk::bind_names(m, "velka", {"VelkaModel"});
    vk::bind_names(m, "velka.algorithms.registry", {"get_algorithms"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.config.smash_space", {"ALGORITHM_GROUPS"});
    vk::bind_names(m, "velka.engine.utils", {"move_to_device", "safe_memory_cleanup"});
    vk::bind_names(m, "velka.evaluation.evaluation_agent", {"EvaluationAgent"});
    vk::bind_names(m, "velka.evaluation.metrics.result", {"MetricResult"});
    vk::bind_names(m, "velka.evaluation.task", {"Task"});
    vk::bind_names(m, "velka.logging.logger", {"VelkaLoggerContext", "velka_logger"});
    vk::bind_names(m, "velka_pro", {"SmashConfig"});
    vk::bind_names(m, "velka_pro._toolkit", {"InterruptGuard"});
    vk::bind_names(m, "velka_pro.config_pilot.sweep_tools",
                   {"OptimizationAgentLoggingContext", "ParetoCBState", "best_trial_callback", "construct_final_config",
                    "construct_possible_methods_dict", "get_successful_trials", "n_complete_trials_callback",
                    "n_failed_trials_callback", "record_trial_callback", "sample_configuration"});
    vk::bind_names(m, "velka.smash", {"check_model_compatibility"});
    vk::bind_names(m, "velka_pro.smash", {"smash"});

    vk::def_function(
        m, "stochastic_sweep",
        "(model: Any, smash_config: SmashConfig, task: Task, device_cast_fn: Callable, verbose: bool, seed: int, "
        "n_trials: int, target_metrics: list[str], log_dir: str) -> SmashConfig",
        &stochastic_sweep,
        "Choose a configuration for the model by a multi-objective study (NSGA-II) and return it.\n\n"
        "The base model is evaluated first (against itself for a pairwise task) and becomes the study's first "
        "trial; each later trial smashes a deep copy of it with a sampled configuration (a configuration that "
        "smash refuses is pruned before anything is copied) and evaluates it, until `n_trials` trials completed "
        "besides the base model, or 10 trials in a row failed (the first failure is logged as an error). The "
        "knee point of the Pareto front is loaded into `smash_config`, saved as \"best_config\" in the run folder "
        "beside \"study.pkl\", and returned. The run folder `log_dir` + \"optagent_run_xxxx/\" (the prefix joined as "
        "text: \"runs/\" puts it in the folder \"runs\", \"runs\" beside it as \"runsoptagent_run_xxxx/\") records "
        "every finished trial in \"trials.jsonl\" as it finishes. Every Ctrl-C reaches the caller: one during a "
        "trial's cleanup once the cleanup is done, one that Python lost inside a finaliser at the next check; a "
        "sweep stopped by an interrupt or an error "
        "saves \"study.pkl\" on its way out. When no algorithm fits the model the sweep returns at once, "
        "without algorithms.\n\n"
        "Raises:\n    TypeError: An argument of the wrong type.\n"
        "    ValueError: `n_trials` below 1, or no target metric among the task's metrics or the base results.\n"
        "    OSError: no run folder can be made under the prefix `log_dir` (NotADirectoryError when a path on the "
        "way is no folder, PermissionError, ...), before the base evaluation.");
    vk::def_function(m, "get_objective_direction_list",
                     "(results: list, metrics_mapping: dict, target_metrics: list) -> tuple[list[str], list[str]]",
                     &get_objective_direction_list,
                     "The directions (\"maximize\" / \"minimize\") and names of the results whose name is targeted, "
                     "in result order.");
    vk::def_function(m, "get_target_results_in_order", "(results: list, objectives: list) -> list",
                     &get_target_results_in_order,
                     "The values of the results in objective order; each result is used once.\n\n"
                     "Raises:\n    RuntimeError: Fewer results of an objective's name than the objectives ask for.");
    vk::def_function(m, "construct_empty_trial", "(base_results: list, objectives: list) -> FrozenTrial",
                     &construct_empty_trial,
                     "The finished trial that stands for the unchanged base model: every group None.");
}
