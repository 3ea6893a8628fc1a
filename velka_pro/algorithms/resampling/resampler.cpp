// Resampler: runs a flow-matching pipeline's denoising loop at the latent resolutions of a stage plan.
//
// Four hooks carry it: the pipeline's `__call__` resets the per-generation state, the backbone's `forward` puts the
// first reduced latent in place and rewrites the backbone's arguments for the current resolution, the scheduler's
// `step` carries the latent over to the next resolution at the last step of each stage, and, with a cache helper on
// the pipeline, its schedule's `rescale` forces a computed step after every resolution change. Each hook calls
// what it replaced, so hooks of other components nest on either side.
#include "velka_core.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.resampling.resampler";

// Fallbacks for size and step-count parameters the pipeline class declares without a usable default.
constexpr long long kDefaultSize = 1024;
constexpr long long kDefaultNumSteps = 50;

// Positions of the hook records in `_hooks`.
enum Hook : size_t { kPipeHook = 0, kBackboneHook = 1, kSchedulerHook = 2, kRescaleHook = 3 };

// ---------------------------------------------------------------------------------------------------------------
// Defaults of the pipeline call

struct Declared {
    bool present = false;  // the class's `__call__` names the parameter
    py::object value;      // its declared default (inspect's `empty` when it has none)
};

py::object call_parameters(py::handle pipe) {
    py::object call_attr = py::type::handle_of(pipe).attr("__call__");
    return VK_IMPORT("inspect", "signature")(call_attr).attr("parameters");
}

Declared declared(const py::object &parameters, const char *name) {
    Declared out;
    py::str key(name);
    if (!vk::contains(parameters, key)) return out;
    out.present = true;
    out.value = parameters[key].attr("default");
    return out;
}

bool is_empty(const py::object &value) { return value.is(VK_IMPORT("inspect", "Parameter").attr("empty")); }

bool usable(const Declared &d) { return d.present && !is_empty(d.value) && vk::truthy(d.value); }

// A declared default that is truthy, else the fallback.
py::object usable_default(const Declared &d, py::object fallback) { return usable(d) ? d.value : fallback; }

// The image side the pipeline itself uses when it is given none: diffusers pipelines take
// `default_sample_size * vae_scale_factor`. nullptr when the pipeline offers no such rule.
py::object pipeline_side(py::handle pipe) {
    py::object sample = vk::getattr_or_null(pipe, "default_sample_size");
    py::object factor = vk::getattr_or_null(pipe, "vae_scale_factor");
    if (!sample || !factor || !vk::is_exact_int(sample) || !vk::is_exact_int(factor)) return py::object();
    return sample * factor;
}

// The height or width the generation runs at: the caller's value; for an absent key the class's declared
// default; and where the pipeline derives the size itself (the key passed as None, or declared without a
// usable default) the pipeline's own rule, else the Resampler's default.
py::object resolve_side(py::handle self, const py::dict &kwargs, const py::object &parameters, const char *key,
                        const char *default_attr) {
    py::handle given = vk::kw_get(kwargs, key);
    if (given && !given.is_none()) return py::reinterpret_borrow<py::object>(given);
    py::object fallback = self.attr(default_attr);
    if (!given && usable(declared(parameters, key))) return fallback;
    py::object own = pipeline_side(self.attr(VK_STR("pipe")));
    return own ? own : fallback;
}

// ---------------------------------------------------------------------------------------------------------------
// Hooks

// How many calls of the owning pipeline are running (the hooks act only inside one).
long long active_calls(py::handle self) {
    py::object count = vk::getattr_or_null(self, "_active_calls");
    return count ? vk::arg_int(count, "_active_calls") : 0;
}

// The callable a hook replaced while the Resampler is enabled, else the one captured at construction.
py::object replaced(py::handle self, Hook index, const char *captured) {
    if (vk::truthy(self.attr(VK_STR("enabled")))) {
        py::tuple records(self.attr(VK_STR("_hooks")));
        if (index < records.size()) return vk::hook_original(records[index]);
    }
    return self.attr(captured);
}

// An enabled Resampler other than `self` among the owners of the hooks of `target.<name>`.
bool other_resampler_hooked(py::handle self, py::handle target, const char *name) {
    const py::object &resampler_class = VK_IMPORT(kModule, "Resampler");
    for (py::handle record : vk::hook_chain(target, name)) {
        py::object owner = record.attr("owner");
        if (!owner.is(self) && py::isinstance(owner, resampler_class)) return true;
    }
    return false;
}

