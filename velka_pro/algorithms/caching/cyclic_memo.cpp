// PeriodicCacher: the cacher "periodic"; after `start_step` computed steps the backbone runs every
// `cache_interval` steps.
//
// The operations read the names the module binds at import (hyperparameter kinds, predicates, factories) from
// the module when they run, as a Python module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

// Registers the cacher "periodic" on the module's `VelkaCacher`. `get_hyperparameters` offers an
// interval, a start step, a cache mode of five choices and the custom-model flag. `apply` turns
// the prefixed configuration into a periodic schedule and a cache mode, then attaches a helper
// built from both as `cache_helper`. Both read the names that the module init binds from the
// module when they run, so those names must be bound before either is called.
constexpr const char *kModule = "velka_pro.algorithms.caching.cyclic_memo";

using cacher_frame::kCacheIntervalHelp;
using cacher_frame::kStartStepHelp;

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    // Python's `range` is half-open: range(1, 8) offers intervals 1 to 7 and range(0, 11) offers
    // start steps 0 to 10, and each default of 2 lies inside its sequence.
    const py::object &range = VK_IMPORT("builtins", "range");
    py::list out;
    out.append(bound("OrdinalHyperparameter")("cache_interval", py::arg("sequence") = range(1, 8),
                                              py::arg("default_value") = 2,
                                              py::arg("meta") = vk::meta(kCacheIntervalHelp)));
    out.append(bound("OrdinalHyperparameter")("start_step", py::arg("sequence") = range(0, 11),
                                              py::arg("default_value") = 2,
                                              py::arg("meta") = vk::meta(kStartStepHelp)));
    out.append(cacher_frame::cache_mode_param(module(), {"default", "taylor", "ab", "bdf", "midpoint"},
                                              cacher_frame::kCacheModeHelp));
    out.append(cacher_frame::custom_model_param(module()));
    return std::move(out);
}

py::object apply(py::object, py::object model, py::object smash_config) {
    // These keys are the unprefixed names declared above; with the defaults, the backbone runs
    // every second step once two steps have been computed.
    py::object cache_interval = smash_config["cache_interval"];
    py::object start_step = smash_config["start_step"];
    py::object schedule = bound("create_schedule")(py::arg("schedule_name") = "periodic",
                                                   py::arg("cache_interval") = cache_interval,
                                                   py::arg("start_step") = start_step);
    py::object cache = bound("create_cache")(smash_config["cache_mode"]);
    // `check_attachable` runs first, so an enabled resampler, or another pipeline's helper on the
    // backbone, raises ValueError before the model changes.
    cacher_frame::attach_cache_helper(module(), model, schedule, cache, smash_config["custom_model"]);
    return model;
}

}  // namespace

PYBIND11_MODULE(cyclic_memo, m) {
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"});
    // The helper names come after `typing` and `ConfigSpace` and before `is_comfy_model`, the
    // order that `bind_helper_names` expects.
    cacher_frame::bind_helper_names(m);
    vk::bind_names(m, "velka_pro.algorithms.caching.utils", {"is_comfy_model"});

    // compatible_algorithms(false, true) adds the resampler group but no distributer.
    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "PeriodicCacher",
        "Implements periodic caching for image-generation and video-generation models.\n\n"
        "After a configurable `start_step`, the output of the backbone (a UNet or a transformer) is "
        "computed every `cache_interval` steps, and the cached output is reused for the remaining steps.",
        "periodic", cacher_frame::compatible_algorithms(false, true));
    cacher_frame::def_helper_methods(cls, module, &get_hyperparameters, &apply,
                                     "Attach a periodic cache helper to the model and enable it.");
    // Called last, once every method is on the class.
    vk::finish_algorithm(cls, "cacher");
}
