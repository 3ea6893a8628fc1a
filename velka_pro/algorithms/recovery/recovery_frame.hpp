// Shared by the recovery adapters and recoverers: the torch modules of a model or pipeline (what a recovery changes
// on them is recorded by `vk::keep_model_state`).
#pragma once

#include "velka_core.hpp"

#include <unordered_set>
#include <vector>

namespace recovery_frame {

inline bool is_module(py::handle value) { return py::isinstance(value, VK_IMPORT("torch.nn", "Module")); }

// The torch modules reachable from `obj`: the object itself, or a pipeline's module components and module
// attributes, each once.
inline std::vector<py::object> torch_modules(py::handle obj) {
    std::vector<py::object> out;
    std::unordered_set<PyObject *> seen;
    auto add = [&](py::handle value) {
        if (is_module(value) && seen.insert(value.ptr()).second)
            out.push_back(py::reinterpret_borrow<py::object>(value));
    };
    if (is_module(obj)) {
        add(obj);
        return out;
    }
    for (const char *source : {"components", "__dict__"}) {
        py::object mapping = vk::getattr_or_null(obj, source);
        if (!mapping || !PyDict_Check(mapping.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(mapping)) add(item.second);
    }
    return out;
}

}  // namespace recovery_frame
