// ReuseCache: serves every skipped step with the last stored prediction.
#include "velka_core.hpp"

PYBIND11_MODULE(repeat_store, m) {
    m.doc() = "Cache mode that reuses the last noise prediction.";

    // ReuseCache derives from `Cache` and keeps one attribute, `cache`. It starts as None, `put`
    // overwrites it and `reset` sets it back to None. So `get` raises ValueError after `__init__`
    // or `reset` until the next `put`.
    vk::ClassBuilder(m, "ReuseCache", py::module_::import("velka_pro.algorithms.caching.mode.cache").attr("Cache"),
                     "Simple cache implementation that stores and reuses the last noise prediction.")
        .def("__init__", "(self) -> None", [](py::object self) { self.attr(VK_STR("cache")) = py::none(); },
             "Initialize an empty cache.")
        // The very object given is kept and handed back: no copy.
        .def("put", "(self, noise_pred: Tensor, **kwargs) -> None",
             [](py::object self, py::object noise_pred, py::dict) { self.attr(VK_STR("cache")) = noise_pred; },
             "Store the noise prediction.")
        .def("get", "(self, **kwargs) -> Tensor",
             [](py::object self, py::dict) {
                 py::object cache = self.attr(VK_STR("cache"));
                 // None is the empty marker, so a prediction of None that was stored by `put` is
                 // refused here as well. Keyword arguments such as a step are accepted and
                 // ignored.
                 if (cache.is_none()) throw py::value_error("Cache is empty");
                 return cache;
             },
             "Return the stored noise prediction.")
        .def("reset", "(self) -> None", [](py::object self) { self.attr(VK_STR("cache")) = py::none(); },
             "Drop the stored noise prediction.")
        .finish();
}
