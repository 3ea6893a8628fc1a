// QwenHelper: the pipeline helper of the Qwen image text-to-image pipelines.
//
// The transformer takes packed tokens (batch, rows * columns, 4 * C), one token per 2 x 2 patch of the C-channel
// VAE latent, so one token stands for F x F pixels with F = 2 * vae_scale_factor (the helper's
// `spatial_scaling_factor`, 16 for the released model). The VAE latent has a frame axis of length 1, which the
// pipeline's `_unpack_latents` returns and `_pack_latents` accepts.
#include "flux_tokens.hpp"
#include "stage_grid.hpp"

namespace {

namespace sg = stage_grid;

// (rows, cols) of the token grid: int(int(size * s) // F) per axis; an empty grid is refused.
std::pair<py::object, py::object> token_grid(const py::object &self, double s) {
    // Worked example with h=1000, s=0.3 and factor 16: 300.0 becomes int 300, 300 // 16 gives 18,
    // so there are 18 rows. With h=64 and s=0.2: 12.8 becomes 12, 12 // 16 gives 0, so there are 0
    // rows and `require_cells` raises ValueError.
    py::object factor = self.attr(VK_STR("spatial_scaling_factor"));
    py::object rows = sg::to_int(vk::floor_divide(sg::to_int(py::object(self.attr(VK_STR("h"))) * py::float_(s)), factor));
    py::object cols = sg::to_int(vk::floor_divide(sg::to_int(py::object(self.attr(VK_STR("w"))) * py::float_(s)), factor));
    // The least pixel side reported is the factor itself, since one token needs `factor` pixels
    // per side.
    sg::require_cells(self, s, sg::request_text(self, false), {{"rows", rows}, {"columns", cols}}, "tokens", factor);
    return {rows, cols};
}

py::tuple get_latent_shape(py::object self, double scale_factor) {
    auto [rows, cols] = token_grid(self, scale_factor);
    return py::make_tuple(rows, cols);
}

// Rounds the stage's pixel size down to a multiple of the factor. For example, h=1000, s=0.3 and
// factor 16 give 18 rows, which is 288 px. The token grid is recomputed here rather than read from
// `_get_latent_shape`.
py::tuple get_image_shape(py::object self, double s) {
    auto [rows, cols] = token_grid(self, s);
    py::object factor = self.attr(VK_STR("spatial_scaling_factor"));
    return py::make_tuple(sg::to_int(factor * rows), sg::to_int(factor * cols));
}

// Size comes through `_get_image_shape` on `self`, so an override applies and an empty stage
// raises before `pipe` is touched.
void generate_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    auto [height, width] = sg::pair_of(self.attr("_get_image_shape")(py::float_(s)));
    // `sg::item` raises the dict's own KeyError when `encoder_hidden_states` or `hidden_states` is
    // missing.
    py::object prompt_embeds = sg::item(kwargs, "encoder_hidden_states");
    // One latent per generated image: the batch of the latent the pipeline passed.
    py::object batch = sg::dim(sg::item(kwargs, "hidden_states"), 0);
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object channels = flux_tokens::latent_channels(pipe);
    self.attr(VK_STR("latent")) =
        pipe.attr("prepare_latents")(batch, channels, height, width, prompt_embeds.attr("dtype"),
                                     pipe.attr("_execution_device"), generator, py::none());
}

// The pipeline's `img_shapes` for a grid: one [(1, rows, cols)] per entry of the list it passed (the pipeline
// passes one per prompt), at least one.
py::list image_shapes(const py::dict &kwargs, const py::object &rows, const py::object &cols) {
    // Only an exact, non-empty list sets the count. An absent key, a tuple, a list subclass or an
    // empty list gives one entry. For example, a passed list of 2 entries with a 32 x 32 grid
    // gives [[(1, 32, 32)], [(1, 32, 32)]].
    py::handle passed = vk::kw_get(kwargs, "img_shapes");
    Py_ssize_t entries = 1;
    if (passed && PyList_CheckExact(passed.ptr()) && PyList_GET_SIZE(passed.ptr()) > 0)
        entries = PyList_GET_SIZE(passed.ptr());
    py::list out;
    for (Py_ssize_t i = 0; i < entries; ++i) {
        py::list entry;
        entry.append(py::make_tuple(1, rows, cols));
        out.append(entry);
    }
    return out;
}

