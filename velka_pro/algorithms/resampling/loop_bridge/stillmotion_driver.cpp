// WanI2VHelper: the pipeline helper of the Wan image-to-video pipelines (one transformer, the 2.1 layout).
//
// The transformer's `hidden_states` hold the video latent (the VAE's `z_dim` channels) followed by the image
// condition (frame mask and encoded image). The helper encodes its own condition at the size of each reduced stage;
// at full resolution it uses the pipeline's own, which every transformer call carries. The pipeline carries its
// latent at full resolution from step to step, so the scheduler works on full-grid tensors that hold the stage's
// latent in their leading corner and zeros elsewhere: both padded tensors of a step are views of one zeroed
// buffer, and the corners cut out again are views.
#include "stage_grid.hpp"

namespace {

namespace sg = stage_grid;

void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes) {
    sg::require_one_transformer("WanI2VHelper", pipe);
    py::object config = vk::getattr_or_null(pipe, "config");
    py::object get = config ? vk::getattr_or_null(config, "get") : py::object();
    if (get && vk::truthy(get("expand_timesteps", false)))
        throw py::value_error("WanI2VHelper supports the Wan 2.1 image condition; this pipeline expands timesteps "
                              "per token (`expand_timesteps`), the Wan 2.2 layout.");
    sg::init_video(self, pipe, sampling_mode, valid_sampling_modes, "WanI2VHelper");
}

void reset(py::object self, py::tuple args, py::dict kwargs) {
    // The image is the pipeline call's first parameter: the first positional argument, else the keyword.
    py::object image;
    if (!args.empty()) {
        image = args[0];
    } else if (py::handle keyword = vk::kw_get(kwargs, "image")) {
        image = py::reinterpret_borrow<py::object>(keyword);
    } else {
        throw py::value_error("No image provided");
    }
    py::handle last = vk::kw_get(kwargs, "last_image");
    VK_IMPORT(sg::kLoopBridge, "PipelineHelper").attr("reset")(self, *args, **kwargs);
    self.attr("image") = image;
    self.attr("last_image") = last ? py::reinterpret_borrow<py::object>(last) : py::object(py::none());
}

py::object latent_channels(const py::object &self) {
    return self.attr(VK_STR("pipe")).attr("vae").attr("config").attr("z_dim");
}

std::vector<py::object> grid_of(const py::object &self, double s) {
    return sg::triple_of(self.attr("_get_latent_shape")(py::float_(s)));
}

// `[:, :channels, :F, :H, :W]`: the leading corner of a video tensor.
py::tuple corner(const py::object &channels, const std::vector<py::object> &grid) {
    auto upto = [](const py::object &end) { return py::slice(py::none(), end, py::none()); };
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), upto(channels), upto(grid[0]),
                          upto(grid[1]), upto(grid[2]));
}

py::tuple get_latent_shape(py::object self, double scale_factor) {
    std::vector<py::object> grid = sg::video_grid(self, scale_factor, true);
    return py::make_tuple(grid[0], grid[1], grid[2]);
}

py::tuple get_video_shape(py::object self, double scale_factor) {
    return sg::video_of(self, sg::video_grid(self, scale_factor, true));
}

// True when the stage of `s` runs on the full-resolution grid.
bool full_grid(const py::object &self, double s) {
    std::vector<py::object> stage = grid_of(self, s);
    std::vector<py::object> full = grid_of(self, 1.0);
    for (size_t axis = 0; axis < 3; ++axis)
        if (!stage[axis].equal(full[axis])) return false;
    return true;
}

