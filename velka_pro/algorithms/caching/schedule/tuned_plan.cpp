// AutoSchedule: a compute-or-reuse plan read from the skip-rank tables and scaled to the run's step count.
#include "velka_core.hpp"

namespace {

// Dotted module paths: the first supplies the base class CacheSchedule, the second the skip-rank
// tables and default-name maps.
constexpr const char *kSkipPlan = "velka_pro.algorithms.caching.schedule.skip_plan";
constexpr const char *kSkipRank = "velka_pro.algorithms.caching.schedule.skip_rank";

// The accepted range is (0.0, 1.0]: exactly 1.0 is allowed and makes rescale cache no step, while
// 0.0 and negative values raise ValueError.
void check_speed_factor(double value) {
    // Written so that NaN fails as well.
    if (!(value > 0.0 && value <= 1.0))
        throw py::value_error("The parameter `speed_factor` must be between 0.0 and 1.0.");
}

// Shared by rescale and scale_schedule; a count below 1 raises ValueError before either of them
// writes the schedule.
void check_num_steps(long long num_steps) {
    if (num_steps < 1) throw py::value_error("The parameter `num_steps` must be at least 1.");
}

// pybind11 offers no ZeroDivisionError wrapper, so the error is set on the Python side first and
// error_already_set carries it out; Python callers see a ZeroDivisionError with this message.
[[noreturn]] void raise_zero_division(const char *message) {
    PyErr_SetString(PyExc_ZeroDivisionError, message);
    throw py::error_already_set();
}

// One family of tables: skip ranks, default model per scheduler, default scheduler per model, last resort.
struct Family {
    const py::object &table;
    const py::object &model_for_scheduler;
    const py::object &scheduler_for_model;
    // A name, not a list: it is resolved through model_for_scheduler, just like the scheduler of
    // an unknown pipeline.
    const py::object &default_scheduler;
};

// Only two comparisons decide the family: cache_mode equal to "midpoint" picks a midpoint family
// and anything else the plain one; objective equal to "fidelity" picks fidelity and anything else
// quality.
Family family_for(const py::str &objective, const py::str &cache_mode) {
    const bool fidelity = objective.equal(VK_STR("fidelity"));
    if (cache_mode.equal(VK_STR("midpoint"))) {
        if (fidelity)
            return {VK_IMPORT(kSkipRank, "MIDPOINT_FIDELITY_SKIP_RANKS"),
                    VK_IMPORT(kSkipRank, "MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER"),
                    VK_IMPORT(kSkipRank, "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"),
                    VK_IMPORT(kSkipRank, "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER")};
        return {VK_IMPORT(kSkipRank, "MIDPOINT_QUALITY_SKIP_RANKS"),
                VK_IMPORT(kSkipRank, "MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER"),
                VK_IMPORT(kSkipRank, "MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL"),
                VK_IMPORT(kSkipRank, "MIDPOINT_QUALITY_DEFAULT_SCHEDULER")};
    }
    if (fidelity)
        return {VK_IMPORT(kSkipRank, "FIDELITY_SKIP_RANKS"), VK_IMPORT(kSkipRank, "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER"),
                VK_IMPORT(kSkipRank, "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"),
                VK_IMPORT(kSkipRank, "FIDELITY_DEFAULT_SCHEDULER")};
    return {VK_IMPORT(kSkipRank, "QUALITY_SKIP_RANKS"), VK_IMPORT(kSkipRank, "QUALITY_DEFAULT_MODEL_FOR_SCHEDULER"),
            VK_IMPORT(kSkipRank, "QUALITY_DEFAULT_SCHEDULER_FOR_MODEL"),
            VK_IMPORT(kSkipRank, "QUALITY_DEFAULT_SCHEDULER")};
}

// The table's own step-count map for the names, falling back on the family's defaults.
py::object get_skip_ranks(py::object, py::str model, py::str scheduler, py::str objective, py::str cache_mode) {
    // self is unused and the objective is not validated here, so an __init__ with an unknown
    // objective gets the quality tables.
    const Family f = family_for(objective, cache_mode);

    py::object found;
    // Known pipeline: its own scheduler's map, else the map of its default scheduler; e.g.
    // fidelity with SanaPipeline and EulerDiscreteScheduler yields Sana's
    // DPMSolverMultistepScheduler map.
    if (f.table.contains(model)) {
        py::object by_scheduler = f.table[model];
        found = by_scheduler.contains(scheduler) ? py::object(by_scheduler[scheduler])
                                                 : py::object(by_scheduler[f.scheduler_for_model[model]]);
    } else if (f.model_for_scheduler.contains(scheduler)) {
        // Unknown pipeline, known scheduler: borrow the pipeline that scheduler maps to; e.g.
        // fidelity with DPMSolverSinglestepScheduler yields the SDXL single-step map.
        found = f.table[f.model_for_scheduler[scheduler]][scheduler];
    } else {
        // Neither name is known: use the family's default scheduler and its pipeline, which is
        // SDXL Euler for fidelity and FLUX flow-match for the other families.
        found = f.table[f.model_for_scheduler[f.default_scheduler]][f.default_scheduler];
    }
    return vk::result_dict(std::move(found), "_get_skip_ranks");
}

// `plan[index] = value` with the list's index rules (negative indices count from the end).
void set_flag(std::vector<char> &plan, py::handle index, char value) {
    long long i = vk::arg_index(vk::index(index), "index");
    const long long size = static_cast<long long>(plan.size());
    // Python list rules: in a 15-flag plan, -1 addresses step 14, while 15 or -16 raise IndexError
    // with the list's own message.
    if (i < 0) i += size;
    if (i < 0 || i >= size) throw py::index_error("list assignment index out of range");
    plan[static_cast<size_t>(i)] = value;
}

// Builds a base plan on the list's own step count, then stretches or shrinks it to num_steps
// through _scale_schedule.
void rescale(py::object self, long long num_steps, py::dict kwargs) {
    // A speed_factor keyword applies to this call only; it is validated and used but never stored
    // on self.
    py::object factor = vk::kw_or_attr(kwargs, "speed_factor", self);
    // Called through the attribute, so a subclass's _validate_speed_factor applies here too.
    self.attr("_validate_speed_factor")(factor);
    check_num_steps(num_steps);
    const double f = vk::arg_float(factor, "speed_factor");

    // The list of this step count, else the one of the greatest step count (not the nearest).
    py::object skip_ranks = self.attr(VK_STR("skip_ranks"));
    const py::int_ steps(num_steps);
    // Without an exact key the greatest key is used, not the nearest: with lists for 28 and 50
    // steps, num_steps 30 builds on the 50-step list.
    py::object ranks = skip_ranks.contains(steps)
                           ? py::object(skip_ranks[steps])
                           : py::object(skip_ranks[VK_IMPORT("builtins", "max")(skip_ranks)]);

    // Base plan: one step more than the list holds; the first k listed steps are served from the cache.
    const long long length = static_cast<long long>(py::len(ranks));
    const long long base_steps = length + 1;
    // Truncation, not rounding. The 15-step FLUX fidelity list has 14 entries, so base_steps is
    // 15; speed_factor 0.5 gives trunc(7.5) = 7 computed steps and 8 cached, the first eight
    // listed: 12, 10, 8, 6, 13, 9, 5, 3.
    const long long compute_steps = static_cast<long long>(static_cast<double>(base_steps) * f);
    long long cache_steps = base_steps - compute_steps;
    // A 1 runs the backbone and a 0 is served from the cache; every step starts as 1.
    std::vector<char> plan(static_cast<size_t>(base_steps), 1);
    for (py::handle index : ranks) {
        // The count is tested before it is decremented, so exactly cache_steps flags are cleared,
        // or every listed step if the list is shorter; speed_factor 1.0 leaves cache_steps at 0
        // and clears none.
        if (cache_steps-- <= 0) break;
        set_flag(plan, index, 0);
    }

    // The schedule must be stored before _scale_schedule runs, because that method reads
    // self.schedule and replaces it.
    self.attr(VK_STR("schedule")) = vk::flags_to_list(plan);
    self.attr("_scale_schedule")(num_steps);
}

void scale_schedule(py::object self, long long steps) {
    py::object schedule = self.attr(VK_STR("schedule"));
    const size_t size = py::len(schedule);
    // An empty schedule raises ZeroDivisionError here, before the ratio below would divide by
    // zero.
    if (size == 0) raise_zero_division("Cannot scale an empty schedule: call `rescale` first.");
    check_num_steps(steps);
    // The ratio is target length over current length: 15 flags scaled to 30 steps give 2.0, and
    // each flag is emitted twice.
    const double ratio = static_cast<double>(steps) / static_cast<double>(size);

    // Compute and cache steps carry their fractions separately, each only to later steps of its own kind.
    std::vector<char> scaled;
    scaled.reserve(static_cast<size_t>(steps) + 2);
    // Separate accumulators keep leftover fractions within one kind, so a cache step's fraction
    // never becomes a compute step. Example: [1, 0, 1] scaled to 2 steps has ratio 2/3; the first
    // 1 and the 0 each leave 0.67 in their own accumulator and emit nothing; the last 1 lifts the
    // compute accumulator to 1.33 and emits one 1.
    double compute_accumulator = 0.0;
    double cache_accumulator = 0.0;
    for (py::handle flag : schedule) {
        const bool truth = vk::truthy(flag);
        double &accumulator = truth ? compute_accumulator : cache_accumulator;
        accumulator += ratio;
        const double whole = std::trunc(accumulator);
        // The whole part is emitted as that many copies of the flag, and only the fraction is
        // carried to the next flag of the same kind.
        scaled.insert(scaled.end(), static_cast<size_t>(whole), static_cast<char>(truth ? 1 : 0));
        accumulator -= whole;
    }

    // Exactly 0 or 1 in exact arithmetic; 2 when both accumulators end just below 1 after rounding.
    const long long remaining = steps - static_cast<long long>(scaled.size());
    // With two missing, the cache flag goes before the compute flag so the plan ends on a computed
    // step; one missing step is filled with a computed step, which turns the [1, 0, 1] example
    // into [1, 1].
    if (remaining == 2) {
        scaled.push_back(0);
        scaled.push_back(1);
    } else if (remaining == 1) {
        scaled.push_back(1);
    }
    // Guards the write to index 0 when nothing was emitted or appended.
    if (scaled.empty()) throw py::index_error("list assignment index out of range");
    // The first step always runs the backbone, whatever the scaling put there.
    scaled[0] = 1;
    self.attr(VK_STR("schedule")) = vk::flags_to_list(scaled);
}

}  // namespace

