// The frame shared by the cacher modules: help texts, the model check, helper attachment and the class setup.
//
// Functions that take `module` read the names it binds at import from it when they run, so a monkeypatched name
// is the one called.
#pragma once

#include "velka_algorithm.hpp"
#include "helper/helper_frame.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace cacher_frame {

constexpr const char *kSpeedFactorHelp =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
constexpr const char *kCacheIntervalHelp =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
constexpr const char *kStartStepHelp = "How many steps to wait before starting to cache.";
constexpr const char *kMaxOrderHelp = "Taylor expansion order; higher is more accurate, slower.";
constexpr const char *kCustomModelHelp =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";

// `cache_mode` help of the auto cacher.
constexpr const char *kCachingModeHelp =
    "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
// `cache_mode` help of the periodic cacher.
constexpr const char *kCacheModeHelp =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
// `cache_mode` help of the adaptive cacher (no midpoint mode).
constexpr const char *kCacheModeNoMidpointHelp =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode.";

// The `speed_factor` hyperparameter of the cachers with an automatic plan: a share of computed steps, so 0.0 itself
// is refused when set, as the automatic schedule refuses it.
inline py::object speed_factor_param(const py::object &module) {
    return module.attr("OpenLowerUniformFloat")("speed_factor", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                                                     py::arg("default_value") = 0.5,
                                                     py::arg("meta") = vk::meta(kSpeedFactorHelp));
}

// The `cache_mode` hyperparameter over `modes`.
inline py::object cache_mode_param(const py::object &module, std::initializer_list<const char *> modes,
                                   const char *help) {
    return module.attr("CategoricalHyperparameter")("cache_mode", py::arg("choices") = vk::str_list(modes),
                                                    py::arg("default_value") = "default",
                                                    py::arg("meta") = vk::meta(help));
}

// The `custom_model` hyperparameter.
inline py::object custom_model_param(const py::object &module) {
    return module.attr("Boolean")("custom_model", py::arg("default") = false,
                                  py::arg("meta") = vk::meta(kCustomModelHelp));
}

// The first true result of `is_unet_pipeline`, `is_transformer_pipeline` and (with `comfy`) `is_comfy_model`, else
// the last result.
inline py::object model_check(const py::object &module, py::object model, bool comfy = true) {
    py::object result = module.attr("is_unet_pipeline")(model);
    if (vk::truthy(result)) return result;
    if (!comfy) return module.attr("is_transformer_pipeline")(model);
    result = module.attr("is_transformer_pipeline")(model);
    if (vk::truthy(result)) return result;
    return module.attr("is_comfy_model")(model);
}

// Refuses what a cache helper attached to the model as `name` could not run with: an enabled resampler (it captured
// the pipeline's cache helper when it was built; a helper added under it would run at the wrong resolution after
// every stage change), or a cache helper of another pipeline on a shared backbone (the two would count each
// other's calls). Changes nothing: the check of `_validate_smash`, and of `_apply` for direct callers.
inline void check_attachable(py::handle model, const char *name) {
    py::object resampler = vk::getattr_or_null(model, "resampling_helper");
    if (resampler && !resampler.is_none() && vk::truthy(vk::getattr_or(resampler, "enabled", py::bool_(false))))
        throw py::value_error(
            "Apply caching before resampling: the pipeline runs an enabled resampler (`resampling_helper`), which "
            "would not see a cache helper added now. Disable the resampler, apply the cacher, then apply the "
            "resampler again.");
    // The helper held under `name` is retired when the new one is attached: its own hooks do not count.
    py::object current = vk::getattr_or(model, name, py::none());
    for (const char *backbone_name : {"transformer", "unet"}) {
        py::object backbone = vk::getattr_or_null(model, backbone_name);
        if (backbone && !backbone.is_none()) helper_frame::refuse_second_helper(current, backbone, "forward");
    }
}

// Attaches `build()` to the model as `name` (`vk::attach_helper`: a helper there is retired first) after
// `check_attachable`.
template <typename Build>
void attach(py::handle model, const char *name, Build &&build) {
    check_attachable(model, name);
    vk::attach_helper(model, name, std::forward<Build>(build));
}

