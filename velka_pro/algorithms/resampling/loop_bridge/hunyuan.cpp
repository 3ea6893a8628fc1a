// HunyuanHelper: the pipeline helper of the HunyuanVideo text-to-video pipelines.
//
// Video latents are (batch, channels, frames, height, width) tensors; every stage keeps the request's latent
// frames and resizes height and width. Reduced stages run with the scheduler's configured shift, full-resolution
// stages with that shift plus 2.
#include "stage_grid.hpp"

namespace {

namespace sg = stage_grid;

void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    // Setup goes entirely through stage_grid's init_video; the factors and shift it reads, and the
    // ValueErrors it raises, are those listed in the __init__ doc below.
    sg::init_video(self, pipe, sampling_mode, valid_sampling_modes, "HunyuanHelper");
}

py::object overwrite_kwargs(py::object self, py::object step, double, py::object kwargs) {
    // Only step 0 replaces hidden_states, with the helper's stored first latent; later steps pass
    // the pipeline's own hidden_states back through.
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object latent = i == 0 ? py::object(self.attr(VK_STR("latent"))) : py::object(kw[VK_STR("hidden_states")]);
    // As the pipeline passes it: the scheduler's timestep, one per video, in the dtype of the latent.
    py::object timestep = sg::step_timestep(self, step, sg::dim(latent, 0));
    // Cast before the step-0 latent is moved to the transformer's dtype, so at step 0 the timestep
    // takes the first latent's own dtype, float32 by the first-latent doc, not the transformer's.
    if (timestep) timestep = timestep.attr("to")(latent.attr("dtype"));
    // Only the stored first latent is cast to the transformer's dtype; hidden_states passed at
    // later steps go through uncast.
    if (i == 0) latent = latent.attr("to")(self.attr(VK_STR("pipe")).attr("transformer").attr("dtype"));
    kw[VK_STR("hidden_states")] = latent;
    // Written under the singular key `timestep`, unlike the HiDream helper's `timesteps`.
    if (timestep) kw[VK_STR("timestep")] = timestep;
    return std::move(kw);
}

}  // namespace

PYBIND11_MODULE(hunyuan, m) {
    m.doc() = "Pipeline helper of the HunyuanVideo text-to-video pipelines.";

    // Besides __init__ and overwrite_kwargs, every method comes from stage_grid's shared video
    // code: drawing the first latent, resizing frames, height and width together, setting the
    // shifted timesteps and the latent and video shape arithmetic.
    vk::ClassBuilder(m, "HunyuanHelper", VK_IMPORT(sg::kLoopBridge, "PipelineHelper"),
                     sg::class_doc("Pipeline helper for the Hunyuan pipeline.", "HunyuanVideoPipeline").c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", sg::kInitSignature, &init,
             "Initialize the helper.\n\n"
             "The spatial and temporal factors are the pipeline's `vae_scale_factor_spatial` and "
             "`vae_scale_factor_temporal`; `shift` is the scheduler configuration's. Raises ValueError for a "
             "scheduler without `set_shift` or a usable `shift`, and for one that shifts dynamically.")
        .def("generate_first_latent", sg::kFirstLatentSignature, &sg::video_first_latent,
             sg::first_latent_doc("The float32 video latent is drawn by the pipeline's `prepare_latents` for the "
                                  "stage's video shape, one per video of the batch the transformer receives.")
                 .c_str())
        .def("overwrite_kwargs", sg::kOverwriteKwargsSignature, &overwrite_kwargs,
             sg::overwrite_kwargs_doc("At step 0 `hidden_states` becomes the first latent in the transformer's "
                                      "dtype; at every step `timestep` is the scheduler's current timestep, one per "
                                      "video, in the dtype of the latent (left as passed when the scheduler has no "
                                      "timesteps).")
                 .c_str())
        .def("scale", sg::kScaleSignature, &sg::video_scale,
             sg::scale_doc("Interpolates frames, height and width together to the latent grid of "
                           "`scale_factor_next` in `sampling_mode`.")
                 .c_str())
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None", &sg::change_scheduler_timesteps,
             sg::timesteps_doc("A reduced stage (scale factor below 1) runs with the configured `shift`, a "
                               "full-resolution stage with `shift` + 2; the timesteps cover the whole generation. "
                               "Everything is checked before the scheduler changes.")
                 .c_str())
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int, int]", &sg::video_latent_shape<false>,
             sg::shape_doc("Compute the latent shape for a given scale factor.", "tuple of int",
                           "Latent frames (f - 1) // 4 + 1, height and width 2 * ((size * scale_factor) // 16) with "
                           "the factors 4 and 8. Raises ValueError for a grid with an empty axis.")
                 .c_str())
        .def("_get_video_shape", "(self, scale_factor: float) -> Tuple[int, int, int]", &sg::video_shape<false>,
             sg::shape_doc("Compute the video shape for a given scale factor.", "tuple of int",
                           "Frames (F - 1) * 4 + 1, pixel height and width whose latent is "
                           "`_get_latent_shape(scale_factor)`.")
                 .c_str())
        .finish();
}
