// Shared by the finetuner modules: an isolated global random state around a body.
#pragma once

#include "velka_core.hpp"

namespace finetuner_frame {

// `with isolate_rng(): return body()`, with `isolate_rng` the context-manager factory the module binds.
// Lightning's context manager restores the global random states (torch, CUDA, numpy, Python) only when its body
// returns; after a failure they are restored here from a snapshot taken on entry, so the caller's random state is
// untouched either way.
template <typename F>
py::object isolated(const py::object &isolate_rng, F &&body) {
    py::object states = VK_IMPORT("lightning_fabric.utilities.seed", "_collect_rng_states")(true);
    vk::Transaction restore;
    restore.on_rollback([states] { VK_IMPORT("lightning_fabric.utilities.seed", "_set_rng_states")(states); });
    py::object result = vk::with_context(isolate_rng(), [&](py::object) -> py::object { return body(); });
    restore.commit();
    return result;
}

}  // namespace finetuner_frame