// (latent, condition) of the stage of `s` for `batch` videos on `device`. A reduced stage takes both from the
// pipeline's `prepare_latents`, with the call's image (and last image) resized to the stage's pixel size. At full
// resolution the condition is the pipeline's own, which every transformer call carries: the condition is None
// and the latent is drawn as `prepare_latents` draws it, without encoding the image again.
std::pair<py::object, py::object> prepare_stage(const py::object &self, double s, const py::object &batch,
                                                const py::object &device, const py::object &generator) {
    std::vector<py::object> video = sg::triple_of(self.attr("_get_video_shape")(py::float_(s)));
    py::object pipe = self.attr(VK_STR("pipe"));
    py::object channels = latent_channels(self);
    const py::object &float32 = VK_IMPORT("torch", "float32");
    if (full_grid(self, s)) {
        std::vector<py::object> grid = grid_of(self, s);
        // The pipeline's own check of a list of generators.
        if (PyList_Check(generator.ptr()) && !py::int_(py::len(generator)).equal(batch))
            throw py::value_error("You have passed a list of generators of length " +
                                  std::to_string(py::len(generator)) + ", but requested an effective batch size of " +
                                  sg::text(batch) + ". Make sure the batch size matches the length of the generators.");
        py::object latent = VK_IMPORT("diffusers.utils.torch_utils", "randn_tensor")(
            py::make_tuple(batch, channels, grid[0], grid[1], grid[2]), py::arg("generator") = generator,
            py::arg("device") = device, py::arg("dtype") = float32);
        return {latent, py::none()};
    }
    py::object target = pipe.attr("_execution_device");
    py::object preprocess = pipe.attr("video_processor").attr("preprocess");
    auto as_tensor = [&](const py::object &picture) -> py::object {
        return preprocess(picture, py::arg("height") = video[1], py::arg("width") = video[2])
            .attr("to")(target, py::arg("dtype") = float32);
    };
    py::object image = as_tensor(self.attr("image"));
    py::object last = self.attr("last_image");
    if (!last.is_none()) last = as_tensor(last);
    py::object result = pipe.attr("prepare_latents")(image, batch, channels, video[1], video[2], video[0], float32,
                                                     device, generator, py::none(), last);
    std::vector<py::object> values = vk::unpack(result, 2);
    return {values[0], values[1]};
}

void generate_first_latent(py::object self, double s, py::object generator, py::object kwargs) {
    // One latent per generated video: the batch of the input the pipeline passed.
    py::object batch = sg::dim(sg::item(kwargs, "hidden_states"), 0);
    auto [latent, condition] =
        prepare_stage(self, s, batch, self.attr(VK_STR("pipe")).attr("_execution_device"), generator);
    self.attr(VK_STR("latent")) = latent;
    self.attr("condition") = condition;
}

py::object generate_noise(py::object self, py::object latent, double s) {
    py::object device = latent.attr("device");
    py::object generator = VK_IMPORT("torch", "Generator")(py::arg("device") = device);
    generator.attr("manual_seed")(0);
    auto [noise, condition] = prepare_stage(self, s, sg::dim(latent, 0), device, generator);
    self.attr("condition") = condition;
    return noise;
}

py::object overwrite_kwargs(py::object self, py::object step, double s, py::object kwargs) {
    const long long i = vk::arg_index(step, "step");
    py::dict kw = vk::arg_dict(kwargs, "kwargs");
    py::object incoming = kw[VK_STR("hidden_states")];
    py::object channels = latent_channels(self);
    py::object condition = self.attr("condition");
    const py::object &cat = VK_IMPORT("torch", "cat");
    // The pipeline hands the transformer its input in the transformer's dtype (cheaper to read here than the
    // model's `dtype`, which walks its parameters).
    py::object dtype = incoming.attr("dtype");
    py::object latent, input;
    if (i == 0) {
        latent = self.attr(VK_STR("latent"));
        // At full resolution the pipeline's own condition follows its latent channels.
        if (condition.is_none())
            condition = incoming[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                py::slice(channels, py::none(), py::none()))];
        input = cat(py::make_tuple(latent, condition), py::arg("dim") = 1).attr("to")(dtype);
    } else if (condition.is_none()) {
        // Full resolution: the pipeline passes its own latent and condition, exactly what the transformer takes.
        latent = input = incoming;
    } else {
        // The pipeline passes its padded full-grid latent and its own condition: keep the stage's corner.
        latent = incoming[corner(channels, grid_of(self, s))];
        input = cat(py::make_tuple(latent, condition), py::arg("dim") = 1).attr("to")(dtype);
    }
    py::object timestep = sg::step_timestep(self, step, sg::dim(latent, 0));
    kw[VK_STR("hidden_states")] = input;
    if (timestep) kw[VK_STR("timestep")] = timestep;
    return std::move(kw);
}

