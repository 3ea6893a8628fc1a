// FluxKontextHelper: the pipeline helper of the FLUX Kontext image-editing pipelines.
//
// The transformer's `hidden_states` hold the packed tokens of the generated image followed by those of the
// reference image; `img_ids` hold one row (kind, grid row, grid column) per token, kind 0 for the generated image
// and 1 for the reference. Both token sets follow the resolution of the current stage: the first stage encodes the
// reference image resized to the stage size (a reference given as a VAE latent is resized in latent space), later
// stages resize the pipeline's own full-resolution reference tokens in latent space. One token stands for F x F pixels with F = 2 * vae_scale_factor.
#include "flux_tokens.hpp"

#include <initializer_list>

namespace {

using namespace flux_tokens;

// Reference-image state, cleared at every reset.
const char *const kReferenceState[] = {"latent_model_input", "image_latent", "scaled_image_latent", "image_h",
                                       "image_w",            "image_latent_h", "image_latent_w"};

// int(size * s) // F for the pixel sizes held in the attributes `height` and `width`.
py::tuple grid_shape(const py::object &self, const char *height, const char *width, double s) {
    const auto [rows, cols] = grid(self, self.attr(height), self.attr(width), s);
    return py::make_tuple(rows, cols);
}

// The index `[:, index]`.
py::tuple along_dim1(const py::object &index) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
}

// int((largest entry of `column` among `rows` + 1) * F): the pixel size that a grid of position rows covers.
long long extent(const py::object &rows, int column, double factor) {
    py::object top = rows[along_dim1(py::int_(column))].attr("max")().attr("item")();
    return static_cast<long long>((py::cast<double>(top) + 1.0) * factor);
}

// A reference image the pipeline takes as a VAE latent: a tensor with the autoencoder's latent channels on axis 1,
// as FluxKontextPipeline tells them apart.
bool is_latent(const py::object &pipe, const py::object &image) {
    if (!py::isinstance(image, VK_IMPORT("torch", "Tensor"))) return false;
    py::object channels = vk::getattr_or_null(pipe, "latent_channels");
    if (!channels || py::cast<long long>(image.attr("dim")()) < 2) return false;
    return image.attr("size")(1).equal(channels);
}

// A (batch, channels, height, width) latent resized to `rows` x `cols` cells in the helper's sampling mode; a
// latent of that size already is returned as it is.
py::object resize_latent(const py::object &self, const py::object &latent, long long rows, long long cols) {
    py::object shape = latent.attr(VK_STR("shape"));
    if (py::object(shape[py::int_(2)]).equal(py::int_(rows)) && py::object(shape[py::int_(3)]).equal(py::int_(cols)))
        return latent;
    return VK_IMPORT("torch.nn.functional", "interpolate")(latent, py::arg("size") = py::make_tuple(rows, cols),
                                                          py::arg("mode") = self.attr(VK_STR("sampling_mode")));
}

void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    init_base(self, pipe, sampling_mode, valid_sampling_modes);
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

py::object extract_noise_pred(py::object, py::object backbone_output, py::object latent, double) {
    py::object tokens = latent.attr(VK_STR("shape"))[py::int_(1)];
    return backbone_output[along_dim1(py::slice(py::none(), tokens, py::none()))];
}

py::tuple get_latent_shape(py::object self, double scale_factor) {
    return grid_shape(self, "h", "w", scale_factor);
}

py::tuple get_image_latent_shape(py::object self, double scale_factor) {
    return grid_shape(self, "image_h", "image_w", scale_factor);
}

void generate_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    // A call that fails half-way leaves the helper unchanged.
    vk::Transaction tx;
    tx.keep_state(self);
    {
        const double factor = vk::arg_float(self.attr(VK_STR("spatial_scaling_factor")), "spatial_scaling_factor");
        py::object pipe = self.attr(VK_STR("pipe"));
        const bool text_to_image = vk::truthy(self.attr(VK_STR("text_to_image")));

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
            py::object reference_image = self.attr(VK_STR("image"));
            if (is_latent(pipe, reference_image)) {
                // A reference given as a VAE latent is resized in latent space, to two cells per token.
                image = resize_latent(self, reference_image, 2 * rows, 2 * cols);
            } else {
                py::int_ height(static_cast<long long>(rows * factor));
                py::int_ width(static_cast<long long>(cols * factor));
                py::object processor = pipe.attr("image_processor");
                image = processor.attr("resize")(reference_image, height, width);
                image = processor.attr("preprocess")(image, height, width);
            }
        }

        const auto [height, width] = unpack_pair(self.attr("_get_image_shape")(py::float_(s)));
        py::object prompt_embeds = kwargs[VK_STR("encoder_hidden_states")];
        py::object channels = latent_channels(pipe);
        // One latent per generated image: the prompt embeddings carry the pipeline's batch (prompts x images each).
        py::object batch = prompt_embeds.attr(VK_STR("shape"))[py::int_(0)];
        py::object result = pipe.attr("prepare_latents")(image, batch, channels, height, width,
                                                         prompt_embeds.attr("dtype"), pipe.attr("_execution_device"),
                                                         generator, py::none());
        std::vector<py::object> values = vk::unpack(result, 4);
        self.attr(VK_STR("latent")) = values[0];
        if (text_to_image) {
            self.attr(VK_STR("latent_model_input")) = values[0];
        } else {
            self.attr(VK_STR("latent_model_input")) =
                VK_IMPORT("torch", "cat")(py::make_tuple(values[0], values[1]), py::arg("dim") = 1);
            self.attr(VK_STR("scaled_image_latent")) = values[1];
        }
    }
    tx.commit();
}

