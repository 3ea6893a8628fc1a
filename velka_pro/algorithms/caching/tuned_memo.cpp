// AutoCacher: the cacher "auto"; its compute-or-reuse plan comes from the skip-rank tables of the pipeline and
// scheduler at hand.
//
// The operations read the names the module binds at import (hyperparameter kinds, predicates, factories) from
// the module when they run, as a Python module's functions read their globals.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.tuned_memo";

constexpr const char *kSpeedFactorHelp =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
constexpr const char *kCacheModeHelp =
    "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
constexpr const char *kObjectiveHelp =
    "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of base model, "
    "while quality objective prioritizes quality.";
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
    out.append(bound("UniformFloatHyperparameter")("speed_factor", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                                                   py::arg("default_value") = 0.5,
                                                   py::arg("meta") = help(kSpeedFactorHelp)));
    out.append(bound("CategoricalHyperparameter")(
        "cache_mode", py::arg("choices") = texts({"default", "taylor", "ab", "bdf", "midpoint"}),
        py::arg("default_value") = "default", py::arg("meta") = help(kCacheModeHelp)));
    out.append(bound("CategoricalHyperparameter")("objective", py::arg("choices") = texts({"fidelity", "quality"}),
                                                  py::arg("default_value") = "fidelity",
                                                  py::arg("meta") = help(kObjectiveHelp)));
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
    py::object cache = bound("create_cache")(smash_config["cache_mode"]);

    py::object schedule;
    if (truth(bound("is_diffusers_model")(model))) {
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
        py::object speed_factor = smash_config["speed_factor"];
        py::object objective = smash_config["objective"];
        py::object cache_mode = smash_config["cache_mode"];
        schedule = bound("create_schedule")(py::arg("schedule_name") = "auto", py::arg("speed_factor") = speed_factor,
                                            py::arg("objective") = objective, py::arg("cache_mode") = cache_mode);
    }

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
    out["distributer"] = texts({"ring_attn"});
    out["kernel"] = texts({"flash_attn3"});
    out["resampler"] = texts({"bottleneck", "ascendo"});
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

PYBIND11_MODULE(tuned_memo, m) {
    bind(m, "typing", {"Any"});
    bind(m, "ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"});
    bind(m, "velka.algorithms.caching", {"VelkaCacher"});
    bind(m, "velka.config.hyperparameters", {"Boolean"});
    bind(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    bind(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    bind(m, "velka_pro.algorithms.caching.helper.factory", {"create_cache_helper"});
    bind(m, "velka_pro.algorithms.caching.mode.factory", {"create_cache"});
    bind(m, "velka_pro.algorithms.caching.schedule.factory", {"create_schedule"});
    bind(m, "velka_pro.algorithms.caching.utils", {"is_comfy_model", "is_diffusers_model"});

    vk::ClassBuilder(m, "AutoCacher", m.attr("VelkaCacher"),
                     "Implements auto caching for image-generation and video-generation models.\n\n"
                     "Given a `speed_factor` (for example 0.5 to halve the latency), the cacher determines the "
                     "caching schedule that achieves the desired latency reduction.")
        .env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", declared_types())
        .attr("algorithm_name", py::str("auto"))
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
             "Attach an automatic cache helper to the model and enable it.\n\n"
             "Args:\n    model: The model to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same model, carrying the enabled helper as `cache_helper`.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]",
             [](py::object) { return py::dict(); },
             "Load what the cacher needs late: nothing.\n\n"
             "Returns:\n    A new empty dict.")
        .finish();
}