void init(py::object self, py::object pipe, py::object stage_plan, py::object loop_bridge) {
    // Everything is read first: a failure leaves no attribute set. A plan or helper of the wrong kind (None)
    // would fail only inside the next generation.
    if (!py::isinstance(stage_plan, VK_IMPORT(kModule, "ResamplingSchedule")))
        vk::raise_type("stage_plan", "ResamplingSchedule", stage_plan);
    if (!py::isinstance(loop_bridge, VK_IMPORT(kModule, "PipelineHelper")))
        vk::raise_type("loop_bridge", "PipelineHelper", loop_bridge);
    py::object backbone = pipe.attr("transformer");
    py::object backbone_call = backbone.attr("forward");
    py::object pipe_call = pipe.attr("__call__");
    py::object scheduler = pipe.attr("scheduler");
    py::object scheduler_step = scheduler.attr("step");
    py::object cache_helper = vk::getattr_or_null(pipe, "cache_helper");
    const bool use_caching = static_cast<bool>(cache_helper);
    py::object rescale;
    if (use_caching) rescale = cache_helper.attr("schedule").attr("rescale");

    py::object parameters = call_parameters(pipe);
    py::object height = usable_default(declared(parameters, "height"), py::int_(kDefaultSize));
    py::object width = usable_default(declared(parameters, "width"), py::int_(kDefaultSize));
    py::object num_steps =
        usable_default(declared(parameters, "num_inference_steps"), py::int_(kDefaultNumSteps));
    Declared frames = declared(parameters, "num_frames");
    py::object num_frames = frames.present && !is_empty(frames.value) ? frames.value : py::none();

    self.attr("pipe") = pipe;
    self.attr("stage_plan") = stage_plan;
    self.attr("loop_bridge") = loop_bridge;
    self.attr("backbone") = backbone;
    self.attr("backbone_call") = backbone_call;
    self.attr("pipe_call") = pipe_call;
    self.attr("scheduler") = scheduler;
    self.attr("scheduler_step") = scheduler_step;
    self.attr("use_caching") = py::bool_(use_caching);
    if (use_caching) self.attr("rescale") = rescale;
    self.attr("default_height") = height;
    self.attr("default_width") = width;
    self.attr("default_num_inference_steps") = num_steps;
    self.attr("default_num_frames") = num_frames;
    self.attr("generator") = py::none();
    self.attr("step") = 0;
    self.attr("enabled") = false;
}

void enable(py::object self) {
    if (vk::truthy(self.attr("enabled"))) return;
    py::object pipe = self.attr("pipe");
    py::object backbone = self.attr("backbone");
    py::object scheduler = self.attr("scheduler");
    const bool use_caching = vk::truthy(self.attr("use_caching"));
    py::object schedule = use_caching ? py::object(pipe.attr("cache_helper").attr("schedule")) : py::object();

    const std::pair<py::handle, const char *> targets[] = {
        {pipe, "__call__"}, {backbone, "forward"}, {scheduler, "step"}, {schedule, "rescale"}};
    for (const auto &[target, name] : targets)
        if (target && other_resampler_hooked(self, target, name))
            throw py::value_error(
                "Another resampler is enabled on this pipeline; disable it before enabling this one.");

    static const char *const methods[] = {"_wrapped_pipe_call", "_wrapped_backbone_call", "_wrapped_scheduler_step",
                                          "_wrapped_rescale"};
    // The records of the last `disable()`: each hook goes back to its own place in its chain.
    py::object kept = vk::getattr_or_null(self, "_hooks");
    vk::Transaction tx;
    py::list records;
    for (size_t i = 0; i < 4; ++i) {
        if (!targets[i].first) continue;
        py::object previous = kept && i < vk::length(kept) ? py::object(vk::to_tuple(kept)[i]) : py::object();
        // All but the pipeline's own hook act only while one of its calls runs (`_active_calls`).
        py::object record = vk::install_hook(targets[i].first, targets[i].second, self, methods[i], previous,
                                             py::tuple(), i == kPipeHook ? nullptr : "_active_calls");
        tx.on_rollback([record] { vk::remove_hook(record); });
        records.append(record);
    }
    tx.setattr(self, "_hooks", vk::to_tuple(records));
    tx.setattr(self, "enabled", py::bool_(true));
    tx.commit();
}

// Takes every hook out of its chain; the records are kept, so that `enable()` puts them back in place.
void disable(py::object self) {
    if (!vk::truthy(self.attr("enabled"))) return;
    for (py::handle record : vk::to_tuple(self.attr("_hooks"))) vk::remove_hook(record);
    self.attr("enabled") = false;
}

