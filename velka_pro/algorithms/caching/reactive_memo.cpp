// AdaptiveCacher: the cacher "adaptive"; the plan is decided step by step from the latents of the running
// generation.
//
// The operations read the names the module binds at import (hyperparameter kinds, predicates, factories) from
// the module when they run, as a Python module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

// The module whose attributes `bound(...)` and `module()` read at call time, after
// `PYBIND11_MODULE` has bound them.
constexpr const char *kModule = "velka_pro.algorithms.caching.reactive_memo";

constexpr const char *kThresholdHelp =
    "How much the difference between the current and previous latent can be before caching.Higher is faster, but "
    "reduces quality.";
constexpr const char *kMaxSkipStepsHelp =
    "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    py::list out;
    py::list max_skip_steps;
    // The ordinal choices are 1 through 5; the default of 4 is one of them.
    for (int i = 1; i <= 5; ++i) max_skip_steps.append(i);
    out.append(bound("UniformFloatHyperparameter")("threshold", py::arg("lower") = 0.001, py::arg("upper") = 0.2,
                                                   py::arg("default_value") = 0.01,
                                                   py::arg("meta") = vk::meta(kThresholdHelp)));
    out.append(bound("OrdinalHyperparameter")("max_skip_steps", py::arg("sequence") = max_skip_steps,
                                              py::arg("default_value") = 4,
                                              py::arg("meta") = vk::meta(kMaxSkipStepsHelp)));
    // Four cache modes are offered, each passed later to `create_cache` through
    // `smash_config["cache_mode"]`.
    out.append(cacher_frame::cache_mode_param(module(), {"default", "taylor", "ab", "bdf"},
                                              cacher_frame::kCacheModeNoMidpointHelp));
    out.append(cacher_frame::custom_model_param(module()));
    return std::move(out);
}

// Reads four keys from `smash_config`. The factory builds the "adaptive" schedule from `threshold`
// and `max_skip_steps`, and `create_cache` builds the cache. The helper attaches both to the
// model, which is returned as the same object.
py::object apply(py::object, py::object model, py::object smash_config) {
    py::object threshold = smash_config["threshold"];
    py::object max_skip_steps = smash_config["max_skip_steps"];
    py::object schedule = bound("create_schedule")(py::arg("schedule_name") = "adaptive",
                                                   py::arg("threshold") = threshold,
                                                   py::arg("max_skip_steps") = max_skip_steps);
    py::object cache = bound("create_cache")(smash_config["cache_mode"]);
    cacher_frame::attach_cache_helper(module(), model, schedule, cache, smash_config["custom_model"]);
    return model;
}

}  // namespace

PYBIND11_MODULE(reactive_memo, m) {
    // These bindings must exist before any operation runs, because `get_hyperparameters` and
    // `apply` look the names up on this module by name.
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace",
                   {"CategoricalHyperparameter", "OrdinalHyperparameter", "UniformFloatHyperparameter"});
    cacher_frame::bind_helper_names(m);
    vk::bind_names(m, "velka_pro.algorithms.caching.utils", {"is_comfy_model"});

    // Registers the class under the algorithm name "adaptive", with the docstring shown to users.
    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "AdaptiveCacher",
        "Implements adaptive caching for image-generation models.\n\n"
        "Caching adjusts dynamically to each prompt: the cacher determines at which inference steps "
        "cached outputs are reused.",
        "adaptive", cacher_frame::compatible_algorithms(false, false));
    cacher_frame::def_helper_methods(cls, module, &get_hyperparameters, &apply,
                                     "Attach an adaptive cache helper to the model and enable it.");
    // Ends the class definition and registers it as an algorithm of kind "cacher".
    vk::finish_algorithm(cls, "cacher");
}
