// HiDreamHelper: the pipeline helper of the HiDream image pipelines.
//
// Latents are plain (batch, channels, height, width) tensors at 1/8 of the pixel size (`vae_scale_factor`); the
// transformer cuts them into 2 x 2 patches, so every stage grid is even. The pipeline rescales each request to
// the area of its default size and runs the transformer on a doubled batch under classifier-free guidance.
#include "stage_grid.hpp"

#include <cmath>

namespace {

namespace sg = stage_grid;

// Unlike the packed-token helpers, the spatial factor is `vae_scale_factor` itself, so one latent
// cell stands for factor pixels a side; the transformer's 2 x 2 patching appears instead as the
// even rounding in latent_grid.
void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    py::object factor = pipe.attr(VK_STR("vae_scale_factor"));
    VK_IMPORT(sg::kLoopBridge, "PipelineHelper")
        .attr("__init__")(self, pipe, sampling_mode, valid_sampling_modes, py::arg("spatial_scaling_factor") = factor);
    // Starts as None so the attribute exists before generate_first_latent fills it;
    // overwrite_kwargs reads it at step 0, and reset clears it again for each call.
    self.attr("latent_model_input") = py::none();
}

// The size the pipeline generates for a requested (height, width): a missing side falls back to the default
// size, then both are scaled to the default's area and rounded down to multiples of 2 * vae_scale_factor, as
// HiDreamImagePipeline does. The request is kept when the pipeline has no default size.
std::pair<py::object, py::object> generated_size(const py::object &pipe, py::object height, py::object width) {
    py::object sample = vk::getattr_or_null(pipe, "default_sample_size");
    py::object factor = vk::getattr_or_null(pipe, "vae_scale_factor");
    // A missing or None default size or factor leaves the request exactly as given, so h and w
    // then hold whatever the caller passed, None included.
    if (!sample || !factor || sample.is_none() || factor.is_none()) return {height, width};
    py::object side = sample * factor;
    // An unset side takes the default side, sample * factor pixels; a default of 128 with factor 8
    // gives 1024.
    if (vk::size_unset(height)) height = side;
    if (vk::size_unset(width)) width = side;
    py::object division = factor * VK_ONCE(py::int_(2));
    // The ratio scales the request to the default's area while keeping its aspect. Example with
    // side 1024, height 768, width 1024: ratio = sqrt(1048576 / 786432) ≈ 1.1547, width becomes
    // 1182.4 // 16 * 16 = 1168 and height 886.8 // 16 * 16 = 880. A zero side makes this true
    // division raise ZeroDivisionError.
    py::object ratio = VK_IMPORT("math", "sqrt")(side * side / (width * height));
    // Rounding down to multiples of 2 * factor keeps the latent sides even for the 2 x 2 patches;
    // to_int turns the floor-divided float back into an integer size.
    py::object new_width = sg::to_int(vk::floor_divide(width * ratio, division) * division);
    py::object new_height = sg::to_int(vk::floor_divide(height * ratio, division) * division);
    return {new_height, new_width};
}

// The generated size comes from the call's keyword arguments before the base reset runs; h and w
// are assigned after it, so if the base reset stores its own h and w, these values replace them.
// Keys absent from kwargs are passed on as None.
void reset(py::object self, py::tuple args, py::dict kwargs) {
    py::handle height = vk::kw_get(kwargs, "height");
    py::handle width = vk::kw_get(kwargs, "width");
    auto [h, w] = generated_size(self.attr(VK_STR("pipe")), height ? py::reinterpret_borrow<py::object>(height)
                                                                    : py::object(py::none()),
                                 width ? py::reinterpret_borrow<py::object>(width) : py::object(py::none()));
    VK_IMPORT(sg::kLoopBridge, "PipelineHelper").attr("reset")(self, *args, **kwargs);
    self.attr(VK_STR("h")) = h;
    self.attr(VK_STR("w")) = w;
    // Clearing it keeps a latent_model_input left from an earlier call from reaching step 0 of
    // this one.
    self.attr("latent_model_input") = py::none();
}

// (height, width) of the stage's latent grid: 2 * (int(size * s) // (2 * factor)) per axis.
std::pair<py::object, py::object> latent_grid(const py::object &self, double s) {
    py::object factor = self.attr(VK_STR("spatial_scaling_factor"));
    // Per axis 2 * (int(size * s) // (2 * factor)): with h = 1024, s = 0.5 and factor 8, int(512)
    // // 16 = 32, giving 64 latent rows.
    py::object height = sg::latent_side(self.attr(VK_STR("h")), s, factor, true);
    py::object width = sg::latent_side(self.attr(VK_STR("w")), s, factor, true);
    // Checked before returning, so a grid with an empty side raises ValueError here, and that
    // reaches every caller of _get_latent_shape and _get_image_shape.
    sg::require_cells(self, s, sg::request_text(self, false), {{"height", height}, {"width", width}}, "cells",
                      factor * VK_ONCE(py::int_(2)));
    return {height, width};
}