py::object unpad_scheduler_args(py::object self, double s, py::object args) {
    std::vector<py::object> values = vk::unpack(args, 3);
    py::tuple index = corner(latent_channels(self), grid_of(self, s));
    return py::make_tuple(values[0][index], values[1], values[2][index]);
}

py::object pad_scheduler_args(py::object self, double s, py::object args) {
    std::vector<py::object> values = vk::unpack(args, 3);
    std::vector<py::object> full = grid_of(self, 1.0);
    std::vector<py::object> stage = grid_of(self, s);
    const py::object &model_output = values[0];
    const py::object &sample = values[2];
    bool whole = true;
    for (size_t axis = 0; axis < 3; ++axis) whole = whole && full[axis].equal(stage[axis]);
    // At full resolution the corner is the whole grid: the tensors go to the scheduler as they are.
    if (whole) return py::make_tuple(model_output, values[1], sample);

    py::object channels = latent_channels(self);
    py::tuple index = corner(channels, stage);
    py::object dtype = VK_IMPORT("torch", "promote_types")(model_output.attr("dtype"), sample.attr("dtype"));
    py::object buffer = sample.attr("new_zeros")(
        py::make_tuple(2, sg::dim(model_output, 0), channels, full[0], full[1], full[2]), py::arg("dtype") = dtype);
    py::object noise_padding = buffer[py::int_(0)];
    py::object latent_padding = buffer[py::int_(1)];
    noise_padding[index] = model_output;
    latent_padding[index] = sample[index];
    return py::make_tuple(noise_padding, values[1], latent_padding);
}

py::object scale(py::object self, py::object latent, double, double s_next) {
    std::vector<py::object> grid = grid_of(self, s_next);
    return sg::resize(latent, py::make_tuple(grid[0], grid[1], grid[2]), self.attr(VK_STR("sampling_mode")), true);
}

const char *const kArgsSignature = "(self, scale_factor: float, args: Sequence[Any]) -> Tuple[Any, Any, Any]";

}  // namespace

