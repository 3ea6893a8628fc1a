// FluxHelper: the pipeline helper of the FLUX text-to-image pipelines.
//
// Packed tokens as flux_tokens.hpp describes; position ids hold one row (0, grid row, grid column) per token, as
// the pipeline builds them.
#include "flux_tokens.hpp"

namespace {

using namespace flux_tokens;

// The full-resolution pixel size along one axis: the call's value, or the pipeline's default when the call gave
// none (FluxPipeline falls back the same way).
py::object full_size(const py::object &self, const char *name) {
    // `vk::size_unset` decides whether the call gave a size. If not, the default is
    // `default_sample_size * vae_scale_factor`; for example, 128 and 8 give 1024 pixels. The
    // result stays a Python object.
    py::object value = self.attr(name);
    if (!vk::size_unset(value)) return value;
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object sample_size = pipe.attr("default_sample_size");
    return sample_size * py::object(pipe.attr(VK_STR("vae_scale_factor")));
}

// `grid` turns each pixel size into `int(size * s) // F` cells. For example, 1024 pixels at s =
// 0.5 with F = 16 give 512 // 16 = 32 rows.
std::pair<long long, long long> latent_shape(const py::object &self, double s) {
    return grid(self, full_size(self, "h"), full_size(self, "w"), s);
}

// `overwrite_kwargs` and `scale` reach this through `self._get_latent_shape`, so a subclass
// override changes both.
py::tuple get_latent_shape(py::object self, double scale_factor) {
    const auto [rows, cols] = latent_shape(self, scale_factor);
    return py::make_tuple(rows, cols);
}

// Builds the stage-s latent at the pixel size from `_get_image_shape`, so the first step already
// runs at the reduced resolution.
void generate_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
    py::object prompt_embeds = kwargs[VK_STR("encoder_hidden_states")];
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object channels = latent_channels(pipe);
    // One latent per generated image: the prompt embeddings carry the pipeline's batch (prompts x images each).
    py::object batch = prompt_embeds.attr(VK_STR("shape"))[py::int_(0)];
    // The trailing None leaves the latents argument empty, so the pipeline draws fresh noise from
    // `generator` at this size.
    py::object result = pipe.attr("prepare_latents")(batch, channels, height, width, prompt_embeds.attr("dtype"),
                                                     pipe.attr("_execution_device"), generator, py::none());
    // Only the packed latent is kept. The ids returned with it are dropped, because
    // `overwrite_kwargs` rebuilds ids at every step.
    self.attr(VK_STR("latent")) = vk::unpack(result, 2)[0];
}

// `kwargs` must be a dict. Only step 0 swaps in the stored first latent; later steps keep the
// `hidden_states` they receive.
py::object overwrite_kwargs(py::object self, py::object step, double s, py::object kwargs) {
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    // Ids as the pipeline builds them: first column 0, in the dtype of the ids it passed.
    py::object dtype = ids_dtype(kw);
    // Ids are rebuilt at every step for the grid of s, so their row count matches the token count
    // after each `scale`. For example, 32 x 32 tokens get 1024 rows.
    py::object ids = self.attr("_make_image_ids")(rows, cols, py::arg("bs") = 0,
                                                  py::arg("device") = incoming.attr("device"),
                                                  py::arg("dtype") = dtype);
    // The timestep is recomputed for the step, using the device and dtype of the incoming tokens.
    py::object timestep = step_timestep(self, step, incoming);
    if (i == 0) kw[VK_STR("hidden_states")] = self.attr(VK_STR("latent"));
    kw[VK_STR("img_ids")] = ids;
    kw[VK_STR("timestep")] = timestep;
    return std::move(kw);
}

// Resizes from the pixel size at s to the token grid at `s_next`. For example, with 1024 pixels, F
// = 16, s = 0.5 and `s_next` = 1.0, 512 x 512 pixels (32 x 32 tokens) become 64 x 64 tokens.
py::object scale(py::object self, py::object latent, double s, double s_next) {
    const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s_next)));
    return resize_tokens(self, latent, py::int_(height), py::int_(width), rows, cols, false);
}

}  // namespace

// The `__init__` binding is `init_base` itself: text-to-image needs no reference-image state, so
// `reset` is inherited unchanged.
PYBIND11_MODULE(flux, m) {
    m.doc() = "Pipeline helper of the FLUX text-to-image pipelines.";

    vk::ClassBuilder(m, "FluxHelper", VK_IMPORT(kLoopBridge, "PipelineHelper"),
                     class_doc("Scaling helper for FluxPipeline.", "FluxPipeline").c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", kInitSignature, &init_base, kInitDoc)
        .def("generate_first_latent", kFirstLatentSignature, &generate_first_latent,
             first_latent_doc("Generate the latent for the first diffusion step.\n\n"
                              "The latent is generated for the resolution implied by `scale_factor`, one per image of "
                              "the pipeline's batch, and kept in `latent` for the following steps.",
                              "`encoder_hidden_states` is read.")
                 .c_str())
        .def("overwrite_kwargs", kOverwriteKwargsSignature, &overwrite_kwargs,
             overwrite_kwargs_doc(
                 "Adapt the keyword arguments passed to the backbone for a given step.\n\n"
                 "At step 0 `hidden_states` becomes the first latent; at every step `img_ids` is built for the token "
                 "grid of `scale_factor` and `timestep` is taken from the scheduler's current timesteps.")
                 .c_str())
        .def("scale", kScaleSignature, &scale,
             scale_doc("Resample the latent from one resolution to another.",
                       "A packed latent at the resolution of `scale_factor`.",
                       "The packed latent at the resolution of `scale_factor_next`.")
                 .c_str())
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None", &change_scheduler_timesteps,
             "Recompute scheduler timesteps for the resolution implied by ``scale_factor``.\n\n"
             "Only a FlowMatchEulerDiscreteScheduler is changed: its timesteps cover the whole generation, shifted "
             "for the token count of the stage.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the stage.\n\n"
             "Returns\n"
             "-------\n"
             "None")
        .def("_get_image_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_shape,
             "Compute the unpacked image shape for a given scale factor.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the stage.\n\n"
             "Returns\n"
             "-------\n"
             "tuple of int\n"
             "    The stage's pixel height and width, multiples of `spatial_scaling_factor`.")
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_latent_shape,
             "Compute the packed latent grid shape for a given scale factor.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the stage.\n\n"
             "Returns\n"
             "-------\n"
             "tuple of int\n"
             "    Token rows and columns: int(size * scale_factor) // spatial_scaling_factor per axis.")
        .def("_calculate_shift", "(self, seq_len: int) -> float", &calculate_shift,
             calculate_shift_doc("The number of image tokens.").c_str())
        .def_staticmethod("_make_image_ids", kMakeImageIdsSignature, &make_image_ids,
                          make_image_ids_doc("The value of the first channel.", "batch").c_str())
        .finish();
}
