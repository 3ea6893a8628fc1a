// VelkaFinetuner: the base of the recovery training engines, used through its class-level operations only.
#include "velka_core.hpp"

PYBIND11_MODULE(base, m) {
    m.doc() = "Base class of the recovery training engines.";
    vk::bind_names(m, "typing", {"Any"});

    // The class derives from abc.ABC and is used only through classmethods: subclasses override
    // the two abstract ones, and may override `validate`.
    vk::ClassBuilder builder(m, "VelkaFinetuner", py::module_::import("abc").attr("ABC"),
                             "Base class of the recovery training engines.\n\n"
                             "An engine is never instantiated: a recoverer publishes its settings from "
                             "`get_hyperparameters` and trains with `finetune`.");
    // If this body is reached it raises through vk::raise_not_implemented. `override_defaults`
    // reaches it as a dict of keyword arguments.
    builder.def_abstract_classmethod(
        "get_hyperparameters", "(cls, **override_defaults) -> list",
        [](py::object, py::dict) -> py::object { vk::raise_not_implemented(); },
        "Declare the engine's hyperparameters.\n\n"
        "Parameters\n----------\n**override_defaults\n    Defaults to use in place of the engine's own.\n\n"
        "Returns\n-------\nlist\n    The hyperparameter declarations.");
    // This default accepts every model and configuration and returns None. An engine that can
    // refuse its input overrides it, as TextToImageDistiller does.
    builder.def_classmethod(
        "validate", "(cls, model: Any, smash_config: Any) -> None", [](py::object, py::object, py::object) {},
        "Refuse, before anything changes, what `finetune` would fail on: nothing here.\n\n"
        "Engines check their data and settings here; `finetune` calls it first, and a recoverer calls it before "
        "any algorithm changes the model.\n\n"
        "Parameters\n----------\nmodel : Any\n    The model or pipeline to train.\n"
        "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n\n"
        "Returns\n-------\nNone");
    // `seed` is taken as an int and `recoverer` as the calling recoverer's name. This body, too,
    // only raises when reached.
    builder.def_abstract_classmethod(
        "finetune", "(cls, model: Any, smash_config: Any, seed: int, recoverer: str) -> Any",
        [](py::object, py::object, py::object, py::object, py::object) -> py::object { vk::raise_not_implemented(); },
        "Train the model's trainable parameters and return the model.\n\n"
        "Parameters\n----------\nmodel : Any\n    The model whose trainable parameters were activated.\n"
        "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n"
        "seed : int\n    The seed of this training.\n"
        "recoverer : str\n    The calling recoverer's algorithm name.\n\n"
        "Returns\n-------\nAny\n    The trained model.");
    // The class is completed only after every member above has been declared.
    builder.finish();
}
