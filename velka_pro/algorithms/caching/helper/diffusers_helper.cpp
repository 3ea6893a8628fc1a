// DiffusersHelper: the cache helper of a diffusers pipeline.
//
// It hooks the backbone's `forward` and the pipeline's `__call__`. A pipeline call marks the start of a
// generation; the first backbone call after it rebuilds the plan for the pipeline's step count. Steps are told
// apart by the scheduler's progress and the backbone's timestep: backbone calls that share both belong to one
// denoising step, so pipelines that call their backbone several times per step (separate guidance passes) are
// counted right without configuration (the count is learned afresh in every generation); `step` advances after
// the last backbone call of a step, before the pipeline calls its scheduler.
#include "helper_frame.hpp"

namespace {

constexpr const char *kCacheHelper = "velka_pro.algorithms.caching.helper.cache_helper";

const py::object &base_class() { return VK_IMPORT(kCacheHelper, "CacheHelper"); }

// The latent of a backbone call: its first positional argument, else the keyword "hidden_states", else None.
py::object extract_latent(const py::tuple &args, const py::dict &kwargs) {
    if (!args.empty()) return args[0];
    if (py::handle found = vk::kw_get(kwargs, "hidden_states")) return py::reinterpret_borrow<py::object>(found);
    return py::none();
}

// The timestep argument of a backbone call (None when the call carries none).
py::object timestep_arg(const py::tuple &args, const py::dict &kwargs) {
    py::handle t = vk::kw_get(kwargs, "timestep");
    if (!t && args.size() > 1) t = args[1];
    return t ? py::reinterpret_borrow<py::object>(t) : py::object(py::none());
}

// A timestep as a number: the first element of a tensor (None for an empty one), else the value itself.
py::object timestep_value(const py::object &t) {
    if (t.is_none() || !py::isinstance(t, VK_IMPORT("torch", "Tensor"))) return t;
    if (!vk::truthy(t.attr("numel")())) return py::none();
    return t.attr("reshape")(-1)[py::int_(0)].attr("item")();
}

// An instance attribute read straight from the object's __dict__ (None when absent): the scheduler counters are
// plain instance attributes, and a failed lookup would go through the scheduler's config fallback.
py::object instance_attr(py::handle obj, const py::object &name) {
    py::object value = vk::instance_attr(obj, name);
    return value ? value : py::none();
}

// What identifies the denoising step of a backbone call: the scheduler's step counters, which move at every
// scheduler step, and the timestep. The timestep is kept as given and read as a number only when the counters
// cannot tell two calls apart, so most calls cost no tensor read.
py::object progress_token(py::handle self, const py::tuple &args, const py::dict &kwargs) {
    py::object scheduler = instance_attr(self.attr(VK_STR("pipe")), VK_STR("scheduler"));
    py::object step_index = py::none(), counter = py::none();
    if (!scheduler.is_none()) {
        step_index = instance_attr(scheduler, VK_STR("_step_index"));
        counter = instance_attr(scheduler, VK_STR("counter"));
    }
    return py::make_tuple(step_index, counter, timestep_arg(args, kwargs));
}

bool same_token(const py::object &a, const py::object &b) {
    if (a.is_none() || b.is_none()) return false;
    py::tuple x(a), y(b);
    if (!x[0].equal(y[0]) || !x[1].equal(y[1])) return false;
    py::object tx = x[2], ty = y[2];
    if (tx.is(ty)) return !tx.is_none();
    py::object vx = timestep_value(tx), vy = timestep_value(ty);
    return !vx.is_none() && vx.equal(vy);
}

// Keeps one cache mode per counted backbone call: drops the slots past `n`.
void trim_cache_slots(py::object self, long long n) {
    py::list cache_list = self.attr(VK_STR("cache_list"));
    if (static_cast<long long>(cache_list.size()) > n) cache_list.attr("__delitem__")(VK_IMPORT("builtins", "slice")(n, py::none()));
}

// A new generation: the calls per step are learned again from its first step, the plan is rebuilt for its step
// count. A count learned earlier would otherwise hold `step` back at steps with fewer calls until a later step
// showed the difference.
void start_generation(py::object self) {
    self.attr(VK_STR("num_backbone_calls")) = 1;
    trim_cache_slots(self, 1);
    self.attr("_reset")(self.attr("_get_num_steps")());
}

void ensure_cache_slots(py::object self, long long n) {
    py::list cache_list = self.attr(VK_STR("cache_list"));
    const py::object &deepcopy = VK_IMPORT("copy", "deepcopy");
    while (static_cast<long long>(cache_list.size()) < n) {
        cache_list.append(deepcopy(self.attr("_cache_template")));
    }
}

// Places the call in its step: learns the number of backbone calls per step from the calls seen, and starts a
// new generation when one is pending or the counter ran past the plan.
void locate_call(py::object self, const py::tuple &args, const py::dict &kwargs) {
    py::object token = progress_token(self, args, kwargs);
    py::object last = self.attr(VK_STR("_last_token"));
    const long long calls = helper_frame::calls_per_step(self);
    const long long index = vk::attr_int(self, "cache_index");
    const long long step = vk::attr_int(self, "step");

    if (vk::truthy(self.attr(VK_STR("_generation_pending")))) {
        self.attr("_generation_pending") = false;
        start_generation(self);
    } else if (same_token(token, last)) {
        if (index == 0 && step > 0) {
            // The step had one more backbone call than counted: take the step back and widen it.
            self.attr(VK_STR("step")) = step - 1;
            self.attr(VK_STR("cache_index")) = calls;
            self.attr(VK_STR("num_backbone_calls")) = calls + 1;
            ensure_cache_slots(self, calls + 1);
        }
    } else if (index != 0) {
        // A new step began before the counted calls were used up: the steps are shorter.
        self.attr(VK_STR("num_backbone_calls")) = index;
        trim_cache_slots(self, index);
        self.attr(VK_STR("step")) = step + 1;
        self.attr(VK_STR("cache_index")) = 0;
    }
    self.attr("_last_token") = token;

    if (vk::attr_int(self, "step") >= vk::attr_int(self.attr(VK_STR("schedule")), "num_steps") &&
        vk::attr_int(self, "cache_index") == 0) {
        start_generation(self);
    }
}

py::object wrapped_backbone_call(py::object self, py::tuple args, py::dict kwargs) {
    locate_call(self, args, kwargs);
    py::object latent = extract_latent(args, kwargs);
    return helper_frame::serve_or_compute(
        self, latent,
        [&] { return vk::call(self.attr(VK_STR("_compute_step")), py::make_tuple(latent) + args, kwargs); },
        [&] {
            // A served call is packed as it asks when it says so; else like the last computed output.
            py::handle asked = vk::kw_get(kwargs, "return_dict");
            if (!asked || !PyBool_Check(asked.ptr())) return;
            py::object known = self.attr(VK_STR("_model_output_class"));
            if (asked.ptr() == Py_False) {
                self.attr(VK_STR("return_tuple")) = true;
            } else if (!known.is_none()) {
                self.attr(VK_STR("return_tuple")) = false;
                self.attr(VK_STR("_output_class")) = known;
            }
        });
}

}  // namespace

