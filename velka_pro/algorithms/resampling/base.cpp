// VelkaResampler: the framework base of the algorithms of the group "resampler".
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base of the resampling algorithms.";

    // The base class is imported when this module loads, and the group string it sets must match
    // the one the resamplers pass to `vk::finish_algorithm`.
    vk::ClassBuilder(m, "VelkaResampler", py::module_::import("velka.algorithms.base").attr("VelkaAlgorithmBase"),
                     "Base of the algorithms of the group \"resampler\".\n\n"
                     "A resampler runs part of a flow-matching pipeline's denoising steps at a reduced latent "
                     "resolution. Caching must be applied before resampling.")
        .attr("algorithm_group", py::str("resampler"))
        .finish();
}
