// MidpointCache: serves a step from the line through the last two stored predictions.
#include "velka_core.hpp"

namespace {

void clear(py::object &self) {
    self.attr(VK_STR("step_prev")) = py::none();
    self.attr(VK_STR("cache_prev")) = py::none();
    self.attr(VK_STR("step")) = py::none();
    self.attr(VK_STR("cache")) = py::none();
}

void put(py::object self, py::object noise_pred, py::dict kwargs) {
    py::handle step = vk::kw_get(kwargs, "step");
    // Checked before the slots shift, so a refused call changes nothing.
    if (!step) throw py::value_error("Step is required to store a noise prediction");
    self.attr(VK_STR("step_prev")) = self.attr(VK_STR("step"));
    self.attr(VK_STR("cache_prev")) = self.attr(VK_STR("cache"));
    self.attr(VK_STR("step")) = step;
    self.attr(VK_STR("cache")) = noise_pred;
}

py::object get(py::object self, py::dict kwargs) {
    py::object cache = self.attr(VK_STR("cache"));
    py::object step = self.attr(VK_STR("step"));
    if (cache.is_none() || step.is_none()) throw py::value_error("Cache for current noise prediction is empty");
    py::handle target = vk::kw_get(kwargs, "step");
    if (!target) throw py::value_error("Step is required to retrieve a noise prediction");
    py::handle schedule = vk::kw_get(kwargs, "schedule");
    if (!schedule) throw py::value_error("Schedule is required to retrieve a noise prediction");
    const double num_steps = static_cast<double>(py::len(schedule));

    py::object cache_prev = self.attr(VK_STR("cache_prev"));
    py::object step_prev = self.attr(VK_STR("step_prev"));
    if (cache_prev.is_none() || step_prev.is_none()) return cache;

    py::object target_step = py::reinterpret_borrow<py::object>(target);
    py::object span = step - step_prev;
    // Both predictions at one position: no slope to follow, so the newer one is served.
    if (span.equal(VK_ONCE(py::int_(0)))) return cache;
    py::object gradient = (cache - cache_prev) / span;

    if (target_step <= step) return cache_prev + gradient * (target_step - step_prev);
    const py::object &half_damping = VK_ONCE(py::float_(0.5));
    const py::object &late_damping = VK_ONCE(py::float_(0.75));
    const py::object &damping = target_step <= py::float_(num_steps / 2.0) ? half_damping : late_damping;
    return cache + (gradient * (target_step - step)) * damping;
}

}  // namespace

PYBIND11_MODULE(midpoint, m) {
    m.doc() = "Midpoint cache mode.";

    vk::ClassBuilder(m, "MidpointCache", py::module_::import("velka_pro.algorithms.caching.mode.cache").attr("Cache"),
                     "Cache that serves a step from the line through the last two stored predictions.\n\n"
                     "Steps up to the newer stored position are interpolated; later steps are extrapolated from "
                     "the newer prediction with the slope damped by 0.5 in the first half of the schedule and by "
                     "0.75 after it.")
        .def("__init__", "(self) -> None", [](py::object self) { clear(self); }, "Initialize an empty cache.")
        .def("put", "(self, noise_pred: Tensor, **kwargs) -> None", &put,
             "Store the noise prediction computed at position `step`.")
        .def("get", "(self, **kwargs) -> Tensor", &get,
             "Return the prediction for position `step` of a `schedule` of len(schedule) steps.")
        .def("reset", "(self) -> None", [](py::object self) { clear(self); }, "Drop both stored predictions.")
        .finish();
}
