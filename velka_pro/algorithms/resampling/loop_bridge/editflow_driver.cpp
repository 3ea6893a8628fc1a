// FluxKontextHelper: the pipeline helper of the FLUX Kontext image-editing pipelines.
//
// The transformer's `hidden_states` hold the packed tokens of the generated image followed by those of the
// reference image; `img_ids` hold one row (kind, grid row, grid column) per token, kind 0 for the generated image
// and 1 for the reference. Both token sets follow the resolution of the current stage: the first stage encodes the
// reference image resized to the stage size, later stages resize the pipeline's own full-resolution reference
// tokens in latent space. One token stands for F x F pixels with F = 2 * vae_scale_factor.
#include "velka_core.hpp"

#include <initializer_list>

namespace {

constexpr const char *kLoopBridge = "velka_pro.algorithms.resampling.loop_bridge.loop_bridge";

// Reference-image state, cleared at every reset.
const char *const kReferenceState[] = {"latent_model_input", "image_latent", "scaled_image_latent", "image_h",
                                       "image_w",            "image_latent_h", "image_latent_w"};

// Python's `int(value * s)`: the product in the value's own arithmetic, truncated toward zero.
long long truncated_product(py::handle value, double s) {
    py::object product = py::reinterpret_steal<py::object>(PyNumber_Multiply(value.ptr(), py::float_(s).ptr()));
    if (!product) throw py::error_already_set();
    return py::cast<long long>(py::int_(product));
}

// int(size * s) // F for the pixel sizes held in the attributes `height` and `width`.
py::tuple grid_shape(const py::object &self, const char *height, const char *width, double s) {
    const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
    const long long h = truncated_product(self.attr(height), s);
    const long long w = truncated_product(self.attr(width), s);
    return py::make_tuple(static_cast<long long>(vk::floordiv(static_cast<double>(h), factor)),
                          static_cast<long long>(vk::floordiv(static_cast<double>(w), factor)));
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

// The instance attributes `names` as they were; `restore()` puts them back (absent ones are removed again), so a
// call that fails half-way leaves the helper unchanged.
class Saved {
public:
    Saved(const py::object &self, std::initializer_list<const char *> names) : dict_(self.attr("__dict__")) {
        for (const char *name : names) {
            PyObject *value = PyDict_GetItemString(dict_.ptr(), name);
            saved_.emplace_back(name, py::reinterpret_borrow<py::object>(value));
        }
    }
    void restore() noexcept {
        for (auto &[name, value] : saved_) {
            if (value) {
                if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) PyErr_Clear();
            } else if (PyDict_GetItemString(dict_.ptr(), name)) {
                if (PyDict_DelItemString(dict_.ptr(), name) < 0) PyErr_Clear();
            }
        }
    }

private:
    py::dict dict_;
    std::vector<std::pair<const char *, py::object>> saved_;
};

// The index `[:, index]`.
py::tuple along_dim1(const py::object &index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// int((largest entry of `column` among `rows` + 1) * F): the pixel size that a grid of position rows covers.
long long extent(const py::object &rows, int column, double factor) {
    py::object top = rows[along_dim1(py::int_(column))].attr("max")().attr("item")();
    return static_cast<long long>((py::cast<double>(top) + 1.0) * factor);
}

// `interpolate` takes `align_corners` only for its interpolating modes.
bool takes_align_corners(const py::object &mode) {
    for (const char *name : {"linear", "bilinear", "bicubic", "trilinear"})
        if (mode.equal(py::str(name))) return true;
    return false;
}

// Packed tokens at (height, width) pixels, resized to a grid of rows x cols tokens.
py::object resize_tokens(const py::object &self, const py::object &tokens, py::object height, py::object width,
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

py::object ids_dtype(const py::dict &kwargs) {
    py::handle passed = vk::kw_get(kwargs, "img_ids");
    if (passed && py::isinstance(passed, VK_IMPORT("torch", "Tensor"))) return passed.attr("dtype");
    return VK_IMPORT("torch", "bfloat16");
}

void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    vk::arg_str(sampling_mode, "sampling_mode");
    vk::arg_list(valid_sampling_modes, "valid_sampling_modes");
    py::object vae_scale_factor = pipe.attr("vae_scale_factor");
    py::object factor = vae_scale_factor * py::object(py::int_(2));
    VK_IMPORT(kLoopBridge, "PipelineHelper")
        .attr("__init__")(self, pipe, sampling_mode, valid_sampling_modes, py::arg("spatial_scaling_factor") = factor);
    for (const char *name : {"image_latent", "scaled_image_latent", "latent_model_input", "image_h", "image_w",
                             "image_latent_h", "image_latent_w"})
        self.attr(name) = py::none();
}

void reset(py::object self, py::tuple args, py::dict kwargs) {
    VK_IMPORT(kLoopBridge, "PipelineHelper").attr("reset")(self, *args, **kwargs);
    // The reference image is the pipeline call's first parameter: a keyword, or else the first positional argument.
    py::handle keyword = vk::kw_get(kwargs, "image");
    py::object image = keyword ? py::reinterpret_borrow<py::object>(keyword)
                               : (args.empty() ? py::object(py::none()) : py::object(args[0]));
    self.attr(VK_STR("image")) = image;
    self.attr(VK_STR("text_to_image")) = py::bool_(image.is_none());
    for (const char *name : kReferenceState) self.attr(name) = py::none();
}

py::object extract_noise_pred(py::object, py::object backbone_output, py::object latent, py::object scale_factor) {
    vk::arg_float(scale_factor, "scale_factor");
    py::object tokens = latent.attr(VK_STR("shape"))[py::int_(1)];
    return backbone_output[along_dim1(py::slice(py::none(), tokens, py::none()))];
}

py::tuple get_latent_shape(py::object self, py::object scale_factor) {
    return grid_shape(self, "h", "w", vk::arg_float(scale_factor, "scale_factor"));
}

py::tuple get_image_latent_shape(py::object self, py::object scale_factor) {
    return grid_shape(self, "image_h", "image_w", vk::arg_float(scale_factor, "scale_factor"));
}

py::tuple get_image_shape(py::object self, py::object scale_factor) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    return py::make_tuple(static_cast<long long>(rows * factor), static_cast<long long>(cols * factor));
}

py::object calculate_shift(py::object self, py::object seq_len) {
    vk::arg_int(seq_len, "seq_len");
    py::object get = self.attr(VK_STR("scheduler")).attr("config").attr("get");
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

void generate_first_latent(py::object self, py::object scale_factor, py::object generator, py::object kwargs) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    Saved saved(self, {"h", "w", "image_h", "image_w", "image_latent", "image_latent_h", "image_latent_w", "latent",
                       "latent_model_input", "scaled_image_latent"});
    try {
        const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
        py::object pipe = self.attr(VK_STR("pipe"));
        const bool text_to_image = py::cast<bool>(self.attr(VK_STR("text_to_image")));

        // The full-resolution sizes come from the pipeline's own position rows, by token kind.
        py::object img_ids = kwargs.attr("get")("img_ids");
        py::object kinds = img_ids[along_dim1(py::int_(0))];
        py::object latent_rows = img_ids[kinds.attr("__eq__")(0)];
        self.attr(VK_STR("h")) = extent(latent_rows, 1, factor);
        self.attr(VK_STR("w")) = extent(latent_rows, 2, factor);

        py::object image = py::none();
        if (!text_to_image) {
            py::object reference = kinds.attr("__eq__")(1);
            py::object reference_rows = img_ids[reference];
            self.attr(VK_STR("image_h")) = extent(reference_rows, 1, factor);
            self.attr(VK_STR("image_w")) = extent(reference_rows, 2, factor);
            py::object all = py::slice(py::none(), py::none(), py::none());
            py::object hidden_states = kwargs.attr("get")("hidden_states");
            self.attr(VK_STR("image_latent")) = hidden_states[py::make_tuple(all, reference, all)];
            py::object shape = self.attr("_get_image_latent_shape")(py::float_(s));
            const auto [rows, cols] = unpack_pair(shape);
            self.attr(VK_STR("image_latent_h")) = rows;
            self.attr(VK_STR("image_latent_w")) = cols;
            py::int_ height(static_cast<long long>(rows * factor));
            py::int_ width(static_cast<long long>(cols * factor));
            py::object processor = pipe.attr("image_processor");
            image = processor.attr("resize")(self.attr(VK_STR("image")), height, width);
            image = processor.attr("preprocess")(image, height, width);
        }

        const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
        py::object prompt_embeds = kwargs[VK_STR("encoder_hidden_states")];
        py::object channels = floor_divide(pipe.attr("transformer").attr("config").attr("in_channels"), py::int_(4));
        // One latent per generated image: the prompt embeddings carry the pipeline's batch (prompts x images each).
        py::object batch = prompt_embeds.attr(VK_STR("shape"))[py::int_(0)];
        py::object result = pipe.attr("prepare_latents")(image, batch, channels, height, width,
                                                         prompt_embeds.attr("dtype"), pipe.attr("_execution_device"),
                                                         generator, py::none());
        std::vector<py::object> values = unpack_exact(result, 4);
        self.attr(VK_STR("latent")) = values[0];
        if (text_to_image) {
            self.attr(VK_STR("latent_model_input")) = values[0];
        } else {
            self.attr(VK_STR("latent_model_input")) =
                VK_IMPORT("torch", "cat")(py::make_tuple(values[0], values[1]), py::arg("dim") = 1);
            self.attr(VK_STR("scaled_image_latent")) = values[1];
        }
    } catch (...) {
        saved.restore();
        throw;
    }
}

py::object overwrite_kwargs(py::object self, py::object step, py::object scale_factor, py::object kwargs) {
    const long long i = vk::arg_int(step, "step");
    const double s = vk::arg_float(scale_factor, "scale_factor");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    const bool text_to_image = py::cast<bool>(self.attr(VK_STR("text_to_image")));
    const py::object &cat = VK_IMPORT("torch", "cat");

    // The generated image's tokens come first; whatever the pipeline appended after them is replaced.
    py::object latent, input;
    if (i == 0) {
        input = self.attr(VK_STR("latent_model_input"));
    } else {
        py::object all = py::slice(py::none(), py::none(), py::none());
        latent = incoming[py::make_tuple(all, py::slice(py::none(), py::int_(rows * cols), py::none()), all)];
        input = text_to_image
                    ? latent
                    : cat(py::make_tuple(latent, self.attr(VK_STR("scaled_image_latent"))), py::arg("dim") = 1);
    }

    py::object device = incoming.attr("device");
    py::object dtype = ids_dtype(kw);
    py::object make_ids = self.attr("_make_image_ids");
    py::object ids = make_ids(rows, cols, py::arg("bs") = 0, py::arg("device") = device, py::arg("dtype") = dtype);
    if (!text_to_image) {
        py::object reference_ids = make_ids(self.attr(VK_STR("image_latent_h")), self.attr(VK_STR("image_latent_w")),
                                            py::arg("bs") = 1, py::arg("device") = device, py::arg("dtype") = dtype);
        ids = cat(py::make_tuple(ids, reference_ids), py::arg("dim") = 0);
    }
    py::object timestep = self.attr(VK_STR("timesteps"))[step]
                              .attr("expand")(incoming.attr(VK_STR("shape"))[py::int_(0)])
                              .attr("to")(incoming.attr("dtype")) /
                          py::object(py::int_(1000));

    kw[VK_STR("hidden_states")] = input;
    kw[VK_STR("img_ids")] = ids;
    kw[VK_STR("timestep")] = timestep;
    if (latent) self.attr(VK_STR("latent")) = latent;
    return std::move(kw);
}

py::object scale(py::object self, py::object latent, py::object scale_factor, py::object scale_factor_next) {
    const double s = vk::arg_float(scale_factor, "scale_factor");
    const double s_next = vk::arg_float(scale_factor_next, "scale_factor_next");
    Saved saved(self, {"scaled_image_latent", "image_latent_h", "image_latent_w"});
    try {
        // The reference tokens of the next stage, always from the full-resolution ones.
        if (!py::cast<bool>(self.attr(VK_STR("text_to_image")))) {
            py::object image_latent = self.attr(VK_STR("image_latent"));
            py::object image_h = self.attr(VK_STR("image_h"));
            py::object image_w = self.attr(VK_STR("image_w"));
            if (s_next == 1.0) {
                const double factor = py::cast<double>(self.attr(VK_STR("spatial_scaling_factor")));
                self.attr(VK_STR("scaled_image_latent")) = image_latent;
                self.attr(VK_STR("image_latent_h")) =
                    static_cast<long long>(vk::floordiv(py::cast<double>(image_h), factor));
                self.attr(VK_STR("image_latent_w")) =
                    static_cast<long long>(vk::floordiv(py::cast<double>(image_w), factor));
            } else {
                const auto [rows, cols] = unpack_pair(self.attr("_get_image_latent_shape")(py::float_(s_next)));
                self.attr(VK_STR("scaled_image_latent")) =
                    resize_tokens(self, image_latent, image_h, image_w, rows, cols, false);
                self.attr(VK_STR("image_latent_h")) = rows;
                self.attr(VK_STR("image_latent_w")) = cols;
            }
        }
        py::tuple size = self.attr("_get_image_shape")(py::float_(s));
        const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s_next)));
        return resize_tokens(self, latent, size[0], size[1], rows, cols, true);
    } catch (...) {
        saved.restore();
        throw;
    }
}

