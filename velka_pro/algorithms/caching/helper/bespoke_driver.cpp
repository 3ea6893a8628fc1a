// CustomHelper: the cache helper of a pipeline that the user describes by hand.
//
// Built unconfigured; `configure` names the backbone and its call method, the pipeline and its generation method,
// and the keyword that carries the step count. While enabled, every generation call starts the step count over and
// every backbone call is computed or served from the cache mode as the schedule says.
#include "helper_frame.hpp"

namespace {

constexpr const char *kCacheHelper = "velka_pro.algorithms.caching.helper.cache_helper";

const py::object &base_class() { return VK_IMPORT(kCacheHelper, "CacheHelper"); }

bool flag(py::handle self, const char *name) { return vk::truthy(vk::getattr_or(self, name, py::bool_(false))); }

void configure(py::object self, py::object backbone, py::str backbone_method, py::object pipe, py::str pipe_method,
               py::str step_name, long long calls) {
    if (calls < 1) throw py::value_error("The parameter `num_backbone_calls_per_step` must be at least 1.");
    // Both methods must exist before anything changes (an AttributeError propagates from here).
    py::object pipe_call = pipe.attr(pipe_method);
    py::object(backbone.attr(backbone_method));
    // An enabled resampler captured the pipeline's methods when it was built; hooks configured now would sit
    // outside it and see the wrong resolution.
    py::object resampler = vk::getattr_or(pipe, "resampling_helper", py::none());
    if (!resampler.is_none() && flag(resampler, "enabled"))
        throw py::value_error(
            "Configure the cache helper before resampling: disable `pipe.resampling_helper`, call configure(...), "
            "then enable the resampler again.");

    // A helper configured before starts afresh: its hooks come off first, so nothing is wrapped twice. When the
    // new set-up fails, the helper goes back to what it was and runs as before.
    vk::Transaction tx;
    // Undone last first: the state comes back (`enabled` true with the removed hook records), then the hooks are put
    // back in their places through those records.
    if (flag(self, "enabled")) tx.on_rollback([self] {
        self.attr("enabled") = false;
        self.attr("enable")();
    });
    tx.keep_state(self);
    self.attr("disable")();

    self.attr("pipe") = pipe;
    self.attr("pipe_call_method") = pipe_method;
    self.attr("pipe_call") = pipe_call;
    self.attr("step_argument") = step_name;
    self.attr("num_backbone_calls") = calls;
    base_class().attr("__init__")(self, self.attr("schedule"), self.attr("cache"), backbone, backbone_method);
    self.attr("_pipe_hook") = py::none();
    self.attr("configured") = true;
    self.attr("enable")();
    tx.commit();
}

void enable(py::object self) {
    if (!flag(self, "configured")) return;
    const std::string method = vk::arg_str(self.attr("pipe_call_method"), "pipe_call_method");
    helper_frame::enable_with_hook(self, base_class(), self.attr("pipe"), method.c_str(), "_wrapped_pipe_call",
                                   "_pipe_hook", "pipe_call");
}

void disable(py::object self) { helper_frame::disable_with_hook(self, base_class(), "_pipe_hook"); }

py::object wrapped_pipe_call(py::object self, py::tuple args, py::dict kwargs) {
    py::str step_name = vk::arg_str(self.attr("step_argument"), "step_argument");
    py::object num_steps = vk::dict_get(kwargs, step_name);
    if (!num_steps) {
        throw py::value_error("The argument " + py::cast<std::string>(step_name) +
                              " was not found in the kwargs of the pipe call.");
    }
    // The caller's step count as an int, for the plan and for the pipeline below.
    const std::string key = py::cast<std::string>(step_name);
    kwargs = vk::call_counts(kwargs, {key.c_str()});
    self.attr("_reset")(1);
    self.attr(VK_STR("pipe_num_steps")) = kwargs[step_name];
    return self.attr("pipe_call")(*args, **kwargs);
}

py::object wrapped_backbone_call(py::object self, py::tuple args, py::dict kwargs) {
    py::object num_steps = vk::call(self.attr(VK_STR("_get_num_steps")), args, kwargs);
    py::object schedule = self.attr(VK_STR("schedule"));
    if (vk::attr_int(self, "step") >= vk::attr_int(schedule, "num_steps") ||
        num_steps.not_equal(schedule.attr(VK_STR("num_steps"))))
        self.attr(VK_STR("_reset"))(num_steps);

    py::object latent = vk::call(self.attr(VK_STR("_extract_latent")), args, kwargs);
    return helper_frame::serve_or_compute(
        self, latent, [&] { return helper_frame::compute_and_store(self, latent, args, kwargs); }, [] {});
}

}  // namespace

