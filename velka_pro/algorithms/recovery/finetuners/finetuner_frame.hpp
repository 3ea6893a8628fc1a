// Shared by the finetuner modules: an isolated global random state around a body, the trainer's devices, a
// step's result.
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

// Lightning's `devices` for a torch device: that device alone (never every visible accelerator).
inline py::object trainer_devices(const py::object &device) {
    const std::string kind = py::cast<std::string>(py::str(device.attr("type")));
    if (kind == "cpu") return py::int_(1);
    py::object index = device.attr("index");
    if (index.is_none()) {
        if (kind != "cuda") return py::int_(1);
        index = VK_IMPORT("torch", "cuda").attr("current_device")();
    }
    py::list devices;
    devices.append(index);
    return devices;
}

// What a Lightning training or validation step returns.
inline py::dict step_result(py::object loss) {
    py::dict out;
    out["loss"] = std::move(loss);
    return out;
}

}  // namespace finetuner_frame
