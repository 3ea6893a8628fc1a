// MidpointHelper: the cache helper of the midpoint cache mode.
//
// A compute step other than step 0 runs the backbone once, at the middle of the span of steps that it serves (from
// the current step to the last reuse step before the next compute step): the latent is carried to the middle by one
// trapezoidal step over the model outputs that the scheduler received, the timestep is interpolated there, and the
// prediction is stored under the fractional middle step; the current step is then served by the cache mode.
#include "helper_frame.hpp"

#include <cmath>

namespace {

// Dotted module paths that the VK_IMPORT lookups below resolve when a call needs the base helper
// class or the midpoint cache mode.
constexpr const char *kCacheHelper = "velka_pro.algorithms.caching.helper.cache_helper";
constexpr const char *kDiffusersHelper = "velka_pro.algorithms.caching.helper.diffusers_helper";
constexpr const char *kMidpoint = "velka_pro.algorithms.caching.mode.midpoint";

// MidpointHelper is built on this class. The functions below call its `__init__`, `enable`,
// `disable` and `_reset` explicitly, so the base part of the state is set up next to the midpoint
// part.
const py::object &base_class() { return VK_IMPORT(kDiffusersHelper, "DiffusersHelper"); }

// Scans forward from the step after `step` for the next flag that computes, and returns the step
// before it. With no compute step ahead, it returns `num_steps` - 1. Example with 10 steps
// computing at 0, 3 and 6: step 3 checks 4 and 5, finds 6 and returns 5; step 6 finds nothing
// among 7 to 9 and returns 9.
py::object get_last_cache_step(py::object schedule, py::object step) {
    long long first = vk::arg_index(step, "step");
    long long n = vk::attr_int(schedule, "num_steps");
    for (long long s = first + 1; s < n && s > first; ++s)
        if (vk::truthy(schedule[py::int_(s)])) return py::int_(s - 1);
    // The fallback is computed from the schedule's own `num_steps` object and passed through
    // result_int before it is returned.
    py::object num_steps = schedule.attr(VK_STR("num_steps"));
    return vk::result_int(num_steps - py::int_(1), "get_last_cache_step");
}

void init(py::object self, py::object schedule, py::object cache, py::object pipe, py::object backbone) {
    py::object scheduler = pipe.attr("scheduler");
    // The midpoint step reads the scheduler's noise levels and timesteps by step; a scheduler without them would
    // fail in the middle of a generation.
    for (const char *name : {"sigmas", "timesteps"})
        if (!vk::hasattr(scheduler, name))
            throw py::value_error(std::string("The `midpoint` cache_mode needs a scheduler with `") + name + "`; " +
                                  vk::type_name(scheduler) + " has none.");
    // The base initializer runs only after the scheduler check, so a refused scheduler leaves the
    // helper with no state set.
    base_class().attr("__init__")(self, schedule, cache, pipe, backbone);
    self.attr("scheduler") = scheduler;
    // Until `enable` installs the hook, `scheduler_call` is the scheduler's plain `step`. Enabling
    // replaces it with the callable below the hook, so `_wrapped_scheduler_call` reaches the
    // scheduler and not itself.
    self.attr("scheduler_call") = scheduler.attr("step");
    // A second MidpointCache, apart from the cache modes in `cache_list`. It holds the model
    // outputs handed to the scheduler, which the middle-latent step reads.
    self.attr("scheduler_cache") = VK_IMPORT(kMidpoint, "MidpointCache")();
    // Step whose scheduler call is recorded next; `compute_step` moves it just past each middle it
    // computes.
    self.attr("current_compute_step") = 0;
    self.attr("_scheduler_hook") = py::none();
    // Any other scheduler class only draws a warning; the helper is still built.
    if (!py::isinstance(scheduler, VK_IMPORT("diffusers", "FlowMatchEulerDiscreteScheduler")))
        VK_IMPORT("velka.logging.logger", "velka_logger")
            .attr("warning")("The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`. "
                             "It might not work as expected with other schedulers.");
}

// Goes through helper_frame. An already enabled helper returns at once. Otherwise the scheduler
// hook goes in first and `scheduler_call` is set to what lies below it, then the base class's
// hooks follow. A failure in the base's `enable` removes the scheduler hook again.
void enable(py::object self) {
    helper_frame::enable_with_hook(self, base_class(), self.attr("scheduler"), "step", "_wrapped_scheduler_call",
                                   "_scheduler_hook", "scheduler_call");
}

// A hook stacked on the scheduler's `step` since stays in place; this one leaves the chain.
void disable(py::object self) { helper_frame::disable_with_hook(self, base_class(), "_scheduler_hook"); }

// The base reset comes first. Then the middle counter is zeroed and the scheduler records are
// cleared, so no output recorded in an earlier generation is read as the first record of this one.
void reset(py::object self, long long num_steps) {
    base_class().attr("_reset")(self, num_steps);
    self.attr(VK_STR("current_compute_step")) = 0;
    self.attr(VK_STR("scheduler_cache")).attr("reset")();
}

// Follows the diffusers scheduler `step` signature, whose model output is the first positional
// argument or the `model_output` keyword; the helper itself is not read.
py::object extract_noise_pred(py::object, py::tuple args, py::dict kwargs) {
    if (!args.empty()) return args[0];
    if (py::handle found = vk::kw_get(kwargs, "model_output")) return py::reinterpret_borrow<py::object>(found);
    throw py::value_error("Model does not support midpoint caching.");
}

// Stands in for the scheduler's `step` while enabled. It records the model output only on the
// steps the midpoint computation reads, then passes the same arguments on to the scheduler, so the
// scheduler's update itself is unchanged.
py::object wrapped_scheduler_call(py::object self, py::tuple args, py::dict kwargs) {
    py::object noise_pred = self.attr("_extract_noise_pred")(*args, **kwargs);
    py::object scheduler_cache = self.attr(VK_STR("scheduler_cache"));
    py::object step = self.attr(VK_STR("step"));
    // The first record of a generation is taken whenever it comes: the first midpoint compute step reads it.
    if (step.equal(self.attr(VK_STR("current_compute_step"))) ||
        scheduler_cache.attr(VK_STR("cache")).is_none()) {
        // When the scheduler's `step` runs, the backbone call of that step has already advanced
        // `step`, since helper_frame advances it after the last call of a step. So `step` - 1 is
        // the step whose output arrives. Example: a compute at 3 that serves 3 to 5 sets
        // current_compute_step to 5, so the output of step 4 is recorded under 4.
        scheduler_cache.attr(VK_STR("put"))(noise_pred, py::arg("step") = step - py::int_(1),
                                           py::arg("schedule") = self.attr(VK_STR("schedule")).attr(VK_STR("copy")));
    }
    return self.attr(VK_STR("scheduler_call"))(*args, **kwargs);
}

// sequence[ceil(position)] + sequence[floor(position)], halved.
py::object interpolate(const py::object &sequence, double position) {
    // For a whole position both indices coincide and the element itself comes back: 4.0 gives
    // (s[4] + s[4]) / 2. For 7.5 it is the mean of s[8] and s[7].
    py::int_ upper(static_cast<long long>(std::ceil(position)));
    py::int_ lower(static_cast<long long>(std::floor(position)));
    return (sequence[upper] + sequence[lower]) / py::int_(2);
}

// One trapezoidal step in noise level. The slope is the mean of the outputs at the current step
// and at the middle, both asked of the scheduler cache's `get`. It is multiplied by the sigma
// change from the current step to the middle, and the product is added to the latent.
py::object extrapolate_middle_latent(py::object self, py::object latent, double middle) {
    py::object first_step = self.attr(VK_STR("step"));
    py::object sigmas = self.attr(VK_STR("scheduler")).attr("sigmas");
    py::object first_sigma = sigmas[first_step];
    py::object middle_sigma = interpolate(sigmas, middle);
    py::object schedule = self.attr(VK_STR("schedule"));
    py::object scheduler_cache = self.attr(VK_STR("scheduler_cache"));
    py::object first_noise_pred = scheduler_cache.attr(VK_STR("get"))(
        py::arg("step") = first_step, py::arg("schedule") = schedule.attr(VK_STR("copy")));
    py::object middle_noise_pred = scheduler_cache.attr(VK_STR("get"))(
        py::arg("step") = py::float_(middle), py::arg("schedule") = schedule.attr(VK_STR("copy")));
    py::object noise_pred = (first_noise_pred + middle_noise_pred) / py::int_(2);
    return latent + noise_pred * (middle_sigma - first_sigma);
}

// Interpolates the scheduler's timestep at the fractional middle and puts it where the backbone
// call carried its own timestep: the `timestep` keyword if given, else the second positional
// argument.
py::object change_timestep(py::object self, double middle, py::tuple args, py::dict kwargs) {
    py::object compute_timestep = interpolate(self.attr(VK_STR("scheduler")).attr("timesteps"), middle);

    py::handle keyword = vk::kw_get(kwargs, "timestep");
    if (!keyword && args.size() < 2) throw py::value_error("Timestep must be provided.");
    py::object timestep = keyword ? py::reinterpret_borrow<py::object>(keyword) : py::object(args[1]);

    // A scalar timestep is cast to its dtype; a 1D timestep also gives the batch size to expand
    // to. A scalar of at most 1, or a batch whose first entry is below 1, marks a backbone fed
    // scaled timesteps. The interpolated value is then divided by 1000 to match.
    bool normalised = false;
    const size_t dims = py::len(timestep.attr("size")());
    if (dims == 0) {
        compute_timestep = compute_timestep.attr("to")(timestep.attr("dtype"));
        normalised = timestep <= py::int_(1);
    } else if (dims == 1) {
        compute_timestep = compute_timestep.attr("expand")(timestep.attr("shape")[py::int_(0)])
                               .attr("to")(timestep.attr("dtype"));
        normalised = py::object(timestep[py::int_(0)]) < py::int_(1);
    } else {
        throw py::value_error("Timestep that is passed to the backbone must be a scalar or a 1D tensor.");
    }
    if (normalised) compute_timestep = compute_timestep / py::int_(1000);

    if (keyword) {
        kwargs["timestep"] = compute_timestep;
        return py::make_tuple(args, kwargs);
    }
    // For a positional call, the latent stays first, the new timestep takes the second slot and
    // the rest follow unchanged.
    py::list rebuilt;
    rebuilt.append(args[0]);
    rebuilt.append(compute_timestep);
    for (size_t i = 2; i < args.size(); ++i) rebuilt.append(args[i]);
    return py::make_tuple(py::tuple(rebuilt), kwargs);
}

// A `hidden_states` keyword is overwritten in place. Otherwise the first positional argument is
// replaced; with no positional arguments, the latent becomes the only one.
py::object change_latent(py::object, py::object latent, py::tuple args, py::dict kwargs) {
    if (vk::kw_get(kwargs, "hidden_states")) {
        kwargs["hidden_states"] = latent;
        return py::make_tuple(args, kwargs);
    }
    py::list rebuilt;
    rebuilt.append(latent);
    for (size_t i = 1; i < args.size(); ++i) rebuilt.append(args[i]);
    return py::make_tuple(py::tuple(rebuilt), kwargs);
}

// Step 0 computes at its own position, since nothing is recorded yet. Example for a later step: a
// compute at 3 with the next at 6 spans 3 to 5, so the middle is 4.0. The backbone runs on the
// latent carried to 4.0 with the timestep of 4, and step 3 is then served by the cache mode.
py::object compute_step(py::object self, py::object latent, py::tuple args, py::dict kwargs) {
    py::object step = self.attr(VK_STR("step"));
    const long long first_step = vk::attr_int(self, "step");
    if (first_step == 0) return helper_frame::compute_and_store(self, latent, args, kwargs);
    // Cache modes emptied mid-generation (a resampler changed the resolution): nothing recorded before matches
    // the latent, so this step computes at its own position and the records start again.
    if (helper_frame::current_cache(self).attr(VK_STR("cache")).is_none()) {
        self.attr(VK_STR("scheduler_cache")).attr("reset")();
        return helper_frame::compute_and_store(self, latent, args, kwargs);
    }

    py::object schedule = self.attr(VK_STR("schedule"));
    const long long last_step = vk::arg_int(get_last_cache_step(schedule, step), "last_step");
    // Mean of the span's two ends. A span of 6 to 9 gives 7.5, which falls between steps;
    // `interpolate` and the float cache key handle that.
    const double middle_step = static_cast<double>(last_step + first_step) / 2.0;
    py::float_ middle(middle_step);

    // These three calls go through `self`, so a subclass's overrides are used. The timestep change
    // works on the original arguments, and the latent change works on its result.
    py::object middle_latent = self.attr("_extrapolate_middle_latent")(latent, middle);
    py::tuple changed = self.attr("_change_timestep")(middle, *args, **kwargs);
    changed = self.attr("_change_latent")(middle_latent, *py::tuple(changed[0]), **py::dict(changed[1]));

    py::object output = vk::call(self.attr(VK_STR("backbone_call")), changed[0], changed[1]);
    py::object middle_noise_pred = self.attr(VK_STR("_unpack_noise_pred"))(output);
    py::object cache = helper_frame::current_cache(self);
    // Stored under the fractional middle, not under the current step.
    cache.attr(VK_STR("put"))(py::arg("noise_pred") = middle_noise_pred, py::arg("step") = middle);
    // A step followed by a compute step is its own middle: its prediction is served as computed, not through
    // the line (which would only add rounding).
    py::object noise_pred =
        middle_step == static_cast<double>(first_step)
            ? middle_noise_pred
            : cache.attr(VK_STR("get"))(py::arg("step") = step, py::arg("latent") = latent,
                                        py::arg("schedule") = schedule.attr(VK_STR("copy")));
    // The next record is the scheduler call of the step at or just past the middle. Middle 4.0
    // gives 5, which matches while the scheduler call of step 4 runs; middle 7.5 gives 9, which
    // matches the call of step 8.
    self.attr(VK_STR("current_compute_step")) = static_cast<long long>(std::ceil(middle_step)) + 1;
    return noise_pred;
}

}  // namespace

