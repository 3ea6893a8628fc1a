// AscendoResampler: the resampler "ascendo"; the first steps run at a reduced resolution that rises in stages to
// the full one.
//
// The operations read the names the module binds at import (hyperparameter kinds, logger, factories) from the
// module when they run, as a Python module's functions read their globals.
#include "resampler_frame.hpp"

namespace {

// The import path given to VK_MODULE_GLOBALS; `module()` and `bound()` below look names up in the
// module at this path, so it must be where this extension is imported.
constexpr const char *kModule = "velka_pro.algorithms.resampling.ascendo";
// The display name of the method, passed on to def_methods.
constexpr const char *kMethod = "Ascendo";

constexpr const char *kScaleFactorHelp =
    "Controls how much the spatial dimensions are scaled down in the first stage. Lower values yield faster "
    "inference but may compromise quality.";
constexpr const char *kFractionHelp =
    "Controls how much of the steps are performed using downsampling. Higher values yield faster inference but may "
    "compromise quality.";
constexpr const char *kStagesHelp =
    "Number of resampling stages. When using 3 stages, the second stage uses the average scale factor of the first "
    "and third stage.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    py::list out;
    // The stage-one size is `scale_factor` times the full size; the range stops at 1.0, where the
    // first stage is no smaller than the target.
    out.append(bound("UniformFloatHyperparameter")("scale_factor", py::arg("lower") = 0.1, py::arg("upper") = 1.0,
                                                   py::arg("default_value") = 0.5,
                                                   py::arg("meta") = vk::meta(kScaleFactorHelp)));
    // The share of steps run downsampled: the default 0.4 asks for about 40 of 100 steps below
    // full resolution.
    out.append(bound("UniformFloatHyperparameter")("downsampling_fraction", py::arg("lower") = 0.0,
                                                   py::arg("upper") = 1.0, py::arg("default_value") = 0.4,
                                                   py::arg("meta") = vk::meta(kFractionHelp)));
    // The shared sampling-mode hyperparameter, built from the names this module bound at import.
    out.append(resampler_frame::sampling_mode_param(module()));
    // Integer choices. With 3 stages and `scale_factor` 0.5, the middle stage averages 0.5 and 1.0
    // and runs at 0.75.
    py::list stages;
    stages.append(2);
    stages.append(3);
    out.append(bound("CategoricalHyperparameter")("stages", py::arg("choices") = stages, py::arg("default_value") = 2,
                                                  py::arg("meta") = vk::meta(kStagesHelp)));
    // `std::move` hands the list over as the returned `py::object` without an extra reference.
    return std::move(out);
}

// Looks up the three chosen values and passes them unconverted, by keyword, to
// `get_ascendo_schedule`; indexing the config fails if any of the three keys is missing.
py::object build_schedule(const py::object &smash_config) {
    py::object scale_factor = smash_config["scale_factor"];
    py::object fraction = smash_config["downsampling_fraction"];
    py::object stages = smash_config["stages"];
    return bound("get_ascendo_schedule")(py::arg("scale_factor") = scale_factor, py::arg("fraction") = fraction,
                                         py::arg("stages") = stages);
}

}  // namespace

PYBIND11_MODULE(ascendo, m) {
    // The frame names and `get_ascendo_schedule` are bound here, at import, because
    // `get_hyperparameters` and `build_schedule` look them up only when they run.
    resampler_frame::bind_frame_names(m);
    vk::bind_names(m, "velka_pro.algorithms.resampling.schedule", {"get_ascendo_schedule"});

    py::dict references;
    references["Jenga Paper"] = "https://arxiv.org/abs/2505.16864";

    vk::ClassBuilder cls = resampler_frame::resampler_class(
        m, "AscendoResampler",
        "Progressive-resolution sampling for flow-matching pipelines.\n\n"
        "Starts with a lower resolution for the initial inference steps and increases it to the target "
        "resolution during generation, in two or three stages.",
        "ascendo", references);
    // Attaches `get_hyperparameters` and `build_schedule` to the class, which is how the
    // hyperparameters and schedule above reach the algorithm.
    resampler_frame::def_methods(cls, module, kMethod, &get_hyperparameters, build_schedule,
                                 "Attach a progressive-resolution Resampler to the model and enable it.");
    // Registers the class under "resampler", the same group string the base class sets as
    // `algorithm_group`.
    vk::finish_algorithm(cls, "resampler");
}