// The stage plan's four settings, to put back when the helper refuses a keyword set.
constexpr const char *kStageSettings[] = {"stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor",
                                          "stage_2_fraction"};

void set_params(py::object self, py::dict kwargs) {
    py::object stage_plan = self.attr("stage_plan");
    vk::Transaction tx;
    for (const char *setting : kStageSettings)
        if (py::object value = vk::getattr_or_null(stage_plan, setting))
            tx.on_rollback([stage_plan, setting, value] { py::setattr(stage_plan, setting, value); });
    vk::call(stage_plan.attr("set_params"), py::tuple(), kwargs);
    vk::call(self.attr("loop_bridge").attr("set_params"), py::tuple(), kwargs);
    tx.commit();
}

void wrapped_rescale(py::object self, long long num_steps, py::dict kwargs) {
    vk::call(replaced(self, kRescaleHook, "rescale"), py::make_tuple(num_steps), kwargs);

    py::object schedule = self.attr(VK_STR("pipe")).attr("cache_helper").attr("schedule");
    const long long n = py::cast<long long>(schedule.attr(VK_STR("num_steps")));
    py::object flags = schedule.attr(VK_STR("schedule"));
    py::object stage_plan = self.attr(VK_STR("stage_plan"));
    const py::object &one = VK_ONCE(py::int_(1));
    // The first step of every later stage is computed; a change at the last step would point past the plan.
    for (long long step = 0; step + 1 < n; ++step)
        if (vk::truthy(stage_plan.attr(VK_STR("is_stage_change"))(step))) flags[py::int_(step + 1)] = one;
}

// Every reduced stage must keep at least one latent cell along each axis; a size too small for its scale factor
// is refused before the pipeline runs (the interpolation would fail midway).
void check_stage_sizes(py::handle self, long long num_steps) {
    py::object loop_bridge = self.attr(VK_STR("loop_bridge"));
    py::object latent_shape = vk::getattr_or_null(loop_bridge, "_get_latent_shape");
    if (!latent_shape) return;
    py::object stage_plan = self.attr(VK_STR("stage_plan"));
    std::vector<double> checked;
    for (long long step = 0; step < num_steps; ++step) {
        const double s = vk::arg_float(stage_plan[py::int_(step)], "scale_factor");
        if (s == 1.0 || std::find(checked.begin(), checked.end(), s) != checked.end()) continue;
        checked.push_back(s);
        for (const py::object &side : vk::items(latent_shape(py::float_(s))))
            if (vk::arg_index(side, "latent size") < 1) {
                py::object h = vk::getattr_or(loop_bridge, "h", py::none());
                py::object w = vk::getattr_or(loop_bridge, "w", py::none());
                throw py::value_error("The size " + py::cast<std::string>(py::str(h)) + " x " +
                                      py::cast<std::string>(py::str(w)) + " is too small for the scale factor " +
                                      py::cast<std::string>(py::repr(py::float_(s))) +
                                      ": its latent grid at that scale would be empty. Use a larger size or a "
                                      "larger scale factor.");
            }
    }
}

// What a resampled generation cannot honour, since the resampler sets it itself at every stage.
struct Refused {
    const char *key;
    const char *what;
};
constexpr Refused kRefused[] = {
    {"latents", "draws the first latent of each generation itself, at the first stage's resolution"},
    {"sigmas", "sets the noise schedule itself, for each stage's resolution from the step count"},
    {"timesteps", "sets the noise schedule itself, for each stage's resolution from the step count"},
};

