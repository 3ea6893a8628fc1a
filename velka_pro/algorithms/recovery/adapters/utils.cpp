// Parameter selection of the recovery adapters: freezing a model or a pipeline, making the parameters of named
// submodule classes or of named parameters trainable, and telling quantized parameters apart.
//
// Selections are applied in two phases: everything is read and checked first, then the flags are set, so a failure
// changes no flag. Counts are parameter elements; a parameter reachable twice (shared, tied) counts once.
#include "../recovery_frame.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using recovery_frame::is_module;
using recovery_frame::torch_modules;

// Anything that `is_module` rejects is refused, with `name` as the parameter named in the error.
// Otherwise it returns a new reference to the same object.
py::object require_module(py::handle model, const char *name) {
    if (!is_module(model)) vk::raise_type(name, "torch.nn.Module", model);
    return py::reinterpret_borrow<py::object>(model);
}

// The texts of a selection (a list or tuple of texts, or any other iterable of them except a text itself).
std::vector<std::string> names_of(py::handle names, const char *what) {
    // A text is itself an iterable of characters. Without this check, "bias" would become the
    // selection ["b", "i", "a", "s"], and ".s" would then match any name ending in "s".
    if (PyUnicode_Check(names.ptr()))
        throw py::type_error(std::string("The parameter `") + what +
                             "` must be a collection of names, not a single text (in " + vk::current_function() +
                             ").");
    std::vector<std::string> out;
    // Each item must be a text, or the call fails before anything is selected. Duplicates are
    // kept, which is harmless because `listed` only tests membership. An empty collection selects
    // nothing, so the result is (0, 0).
    for (const py::object &name : vk::items(names)) out.push_back(py::cast<std::string>(vk::arg_str(name, what)));
    return out;
}

// This is a linear scan with exact, case-sensitive comparison, so "layernorm" does not match
// "LayerNorm".
bool listed(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &candidate : names)
        if (candidate == name) return true;
    return false;
}

// The parameters of `modules`, each once.
std::vector<py::object> parameters_of(const std::vector<py::object> &modules) {
    std::vector<py::object> out;
    // Parameters are keyed by object identity. A tied weight reached through two modules is kept
    // once, at the place of its first occurrence, and each parameter's elements are counted only
    // once.
    std::unordered_set<PyObject *> seen;
    for (const py::object &module : modules)
        for (const py::object &parameter : vk::items(module.attr("parameters")()))
            if (seen.insert(parameter.ptr()).second) out.push_back(parameter);
    return out;
}

// The checks run from cheapest to most specific. torch.int8 is neither floating nor complex, so it
// gives false. float8 has an itemsize of 1, so it gives false. float16 and bfloat16 (itemsize 2)
// go on to the tensor checks. Complex dtypes skip the itemsize test.
bool trainable(py::handle param) {
    const py::object torch = VK_MODULE("torch");
    // A value that is not a tensor is refused with an error rather than answered with false.
    // `unfreeze` runs this in its first phase, so such a value stops the selection before any flag
    // is set.
    if (!py::isinstance(param, torch.attr("Tensor"))) vk::raise_type("param", "torch.Tensor", param);
    py::object dtype = param.attr("dtype");
    const bool floating = vk::truthy(dtype.attr("is_floating_point"));
    if (!floating && !vk::truthy(dtype.attr("is_complex"))) return false;  // integer codes, packed bytes
    if (floating && vk::arg_int(dtype.attr("itemsize"), "itemsize") < 2) return false;  // 8- and 4-bit floats
    // `is_quantized` is read as an attribute, while `is_inference` is a method and is called.
    if (vk::truthy(param.attr("is_quantized")) || vk::truthy(param.attr("is_inference")())) return false;
    // Tensor subclasses that are not parameters hold quantized data behind a float dtype (a distributed tensor
    // is an ordinary tensor spread over processes).
    py::object cls = py::type::of(param);
    // The exact Tensor class and any subclass of Parameter count as trainable.
    if (cls.is(torch.attr("Tensor")) || vk::truthy(VK_IMPORT("builtins", "issubclass")(cls, VK_IMPORT("torch.nn", "Parameter"))))
        return true;
    // getattr_or_null yields null when torch.distributed has no `tensor` attribute. In that case
    // no DTensor test is made and the parameter falls through to false.
    py::object dtensor = vk::getattr_or_null(VK_IMPORT("torch", "distributed"), "tensor");
    if (dtensor) {
        py::object dtensor_class = vk::getattr_or_null(dtensor, "DTensor");
        if (dtensor_class && py::isinstance(param, dtensor_class)) return true;
    }
    // This is reached by every other Tensor subclass.
    return false;
}

// The element count is read through arg_int, so the value must be an integer.
long long numel(py::handle param) { return vk::arg_int(param.attr("numel")(), "numel()"); }

// Makes trainable the selected parameters that can be trained; returns (elements made trainable, elements left
// frozen). Every parameter is checked before any flag is set.
py::tuple unfreeze(const std::vector<py::object> &selected) {
    // Phase one only reads. `trainable` and `numel` may raise here, and when they do no flag has
    // been touched yet.
    long long activated = 0, skipped = 0;
    std::vector<py::object> chosen;
    for (const py::object &param : selected) {
        if (trainable(param)) {
            activated += numel(param);
            chosen.push_back(param);
        } else {
            skipped += numel(param);
        }
    }
    // Each parameter's earlier flag is recorded before it is set. If a later `requires_grad_` call
    // throws, the uncommitted transaction puts back the flags of the parameters already changed.
    vk::Transaction flags;
    for (const py::object &param : chosen) {
        const bool before = vk::truthy(param.attr("requires_grad"));
        // The previous value is captured, not a fixed false, so a parameter that was already
        // trainable stays trainable after a rollback.
        flags.on_rollback([param, before] { param.attr("requires_grad_")(before); });
        param.attr("requires_grad_")(true);
    }
    // After commit the recorded rollbacks are dropped and the new flags stay.
    flags.commit();
    return py::make_tuple(activated, skipped);
}

