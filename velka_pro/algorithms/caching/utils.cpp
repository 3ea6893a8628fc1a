// Caching utilities: model predicates, the backbone of a pipeline, the step plans of the deprecated cachers and
// their Taylor helper.
//
// The plans are built by the schedules whose rules they share: `create_cyclic_plan` by a `PeriodicSchedule`,
// `create_tuned_plan` by an `AutoSchedule` over the given skip ranks. `TaylorCacheHelper` is the diffusers cache
// helper with a `TaylorCache` and a schedule that asks a step-plan factory for each generation's plan.
#include "velka_core.hpp"

namespace {

constexpr const char *kSkipPlan = "velka_pro.algorithms.caching.schedule.skip_plan";
constexpr const char *kDiffusersHelper = "velka_pro.algorithms.caching.helper.diffusers_helper";

// Step count of the first plan a helper builds, before a generation tells the real one.
constexpr long long kInitialSteps = 50;

bool class_named(py::handle obj, const char *name) {
    for (auto cls : py::tuple(py::type::handle_of(obj).attr("__mro__")))
        if (py::cast<std::string>(cls.attr("__name__")) == name) return true;
    return false;
}

bool is_comfy_model(py::object model) {
    if (class_named(model, "ModelPatcher")) return true;
    py::object inner = vk::getattr_or(model, "model", py::none());
    return !inner.is_none() && vk::hasattr(inner, "diffusion_model");
}

bool is_diffusers_model(py::object model) {
    if (!py::isinstance(model, VK_IMPORT("diffusers", "DiffusionPipeline"))) return false;
    // Components live in the instance; plain attribute lookup would fall back on the pipeline's config entry.
    py::object scheduler = vk::instance_attr(model, VK_STR("scheduler"));
    return scheduler && !scheduler.is_none();
}

py::object get_model_backbone(py::object pipe) {
    for (const char *name : {"transformer", "unet"}) {
        py::object backbone = vk::getattr_or(pipe, name, py::none());
        if (!backbone.is_none()) return backbone;
    }
    throw py::value_error("The pipeline " + vk::type_name(pipe) + " has no backbone (`transformer` or `unet`).");
}

void check_num_steps(long long num_steps) {
    if (num_steps < 1) throw py::value_error("The parameter `num_steps` must be at least 1.");
}

py::object create_cyclic_plan(long long num_steps, long long cache_interval, long long start_step) {
    check_num_steps(num_steps);
    py::object schedule = VK_IMPORT("velka_pro.algorithms.caching.schedule.cyclic_plan", "PeriodicSchedule")(
        py::arg("start_step") = start_step, py::arg("cache_interval") = cache_interval);
    schedule.attr("rescale")(num_steps);
    // A start past the end leaves the schedule longer than the run: the plan covers the run only.
    py::list flags = schedule.attr("schedule");
    return flags[py::slice(0, static_cast<Py_ssize_t>(num_steps), 1)];
}

py::object create_tuned_plan(long long num_steps, double speed_factor, py::dict skip_ranks) {
    check_num_steps(num_steps);
    if (skip_ranks.empty()) throw py::value_error("The parameter `skip_ranks` must hold at least one step count.");
    py::object schedule = VK_IMPORT("velka_pro.algorithms.caching.schedule.tuned_plan", "AutoSchedule")(
        py::arg("speed_factor") = py::float_(speed_factor));
    schedule.attr("skip_ranks") = skip_ranks;
    schedule.attr("rescale")(num_steps);
    return schedule.attr("schedule");
}

// PlanSchedule.rescale: the factory's plan for the step count, as 0/1 flags; the first step always computes,
// since nothing is stored before it.
void plan_rescale(py::object self, long long num_steps, py::dict) {
    py::object plan = self.attr("plan_factory")(num_steps);
    std::vector<char> flags;
    for (py::handle flag : plan) {
        flags.push_back(static_cast<char>(vk::truthy(flag)));
    }
    if (static_cast<long long>(flags.size()) != num_steps)
        throw py::value_error("The step plan for " + std::to_string(num_steps) + " steps holds " +
                              std::to_string(flags.size()) + " flags.");
    if (!flags.empty()) flags[0] = 1;
    self.attr(VK_STR("schedule")) = vk::flags_to_list(flags);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Caching utilities.";
    vk::def_function(m, "is_comfy_model", "(model) -> bool", &is_comfy_model, "Whether `model` is a Comfy model.");
    vk::def_function(m, "is_diffusers_model", "(model) -> bool", &is_diffusers_model,
                     "Whether `model` is a diffusers pipeline that carries a scheduler.");
    vk::def_function(m, "get_model_backbone", "(pipe)", &get_model_backbone,
                     "The denoising backbone of a pipeline: its transformer, else its UNet.");
    vk::def_function(m, "create_cyclic_plan", "(num_steps: int, cache_interval: int, start_step: int) -> List[int]",
                     &create_cyclic_plan,
                     "Per-step compute flags (1 = compute) by the periodic rule: the first `start_step` steps, then "
                     "every `cache_interval`-th step; step 0 always computes.");
    vk::def_function(m, "create_tuned_plan", "(num_steps: int, speed_factor: float, skip_ranks: dict) -> List[int]",
                     &create_tuned_plan,
                     "Per-step compute flags (1 = compute) by the automatic rule: `skip_ranks` maps step counts to "
                     "steps in caching priority, `speed_factor` is the share of computed steps; step 0 always "
                     "computes.");

    vk::ClassBuilder(m, "PlanSchedule", py::module_::import(kSkipPlan).attr("CacheSchedule"),
                     "Cache schedule whose plan comes from a step-plan factory.\n\n"
                     "`plan_factory(num_steps)` returns one flag per step, truthy on compute steps; the first step "
                     "always computes.")
        .def("__init__", "(self, plan_factory) -> None",
             [](py::object self, py::object plan_factory) {
                 if (!PyCallable_Check(plan_factory.ptr()))
                     throw py::type_error("The parameter `plan_factory` must be callable, not " +
                                          vk::type_name(plan_factory) + ".");
                 VK_IMPORT(kSkipPlan, "CacheSchedule").attr("__init__")(self);
                 self.attr("plan_factory") = plan_factory;
             },
             "Initialize the schedule with its step-plan factory.")
        .def("rescale", "(self, num_steps: int, **kwargs) -> None", &plan_rescale,
             "Rebuild the plan for `num_steps` steps from the factory.")
        .finish();

    vk::ClassBuilder(m, "TaylorCacheHelper", py::module_::import(kDiffusersHelper).attr("DiffusersHelper"),
                     "Cache helper of the deprecated Taylor cachers.\n\n"
                     "Hooks the pipeline's call and its backbone's `forward`. The backbone runs on the compute steps "
                     "of the plan that `plan_factory` builds for each generation's step count; the output of every "
                     "other step is extrapolated from the computed ones by a Taylor expansion of order `max_order` "
                     "in the step index.")
        .def("__init__", "(self, model, backbone, plan_factory, max_order: int) -> None",
             [](py::object self, py::object model, py::object backbone, py::object plan_factory,
                long long max_order) {
                 py::object cache =
                     VK_IMPORT("velka_pro.algorithms.caching.mode.series_store", "TaylorCache")(max_order);
                 py::object schedule = VK_IMPORT("velka_pro.algorithms.caching.utils", "PlanSchedule")(plan_factory);
                 // A factory that cannot build a plan for its settings fails here, not mid-generation.
                 schedule.attr("reset")(kInitialSteps);
                 VK_IMPORT(kDiffusersHelper, "DiffusersHelper").attr("__init__")(self, schedule, cache, model, backbone);
                 self.attr("plan_factory") = plan_factory;
             },
             "Initialize the helper for `model` and its backbone; no hook is installed.")
        .finish();
}
