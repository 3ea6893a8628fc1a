// Latent-argument functions: where a pipeline's denoiser receives its noisy latent, and callables that read or
// replace it in one call's positional tuple and keyword dict (the keyword first, the position second).
#include "velka_core.hpp"

#include <string>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.diffusers.teacher_args";

VK_MODULE_GLOBALS(kModule)

py::tuple get_expected_arg_name_and_idx(py::object pipeline) {
    // get_denoiser_attr, bound from the utils module, returns the pipeline's first set `unet` or
    // `transformer` and that attribute's name, or (None, None) when neither is set.
    auto [denoiser, denoiser_attr] = vk::unpack<2>(bound("get_denoiser_attr")(pipeline));
    if (denoiser.is_none()) throw py::value_error("No denoiser attribute found in pipeline");

    const char *expected;
    // The attribute name decides which parameter holds the latent: a UNet receives it as `sample`,
    // a transformer as `hidden_states`; any other name raises.
    if (py::str("unet").equal(denoiser_attr))
        expected = "sample";
    else if (py::str("transformer").equal(denoiser_attr))
        expected = "hidden_states";
    else
        throw py::value_error("Unknown denoiser attribute: " + py::cast<std::string>(py::str(denoiser_attr)));

    // For a PeftModel the wrapped `model`'s forward is inspected, so the parameter list searched
    // below is that of the denoiser itself.
    py::object forward = py::isinstance(denoiser, VK_IMPORT("peft", "PeftModel"))
                             ? denoiser.attr("model").attr("forward")
                             : denoiser.attr("forward");
    py::object parameters = VK_IMPORT("inspect", "signature")(forward).attr("parameters");

    // `index` counts parameters in declaration order; `position` stays -1 until the expected name
    // is met, and the loop stops at the first match.
    long long position = -1, index = 0;
    bool self_before = false;
    for (py::handle name : parameters) {
        if (py::str(name).equal(py::str(expected))) {
            position = index;
            break;
        }
        // Only a `self` seen before the match is recorded, since the loop breaks on the match.
        // Example: parameters (self, sample, timestep) give index 1, lowered to position 0 below.
        if (py::str(name).equal(py::str("self"))) self_before = true;
        ++index;
    }
    // A missing parameter is logged as an error and then raised, so the message appears both in
    // the log and in the exception.
    if (position < 0) {
        const std::string message = std::string("Argument '") + expected + "' not found in the denoiser's signature";
        bound("velka_logger").attr("error")(message + ".");
        throw py::value_error(message);
    }
    // A parameter `self` before the latent (a forward reported unbound) is not passed in the call's tuple.
    if (self_before) --position;
    return py::make_tuple(py::str(expected), position);
}

// Holds the validated inputs of one replace or extract call: the position, the caller's positional
// tuple object, the keyword dict and the latent's name, which may be None.
struct Call {
    long long index;
    py::tuple args;
    py::dict kwargs;
    py::object name;  // str or None
};

// `index`: the declared `arg_idx: int` of the calling function.
Call check_call(long long index, py::object args, py::object kwargs, py::object arg_name) {
    // Only an exact tuple passes; a tuple subclass or a list fails this check.
    if (!PyTuple_CheckExact(args.ptr())) vk::raise_type("args", "tuple", args);
    py::dict keywords = vk::arg_dict(kwargs, "kwargs");
    if (!arg_name.is_none()) vk::arg_str(arg_name, "arg_name");
    // A negative position is refused here, so the size comparisons in replace_latent and
    // extract_latent only ever see positions from 0.
    if (index < 0) throw py::value_error("The parameter `arg_idx` must be at least 0.");
    return {index, py::reinterpret_borrow<py::tuple>(args), keywords, arg_name};
}

[[noreturn]] void raise_mismatch(const char *action, const Call &call) {
    // Any action other than "replacing" is reported with the verb "extract".
    const char *verb = std::string(action) == "replacing" ? "replace" : "extract";
    py::list keys = VK_IMPORT("builtins", "list")(call.kwargs);
    // Example message: "attempted to replace sample at position 0, but found 0 positional
    // arguments, and keyword arguments ['timestep']". It names the expected argument, its position
    // and what the call actually held.
    throw py::value_error(std::string("Argument mismatch when ") + action + " denoiser arguments: attempted to " +
                          verb + " " + (call.name.is_none() ? std::string("None") : py::cast<std::string>(call.name)) +
                          " at position " + std::to_string(call.index) + ", but found " +
                          std::to_string(call.args.size()) + " positional arguments, and keyword arguments " +
                          py::cast<std::string>(py::repr(keys)));
}

// With no name the keyword path is never taken, so the latent is looked up by position alone.
bool named_in_kwargs(const Call &call) {
    if (call.name.is_none()) return false;
    return vk::contains(call.kwargs, call.name);
}

// Tries the keyword first and the position second, the same order extract_latent uses, so both
// find the same argument of a call. A keyword hit writes `latent` into the dict from check_call
// and returns the original tuple. A positional hit copies the tuple into a list, sets the entry
// and returns a new tuple, leaving the given one as it was.
py::tuple replace_latent(long long arg_idx, py::object latent, py::object args, py::object kwargs,
                         py::object arg_name) {
    Call call = check_call(arg_idx, args, kwargs, arg_name);
    if (named_in_kwargs(call)) {
        call.kwargs[call.name] = latent;
        return py::make_tuple(call.args, call.kwargs);
    }
    // The position must lie inside the tuple: position 2 needs at least 3 positional arguments.
    if (static_cast<long long>(call.args.size()) > call.index) {
        py::list replaced = vk::to_list(call.args);
        replaced[static_cast<size_t>(call.index)] = latent;
        return py::make_tuple(vk::to_tuple(replaced), call.kwargs);
    }
    // raise_mismatch is declared [[noreturn]], so no return value is needed after it.
    raise_mismatch("replacing", call);
}

