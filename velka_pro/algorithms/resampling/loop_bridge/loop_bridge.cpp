// PipelineHelper: the abstract adapter between the Resampler and one pipeline family.
#include "velka_core.hpp"

namespace {

// Reads `valid_sampling_modes` from the instance, so that attribute must be set before the first
// call. A subclass that replaced the list after construction is checked against the new list. The
// error message shows `repr` of the list, for example "Available modes: ['nearest', 'bilinear']".
void validate_sampling_mode(py::object self, py::str sampling_mode) {
    py::object valid = self.attr(VK_STR("valid_sampling_modes"));
    if (!vk::contains(valid, sampling_mode))
        throw py::value_error("Invalid sampling mode: " + py::cast<std::string>(sampling_mode) +
                              ". Available modes: " + py::cast<std::string>(py::repr(valid)));
}

// Does not check the type of `spatial_scaling_factor` or `temporal_scaling_factor`; each is stored
// as a Python float, so subclasses that divide sizes by them get float quotients unless they
// convert to int.
void init(py::object self, py::object pipe, py::object sampling_mode, py::object valid_sampling_modes,
          double spatial_scaling_factor, double temporal_scaling_factor) {
    self.attr(VK_STR("pipe")) = pipe;
    // The scheduler object is read once here. If `pipe.scheduler` is later reassigned,
    // `self.scheduler`, and with it the `timesteps` property, still refer to the object captured
    // now.
    self.attr(VK_STR("scheduler")) = pipe.attr(VK_STR("scheduler"));
    // `h`, `w`, `f` and `num_steps` stay None until `reset` is called for a pipeline call. Shape
    // code that multiplies them before that raises Python's TypeError.
    self.attr(VK_STR("h")) = py::none();
    self.attr(VK_STR("w")) = py::none();
    self.attr(VK_STR("f")) = py::none();
    self.attr(VK_STR("num_steps")) = py::none();
    // Must come before the validation call below, because `_validate_sampling_mode` looks the list
    // up on `self`.
    self.attr(VK_STR("valid_sampling_modes")) = valid_sampling_modes;
    // Goes through attribute lookup so a subclass override is used. A rejected mode raises after
    // `pipe`, `scheduler` and the size fields are already set, but before `sampling_mode` and the
    // scaling factors are.
    self.attr("_validate_sampling_mode")(sampling_mode);
    self.attr(VK_STR("sampling_mode")) = sampling_mode;
    self.attr(VK_STR("spatial_scaling_factor")) = py::float_(spatial_scaling_factor);
    self.attr(VK_STR("temporal_scaling_factor")) = py::float_(temporal_scaling_factor);
    self.attr(VK_STR("latent")) = py::none();
}

// Both a missing key and a key whose value is None give None. The borrowed handle is turned into
// an owned reference so the result outlives the dict lookup.
py::object keyword_or_none(const py::dict &kwargs, const char *key) {
    py::handle found = vk::kw_get(kwargs, key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// Gaussian noise shaped like `latent`, from a generator seeded with 0 on the latent's device at every call.
py::object generate_noise(py::object, py::object latent, double) {
    // `scale_factor` is ignored. Because the seed is reset to 0 on every call, the same shape,
    // dtype and device always give the same noise, and the result does not depend on the
    // pipeline's own generator.
    py::object device = latent.attr(VK_STR("device"));
    py::object generator = VK_IMPORT("torch", "Generator")(py::arg("device") = device);
    generator.attr("manual_seed")(0);
    return VK_IMPORT("torch", "randn")(latent.attr(VK_STR("shape")), py::arg("generator") = generator,
                                        py::arg("dtype") = latent.attr(VK_STR("dtype")),
                                        py::arg("device") = device);
}

}  // namespace

PYBIND11_MODULE(loop_bridge, m) {
    m.doc() = "Abstract base of the pipeline helpers of resampling.";

    vk::ClassBuilder(
        m, "PipelineHelper", py::module_::import("abc").attr("ABC"),
        "Base class of the pipeline helpers: adapts one pipeline family's denoising loop to the Resampler.\n\n"
        "pipe: The pipeline; its `scheduler` is captured at construction.\n"
        "sampling_mode: Interpolation mode of `torch.nn.functional.interpolate` used to resize latents; must be "
        "in `valid_sampling_modes`.\n"
        "valid_sampling_modes: The modes this helper accepts (the list itself is kept).\n"
        "spatial_scaling_factor: Output pixels per latent position along height and width.\n"
        "temporal_scaling_factor: Output frames per latent frame.\n\n"
        "Subclasses define `generate_first_latent`, `overwrite_kwargs`, `scale` and `change_scheduler_timesteps`.")
        .def("__init__",
             "(self, pipe, sampling_mode: str, valid_sampling_modes: list, spatial_scaling_factor: float = 8.0, "
             "temporal_scaling_factor: float = 4.0) -> None",
             &init, "Initialize the pipeline helper.")
        .def_property(
            "timesteps",
            [](py::object self) -> py::object { return self.attr(VK_STR("scheduler")).attr(VK_STR("timesteps")); },
            "Get the current timesteps of the scheduler.", "(self) -> torch.Tensor")
        .def_abstract("generate_first_latent",
                      "(self, scale_factor: float, generator: Optional[torch.Generator], kwargs: Dict[str, Any]) "
                      "-> None",
                      [](py::object, double, py::object, py::object) { vk::raise_not_implemented(); },
                      "Generate the first latent of the generation at the resolution of `scale_factor` and keep it "
                      "in `latent`.")
        .def_abstract("overwrite_kwargs",
                      "(self, step: int, scale_factor: float, kwargs: Dict[str, Any]) -> Dict[str, Any]",
                      [](py::object, long long, double, py::object kwargs) {
                          // `kwargs` is passed through `vk::arg_dict` first, so an argument it
                          // rejects fails with that error rather than NotImplementedError.
                          vk::arg_dict(kwargs, "kwargs");
                          vk::raise_not_implemented();
                      },
                      "Return the backbone's keyword arguments for `step` at the resolution of `scale_factor`.")
        .def_abstract("scale", "(self, latent: torch.Tensor, scale_factor: float, scale_factor_next: float) -> "
                               "torch.Tensor",
                      [](py::object, py::object, double, double) { vk::raise_not_implemented(); },
                      "Resample `latent` from the resolution of `scale_factor` to that of `scale_factor_next`.")
        .def_abstract("change_scheduler_timesteps", "(self, scale_factor: float) -> None",
                      [](py::object, double) { vk::raise_not_implemented(); },
                      "Recompute the scheduler's timesteps in place for the resolution of `scale_factor`.")
        .def("reset", "(self, *args, **kwargs) -> None",
             [](py::object self, py::tuple, py::dict kwargs) {
                 // Only keyword arguments are read; positional arguments are ignored. For example,
                 // `reset(height=1024, width=1024)` leaves `f` and `num_steps` as None.
                 self.attr(VK_STR("h")) = keyword_or_none(kwargs, "height");
                 self.attr(VK_STR("w")) = keyword_or_none(kwargs, "width");
                 self.attr(VK_STR("f")) = keyword_or_none(kwargs, "num_frames");
                 self.attr(VK_STR("num_steps")) = keyword_or_none(kwargs, "num_inference_steps");
                 // Clearing `latent` means `generate_first_latent` must run again before step 0 of
                 // the next call substitutes it.
                 self.attr(VK_STR("latent")) = py::none();
             },
             "Reset the helper for a new pipeline call: store its height, width, frame and step counts (None when "
             "absent) and clear `latent`.")
        .def("_validate_sampling_mode", "(self, sampling_mode: str) -> None", &validate_sampling_mode,
             "Validate the sampling mode against `valid_sampling_modes`.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 // The mode is validated before it is stored, so an invalid value raises and
                 // leaves the previous `sampling_mode` in place.
                 py::object mode = vk::kw_or_attr(kwargs, "sampling_mode", self);
                 self.attr("_validate_sampling_mode")(mode);
                 self.attr(VK_STR("sampling_mode")) = mode;
             },
             "Set the parameters of the helper; reads only `sampling_mode`.")
        .def("extract_noise_pred",
             "(self, backbone_output, latent: torch.Tensor, scale_factor: float) -> torch.Tensor",
             [](py::object, py::object backbone_output, py::object, double) { return backbone_output; },
             "Return the noise prediction that matches `latent` from the backbone output.")
        .def("generate_noise", "(self, latent: torch.Tensor, scale_factor: float) -> torch.Tensor", &generate_noise,
             "Return Gaussian noise shaped like `latent`, drawn from a generator seeded with 0 on its device.")
        .def("pad_scheduler_args", "(self, scale_factor: float, args: Sequence[Any]) -> Sequence[Any]",
             [](py::object, double, py::object args) { return args; },
             "Return the positional arguments to hand to the scheduler's step.")
        .def("unpad_scheduler_args", "(self, scale_factor: float, args: Sequence[Any]) -> Sequence[Any]",
             [](py::object, double, py::object args) { return args; },
             "Return the noise prediction, timestep and latent from the arguments of the scheduler's step.")
        .finish();
}
