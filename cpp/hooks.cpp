// Hooks and model undo: the implementations live in velka_pro._toolkit, so that every module uses one registry and
// one record of open undos.
#include "velka_core.hpp"

namespace vk {

py::object install_hook(py::handle target, const char *name, py::handle owner, const char *method,
                        py::handle reuse, py::tuple args, const char *gate) {
    return VK_IMPORT("velka_pro._toolkit", "install_hook")(target, name, owner, method,
                                                          reuse ? reuse : py::handle(Py_None), args,
                                                          gate ? py::object(py::str(gate)) : py::object(py::none()));
}

bool remove_hook(py::handle record) { return truthy(VK_IMPORT("velka_pro._toolkit", "remove_hook")(record)); }

py::object hook_original(py::handle record) { return record.attr("call_below"); }

py::list hook_chain(py::handle target, const char *name) {
    return VK_IMPORT("velka_pro._toolkit", "hook_chain")(target, name);
}

void keep_model_state(Transaction &tx, const std::vector<py::object> &roots) {
    py::tuple args(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) args[i] = roots[i];
    py::object undo = call(VK_IMPORT("velka_pro._toolkit", "ModelUndo"), args);
    tx.on_rollback([undo] { undo.attr("restore")(); });
    tx.on_commit([undo] { undo.attr("release")(); });
}

void keep_path(py::handle path) { VK_IMPORT("velka_pro._toolkit", "keep_path")(path); }

void spill(const std::vector<py::object> &objects) {
    py::tuple args(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) args[i] = objects[i];
    call(VK_IMPORT("velka_pro._toolkit", "spill"), args);
}

void check_interrupt() { VK_IMPORT("velka_pro._toolkit", "check_interrupt")(); }

py::object train_untracked(const std::vector<py::object> &modules, const std::function<py::object()> &body) {
    check_interrupt();
    py::list trainable;
    for (const py::object &module : modules)
        for (const py::object &param : items(module.attr("parameters")()))
            if (truthy(param.attr("requires_grad"))) trainable.append(param);
    py::object block = call(VK_IMPORT("velka_pro._toolkit", "Untracked"), trainable);
    // Every optimizer's steps on this thread (Lightning's, trl's, a plain loop's) are the training's safe points: the
    // one process-wide step pre-hook of velka_pro._toolkit checks them while they are marked. Nothing is registered
    // per training: torch's table of global step pre-hooks is iterated by every thread's optimizer steps.
    py::object steps = call(VK_IMPORT("velka_pro._toolkit", "TrainingSteps"), py::tuple());
    py::object result = with_context(steps, [&](py::object) {
        return with_context(block, [&](py::object) { return body(); });
    });
    check_interrupt();
    return result;
}

}  // namespace vk
