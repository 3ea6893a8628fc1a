// VelkaRecoverer: the framework base of the algorithms of the group "recoverer".
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base of the recovery algorithms.";

    // The base class is imported from velka.algorithms.base when this module loads.
    // `algorithm_group` is a class attribute shared by every subclass.
    vk::ClassBuilder(m, "VelkaRecoverer", py::module_::import("velka.algorithms.base").attr("VelkaAlgorithmBase"),
                     "Base of the algorithms of the group \"recoverer\".\n\n"
                     "A recoverer runs after compression: it trains a small chosen set of parameters of the "
                     "compressed model so that it regains quality.")
        .attr("algorithm_group", py::str("recoverer"))
        .def("__init__", "(self) -> None", [](py::object) {},
             "Initialize the recoverer: nothing beyond what its subclass set.")
        .finish();
}
