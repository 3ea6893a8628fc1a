// Training-scheduler functions: the training scheduler of a pipeline, training timesteps, noised latents and
// training targets by prediction type.
#include "velka_core.hpp"

#include <string>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.diffusers.noise_clock";

VK_MODULE_GLOBALS(kModule)

std::string class_name(py::handle value) { return py::cast<std::string>(py::type::of(value).attr("__name__")); }

// Resolves the type in three steps: the config's `prediction_type` wins, else its `_class_name`,
// else the scheduler's class name. A value that is or names flow matching then becomes
// "flow_prediction". Example: a config with `_class_name` "FlowMatchEulerDiscreteScheduler" and no
// `prediction_type` gives "flow_prediction", while a config with `prediction_type` "epsilon" gives
// "epsilon" unchanged. Both get_training_scheduler and get_target branch on this result.
py::object get_prediction_type(py::object scheduler) {
    py::object config = scheduler.attr("config");
    // Only configs read from a file carry `_class_name`; a scheduler built in code answers with its class's name.
    py::object value = vk::getattr_or_null(config, "_class_name");
    if (!value) value = py::str(class_name(scheduler));
    py::object declared = vk::getattr_or_null(config, "prediction_type");
    // A declared `prediction_type` overrides the name found above, so a config that declares
    // "epsilon" is treated as epsilon whatever its class.
    if (declared) value = declared;

    if (value.equal(VK_STR("flow_prediction"))) return py::str("flow_prediction");
    py::object lowered = value.attr("lower")();
    // Lower-casing makes the match case-insensitive: "FlowMatchEulerDiscreteScheduler" lowers to
    // "flowmatcheulerdiscretescheduler", which contains "flowmatch".
    if (vk::contains(lowered, VK_STR("flowmatch"))) return py::str("flow_prediction");
    // Only an exact str gets past this check; a str subclass is refused too.
    if (!PyUnicode_CheckExact(value.ptr()))
        throw py::type_error("The prediction type must be of type str, not " + vk::type_name(value) + ".");
    return value;
}

// A flow-matching type gets a new FlowMatchEulerDiscreteScheduler, and epsilon or v-prediction
// gets a new DDPMScheduler, each built by `from_config` from the pipeline scheduler's config. Any
// other type logs a warning and returns the pipeline's own scheduler object.
py::object get_training_scheduler(py::object scheduler) {
    py::object prediction_type = get_prediction_type(scheduler);
    if (vk::is_text(prediction_type, "flow_prediction"))
        return bound("FlowMatchEulerDiscreteScheduler").attr("from_config")(scheduler.attr("config"));
    if (vk::is_text(prediction_type, "epsilon") || vk::is_text(prediction_type, "v_prediction"))
        return bound("DDPMScheduler").attr("from_config")(scheduler.attr("config"));
    bound("velka_logger")
        .attr("warning")("Could not infer a scheduler for finetuning " + class_name(scheduler) +
                         ", defaulting to the native scheduler, which may cause numerical issues.");
    return scheduler;
}

// Draws `size` indices uniformly from [0, n) with torch's global generator and maps each one to a
// timestep. With a `timesteps` table the index looks up an entry; without one the timestep is n -
// 1 - index. Example without a table and n = 1000: index 0 becomes timestep 999, and index 999
// becomes 0.
py::object sample_timesteps(py::object training_scheduler, long long size, py::object device) {
    py::object n = training_scheduler.attr("config").attr("num_train_timesteps");
    py::object table = vk::getattr_or_null(training_scheduler, "timesteps");
    // A `timesteps` attribute set to None is treated like a missing one, so the reversed-index
    // formula is used.
    if (table && table.is_none()) table = py::object();
    // Indices reach n - 1: a table set for inference (fewer entries) cannot serve them.
    if (table) {
        py::object entries = py::int_(py::len(table));
        // Example: a table of 50 entries with n = 1000 raises here, since indices up to 999 would
        // fall outside it.
        if (entries < n)
            throw py::value_error(py::str("The training scheduler's timestep table has {} entries, fewer than its {} "
                                          "training timesteps (`num_train_timesteps`).")
                                      .format(entries, n));
    }
    const py::object &torch = VK_MODULE("torch");
    // `.long()` gives int64 indices, usable both to index the table and in the subtraction below.
    py::object indices = torch.attr("randint")(0, n, py::make_tuple(size)).attr("long")();
    py::object timesteps = table ? table[indices] : py::object((n - py::int_(1)) - indices);
    // Only the finished timesteps are moved to `device`; the draw and the lookup happen before the
    // move.
    return timesteps.attr("to")(py::arg("device") = device);
}

