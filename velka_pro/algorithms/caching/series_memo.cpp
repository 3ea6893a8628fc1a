// TaylorCacher: the deprecated cacher "taylor". A periodic step plan decides which steps run the backbone; the
// outputs of the other steps are extrapolated by a Taylor expansion (TaylorCacheHelper of the caching utilities).
//
// The operations read the names the module binds at import from the module when they run, as a Python
// module's functions read their globals.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.caching.series_memo";

constexpr const char *kMaxOrderHelp = "Taylor expansion order; higher is more accurate, slower.";
constexpr const char *kCacheIntervalHelp =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
constexpr const char *kStartStepHelp = "How many steps to wait before starting to cache.";
constexpr const char *kDeprecation =
    "`series_memo` is deprecated and will be removed in future versions.Please use the `periodic` cacher with "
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
    const py::object &range = VK_IMPORT("builtins", "range");
    py::object ordinal = bound("OrdinalHyperparameter");
    py::list out;
    out.append(ordinal("max_order", py::arg("sequence") = range(1, 5), py::arg("default_value") = 2,
                       py::arg("meta") = help(kMaxOrderHelp)));
    out.append(ordinal("cache_interval", py::arg("sequence") = range(1, 8), py::arg("default_value") = 2,
                       py::arg("meta") = help(kCacheIntervalHelp)));
    out.append(ordinal("start_step", py::arg("sequence") = range(0, 11), py::arg("default_value") = 2,
                       py::arg("meta") = help(kStartStepHelp)));
    return std::move(out);
}

py::object model_check_fn(py::object, py::object model) {
    py::object result = bound("is_unet_pipeline")(model);
    if (truth(result)) return result;
    return bound("is_transformer_pipeline")(model);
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

py::object apply(py::object, py::object model, py::object smash_config) {
    bound("warnings").attr("warn")(kDeprecation, py::handle(PyExc_DeprecationWarning), py::arg("stacklevel") = 2);
    py::object backbone = bound("get_model_backbone")(model);
    py::object cache_interval = smash_config["cache_interval"];
    py::object start_step = smash_config["start_step"];
    py::object factory = bound("partial")(bound("create_cyclic_plan"), py::arg("cache_interval") = cache_interval,
                                          py::arg("start_step") = start_step);
    attach_helper(model, backbone, factory, smash_config["max_order"]);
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

PYBIND11_MODULE(series_memo, m) {
    m.attr("warnings") = py::module_::import("warnings");
    bind(m, "functools", {"partial"});
    bind(m, "typing", {"Any"});
    bind(m, "ConfigSpace", {"OrdinalHyperparameter"});
    bind(m, "velka.algorithms.caching", {"VelkaCacher"});
    bind(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    bind(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    bind(m, "velka_pro.algorithms.caching.utils", {"TaylorCacheHelper", "create_cyclic_plan", "get_model_backbone"});

    vk::ClassBuilder(m, "TaylorCacher", m.attr("VelkaCacher"),
                     "Implements Taylor-expansion caching for image-generation and video-generation models.\n\n"
                     "The output of the backbone (UNet or transformer) is approximated by a Taylor series: the real "
                     "output is computed at configurable intervals and the Taylor approximation serves the steps in "
                     "between, trading performance against accuracy. Deprecated: use the `periodic` cacher with "
                     "cache_mode='taylor'.")
        .env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", declared_types())
        .attr("algorithm_name", py::str("taylor"))
        .attr("references", py::dict())
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", texts({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the cacher's hyperparameters: the maximum Taylor expansion order, the start step and the "
             "cache interval.\n\n"
             "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check_fn,
             "Check if the provided model has an attribute that is a valid unet or transformer model from "
             "diffusers.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a diffusion pipeline with a UNet or transformer backbone.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Apply Taylor Caching to the model.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same pipeline, carrying the enabled helper as `cache_helper`.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", [](py::object) { return py::dict(); },
             "Load what the cacher needs late: nothing.\n\n"
             "Returns:\n    A new empty dict.")
        .finish();
}