// The algorithms a cacher combines with; `distributer` and `resampler` add those groups.
inline py::dict compatible_algorithms(bool distributer, bool resampler,
                                      std::initializer_list<const char *> quantizers = {
                                          "hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}) {
    py::dict out;
    out["factorizer"] = vk::str_list({"qkv_diffusers"});
    out["distiller"] = vk::str_list({"hyper"});
    out["compiler"] = vk::str_list({"torch_compile", "stable_fast"});
    out["quantizer"] = vk::str_list(quantizers);
    if (distributer) out["distributer"] = vk::str_list({"ring_attn"});
    out["kernel"] = vk::str_list({"flash_attn3"});
    if (resampler) out["resampler"] = vk::str_list({"bottleneck", "ascendo"});
    return out;
}

// Attaches the module's `create_cache_helper(model, schedule, cache, custom_model)` as `cache_helper`.
inline void attach_cache_helper(const py::object &module, py::object model, py::object schedule, py::object cache,
                                py::object custom_model) {
    attach(model, "cache_helper",
           [&] { return module.attr("create_cache_helper")(model, schedule, cache, custom_model); });
}

// Attaches the module's `TaylorCacheHelper(model, backbone, factory, max_order)` as `cache_helper`.
inline void attach_taylor_helper(const py::object &module, py::object model, py::object backbone, py::object factory,
                                 py::object max_order) {
    attach(model, "cache_helper",
           [&] { return module.attr("TaylorCacheHelper")(model, backbone, factory, max_order); });
}

constexpr const char *kValidateDoc =
    "Refuse a model the cacher's helper could not run on, before anything changes.\n\n"
    "Args:\n    model: The model to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
    "Raises:\n    ValueError: The pipeline runs an enabled resampler, or its backbone carries an enabled cache helper "
    "of another pipeline.";

// Adds `_validate_smash`: `check_attachable` for the helper attribute `name`.
inline vk::ClassBuilder &def_validate(vk::ClassBuilder &cls, const char *name) {
    return cls.def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None",
                   [name](py::object, py::object model, py::object) { check_attachable(model, name); }, kValidateDoc);
}

// Warns, through the module's `warnings`, that the cacher is deprecated.
// Warns, through the module's `warnings`, that the cacher is deprecated. The warning points at the user's code:
// the first caller outside velka and velka_pro (stack level 2 when the user calls `_apply` itself).
inline void warn_deprecated(const py::object &module, const char *message) {
    py::object frame = VK_IMPORT("sys", "_getframe")(0);
    int level = 1;
    for (; !frame.is_none() && level < 64; ++level) {
        py::object name = vk::dict_get(frame.attr("f_globals"), "__name__");
        const std::string text = name ? py::cast<std::string>(py::str(name)) : std::string();
        const bool ours = text == "velka" || text.rfind("velka.", 0) == 0 || text == "velka_pro" ||
                          text.rfind("velka_pro.", 0) == 0;
        if (!ours) break;
        frame = frame.attr("f_back");
    }
    module.attr("warnings").attr("warn")(message, py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = level);
}

constexpr const char *kHyperparametersDoc =
    "Declare the cacher's hyperparameters.\n\n"
    "Returns:\n    A new list of new hyperparameter objects with unprefixed names.";
constexpr const char *kModelCheckDoc =
    "Check whether the cacher can treat a model.\n\n"
    "Args:\n    model: The model to check.\n\n"
    "Returns:\n    True for a diffusion pipeline with a UNet or transformer backbone, or a Comfy model.";
// The `_apply` doc after its first line.
constexpr const char *kApplyDocTail =
    "Args:\n    model: The model to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
    "Returns:\n    The same model, carrying the enabled helper as `cache_helper`.";

// Adds the methods of a cacher that attaches a `cache_helper`: `get_hyperparameters`, `model_check_fn` (the
// three predicates of `module()`), `_validate_smash` and `_apply`, whose doc starts with `apply_summary`.
template <typename Params, typename Apply>
vk::ClassBuilder &def_helper_methods(vk::ClassBuilder &cls, const py::object &(*module)(), Params &&params,
                                     Apply &&apply, const char *apply_summary) {
    cls.def("get_hyperparameters", "(self) -> list", std::forward<Params>(params), kHyperparametersDoc)
        .def("model_check_fn", "(self, model: Any) -> bool",
             [module](py::object, py::object model) { return model_check(module(), model); }, kModelCheckDoc)
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", std::forward<Apply>(apply),
             (std::string(apply_summary) + "\n\n" + kApplyDocTail).c_str());
    return def_validate(cls, "cache_helper");
}

// Binds the import-time names of a cacher that attaches a `cache_helper`, after its `typing` and `ConfigSpace`
// names and before its caching utilities.
inline void bind_helper_names(py::module_ &m) {
    vk::bind_names(m, "velka.algorithms.caching", {"VelkaCacher"});
    vk::bind_names(m, "velka.config.hyperparameters", {"Boolean"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    vk::bind_names(m, "velka_pro.algorithms.caching.helper.factory", {"create_cache_helper"});
    vk::bind_names(m, "velka_pro.algorithms.caching.mode.factory", {"create_cache"});
    vk::bind_names(m, "velka_pro.algorithms.caching.schedule.factory", {"create_schedule"});
}

// A cacher class on the module's `VelkaCacher`, declared attributes set; the caller adds its methods, then
// `vk::finish_algorithm`.
inline vk::ClassBuilder cacher_class(py::module_ &m, const char *name, const char *doc, const char *algorithm_name,
                                     py::dict compatible, py::dict annotations = vk::algorithm_types()) {
    return vk::algorithm_class(m, name, "VelkaCacher", doc, std::move(annotations), algorithm_name, py::dict(),
                               {"cpu", "cuda", "accelerate"}, std::move(compatible));
}

}  // namespace cacher_frame