// Each module `torch_modules` yields for the object contributes its parameters, and parameters_of
// visits a parameter shared between modules (for example a pipeline's tied weights) once.
void freeze_parameters(py::object obj) {
    std::vector<py::object> params = parameters_of(torch_modules(obj));
    for (const py::object &param : params) param.attr("requires_grad_")(false);
}

py::tuple unfreeze_submodules_by_class_name(py::object model, py::object target_classes) {
    // The model is checked first, then the names, so a bad call fails before the modules are
    // walked.
    require_module(model, "model");
    const std::vector<std::string> names = names_of(target_classes, "target_classes");
    std::vector<py::object> matching;
    // `modules()` includes the model itself, so listing the model's own class name selects every
    // parameter of the model.
    for (const py::object &module : vk::items(model.attr("modules")())) {
        // `__mro__` runs from the class itself through every base up to `object`. A name such as
        // "Module" therefore matches every submodule.
        for (const py::object &cls : vk::items(py::type::of(module).attr("__mro__"))) {
            if (listed(names, py::cast<std::string>(vk::arg_str(cls.attr("__name__"), "__name__")))) {
                matching.push_back(module);
                // Stopping at the first match adds each module once, even when several of its
                // classes are listed.
                break;
            }
        }
    }
    // A matching parent and a matching child share the child's parameters, and parameters_of
    // counts each of them once.
    return unfreeze(parameters_of(matching));
}

py::tuple unfreeze_parameters_by_name(py::object model, py::object target_modules) {
    require_module(model, "model");
    const std::vector<std::string> names = names_of(target_modules, "target_modules");
    std::vector<py::object> selected;
    std::unordered_set<PyObject *> seen;
    // The `seen` set keeps each parameter object once, even if it turns up under two names.
    for (const py::object &pair : vk::items(model.attr("named_parameters")())) {
        auto [name_object, param] = vk::unpack<2>(pair);
        const std::string name = py::cast<std::string>(name_object);
        bool match = false;
        for (const std::string &target : names) {
            // The required dot makes the match cover whole name segments. Target "bias" matches
            // "attn.to_q.bias" through ".bias", but it does not match "attn.unbias". Target
            // "to_q.bias" matches "attn.to_q.bias".
            const std::string suffix = "." + target;
            // The loop does not stop early, but the result is the same because `match` only ever
            // turns from false to true. The length test keeps a name from matching a suffix that
            // is the whole name.
            match = match || name == target ||
                    (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
        }
        if (match && seen.insert(param.ptr()).second) selected.push_back(param);
    }
    return unfreeze(selected);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Parameter selection of the recovery adapters.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "collections.abc", {"Collection"});

    vk::def_function(m, "freeze_parameters", "(obj: Any) -> None", &freeze_parameters,
                     "Freeze every parameter reachable from a module or a pipeline.\n\n"
                     "Parameters\n----------\nobj : Any\n    A torch module, or a pipeline (all of its torch "
                     "modules).\n\n"
                     "Returns\n-------\nNone");
    vk::def_function(m, "unfreeze_submodules_by_class_name",
                     "(model: torch.nn.Module, target_classes: Collection[str]) -> tuple[int, int]",
                     &unfreeze_submodules_by_class_name,
                     "Make the parameters of every submodule of the named classes trainable.\n\n"
                     "A submodule matches when its class or one of its bases carries a listed name. Parameters "
                     "that cannot be trained (quantized ones) stay frozen.\n\n"
                     "Parameters\n----------\nmodel : torch.nn.Module\n    The model to treat.\n"
                     "target_classes : Collection[str]\n    Class names.\n\n"
                     "Returns\n-------\ntuple[int, int]\n    The number of parameter elements made trainable and the "
                     "number left frozen, each parameter counted once.");
    vk::def_function(m, "unfreeze_parameters_by_name",
                     "(model: torch.nn.Module, target_modules: Collection[str]) -> tuple[int, int]",
                     &unfreeze_parameters_by_name,
                     "Make the parameters selected by name trainable.\n\n"
                     "A parameter is selected when its dotted name equals a listed name or ends with a dot and "
                     "the name (\"bias\" selects \"attn.to_q.bias\"). Parameters that cannot be trained "
                     "(quantized ones) stay frozen.\n\n"
                     "Parameters\n----------\nmodel : torch.nn.Module\n    The model to treat.\n"
                     "target_modules : Collection[str]\n    Parameter names or dotted name endings.\n\n"
                     "Returns\n-------\ntuple[int, int]\n    The number of parameter elements made trainable and the "
                     "number left frozen, each parameter counted once.");
    // is_trainable exposes the same check that unfreeze uses. It raises for a value that is not a
    // tensor instead of returning false.
    vk::def_function(m, "is_trainable", "(param: torch.Tensor) -> bool", &trainable,
                     "Tell whether a parameter can be trained.\n\n"
                     "Quantized parameters cannot: integer or packed codes, 8- and 4-bit floats, torch's quantized "
                     "tensors and tensor subclasses that wrap quantized data; nor can inference tensors.\n\n"
                     "Parameters\n----------\nparam : torch.Tensor\n    The parameter.\n\n"
                     "Returns\n-------\nbool\n    False for a parameter that cannot be trained, True otherwise.");
}
