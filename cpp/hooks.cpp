// Hooks: the implementation lives in velka_pro._toolkit, so that every module uses one registry.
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

}  // namespace vk