PYBIND11_MODULE(bespoke_driver, m) {
    m.doc() = "Cache helper for pipelines that the user describes by hand.";

    vk::ClassBuilder(m, "CustomHelper", base_class(),
                     "Cache helper for custom pipelines.\n\n"
                     "Built unconfigured; `configure` names the backbone and the method that computes one "
                     "prediction, the pipeline and its generation method, and the keyword of the generation call "
                     "that carries the number of inference steps. Every generation call starts a new plan; every "
                     "backbone call runs the backbone or serves its output from the cache mode.")
        .def("__init__", "(self, schedule, cache) -> None",
             [](py::object self, py::object schedule, py::object cache) {
                 self.attr("schedule") = schedule;
                 self.attr("cache") = cache;
                 self.attr("configured") = false;
                 self.attr("enabled") = false;
                 self.attr("pipe_num_steps") = 1;
             },
             "Initialize the helper with its schedule and cache mode; `configure` completes it.")
        .def("configure",
             "(self, backbone, backbone_call_method: str, pipe, pipe_call_method: str, step_argument: str, "
             "num_backbone_calls_per_step: int = 1) -> None",
             &configure,
             "Name the backbone and its call method, the pipeline and its generation method, and the keyword that "
             "carries the step count; then enable the helper. A configured helper is disabled and set up afresh.")
        .def("enable", "(self) -> None", &enable,
             "Install the pipeline and backbone hooks; does nothing before `configure`.")
        .def("disable", "(self) -> None", &disable, "Restore the pipeline's and the backbone's own methods.")
        .def("_wrapped_backbone_call", "(self, *args, **kwargs)", &wrapped_backbone_call,
             "Compute the backbone or serve its output from the cache, as the schedule says.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs)", &wrapped_pipe_call,
             "Start a generation: reset the counters and cache modes, record the step count, run the pipeline.")
        .def("_get_num_steps", "(self, *args, **kwargs) -> int",
             [](py::object self, py::tuple, py::dict) {
                 return vk::result_int(self.attr(VK_STR("pipe_num_steps")), "_get_num_steps");
             },
             "Number of inference steps of the current generation.")
        .def("_unpack_noise_pred", "(self, noise_pred) -> Tensor",
             [](py::object self, py::object noise_pred) -> py::object {
                 if (PyTuple_Check(noise_pred.ptr())) {
                     self.attr(VK_STR("return_tuple")) = true;
                     return noise_pred[py::int_(0)];
                 }
                 self.attr(VK_STR("return_tuple")) = false;
                 return noise_pred;
             },
             "The prediction tensor of a backbone output: the first element of a tuple, else the output.")
        .def("_pack_noise_pred", "(self, noise_pred) -> Union[Tensor, Tuple[Tensor]]",
             [](py::object self, py::object noise_pred) -> py::object {
                 // Before any computed step the backbone's form is unknown: the tensor is returned as it is.
                 if (flag(self, "return_tuple")) return py::make_tuple(noise_pred);
                 return noise_pred;
             },
             "Pack a prediction the way the backbone returned its last computed output.")
        .def("_extract_latent", "(self, *args, **kwargs) -> Tensor",
             [](py::object, py::tuple args, py::dict kwargs) -> py::object {
                 if (!args.empty()) return args[0];
                 if (py::handle found = vk::kw_get(kwargs, "hidden_states"))
                     return py::reinterpret_borrow<py::object>(found);
                 return VK_IMPORT("torch", "Tensor")();
             },
             "The latent of a backbone call: its first positional argument, else `hidden_states`, else an empty "
             "tensor.")
        .finish();
}
