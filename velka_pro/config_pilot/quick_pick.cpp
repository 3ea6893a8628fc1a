// Quick pick: the first candidate of a fixed ranking that the framework accepts for the model, chosen by the kind
// of the task's efficiency metric; and the compatibility test of one candidate configuration.
//
// The operations read the names the module binds at import (registry, metrics, logger, compatibility check) from
// the module when they run, as a Python module's functions read their globals.
#include "pilot_frame.hpp"

namespace {

// The import name handed to VK_MODULE_GLOBALS, which provides `module()` and `bound(...)` for this
// module.
constexpr const char *kModule = "velka_pro.config_pilot.quick_pick";

VK_MODULE_GLOBALS(kModule)

py::dict candidate(std::initializer_list<std::pair<const char *, py::object>> items) {
    // Keys are stored in the given order; a repeated key keeps its later value.
    py::dict out;
    for (const auto &item : items) out[item.first] = item.second;
    return out;
}

// Six candidates, tried in order: the cacher "auto" paired with torch_compile first, then five
// single compilers.
py::list speed_ranking() {
    py::list out;
    out.append(candidate({{"cacher", py::str("auto")}, {"compiler", py::str("torch_compile")}}));
    for (const char *compiler : {"stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"})
        out.append(candidate({{"compiler", py::str(compiler)}}));
    return out;
}

// Four candidates: awq, quanto with 4-bit weights, torchao_autoquant paired with torch_compile,
// then torch_dynamic.
py::list memory_ranking() {
    py::list out;
    out.append(candidate({{"quantizer", py::str("awq")}}));
    out.append(candidate({{"quantizer", py::str("quanto")}, {"quanto_weight_bits", py::int_(4)}}));
    out.append(candidate({{"quantizer", py::str("torchao_autoquant")}, {"compiler", py::str("torch_compile")}}));
    out.append(candidate({{"quantizer", py::str("torch_dynamic")}}));
    return out;
}

// Calls `fn()`; a ValueError (or subclass) flushes the configuration and is described in `reason`.
template <typename F>
bool refused_on_value_error(const py::object &smash_config, std::string &reason, F &&fn) {
    // Returns false when fn succeeds. On a ValueError it stores the description, flushes the
    // configuration and returns true. Any other error propagates without a flush.
    try {
        fn();
        return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        reason = pilot::describe(e);
    }
    // The flush removes whatever the failed load or check left in the configuration before the
    // next candidate is tried.
    smash_config.attr("flush_configuration")();
    return true;
}

// Loads and checks the candidate; the reason of a refusal ("" when it fits).
std::string candidate_refusal(const py::object &model, const py::object &smash_config, const py::dict &candidate) {
    pilot::log(module(), "debug", "Checking configuration compatibility with " + pilot::text(candidate) + "...");
    std::string reason;
    // A candidate that cannot be loaded is never checked against the model.
    if (refused_on_value_error(smash_config, reason, [&] { smash_config.attr("load_dict")(candidate); }))
        return reason;
    // The return value is not needed here: `reason` stays "" unless a ValueError occurred. An
    // empty-message ValueError still gives the non-empty reason "ValueError".
    refused_on_value_error(smash_config, reason, [&] {
        bound("check_model_compatibility")(model, smash_config, bound("VELKA_PRO_ALGORITHMS"));
    });
    return reason;
}

bool check_configuration_compatibility(py::object model, py::object smash_config, py::object configuration_dict) {
    py::dict candidate_dict = vk::arg_dict(configuration_dict, "configuration_dict");
    // True when the candidate loaded and the model accepted it; in that case the candidate remains
    // loaded.
    return candidate_refusal(model, smash_config, candidate_dict).empty();
}

// The task's efficiency metrics without repeats, in the order the task lists them.
py::list efficiency_metrics(const py::object &task) {
    // dict.fromkeys removes repeated metric objects while keeping the task's order.
    py::object unique = VK_IMPORT("builtins", "dict").attr("fromkeys")(task.attr("get_stateless_metrics")());
    return py::list(unique);
}

py::object quick_pick(py::object model, py::object smash_config, py::object task, py::object verbose) {
    py::list speed = speed_ranking();
    py::list memory = memory_ranking();
    // The metric checks and the candidate search run inside a VelkaLoggerContext built from
    // `verbose`.
    vk::with_context(bound("VelkaLoggerContext")(verbose), [&](py::object) {
        py::list metrics = efficiency_metrics(task);
        // With two efficiency metrics, a warning names the first and the pick continues with it.
        // With none, the ValueError below is raised.
        if (py::len(metrics) > 1)
            pilot::log(module(), "warning",
                       "More than one benchmark efficiency metric found which is currently not supported for quick "
                       "pick. \nUsing first metric `'" +
                           pilot::text(metrics[0].attr("metric_name")) + "'`.");
        if (py::len(metrics) == 0)
            pilot::raise(PyExc_ValueError,
                         "No benchmark efficiency metric found. Please provide at least one benchmark efficiency "
                         "metric.");
        py::object metric = metrics[0];
        py::list ranking;
        // Latency is tested first, so a metric that is an instance of both classes selects the
        // speed ranking.
        if (py::isinstance(metric, bound("LatencyMetric")))
            ranking = speed;
        else if (py::isinstance(metric, bound("DiskMemoryMetric")))
            ranking = memory;
        else
            pilot::raise(PyExc_ValueError, pilot::text(metric) + " is currently not yet supported.");

        bool compatible = false;
        std::string refused;  // "candidate (reason); ..." of every refused candidate, in ranking order
        for (py::handle item : ranking) {
            py::dict current = py::reinterpret_borrow<py::dict>(item);
            // Each candidate is loaded into smash_config and checked; a refused candidate is
            // flushed before the next one.
            const std::string reason = candidate_refusal(model, smash_config, current);
            compatible = reason.empty();
            if (compatible) {
                // The winning candidate is loaded again and the loop stops, so later candidates
                // are never tried.
                smash_config.attr("load_dict")(current);
                pilot::log(module(), "info", "Found configuration! Recommended configuration: " +
                                                 pilot::text(smash_config));
                break;
            }
            pilot::log(module(), "debug", "Candidate " + pilot::text(current) + " refused: " + reason);
            // Builds, for example, "{'quantizer': 'awq'} (ValueError: ...); {'quantizer':
            // 'quanto', ...} (...)".
            refused += (refused.empty() ? "" : "; ") + pilot::text(current) + " (" + reason + ")";
        }
        // When nothing fits, no exception is raised; smash_config is returned as the last
        // refusal's flush left it.
        if (!compatible)
            pilot::log(module(), "error", "No compatible configuration found. Returning an empty configuration. "
                                          "Refused: " + refused + ".");
        return py::none();
    });
    // The same object that was passed in, now filled in place.
    return smash_config;
}

}  // namespace

