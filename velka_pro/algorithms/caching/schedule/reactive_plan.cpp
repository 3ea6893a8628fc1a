// AdaptiveSchedule: every step computed at first; while the generation runs, a step is served from the cache when
// the latent's change fits smoothly between the changes around it, and a compute step is forced after a run of
// served steps.
//
// Guarantees beyond the plain algorithm:
// - an empty latent (`numel() == 0`) is refused like None;
// - a latent whose shape differs from the previous latent's restarts the warm-up (`reset_caches()`, then the call
//   is the first since a clearing) instead of failing on the subtraction;
// - a call that raises leaves the object as it was: arguments are validated before anything is committed, the
//   schedule index is checked before any history grows, and a failure after that (inside `estimate_skipping`)
//   rolls the histories and the schedule entry back.
#include "velka_core.hpp"

namespace {

constexpr const char *kSkipPlan = "velka_pro.algorithms.caching.schedule.skip_plan";
constexpr const char *kNoLatent = "Model does not support adaptive caching";

using vk::compare;

const py::object &zero() { return VK_ONCE(py::int_(0)); }

// Declared integer that is only compared, never narrowed, so any exact int (however large) passes.
void check_int(py::handle value, const char *name) {
    if (!vk::is_exact_int(value)) vk::raise_type(name, "int", value);
}

// Type checks of both parameters, then the value checks, `threshold` (its converted float) first.
void validate(py::handle threshold, py::handle max_skip_steps) {
    double t = vk::arg_float(threshold, "threshold");
    check_int(max_skip_steps, "max_skip_steps");
    if (t < 0.0) throw py::value_error("The parameter `threshold` must be non-negative.");
    if (compare(max_skip_steps, zero(), Py_LT))
        throw py::value_error("The parameter `max_skip_steps` must be non-negative.");
}

// Change measure between two latents: (newer - older).abs().mean().
py::object change_measure(py::handle newer, py::handle older) {
    py::object delta = py::reinterpret_borrow<py::object>(newer) - py::reinterpret_borrow<py::object>(older);
    return delta.attr("abs")().attr("mean")();
}

// test(cur, prev, prev_prev) = |(cur + prev_prev) / 2 - prev| > prev * threshold; the comparison's own result.
py::object smoothness_test(py::handle cur, py::handle prev, py::handle prev_prev, py::handle threshold) {
    py::object mid = (py::reinterpret_borrow<py::object>(cur) + py::reinterpret_borrow<py::object>(prev_prev)) /
                     py::int_(2);
    py::object gap = vk::absolute(mid - py::reinterpret_borrow<py::object>(prev));
    py::object bound = py::reinterpret_borrow<py::object>(prev) * py::reinterpret_borrow<py::object>(threshold);
    return vk::rich_compare(gap, bound, Py_GT);
}

// The entry of a list at -1 / -2, with the list's own IndexError when absent.
py::object from_end(py::handle seq, long long back) { return vk::item(seq, -back); }

// estimate_skipping without side effects: the change measure and the decision.
std::pair<py::object, py::object> decide(py::handle self, py::handle latent) {
    py::object prev_latents = self.attr(VK_STR("prev_latents"));
    py::object diff_list = self.attr(VK_STR("diff_list"));
    py::object prev_latent = from_end(prev_latents, 1);
    py::object prev_diff = from_end(diff_list, 1);
    py::object prev_prev_diff = from_end(diff_list, 2);

    py::object cur_diff = change_measure(latent, prev_latent);

    py::object mask = self.attr(VK_STR("mask"));
    py::object min_length = self.attr(VK_STR("MIN_HISTORY_LENGTH"));
    if (compare(py::int_(py::len(mask)), min_length, Py_GT)) {
        // mask[-max_skip_steps:]: for 0 the slice starts at 0, so the window is the whole list.
        py::object start = -py::object(self.attr(VK_STR("max_skip_steps")));
        py::object window = mask[VK_IMPORT("builtins", "slice")(start, py::none())];
        bool any_compute = false;
        for (py::handle entry : window) {
            if (vk::truthy(entry)) {
                any_compute = true;
                break;
            }
        }
        if (!any_compute) return {cur_diff, py::bool_(true)};
    }
    return {cur_diff, smoothness_test(cur_diff, prev_diff, prev_prev_diff, self.attr(VK_STR("threshold")))};
}

py::object estimate_skipping(py::object self, py::object latent) {
    auto [cur_diff, decision] = decide(self, latent);
    self.attr(VK_STR("diff_list")).attr("append")(cur_diff);
    return decision;
}

// None and empty latents cannot be measured.
void check_latent(py::handle latent) {
    if (latent.is_none()) throw py::value_error(kNoLatent);
    if (vk::hasattr(latent, "numel")) {
        py::object count = latent.attr("numel")();
        if (compare(count, zero(), Py_EQ)) throw py::value_error(kNoLatent);
    }
}

// True when both latents have a shape and the shapes differ.
bool shape_changed(py::handle latent, py::handle previous) {
    if (!vk::hasattr(latent, "shape") || !vk::hasattr(previous, "shape")) return false;
    return compare(latent.attr("shape"), previous.attr("shape"), Py_NE);
}

// Whether `step` addresses an entry of the list (list semantics: -len <= step < len).
bool has_index(py::handle seq, py::handle step) {
    const long long i = vk::arg_index(step, "step");
    const long long n = static_cast<long long>(vk::length(seq));
    return i >= -n && i < n;
}

// Undoes a call that raises midway: the histories go back to their lists and lengths.
void keep_histories(vk::Transaction &tx, py::handle self) {
    for (const char *name : {"prev_latents", "diff_list", "mask"}) {
        py::object list = self.attr(name);
        const size_t length = vk::length(list);
        py::object owner = py::reinterpret_borrow<py::object>(self);
        tx.on_rollback([owner, name, list, length] {
            owner.attr(name) = list;
            if (vk::length(list) > length) list.attr("__delitem__")(VK_IMPORT("builtins", "slice")(length, py::none()));
        });
    }
}

void adapt_before_step(py::object self, py::object step, py::object latent, py::dict) {
    // Validation: nothing below changes the object until every check has passed.
    check_latent(latent);

    py::object prev_latents = self.attr(VK_STR("prev_latents"));
    bool restart = false;
    if (py::len(prev_latents) > 0) restart = shape_changed(latent, from_end(prev_latents, 1));

    vk::Transaction tx;
    keep_histories(tx, self);
    if (restart) {
        // A new latent shape: the histories cannot be compared with it; start a new warm-up.
        self.attr("reset_caches")();
        prev_latents = self.attr(VK_STR("prev_latents"));
    }
    const size_t n = vk::length(prev_latents);
    py::int_ count(n);

    bool write_zero = false;
    if (compare(count, self.attr(VK_STR("MIN_HISTORY_LENGTH")), Py_LE)) {
        py::object diff =
            n > 1 ? change_measure(from_end(prev_latents, 1), from_end(prev_latents, 2)) : py::object(zero());
        self.attr(VK_STR("diff_list")).attr("append")(diff);
    } else if (!vk::truthy(from_end(self.attr(VK_STR("mask")), 1))) {
        // Checked before anything grows: an entry that the plan does not have raises the list's IndexError.
        if (!has_index(self.attr(VK_STR("schedule")), step)) throw py::index_error("list assignment index out of range");
        write_zero = true;
    }

    py::object decision;
    bool decided = false;
    if (compare(py::int_(vk::length(self.attr(VK_STR("prev_latents")))), self.attr(VK_STR("MIN_HISTORY_LENGTH")),
                Py_GE)) {
        decision = self.attr("estimate_skipping")(latent);
        decided = true;
    }

    if (write_zero) tx.setitem(self.attr(VK_STR("schedule")), step, zero());
    if (decided) self.attr(VK_STR("mask")).attr("append")(decision);
    self.attr(VK_STR("prev_latents")).attr("append")(latent);
    tx.commit();
}

void reset_caches(py::object self) {
    self.attr(VK_STR("prev_latents")) = py::list();
    self.attr(VK_STR("diff_list")) = py::list();
    self.attr(VK_STR("mask")) = py::list();
}

}  // namespace

