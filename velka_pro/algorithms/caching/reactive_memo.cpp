// AdaptiveCacher: the cacher "adaptive"; the plan is decided step by step from the latents of the running
// generation.
//
// The operations read the names the module binds at import (hyperparameter kinds, predicates, factories) from
// the module when they run, as a Python module's functions read their globals.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.reactive_memo";

constexpr const char *kThresholdHelp =
    "How much the difference between the current and previous latent can be before caching.Higher is faster, but "
    "reduces quality.";
constexpr const char *kMaxSkipStepsHelp =
    "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality.";
constexpr const char *kCacheModeHelp =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode.";
constexpr const char *kCustomModelHelp =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";

py::object bound(const char *name) { return VK_MODULE(kModule).attr(name); }

bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::dict help(const char *text) {
    py::dict meta;
    meta["desc"] = text;
    return meta;
}

py::list texts(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// Binds `names` of `module` on `m`, in order.
void bind(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

py::object get_hyperparameters(py::object) {
    py::list out;
    py::list max_skip_steps;
    for (int i = 1; i <= 5; ++i) max_skip_steps.append(i);
    out.append(bound("UniformFloatHyperparameter")("threshold", py::arg("lower") = 0.001, py::arg("upper") = 0.2,
                                                   py::arg("default_value") = 0.01,
                                                   py::arg("meta") = help(kThresholdHelp)));
    out.append(bound("OrdinalHyperparameter")("max_skip_steps", py::arg("sequence") = max_skip_steps,
                                              py::arg("default_value") = 4, py::arg("meta") = help(kMaxSkipStepsHelp)));
    out.append(bound("CategoricalHyperparameter")(
        "cache_mode", py::arg("choices") = texts({"default", "taylor", "ab", "bdf"}),
        py::arg("default_value") = "default", py::arg("meta") = help(kCacheModeHelp)));
    out.append(bound("Boolean")("custom_model", py::arg("default") = false, py::arg("meta") = help(kCustomModelHelp)));
    return std::move(out);
}

py::object model_check_fn(py::object, py::object model) {
    py::object result = bound("is_unet_pipeline")(model);
    if (truth(result)) return result;
    result = bound("is_transformer_pipeline")(model);
    if (truth(result)) return result;
    return bound("is_comfy_model")(model);
}

// Builds the helper and stores it as `cache_helper`. A helper the model already carries is disabled first, so
// the new one hooks the model's own methods and two helpers never run stacked; it is enabled again when no new
// helper could be built, which leaves the model as it was.
void attach_helper(py::object model, py::object schedule, py::object cache, py::object custom_model) {
    py::object previous = py::getattr(model, "cache_helper", py::none());
    const bool retire = !previous.is_none() && py::hasattr(previous, "disable");
    const bool restore = retire && py::hasattr(previous, "enable") &&
                         truth(py::getattr(previous, "enabled", py::bool_(true)));
    if (retire) previous.attr("disable")();
    py::object helper;
    try {
        helper = bound("create_cache_helper")(model, schedule, cache, custom_model);
    } catch (py::error_already_set &) {
        if (restore) previous.attr("enable")();
        throw;
    }
    py::setattr(model, "cache_helper", helper);
}

py::object apply(py::object, py::object model, py::object smash_config) {
    py::object threshold = smash_config["threshold"];
    py::object max_skip_steps = smash_config["max_skip_steps"];
    py::object schedule = bound("create_schedule")(py::arg("schedule_name") = "adaptive",
                                                   py::arg("threshold") = threshold,
                                                   py::arg("max_skip_steps") = max_skip_steps);
    py::object cache = bound("create_cache")(smash_config["cache_mode"]);
    attach_helper(model, schedule, cache, smash_config["custom_model"]);
    model.attr("cache_helper").attr("enable")();
    return model;
}

py::dict compatible_algorithms() {
    py::dict out;
    out["factorizer"] = texts({"qkv_diffusers"});
    out["distiller"] = texts({"hyper"});
    out["compiler"] = texts({"torch_compile", "stable_fast"});
    out["quantizer"] = texts({"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"});
    out["kernel"] = texts({"flash_attn3"});
    return out;
}

py::dict declared_types() {
    py::dict out;
    out["algorithm_name"] = "str";
    out["references"] = "dict[str, str]";
    out["tokenizer_required"] = "bool";
    out["processor_required"] = "bool";
    out["runs_on"] = "list[str]";
    out["dataset_required"] = "bool";
    return out;
}

}  // namespace

PYBIND11_MODULE(reactive_memo, m) {
    bind(m, "typing", {"Any"});
    bind(m, "ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter", "UniformFloatHyperparameter"});
    bind(m, "velka.algorithms.caching", {"VelkaCacher"});
    bind(m, "velka.config.hyperparameters", {"Boolean"});
    bind(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    bind(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    bind(m, "velka_pro.algorithms.caching.helper.factory", {"create_cache_helper"});
    bind(m, "velka_pro.algorithms.caching.mode.factory", {"create_cache"});
    bind(m, "velka_pro.algorithms.caching.schedule.factory", {"create_schedule"});
    bind(m, "velka_pro.algorithms.caching.utils", {"is_comfy_model"});

    vk::ClassBuilder(m, "AdaptiveCacher", m.attr("VelkaCacher"),
                     "Implements adaptive caching for image-generation models.\n\n"
                     "Caching adjusts dynamically to each prompt: the cacher determines at which inference steps "
                     "cached outputs are reused.")
        .env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", declared_types())
        .attr("algorithm_name", py::str("adaptive"))
        .attr("references", py::dict())
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", texts({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the cacher's hyperparameters.\n\n"
             "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check_fn,
             "Check whether the cacher can treat a model.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a diffusion pipeline with a UNet or transformer backbone, or a Comfy model.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Attach an adaptive cache helper to the model and enable it.\n\n"
             "Args:\n    model: The model to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same model, carrying the enabled helper as `cache_helper`.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]",
             [](py::object) { return py::dict(); },
             "Load what the cacher needs late: nothing.\n\n"
             "Returns:\n    A new empty dict.")
        .finish();
}
