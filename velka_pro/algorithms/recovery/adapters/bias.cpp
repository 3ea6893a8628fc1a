// BiasAdapter: makes a model's bias parameters trainable, in place.
#include "velka_core.hpp"

namespace {

// The configuration view and the seed arrive in the ignored tuple and dict. The model is changed
// in place and returned as given, so the caller keeps training the same module.
py::tuple activate(py::object, py::object model, py::tuple, py::dict) {
    // The tuple ("bias",) is passed as the target_modules argument of the shared utils helper,
    // which decides which parameter names match it.
    const py::object &targets = VK_ONCE(py::make_tuple("bias"));
    py::object utils = VK_MODULE("velka_pro.algorithms.recovery.adapters.utils");
    // The helper gives two element counts, trainable and skipped, which are returned after the
    // model in the order the base activate documents.
    auto [activated, skipped] =
        vk::unpack<2>(utils.attr("unfreeze_parameters_by_name")(model, py::arg("target_modules") = targets));
    return py::make_tuple(model, activated, skipped);
}

}  // namespace

PYBIND11_MODULE(bias, m) {
    m.doc() = "Bias adapter of REVO recovery.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.adapters", {"VelkaAdapter"});

    // get_hyperparameters returns a new empty list on each call, so nothing is published under the
    // prefix "bias".
    vk::ClassBuilder(m, "BiasAdapter", m.attr("VelkaAdapter"), "Adapter for bias finetuning.")
        .attr("adapter_prefix", py::str("bias"))
        .def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                         [](py::object, py::tuple, py::dict) { return py::list(); },
                         "Declare the adapter's hyperparameters: none.\n\n"
                         "Parameters\n----------\n*args, **kwargs\n    Accepted and ignored (the task name).\n\n"
                         "Returns\n-------\nlist\n    A new empty list.")
        .def_classmethod("activate", "(cls, model: torch.nn.Module, *args, **kwargs) -> tuple[torch.nn.Module, int, int]",
                         &activate,
                         "Activate all biases for training.\n\n"
                         "Makes every parameter named \"bias\" trainable, except quantized ones.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model to treat, in place.\n"
                         "*args, **kwargs\n    Accepted and ignored (the configuration view, the seed).\n\n"
                         "Returns\n-------\ntuple[torch.nn.Module, int, int]\n    The given model, the number of "
                         "parameter elements made trainable and the number left frozen because they are quantized.")
        .finish();
}