PYBIND11_MODULE(tuned_plan, m) {
    m.doc() = "Automatic cache schedule from the skip-rank tables.";

    // AutoSchedule subclasses the Python class CacheSchedule; calls between the methods below go
    // through self's attributes, so overrides in a further subclass take effect.
    vk::ClassBuilder(m, "AutoSchedule", py::module_::import(kSkipPlan).attr("CacheSchedule"),
                     "Automatic cache schedule tuned per pipeline and scheduler.\n\n"
                     "The skip-rank list of the pipeline, the scheduler and the step count orders the steps by their "
                     "readiness to be served from the cache; `speed_factor` is the share of steps that run the "
                     "backbone. The plan is built on the list's own step count and scaled to the run's.")
        .def("__init__",
             "(self, model_name: str = '', scheduler_name: str = '', speed_factor: float = 0.5, "
             "objective: str = 'fidelity', cache_mode: str = 'default') -> None",
             [](py::object self, py::object model_name, py::object scheduler_name, double speed_factor,
                py::object objective, py::object cache_mode) {
                 // The float is wrapped once, so the value that is validated is the same object
                 // that is stored.
                 py::float_ factor(speed_factor);
                 // The base initializer runs first, before any of this class's attributes are set.
                 VK_IMPORT(kSkipPlan, "CacheSchedule").attr("__init__")(self);
                 // A bad speed_factor raises here, before any of this class's attributes are
                 // stored.
                 self.attr("_validate_speed_factor")(factor);
                 self.attr(VK_STR("speed_factor")) = factor;
                 self.attr(VK_STR("model_name")) = model_name;
                 self.attr(VK_STR("scheduler_name")) = scheduler_name;
                 self.attr(VK_STR("objective")) = objective;
                 self.attr(VK_STR("cache_mode")) = cache_mode;
                 // The tables are looked up once here; this initializer does not build the
                 // schedule, rescale does.
                 self.attr(VK_STR("skip_ranks")) =
                     self.attr("_get_skip_ranks")(model_name, scheduler_name, objective, cache_mode);
             },
             "Initialize the automatic cache schedule.")
        .def("_validate_speed_factor", "(self, speed_factor: float) -> None",
             [](py::object, double speed_factor) { check_speed_factor(speed_factor); },
             "Check that the speed factor lies in (0.0, 1.0].")
        .def("_validate_objective", "(self, objective: str) -> None",
             [](py::object, py::str objective) {
                 // Unlike _get_skip_ranks, which treats every objective other than "fidelity" as
                 // quality, this check rejects anything but the two names; set_params calls it,
                 // __init__ does not.
                 if (!objective.equal(VK_STR("fidelity")) && !objective.equal(VK_STR("quality")))
                     throw py::value_error("The parameter `objective` must be either 'fidelity' or 'quality'.");
             },
             "Check that the objective is 'fidelity' or 'quality'.")
        .def("_get_skip_ranks",
             "(self, model_name: str, scheduler_name: str, objective: str, cache_mode: str = 'default') "
             "-> Dict[int, List[int]]",
             &get_skip_ranks, "Get the skip-rank lists, by step count, that serve a pipeline and scheduler.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 // Everything is checked and looked up before the first value is stored.
                 py::object factor = vk::kw_or_attr(kwargs, "speed_factor", self);
                 // Each missing keyword falls back to the current attribute; an exception from any
                 // check or from the lookup leaves every attribute as it was.
                 self.attr("_validate_speed_factor")(factor);
                 py::object objective = vk::kw_or_attr(kwargs, "objective", self);
                 self.attr("_validate_objective")(objective);
                 py::object model_name = vk::kw_or_attr(kwargs, "model_name", self);
                 py::object scheduler_name = vk::kw_or_attr(kwargs, "scheduler_name", self);
                 py::object cache_mode = vk::kw_or_attr(kwargs, "cache_mode", self);
                 vk::arg_str(model_name, "model_name");
                 vk::arg_str(scheduler_name, "scheduler_name");
                 vk::arg_str(cache_mode, "cache_mode");
                 // The new skip-ranks map replaces the old one, but the stored schedule keeps its
                 // old plan until the next rescale.
                 py::object skip_ranks =
                     self.attr("_get_skip_ranks")(model_name, scheduler_name, objective, cache_mode);

                 self.attr(VK_STR("speed_factor")) = factor;
                 self.attr(VK_STR("objective")) = objective;
                 self.attr(VK_STR("model_name")) = model_name;
                 self.attr(VK_STR("scheduler_name")) = scheduler_name;
                 self.attr(VK_STR("cache_mode")) = cache_mode;
                 self.attr(VK_STR("skip_ranks")) = skip_ranks;
             },
             "Set the parameters of the automatic schedule; other keys are ignored.")
        .def("rescale", "(self, num_steps: int, **kwargs) -> None", &rescale,
             "Rebuild the schedule for `num_steps` steps; `speed_factor` may be overridden for this call.")
        .def("_scale_schedule", "(self, num_steps: int) -> None", &scale_schedule,
             "Stretch or shrink the current schedule to `num_steps` steps.")
        .finish();
}
