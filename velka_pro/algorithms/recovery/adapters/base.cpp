// VelkaAdapter: the base of the recovery adapters, used through its class-level operations only.
#include "velka_core.hpp"

// The class is built when the module is imported, with abc.ABC as its base; its four operations
// are all class methods, since no adapter is instantiated.
PYBIND11_MODULE(base, m) {
    m.doc() = "Base class of the recovery adapters.";
    vk::bind_names(m, "typing", {"Any"});

    // Only an annotation is declared for `adapter_prefix`, with no value: each subclass sets its
    // own string ("bias", "head" and "lora" in the adapters here), and the recoverer publishes
    // that adapter's settings under it.
    py::dict annotations;
    annotations["adapter_prefix"] = "str";
    vk::ClassBuilder builder(m, "VelkaAdapter", py::module_::import("abc").attr("ABC"),
                             "Base class of the recovery adapters.\n\n"
                             "An adapter is never instantiated: a recoverer publishes its settings under "
                             "`adapter_prefix` from `get_hyperparameters`, lets it prepare the untouched model with "
                             "`pre_smash_hook` and makes its share of parameters trainable with `activate`.");
    builder.attr("__annotations__", annotations);
    // Declared abstract, with a body that only raises, so each adapter supplies its own list. The
    // lambda takes cls, task_name and the keyword overrides as a dict, mirroring the Python
    // signature.
    builder.def_abstract_classmethod(
        "get_hyperparameters", "(cls, task_name: str, **override_defaults) -> list",
        [](py::object, py::object, py::dict) -> py::object { vk::raise_not_implemented(); },
        "Declare the adapter's hyperparameters.\n\n"
        "Parameters\n----------\ntask_name : str\n    The recovery task (\"text_to_image\" or \"text_to_text\").\n"
        "**override_defaults\n    Defaults to use in place of the adapter's own.\n\n"
        "Returns\n-------\nlist\n    New hyperparameter declarations with unprefixed names.");
    // The returned tuple is (module to continue with, elements made trainable, elements left
    // frozen as quantized). A subclass may return a new wrapper as the module, as LoraAdapter
    // does, so callers must continue with the returned module.
    builder.def_abstract_classmethod(
        "activate", "(cls, model: torch.nn.Module, smash_config: Any, seed: int | None = None) -> tuple",
        [](py::object, py::object, py::object, py::object) -> py::object { vk::raise_not_implemented(); },
        "Make the adapter's parameters of the model trainable.\n\n"
        "Parameters\n----------\nmodel : torch.nn.Module\n    The frozen module to treat.\n"
        "smash_config : SmashConfigPrefixWrapper\n    The adapter's configuration view.\n"
        "seed : int | None\n    The adapter's seed.\n\n"
        "Returns\n-------\ntuple[torch.nn.Module, int, int]\n    The module to continue with, the number of "
        "parameter elements made trainable and the number left frozen because they are quantized.");
    // The inherited validate accepts any settings; only an adapter that can fail on its settings
    // needs to override it.
    builder.def_classmethod(
        "validate", "(cls, model: torch.nn.Module, smash_config: Any) -> None",
        [](py::object, py::object, py::object) {},
        "Refuse, before anything changes, settings that `pre_smash_hook` or `activate` would fail on: nothing "
        "here.\n\n"
        "Parameters\n----------\nmodel : torch.nn.Module\n    The module that the adapter will treat, as the user "
        "gave it.\nsmash_config : SmashConfigPrefixWrapper\n    The adapter's configuration view.\n\n"
        "Returns\n-------\nNone");
    // Does nothing by default. An adapter that needs the uncompressed model, such as LoRA's PiSSA
    // variant, overrides it, and it must run before compression.
    builder.def_classmethod(
        "pre_smash_hook", "(cls, model: torch.nn.Module, smash_config: Any, seed: int | None = None) -> None",
        [](py::object, py::object, py::object, py::object) {},
        "Prepare the untouched model before any algorithm is applied: nothing.\n\n"
        "Parameters\n----------\nmodel : torch.nn.Module\n    The module that the adapter will treat.\n"
        "smash_config : SmashConfigPrefixWrapper\n    The adapter's configuration view.\n"
        "seed : int | None\n    The adapter's seed.\n\n"
        "Returns\n-------\nNone");
    builder.finish();
}
