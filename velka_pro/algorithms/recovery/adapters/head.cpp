// HeadAdapter: makes a model's one linear output head trainable, in place.
#include "velka_core.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.adapters.head";

VK_MODULE_GLOBALS(kModule)

bool names_head(std::string name) {
    // Works on a copy taken by value. Lowering each character makes the test case-insensitive; it
    // goes through unsigned char, which std::tolower needs. So "LM_Head" and "classifier_head"
    // both match, and so does any name that merely contains "head".
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.find("head") != std::string::npos;
}

py::tuple activate(py::object, py::object model, py::tuple, py::dict) {
    // The model's own members, sorted by name; a linear layer reachable under several names is one head (named by
    // the first of them). Listing them reads every property of the model: what libraries warn about while being
    // read (deprecated properties) is no concern of the caller's.
    py::object warnings = VK_MODULE("warnings");
    // catch_warnings puts the warning filters back on exit, so the "ignore" filter covers only the
    // getmembers call.
    py::object members = vk::with_context(warnings.attr("catch_warnings")(), [&](py::object) -> py::object {
        warnings.attr("simplefilter")("ignore");
        // inspect.getmembers lists the model's attributes as (name, value) pairs sorted by name,
        // so only direct members are searched, not nested layers.
        return bound("inspect").attr("getmembers")(model);
    });
    std::vector<py::object> heads;
    py::list names;
    // The identity of the layer object decides duplicates, not its name: if "head" and "lm_head"
    // both refer to one Linear, it is kept once under "head", the first in sorted order.
    std::unordered_set<PyObject *> seen;
    for (const py::object &pair : vk::items(members)) {
        auto [name, value] = vk::unpack<2>(pair);
        if (!py::isinstance(value, VK_IMPORT("torch.nn", "Linear"))) continue;
        if (!names_head(py::cast<std::string>(vk::arg_str(name, "member name")))) continue;
        if (!seen.insert(value.ptr()).second) continue;
        heads.push_back(value);
        names.append(name);
    }
    // Finding no matching layer and finding several distinct ones both take this path: the model
    // comes back unchanged with counts 0 and 0.
    if (heads.size() != 1) {
        bound("velka_logger").attr("warning")(py::str("Found multiple heads but expected only one: ") +
                                              py::repr(names) + py::str(". Skipping head finetuning."));
        return py::make_tuple(model, 0, 0);
    }

    py::object is_trainable = VK_MODULE("velka_pro.algorithms.recovery.adapters.utils").attr("is_trainable");
    long long activated = 0, skipped = 0;
    // Parameters are only collected here and switched on after the loop, so an error while
    // counting leaves every flag as it was.
    std::vector<py::object> chosen;
    for (const py::object &param : vk::items(heads.front().attr("parameters")())) {
        // Example: a Linear(768, 50257) head with a bias has 38,597,376 weight elements and 50,257
        // bias elements; if both are trainable, activated is 38,647,633 and skipped is 0.
        const long long count = vk::arg_int(param.attr("numel")(), "numel()");
        if (vk::truthy(is_trainable(param))) {
            activated += count;
            chosen.push_back(param);
        } else {
            skipped += count;
        }
    }
    // requires_grad_ changes the head's parameters in place. Other parameters keep their flags, so
    // whatever earlier adapters activated stays trainable.
    for (const py::object &param : chosen) param.attr("requires_grad_")(true);
    return py::make_tuple(model, activated, skipped);
}

}  // namespace

PYBIND11_MODULE(head, m) {
    m.doc() = "Head adapter of REVO recovery.";
    vk::bind_names(m, "typing", {"Any"});
    // inspect and velka_logger are bound into the module because activate looks them up there
    // through bound() when it runs.
    m.attr("inspect") = py::module_::import("inspect");
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.adapters", {"VelkaAdapter"});

    vk::ClassBuilder(m, "HeadAdapter", m.attr("VelkaAdapter"),
                     "Adapter for finetuning the model's head while keeping the backbone as is.")
        .attr("adapter_prefix", py::str("head"))
        .def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                         [](py::object, py::tuple, py::dict) { return py::list(); },
                         "Declare the adapter's hyperparameters: none.\n\n"
                         "Parameters\n----------\n*args, **kwargs\n    Accepted and ignored (the task name).\n\n"
                         "Returns\n-------\nlist\n    A new empty list.")
        .def_classmethod("activate", "(cls, model: torch.nn.Module, *args, **kwargs) -> tuple[torch.nn.Module, int, int]",
                         &activate,
                         "Activate the model's head for training.\n\n"
                         "The head is the one top-level `torch.nn.Linear` member whose name contains \"head\" in any "
                         "case. Without exactly one such layer a warning is logged and nothing changes. Quantized "
                         "head parameters stay frozen.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model to treat, in place.\n"
                         "*args, **kwargs\n    Accepted and ignored (the configuration view, the seed).\n\n"
                         "Returns\n-------\ntuple[torch.nn.Module, int, int]\n    The given model, the number of head "
                         "parameter elements made trainable and the number left frozen because they are "
                         "quantized.")
        .finish();
}
