// FluxHelper: the pipeline helper of the FLUX text-to-image pipelines.
//
// The transformer takes its latent as packed tokens (batch, rows * columns, 4 * C), one token per 2 x 2 patch of
// the C-channel VAE latent, so one token stands for F x F pixels with F = 2 * vae_scale_factor; position ids hold
// one row (0, grid row, grid column) per token, as the pipeline builds them.
#include "velka_core.hpp"

namespace {

constexpr const char *kLoopBridge = "velka_pro.algorithms.resampling.loop_bridge.loop_bridge";

// Python's `int(value * s)`: the product in the value's own arithmetic, truncated toward zero.
long long truncated_product(py::handle value, double s) {
    py::object product = py::reinterpret_steal<py::object>(PyNumber_Multiply(value.ptr(), py::float_(s).ptr()));
    if (!product) throw py::error_already_set();
    return py::cast<long long>(py::int_(product));
}

// The full-resolution pixel size along one axis: the call's value, or the pipeline's default when the call gave
// none (FluxPipeline falls back the same way).
py::object full_size(const py::object &self, const char *name) {
    py::object value = self.attr(name);
    const int given = PyObject_IsTrue(value.ptr());
    if (given < 0) throw py::error_already_set();
    if (given) return value;
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object sample_size = pipe.attr("default_sample_size");
    return sample_size * py::object(pipe.attr(VK_STR("vae_scale_factor")));
}

std::pair<long long, long long> latent_shape(const py::object &self, double s) {
    const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
    const long long h = truncated_product(full_size(self, "h"), s);
    const long long w = truncated_product(full_size(self, "w"), s);
    return {static_cast<long long>(vk::floordiv(static_cast<double>(h), factor)),
            static_cast<long long>(vk::floordiv(static_cast<double>(w), factor))};
}

py::object floor_divide(const py::object &a, const py::object &b) {
    py::object out = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(a.ptr(), b.ptr()));
    if (!out) throw py::error_already_set();
    return out;
}

std::pair<long long, long long> unpack_pair(py::handle pair) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pair));
    return {py::cast<long long>(t[0]), py::cast<long long>(t[1])};
}

// Unpacks an iterable into exactly `n` values, with the interpreter's messages.
std::vector<py::object> unpack_exact(py::handle value, size_t n) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " + vk::type_name(value) + " object");
    }
    std::vector<py::object> out;
    while (out.size() <= n) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        out.push_back(std::move(item));
    }
    if (out.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    if (out.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    return out;
}

void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    vk::arg_str(sampling_mode, "sampling_mode");
    vk::arg_list(valid_sampling_modes, "valid_sampling_modes");
    py::object vae_scale_factor = pipe.attr(VK_STR("vae_scale_factor"));
    py::object factor = vae_scale_factor * py::object(py::int_(2));
    VK_IMPORT(kLoopBridge, "PipelineHelper")
        .attr("__init__")(self, pipe, sampling_mode, valid_sampling_modes, py::arg("spatial_scaling_factor") = factor);
}

py::tuple get_latent_shape(py::object self, py::object scale_factor) {
    const auto [rows, cols] = latent_shape(self, vk::arg_float(scale_factor, "scale_factor"));
    return py::make_tuple(rows, cols);
}

py::tuple get_image_shape(py::object self, py::object scale_factor) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    return py::make_tuple(static_cast<long long>(rows * factor), static_cast<long long>(cols * factor));
}

py::object calculate_shift(py::object self, py::object seq_len) {
    vk::arg_int(seq_len, "seq_len");
    py::object config = self.attr(VK_STR("scheduler")).attr("config");
    py::object get = config.attr("get");
    py::object base_seq_len = get("base_image_seq_len", 256);
    py::object max_seq_len = get("max_image_seq_len", 4096);
    py::object base_shift = get("base_shift", 0.5);
    py::object max_shift = get("max_shift", 1.15);
    py::object m = (max_shift - base_shift) / (max_seq_len - base_seq_len);
    return base_shift + m * (seq_len - base_seq_len);
}