py::object add_noise(py::object training_scheduler, py::object latents, py::object noise, py::object timesteps) {
    // `add_noise` is tried first and takes (latents, noise, timesteps); `scale_noise` takes the
    // noise last, so the argument order differs between the two calls.
    if (py::object method = vk::getattr_or_null(training_scheduler, "add_noise")) return method(latents, noise, timesteps);
    if (py::object method = vk::getattr_or_null(training_scheduler, "scale_noise"))
        return method(latents, timesteps, noise);
    throw py::value_error("Unknown method for adding noise to latents");
}

// Picks the tensor the denoiser is trained to predict, using the type get_prediction_type
// resolves. Epsilon predicts the noise itself, v-prediction the scheduler's velocity from
// `get_velocity`, and flow matching the difference noise - latents. Any other type, such as
// "sample", raises ValueError.
py::object get_target(py::object training_scheduler, py::object latents, py::object noise, py::object timesteps) {
    py::object prediction_type = get_prediction_type(training_scheduler);
    if (vk::is_text(prediction_type, "epsilon")) return noise;
    if (vk::is_text(prediction_type, "v_prediction"))
        return training_scheduler.attr("get_velocity")(latents, noise, timesteps);
    if (vk::is_text(prediction_type, "flow_prediction")) return noise - latents;
    throw py::value_error("Unknown prediction type or scheduler " + py::cast<std::string>(prediction_type));
}

}  // namespace

PYBIND11_MODULE(noise_clock, m) {
    m.doc() = "Training-scheduler functions of the text-to-image finetuner.";
    vk::bind_names(m, "typing", {"Any"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "diffusers", {"DDPMScheduler", "FlowMatchEulerDiscreteScheduler"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});

    // One signature text serves both add_noise and get_target, which take the same four arguments.
    const char *tensors = "(training_scheduler: Any, latents: torch.Tensor, noise: torch.Tensor, "
                          "timesteps: torch.Tensor) -> torch.Tensor";
    vk::def_function(m, "get_training_scheduler", "(scheduler: Any) -> Any", &get_training_scheduler,
                     "Build the scheduler to finetune with from the pipeline's own scheduler.\n\n"
                     "Parameters\n----------\nscheduler : Any\n    The pipeline's scheduler (left unchanged).\n\n"
                     "Returns\n-------\nAny\n    A new FlowMatchEulerDiscreteScheduler (flow matching) or "
                     "DDPMScheduler (epsilon, v-prediction) from its config; the given scheduler itself, after a "
                     "warning, for any other prediction type.");
    vk::def_function(m, "sample_timesteps", "(training_scheduler: Any, batch_size: int, device: str | torch.device) "
                     "-> torch.Tensor",
                     &sample_timesteps,
                     "Draw one training timestep per batch element from torch's global generator.\n\n"
                     "Parameters\n----------\ntraining_scheduler : Any\n    The training scheduler.\n"
                     "batch_size : int\n    Number of timesteps.\ndevice : str | torch.device\n    Where the result "
                     "goes.\n\n"
                     "Returns\n-------\ntorch.Tensor\n    Entries of the scheduler's `timesteps` table at uniform "
                     "indices below `num_train_timesteps`, or `num_train_timesteps - 1 - index` without a table. "
                     "A table shorter than `num_train_timesteps` raises ValueError.");
    vk::def_function(m, "add_noise", tensors, &add_noise,
                     "Noise clean latents at the timesteps with the scheduler's `add_noise`, else `scale_noise`.\n\n"
                     "Returns\n-------\ntorch.Tensor\n    The noisy latents; ValueError when the scheduler has "
                     "neither operation.");
    vk::def_function(m, "get_target", tensors, &get_target,
                     "The training target of the scheduler's prediction type.\n\n"
                     "Returns\n-------\ntorch.Tensor\n    `noise` (epsilon), the scheduler's velocity "
                     "(v-prediction) or noise - latents (flow matching); ValueError for any other type.");
    vk::def_function(m, "get_prediction_type", "(scheduler: Any) -> str", &get_prediction_type,
                     "The scheduler's prediction type: its config's `prediction_type` (else its config's "
                     "`_class_name`, else the name of the scheduler's class), reported as \"flow_prediction\" when it is that or names flow matching.");
}
