// TaylorAutoCacher: the deprecated cacher "taylor_auto". An automatic step plan, read from the fidelity skip-rank
// tables of the pipeline and its scheduler, decides which steps run the backbone; the outputs of the other steps
// are extrapolated by a Taylor expansion (TaylorCacheHelper of the caching utilities).
//
// The operations read the names the module binds at import from the module when they run, as a Python
// module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.series_tuned_memo";

using cacher_frame::kMaxOrderHelp;

// Passed to warn_deprecated at the start of every _apply call, before the skip-rank lookup.
constexpr const char *kDeprecation =
    "`series_tuned_memo` is deprecated and will be removed in future versions. Please use the `auto` cacher with "
    "cache_mode='taylor' instead.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(cacher_frame::speed_factor_param(module()));
    // max_order takes 1 to 4 with default 1, one lower than the cyclic Taylor cacher's default;
    // the speed-factor hyperparameter is built by cacher_frame.
    out.append(bound("OrdinalHyperparameter")("max_order", py::arg("sequence") = VK_IMPORT("builtins", "range")(1, 5),
                                              py::arg("default_value") = 1, py::arg("meta") = vk::meta(kMaxOrderHelp)));
    return std::move(out);
}

// The fidelity skip ranks of the pipeline class and its scheduler class, falling back on the tables' defaults.
py::object get_skip_ranks(py::object, py::object model) {
    // The names come from the classes, not the instances: a subclass of FluxPipeline has its own
    // __name__, matches no table key and goes through the fallbacks.
    py::object model_name = py::type::handle_of(model).attr("__name__");
    py::object scheduler_name = py::type::handle_of(model.attr("scheduler")).attr("__name__");
    // Only the fidelity tables are used; unlike AutoSchedule, there is no objective or cache_mode
    // choice here.
    py::object table = bound("FIDELITY_SKIP_RANKS");
    py::object model_for_scheduler = bound("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER");
    // The same three-step fallback as AutoSchedule's lookup: a FluxPipeline with an
    // EulerDiscreteScheduler keeps its pipeline and switches to FlowMatchEulerDiscreteScheduler.
    if (table.contains(model_name)) {
        if (!table[model_name].contains(scheduler_name))
            scheduler_name = bound("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL")[model_name];
    } else if (model_for_scheduler.contains(scheduler_name)) {
        model_name = model_for_scheduler[scheduler_name];
    } else {
        // The last resort is written out here rather than read from FIDELITY_DEFAULT_SCHEDULER,
        // which this module does not bind; it resolves to the SDXL Euler map.
        scheduler_name = py::str("EulerDiscreteScheduler");
        model_name = model_for_scheduler[scheduler_name];
    }
    // Returns the whole step-count map of the chosen pair, not a single list.
    return vk::result_dict(table[model_name][scheduler_name], "get_skip_ranks");
}

py::object apply(py::object self, py::object model, py::object smash_config) {
    cacher_frame::warn_deprecated(module(), kDeprecation);
    py::object backbone = bound("get_model_backbone")(model);
    // Called through self, so a subclass can change how a pipeline is matched to a table entry.
    py::object skip_ranks = self.attr("get_skip_ranks")(model);
    py::object speed_factor = smash_config["speed_factor"];
    // create_tuned_plan is not called here; partial fixes speed_factor and the whole step-count
    // map, and the result is handed to attach_taylor_helper together with max_order.
    py::object factory = bound("partial")(bound("create_tuned_plan"), py::arg("speed_factor") = speed_factor,
                                          py::arg("skip_ranks") = skip_ranks);
    cacher_frame::attach_taylor_helper(module(), model, backbone, factory, smash_config["max_order"]);
    return model;
}

}  // namespace

PYBIND11_MODULE(series_tuned_memo, m) {
    m.attr("warnings") = py::module_::import("warnings");
    vk::bind_names(m, "functools", {"partial"});
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"OrdinalHyperparameter"});
    vk::bind_names(m, "velka.algorithms.caching", {"VelkaCacher"});
    vk::bind_names(m, "velka.config.hyperparameters", {"OpenLowerUniformFloat"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    // Only the three fidelity maps that get_skip_ranks reads are bound; the quality and midpoint
    // families of skip_rank are not reachable from this cacher.
    vk::bind_names(m, "velka_pro.algorithms.caching.schedule.skip_rank",
                   {"FIDELITY_SKIP_RANKS", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER", "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"});
    vk::bind_names(m, "velka_pro.algorithms.caching.utils",
                   {"TaylorCacheHelper", "create_tuned_plan", "get_model_backbone"});

    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "TaylorAutoCacher",
        "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
        "The step plan comes from the fidelity skip-rank tables of the pipeline and its scheduler, sized "
        "by `speed_factor` (the share of computed steps); the outputs of the other steps are "
        "extrapolated by a Taylor expansion of order `max_order`. Deprecated: use the `auto` cacher with "
        "cache_mode='taylor'.",
        "taylor_auto", cacher_frame::compatible_algorithms(true, false));
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the cacher's hyperparameters: the speed factor and the maximum Taylor expansion order.\n\n"
            "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool",
             [](py::object, py::object model) { return cacher_frame::model_check(module(), model, false); },
             "Check whether the cacher can treat a model.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a diffusion pipeline with a UNet or transformer backbone.")
        .def("get_skip_ranks", "(self, model: Any) -> Dict[int, List[int]]", &get_skip_ranks,
             "Look up the fidelity skip ranks of a pipeline.\n\n"
             "Args:\n    model: The pipeline; its class and its scheduler's class select the table entry.\n\n"
             "Returns:\n    The table's own map from step counts to steps in caching priority.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Apply automatic Taylor caching to the model.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same pipeline, carrying the enabled helper as `cache_helper`.");
    cacher_frame::def_validate(cls, "cache_helper");
    vk::finish_algorithm(cls, "cacher");
}
