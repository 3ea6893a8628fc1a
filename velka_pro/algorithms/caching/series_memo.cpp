// TaylorCacher: the deprecated cacher "taylor". A periodic step plan decides which steps run the backbone; the
// outputs of the other steps are extrapolated by a Taylor expansion (TaylorCacheHelper of the caching utilities).
//
// The operations read the names the module binds at import from the module when they run, as a Python
// module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.series_memo";

using cacher_frame::kMaxOrderHelp;
using cacher_frame::kCacheIntervalHelp;
using cacher_frame::kStartStepHelp;

// Passed to warn_deprecated at the start of every _apply call, before the model is touched.
constexpr const char *kDeprecation =
    "`series_memo` is deprecated and will be removed in future versions. Please use the `periodic` cacher with "
    "cache_mode='taylor' instead.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    // The ranges are half-open: max_order takes 1 to 4, cache_interval 1 to 7 and start_step 0 to
    // 10, each with default 2.
    const py::object &range = VK_IMPORT("builtins", "range");
    py::object ordinal = bound("OrdinalHyperparameter");
    py::list out;
    out.append(ordinal("max_order", py::arg("sequence") = range(1, 5), py::arg("default_value") = 2,
                       py::arg("meta") = vk::meta(kMaxOrderHelp)));
    out.append(ordinal("cache_interval", py::arg("sequence") = range(1, 8), py::arg("default_value") = 2,
                       py::arg("meta") = vk::meta(kCacheIntervalHelp)));
    out.append(ordinal("start_step", py::arg("sequence") = range(0, 11), py::arg("default_value") = 2,
                       py::arg("meta") = vk::meta(kStartStepHelp)));
    return std::move(out);
}

// Steps run in this order: deprecation warning, backbone lookup, plan factory, helper attachment;
// the same pipeline object is returned.
py::object apply(py::object, py::object model, py::object smash_config) {
    cacher_frame::warn_deprecated(module(), kDeprecation);
    py::object backbone = bound("get_model_backbone")(model);
    py::object cache_interval = smash_config["cache_interval"];
    py::object start_step = smash_config["start_step"];
    // create_cyclic_plan is not called here; partial only fixes cache_interval and start_step, and
    // the result is handed to attach_taylor_helper.
    py::object factory = bound("partial")(bound("create_cyclic_plan"), py::arg("cache_interval") = cache_interval,
                                          py::arg("start_step") = start_step);
    // max_order goes to the Taylor helper, not to the step plan.
    cacher_frame::attach_taylor_helper(module(), model, backbone, factory, smash_config["max_order"]);
    return model;
}

}  // namespace

// Every name the operations fetch through bound() must be bound in this block, since they are read
// from the module at call time; rebinding one of them on the module changes what later calls use.
PYBIND11_MODULE(series_memo, m) {
    m.attr("warnings") = py::module_::import("warnings");
    vk::bind_names(m, "functools", {"partial"});
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"OrdinalHyperparameter"});
    vk::bind_names(m, "velka.algorithms.caching", {"VelkaCacher"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    vk::bind_names(m, "velka_pro.algorithms.caching.utils",
                   {"TaylorCacheHelper", "create_cyclic_plan", "get_model_backbone"});

    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "TaylorCacher",
        "Implements Taylor-expansion caching for image-generation and video-generation models.\n\n"
        "The output of the backbone (UNet or transformer) is approximated by a Taylor series: the real "
        "output is computed at configurable intervals and the Taylor approximation serves the steps in "
        "between, trading performance against accuracy. Deprecated: use the `periodic` cacher with "
        "cache_mode='taylor'.",
        "taylor", cacher_frame::compatible_algorithms(false, false));
    // The three hyperparameter names match the keys _apply reads from smash_config.
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the cacher's hyperparameters: the maximum Taylor expansion order, the start step and the "
            "cache interval.\n\n"
            "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool",
             [](py::object, py::object model) { return cacher_frame::model_check(module(), model, false); },
             "Check if the provided model has an attribute that is a valid unet or transformer model from "
             "diffusers.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a diffusion pipeline with a UNet or transformer backbone.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Apply Taylor Caching to the model.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same pipeline, carrying the enabled helper as `cache_helper`.");
    cacher_frame::def_validate(cls, "cache_helper");
    vk::finish_algorithm(cls, "cacher");
}
