// The frame shared by the resampler modules: help texts, docs, the model check, attachment and the class setup.
//
// Functions that take `module` read the names it binds at import from it when they run, so a monkeypatched name
// is the one called.
#pragma once

#include "velka_algorithm.hpp"

#include <string>
#include <utility>

namespace resampler_frame {

constexpr const char *kSamplingModeHelp =
    "Sampling mode. Use 'default' for automatic selection based on the pipeline.";

constexpr const char *kHyperparametersDoc =
    "Declare the resampler's hyperparameters.\n\n"
    "Returns:\n    A new list of new hyperparameter objects with unprefixed names.";
constexpr const char *kModelCheckDoc =
    "Check whether the resampler can treat a model.\n\n"
    "Args:\n    model: The model to check.\n\n"
    "Returns:\n    True for a supported pipeline with a FlowMatchEulerDiscreteScheduler; the reasons "
    "against any other model are logged.";
constexpr const char *kValidateDoc =
    "Refuse what `_apply` would refuse, before anything changes.\n\n"
    "Args:\n    model: The pipeline to treat.\n    smash_config: The resampler's own view of the configuration.\n\n"
    "Raises:\n    ValueError: The model already runs an enabled resampler, the settings give no stage plan, or the "
    "pipeline or sampling mode is not supported.";
// The `_apply` doc after its first line.
constexpr const char *kApplyDocTail =
    "Args:\n    model: The pipeline to treat; a cacher must have been applied before.\n"
    "    smash_config: The resampler's own view of the configuration.\n\n"
    "Returns:\n    The same model, carrying the enabled Resampler as `resampling_helper`.\n\n"
    "Raises:\n    ValueError: The model already runs an enabled resampler.";

// The `sampling_mode` hyperparameter.
inline py::object sampling_mode_param(const py::object &module) {
    return module.attr("CategoricalHyperparameter")(
        "sampling_mode",
        py::arg("choices") = vk::str_list({"bilinear", "bicubic", "trilinear", "area", "nearest", "default"}),
        py::arg("default_value") = "default", py::arg("meta") = vk::meta(kSamplingModeHelp));
}

// True for a pipeline named in the module's `SUPPORTED_PIPELINES` whose scheduler is a
// `FlowMatchEulerDiscreteScheduler`; the reasons against any other model are logged with `method` named.
inline py::object model_check(const py::object &module, py::object model, const char *method) {
    if (!vk::getattr_or_null(model, "scheduler")) return py::bool_(false);
    const bool use_euler_scheduler =
        py::isinstance(model.attr("scheduler"), module.attr("FlowMatchEulerDiscreteScheduler"));
    py::object pipe_class = vk::getattr_or_null(model, "__class__");
    py::object pipe_name = pipe_class ? vk::getattr_or_null(pipe_class, "__name__") : py::object();
    if (!pipe_name) pipe_name = py::none();
    const bool is_supported_pipeline = vk::contains(module.attr("SUPPORTED_PIPELINES"), pipe_name);

    py::object logger = module.attr("velka_logger");
    if (!is_supported_pipeline)
        logger.attr("error")("Pipeline " + py::cast<std::string>(py::str(pipe_name)) + " is not supported by " +
                             method + ".");
    if (!use_euler_scheduler)
        logger.attr("warning")(std::string(method) +
                               " is designed for the `FlowMatchEulerDiscreteScheduler`. It might not work as expected "
                               "with other schedulers.");
    return py::bool_(is_supported_pipeline && use_euler_scheduler);
}

// Refuses a model that runs an enabled resampler: two would resize each other's latents.
inline void check_attachable(py::handle model) {
    py::object current = vk::getattr_or_null(model, "resampling_helper");
    if (current && vk::truthy(vk::getattr_or(current, "enabled", py::bool_(false))))
        throw py::value_error("The model already runs an enabled resampler (`resampling_helper`); disable it before "
                              "applying another one.");
}

// What `_apply` refuses, checked before anything changes: an enabled resampler on the model, settings no stage
// plan can be built from, a pipeline without a loop bridge or a sampling mode its family cannot take.
template <typename BuildSchedule>
void validate(const py::object &module, py::object model, py::object smash_config, BuildSchedule &&build_schedule) {
    check_attachable(model);
    build_schedule(smash_config);
    module.attr("get_loop_bridge")(model, py::arg("sampling_mode") = smash_config["sampling_mode"]);
}

// Attaches the module's Resampler over `build_schedule(smash_config)` as `resampling_helper` and enables it
// (`vk::attach_helper`). A model that runs an enabled resampler is refused before anything is built; when enabling
// fails, the model keeps what it held before.
template <typename BuildSchedule>
py::object apply(const py::object &module, py::object model, py::object smash_config, BuildSchedule &&build_schedule) {
    check_attachable(model);
    py::object schedule = build_schedule(smash_config);
    py::object loop_bridge =
        module.attr("get_loop_bridge")(model, py::arg("sampling_mode") = smash_config["sampling_mode"]);
    vk::attach_helper(model, "resampling_helper",
                      [&] { return module.attr("Resampler")(model, schedule, loop_bridge); });
    return model;
}

// The algorithms a resampler combines with.
inline py::dict compatible_algorithms() {
    py::dict out;
    out["cacher"] = vk::str_list({"auto", "periodic"});
    out["distiller"] = vk::str_list({"hyper"});
    out["compiler"] = vk::str_list({"torch_compile", "stable_fast"});
    out["quantizer"] = vk::str_list({"hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"});
    out["factorizer"] = vk::str_list({"qkv_diffusers"});
    out["pruner"] = vk::str_list({"filler_trim"});
    out["distributer"] = vk::str_list({"ring_attn"});
    out["kernel"] = vk::str_list({"flash_attn3"});
    return out;
}

// Binds the names every resampler module reads.
inline void bind_frame_names(py::module_ &m) {
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter", "UniformFloatHyperparameter"});
    vk::bind_names(m, "diffusers", {"FlowMatchEulerDiscreteScheduler"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.resampling", {"VelkaResampler"});
    vk::bind_names(m, "velka_pro.algorithms.resampling.loop_bridge", {"SUPPORTED_PIPELINES", "get_loop_bridge"});
    vk::bind_names(m, "velka_pro.algorithms.resampling.resampler", {"Resampler"});
}

// A resampler class on the module's `VelkaResampler`, declared attributes set; the caller adds its methods, then
// `vk::finish_algorithm`.
inline vk::ClassBuilder resampler_class(py::module_ &m, const char *name, const char *doc, const char *algorithm_name,
                                        py::dict references) {
    return vk::algorithm_class(m, name, "VelkaResampler", doc, vk::algorithm_types(), algorithm_name,
                               std::move(references), {"cpu", "cuda"}, compatible_algorithms());
}

// Adds `get_hyperparameters`, `model_check_fn` (logging with `method` named), `_validate_smash` and `_apply` (over
// `build_schedule`, its doc starting with `apply_summary`); `module` gives the module that binds the names. The
// caller's `params` keeps its own file in failure notes.
inline vk::ClassBuilder &def_methods(vk::ClassBuilder &cls, const py::object &(*module)(), const char *method,
                                     vk::Body<py::object (*)(py::object)> params,
                                     py::object (*build_schedule)(const py::object &), const char *apply_summary) {
    return cls.def("get_hyperparameters", "(self) -> list", params, kHyperparametersDoc)
        .def("model_check_fn", "(self, model: Any) -> bool",
             [module, method](py::object, py::object model) { return model_check(module(), model, method); },
             kModelCheckDoc)
        .def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None",
             [module, build_schedule](py::object, py::object model, py::object smash_config) {
                 validate(module(), model, smash_config, build_schedule);
             },
             kValidateDoc)
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any",
             [module, build_schedule](py::object, py::object model, py::object smash_config) {
                 return apply(module(), model, smash_config, build_schedule);
             },
             (std::string(apply_summary) + "\n\n" + kApplyDocTail).c_str());
}

}  // namespace resampler_frame
