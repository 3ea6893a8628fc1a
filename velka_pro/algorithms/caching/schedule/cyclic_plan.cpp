// PeriodicSchedule: the first `start_step` steps computed, then every `cache_interval`-th step.
#include "velka_core.hpp"

namespace {

constexpr const char *kSkipPlan = "velka_pro.algorithms.caching.schedule.skip_plan";

void validate(long long start_step, long long cache_interval) {
    if (start_step < 0) throw py::value_error("The parameter `start_step` must be non-negative.");
    if (cache_interval < 1) throw py::value_error("The parameter `cache_interval` must be at least 1.");
}

// Leading `start` compute steps, then every `interval`-th from `start` on; the last step of a run of more than
// six steps is always computed. With `start` > `num_steps` the plan holds `start` ones.
std::vector<char> periodic_flags(long long num_steps, long long start, long long interval) {
    const long long length = std::max(start, num_steps);
    std::vector<char> flags(static_cast<size_t>(length), 0);
    for (long long i = 0; i < start; ++i) flags[i] = 1;
    for (long long i = start; i < num_steps; i += interval) flags[i] = 1;
    if (num_steps > 6) flags.back() = 1;
    return flags;
}

}  // namespace

PYBIND11_MODULE(cyclic_plan, m) {
    m.doc() = "Periodic cache schedule.";

    vk::ClassBuilder(m, "PeriodicSchedule", py::module_::import(kSkipPlan).attr("CacheSchedule"),
                     "Implements periodic caching schedule.\n\n"
                     "start_step: The number of initial steps to compute before starting periodic caching.\n"
                     "cache_interval: The period of the compute steps from `start_step` on.")
        .def("__init__", "(self, start_step: int = 2, cache_interval: int = 2) -> None",
             [](py::object self, long long start_step, long long cache_interval) {
                 VK_IMPORT(kSkipPlan, "CacheSchedule").attr("__init__")(self);
                 validate(start_step, cache_interval);
                 self.attr(VK_STR("start_step")) = start_step;
                 self.attr(VK_STR("cache_interval")) = cache_interval;
             },
             "Initialize the periodic cache schedule.")
        .def("_validate_params", "(self, start_step: int, cache_interval: int) -> None",
             [](py::object, long long start_step, long long cache_interval) { validate(start_step, cache_interval); },
             "Validate the schedule parameters.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 py::object start_value = vk::kw_or_attr(kwargs, "start_step", self);
                 py::object interval_value = vk::kw_or_attr(kwargs, "cache_interval", self);
                 self.attr("_validate_params")(start_value, interval_value);
                 self.attr(VK_STR("start_step")) = start_value;
                 self.attr(VK_STR("cache_interval")) = interval_value;
             },
             "Set the parameters for the periodic schedule.")
        .def("rescale", "(self, num_steps: int, **kwargs) -> None",
             [](py::object self, long long num_steps, py::dict kwargs) {
                 // One-call overrides pass the same checks as stored values: an interval of 0 would never end,
                 // a negative start would index from the end.
                 long long s = vk::arg_int(vk::kw_or_attr(kwargs, "start_step", self), "start_step");
                 long long k = vk::arg_int(vk::kw_or_attr(kwargs, "cache_interval", self), "cache_interval");
                 validate(s, k);
                 self.attr(VK_STR("schedule")) = vk::flags_to_list(periodic_flags(num_steps, s, k));
             },
             "Create a periodic schedule with the specified parameters.")
        .finish();
}
