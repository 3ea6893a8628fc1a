// Code shared by the pipeline helpers of the Qwen image, HiDream, Wan and HunyuanVideo families.
//
// Stage sizes are computed on the Python objects the call gave (usually ints), with Python's own operators, so the
// results, and the errors of odd values (None, NaN, huge ints, zero divisors), are exactly Python's.
#pragma once

#include "velka_core.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace stage_grid {

constexpr const char *kLoopBridge = "velka_pro.algorithms.resampling.loop_bridge.loop_bridge";

// ---------------------------------------------------------------------------------------------------------------
// Python arithmetic: pybind11's operators (+ - * /), `vk::floor_divide` (//) and `vk::compare`.

// int(value)
inline py::object to_int(py::handle value) { return vk::steal(PyNumber_Long(value.ptr())); }

using vk::repr_text;
using vk::text;

// The helper's class name, for messages.
inline std::string class_name(const py::object &self) { return text(py::type::handle_of(self).attr("__name__")); }

// The dimension `axis` of a tensor's shape.
inline py::object dim(const py::object &tensor, long long axis) { return tensor.attr(VK_STR("shape"))[py::int_(axis)]; }

// `mapping[key]`, with the mapping's own KeyError.
inline py::object item(const py::object &mapping, const char *key) { return mapping[py::str(key)]; }

// ---------------------------------------------------------------------------------------------------------------
// Stage grids

// Refuses a stage grid with an empty axis: a request too small for `scale_factor`. `sides` holds the grid's
// (name, value) pairs in order; `request` describes the requested size; `unit` names the grid's cells;
// `smallest` is the least scaled pixel side that gives a cell.
inline void require_cells(const py::object &self, double scale_factor, const std::string &request,
                          std::initializer_list<std::pair<const char *, py::object>> sides, const char *unit,
                          const py::object &smallest) {
    bool empty = false;
    for (const auto &side : sides) empty = empty || vk::compare(side.second, VK_ONCE(py::int_(1)), Py_LT);
    if (!empty) return;
    std::string grid, names;
    for (const auto &side : sides) {
        grid += (grid.empty() ? "" : " x ") + text(side.second);
        names += std::string(names.empty() ? "" : " x ") + side.first;
    }
    // A whole number of pixels reads as one ("16", not "16.0").
    const double least = py::cast<double>(py::float_(smallest));
    const std::string pixels = least == std::floor(least) ? std::to_string(static_cast<long long>(least))
                                                          : text(smallest);
    throw py::value_error(class_name(self) + " cannot run a stage at scale factor " +
                          repr_text(py::float_(scale_factor)) + " for a request of " + request +
                          ": its latent grid would be " + grid + " " + unit + " (" + names +
                          "). Every scaled side needs at least " + pixels + " px; use a larger scale factor or size.");
}

// "64 x 64 px" (height x width) from the helper's `h` and `w`, with ", 9 frames" when `with_frames`.
inline std::string request_text(const py::object &self, bool with_frames) {
    std::string out = text(self.attr(VK_STR("h"))) + " x " + text(self.attr(VK_STR("w"))) + " px";
    if (with_frames) out += ", " + text(self.attr(VK_STR("f"))) + " frames";
    return out;
}

// One spatial side of a latent grid in cells: 2 * ((size * s) // (2 * factor)), made an int; with `truncate`,
// the scaled size is made an int first.
inline py::object latent_side(py::handle size, double s, const py::object &factor, bool truncate) {
    py::object scaled = py::reinterpret_borrow<py::object>(size) * py::float_(s);
    if (truncate) scaled = to_int(scaled);
    const py::object &two = VK_ONCE(py::int_(2));
    return to_int(two * vk::floor_divide(scaled, two * factor));
}

// The values of a shape returned by a shape operation, unpacked as `a, b = shape` would.
inline std::pair<py::object, py::object> pair_of(const py::object &shape) {
    auto [a, b] = vk::unpack<2>(shape);
    return {a, b};
}
inline std::vector<py::object> triple_of(const py::object &shape) { return vk::unpack(shape, 3); }

// ---------------------------------------------------------------------------------------------------------------
// Backbone arguments

// `timesteps[step]`; a step past them (beyond 64 bits too) is an IndexError.
inline py::object timestep_at(const py::object &timesteps, const py::object &step) {
    const long long i = vk::arg_index(step, "step");
    const long long n = static_cast<long long>(vk::length(timesteps));
    if (i >= n || i < -n)
        throw py::index_error("The step " + repr_text(step) + " is out of range for " + std::to_string(n) +
                              " timesteps.");
    return timesteps[py::int_(i)];
}