PYBIND11_MODULE(halfway_driver, m) {
    m.doc() = "Cache helper of the midpoint cache mode.";

    vk::def_function(m, "get_last_cache_step", "(schedule, step: int) -> int", &get_last_cache_step,
                     "The last step of the run of reuse steps after `step`: the next compute step minus 1, or "
                     "`num_steps` - 1 when no compute step follows.");

    // The functions above look their helpers up on the instance (`_extract_noise_pred`,
    // `_change_timestep` and the like), so the method names bound here are the ones those calls
    // reach.
    vk::ClassBuilder(m, "MidpointHelper", base_class(),
                     "Cache helper for the midpoint cache mode.\n\n"
                     "Each compute step after step 0 runs the backbone once, at the middle of the steps that it "
                     "serves, on a latent carried there from the model outputs recorded at the scheduler's `step`; "
                     "the prediction is stored under the fractional middle step and the current step is served by "
                     "the cache mode.")
        .def("__init__", "(self, schedule, cache, pipe, backbone) -> None", &init,
             "Initialize the helper.\n\n"
             "schedule: The schedule that determines when to compute or use cache.\n"
             "cache: The cache implementation to store and retrieve values.\n"
             "pipe: The diffusers pipeline.\n"
             "backbone: The pipeline's backbone.")
        .def("enable", "(self) -> None", &enable, "Install the scheduler hook, then the pipeline and backbone hooks.")
        .def("disable", "(self) -> None", &disable, "Remove the scheduler hook, then the pipeline and backbone hooks.")
        .def("_reset", "(self, num_steps: int) -> None", &reset,
             "Start a generation of `num_steps` steps; also clears the recorded scheduler inputs.")
        .def("_compute_step", "(self, latent, *args, **kwargs)", &compute_step,
             "Run the backbone at the middle of the steps that this compute step serves; return the current "
             "step's prediction.")
        .def("_wrapped_scheduler_call", "(self, *args, **kwargs)", &wrapped_scheduler_call,
             "Record the scheduler's model output when it is needed, then run the scheduler's own `step`.")
        .def("_extract_noise_pred", "(self, *args, **kwargs)", &extract_noise_pred,
             "The model output of a scheduler call: its first positional argument, else `model_output`.")
        .def("_extrapolate_middle_latent", "(self, latent, middle_step: float)", &extrapolate_middle_latent,
             "Carry the latent from the current step to `middle_step` by one trapezoidal step.")
        .def("_change_timestep", "(self, step: float, *args, **kwargs) -> Tuple[tuple, dict]", &change_timestep,
             "Replace the backbone call's timestep by the scheduler's timestep interpolated at `step`.")
        .def("_change_latent", "(self, latent, *args, **kwargs) -> Tuple[tuple, dict]", &change_latent,
             "Replace the backbone call's latent.")
        .finish();
}