py::tuple get_latent_shape(py::object self, double scale_factor) {
    auto [height, width] = latent_grid(self, scale_factor);
    return py::make_tuple(height, width);
}

py::tuple get_image_shape(py::object self, double scale_factor) {
    auto [height, width] = latent_grid(self, scale_factor);
    py::object factor = self.attr(VK_STR("spatial_scaling_factor"));
    // Pixel sizes are the latent grid times factor, so they can fall below int(size * s): a
    // request of 1000 at s = 1 gives 2 * (1000 // 16) * 8 = 992.
    return py::make_tuple(sg::to_int(factor * height), sg::to_int(factor * width));
}

// mu on the line through (base_image_seq_len, base_shift) and (max_image_seq_len, max_shift), taken at a quarter
// of the latent cells (one per 2 x 2 patch), not clamped.
py::object calculate_shift(py::object self, long long seq_len) {
    // The transformer sees one token per 2 x 2 patch, so only a quarter of the cells count. With
    // the fallback configuration a 128 x 128 grid has 16384 cells, 4096 patches, and mu = 0.5 +
    // (0.65 / 3840) * (4096 - 256) = 1.15.
    py::object patches = vk::floor_divide(py::int_(seq_len), VK_ONCE(py::int_(4)));
    // Each entry missing from the scheduler's config falls back to the default given beside it.
    py::object get = self.attr(VK_STR("scheduler")).attr("config").attr("get");
    py::object base_seq_len = get("base_image_seq_len", 256);
    py::object max_seq_len = get("max_image_seq_len", 4096);
    py::object base_shift = get("base_shift", 0.5);
    py::object max_shift = get("max_shift", 1.15);
    py::object m = (max_shift - base_shift) / (max_seq_len - base_seq_len);
    return base_shift + m * (patches - base_seq_len);
}

void change_scheduler_timesteps(py::object self, double s) {
    // The latent shape is worked out first, so an empty grid raises before either scheduler branch
    // changes anything.
    auto [height, width] = sg::pair_of(self.attr("_get_latent_shape")(py::float_(s)));
    py::object scheduler = self.attr(VK_STR("scheduler"));
    py::object pipe = self.attr(VK_STR("pipe"));
    // An int of the helper's own, checked before numpy sees it (numpy would walk any sequence-like object).
    py::int_ num_steps(vk::attr_int(self, "num_steps"));
    // A UniPCMultistepScheduler gets only the step count and device, with no sigmas or shift.
    if (py::isinstance(scheduler, VK_IMPORT("diffusers", "UniPCMultistepScheduler"))) {
        py::object device = pipe.attr("_execution_device");
        scheduler.attr("set_timesteps")(num_steps, py::arg("device") = device);
        return;
    }
    if (!py::isinstance(scheduler, VK_IMPORT("diffusers", "FlowMatchEulerDiscreteScheduler"))) return;
    // Sigmas fall evenly from 1 to 1 / num_steps over the whole generation, e.g. 4 steps give 1,
    // 0.75, 0.5, 0.25; a num_steps of 0 raises ZeroDivisionError here.
    py::object sigmas = VK_IMPORT("numpy", "linspace")(1.0, py::float_(1.0) / num_steps, num_steps);
    // Passes the full cell count; _calculate_shift takes the quarter itself.
    py::object mu = self.attr("_calculate_shift")(height * width);
    py::object device = pipe.attr("_execution_device");
    scheduler.attr("set_timesteps")(num_steps, py::arg("device") = device, py::arg("sigmas") = sigmas,
                                    py::arg("mu") = mu);
}

void generate_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    auto [height, width] = sg::pair_of(self.attr("_get_image_shape")(py::float_(s)));
    py::object pooled = sg::item(kwargs, "pooled_embeds");
    py::object batch = sg::dim(sg::item(kwargs, "hidden_states"), 0);
    py::object pipe = self.attr(VK_STR("pipe"));
    // Under guidance the transformer's batch holds every image twice (unconditional, then conditional).
    const bool guided = vk::truthy(pipe.attr("do_classifier_free_guidance"));
    // Halved because the transformer's batch holds each image twice; 4 hidden states mean 2
    // latents to draw.
    if (guided) batch = vk::floor_divide(batch, VK_ONCE(py::int_(2)));
    py::object latent =
        pipe.attr("prepare_latents")(batch, sg::transformer_channels(pipe), height, width, pooled.attr("dtype"),
                                     pipe.attr("_execution_device"), generator, py::none());
    // Concatenated along the first dimension, so `latent` keeps one entry per image while
    // `latent_model_input` matches the transformer's doubled batch.
    py::object input = guided ? VK_IMPORT("torch", "cat")(py::make_tuple(latent, latent)) : latent;
    self.attr(VK_STR("latent")) = latent;
    self.attr("latent_model_input") = input;
}

