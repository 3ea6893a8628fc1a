// Stage schedules of the resamplers "ascendo" and "bottleneck".
#include "velka_core.hpp"

namespace {

constexpr const char *kStagePlan = "velka_pro.algorithms.resampling.schedule.stage_plan";

// A fraction of 1.0 would leave no step at full resolution. Below 1.0 the floors of the stage plan always leave at
// least one full-resolution step at the end, for every step count (the rules below are chosen so).
double checked_fraction(double f) {
    if (!(f >= 0.0 && f < 1.0))
        throw py::value_error("The parameter `fraction` must be at least 0.0 and below 1.0, got " +
                              py::cast<std::string>(py::repr(py::float_(f))) + ".");
    return f;
}

py::object make_schedule(double s1, double f1, double s2, double f2) {
    return VK_IMPORT(kStagePlan, "ResamplingSchedule")(py::float_(s1), py::float_(f1), py::float_(s2),
                                                        py::float_(f2));
}

py::object get_ascendo_schedule(double s, double fraction, long long n_stages) {
    const double f = checked_fraction(fraction);
    if (n_stages != 2 && n_stages != 3) throw py::value_error("The parameter `stages` must be 2 or 3.");
    if (n_stages == 2) return make_schedule(s, f, 1.0, 0.0);
    // f / 2 is exact, so both reduced stages get floor(fl(n * f) / 2) steps and together stay below n.
    return make_schedule(s, f / 2.0, (s + 1.0) / 2.0, f / 2.0);
}

py::object get_bottleneck_sampling_schedule(double s, double fraction) {
    const double f = checked_fraction(fraction);
    // The full-resolution steps are split evenly around the bottleneck; the lead-in takes the smaller half.
    return make_schedule(1.0, (1.0 - f) / 2.0, s, f);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    m.doc() = "Stage schedules of the resamplers.";

    vk::def_function(
        m, "get_ascendo_schedule",
        "(*, scale_factor: float = 0.5, fraction: float = 0.4, stages: int = 2) -> ResamplingSchedule",
        &get_ascendo_schedule,
        "Progressive-resolution schedule: low resolution first, rising to full resolution.\n\n"
        "`fraction` (0.0 <= fraction < 1.0) is the share of the steps that run at reduced resolution, first in the "
        "run; every other step runs at full resolution (1.0).\n"
        "- stages 2: floor(n * fraction) steps at `scale_factor`, then full resolution.\n"
        "- stages 3: the reduced share is split evenly: floor(n * fraction / 2) steps at `scale_factor`, as many at "
        "(scale_factor + 1.0) / 2, then full resolution.\n"
        "The last step always runs at full resolution. Tokens per step scale with the scale factor squared: with "
        "the defaults (0.5, 0.4, 2 stages) a run processes about 0.4 * 0.25 + 0.6 = 0.70 of the tokens of a "
        "full-resolution run (exactly at 50 steps; 3 stages: 0.7625 at 50 steps).\n\n"
        "Raises ValueError for a `fraction` outside [0.0, 1.0), `stages` other than 2 or 3, or a `scale_factor` "
        "outside (0.0, 1.0].");

    vk::def_function(
        m, "get_bottleneck_sampling_schedule",
        "(*, scale_factor: float = 0.4, fraction: float = 0.5) -> ResamplingSchedule",
        &get_bottleneck_sampling_schedule,
        "Bottleneck schedule: full resolution, then a reduced-resolution bottleneck, then full resolution.\n\n"
        "`fraction` (0.0 <= fraction < 1.0) is the share of the steps in the bottleneck at `scale_factor`: "
        "floor(n * (1 - fraction) / 2) full-resolution steps, then floor(n * fraction) bottleneck steps, then the "
        "remaining steps at full resolution (at least one, and never fewer than the lead-in). Short runs may have "
        "no full-resolution lead-in; the last step always runs at full resolution. With the defaults (0.4, 0.5) a "
        "50-step run is 12 + 25 + 13 steps and processes (25 + 25 * 0.16) / 50 = 0.58 of the tokens of a "
        "full-resolution run.\n\n"
        "Raises ValueError for a `fraction` outside [0.0, 1.0) or a `scale_factor` outside (0.0, 1.0].");
}