py::object overwrite_kwargs(py::object self, py::object step, double s, py::object kwargs) {
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s)));
    const bool text_to_image = vk::truthy(self.attr(VK_STR("text_to_image")));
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
    py::object timestep = step_timestep(self, step, incoming);

    kw[VK_STR("hidden_states")] = input;
    kw[VK_STR("img_ids")] = ids;
    kw[VK_STR("timestep")] = timestep;
    if (latent) self.attr(VK_STR("latent")) = latent;
    return std::move(kw);
}

py::object scale(py::object self, py::object latent, double s, double s_next) {
    // A call that fails half-way leaves the helper unchanged.
    vk::Transaction tx;
    tx.keep_state(self);
    {
        // The reference tokens of the next stage, always from the full-resolution ones.
        if (!vk::truthy(self.attr(VK_STR("text_to_image")))) {
            py::object image_latent = self.attr(VK_STR("image_latent"));
            py::object image_h = self.attr(VK_STR("image_h"));
            py::object image_w = self.attr(VK_STR("image_w"));
            if (s_next == 1.0) {
                const double factor = vk::arg_float(self.attr(VK_STR("spatial_scaling_factor")), "spatial_scaling_factor");
                self.attr(VK_STR("scaled_image_latent")) = image_latent;
                self.attr(VK_STR("image_latent_h")) =
                    static_cast<long long>(vk::floordiv(vk::arg_float(image_h, "image_h"), factor));
                self.attr(VK_STR("image_latent_w")) =
                    static_cast<long long>(vk::floordiv(vk::arg_float(image_w, "image_w"), factor));
            } else {
                const auto [rows, cols] = unpack_pair(self.attr("_get_image_latent_shape")(py::float_(s_next)));
                self.attr(VK_STR("scaled_image_latent")) =
                    resize_tokens(self, image_latent, image_h, image_w, rows, cols, false);
                self.attr(VK_STR("image_latent_h")) = rows;
                self.attr(VK_STR("image_latent_w")) = cols;
            }
        }
        const auto [height, width] = vk::unpack<2>(self.attr("_get_image_shape")(py::float_(s)));
        const auto [rows, cols] = unpack_pair(self.attr("_get_latent_shape")(py::float_(s_next)));
        py::object out = resize_tokens(self, latent, height, width, rows, cols, true);
        tx.commit();
        return out;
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
                     class_doc("Model-specific helper for Flux Kontext.", "FluxKontextPipeline").c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", kInitSignature, &init, kInitDoc)
        .def("generate_first_latent", kFirstLatentSignature, &generate_first_latent,
             first_latent_doc(
                 "Generate the latent for the first diffusion step.\n\n"
                 "The latent is generated for the resolution implied by `scale_factor`, one per image of the "
                 "pipeline's batch, and kept in `latent`; the reference image is scaled to the same proportion, "
                 "encoded and kept in `scaled_image_latent` (a reference given as a VAE latent is resized in latent "
                 "space in `sampling_mode`). The full-resolution sizes are read from the pipeline's `img_ids`.",
                 "read, not changed.")
                 .c_str())
        .def("overwrite_kwargs", kOverwriteKwargsSignature, &overwrite_kwargs,
             overwrite_kwargs_doc(
                 "Adapt the keyword arguments passed to the backbone for a given step.\n\n"
                 "`hidden_states` becomes the generated image's tokens followed by the reference tokens of the stage, "
                 "`img_ids` their position rows and `timestep` the scheduler's current timestep.")
                 .c_str())
        .def("scale", kScaleSignature, &scale,
             scale_doc("Resample the latent and image latent from one resolution to another.",
                       "The generated image's packed tokens at the resolution of `scale_factor`.",
                       "The packed tokens at the resolution of `scale_factor_next`.")
                 .c_str())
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
             calculate_shift_doc("The number of generated-image tokens.").c_str())
        .def("_get_image_latent_shape", "(self, scale_factor: float) -> Tuple[int, int]", &get_image_latent_shape,
             (std::string("Compute the image latent grid shape for a given scale factor.\n\n") + shape_returns +
              "    The reference image's token rows and columns at the stage.")
                 .c_str())
        .def_staticmethod("_make_image_ids", kMakeImageIdsSignature, &make_image_ids,
                          make_image_ids_doc("The value of the first channel (the token kind).", "kind").c_str())
        .finish();
}