const char *const kScaleFactorDoc =
    "Parameters\n"
    "----------\n"
    "scale_factor : float\n"
    "    The scale factor of the stage.\n\n";

}  // namespace

PYBIND11_MODULE(editflow_driver, m) {
    m.doc() = "Pipeline helper of the FLUX Kontext image-editing pipelines.";

    const std::string shape_returns = std::string(kScaleFactorDoc) + "Returns\n-------\ntuple of int\n";

    vk::ClassBuilder(m, "FluxKontextHelper", VK_IMPORT(kLoopBridge, "PipelineHelper"),
                     "Model-specific helper for Flux Kontext.\n\n"
                     "Parameters\n"
                     "----------\n"
                     "pipe : FluxKontextPipeline\n"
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
             "batch, and kept in `latent`; the reference image is scaled to the same proportion, encoded and kept in "
             "`scaled_image_latent`. The full-resolution sizes are read from the pipeline's `img_ids`.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the first stage.\n"
             "generator : torch.Generator or None\n"
             "    The generator of the pipeline call.\n"
             "kwargs : dict\n"
             "    The keyword arguments of the transformer's first call; read, not changed.\n\n"
             "Returns\n"
             "-------\n"
             "None")
        .def("overwrite_kwargs", "(self, step: int, scale_factor: float, kwargs: Dict[str, Any]) -> Dict[str, Any]",
             &overwrite_kwargs,
             "Adapt the keyword arguments passed to the backbone for a given step.\n\n"
             "`hidden_states` becomes the generated image's tokens followed by the reference tokens of the stage, "
             "`img_ids` their position rows and `timestep` the scheduler's current timestep.\n\n"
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
             "Resample the latent and image latent from one resolution to another.\n\n"
             "Parameters\n"
             "----------\n"
             "latent : torch.Tensor\n"
             "    The generated image's packed tokens at the resolution of `scale_factor`.\n"
             "scale_factor : float\n"
             "    The scale factor of the latent.\n"
             "scale_factor_next : float\n"
             "    The scale factor to resample to.\n\n"
             "Returns\n"
             "-------\n"
             "torch.Tensor\n"
             "    The packed tokens at the resolution of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None", &change_scheduler_timesteps,
             "Recompute scheduler timesteps for the given scale factor.\n\n"
             "Only a FlowMatchEulerDiscreteScheduler is changed: its timesteps cover the whole generation, shifted "
             "for the generated image's token count at the stage.\n\n"
             "Parameters\n"
             "----------\n"
             "scale_factor : float\n"
             "    The scale factor of the stage.")
        .def("reset", "(self, *args, **kwargs) -> None", &reset,
             "Reset cached state derived from a pipeline invocation.\n\n"
             "Parameters\n"
             "----------\n"
             "*args, **kwargs\n"
             "    The arguments of the pipeline call; `image` (by keyword or as the first positional argument) is the "
             "reference image, none for text-to-image.")
        .def("extract_noise_pred",
             "(self, backbone_output, latent: torch.Tensor, scale_factor: float) -> torch.Tensor", &extract_noise_pred,
             "Extract the noise prediction from the backbone output.\n\n"
             "Parameters\n"
             "----------\n"
             "backbone_output : torch.Tensor\n"
             "    The prediction for every token of the transformer input.\n"
             "latent : torch.Tensor\n"
             "    The generated image's tokens.\n"
             "scale_factor : float\n"
             "    The scale factor of the step.\n\n"
             "Returns\n"
             "-------\n"
             "torch.Tensor\n"
             "    The prediction for the generated image's tokens, which come first.")
        .def("_get_image_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_shape,
             (std::string("Compute the unpacked image shape for a given scale factor.\n\n") + shape_returns +
              "    The generated image's pixel height and width at the stage.")
                 .c_str())
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_latent_shape,
             (std::string("Compute the packed latent grid shape for a given scale factor.\n\n") + shape_returns +
              "    The generated image's token rows and columns at the stage.")
                 .c_str())
        .def("_calculate_shift", "(self, seq_len: int) -> float", &calculate_shift,
             "Compute the scheduler shift parameter from a sequence length.\n\n"
             "Parameters\n"
             "----------\n"
             "seq_len : int\n"
             "    The number of generated-image tokens.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The shift `mu`, on the line through (base_image_seq_len, base_shift) and (max_image_seq_len, "
             "max_shift) of the scheduler's configuration, not clamped.")
        .def("_get_image_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_latent_shape,
             (std::string("Compute the image latent grid shape for a given scale factor.\n\n") + shape_returns +
              "    The reference image's token rows and columns at the stage.")
                 .c_str())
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
                          "    The value of the first channel (the token kind).\n"
                          "device : str or torch.device\n"
                          "    The device of the ids.\n"
                          "dtype : torch.dtype\n"
                          "    The dtype of the ids.\n\n"
                          "Returns\n"
                          "-------\n"
                          "torch.Tensor\n"
                          "    (h * w, 3) rows (kind, y, x) in row-major order of the grid.")
        .finish();
}
