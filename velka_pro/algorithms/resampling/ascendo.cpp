// AscendoResampler: the resampler "ascendo"; the first steps run at a reduced resolution that rises in stages to
// the full one.
//
// The operations read the names the module binds at import (hyperparameter kinds, logger, factories) from the
// module when they run, as a Python module's functions read their globals.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.resampling.ascendo";
constexpr const char *kMethod = "Ascendo";

constexpr const char *kScaleFactorHelp =
    "Controls how much the spatial dimensions are scaled down in the first stage. Lower values yield faster "
    "inference but may compromise quality.";
constexpr const char *kFractionHelp =
    "Controls how much of the steps are performed using downsampling. Higher values yield faster inference but may "
    "compromise quality.";
constexpr const char *kSamplingModeHelp =
    "Sampling mode. Use 'default' for automatic selection based on the pipeline.";
constexpr const char *kStagesHelp =
    "Number of resampling stages. When using 3 stages, the second stage uses the average scale factor of the first "
    "and third stage.";

py::object bound(const char *name) { return VK_MODULE(kModule).attr(name); }

bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `obj.name`, or nullptr when reading it raises AttributeError; any other error propagates.
py::object getattr_or_null(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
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
    out.append(bound("UniformFloatHyperparameter")("scale_factor", py::arg("lower") = 0.1, py::arg("upper") = 1.0,
                                                   py::arg("default_value") = 0.5,
                                                   py::arg("meta") = help(kScaleFactorHelp)));
    out.append(bound("UniformFloatHyperparameter")("downsampling_fraction", py::arg("lower") = 0.0,
                                                   py::arg("upper") = 1.0, py::arg("default_value") = 0.4,
                                                   py::arg("meta") = help(kFractionHelp)));
    out.append(bound("CategoricalHyperparameter")(
        "sampling_mode", py::arg("choices") = texts({"bilinear", "bicubic", "trilinear", "area", "nearest", "default"}),
        py::arg("default_value") = "default", py::arg("meta") = help(kSamplingModeHelp)));
    py::list stages;
    stages.append(2);
    stages.append(3);
    out.append(bound("CategoricalHyperparameter")("stages", py::arg("choices") = stages, py::arg("default_value") = 2,
                                                  py::arg("meta") = help(kStagesHelp)));
    return std::move(out);
}

py::object model_check_fn(py::object, py::object model) {
    if (!getattr_or_null(model, "scheduler")) return py::bool_(false);
    const bool use_euler_scheduler =
        py::isinstance(model.attr("scheduler"), bound("FlowMatchEulerDiscreteScheduler"));
    py::object pipe_class = getattr_or_null(model, "__class__");
    py::object pipe_name = pipe_class ? getattr_or_null(pipe_class, "__name__") : py::object();
    if (!pipe_name) pipe_name = py::none();
    py::object supported = bound("SUPPORTED_PIPELINES");
    const int found = PySequence_Contains(supported.ptr(), pipe_name.ptr());
    if (found < 0) throw py::error_already_set();
    const bool is_supported_pipeline = found != 0;

    py::object logger = bound("velka_logger");
    if (!is_supported_pipeline)
        logger.attr("error")("Pipeline " + py::cast<std::string>(py::str(pipe_name)) + " is not supported by " +
                             kMethod + ".");
    if (!use_euler_scheduler)
        logger.attr("warning")(std::string(kMethod) +
                               " is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected "
                               "with other schedulers.");
    return py::bool_(is_supported_pipeline && use_euler_scheduler);
}

py::object build_schedule(const py::object &smash_config) {
    py::object scale_factor = smash_config["scale_factor"];
    py::object fraction = smash_config["downsampling_fraction"];
    py::object stages = smash_config["stages"];
    return bound("get_ascendo_schedule")(py::arg("scale_factor") = scale_factor, py::arg("fraction") = fraction,
                                         py::arg("stages") = stages);
}

// Attaches the Resampler as `resampling_helper` and enables it. A model that runs an enabled resampler is refused
// before anything is built; when enabling fails, the model keeps what it held before.
py::object apply(py::object, py::object model, py::object smash_config) {
    py::object current = getattr_or_null(model, "resampling_helper");
    if (current && truth(py::getattr(current, "enabled", py::bool_(false))))
        throw py::value_error("The model already runs an enabled resampler (`resampling_helper`); disable it before "
                              "applying another one.");

    py::object schedule = build_schedule(smash_config);
    py::object loop_bridge = bound("get_loop_bridge")(model, py::arg("sampling_mode") = smash_config["sampling_mode"]);
    py::object resampler = bound("Resampler")(model, schedule, loop_bridge);
    py::setattr(model, "resampling_helper", resampler);
    try {
        py::getattr(model, "resampling_helper").attr("enable")();
    } catch (...) {
        if (current)
            py::setattr(model, "resampling_helper", current);
        else
            py::delattr(model, "resampling_helper");
        throw;
    }
    return model;
}

py::dict compatible_algorithms() {
    py::dict out;
    out["cacher"] = texts({"auto", "periodic"});
    out["distiller"] = texts({"hyper"});
    out["compiler"] = texts({"torch_compile", "stable_fast"});
    out["quantizer"] = texts({"hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"});
    out["factorizer"] = texts({"qkv_diffusers"});
    out["pruner"] = texts({"filler_trim"});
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

PYBIND11_MODULE(ascendo, m) {
    bind(m, "typing", {"Any"});
    bind(m, "ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"});
    bind(m, "diffusers", {"FlowMatchEulerDiscreteScheduler"});
    bind(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    bind(m, "velka.logging.logger", {"velka_logger"});
    bind(m, "velka_pro.algorithms.resampling", {"VelkaResampler"});
    bind(m, "velka_pro.algorithms.resampling.loop_bridge", {"SUPPORTED_PIPELINES", "get_loop_bridge"});
    bind(m, "velka_pro.algorithms.resampling.resampler", {"Resampler"});
    bind(m, "velka_pro.algorithms.resampling.schedule", {"get_ascendo_schedule"});

    py::dict references;
    references["Jenga Paper"] = "https://arxiv.org/abs/2505.16864";

    vk::ClassBuilder(m, "AscendoResampler", m.attr("VelkaResampler"),
                     "Progressive-resolution sampling for flow-matching pipelines.\n\n"
                     "Starts with a lower resolution for the initial inference steps and increases it to the target "
                     "resolution during generation, in two or three stages.")
        .env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", declared_types())
        .attr("algorithm_name", py::str("ascendo"))
        .attr("references", references)
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", texts({"cpu", "cuda"}))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the resampler's hyperparameters.\n\n"
             "Returns:\n    A new list of new hyperparameter objects with unprefixed names.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check_fn,
             "Check whether the resampler can treat a model.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a supported pipeline with a FlowMatchEulerDiscreteScheduler; the reasons "
             "against any other model are logged.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Attach a progressive-resolution Resampler to the model and enable it.\n\n"
             "Args:\n    model: The pipeline to treat; a cacher must have been applied before.\n"
             "    smash_config: The resampler's own view of the configuration.\n\n"
             "Returns:\n    The same model, carrying the enabled Resampler as `resampling_helper`.\n\n"
             "Raises:\n    ValueError: The model already runs an enabled resampler.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", [](py::object) { return py::dict(); },
             "Load what the resampler needs late: nothing.\n\n"
             "Returns:\n    A new empty dict.")
        .finish();
}