py::object overwrite_kwargs(py::object self, py::object step, double, py::object kwargs) {
    // Only step 0 swaps in the first latent; later steps keep the hidden_states the pipeline
    // passed.
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    // Read at every step, so kwargs without hidden_states raise KeyError even at step 0.
    py::object x = kw[VK_STR("hidden_states")];
    if (i == 0) x = self.attr("latent_model_input");
    // Expanded to the first dimension of x, so under guidance the timestep covers the doubled
    // batch, in the dtype of x.
    py::object timestep =
        sg::timestep_at(self.attr(VK_STR("timesteps")), step).attr("expand")(sg::dim(x, 0)).attr("to")(x.attr("dtype"));
    if (i == 0) kw[VK_STR("hidden_states")] = x;
    kw["timesteps"] = timestep;
    return std::move(kw);
}

// The current scale factor is unused: only the grid of s_next sets the output size, whatever size
// the incoming latent has.
py::object scale(py::object self, py::object latent, double, double s_next) {
    auto [height, width] = sg::pair_of(self.attr("_get_latent_shape")(py::float_(s_next)));
    return sg::resize(latent, py::make_tuple(height, width), self.attr(VK_STR("sampling_mode")), false);
}

}  // namespace

PYBIND11_MODULE(hidream, m) {
    m.doc() = "Pipeline helper of the HiDream image pipelines.";

    // HiDreamHelper subclasses PipelineHelper; each def installs the function above under that
    // method name with its signature string and a doc built by the shared stage_grid builders.
    vk::ClassBuilder(m, "HiDreamHelper", VK_IMPORT(sg::kLoopBridge, "PipelineHelper"),
                     sg::class_doc("Helper for HiDreamImagePipeline.", "HiDreamImagePipeline").c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", sg::kInitSignature, &init,
             "Initialize the helper; one latent cell stands for `pipe.vae_scale_factor` pixels a side.")
        .def("generate_first_latent", sg::kFirstLatentSignature, &generate_first_latent,
             sg::first_latent_doc(
                 "The latent is drawn by the pipeline's `prepare_latents` for the stage's pixel size, one per image "
                 "(the transformer's batch, halved under classifier-free guidance), in the dtype of "
                 "`pooled_embeds`; `latent_model_input` holds it twice under guidance, else once.")
                 .c_str())
        .def("overwrite_kwargs", sg::kOverwriteKwargsSignature, &overwrite_kwargs,
             sg::overwrite_kwargs_doc("At step 0 `hidden_states` becomes `latent_model_input`; at every step "
                                      "`timesteps` is the scheduler's current timestep, one per batch item.")
                 .c_str())
        .def("scale", sg::kScaleSignature, &scale,
             sg::scale_doc("Interpolates to the latent grid of `scale_factor_next` in `sampling_mode`.").c_str())
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None", &change_scheduler_timesteps,
             sg::timesteps_doc(
                 "A UniPCMultistepScheduler gets the step count only; a FlowMatchEulerDiscreteScheduler gets sigmas "
                 "over the whole generation and the shift `mu` of the stage's grid; other schedulers stay as they "
                 "are.")
                 .c_str())
        .def("reset", "(self, *args, **kwargs) -> None", &reset,
             (std::string("Reset the helper for a new pipeline call.\n\n"
                          "`h` and `w` become the size the pipeline generates for the call: its default for a "
                          "missing side, scaled to the default's area and rounded down to multiples of 2 * "
                          "`vae_scale_factor`, as HiDreamImagePipeline does. `latent_model_input` is cleared.\n\n") +
              sg::params_doc({{"*args, **kwargs", "The arguments of the pipeline call."}}))
                 .c_str())
        .def("_get_image_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_shape,
             sg::shape_doc("Compute the image shape for a given scale factor.", "tuple of int",
                           "The stage's pixel height and width: the latent grid times `spatial_scaling_factor`.")
                 .c_str())
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_latent_shape,
             sg::shape_doc("Compute the latent shape for a given scale factor.", "tuple of int",
                           "Latent height and width: 2 * (int(size * scale_factor) // (2 * spatial_scaling_factor)). "
                           "Raises ValueError for a grid with an empty side.")
                 .c_str())
        .def("_calculate_shift", "(self, seq_len: int) -> float", &calculate_shift,
             ("Compute the scheduler shift parameter from a sequence length.\n\n" +
              sg::params_doc({{"seq_len : int", "The number of latent cells; a quarter of them (patches) counts."}}) +
              sg::returns_doc("float", "The shift `mu`, on the line through (base_image_seq_len, base_shift) and "
                                       "(max_image_seq_len, max_shift) of the scheduler's configuration."))
                 .c_str())
        .finish();
}