PYBIND11_MODULE(diffusers_helper, m) {
    m.doc() = "Cache helper of diffusers pipelines.";

    vk::ClassBuilder(m, "DiffusersHelper", base_class(),
                     "Cache helper for diffusers pipelines.\n\n"
                     "Hooks the pipeline's backbone (`forward`) and the pipeline call. Every computed step goes "
                     "through `_compute_step`; served steps come from the cache mode of the current backbone call.")
        .def("__init__", "(self, schedule, cache, pipe, backbone) -> None",
             [](py::object self, py::object schedule, py::object cache, py::object pipe, py::object backbone) {
                 self.attr("num_backbone_calls") = 1;
                 base_class().attr("__init__")(self, schedule, cache, backbone, "forward");
                 self.attr("pipe") = pipe;
                 self.attr("pipe_call") = py::none();
                 self.attr("return_tuple") = false;
                 self.attr("_output_class") = py::none();
                 self.attr("_model_output_class") = py::none();
                 self.attr("_generation_pending") = true;
                 self.attr("_last_token") = py::none();
                 self.attr("_pipe_hook") = py::none();
             },
             "Initialize the helper for `pipe` and its backbone; no hook is installed.")
        .def("enable", "(self) -> None",
             [](py::object self) {
                 helper_frame::enable_with_hook(self, base_class(), self.attr("pipe"), "__call__", "_wrapped_pipe_call",
                                                "_pipe_hook", "pipe_call");
             },
             "Install the pipeline and backbone hooks.")
        .def("disable", "(self) -> None",
             [](py::object self) { helper_frame::disable_with_hook(self, base_class(), "_pipe_hook"); },
             "Restore the pipeline's and the backbone's own methods.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 self.attr("_generation_pending") = true;
                 return self.attr("pipe_call")(*args, **kwargs);
             },
             "Mark the start of a generation and run the pipeline.")
        .def("_wrapped_backbone_call", "(self, *args, **kwargs)", &wrapped_backbone_call,
             "Compute the backbone or serve its output from the cache, as the schedule says.")
        .def("_get_num_steps", "(self) -> int",
             [](py::object self) -> py::object {
                 py::object pipe = self.attr("pipe");
                 py::object n = vk::getattr_or(pipe, "_num_timesteps", py::none());
                 if (vk::is_exact_int(n) && vk::arg_int(n, "_num_timesteps") > 0) return n;
                 return py::int_(vk::length(pipe.attr("scheduler").attr("timesteps")));
             },
             "Number of denoising steps of the current generation.")
        .def("_compute_step", "(self, latent, *args, **kwargs)",
             [](py::object self, py::object latent, py::tuple args, py::dict kwargs) {
                 return helper_frame::compute_and_store(self, latent, args, kwargs);
             },
             "Run the backbone, store its prediction in the current cache mode and return the prediction.")
        .def("_unpack_noise_pred", "(self, output)",
             [](py::object self, py::object output) -> py::object {
                 if (py::isinstance<py::tuple>(output)) {
                     self.attr("return_tuple") = true;
                     self.attr("_output_class") = py::none();
                     return py::tuple(output)[0];
                 }
                 self.attr("return_tuple") = false;
                 if (py::isinstance(output, VK_IMPORT("diffusers.utils", "BaseOutput"))) {
                     self.attr("_output_class") = py::type::of(output);
                     self.attr("_model_output_class") = py::type::of(output);
                     return output[py::int_(0)];
                 }
                 self.attr("_output_class") = py::none();
                 return output;
             },
             "The prediction tensor of a backbone output (a tensor, a tuple or a model output).")
        .def("_pack_noise_pred", "(self, noise_pred)",
             [](py::object self, py::object noise_pred) -> py::object {
                 if (vk::truthy(self.attr("return_tuple"))) return py::make_tuple(noise_pred);
                 py::object cls = self.attr("_output_class");
                 if (!cls.is_none()) return cls(noise_pred);
                 return noise_pred;
             },
             "Pack a prediction the way the backbone returned its last computed output.")
        .finish();
}
