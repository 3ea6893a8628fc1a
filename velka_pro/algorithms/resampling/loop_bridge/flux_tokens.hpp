// Packed-token code shared by the FLUX pipeline helpers.
//
// The transformer takes its latent as packed tokens (batch, rows * columns, 4 * C), one token per 2 x 2 patch of
// the C-channel VAE latent, so one token stands for F x F pixels with F = 2 * vae_scale_factor (the helper's
// `spatial_scaling_factor`); position ids hold one row (kind, grid row, grid column) per token.
#pragma once

#include "velka_core.hpp"

#include <string>
#include <utility>
#include <vector>

namespace flux_tokens {

constexpr const char *kLoopBridge = "velka_pro.algorithms.resampling.loop_bridge.loop_bridge";

// Python's `int(value * s)`: the product in the value's own arithmetic, truncated toward zero.
inline long long truncated_product(py::handle value, double s) {
    py::object product = py::reinterpret_borrow<py::object>(value) * py::float_(s);
    return vk::arg_index(py::int_(product), "size");
}

// int(height * s) // F and int(width * s) // F: the token grid of pixel sizes scaled by `s`.
inline std::pair<long long, long long> grid(const py::object &self, py::handle height, py::handle width, double s) {
    const double factor = vk::arg_float(self.attr(VK_STR("spatial_scaling_factor")), "spatial_scaling_factor");
    const long long h = truncated_product(height, s);
    const long long w = truncated_product(width, s);
    return {static_cast<long long>(vk::floordiv(static_cast<double>(h), factor)),
            static_cast<long long>(vk::floordiv(static_cast<double>(w), factor))};
}

inline std::pair<long long, long long> unpack_pair(py::handle pair) {
    const auto [first, second] = vk::unpack<2>(pair);
    return {vk::arg_index(first, "size"), vk::arg_index(second, "size")};
}

// PipelineHelper's initialisation with F = 2 * `pipe.vae_scale_factor`.
inline void init_base(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    py::object vae_scale_factor = pipe.attr(VK_STR("vae_scale_factor"));
    py::object factor = vae_scale_factor * py::object(py::int_(2));
    VK_IMPORT(kLoopBridge, "PipelineHelper")
        .attr("__init__")(self, pipe, sampling_mode, valid_sampling_modes, py::arg("spatial_scaling_factor") = factor);
}

// `_get_image_shape`: the stage's token grid times F.
inline py::tuple get_image_shape(py::object self, double s) {
    const double factor = vk::arg_float(self.attr(VK_STR("spatial_scaling_factor")), "spatial_scaling_factor");
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    return py::make_tuple(static_cast<long long>(rows * factor), static_cast<long long>(cols * factor));
}

// `_calculate_shift`: mu on the line through the scheduler configuration's (base_image_seq_len, base_shift) and
// (max_image_seq_len, max_shift), not clamped.
inline py::object calculate_shift(py::object self, long long seq_len) {
    py::object get = self.attr(VK_STR("scheduler")).attr("config").attr("get");
    py::object base_seq_len = get("base_image_seq_len", 256);
    py::object max_seq_len = get("max_image_seq_len", 4096);
    py::object base_shift = get("base_shift", 0.5);
    py::object max_shift = get("max_shift", 1.15);
    py::object m = (max_shift - base_shift) / (max_seq_len - base_seq_len);
    return base_shift + m * (py::int_(seq_len) - base_seq_len);
}

// `change_scheduler_timesteps`: a FlowMatchEulerDiscreteScheduler gets timesteps over the whole generation,
// shifted for the token count of the stage; other schedulers stay as they are.
inline void change_scheduler_timesteps(py::object self, double s) {
    py::object scheduler = self.attr(VK_STR("scheduler"));
    if (!py::isinstance(scheduler, VK_IMPORT("diffusers", "FlowMatchEulerDiscreteScheduler"))) return;
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    // An int of the helper's own, checked before numpy sees it (numpy would walk any sequence-like object).
    py::int_ num_steps(vk::attr_int(self, "num_steps"));
    py::object sigmas = VK_IMPORT("numpy", "linspace")(1.0, py::object(py::float_(1.0)) / num_steps, num_steps);
    py::object mu = self.attr("_calculate_shift")(py::int_(rows * cols));
    scheduler.attr("set_timesteps")(num_steps, py::arg("device") = self.attr(VK_STR("pipe")).attr("_execution_device"),
                                    py::arg("sigmas") = sigmas, py::arg("mu") = mu);
}

// `_make_image_ids`: (h * w, 3) rows (bs, y, x) in row-major order of the grid.
inline py::object make_image_ids(long long h, long long w, long long bs, py::object device, py::object dtype) {
    const py::object &arange = VK_IMPORT("torch", "arange");
    py::object y = arange(h, py::arg("dtype") = dtype, py::arg("device") = device);
    py::object x = arange(w, py::arg("dtype") = dtype, py::arg("device") = device);
    py::tuple grid = VK_IMPORT("torch", "meshgrid")(y, x, py::arg("indexing") = "ij");
    py::object filled = VK_IMPORT("torch", "full_like")(grid[0], py::float_(static_cast<double>(bs)));
    py::object stacked = VK_IMPORT("torch", "stack")(py::make_tuple(filled, grid[0], grid[1]), py::arg("dim") = -1);
    return stacked.attr("reshape")(-1, 3);
}

// The dtype of the position ids the pipeline passed, else bfloat16.
inline py::object ids_dtype(const py::dict &kwargs) {
    py::handle passed = vk::kw_get(kwargs, "img_ids");
    if (passed && py::isinstance(passed, VK_IMPORT("torch", "Tensor"))) return passed.attr("dtype");
    return VK_IMPORT("torch", "bfloat16");
}

// The transformer's `timestep` at `step`: the scheduler's timestep, one per batch item in the dtype of
// `incoming`, divided by 1000. A step past the timesteps (beyond 64 bits too) is an IndexError.
inline py::object step_timestep(const py::object &self, const py::object &step, const py::object &incoming) {
    py::object timesteps = self.attr(VK_STR("timesteps"));
    const long long i = vk::arg_index(step, "step");
    const long long n = static_cast<long long>(vk::length(timesteps));
    if (i >= n || i < -n)
        throw py::index_error("The step " + py::cast<std::string>(py::repr(step)) + " is out of range for " +
                              std::to_string(n) + " timesteps.");
    return timesteps[py::int_(i)]
               .attr("expand")(incoming.attr(VK_STR("shape"))[py::int_(0)])
               .attr("to")(incoming.attr("dtype")) /
           py::object(py::int_(1000));
}

// The number of latent channels: the transformer's `in_channels` // 4.
inline py::object latent_channels(const py::object &pipe) {
    return vk::floor_divide(pipe.attr("transformer").attr("config").attr("in_channels"), py::int_(4));
}

// `interpolate` takes `align_corners` only for its interpolating modes.
inline bool takes_align_corners(const py::object &mode) {
    for (const char *name : {"linear", "bilinear", "bicubic", "trilinear"})
        if (mode.equal(py::str(name))) return true;
    return false;
}

// Packed tokens at (height, width) pixels, resized to a grid of rows x cols tokens in the helper's sampling mode;
// `align_corners` passes align_corners=False to the modes that take it.
inline py::object resize_tokens(const py::object &self, const py::object &tokens, py::object height, py::object width,
                                long long rows, long long cols, bool align_corners) {
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object mode = self.attr(VK_STR("sampling_mode"));
    py::object bs = tokens.attr(VK_STR("shape"))[py::int_(0)];
    py::object unpacked =
        pipe.attr("_unpack_latents")(tokens, std::move(height), std::move(width), pipe.attr("vae_scale_factor"));
    py::dict options;
    options["size"] = py::make_tuple(2 * rows, 2 * cols);
    options["mode"] = mode;
    if (align_corners && takes_align_corners(mode)) options["align_corners"] = false;
    py::object resized = VK_IMPORT("torch.nn.functional", "interpolate")(unpacked, **options);
    py::object channels = resized.attr(VK_STR("shape"))[py::int_(1)];
    return pipe.attr("_pack_latents")(resized, bs, channels, 2 * rows, 2 * cols);
}

// ---------------------------------------------------------------------------------------------------------------
// Docs shared by the helpers' methods.

constexpr const char *kInitSignature = "(self, pipe, sampling_mode: str, valid_sampling_modes: list) -> None";
constexpr const char *kInitDoc =
    "Initialize the helper; one packed token stands for 2 * `pipe.vae_scale_factor` pixels per side.";
constexpr const char *kFirstLatentSignature =
    "(self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Dict[str, Any]) -> None";
constexpr const char *kOverwriteKwargsSignature =
    "(self, step: int, scale_factor: float, kwargs: Dict[str, Any]) -> Dict[str, Any]";
constexpr const char *kScaleSignature =
    "(self, latent: torch.Tensor, scale_factor: float, scale_factor_next: float) -> torch.Tensor";
constexpr const char *kMakeImageIdsSignature =
    "(h: int, w: int, bs: int = 1, device: Union[str, torch.device] = 'cuda:0', "
    "dtype: torch.dtype = torch.bfloat16) -> torch.Tensor";

// The class doc: `summary`, then the constructor's parameters for a `pipe_type` pipeline.
inline std::string class_doc(const char *summary, const char *pipe_type) {
    return std::string(summary) +
           "\n\n"
           "Parameters\n"
           "----------\n"
           "pipe : " +
           pipe_type +
           "\n"
           "    The pipeline to adapt.\n"
           "sampling_mode : str\n"
           "    The interpolation mode for `torch.nn.functional.interpolate`.\n"
           "valid_sampling_modes : list\n"
           "    The interpolation modes this helper accepts.";
}

// The doc of `generate_first_latent`: `summary`, the parameters (`kwargs_use` says what is done with kwargs).
inline std::string first_latent_doc(const char *summary, const char *kwargs_use) {
    return std::string(summary) +
           "\n\n"
           "Parameters\n"
           "----------\n"
           "scale_factor : float\n"
           "    The scale factor of the first stage.\n"
           "generator : torch.Generator or None\n"
           "    The generator of the pipeline call.\n"
           "kwargs : dict\n"
           "    The keyword arguments of the transformer's first call; " +
           kwargs_use +
           "\n\n"
           "Returns\n"
           "-------\n"
           "None";
}

// The doc of `overwrite_kwargs`: `summary`, then its parameters and result.
inline std::string overwrite_kwargs_doc(const char *summary) {
    return std::string(summary) +
           "\n\n"
           "Parameters\n"
           "----------\n"
           "step : int\n"
           "    The current denoising step.\n"
           "scale_factor : float\n"
           "    The scale factor of the current step.\n"
           "kwargs : dict\n"
           "    The keyword arguments of the transformer call, changed in place.\n\n"
           "Returns\n"
           "-------\n"
           "dict\n"
           "    `kwargs`.";
}

// The doc of `scale`: `summary`, the parameters (`latent` described by `latent_text`) and `result_text`.
inline std::string scale_doc(const char *summary, const char *latent_text, const char *result_text) {
    return std::string(summary) +
           "\n\n"
           "Parameters\n"
           "----------\n"
           "latent : torch.Tensor\n"
           "    " +
           latent_text +
           "\n"
           "scale_factor : float\n"
           "    The scale factor of the latent.\n"
           "scale_factor_next : float\n"
           "    The scale factor to resample to.\n\n"
           "Returns\n"
           "-------\n"
           "torch.Tensor\n"
           "    " +
           result_text;
}

// The doc of `_calculate_shift`; `tokens` describes the sequence length.
inline std::string calculate_shift_doc(const char *tokens) {
    return std::string(
               "Compute the scheduler shift parameter from a sequence length.\n\n"
               "Parameters\n"
               "----------\n"
               "seq_len : int\n"
               "    ") +
           tokens +
           "\n\n"
           "Returns\n"
           "-------\n"
           "float\n"
           "    The shift `mu`, on the line through (base_image_seq_len, base_shift) and (max_image_seq_len, "
           "max_shift) of the scheduler's configuration, not clamped.";
}

// The doc of `_make_image_ids`; `first_channel` describes `bs`, `first_column` names the rows' first column.
inline std::string make_image_ids_doc(const char *first_channel, const char *first_column) {
    return std::string(
               "Create image id coordinates for packed latents.\n\n"
               "Parameters\n"
               "----------\n"
               "h : int\n"
               "    Token rows.\n"
               "w : int\n"
               "    Token columns.\n"
               "bs : int\n"
               "    ") +
           first_channel +
           "\n"
           "device : str or torch.device\n"
           "    The device of the ids.\n"
           "dtype : torch.dtype\n"
           "    The dtype of the ids.\n\n"
           "Returns\n"
           "-------\n"
           "torch.Tensor\n"
           "    (h * w, 3) rows (" +
           first_column + ", y, x) in row-major order of the grid.";
}

}  // namespace flux_tokens
