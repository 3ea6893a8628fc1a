// Helpers of the recovery engines: default maps, weight dtype, trainable parameters, keyword filtering.
#include "velka_core.hpp"

namespace {

// Pipeline attributes tried for the denoiser, in this order.
constexpr const char *kDenoisers[] = {"unet", "transformer"};

bool is_module(py::handle value) { return py::isinstance(value, VK_IMPORT("torch.nn", "Module")); }

// The torch modules of `model`: the model itself, or a pipeline's module components with the denoiser first.
py::list modules_of(py::handle model) {
    py::list out;
    // A module is returned alone; its submodules are reached later through `parameters()`.
    if (is_module(model)) {
        out.append(model);
        return out;
    }
    for (const char *name : kDenoisers) {
        py::object denoiser = vk::getattr_or_null(model, name);
        if (denoiser && is_module(denoiser)) out.append(denoiser);
    }
    // `components` is preferred when it is a dict, with `__dict__` as the fallback. If neither is
    // a dict, only the denoisers found so far are returned.
    py::object components = vk::getattr_or_null(model, "components");
    if (!components || !PyDict_Check(components.ptr())) {
        components = vk::getattr_or_null(model, "__dict__");
        if (!components || !PyDict_Check(components.ptr())) return out;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(components)) {
        if (!is_module(item.second)) continue;
        // The denoiser usually reappears among the components; the check keeps each module once
        // and keeps the denoiser first.
        if (!vk::contains(out, item.second)) out.append(item.second);
    }
    return out;
}

// Sorts entries by whether the value is a Python str. For example, {"a": "x", "b": 3} gives ({"a":
// "x"}, {"b": 3}).
py::tuple split_defaults(py::dict map) {
    py::dict text, numeric;
    for (auto item : map) {
        if (PyUnicode_Check(item.second.ptr()))
            text[item.first] = item.second;
        else
            numeric[item.first] = item.second;
    }
    return py::make_tuple(text, numeric);
}

py::object get_dtype(py::object model) {
    for (auto module : modules_of(model)) {
        for (auto parameter : module.attr("parameters")()) {
            // Parameters that are not floating point are skipped, so the result is the dtype of
            // the first floating-point weight.
            if (vk::truthy(parameter.attr("is_floating_point")())) return parameter.attr("dtype");
        }
    }
    // Used only when no floating-point parameter exists, and only if `dtype` is an actual
    // torch.dtype.
    py::object dtype = vk::getattr_or_null(model, "dtype");
    if (dtype && py::isinstance(dtype, VK_IMPORT("torch", "dtype"))) return dtype;
    return VK_IMPORT("torch", "float32");
}

py::list get_trainable_parameters(py::object model) {
    py::list out;
    py::set seen;
    for (auto module : modules_of(model)) {
        for (auto parameter : module.attr("parameters")()) {
            if (!vk::truthy(parameter.attr("requires_grad"))) continue;
            // Identity is taken from the object's address, so a parameter shared between two
            // components is listed once, in its first module's order.
            py::int_ id(reinterpret_cast<std::uintptr_t>(parameter.ptr()));
            if (seen.contains(id)) continue;
            seen.add(id);
            out.append(parameter);
        }
    }
    return out;
}

py::tuple filter_kwargs(py::object func, py::dict given) {
    py::object parameter_kind = VK_IMPORT("inspect", "Parameter");
    py::object var_keyword = parameter_kind.attr("VAR_KEYWORD");
    py::object positional_only = parameter_kind.attr("POSITIONAL_ONLY");
    py::object var_positional = parameter_kind.attr("VAR_POSITIONAL");
    py::object parameters = VK_IMPORT("inspect", "signature")(func).attr("parameters");

    py::set names;
    bool any_keyword = false;
    for (auto parameter : parameters.attr("values")()) {
        py::object kind = parameter.attr("kind");
        // A `**kwargs` parameter makes every given keyword accepted.
        if (kind.is(var_keyword)) any_keyword = true;
        else if (!kind.is(positional_only) && !kind.is(var_positional)) names.add(parameter.attr("name"));
    }
    py::dict accepted, other;
    for (auto item : given) {
        // For example, func(a, *, b) with {"a": 1, "c": 2} gives ({"a": 1}, {"c": 2}).
        if (any_keyword || names.contains(item.first))
            accepted[item.first] = item.second;
        else
            other[item.first] = item.second;
    }
    return py::make_tuple(accepted, other);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Helpers of the recovery engines.";
    vk::bind_names(m, "typing", {"Any"});

    vk::def_function(m, "split_defaults", "(defaults: dict) -> tuple[dict[str, str], dict[str, Any]]",
                     &split_defaults,
                     "Split a defaults map into its text defaults and its other (numeric) defaults.\n\n"
                     "Parameters\n----------\ndefaults : dict\n    Hyperparameter name -> default value.\n\n"
                     "Returns\n-------\ntuple[dict, dict]\n    The entries whose value is a text, then all others, "
                     "each in the order of `defaults`.");
    vk::def_function(m, "get_dtype", "(model: Any) -> torch.dtype", &get_dtype,
                     "Get the dtype of a model's weights.\n\n"
                     "Parameters\n----------\nmodel : Any\n    A torch module or a pipeline.\n\n"
                     "Returns\n-------\ntorch.dtype\n    The dtype of the first floating-point parameter (of the "
                     "denoiser first for a pipeline), else the model's `dtype`, else torch.float32.");
    vk::def_function(m, "get_trainable_parameters", "(model: Any) -> list[torch.nn.Parameter]",
                     &get_trainable_parameters,
                     "Get the parameters that require gradients.\n\n"
                     "Parameters\n----------\nmodel : Any\n    A torch module or a pipeline (all its module "
                     "components).\n\n"
                     "Returns\n-------\nlist[torch.nn.Parameter]\n    Each trainable parameter once, in module "
                     "order.");
    vk::def_function(m, "filter_kwargs",
                     "(func: Callable, kwargs: dict) -> tuple[dict[str, Any], dict[str, Any]]", &filter_kwargs,
                     "Split keyword arguments into those that a callable accepts by name and the others.\n\n"
                     "Parameters\n----------\nfunc : Callable\n    The callable whose signature decides.\n"
                     "kwargs : dict\n    The keyword arguments.\n\n"
                     "Returns\n-------\ntuple[dict, dict]\n    The accepted keywords (all of them when the "
                     "callable takes **kwargs) and the others.");
}