py::object wrapped_pipe_call(py::object self, py::tuple args, py::dict kwargs) {
    // The caller's counts as ints, for the helpers and for the pipeline below.
    kwargs = vk::call_counts(kwargs, {"num_inference_steps", "num_frames"}, {"height", "width"});
    py::object parameters = call_parameters(self.attr(VK_STR("pipe")));
    py::dict call_kwargs(kwargs.attr("copy")());
    call_kwargs["height"] = resolve_side(self, kwargs, parameters, "height", "default_height");
    call_kwargs["width"] = resolve_side(self, kwargs, parameters, "width", "default_width");
    if (!vk::kw_get(kwargs, "num_frames")) call_kwargs["num_frames"] = self.attr("default_num_frames");
    if (!vk::kw_get(kwargs, "num_inference_steps"))
        call_kwargs["num_inference_steps"] = self.attr("default_num_inference_steps");
    else if (py::object(call_kwargs["num_inference_steps"]).is_none())
        throw py::type_error("The argument `num_inference_steps` must be an integer, not NoneType: the resampler "
                             "plans its stages from the step count.");
    py::handle generator = vk::kw_get(kwargs, "generator");

    vk::call(self.attr(VK_STR("loop_bridge")).attr("reset"), args, call_kwargs);
    py::object stage_plan = self.attr(VK_STR("stage_plan"));
    py::object num_steps = call_kwargs["num_inference_steps"];
    try {
        stage_plan.attr("reset")(num_steps);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError)) throw;
        // Named as the caller gave it, the stage plan's own error as the cause.
        const std::string message = "The argument `num_inference_steps` is " + py::cast<std::string>(py::str(num_steps)) +
                                    ": the resampler plans a scale factor for every step, and a plan of that many "
                                    "steps does not fit in memory.";
        py::raise_from(error, PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
    // The pipeline decodes its last latent at full resolution.
    const long long n = vk::attr_int(stage_plan, "num_steps");
    if (n > 0) {
        py::object last = stage_plan[py::int_(n - 1)];
        if (last.not_equal(py::float_(1.0)))
            throw py::value_error("The stage plan must end at full resolution: for " + std::to_string(n) +
                                  " steps its last step runs at scale factor " + py::cast<std::string>(py::repr(last)) +
                                  ", not 1.0.");
    }

    check_stage_sizes(self, n);
    // A plan without a reduced stage leaves the generation to the pipeline: the backbone and scheduler hooks pass
    // straight through, so the result is the untreated pipeline's (a caller's `latents` included).
    bool reduced = false;
    const py::object &full = VK_ONCE(py::float_(1.0));
    for (long long i = 0; i < n && !reduced; ++i) reduced = py::object(stage_plan[py::int_(i)]).not_equal(full);
    for (const Refused &refused : kRefused) {
        py::handle given = vk::kw_get(kwargs, refused.key);
        if (!reduced || !given || given.is_none()) continue;
        const bool latents = std::string(refused.key) == "latents";
        throw py::value_error(std::string("The resampler ") + refused.what + "; a caller's `" + refused.key +
                              "` cannot be honoured. " +
                              (latents ? "Pass a `generator` for a reproducible generation"
                                       : "Pass `num_inference_steps` alone") +
                              ", or disable the resampler (`pipe.resampling_helper.disable()`).");
    }

    self.attr(VK_STR("step")) = 0;
    self.attr(VK_STR("generator")) = generator ? py::reinterpret_borrow<py::object>(generator) : py::none();
    self.attr(VK_STR("_passthrough")) = py::bool_(!reduced);
    // The other hooks act only inside this call: the transformer, scheduler and plan serve other callers as
    // they are.
    vk::Transaction inside;  // never committed: the count goes back when the call ends, however it ends
    inside.setattr(self, "_active_calls", py::int_(active_calls(self) + 1));
    return vk::call(replaced(self, kPipeHook, "pipe_call"), args, kwargs);
}

// True while the current generation's plan has no reduced stage.
bool passing_through(py::handle self) {
    py::object flag = vk::getattr_or_null(self, "_passthrough");
    return flag && vk::truthy(flag);
}

py::object wrapped_backbone_call(py::object self, py::tuple args, py::dict kwargs) {
    if (passing_through(self)) return vk::call(replaced(self, kBackboneHook, "backbone_call"), args, kwargs);
    py::object loop_bridge = self.attr(VK_STR("loop_bridge"));
    py::object step = self.attr(VK_STR("step"));
    if (py::cast<long long>(step) == 0 && loop_bridge.attr(VK_STR("latent")).is_none()) {
        loop_bridge.attr("generate_first_latent")(self.attr(VK_STR("scale_factor")), self.attr(VK_STR("generator")),
                                                  kwargs);
        loop_bridge.attr("change_scheduler_timesteps")(self.attr(VK_STR("scale_factor")));
    }
    py::object out = loop_bridge.attr(VK_STR("overwrite_kwargs"))(step, self.attr(VK_STR("scale_factor")), kwargs);
    // As `f(**out)` would take it: any mapping, anything else refused.
    py::dict backbone_kwargs =
        PyDict_CheckExact(out.ptr()) ? py::reinterpret_borrow<py::dict>(out) : vk::as_kwargs(out);
    return vk::call(replaced(self, kBackboneHook, "backbone_call"), args, backbone_kwargs);
}

