// VelkaFinetuner: the base of the recovery training engines, used through its class-level operations only.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.base";

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// An abstract class-level operation: subclasses must define it; reaching the base's raises NotImplementedError.
template <typename F>
void abstract_classmethod(vk::ClassBuilder &builder, const char *name, const char *signature, F &&body,
                          const char *doc) {
    py::object fn = vk::make_function(kModule, builder.qualname() + "." + name, signature,
                                      py::cpp_function(std::forward<F>(body)), doc);
    fn.attr("__isabstractmethod__") = true;
    builder.attr(name, VK_IMPORT("builtins", "classmethod")(fn));
}

}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "Base class of the recovery training engines.";
    vk::bind_names(m, "typing", {"Any"});

    vk::ClassBuilder builder(m, "VelkaFinetuner", py::module_::import("abc").attr("ABC"),
                             "Base class of the recovery training engines.\n\n"
                             "An engine is never instantiated: a recoverer publishes its settings from "
                             "`get_hyperparameters` and trains with `finetune`.");
    abstract_classmethod(
        builder, "get_hyperparameters", "(cls, **override_defaults) -> list",
        [](py::object, py::dict) -> py::object { raise_not_implemented(); },
        "Declare the engine's hyperparameters.\n\n"
        "Parameters\n----------\n**override_defaults\n    Defaults to use in place of the engine's own.\n\n"
        "Returns\n-------\nlist\n    The hyperparameter declarations.");
    abstract_classmethod(
        builder, "finetune", "(cls, model: Any, smash_config: Any, seed: int, recoverer: str) -> Any",
        [](py::object, py::object, py::object, py::object, py::object) -> py::object { raise_not_implemented(); },
        "Train the model's trainable parameters and return the model.\n\n"
        "Parameters\n----------\nmodel : Any\n    The model whose trainable parameters were activated.\n"
        "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n"
        "seed : int\n    The seed of this training.\n"
        "recoverer : str\n    The calling recoverer's algorithm name.\n\n"
        "Returns\n-------\nAny\n    The trained model.");
    builder.finish();
}