// Refuses a latent that is not a torch tensor and names the type that was found.
py::object checked_tensor(py::object value) {
    if (!py::isinstance(value, VK_IMPORT("torch", "Tensor")))
        throw py::value_error("Expected a tensor, got " + py::cast<std::string>(py::str(py::type::of(value))));
    return value;
}

py::object extract_latent(long long arg_idx, py::object args, py::object kwargs, py::object arg_name) {
    Call call = check_call(arg_idx, args, kwargs, arg_name);
    // The keyword wins over the position here too; whichever value is found must be a tensor.
    if (named_in_kwargs(call)) return checked_tensor(call.kwargs[call.name]);
    if (static_cast<long long>(call.args.size()) > call.index)
        return checked_tensor(call.args[static_cast<size_t>(call.index)]);
    raise_mismatch("extracting", call);
}

// Resolves the latent's name and position once, when the callable is made, and binds them into a
// functools.partial of the named module function: the position as its first argument and the name
// as `arg_name`. The returned callable then takes only the remaining arguments: (latent, args,
// kwargs) for _replace_latent, or (args, kwargs) for _extract_latent.
py::object partial_of(const char *worker, py::object pipeline) {
    py::tuple resolved = bound("_get_expected_arg_name_and_idx")(pipeline);
    py::object name = resolved[0], index = resolved[1];
    return VK_IMPORT("functools", "partial")(bound(worker), index, py::arg("arg_name") = name);
}

}  // namespace

PYBIND11_MODULE(teacher_args, m) {
    m.doc() = "Latent-argument functions of the distillation components.";
    vk::bind_names(m, "typing", {"Any", "Callable", "Dict", "Tuple"});
    m.attr("functools") = py::module_::import("functools");
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "peft", {"PeftModel"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"});

    vk::def_function(m, "get_latent_replacement_fn", "(pipeline: Any) -> Callable",
                     [](py::object pipeline) { return partial_of("_replace_latent", pipeline); },
                     "Get a function replacing the denoiser's latent argument with the recorded latent.\n\n"
                     "Parameters\n----------\npipeline : Any\n    The pipeline whose denoiser is called.\n\n"
                     "Returns\n-------\nCallable\n    `replace(latent, args, kwargs)`, returning the call's "
                     "(args, kwargs) with the latent argument set to `latent`.");
    vk::def_function(m, "get_latent_extractor_fn", "(pipeline: Any) -> Callable",
                     [](py::object pipeline) { return partial_of("_extract_latent", pipeline); },
                     "Get a function extracting the latent from the pipeline's input arguments.\n\n"
                     "Parameters\n----------\npipeline : Any\n    The pipeline whose denoiser is called.\n\n"
                     "Returns\n-------\nCallable\n    `extract(args, kwargs)`, returning the latent tensor of the "
                     "call.");
    vk::def_function(m, "_get_expected_arg_name_and_idx", "(pipeline: Any) -> Tuple[str, int]",
                     &get_expected_arg_name_and_idx,
                     "Get the expected argument name and index in the denoiser's forward method.\n\n"
                     "Parameters\n----------\npipeline : Any\n    The pipeline whose denoiser is inspected.\n\n"
                     "Returns\n-------\nTuple[str, int]\n    \"sample\" (UNet) or \"hidden_states\" (transformer) "
                     "and its position among the forward's parameters, not counting a `self` before it.");
    vk::def_function(m, "_replace_latent",
                     "(arg_idx: int, latent: torch.Tensor, args: Tuple, kwargs: Dict[str, Any], "
                     "arg_name: str | None = None) -> Tuple[Tuple[Any, ...], Dict[str, Any]]",
                     &replace_latent,
                     "Replace the argument at the given index with the given name with the given value.\n\n"
                     "Parameters\n----------\narg_idx : int\n    Position of the latent argument (at least 0).\n"
                     "latent : torch.Tensor\n    The value to put in place.\nargs : Tuple\n    The call's positional "
                     "arguments (left unchanged).\nkwargs : Dict[str, Any]\n    The call's keyword arguments "
                     "(changed in place when they hold the name).\narg_name : str | None\n    Name of the latent "
                     "argument.\n\n"
                     "Returns\n-------\nTuple[Tuple[Any, ...], Dict[str, Any]]\n    The positional tuple (a new one "
                     "when replaced by position) and the keyword dict.");
    vk::def_function(m, "_extract_latent",
                     "(arg_idx: int, args: Tuple, kwargs: Dict[str, Any], arg_name: str | None = None) "
                     "-> torch.Tensor",
                     &extract_latent,
                     "Extract the latent from the pipeline's input arguments.\n\n"
                     "Parameters\n----------\narg_idx : int\n    Position of the latent argument (at least 0).\n"
                     "args : Tuple\n    The call's positional arguments.\nkwargs : Dict[str, Any]\n    The call's "
                     "keyword arguments.\narg_name : str | None\n    Name of the latent argument.\n\n"
                     "Returns\n-------\ntorch.Tensor\n    The latent, as passed.");
}