void change_scheduler_timesteps(py::object self, py::object scale_factor) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    py::object scheduler = self.attr(VK_STR("scheduler"));
    if (!py::isinstance(scheduler, VK_IMPORT("diffusers", "FlowMatchEulerDiscreteScheduler"))) return;
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    py::object num_steps = self.attr(VK_STR("num_steps"));
    py::object sigmas = VK_IMPORT("numpy", "linspace")(1.0, py::object(py::float_(1.0)) / num_steps, num_steps);
    py::object mu = self.attr("_calculate_shift")(py::int_(rows * cols));
    scheduler.attr("set_timesteps")(num_steps, py::arg("device") = self.attr(VK_STR("pipe")).attr("_execution_device"),
                                    py::arg("sigmas") = sigmas, py::arg("mu") = mu);
}

void generate_first_latent(py::object self, py::object scale_factor, py::object generator, py::object kwargs) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
    py::object prompt_embeds = kwargs[VK_STR("encoder_hidden_states")];
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object channels = floor_divide(pipe.attr("transformer").attr("config").attr("in_channels"), py::int_(4));
    // One latent per generated image: the prompt embeddings carry the pipeline's batch (prompts x images each).
    py::object batch = prompt_embeds.attr(VK_STR("shape"))[py::int_(0)];
    py::object result = pipe.attr("prepare_latents")(batch, channels, height, width, prompt_embeds.attr("dtype"),
                                                     pipe.attr("_execution_device"), generator, py::none());
    self.attr(VK_STR("latent")) = unpack_exact(result, 2)[0];
}

py::object make_image_ids(py::object h, py::object w, py::object bs, py::object device, py::object dtype) {
    vk::arg_int(h, "h");
    vk::arg_int(w, "w");
    const long long batch = vk::arg_int(bs, "bs");
    const py::object &arange = VK_IMPORT("torch", "arange");
    py::object y = arange(h, py::arg("dtype") = dtype, py::arg("device") = device);
    py::object x = arange(w, py::arg("dtype") = dtype, py::arg("device") = device);
    py::tuple grid = VK_IMPORT("torch", "meshgrid")(y, x, py::arg("indexing") = "ij");
    py::object filled = VK_IMPORT("torch", "full_like")(grid[0], py::float_(static_cast<double>(batch)));
    py::object stacked = VK_IMPORT("torch", "stack")(py::make_tuple(filled, grid[0], grid[1]), py::arg("dim") = -1);
    return stacked.attr("reshape")(-1, 3);
}

py::object overwrite_kwargs(py::object self, py::object step, py::object scale_factor, py::object kwargs) {
    const long long i = vk::arg_int(step, "step");
    const double s = vk::arg_float(scale_factor, "scale_factor");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    // Ids as the pipeline builds them: first column 0, in the dtype of the ids it passed.
    py::handle passed_ids = vk::kw_get(kw, "img_ids");
    py::object ids_dtype = passed_ids && py::isinstance(passed_ids, VK_IMPORT("torch", "Tensor"))
                               ? py::object(passed_ids.attr("dtype"))
                               : py::object(VK_IMPORT("torch", "bfloat16"));
    py::object ids = self.attr("_make_image_ids")(rows, cols, py::arg("bs") = 0,
                                                  py::arg("device") = incoming.attr("device"),
                                                  py::arg("dtype") = ids_dtype);
    py::object timestep = self.attr(VK_STR("timesteps"))[step]
                              .attr("expand")(incoming.attr(VK_STR("shape"))[py::int_(0)])
                              .attr("to")(incoming.attr("dtype")) /
                          py::object(py::int_(1000));
    if (i == 0) kw[VK_STR("hidden_states")] = self.attr(VK_STR("latent"));
    kw[VK_STR("img_ids")] = ids;
    kw[VK_STR("timestep")] = timestep;
    return std::move(kw);
}

py::object scale(py::object self, py::object latent, py::object scale_factor, py::object scale_factor_next) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    const double s_next = vk::arg_float(scale_factor_next, "scale_factor_next");
    const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s_next)));
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object bs = latent.attr(VK_STR("shape"))[py::int_(0)];
    py::object unpacked = pipe.attr("_unpack_latents")(latent, height, width, pipe.attr(VK_STR("vae_scale_factor")));
    py::object resized = VK_IMPORT("torch.nn.functional", "interpolate")(
        unpacked, py::arg("size") = py::make_tuple(2 * rows, 2 * cols),
        py::arg("mode") = self.attr(VK_STR("sampling_mode")));
    py::object channels = resized.attr(VK_STR("shape"))[py::int_(1)];
    return pipe.attr("_pack_latents")(resized, bs, channels, 2 * rows, 2 * cols);
}

}  // namespace

