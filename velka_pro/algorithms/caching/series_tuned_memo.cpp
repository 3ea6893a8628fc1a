// TaylorAutoCacher: the deprecated cacher "taylor_auto". An automatic step plan, read from the fidelity skip-rank
// tables of the pipeline and its scheduler, decides which steps run the backbone; the outputs of the other steps
// are extrapolated by a Taylor expansion (TaylorCacheHelper of the caching utilities).
//
// The operations read the names the module binds at import from the module when they run, as a Python
// module's functions read their globals.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.series_tuned_memo";

constexpr const char *kSpeedFactorHelp =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
constexpr const char *kMaxOrderHelp = "Taylor expansion order; higher is more accurate, slower.";
constexpr const char *kDeprecation =
    "`series_tuned_memo` is deprecated and will be removed in future versions.Please use the `auto` cacher with "
    "cache_mode='taylor' instead.";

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
    out.append(bound("OrdinalHyperparameter")("max_order", py::arg("sequence") = VK_IMPORT("builtins", "range")(1, 5),
                                              py::arg("default_value") = 1, py::arg("meta") = help(kMaxOrderHelp)));
    return std::move(out);
}

py::object model_check_fn(py::object, py::object model) {
    py::object result = bound("is_unet_pipeline")(model);
    if (truth(result)) return result;
    return bound("is_transformer_pipeline")(model);
}

// The fidelity skip ranks of the pipeline class and its scheduler class, falling back on the tables' defaults.
py::object get_skip_ranks(py::object, py::object model) {
    py::object model_name = py::type::handle_of(model).attr("__name__");
    py::object scheduler_name = py::type::handle_of(model.attr("scheduler")).attr("__name__");
    py::object table = bound("FIDELITY_SKIP_RANKS");
    py::object model_for_scheduler = bound("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER");
    if (table.contains(model_name)) {
        if (!table[model_name].contains(scheduler_name))
            scheduler_name = bound("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL")[model_name];
    } else if (model_for_scheduler.contains(scheduler_name)) {
        model_name = model_for_scheduler[scheduler_name];
    } else {
        scheduler_name = py::str("EulerDiscreteScheduler");
        model_name = model_for_scheduler[scheduler_name];
    }
    return vk::result_dict(table[model_name][scheduler_name], "get_skip_ranks");
}

// Builds the helper and stores it as `cache_helper`. A helper the model already carries is disabled first, so
// the new one hooks the model's own methods and two helpers never run stacked; when the new helper cannot be
// built or enabled, the model is left as it was.
void attach_helper(py::object model, py::object backbone, py::object factory, py::object max_order) {
    const bool had = py::hasattr(model, "cache_helper");
    py::object previous = had ? py::object(model.attr("cache_helper")) : py::object(py::none());
    const bool retire = !previous.is_none() && py::hasattr(previous, "disable");
    const bool restore = retire && py::hasattr(previous, "enable") &&
                         truth(py::getattr(previous, "enabled", py::bool_(true)));
    if (retire) previous.attr("disable")();
    try {
        py::setattr(model, "cache_helper", bound("TaylorCacheHelper")(model, backbone, factory, max_order));
        model.attr("cache_helper").attr("enable")();
    } catch (...) {
        if (had)
            py::setattr(model, "cache_helper", previous);
        else if (py::hasattr(model, "cache_helper"))
            py::delattr(model, "cache_helper");
        if (restore) previous.attr("enable")();
        throw;
    }
}

py::object apply(py::object self, py::object model, py::object smash_config) {
    bound("warnings").attr("warn")(kDeprecation, py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = 2);
    py::object backbone = bound("get_model_backbone")(model);
    py::object skip_ranks = self.attr("get_skip_ranks")(model);
    py::object speed_factor = smash_config["speed_factor"];
    py::object factory = bound("partial")(bound("create_tuned_plan"), py::arg("speed_factor") = speed_factor,
                                          py::arg("skip_ranks") = skip_ranks);
    attach_helper(model, backbone, factory, smash_config["max_order"]);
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

PYBIND11_MODULE(series_tuned_memo, m) {
    m.attr("warnings") = py::module_::import("warnings");
    bind(m, "functools", {"partial"});
    bind(m, "typing", {"Any"});
    bind(m, "ConfigSpace", {"OrdinalHyperparameter", "UniformFloatHyperparameter"});
    bind(m, "velka.algorithms.caching", {"VelkaCacher"});
    bind(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    bind(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    bind(m, "velka_pro.algorithms.caching.schedule.skip_rank",
         {"FIDELITY_SKIP_RANKS", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER", "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"});
    bind(m, "velka_pro.algorithms.caching.utils", {"TaylorCacheHelper", "create_tuned_plan", "get_model_backbone"});

    vk::ClassBuilder(m, "TaylorAutoCacher", m.attr("VelkaCacher"),
                     "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
                     "The step plan comes from the fidelity skip-rank tables of the pipeline and its scheduler, sized "
                     "by `speed_factor` (the share of computed steps); the outputs of the other steps are "
                     "extrapolated by a Taylor expansion of order `max_order`. Deprecated: use the `auto` cacher with "
                     "cache_mode='taylor'.")
        .env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", declared_types())
        .attr("algorithm_name", py::str("taylor_auto"))
        .attr("references", py::dict())
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", texts({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the cacher's hyperparameters: the speed factor and the maximum Taylor expansion order.\n\n"
             "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check_fn,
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
             "Returns:\n    The same pipeline, carrying the enabled helper as `cache_helper`.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", [](py::object) { return py::dict(); },
             "Load what the cacher needs late: nothing.\n\n"
             "Returns:\n    A new empty dict.")
        .finish();
}
