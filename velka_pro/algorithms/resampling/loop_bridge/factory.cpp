// get_loop_bridge: the pipeline helper of a pipeline's family, by the pipeline's class name.
#include "velka_core.hpp"

#include <initializer_list>

namespace {

constexpr const char *kPackage = "velka_pro.algorithms.resampling.loop_bridge.";

struct Family {
    const char *pipeline;                     // pipeline class name
    const char *module;                       // helper module, under the package
    const char *helper;                       // helper class name
    std::initializer_list<const char *> modes;  // valid interpolation modes; the first is what "default" selects
};

// The image families resize 4-D latents, the video families 5-D ones (frames, height and width at once). Bilinear
// and trilinear keep the resized values within the range of their neighbours.
#define VK_IMAGE_MODES {"bilinear", "bicubic", "area", "nearest"}
#define VK_VIDEO_MODES {"trilinear", "area", "nearest"}
const Family kFamilies[] = {
    {"FluxPipeline", "flux", "FluxHelper", VK_IMAGE_MODES},
    {"FluxKontextPipeline", "editflow_driver", "FluxKontextHelper", VK_IMAGE_MODES},
    {"QwenImagePipeline", "qwen", "QwenHelper", VK_IMAGE_MODES},
    {"HiDreamImagePipeline", "hidream", "HiDreamHelper", VK_IMAGE_MODES},
    {"WanPipeline", "wan", "WanHelper", VK_VIDEO_MODES},
    {"WanImageToVideoPipeline", "stillmotion_driver", "WanI2VHelper", VK_VIDEO_MODES},
    {"HunyuanVideoPipeline", "hunyuan", "HunyuanHelper", VK_VIDEO_MODES},
};
#undef VK_IMAGE_MODES
#undef VK_VIDEO_MODES

py::list mode_list(const Family &family) {
    py::list out;
    for (const char *mode : family.modes) out.append(py::str(mode));
    return out;
}

py::object get_loop_bridge(py::object model, py::str mode) {
    py::object name = model.attr("__class__").attr("__name__");
    for (const Family &family : kFamilies) {
        if (!name.equal(py::str(family.pipeline))) continue;
        py::list valid = mode_list(family);
        py::object chosen = mode.equal(VK_STR("default")) ? py::object(valid[0]) : py::object(mode);
        // Imported on first use: the helpers are separate modules.
        py::object helper = py::module_::import((std::string(kPackage) + family.module).c_str()).attr(family.helper);
        return helper(model, chosen, valid);
    }
    std::string supported;
    for (const Family &family : kFamilies) supported += std::string(supported.empty() ? "" : ", ") + family.pipeline;
    throw py::value_error("Unsupported pipeline: " + py::cast<std::string>(py::str(name)) + ". Resampling supports " +
                          supported + ".");
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    m.doc() = "Factory of the pipeline helpers of resampling.";

    py::list names;
    for (const Family &family : kFamilies) names.append(py::str(family.pipeline));
    m.attr("SUPPORTED_PIPELINES") = py::tuple(names);

    vk::def_function(m, "get_loop_bridge", "(model, sampling_mode: str = 'default') -> PipelineHelper",
                     &get_loop_bridge,
                     "Create the pipeline helper for `model`, chosen by the name of its class.\n\n"
                     "`sampling_mode` is an interpolation mode the helper accepts, or \"default\" for the one chosen "
                     "for the pipeline. The image pipelines (FluxPipeline, FluxKontextPipeline, QwenImagePipeline, "
                     "HiDreamImagePipeline) resize 4-D latents: \"bilinear\" (default), \"bicubic\", \"area\", "
                     "\"nearest\". The video pipelines (WanPipeline, WanImageToVideoPipeline, HunyuanVideoPipeline) "
                     "resize 5-D latents: \"trilinear\" (default), \"area\", \"nearest\". Raises ValueError naming "
                     "the class of a pipeline without a helper, and for a mode the helper does not accept.");
}