PYBIND11_MODULE(flux, m) {
    m.doc() = "Pipeline helper of the FLUX text-to-image pipelines.";

    vk::ClassBuilder(m, "FluxHelper", VK_IMPORT(kLoopBridge, "PipelineHelper"),
                     "Scaling helper for FluxPipeline.\n\n"
                     "Parameters\n"
                     "----------\n"
                     "pipe : FluxPipeline\n"
                     "    The pipeline to adapt.\n"
                     "sampling_mode : str\n"
                     "    The interpolation mode for `torch.nn.functional.interpolate`.\n"
                     "valid_sampling_modes : list\n"
                     "    The interpolation modes this helper accepts.")
        .env("torch", py::module_::import("torch"))
        .def("__init__", "(self, pipe, sampling_mode: str, valid_sampling_modes: list) -> None", &init,
             "Initialize the helper; one packed token stands for 2 * `pipe.vae_scale_factor` pixels per side.")
        .def("generate_first_latent",
             "(self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Dict[str, Any]) -> None",
             &generate_first_latent,
             "Generate the latent for the first diffusion step.\n\n"
             "The latent is generated for the resolution implied by `scale_factor`, one per image of the pipeline's "
             "batch, and kept in `latent` for the following steps.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the first stage.\n"
             "generator : torch.Generator or None\n"
             "    The generator of the pipeline call.\n"
             "kwargs : dict\n"
             "    The keyword arguments of the transformer's first call; `encoder_hidden_states` is read.\n\n"
             "Returns\n"
             "-------\n"
             "None")
        .def("overwrite_kwargs", "(self, step: int, scale_factor: float, kwargs: Dict[str, Any]) -> Dict[str, Any]",
             &overwrite_kwargs,
             "Adapt the keyword arguments passed to the backbone for a given step.\n\n"
             "At step 0 `hidden_states` becomes the first latent; at every step `img_ids` is built for the token grid "
             "of `scale_factor` and `timestep` is taken from the scheduler's current timesteps.\n\n"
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
             "    `kwargs`.")
        .def("scale", "(self, latent: torch.Tensor, scale_factor: float, scale_factor_next: float) -> torch.Tensor",
             &scale,
             "Resample the latent from one resolution to another.\n\n"
             "Parameters\n"
             "----------\n"
             "latent : torch.Tensor\n"
             "    A packed latent at the resolution of `scale_factor`.\n"
             "scale_factor : float\n"
             "    The scale factor of the latent.\n"
             "scale_factor_next : float\n"
             "    The scale factor to resample to.\n\n"
             "Returns\n"
             "-------\n"
             "torch.Tensor\n"
             "    The packed latent at the resolution of `scale_factor_next`.")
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
             "Compute the scheduler shift parameter from a sequence length.\n\n"
             "Parameters\n"
             "----------\n"
             "seq_len : int\n"
             "    The number of image tokens.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The shift `mu`, on the line through (base_image_seq_len, base_shift) and (max_image_seq_len, "
             "max_shift) of the scheduler's configuration, not clamped.")
        .def_staticmethod("_make_image_ids",
                          "(h: int, w: int, bs: int = 1, device: Union[str, torch.device] = 'cuda:0', "
                          "dtype: torch.dtype = torch.bfloat16) -> torch.Tensor",
                          &make_image_ids,
                          "Create image id coordinates for packed latents.\n\n"
                          "Parameters\n"
                          "----------\n"
                          "h : int\n"
                          "    Token rows.\n"
                          "w : int\n"
                          "    Token columns.\n"
                          "bs : int\n"
                          "    The value of the first channel.\n"
                          "device : str or torch.device\n"
                          "    The device of the ids.\n"
                          "dtype : torch.dtype\n"
                          "    The dtype of the ids.\n\n"
                          "Returns\n"
                          "-------\n"
                          "torch.Tensor\n"
                          "    (h * w, 3) rows (batch, y, x) in row-major order of the grid.")
        .finish();
}