py::object overwrite_kwargs(py::object self, py::object step, double s, py::object kwargs) {
    // The step index is checked before anything is read or written.
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    // Shapes, `img_shapes` and the timestep are all computed before the first write to `kw`, so a
    // too-small stage or an out-of-range step raises with `kw` unchanged.
    auto [rows, cols] = sg::pair_of(self.attr("_get_latent_shape")(py::float_(s)));
    py::list shapes = image_shapes(kw, rows, cols);
    // The timestep uses the incoming `hidden_states`, read before step 0 replaces it with the
    // stored latent.
    py::object timestep = flux_tokens::step_timestep(self, step, incoming);
    // Later steps keep the `hidden_states` the caller passed.
    if (i == 0) kw[VK_STR("hidden_states")] = self.attr(VK_STR("latent"));
    kw["img_shapes"] = shapes;
    kw[VK_STR("timestep")] = timestep;
    return std::move(kw);
}

// Unpacking needs the current stage's pixel size; resizing targets the next stage's grid. Example
// with h=w=1024, F=16, s=0.5 and s_next=1.0: unpack at 512 x 512, resize to 128 x 128 latent
// positions, then pack into 64 x 64 tokens.
py::object scale(py::object self, py::object latent, double s, double s_next) {
    auto [height, width] = sg::pair_of(self.attr("_get_image_shape")(py::float_(s)));
    auto [rows, cols] = sg::pair_of(self.attr("_get_latent_shape")(py::float_(s_next)));
    py::object pipe = self.attr(VK_STR("pipe"));
    // The batch size is taken from the packed latent before unpacking; the channel count is taken
    // from the resized tensor.
    py::object bs = sg::dim(latent, 0);
    py::object unpacked = pipe.attr("_unpack_latents")(latent, height, width, pipe.attr("vae_scale_factor"));
    const py::object &two = VK_ONCE(py::int_(2));
    // Two latent positions per token along each axis, matching the 2 x 2 patches of packing.
    py::object size_h = two * rows, size_w = two * cols;
    // `squeeze(2)` drops the length-1 frame axis so `interpolate` sees a 4-D tensor, and
    // `unsqueeze(2)` restores it for `_pack_latents`.
    py::object resized = sg::resize(unpacked.attr("squeeze")(2), py::make_tuple(size_h, size_w),
                                    self.attr(VK_STR("sampling_mode")), false);
    return pipe.attr("_pack_latents")(resized.attr("unsqueeze")(2), bs, sg::dim(resized, 1), size_h, size_w);
}

}  // namespace

PYBIND11_MODULE(qwen, m) {
    m.doc() = "Pipeline helper of the Qwen image text-to-image pipelines.";

    vk::ClassBuilder(m, "QwenHelper", VK_IMPORT(sg::kLoopBridge, "PipelineHelper"),
                     sg::class_doc("Helper for Qwen pipeline.\n\nOne packed token stands for 2 * "
                                   "`pipe.vae_scale_factor` pixels a side.",
                                   "QwenImagePipeline")
                         .c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", sg::kInitSignature, &flux_tokens::init_base, "Initialize the helper.")
        .def("generate_first_latent", sg::kFirstLatentSignature, &generate_first_latent,
             sg::first_latent_doc("The packed latent is drawn by the pipeline's `prepare_latents` for the stage's "
                                  "pixel size, one per image of the batch the transformer receives, in the dtype "
                                  "of `encoder_hidden_states`.")
                 .c_str())
        .def("overwrite_kwargs", sg::kOverwriteKwargsSignature, &overwrite_kwargs,
             sg::overwrite_kwargs_doc(
                 "At step 0 `hidden_states` becomes the first latent; at every step `img_shapes` describes the token "
                 "grid of `scale_factor` and `timestep` is the scheduler's current timestep divided by 1000.")
                 .c_str())
        .def("scale", sg::kScaleSignature, &scale,
             sg::scale_doc("The packed latent is unpacked, interpolated to the token grid of `scale_factor_next` "
                           "in `sampling_mode` and packed again.")
                 .c_str())
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None",
             &flux_tokens::change_scheduler_timesteps,
             sg::timesteps_doc("Only a FlowMatchEulerDiscreteScheduler is changed: its timesteps cover the whole "
                               "generation, shifted (`mu`) for the token count of the stage.")
                 .c_str())
        .def("_get_image_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_shape,
             sg::shape_doc("Compute the image shape for a given scale factor.", "tuple of int",
                           "The stage's pixel height and width: the token grid times `spatial_scaling_factor`.")
                 .c_str())
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_latent_shape,
             sg::shape_doc("Compute the latent shape for a given scale factor.", "tuple of int",
                           "Token rows and columns: int(int(size * scale_factor) // spatial_scaling_factor). "
                           "Raises ValueError for a grid with an empty side.")
                 .c_str())
        .def("_calculate_shift", "(self, seq_len: int) -> float", &flux_tokens::calculate_shift,
             flux_tokens::calculate_shift_doc("The number of image tokens.").c_str())
        .finish();
}
