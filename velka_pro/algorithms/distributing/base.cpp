// VelkaDistributer: the framework base of the algorithms of the group "distributer".
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base of the distributing algorithms.";

    // Derives from VelkaAlgorithmBase, imported when this module loads, so a failed import there
    // fails this one; the class attribute `algorithm_group` is inherited by subclasses such as
    // RingDistributer, which names this class as its base.
    vk::ClassBuilder(m, "VelkaDistributer", py::module_::import("velka.algorithms.base").attr("VelkaAlgorithmBase"),
                     "Base of the algorithms of the group \"distributer\".\n\n"
                     "A distributer spreads the work of a model over the processes of a distributed job, one per "
                     "device; every process smashes its own copy of the model with the same configuration and makes "
                     "the same calls.")
        .attr("algorithm_group", py::str("distributer"))
        .finish();
}
