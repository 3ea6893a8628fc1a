// AutoCacher: the cacher "auto"; its compute-or-reuse plan comes from the skip-rank tables of the pipeline and
// scheduler at hand.
//
// The operations read the names the module binds at import (hyperparameter kinds, predicates, factories) from
// the module when they run, as a Python module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

// Module whose import-time bindings (hyperparameter kinds, predicates, factories) `module()` and
// `bound` look up when an operation runs, so they resolve at call time rather than at definition.
constexpr const char *kModule = "velka_pro.algorithms.caching.tuned_memo";

constexpr const char *kObjectiveHelp =
    "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of base model, "
    "while quality objective prioritizes quality.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    // The list order is the order the hyperparameters are offered: speed factor, then cache mode
    // (five choices), then objective, then the custom-model switch.
    py::list out;
    out.append(cacher_frame::speed_factor_param(module()));
    out.append(cacher_frame::cache_mode_param(module(), {"default", "taylor", "ab", "bdf", "midpoint"},
                                              cacher_frame::kCachingModeHelp));
    // `objective` defaults to "fidelity"; its value is forwarded unchanged to `create_schedule` in
    // `apply`.
    out.append(bound("CategoricalHyperparameter")("objective",
                                                  py::arg("choices") = vk::str_list({"fidelity", "quality"}),
                                                  py::arg("default_value") = "fidelity",
                                                  py::arg("meta") = vk::meta(kObjectiveHelp)));
    out.append(cacher_frame::custom_model_param(module()));
    return std::move(out);
}

py::object apply(py::object, py::object model, py::object smash_config) {
    // The cache is built from `cache_mode` before the model check, so both branches attach the
    // same kind of cache.
    py::object cache = bound("create_cache")(smash_config["cache_mode"]);

    py::object schedule;
    // For a diffusers pipeline the schedule request also names the pipeline class and its
    // scheduler class, so "auto" can pick the skip-rank table for that pair.
    if (vk::truthy(bound("is_diffusers_model")(model))) {
        // The class name of the instance's type, not an attribute of the instance.
        py::object model_name = py::type::handle_of(model).attr("__name__");
        py::object scheduler = model.attr("scheduler");
        py::object scheduler_name = py::type::handle_of(scheduler).attr("__name__");
        py::object speed_factor = smash_config["speed_factor"];
        py::object objective = smash_config["objective"];
        py::object cache_mode = smash_config["cache_mode"];
        schedule = bound("create_schedule")(py::arg("schedule_name") = "auto", py::arg("model_name") = model_name,
                                            py::arg("scheduler_name") = scheduler_name,
                                            py::arg("speed_factor") = speed_factor, py::arg("objective") = objective,
                                            py::arg("cache_mode") = cache_mode);
    } else {
        // Any model that is not a diffusers pipeline gets a schedule from speed factor, objective
        // and cache mode alone.
        py::object speed_factor = smash_config["speed_factor"];
        py::object objective = smash_config["objective"];
        py::object cache_mode = smash_config["cache_mode"];
        schedule = bound("create_schedule")(py::arg("schedule_name") = "auto", py::arg("speed_factor") = speed_factor,
                                            py::arg("objective") = objective, py::arg("cache_mode") = cache_mode);
    }

    // Returns the very object it was given; no copy of the model is made.
    cacher_frame::attach_cache_helper(module(), model, schedule, cache, smash_config["custom_model"]);
    return model;
}

}  // namespace

// Names are bound here at import, before the class is built, because `apply` and
// `get_hyperparameters` fetch them from the module only when they run.
PYBIND11_MODULE(tuned_memo, m) {
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter"});
    vk::bind_names(m, "velka.config.hyperparameters", {"OpenLowerUniformFloat"});
    cacher_frame::bind_helper_names(m);
    vk::bind_names(m, "velka_pro.algorithms.caching.utils", {"is_comfy_model", "is_diffusers_model"});

    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "AutoCacher",
        "Implements auto caching for image-generation and video-generation models.\n\n"
        "Given a `speed_factor` (for example 0.5 to halve the latency), the cacher determines the "
        "caching schedule that achieves the desired latency reduction.",
        "auto", cacher_frame::compatible_algorithms(true, true));
    cacher_frame::def_helper_methods(cls, module, &get_hyperparameters, &apply,
                                     "Attach an automatic cache helper to the model and enable it.");
    vk::finish_algorithm(cls, "cacher");
}
