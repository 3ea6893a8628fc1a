// Cache: the abstract base of every cache mode.
#include "velka_core.hpp"

PYBIND11_MODULE(cache, m) {
    m.doc() = "Abstract base of every cache mode.";

    vk::ClassBuilder(m, "Cache", py::module_::import("abc").attr("ABC"),
                     "Base class for cache modes.\n\n"
                     "A cache mode stores the backbone outputs of computed steps (`put`) and produces the output "
                     "of every step served from the cache (`get`); `reset` drops everything stored.")
        .def_abstract("put", "(self, noise_pred: Tensor, **kwargs) -> None",
                      [](py::object, py::object, py::dict) {}, "Store the noise prediction of a computed step.")
        .def_abstract("get", "(self, **kwargs) -> Tensor", [](py::object, py::dict) { return py::none(); },
                      "Return the noise prediction of a step served from the cache.")
        .def_abstract("reset", "(self) -> None", [](py::object) {}, "Drop every stored prediction.")
        .def("set_params", "(self, **kwargs) -> None", [](py::object, py::dict) {},
             "Set parameters of the cache mode; keys of other components are ignored.")
        .finish();
}