PYBIND11_MODULE(stillmotion_driver, m) {
    m.doc() = "Pipeline helper of the Wan image-to-video pipelines.";

    const std::string args_params = sg::params_doc(
        {{sg::kScaleFactorParam, "The scale factor of the stage."},
         {"args : tuple", "The scheduler step's positional arguments: model output, timestep, sample."}});

    vk::ClassBuilder(m, "WanI2VHelper", VK_IMPORT(sg::kLoopBridge, "PipelineHelper"),
                     sg::class_doc("Model-specific adapter for Wan image-to-video (I2V) pipelines.",
                                   "WanImageToVideoPipeline")
                         .c_str())
        .env("torch", py::module_::import("torch"))
        .def("__init__", sg::kInitSignature, &init,
             "Initialize the helper.\n\n"
             "The spatial and temporal factors are the pipeline's `vae_scale_factor_spatial` and "
             "`vae_scale_factor_temporal`; `shift` is the scheduler configuration's. Raises ValueError for a "
             "scheduler without `set_shift` or a usable `shift`, one that shifts dynamically, and a pipeline with a "
             "second transformer or per-token timesteps.")
        .def("reset", "(self, *args, **kwargs) -> None", &reset,
             ("Reset the helper for a new pipeline call and keep its image.\n\n"
              "The image is the first positional argument, else the keyword `image`; `last_image` is kept too. "
              "Raises ValueError (\"No image provided\") without one, changing nothing.\n\n" +
              sg::params_doc({{"*args, **kwargs", "The arguments of the pipeline call."}}))
                 .c_str())
        .def("generate_first_latent", sg::kFirstLatentSignature, &generate_first_latent,
             sg::first_latent_doc(
                 "The float32 latent and the image condition (`condition`) come from the pipeline's "
                 "`prepare_latents` for the stage's video shape, one per video of the batch the transformer "
                 "receives, with the call's image resized to the stage's pixel size. At full resolution the latent "
                 "is drawn as `prepare_latents` draws it and `condition` is None: the pipeline's own condition is "
                 "used.")
                 .c_str())
        .def("overwrite_kwargs", sg::kOverwriteKwargsSignature, &overwrite_kwargs,
             sg::overwrite_kwargs_doc(
                 "`hidden_states` becomes the stage's latent (the first latent at step 0, else the leading corner of "
                 "the latent channels the pipeline passed) joined to `condition` (at full resolution the pipeline's "
                 "own), in the transformer's dtype; `timestep` is the scheduler's current timestep, one per video.")
                 .c_str())
        .def("scale", sg::kScaleSignature, &scale,
             sg::scale_doc("Interpolates frames, height and width together to the latent grid of "
                           "`scale_factor_next` in `sampling_mode` (align_corners=False for the modes that take it).")
                 .c_str())
        .def("change_scheduler_timesteps", "(self, scale_factor: float) -> None", &sg::change_scheduler_timesteps,
             sg::timesteps_doc("A reduced stage (scale factor below 1) runs with the configured `shift`, a "
                               "full-resolution stage with `shift` + 2; the timesteps cover the whole generation. "
                               "Everything is checked before the scheduler changes.")
                 .c_str())
        .def("generate_noise", "(self, latent: torch.Tensor, scale_factor: float) -> torch.Tensor", &generate_noise,
             ("Generate noise for the stage of `scale_factor` and rebuild `condition` at its size.\n\n"
              "The noise comes from the pipeline's `prepare_latents` with a generator seeded with 0 on `latent`'s "
              "device, one per video of `latent`'s batch; `latent` gives only its batch and device. At full "
              "resolution `condition` becomes None (the pipeline's own is used).\n\n" +
              sg::params_doc({{"latent : torch.Tensor", "The resized clean-latent estimate."},
                              {sg::kScaleFactorParam, "The scale factor of the next stage."}}) +
              sg::returns_doc("torch.Tensor", "float32 Gaussian noise at the stage's latent grid."))
                 .c_str())
        .def("unpad_scheduler_args", kArgsSignature, &unpad_scheduler_args,
             ("Cut the stage's corner out of the scheduler step's model output and sample (views).\n\n" +
              args_params + sg::returns_doc("tuple", "(model output, timestep, sample) at the stage's grid."))
                 .c_str())
        .def("pad_scheduler_args", kArgsSignature, &pad_scheduler_args,
             ("Place the model output and sample in the leading corner of full-grid tensors of zeros.\n\n"
              "Both are views of one zeroed buffer of the full-resolution grid, in the promoted dtype of the two; "
              "at full resolution the arguments pass unchanged.\n\n" +
              args_params + sg::returns_doc("tuple", "(model output, timestep, sample) at the full grid."))
                 .c_str())
        .def("_get_latent_shape", "(self, scale_factor: float) -> Tuple[int, int, int]", &get_latent_shape,
             sg::shape_doc("Compute the latent shape for a given scale factor.", "tuple of int",
                           "Latent frames, height and width. The frames are the pipeline's: a count not of the form "
                           "4n + 1 is rounded as the pipeline rounds it. Raises ValueError for a grid with an empty "
                           "axis.")
                 .c_str())
        .def("_get_video_shape", "(self, scale_factor: float) -> Tuple[int, int, int]", &get_video_shape,
             sg::shape_doc("Compute the video shape for a given scale factor.", "tuple of int",
                           "Frames, pixel height and width whose latent is `_get_latent_shape(scale_factor)`.")
                 .c_str())
        .finish();
}
