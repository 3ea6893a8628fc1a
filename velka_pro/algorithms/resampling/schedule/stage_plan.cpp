// ResamplingSchedule: one latent scale factor per inference step, in up to three stages, the last at 1.0.
#include "velka_core.hpp"

#include <algorithm>
#include <string>

namespace {

// Comparisons are written so that NaN fails them.
void check_scale_factor(double value) {
    // Accepts the range (0.0, 1.0]: 0.0 fails the first test, and 1.0 passes both, so a stage may
    // run at full resolution.
    if (!(value > 0.0)) throw py::value_error("Scale factor must be greater than 0.0");
    if (!(value <= 1.0)) throw py::value_error("Scale factor must be less than or equal to 1.0");
}

// The sum is tested before the signs; it is formed in double precision.
void check_stage_fractions(double stage_1_fraction, double stage_2_fraction) {
    // Because of this order, (0.6, 0.5) raises the sum error, while (0.5, -0.1) sums to 0.4,
    // passes here and is caught by the sign test below.
    if (!(stage_1_fraction + stage_2_fraction <= 1.0))
        throw py::value_error("Stage 1 and stage 2 fractions must sum to less than or equal to 1.0");
    if (!(stage_1_fraction >= 0.0) || !(stage_2_fraction >= 0.0))
        throw py::value_error("Stage 1 and stage 2 fractions must be greater than 0.0");
}

// The four stage parameters in constructor argument order: the stage-1 scale and share, then the
// stage-2 scale and share.
struct Stages {
    double s1, f1, s2, f2;
};

// Converts every value first, then validates in the order stage-1 scale, stage-2 scale, the pair of shares.
Stages checked_stages(py::handle s1, py::handle f1, py::handle s2, py::handle f2) {
    Stages st{vk::arg_float(s1, "stage_1_scale_factor"), vk::arg_float(f1, "stage_1_fraction"),
              vk::arg_float(s2, "stage_2_scale_factor"), vk::arg_float(f2, "stage_2_fraction")};
    check_scale_factor(st.s1);
    check_scale_factor(st.s2);
    check_stage_fractions(st.f1, st.f2);
    return st;
}

// Writes only the four parameters and leaves `schedule` and `num_steps` untouched, so new values
// reach the per-step list only at the next `reset`.
void store_stages(py::handle self, const Stages &st) {
    self.attr(VK_STR("stage_1_scale_factor")) = py::float_(st.s1);
    self.attr(VK_STR("stage_2_scale_factor")) = py::float_(st.s2);
    self.attr(VK_STR("stage_1_fraction")) = py::float_(st.f1);
    self.attr(VK_STR("stage_2_fraction")) = py::float_(st.f2);
}

// floor(num_steps * fraction), the product formed in double precision.
long long stage_steps(long long num_steps, double fraction) {
    // num_steps and the validated fraction are both non-negative, so the product is too; for
    // example, 50 * 0.5 gives 25.0.
    const double product = static_cast<double>(num_steps) * fraction;
    const double whole = std::floor(product);
    // The bound is 2^63, the first whole value a long long cannot hold, so the cast below cannot
    // overflow.
    if (!(whole < 9223372036854775808.0)) throw py::value_error("The stage step count is too large.");
    return static_cast<long long>(whole);
}

void reset(py::object self, long long num_steps) {
    // Zero is accepted and builds an empty schedule; a negative count is refused before any stored
    // value is read.
    if (num_steps < 0) throw py::value_error("The parameter `num_steps` must be non-negative.");
    // Stored values may have been assigned directly: they pass the constructor's checks again.
    const Stages st = checked_stages(self.attr(VK_STR("stage_1_scale_factor")), self.attr(VK_STR("stage_1_fraction")),
                                     self.attr(VK_STR("stage_2_scale_factor")), self.attr(VK_STR("stage_2_fraction")));

    // Example: 10 steps with shares 0.25 and 0.25 give floor(2.5) = 2 steps for each reduced stage
    // and 10 - 4 = 6 full-resolution steps.
    const long long stage_1 = stage_steps(num_steps, st.f1);
    const long long stage_2 = stage_steps(num_steps, st.f2);
    // Steps lost to the two floors go to the full-resolution stage; validated shares keep this non-negative.
    const long long stage_3 = std::max(0LL, num_steps - (stage_1 + stage_2));

    // Each stage uses one float object, and every slot of that stage references it.
    py::object value_1 = py::float_(st.s1);
    py::object value_2 = py::float_(st.s2);
    const py::object &full = VK_ONCE(py::float_(1.0));
    // This equals max(num_steps, stage_1 + stage_2), so the list always holds every step the three
    // fills write.
    const long long total = stage_1 + stage_2 + stage_3;
    // On failure this returns null with a Python exception set; on success, every slot starts
    // empty and must be filled before the list is used.
    PyObject *list = PyList_New(total);
    if (!list) {
        {
            // Fetching the error clears the interpreter's error indicator; any error other than
            // MemoryError is rethrown unchanged.
            py::error_already_set error;  // fetched here, dropped at the end of this block
            if (!error.matches(PyExc_MemoryError)) throw error;
        }
        // The interpreter's MemoryError says nothing: the message names what was asked.
        const std::string bytes = py::cast<std::string>(py::str(py::int_(total) * py::int_(sizeof(PyObject *))));
        const std::string message = "The parameter `num_steps` is " + std::to_string(num_steps) +
                                    ": a schedule of " + std::to_string(total) + " scale factors (" + bytes +
                                    " bytes) does not fit in memory.";
        // A MemoryError with this message replaces the fetched one. `schedule` and `num_steps` are
        // assigned only at the end, so the object keeps its previous schedule.
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
    py::object schedule = vk::steal(list);
    Py_ssize_t i = 0;
    // `i` is shared across the three calls, so each stage begins where the one before ended, and
    // the full-resolution stage lands last.
    auto fill = [&](const py::object &value, long long count) {
        for (long long k = 0; k < count; ++k, ++i) {
            // PyList_SET_ITEM takes over a reference and does no bounds check; this increment
            // gives each slot its own reference to the shared value.
            Py_INCREF(value.ptr());
            PyList_SET_ITEM(schedule.ptr(), i, value.ptr());
        }
    };
    fill(value_1, stage_1);
    fill(value_2, stage_2);
    fill(full, stage_3);

    // Both attributes are assigned only after the list is complete, so a failure earlier leaves
    // the old `num_steps` and `schedule` paired.
    self.attr(VK_STR("num_steps")) = num_steps;
    self.attr(VK_STR("schedule")) = schedule;
}

py::object get_item(py::object self, py::object idx) {
    // Any int, however large, is an index: beyond 64 bits it is out of range like any other.
    const long long i = vk::arg_index(idx, "idx");
    // A negative index is refused outright, instead of counting from the end as a Python list
    // would.
    if (i < 0) throw py::value_error("Index cannot be negative");
    // The bound comes from `num_steps`, not from the length of the stored list.
    const long long n = vk::attr_int(self, "num_steps");
    if (i >= n)
        throw py::index_error("Index " + py::cast<std::string>(py::str(idx)) + " out of bounds for schedule of length " +
                              std::to_string(n));
    return self.attr(VK_STR("schedule"))[idx];
}

py::bool_ is_stage_change(py::object self, py::object step) {
    const long long s = vk::arg_index(step, "step");
    const long long n = vk::attr_int(self, "num_steps");
    // The last step never counts as a change, and it returns without reading the schedule.
    if (s == n - 1) return py::bool_(false);
    // Indexed with the caller's int, so an out-of-range step reports its own value.
    py::object current = self[step];
    // For the 10-step example with scales 0.5 and 0.75, step 1 compares 0.5 with 0.75 and returns
    // True. If both stage scales are equal, no change is reported between stages 1 and 2.
    py::object next = self[step + py::int_(1)];
    return py::bool_(vk::compare(current, next, Py_NE));
}

}  // namespace

PYBIND11_MODULE(stage_plan, m) {
    m.doc() = "Per-step latent scale factors of multi-resolution sampling.";

    vk::ClassBuilder(m, "ResamplingSchedule", py::module_::import("builtins").attr("object"),
                     "Resampling schedule with two or three stages.\n\n"
                     "Stage 1 runs `stage_1_fraction` of the steps at `stage_1_scale_factor`, stage 2 the next "
                     "`stage_2_fraction` at `stage_2_scale_factor`, and every remaining step runs at the full "
                     "resolution (1.0). Step counts are floor(num_steps * fraction); steps lost to the floors go to "
                     "the full-resolution stage. `reset(num_steps)` builds `schedule`; new parameters take effect at "
                     "the next `reset`.")
        .def("__init__",
             "(self, stage_1_scale_factor: float, stage_1_fraction: float, stage_2_scale_factor: float, "
             "stage_2_fraction: float) -> None",
             [](py::object self, double s1, double f1, double s2, double f2) {
                 // Wrapping the values as Python floats lets the validators below be called
                 // through attribute lookup, so a subclass override of `_validate_*` takes effect.
                 py::float_ scale_1(s1);
                 py::float_ fraction_1(f1);
                 py::float_ scale_2(s2);
                 py::float_ fraction_2(f2);
                 // `schedule` is set before any check, so a constructed object has an empty
                 // schedule and no `num_steps` until `reset` runs.
                 self.attr(VK_STR("schedule")) = py::list();
                 self.attr("_validate_scale_factor")(scale_1);
                 self.attr("_validate_scale_factor")(scale_2);
                 self.attr("_validate_stage_fractions")(fraction_1, fraction_2);
                 // The parameters are stored only after all three checks pass.
                 self.attr(VK_STR("stage_1_scale_factor")) = scale_1;
                 self.attr(VK_STR("stage_2_scale_factor")) = scale_2;
                 self.attr(VK_STR("stage_1_fraction")) = fraction_1;
                 self.attr(VK_STR("stage_2_fraction")) = fraction_2;
             },
             "Initialize the resampling schedule.")
        .def("reset", "(self, num_steps: int) -> None", &reset,
             "Compute the resampling schedule for a given number of steps.\n\n"
             "Raises MemoryError naming `num_steps`, the schedule kept, when the schedule does not fit in memory.")
        .def("__getitem__", "(self, idx: int) -> float", &get_item, "Get the scale factor value at a specific index.")
        .def("is_stage_change", "(self, step: int) -> bool", &is_stage_change,
             "Check whether the resampling schedule changes at a given inference step.\n\n"
             "Returns True if the schedule changes at the given inference step (the step is the last of its "
             "stage and the next step runs at another scale factor), False otherwise.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 py::object s1 = vk::kw_or_attr(kwargs, "stage_1_scale_factor", self);
                 py::object f1 = vk::kw_or_attr(kwargs, "stage_1_fraction", self);
                 py::object s2 = vk::kw_or_attr(kwargs, "stage_2_scale_factor", self);
                 py::object f2 = vk::kw_or_attr(kwargs, "stage_2_fraction", self);
                 // All four values are converted before any check, so a failed conversion leaves
                 // the object unchanged.
                 Stages st{vk::arg_float(s1, "stage_1_scale_factor"), vk::arg_float(f1, "stage_1_fraction"),
                           vk::arg_float(s2, "stage_2_scale_factor"), vk::arg_float(f2, "stage_2_fraction")};
                 self.attr("_validate_scale_factor")(py::float_(st.s1));
                 self.attr("_validate_scale_factor")(py::float_(st.s2));
                 self.attr("_validate_stage_fractions")(py::float_(st.f1), py::float_(st.f2));
                 // Because storing comes after the checks, an invalid call keeps every old value,
                 // and the existing schedule stays as it is until the next `reset`.
                 store_stages(self, st);
             },
             "Set the parameters of the resampling schedule.\n\n"
             "Reads only `stage_1_scale_factor`, `stage_1_fraction`, `stage_2_scale_factor` and "
             "`stage_2_fraction`; other keywords are ignored. The values apply from the next `reset`.")
        .def("_validate_scale_factor", "(self, scale_factor: float) -> None",
             [](py::object, double scale_factor) { check_scale_factor(scale_factor); },
             "Validate the scale factor.")
        .def("_validate_stage_fractions", "(self, stage_1_fraction: float, stage_2_fraction: float) -> None",
             [](py::object, double f1, double f2) { check_stage_fractions(f1, f2); },
             "Validate the stage fractions.")
        .finish();
}
