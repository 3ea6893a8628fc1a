// VelkaEnhancer: the framework base of the algorithms of the group "enhancer".
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base of the enhancer algorithms.";

    vk::ClassBuilder(m, "VelkaEnhancer", py::module_::import("velka.algorithms.base").attr("VelkaAlgorithmBase"),
                     "Base of the algorithms of the group \"enhancer\".\n\n"
                     "An enhancer changes no weight: it post-processes what the treated pipeline generates.")
        .attr("algorithm_group", py::str("enhancer"))
        .finish();
}
