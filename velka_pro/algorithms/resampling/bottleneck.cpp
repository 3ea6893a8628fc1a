// BottleneckResampler: the resampler "bottleneck"; the first and last steps run at full resolution, the steps in
// between at a reduced one.
//
// The operations read the names the module binds at import (hyperparameter kinds, logger, factories) from the
// module when they run, as a Python module's functions read their globals.
#include "resampler_frame.hpp"

namespace {

// The import path given to VK_MODULE_GLOBALS; `bound()` and `module()` resolve names against it
// when they run.
constexpr const char *kModule = "velka_pro.algorithms.resampling.bottleneck";
// The display name of the method handed to def_methods.
constexpr const char *kMethod = "Bottleneck Sampling";

constexpr const char *kScaleFactorHelp =
    "Controls how much the spacial dimensions are scaled down in the bottleneck stage. Lower values yield faster "
    "inference but may compromise quality.";
constexpr const char *kFractionHelp =
    "Controls how much of the steps are assigned to the bottleneck stage. Higher values yield faster inference but "
    "may compromise quality.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    py::list out;
    // The bottleneck-stage size is `scale_factor` times the full size. The default 0.4 is lower
    // than ascendo's 0.5, because only the middle steps use it.
    out.append(bound("UniformFloatHyperparameter")("scale_factor", py::arg("lower") = 0.1, py::arg("upper") = 1.0,
                                                   py::arg("default_value") = 0.4,
                                                   py::arg("meta") = vk::meta(kScaleFactorHelp)));
    // The share of steps placed in the bottleneck: the default 0.5 asks for about half of them,
    // and the first and last steps stay at full resolution.
    out.append(bound("UniformFloatHyperparameter")("downsampling_fraction", py::arg("lower") = 0.0,
                                                   py::arg("upper") = 1.0, py::arg("default_value") = 0.5,
                                                   py::arg("meta") = vk::meta(kFractionHelp)));
    // The sampling-mode hyperparameter shared with the other resamplers. Unlike ascendo, there is
    // no `stages` choice here.
    out.append(resampler_frame::sampling_mode_param(module()));
    return std::move(out);
}

// Only two keys are read; the schedule function takes no stage count. Missing keys fail at the
// config lookup.
py::object build_schedule(const py::object &smash_config) {
    py::object scale_factor = smash_config["scale_factor"];
    py::object fraction = smash_config["downsampling_fraction"];
    return bound("get_bottleneck_sampling_schedule")(py::arg("scale_factor") = scale_factor,
                                                     py::arg("fraction") = fraction);
}

}  // namespace

PYBIND11_MODULE(bottleneck, m) {
    // Binds the frame names and the schedule factory at import, before any operation can look them
    // up.
    resampler_frame::bind_frame_names(m);
    vk::bind_names(m, "velka_pro.algorithms.resampling.schedule", {"get_bottleneck_sampling_schedule"});

    py::dict references;
    references["Bottleneck Sampling Paper"] = "https://arxiv.org/abs/2503.18940";

    vk::ClassBuilder cls = resampler_frame::resampler_class(
        m, "BottleneckResampler",
        "Bottleneck sampling for flow-matching pipelines.\n\n"
        "Performs the first and last inference steps at the target resolution and uses a lower "
        "resolution for the intermediate steps.",
        "bottleneck", references);
    // Wires `get_hyperparameters` and `build_schedule` into the class.
    resampler_frame::def_methods(cls, module, kMethod, &get_hyperparameters, build_schedule,
                                 "Attach a bottleneck-sampling Resampler to the model and enable it.");
    // Registers under the "resampler" group, matching the base class's `algorithm_group`.
    vk::finish_algorithm(cls, "resampler");
}