// The scheduler's timestep of `step`, one per batch item: `timesteps[step].expand(bs)`; nullptr when the
// scheduler holds no timesteps.
inline py::object step_timestep(const py::object &self, const py::object &step, const py::object &bs) {
    py::object timesteps = self.attr(VK_STR("timesteps"));
    if (timesteps.is_none()) return py::object();
    return timestep_at(timesteps, step).attr("expand")(bs);
}

// The pipeline's number of latent channels of a family whose transformer takes exactly the latent.
inline py::object transformer_channels(const py::object &pipe) {
    return pipe.attr("transformer").attr("config").attr("in_channels");
}

// `interpolate(latent, size=size, mode=mode)`, with align_corners=False for the modes that take it when
// `align_corners`.
inline py::object resize(const py::object &latent, py::tuple size, const py::object &mode, bool align_corners) {
    py::dict options;
    options["size"] = std::move(size);
    options["mode"] = mode;
    if (align_corners) {
        for (const char *name : {"linear", "bilinear", "bicubic", "trilinear"})
            if (mode.equal(py::str(name))) options["align_corners"] = false;
    }
    return VK_IMPORT("torch.nn.functional", "interpolate")(latent, **options);
}

// ---------------------------------------------------------------------------------------------------------------
// Shift per stage (the video helpers)

// `scheduler.config.get(key)`, or nullptr when the configuration has no `get`.
inline py::object config_value(const py::object &scheduler, const char *key) {
    py::object config = vk::getattr_or_null(scheduler, "config");
    py::object get = config ? vk::getattr_or_null(config, "get") : py::object();
    if (!get) return py::object();
    return get(key);
}

inline std::string scheduler_name(const py::object &scheduler) {
    return text(py::type::handle_of(scheduler).attr("__name__"));
}