py::object wrapped_scheduler_step(py::object self, py::tuple args, py::dict kwargs) {
    py::object loop_bridge = self.attr(VK_STR("loop_bridge"));
    const long long step = py::cast<long long>(self.attr(VK_STR("step")));
    if (passing_through(self)) {
        py::object result = vk::call(replaced(self, kSchedulerHook, "scheduler_step"), args, kwargs);
        self.attr(VK_STR("step")) = step + 1;
        return result;
    }
    py::object scale_factor = self.attr(VK_STR("scale_factor"));

    auto [noise_pred, pipeline_t, x_t] =
        vk::unpack<3>(loop_bridge.attr(VK_STR("unpad_scheduler_args"))(scale_factor, args));
    py::object t = self.attr(VK_STR("t"));
    if (step == 0) {
        // The pipeline's own latent is at full resolution; the generation runs from the helper's first latent.
        x_t = loop_bridge.attr(VK_STR("latent"));
        noise_pred = loop_bridge.attr("extract_noise_pred")(noise_pred, x_t, scale_factor);
    }

    const bool change = vk::truthy(self.attr(VK_STR("change_resolution")));
    py::tuple step_args;
    if (change) {
        // A first stage of a single step changes resolution at step 0 too.
        py::object scale_factor_next = self.attr(VK_STR("scale_factor_next"));
        const py::object &thousand = VK_ONCE(py::int_(1000));
        py::object x_0 = x_t - (noise_pred * t) / thousand;
        x_0 = loop_bridge.attr("scale")(x_0, scale_factor, scale_factor_next);
        loop_bridge.attr("change_scheduler_timesteps")(scale_factor_next);
        py::object noise = loop_bridge.attr("generate_noise")(x_0, scale_factor_next);
        py::object t_new = self.attr(VK_STR("t"));
        const long long length = static_cast<long long>(py::len(self.attr(VK_STR("scheduler")).attr("timesteps")));
        // The noise level of the next step under the new timesteps; zero past the end of the new list.
        py::object sigma_next = step + 1 < length ? py::object(self.attr(VK_STR("t_next"))) / thousand
                                                  : t_new * py::float_(0.0);
        py::object x_t_next = x_0 * (py::int_(1) - sigma_next) + noise * sigma_next;
        step_args = py::make_tuple(VK_IMPORT("torch", "zeros_like")(x_t_next), t_new, x_t_next);
    } else {
        step_args = py::make_tuple(noise_pred, t, x_t);
    }

    py::object padded = loop_bridge.attr(VK_STR("pad_scheduler_args"))(self.attr(VK_STR("scale_factor_next")),
                                                                        step_args);
    if (!PyTuple_CheckExact(padded.ptr())) padded = vk::to_tuple(padded);
    py::object result = vk::call(replaced(self, kSchedulerHook, "scheduler_step"), py::tuple(padded), kwargs);
    if (change && vk::truthy(self.attr(VK_STR("use_caching")))) self.attr("_reset_caching")();
    self.attr(VK_STR("step")) = step + 1;
    return result;
}

void reset_caching(py::object self) {
    // A cache helper that is not configured yet holds no cache modes.
    py::object cache_list = vk::getattr_or_null(self.attr("pipe").attr("cache_helper"), "cache_list");
    if (!cache_list) return;
    for (py::handle cache : cache_list) cache.attr("reset")();
}

}  // namespace

