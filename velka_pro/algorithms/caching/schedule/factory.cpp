// create_schedule: the cache schedule of a cacher, by name.
#include "velka_core.hpp"

namespace {

constexpr const char *kPackage = "velka_pro.algorithms.caching.schedule.";

// Only "auto", "periodic" and "adaptive" are known; any other name raises ValueError before any
// import. The chosen module is imported on demand. Every remaining keyword goes to the
// constructor: `create_schedule(schedule_name="periodic", start_step=3)` builds
// `PeriodicSchedule(start_step=3)`.
py::object create_schedule(py::str schedule_name, py::dict params) {
    const std::string name = schedule_name;
    const char *module = nullptr;
    const char *cls = nullptr;
    if (name == "auto") {
        module = "tuned_plan", cls = "AutoSchedule";
    } else if (name == "periodic") {
        module = "cyclic_plan", cls = "PeriodicSchedule";
    } else if (name == "adaptive") {
        module = "reactive_plan", cls = "AdaptiveSchedule";
    } else {
        throw py::value_error("Unknown schedule name: " + name);
    }
    py::object schedule_class = py::module_::import((std::string(kPackage) + module).c_str()).attr(cls);
    return schedule_class(**params);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    m.doc() = "Factory of cache schedules.";
    // `schedule_name` is keyword-only, so it is never mixed up with the constructor parameters.
    vk::def_function(m, "create_schedule", "(*, schedule_name: str, **params)", &create_schedule,
                     "Create the cache schedule named `schedule_name` (\"auto\", \"periodic\" or \"adaptive\") "
                     "from the remaining keywords.");
}
