// Shared by the recovery adapters and recoverers: the torch modules of a model or pipeline, and an undo record of
// what a recovery changes on them.
#pragma once

#include "velka_core.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// The state of every module reachable from some roots, as far as a recovery changes it: each module's instance
// attributes (its mode among them) and the contents of its attribute dicts (children, parameters, buffers, hooks),
// and each parameter's storage and `requires_grad`. The values of chosen parameters can be kept too (copied to
// the CPU), for training that writes into the storage. `restore()` puts all of it back; an error while restoring
// one item is reported as unraisable and the others are still restored.
class ModelState {
public:
    explicit ModelState(const std::vector<py::object> &roots) {
        std::unordered_set<PyObject *> seen_modules;
        for (const py::object &root : roots) {
            for (const py::object &module : vk::items(root.attr("modules")())) {
                if (!seen_modules.insert(module.ptr()).second) continue;
                ModuleRecord record;
                record.attrs = vk::instance_dict(module);
                record.saved = py::dict(record.attrs.attr("copy")());
                for (auto item : record.attrs)
                    if (plain_dict(item.second)) {
                        py::dict inner = py::reinterpret_borrow<py::dict>(item.second);
                        record.dicts.emplace_back(inner, py::dict(inner.attr("copy")()));
                    }
                modules_.push_back(std::move(record));
                for (const py::object &param : vk::items(module.attr("parameters")(py::arg("recurse") = false))) {
                    if (index_.count(param.ptr())) continue;
                    index_[param.ptr()] = params_.size();
                    params_.push_back({param, param.attr("data"), vk::truthy(param.attr("requires_grad")), py::none()});
                }
            }
        }
    }

    // Keeps the current values of the recorded `params` (others are ignored).
    void keep_values(const std::vector<py::object> &params) {
        for (const py::object &param : params) {
            auto found = index_.find(param.ptr());
            if (found == index_.end()) continue;
            params_[found->second].values = param.attr("detach")().attr("to")("cpu", py::arg("copy") = true);
        }
    }

    void restore() const {
        for (const ModuleRecord &record : modules_) {
            guarded([&] {
                record.attrs.attr("clear")();
                record.attrs.attr("update")(record.saved);
                for (const auto &pair : record.dicts) {
                    pair.first.attr("clear")();
                    pair.first.attr("update")(pair.second);
                }
            });
        }
        py::object no_grad = VK_IMPORT("torch", "no_grad");
        for (const ParamRecord &record : params_) {
            guarded([&] {
                record.param.attr("data") = record.data;
                if (!record.values.is_none())
                    vk::with_context(no_grad(), [&](py::object) { return record.data.attr("copy_")(record.values); });
                record.param.attr("requires_grad_")(record.requires_grad);
            });
        }
    }

private:
    // A dict or an OrderedDict (children, parameters, buffers, hooks); other mappings (frozen configurations) are
    // kept as they are.
    static bool plain_dict(py::handle value) {
        return PyDict_CheckExact(value.ptr()) || py::type::of(value).is(VK_IMPORT("collections", "OrderedDict"));
    }

    struct ModuleRecord {
        py::dict attrs, saved;
        std::vector<std::pair<py::dict, py::dict>> dicts;
    };
    struct ParamRecord {
        py::object param, data;
        bool requires_grad;
        py::object values;
    };

    template <typename F>
    static void guarded(F &&step) {
        try {
            step();
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("restoring a model after a failed recovery");
        }
    }

    std::vector<ModuleRecord> modules_;
    std::vector<ParamRecord> params_;
    std::unordered_map<PyObject *, size_t> index_;
};

// Records the state of the modules reachable from `roots` and restores it when `transaction` rolls back.
inline std::shared_ptr<ModelState> keep_model_state(vk::Transaction &transaction, const std::vector<py::object> &roots) {
    auto state = std::make_shared<ModelState>(roots);
    transaction.on_rollback([state] { state->restore(); });
    return state;
}

}  // namespace recovery_frame