PYBIND11_MODULE(resampler, m) {
    m.doc() = "The Resampler: multi-resolution sampling for flow-matching diffusion pipelines.";
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("Any") = py::module_::import("typing").attr("Any");
    m.attr("torch") = py::module_::import("torch");
    m.attr("PipelineHelper") =
        py::module_::import("velka_pro.algorithms.resampling.loop_bridge.loop_bridge").attr("PipelineHelper");
    m.attr("ResamplingSchedule") =
        py::module_::import("velka_pro.algorithms.resampling.schedule.stage_plan").attr("ResamplingSchedule");

    vk::ClassBuilder(
        m, "Resampler", py::module_::import("builtins").attr("object"),
        "Run part of a pipeline's denoising steps at reduced latent resolution, in stages.\n\n"
        "Args:\n"
        "    pipe: A pipeline (or compatible object) that exposes `transformer` and `scheduler` sub-modules.\n"
        "    stage_plan: The schedule that handles the progressive resolution stage management.\n"
        "    loop_bridge: The helper that handles the pipeline-specific operations.\n\n"
        "`enable()` hooks the pipeline's `__call__`, the transformer's `forward`, the scheduler's `step` and, when "
        "the pipeline carried a `cache_helper` at construction, its schedule's `rescale`; `disable()` restores "
        "them. The stage plan must end at full resolution.")
        .env("Any", m.attr("Any"))
        .env("torch", m.attr("torch"))
        .env("PipelineHelper", m.attr("PipelineHelper"))
        .env("ResamplingSchedule", m.attr("ResamplingSchedule"))
        .def("__init__", "(self, pipe: Any, stage_plan: ResamplingSchedule, loop_bridge: PipelineHelper) -> None",
             &init, "Capture the pipeline's callables and call defaults; nothing is installed.")
        .def_property(
            "t",
            [](py::object self) -> py::object {
                return self.attr(VK_STR("scheduler")).attr("timesteps")[self.attr(VK_STR("step"))];
            },
            "Get the current timestep.", "(self) -> torch.Tensor")
        .def_property(
            "t_next",
            [](py::object self) -> py::object {
                py::object next = py::object(self.attr(VK_STR("step"))) + py::int_(1);
                return self.attr(VK_STR("scheduler")).attr("timesteps")[next];
            },
            "Get the next timestep.", "(self) -> torch.Tensor")
        .def_property(
            "scale_factor",
            [](py::object self) -> py::object { return self.attr(VK_STR("stage_plan"))[self.attr(VK_STR("step"))]; },
            "Get the current scale factor.", "(self) -> float")
        .def_property(
            "scale_factor_next",
            [](py::object self) -> py::object {
                py::object stage_plan = self.attr(VK_STR("stage_plan"));
                py::object next = py::object(self.attr(VK_STR("step"))) + py::int_(1);
                py::object num_steps = stage_plan.attr(VK_STR("num_steps"));
                if (next < num_steps) return stage_plan[next];
                return stage_plan[num_steps - py::int_(1)];
            },
            "Get the next scale factor.", "(self) -> float")
        .def_property(
            "change_resolution",
            [](py::object self) {
                return self.attr(VK_STR("stage_plan")).attr(VK_STR("is_stage_change"))(self.attr(VK_STR("step")));
            },
            "Check if the current step is a split step: the last step of a stage whose next step runs at another "
            "scale factor.",
            "(self) -> bool")
        .def("disable", "(self) -> None", &disable, "Restore the original pipe.")
        .def("enable", "(self) -> None", &enable,
             "Monkey-patch the pipeline so progressive resolution is active.\n\n"
             "Raises ValueError, installing nothing, when another resampler is enabled on the pipeline.")
        .def("set_params", "(self, **kwargs) -> None", &set_params,
             "Set the parameters of the helper.\n\n"
             "The keywords go to the stage plan, then to the pipeline helper; each reads its own. When the "
             "pipeline helper refuses them, the stage plan keeps its settings.")
        .def("_wrapped_rescale", "(self, num_steps: int, **kwargs) -> None", &wrapped_rescale,
             "Intercept the rescale method to adjust the cache schedule.\n\n"
             "Rebuilds the cache plan, then marks the first step after every resolution change as computed.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs) -> Any", &wrapped_pipe_call,
             "Override the pipeline call to extract information from the keyword arguments.\n\n"
             "Resets the pipeline helper with the call's geometry and the stage plan with its step count, then "
             "runs the pipeline with the caller's arguments (step counts and sizes of any integral kind as ints). "
             "Raises ValueError before the pipeline runs when the stage plan does not end at full resolution, and "
             "when a plan with a reduced stage meets a caller's `latents`, `sigmas` or `timesteps`; MemoryError naming "
             "`num_inference_steps` when the plan of that many steps does not fit in memory.")
        .def("_wrapped_backbone_call", "(self, *args, **kwargs) -> Any", &wrapped_backbone_call,
             "Patch the backbone forward.\n\n"
             "At the first call of a generation the helper builds the first latent at the first stage's "
             "resolution and the scheduler takes that stage's timesteps; every call runs the backbone with the "
             "arguments the helper builds for the current step and resolution.")
        .def("_wrapped_scheduler_step", "(self, *args, **kwargs) -> Any", &wrapped_scheduler_step,
             "Override the scheduler step to apply progressive resolution.\n\n"
             "At the last step of a stage the clean-latent estimate is resized to the next stage's resolution and "
             "noised afresh to the next step's noise level under that stage's timesteps; the scheduler then steps "
             "from it with a zero model output.")
        .def("_reset_caching", "(self) -> None", &reset_caching, "Reset the caches of the cache helper.")
        .finish();
}