PYBIND11_MODULE(reactive_plan, m) {
    m.doc() = "Adaptive cache schedule.";

    vk::ClassBuilder(m, "AdaptiveSchedule", py::module_::import(kSkipPlan).attr("CacheSchedule"),
                     "Implements a schedule used by the adaptive caching algorithm.\n\n"
                     "Every step of a generation starts as a compute step. Before each step the schedule measures "
                     "how much the latent changed since the previous step; when the latest change fits smoothly "
                     "between the changes around it, the following step is served from the cache. After "
                     "`max_skip_steps` such decisions a compute step is forced.\n\n"
                     "threshold: Relative tolerance of the smoothness test (at least 0).\n"
                     "max_skip_steps: Length of the window of recent decisions that must hold a compute "
                     "decision (at least 0; 0 means every decision since the last clearing).")
        .attr("MIN_HISTORY_LENGTH", py::int_(4))
        .def("__init__", "(self, threshold: float = 0.01, max_skip_steps: int = 4) -> None",
             [](py::object self, double threshold, py::object max_skip_steps) {
                 // Validate first, then commit.
                 self.attr("_validate_params")(threshold, max_skip_steps);
                 VK_IMPORT(kSkipPlan, "CacheSchedule").attr("__init__")(self);
                 self.attr(VK_STR("threshold")) = py::float_(threshold);
                 self.attr(VK_STR("max_skip_steps")) = max_skip_steps;
                 self.attr(VK_STR("prev_latents")) = py::list();
                 self.attr(VK_STR("diff_list")) = py::list();
                 self.attr(VK_STR("mask")) = py::list();
                 self.attr("reset_caches")();
             },
             "Initialize the adaptive cache schedule.")
        .def("adapt_before_step", "(self, step: int, latent: Optional[Tensor] = None, **kwargs: Any) -> None",
             &adapt_before_step,
             "Decide the flag of the current step from the decision of the previous one, and decide for the "
             "next step.")
        .def("estimate_skipping", "(self, latent: Tensor) -> Any", &estimate_skipping,
             "Measure the latent's change and decide whether the next step must be computed (truthy) or may be "
             "served from the cache (falsy).")
        .def("reset", "(self, num_steps: int) -> None",
             [](py::object self, long long num_steps) {
                 VK_IMPORT(kSkipPlan, "CacheSchedule").attr("reset")(self, num_steps);
                 self.attr("reset_caches")();
             },
             "Reset the schedule to a new number of steps and clear the histories.")
        .def("reset_caches", "(self) -> None", &reset_caches, "Clear the latent, change and decision histories.")
        .def("rescale", "(self, num_steps: int, **kwargs: Any) -> None",
             [](py::object self, long long num_steps, py::dict) {
                 self.attr(VK_STR("schedule")) =
                     vk::flags_to_list(std::vector<char>(num_steps > 0 ? num_steps : 0, 1));
             },
             "Set the schedule to one compute step per inference step.")
        .def("_validate_params", "(self, threshold: float, max_skip_steps: int) -> None",
             [](py::object, py::object threshold, py::object max_skip_steps) { validate(threshold, max_skip_steps); },
             "Validate the schedule parameters.")
        .def("set_params", "(self, **kwargs: Any) -> None",
             [](py::object self, py::dict kwargs) {
                 py::object threshold = vk::kw_or_attr(kwargs, "threshold", self);
                 py::object max_skip_steps = vk::kw_or_attr(kwargs, "max_skip_steps", self);
                 self.attr("_validate_params")(threshold, max_skip_steps);
                 self.attr(VK_STR("threshold")) = threshold;
                 self.attr(VK_STR("max_skip_steps")) = max_skip_steps;
             },
             "Set the parameters of the adaptive schedule; they act from the next decision on.")
        .finish();
}