PYBIND11_MODULE(quick_pick, m) {
    vk::bind_names(m, "velka.evaluation.metrics.metric_elapsed_time", {"LatencyMetric"});
    vk::bind_names(m, "velka.evaluation.metrics.metric_memory", {"DiskMemoryMetric"});
    vk::bind_names(m, "velka.evaluation.task", {"Task"});
    vk::bind_names(m, "velka.logging.logger", {"VelkaLoggerContext", "velka_logger"});
    vk::bind_names(m, "velka.smash", {"check_model_compatibility"});
    vk::bind_names(m, "velka_pro", {"SmashConfig"});
    vk::bind_names(m, "velka_pro.algorithms", {"VELKA_PRO_ALGORITHMS"});

    // The registry is checked once at import: an exact dict or None is accepted, and a dict
    // subclass raises TypeError.
    py::object registry = m.attr("VELKA_PRO_ALGORITHMS");
    if (!registry.is_none() && !PyDict_CheckExact(registry.ptr()))
        throw py::type_error("VELKA_PRO_ALGORITHMS must be a dict or None, got " + vk::type_name(registry) + ".");
    py::dict env;
    // env maps VELKA_PRO_ALGORITHMS, the name the signature string uses as the default of
    // configuration_dict, to the bound registry.
    env["VELKA_PRO_ALGORITHMS"] = registry;
    m.attr("check_configuration_compatibility") = vk::make_function(
        kModule, "check_configuration_compatibility",
        "(model: Any, smash_config: SmashConfig, configuration_dict: dict = VELKA_PRO_ALGORITHMS) -> bool",
        py::cpp_function(&check_configuration_compatibility),
        "Check whether a candidate configuration can be loaded and applied to a model.\n\n"
        "A candidate that loads and fits stays loaded in `smash_config`; a refused one is flushed.\n\n"
        "Args:\n    model: The model to check.\n    smash_config: The configuration to load the candidate into.\n"
        "    configuration_dict: The candidate: group names and full hyperparameter keys to values.\n\n"
        "Returns:\n    True when the candidate could be loaded and the model accepts it.",
        env);
    vk::def_function(m, "quick_pick", "(model: Any, smash_config: SmashConfig, task: Task, verbose: bool)",
                     &quick_pick,
                     "Load the first candidate of the ranking for the task's efficiency metric that fits the model.\n\n"
                     "A latency metric selects the speed ranking, a disk-memory metric the memory ranking.\n\n"
                     "Args:\n    model: The model to configure.\n    smash_config: The configuration to fill.\n"
                     "    task: The evaluation task; only its efficiency metrics are read.\n"
                     "    verbose: Whether the framework logs verbosely meanwhile.\n\n"
                     "Returns:\n    `smash_config`, holding the recommended configuration or no algorithm.\n\n"
                     "Raises:\n    ValueError: The task has no efficiency metric, or one of an unsupported kind.");
}
