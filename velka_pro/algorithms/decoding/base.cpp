// VelkaDecoder: the framework base of the algorithms of the group "decoder".
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base of the decoder algorithms.";

    // `save_fn` is the `reapply` entry of `SAVE_FUNCTIONS`, so a subclass inherits saving the
    // untreated model and re-applying itself on load; `algorithm_group` places every subclass in
    // "decoder".
    vk::ClassBuilder(m, "VelkaDecoder", py::module_::import("velka.algorithms.base").attr("VelkaAlgorithmBase"),
                     "Base of the algorithms of the group \"decoder\".\n\n"
                     "A decoder changes how a model generates, not its weights: a treated model is saved untreated "
                     "and the decoder is applied again when it is loaded.")
        .attr("algorithm_group", py::str("decoder"))
        .attr("save_fn", py::module_::import("velka.engine.save").attr("SAVE_FUNCTIONS").attr("reapply"))
        .finish();
}
