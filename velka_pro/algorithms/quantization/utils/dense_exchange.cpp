// dense_exchange: hands the linear layer at a dotted path below a module to a layer builder that replaces it.
#include "velka_core.hpp"

namespace {

py::object dense_exchange(py::object module, py::object quantize_linear_layer_fn, py::object path_arg,
                          py::object kwargs_arg) {
    py::str path = vk::arg_str(path_arg, "path");
    py::dict kwargs = vk::arg_dict(kwargs_arg, "kwargs");
    const std::string text = py::cast<std::string>(path);
    if (text.empty()) throw py::value_error("Unexpected empty path: " + text);

    // Every "." separates two names; consecutive dots give empty names, which the lookup then refuses.
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        names.push_back(text.substr(start, dot - start));
    names.push_back(text.substr(start));

    py::object parent = std::move(module);
    for (size_t i = 0; i + 1 < names.size(); ++i) parent = py::getattr(parent, py::str(names[i]));
    const std::string &child_name = names.back();
    py::object child = py::getattr(parent, py::str(child_name));
    if (!py::isinstance(child, VK_IMPORT("torch.nn", "Linear"))) return py::none();

    // The builder gets its keywords in a dict of its own, so it can never change the caller's (or the default).
    vk::call(quantize_linear_layer_fn, py::make_tuple(parent, py::str(child_name)), vk::as_kwargs(kwargs));
    return py::none();
}

constexpr const char *kDoc =
    "Replace the linear layer at a dotted path below `module` through a layer builder.\n\n"
    "Parameters:\n"
    "    module (torch.nn.Module): The root module from which `path` is followed.\n"
    "    quantize_linear_layer_fn (Callable): Called as `quantize_linear_layer_fn(parent, child_name, **kwargs)` "
    "when the object at `path` is a `torch.nn.Linear` (subclasses included); it builds the replacement and puts "
    "it on `parent`. Its result is ignored.\n"
    "    path (str): Attribute names from `module` down to the layer, joined by \".\".\n"
    "    kwargs (dict): Keyword arguments for the builder; never modified.\n\n"
    "Returns:\n"
    "    None. Objects at `path` that are not linear layers are left alone.\n\n"
    "Raises:\n"
    "    ValueError: `path` is empty.\n"
    "    TypeError: `path` is not a str or `kwargs` not a dict.\n"
    "    AttributeError: a name along `path` does not exist.";

}  // namespace

PYBIND11_MODULE(dense_exchange, m) {
    py::module_::import("torch");
    py::dict env;
    // One shared default mapping, as a Python default argument would be; it is only ever copied.
    env["_DEFAULT_KWARGS"] = py::dict();
    m.attr("dense_exchange") = vk::make_function(
        "velka_pro.algorithms.quantization.utils.dense_exchange", "dense_exchange",
        "(module: torch.nn.Module, quantize_linear_layer_fn: Callable, path: str = '', "
        "kwargs: dict = _DEFAULT_KWARGS) -> None",
        py::cpp_function(&dense_exchange), kDoc, env);
}
