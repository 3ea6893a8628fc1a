// CacheSchedule: the abstract per-generation plan of compute (1) and cached (0) steps.
#include "velka_core.hpp"

namespace {

// Rejects values that are not an index, then negative values with ValueError instead of counting
// from the end. The bound is `num_steps`, that is `len(schedule)`. Example: with three entries,
// idx 3 raises "Index 3 out of bounds for schedule of length 3".
py::object get_iter(py::object self, py::object idx) {
    // Any int, however large, is an index: beyond 64 bits it is out of range like any other.
    const long long i = vk::arg_index(idx, "idx");
    if (i < 0) throw py::value_error("Index cannot be negative");
    const long long n = vk::attr_int(self, "num_steps");
    if (i >= n) {
        throw py::index_error("Index " + py::cast<std::string>(py::str(idx)) + " out of bounds for schedule of length " +
                              std::to_string(n));
    }
    py::object schedule = self.attr(VK_STR("schedule"));
    // The entry is read by its exact position. Because other components may write entries, it
    // passes through `vk::result_int` under the name "get_iter".
    return vk::result_int(schedule[py::int_(i)], "get_iter");
}

}  // namespace

PYBIND11_MODULE(skip_plan, m) {
    m.doc() = "Abstract base of every cache schedule.";

    // An ABC whose `rescale` is abstract, so each concrete schedule must define how a step count
    // becomes its list of flags. The base `__init__` starts with an empty list, so `num_steps` is
    // 0 until a `reset` or `rescale`.
    vk::ClassBuilder(m, "CacheSchedule", py::module_::import("abc").attr("ABC"),
                     "Base class for cache schedules.\n\n"
                     "`schedule` holds one flag per inference step: 1 runs the backbone, 0 serves the step from "
                     "the cache. Other components may write its entries; `reset` always goes through the "
                     "object's current `rescale`.")
        .def("__init__", "(self) -> None", [](py::object self) { self.attr(VK_STR("schedule")) = py::list(); },
             "Initialize the cache schedule.")
        .def_property(
            "copy",
            [](py::object self) {
                // A list is built from `schedule` with `vk::to_list` rather than returning the
                // attribute itself.
                py::object schedule = self.attr(VK_STR("schedule"));
                return vk::result_list(vk::to_list(schedule), "copy");
            },
            "Get a copy of the schedule.", "(self) -> List[int]")
        .def_property(
            "num_steps",
            [](py::object self) {
                // Derived from the list on every read and never stored, so it follows any rescale
                // or direct replacement of `schedule`.
                return vk::result_int(py::int_(py::len(self.attr(VK_STR("schedule")))), "num_steps");
            },
            "Get the number of steps in the schedule.", "(self) -> int")
        .def("adapt_before_step", "(self, step: int, latent: Optional[Tensor] = None, **kwargs) -> None",
             [](py::object, long long, py::object, py::dict) {},
             "Adapt the schedule before an inference step.")
        .def("adapt_after_step",
             "(self, step: int, noise_pred: Tensor, latent: Optional[Tensor] = None, **kwargs) -> None",
             [](py::object, long long, py::object, py::object, py::dict) {},
             "Adapt the latent after a step.")
        .def("get_iter", "(self, idx: int) -> int", &get_iter, "Get the schedule value at a specific index.")
        .def("reset", "(self, num_steps: int) -> None",
             [](py::object self, long long num_steps) {
                 // Looked up on the object, so the subclass's current `rescale` and its stored
                 // parameters decide the plan. Example: `PeriodicSchedule(2, 2).reset(5)` gives
                 // [1, 1, 1, 0, 1].
                 self.attr(VK_STR("rescale"))(num_steps);
             },
             "Reset the schedule to a new number of steps.")
        .def_abstract("rescale", "(self, num_steps: int, **kwargs) -> None",
                      [](py::object, long long, py::dict) {},
                      "Rescale the schedule to a new number of steps.")
        .def("set_params", "(self, **kwargs) -> None", [](py::object, py::dict) {}, "Set parameters for the schedule.")
        .def("__len__", "(self) -> int",
             [](py::object self) { return vk::result_int(self.attr(VK_STR("num_steps")), "__len__"); },
             "Get the length of the schedule.")
        .def("__getitem__", "(self, idx: int) -> int",
             [](py::object self, py::object idx) {
                 // The index is checked here as well. The call then goes through the attribute, so
                 // an overridden `get_iter` serves bracket access too.
                 vk::arg_index(idx, "idx");
                 return vk::result_int(self.attr(VK_STR("get_iter"))(idx), "__getitem__");
             },
             "Enable bracket notation for accessing schedule elements.")
        .def("__str__", "(self) -> str",
             [](py::object self) {
                 // Both values are read through attributes, so the text reflects the current list
                 // and its length.
                 return py::str("CacheSchedule(steps={}, schedule={})")
                     .format(self.attr(VK_STR("num_steps")), py::repr(self.attr(VK_STR("schedule"))));
             },
             "String representation of the schedule.")
        .finish();
}