// A shift a stage can set: a finite real number (no bool).
inline bool usable_shift(const py::object &shift) {
    if (!shift || shift.is_none() || PyBool_Check(shift.ptr()) || !vk::is_real_number(shift)) return false;
    try {
        return std::isfinite(py::cast<double>(py::float_(shift)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;  // an int too large for a float
        return false;
    }
}

// Refuses a scheduler that cannot take a shift per stage: without `set_shift` and `set_timesteps`, without a
// usable "shift" in its configuration, or with dynamic shifting (whose `set_timesteps` needs a `mu`).
inline void require_shiftable(const std::string &helper, const py::object &scheduler, const py::object &shift) {
    const std::string lead = helper + " sets the scheduler's shift at every stage, so it needs a scheduler with "
                                      "`set_shift` and a `shift` in its configuration (such as "
                                      "FlowMatchEulerDiscreteScheduler); " + scheduler_name(scheduler);
    for (const char *method : {"set_shift", "set_timesteps"}) {
        py::object bound = vk::getattr_or_null(scheduler, method);
        if (!bound || !PyCallable_Check(bound.ptr()))
            throw py::value_error(lead + " has no `" + method + "`.");
    }
    if (!usable_shift(shift))
        throw py::value_error(lead + "'s `shift` is " + (shift ? repr_text(shift) : std::string("missing")) +
                              ", not a finite number.");
    py::object dynamic = config_value(scheduler, "use_dynamic_shifting");
    if (dynamic && vk::truthy(dynamic))
        throw py::value_error(lead + " shifts dynamically (`use_dynamic_shifting`), which takes no fixed shift.");
}

// The scheduler configuration's "shift", refused (ValueError) when the scheduler cannot take a shift per stage.
inline py::object configured_shift(const std::string &helper, const py::object &scheduler) {
    py::object shift = config_value(scheduler, "shift");
    require_shiftable(helper, scheduler, shift);
    return shift;
}

// The number of steps of the current generation: an int of at least 1.
inline py::object generation_steps(const py::object &self) {
    py::object num_steps = self.attr(VK_STR("num_steps"));
    if (vk::arg_int(num_steps, "num_steps") < 1)
        throw py::value_error("The parameter `num_steps` must be at least 1, got " + repr_text(num_steps) + ".");
    return num_steps;
}

// A video helper's `change_scheduler_timesteps`: the configured shift for a reduced stage (s < 1), the shift plus
// 2 at full resolution, then timesteps over the whole generation. Everything (the stage's grid included) is checked
// before the scheduler is touched; when `set_timesteps` fails, the shift it had is put back.
inline void set_stage_timesteps(const py::object &self, double s) {
    self.attr("_get_latent_shape")(py::float_(s));  // an empty stage is refused here
    py::object scheduler = self.attr(VK_STR("scheduler"));
    py::object shift = self.attr(VK_STR("shift"));
    require_shiftable(class_name(self), scheduler, shift);
    py::object num_steps = generation_steps(self);
    py::object device = self.attr(VK_STR("pipe")).attr("_execution_device");
    py::object stage_shift = s < 1.0 ? shift : shift + VK_ONCE(py::int_(2));
    py::object previous = vk::getattr_or_null(scheduler, "shift");
    vk::Transaction tx;
    if (previous && usable_shift(previous))
        tx.on_rollback([scheduler, previous] { scheduler.attr("set_shift")(previous); });
    scheduler.attr("set_shift")(stage_shift);
    scheduler.attr("set_timesteps")(num_steps, py::arg("device") = device);
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------------------
// Video helpers

// Refuses a pipeline with a second expert (`transformer_2`, switched in by `boundary_ratio`): the resampler hooks
// only `transformer`, so the second expert would receive the pipeline's full-resolution latent.
inline void require_one_transformer(const std::string &helper, const py::object &pipe) {
    py::object second = vk::getattr_or_null(pipe, "transformer_2");
    py::object config = vk::getattr_or_null(pipe, "config");
    py::object ratio = config ? vk::getattr_or_null(config, "get") : py::object();
    if (ratio) ratio = ratio("boundary_ratio");
    if ((second && !second.is_none()) || (ratio && !ratio.is_none()))
        throw py::value_error(helper + " supports pipelines with one transformer (the Wan 2.1 layout); this "
                                       "pipeline has a second expert (`transformer_2` / `boundary_ratio`).");
}

// A video helper's construction: the pipeline's spatial and temporal VAE factors, the scheduler's configured
// shift (refused when the scheduler cannot take a shift per stage), then the base. Nothing is set on a failure.
inline void init_video(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes,
                       const char *helper) {
    py::object spatial = pipe.attr("vae_scale_factor_spatial");
    py::object temporal = pipe.attr("vae_scale_factor_temporal");
    py::object shift = configured_shift(helper, pipe.attr("scheduler"));
    VK_IMPORT(kLoopBridge, "PipelineHelper")
        .attr("__init__")(self, pipe, sampling_mode, valid_sampling_modes, py::arg("spatial_scaling_factor") = spatial,
                          py::arg("temporal_scaling_factor") = temporal);
    self.attr(VK_STR("shift")) = shift;
}

// The latent grid (frames, height, width) of a video stage at scale factor `s`. Frames follow the pipeline's
// own rule: with `round_frames` (Wan) a count not of the form t * n + 1 first becomes f // t * t + 1, at least 1;
// then (frames - 1) // t + 1 latent frames. Height and width are 2 * ((size * s) // (2 * factor)). An empty
// axis is refused.
inline std::vector<py::object> video_grid(const py::object &self, double s, bool round_frames) {
    py::object t = self.attr(VK_STR("temporal_scaling_factor"));
    py::object spatial = self.attr(VK_STR("spatial_scaling_factor"));
    py::object frames = self.attr(VK_STR("f"));
    const py::object &one = VK_ONCE(py::int_(1));
    if (round_frames) {
        frames = vk::floor_divide(frames, t) * t + one;
        if (vk::compare(frames, one, Py_LT)) frames = one;
    }
    py::object latent_frames = to_int(vk::floor_divide(frames - one, t) + one);
    py::object height = latent_side(self.attr(VK_STR("h")), s, spatial, false);
    py::object width = latent_side(self.attr(VK_STR("w")), s, spatial, false);
    require_cells(self, s, request_text(self, true),
                  {{"frames", latent_frames}, {"height", height}, {"width", width}}, "cells",
                  spatial * VK_ONCE(py::int_(2)));
    return {latent_frames, height, width};
}

// The video shape (frames, height, width in pixels) of a latent grid: (F - 1) * t + 1 frames, the sides times
// the spatial factor.
inline py::tuple video_of(const py::object &self, const std::vector<py::object> &grid) {
    py::object t = self.attr(VK_STR("temporal_scaling_factor"));
    py::object spatial = self.attr(VK_STR("spatial_scaling_factor"));
    const py::object &one = VK_ONCE(py::int_(1));
    return py::make_tuple(to_int((grid[0] - one) * t + one), to_int(grid[1] * spatial), to_int(grid[2] * spatial));
}

// ---------------------------------------------------------------------------------------------------------------
// Docs

// "Parameters" of a numpy-style doc: (name, type, description) rows.
inline std::string params_doc(std::initializer_list<std::pair<const char *, const char *>> rows) {
    std::string out = "Parameters\n----------\n";
    for (const auto &[head, body] : rows) out += std::string(head) + "\n    " + body + "\n";
    return out;
}

inline std::string returns_doc(const char *type, const char *body) {
    return std::string("\nReturns\n-------\n") + type + "\n    " + body;
}

// The class doc: `summary`, then the constructor's parameters for a `pipe_type` pipeline.
inline std::string class_doc(const std::string &summary, const char *pipe_type) {
    return summary + "\n\n" +
           params_doc({{(std::string("pipe : ") + pipe_type).c_str(), "The pipeline to adapt."},
                       {"sampling_mode : str", "The interpolation mode for `torch.nn.functional.interpolate`."},
                       {"valid_sampling_modes : list", "Valid sampling modes."}});
}

constexpr const char *kInitSignature = "(self, pipe, sampling_mode: str, valid_sampling_modes: list) -> None";
constexpr const char *kFirstLatentSignature =
    "(self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Any) -> None";
constexpr const char *kOverwriteKwargsSignature =
    "(self, step: int, scale_factor: float, kwargs: Dict[str, Any]) -> Dict[str, Any]";
constexpr const char *kScaleSignature =
    "(self, latent: torch.Tensor, scale_factor: float, scale_factor_next: float) -> torch.Tensor";
constexpr const char *kScaleFactorParam = "scale_factor : float";

inline std::string first_latent_doc(const char *body) {
    return std::string("Generate the latent for the first diffusion step.\n\n") + body + "\n\n" +
           params_doc({{kScaleFactorParam, "The scale factor of the first stage."},
                       {"generator : torch.Generator or None", "The generator of the pipeline call, handed on."},
                       {"kwargs : dict", "The keyword arguments of the transformer's first call."}}) +
           returns_doc("None", "The latent is kept in `latent`.");
}

inline std::string overwrite_kwargs_doc(const char *body) {
    return std::string("Adapt the keyword arguments passed to the backbone for a given step.\n\n") + body + "\n\n" +
           params_doc({{"step : int", "The current denoising step."},
                       {kScaleFactorParam, "The scale factor of the current step."},
                       {"kwargs : dict", "The keyword arguments of the transformer call, changed in place."}}) +
           returns_doc("dict", "`kwargs`.");
}

inline std::string scale_doc(const char *body) {
    return std::string("Resample the latent from one resolution to another.\n\n") + body + "\n\n" +
           params_doc({{"latent : torch.Tensor", "The latent at the resolution of `scale_factor`."},
                       {kScaleFactorParam, "The scale factor of the latent."},
                       {"scale_factor_next : float", "The scale factor to resample to."}}) +
           returns_doc("torch.Tensor", "The latent at the resolution of `scale_factor_next`.");
}

inline std::string timesteps_doc(const char *body) {
    return std::string("Recompute the scheduler's timesteps for the resolution that `scale_factor` implies.\n\n") +
           body + "\n\n" + params_doc({{kScaleFactorParam, "The scale factor of the stage."}}) +
           returns_doc("None", "The scheduler is changed in place.");
}

inline std::string shape_doc(const char *summary, const char *result_type, const char *result) {
    return std::string(summary) + "\n\n" + params_doc({{kScaleFactorParam, "The scale factor of the stage."}}) +
           returns_doc(result_type, result);
}

// ---------------------------------------------------------------------------------------------------------------
// Methods the video helpers share. `kRoundFrames`: frame counts are rounded as the Wan pipelines round them.

// `change_scheduler_timesteps`: the stage's timesteps with its shift.
inline void change_scheduler_timesteps(py::object self, double scale_factor) {
    set_stage_timesteps(self, scale_factor);
}

template <bool kRoundFrames>
py::tuple video_latent_shape(py::object self, double scale_factor) {
    std::vector<py::object> grid = video_grid(self, scale_factor, kRoundFrames);
    return py::make_tuple(grid[0], grid[1], grid[2]);
}

template <bool kRoundFrames>
py::tuple video_shape(py::object self, double scale_factor) {
    return video_of(self, video_grid(self, scale_factor, kRoundFrames));
}

// `generate_first_latent` of a text-to-video helper: one float32 latent per generated video (the batch of the
// latent the pipeline passed), drawn as the pipeline draws its own.
inline void video_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    py::object hidden_states = item(kwargs, "hidden_states");
    std::vector<py::object> video = triple_of(self.attr("_get_video_shape")(py::float_(s)));
    py::object pipe = self.attr(VK_STR("pipe"));
    self.attr(VK_STR("latent")) = pipe.attr("prepare_latents")(
        dim(hidden_states, 0), transformer_channels(pipe), video[1], video[2], video[0],
        VK_IMPORT("torch", "float32"), pipe.attr("_execution_device"), generator, py::none());
}

// `scale` of a text-to-video helper: the latent resized to the next stage's grid.
inline py::object video_scale(py::object self, py::object latent, double, double s_next) {
    std::vector<py::object> grid = triple_of(self.attr("_get_latent_shape")(py::float_(s_next)));
    return resize(latent, py::make_tuple(grid[0], grid[1], grid[2]), self.attr(VK_STR("sampling_mode")), false);
}

}  // namespace stage_grid
