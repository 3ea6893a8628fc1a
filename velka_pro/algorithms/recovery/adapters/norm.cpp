// NormAdapter: makes the parameters of a model's normalisation layers trainable, in place.
#include "velka_core.hpp"

namespace {

// The module's name; the `bound(...)` call in activate reads NORM_CLASS_NAMES from this module
// when it runs, so the tuple set in the module's initialiser below is what activate selects by.
constexpr const char *kModule = "velka_pro.algorithms.recovery.adapters.norm";

VK_MODULE_GLOBALS(kModule)

py::tuple activate(py::object, py::object model, py::tuple, py::dict) {
    // The utils module is imported on each call. `cls`, the positional and the keyword arguments
    // are ignored; only `model` is used.
    py::object utils = VK_MODULE("velka_pro.algorithms.recovery.adapters.utils");
    // Matching walks each submodule's whole MRO, so a subclass under another name (say a `MyNorm`
    // deriving from `LayerNorm`) is selected too. Both counts are parameter elements. A parameter
    // shared by two norm layers counts once. Quantized parameters stay frozen and add to
    // `skipped`.
    auto [activated, skipped] = vk::unpack<2>(
        utils.attr("unfreeze_submodules_by_class_name")(model, py::arg("target_classes") = bound("NORM_CLASS_NAMES")));
    // The model is the one passed in. Only its parameters' `requires_grad` flags have changed.
    return py::make_tuple(model, activated, skipped);
}

}  // namespace

PYBIND11_MODULE(norm, m) {
    m.doc() = "Norm adapter of REVO recovery.";
    vk::bind_names(m, "typing", {"Any"});
    // VelkaAdapter is bound here so the class builder below can read it back from the module as
    // the base class.
    vk::bind_names(m, "velka_pro.algorithms.recovery.adapters", {"VelkaAdapter"});
    // Names, not classes: the norm layers of torch.nn, then the RMS norm of transformers' Llama models.
    m.attr("NORM_CLASS_NAMES") =
        py::make_tuple("BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm", "InstanceNorm1d",
                       "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm");

    // `adapter_prefix` is a class attribute. get_hyperparameters builds a new empty list on every
    // call, so a caller that appends to it never changes what later calls return.
    vk::ClassBuilder(m, "NormAdapter", m.attr("VelkaAdapter"), "Adapter for norm finetuning.")
        .attr("adapter_prefix", py::str("norm"))
        .def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                         [](py::object, py::tuple, py::dict) { return py::list(); },
                         "Declare the adapter's hyperparameters: none.\n\n"
                         "Parameters\n----------\n*args, **kwargs\n    Accepted and ignored (the task name).\n\n"
                         "Returns\n-------\nlist\n    A new empty list.")
        .def_classmethod("activate", "(cls, model: torch.nn.Module, *args, **kwargs) -> tuple[torch.nn.Module, int, int]",
                         &activate,
                         "Activate all normalisation layers for training.\n\n"
                         "Makes the parameters of every submodule whose class is named in `NORM_CLASS_NAMES` "
                         "trainable, except quantized ones.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model to treat, in place.\n"
                         "*args, **kwargs\n    Accepted and ignored (the configuration view, the seed).\n\n"
                         "Returns\n-------\ntuple[torch.nn.Module, int, int]\n    The given model, the number of "
                         "parameter elements made trainable and the number left frozen because they are quantized.")
        .finish();
}
