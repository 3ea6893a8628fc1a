// PaddingPruner: the pruner "filler_trim". Its helper hooks a diffusion pipeline's call and passes the pipeline the
// shortest `max_sequence_length` that holds the call's longest prompt: the configured minimum, doubled until the
// prompt fits, never above the limit that the call passes or that its signature gives as default.
//
// The operations read the names the module binds at import (hyperparameter kind, predicate, save strategies) from
// the module when they run, as a Python module's functions read their globals.
#include "velka_algorithm.hpp"

#include <limits>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.pruning.filler_trim";
constexpr const char *kMinHelp = "Minimum sequence length used to embed a prompt.";
constexpr const char *kKey = "max_sequence_length";
// Pipeline attributes that may hold a tokenizer whose prompts are cut at `max_sequence_length`.
constexpr const char *kTokenizerNames[] = {"tokenizer", "tokenizer_2", "tokenizer_3", "tokenizer_4"};

VK_MODULE_GLOBALS(kModule)

bool starts_with(py::handle name, const char *prefix) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::object result = py::reinterpret_borrow<py::object>(name).attr("startswith")(prefix);
    return vk::truthy(result);
}

// `min_tokens` as the doubling's start: an exact int of at least 1.
long long checked_min_tokens(py::handle value) {
    const long long n = vk::arg_int(value, "min_tokens");
    if (n < 1) throw py::value_error("The parameter `min_tokens` must be at least 1.");
    return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Prompts of one call

// Adds a keyword value under the keyword rule: a text is appended, a list extends the prompts, the rest adds nothing.
void add_keyword_value(py::list &prompts, py::handle value) {
    if (PyUnicode_Check(value.ptr()))
        prompts.append(value);
    else if (PyList_Check(value.ptr()))
        prompts.attr("extend")(value);
}

py::list extract_prompts(py::object, py::object args, py::object kwargs) {
    py::list prompts;
    for (py::handle arg : py::iter(args)) {
        if (PyUnicode_Check(arg.ptr())) {
            prompts.append(arg);
        } else if (PyList_Check(arg.ptr())) {
            if (vk::length(arg) == 0) continue;
            py::object first = py::reinterpret_borrow<py::object>(arg)[py::int_(0)];
            if (PyUnicode_Check(first.ptr())) prompts.attr("extend")(arg);
        } else {
            break;  // the positional prompts end at the first argument of another kind
        }
    }
    for (py::handle item : py::iter(kwargs.attr("items")())) {
        auto [name, value] = vk::unpack<2>(item);
        if (starts_with(name, "prompt")) add_keyword_value(prompts, value);
        if (starts_with(name, "negative_prompt")) add_keyword_value(prompts, value);
    }
    return prompts;
}

// The tokenizers that count a call's prompts: the helper's own, and every tokenizer of the pipeline whose prompts
// the pipeline cuts at `max_sequence_length` (CLIP tokenizers are cut at their own fixed length instead).
py::list counting_tokenizers(py::handle helper, py::handle pipe) {
    py::list out;
    py::object own = helper.attr("tokenizer");
    if (!own.is_none()) out.append(own);
    for (const char *name : kTokenizerNames) {
        py::object tokenizer = vk::getattr_or_null(pipe, name);
        if (!tokenizer || tokenizer.is_none() || tokenizer.is(own)) continue;
        if (vk::type_name(tokenizer).rfind("CLIPTokenizer", 0) == 0) continue;
        if (!vk::getattr_or_null(tokenizer, "encode")) continue;
        out.append(tokenizer);
    }
    return out;
}

// The largest token count of the prompts over the tokenizers.
long long longest_prompt(const py::list &prompts, const py::list &tokenizers) {
    if (tokenizers.empty())
        throw py::value_error(
            "The prompt-padding pruner has no tokenizer to count the prompt with: set the helper's `tokenizer`.");
    long long longest = 0;
    for (py::handle prompt : prompts) {
        for (py::handle tokenizer : tokenizers) {
            const long long n = static_cast<long long>(vk::length(tokenizer.attr("encode")(prompt)));
            if (n > longest) longest = n;
        }
    }
    return longest;
}

// ---------------------------------------------------------------------------------------------------------------
// The hook: installation `index` of the helper, with the default cap read when it was installed.

py::object wrapped_call(py::object self, py::object index, py::tuple args, py::dict kwargs) {
    py::object record = py::list(self.attr("_hooks"))[index];
    py::object default_cap = py::list(self.attr("_defaults"))[index];
    const long long min_tokens = checked_min_tokens(self.attr("min_tokens"));
    py::dict call_kwargs(kwargs.attr("copy")());

    py::handle given = vk::kw_get(call_kwargs, kKey);
    py::object cap = given ? py::reinterpret_borrow<py::object>(given) : default_cap;
    // A cap of None, or no default in the signature, leaves the length uncapped.
    if (cap.is(VK_IMPORT("inspect", "Parameter").attr("empty"))) cap = py::none();

    py::list prompts = self.attr("_extract_prompts")(args, call_kwargs);
    if (prompts.empty())
        throw py::value_error(
            "The pipeline call carries no prompt text: the prompt-padding pruner needs the prompt (`prompt`, a "
            "`prompt...` or `negative_prompt...` keyword, or a leading positional text) to choose "
            "`max_sequence_length`.");
    const long long longest = longest_prompt(prompts, counting_tokenizers(self, record.attr("target")));

    long long length = min_tokens;
    while (longest > length) {
        if (length > std::numeric_limits<long long>::max() / 2)
            throw py::value_error("The prompt is too long to count a sequence length for.");
        length *= 2;
    }
    py::object sequence_length = py::int_(length);
    if (!cap.is_none()) {
        if (vk::compare(sequence_length, cap, Py_GE)) sequence_length = cap;
    }
    call_kwargs[kKey] = sequence_length;
    return vk::call(vk::hook_original(record), args, call_kwargs);
}

// ---------------------------------------------------------------------------------------------------------------
// PaddingPruningHelper

void helper_init(py::object self, py::object pipe, py::object min_tokens, py::object tokenizer) {
    checked_min_tokens(min_tokens);
    self.attr("pipe") = pipe;
    self.attr("min_tokens") = min_tokens;
    self.attr("tokenizer") = tokenizer;
    self.attr("_hooks") = py::list();
    self.attr("_defaults") = py::list();
}

// Each installation wraps the call it finds; a second one without `disable()` wraps the first.
void wrap_pipe(py::object self, py::object pipe) {
    py::object pipe_call = pipe.attr("__call__");
    py::object parameters = VK_IMPORT("inspect", "signature")(pipe_call).attr("parameters");
    py::str key(kKey);
    if (!vk::contains(parameters, key))
        throw py::key_error("The pipeline call has no parameter `max_sequence_length` to set.");
    py::list hooks = self.attr("_hooks"), defaults = self.attr("_defaults");
    py::int_ index(py::len(hooks));
    py::object record =
        vk::install_hook(pipe, "__call__", self, "_wrapped_call", py::none(), py::make_tuple(index));
    hooks.append(record);
    defaults.append(parameters[key].attr("default"));
    self.attr("pipe_call") = pipe_call;
}

void helper_disable(py::object self) {
    py::object hooks = vk::getattr_or_null(self, "_hooks");
    if (!hooks || vk::length(hooks) == 0)
        throw py::attribute_error("The helper was never enabled: there is no pipeline call to restore.");
    vk::remove_hook(py::list(hooks)[py::int_(-1)]);
}

// ---------------------------------------------------------------------------------------------------------------
// PaddingPruner

py::object get_hyperparameters(py::object) {
    py::list sequence;
    for (int n : {32, 64, 128, 256}) sequence.append(n);
    py::list out;
    out.append(bound("OrdinalHyperparameter")("min_sequence_length", py::arg("sequence") = sequence,
                                              py::arg("default_value") = 64, py::arg("meta") = vk::meta(kMinHelp)));
    return std::move(out);
}

bool model_check(py::object, py::object model) {
    if (!vk::truthy(bound("is_diffusers_model")(model))) return false;
    py::object parameters;
    try {
        parameters = VK_IMPORT("inspect", "signature")(model.attr("__call__")).attr("parameters");
    } catch (py::error_already_set &e) {
        // A call without an inspectable signature cannot be given the keyword.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    return vk::contains(parameters, py::str(kKey));
}

py::object apply(py::object, py::object model, py::object smash_config) {
    py::object min_tokens = smash_config["min_sequence_length"];
    py::object tokenizer = smash_config.attr("tokenizer");
    // A helper from an earlier application is retired; a pipeline that cannot be hooked keeps what it held.
    vk::attach_helper(model, "filler_trim_helper",
                      [&] { return bound("PaddingPruningHelper")(model, min_tokens, tokenizer); });
    return model;
}

py::dict compatible_algorithms() {
    py::dict out;
    out["factorizer"] = vk::str_list({"qkv_diffusers"});
    out["distiller"] = vk::str_list({"hyper"});
    out["cacher"] = vk::str_list({"adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"});
    out["compiler"] = vk::str_list({"torch_compile", "stable_fast"});
    out["quantizer"] = vk::str_list({"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"});
    out["kernel"] = vk::str_list({"flash_attn3"});
    out["resampler"] = vk::str_list({"bottleneck", "ascendo"});
    return out;
}

}  // namespace

PYBIND11_MODULE(filler_trim, m) {
    m.doc() = "Prompt-padding pruner: embeds every prompt at the shortest sequence length that holds it.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"OrdinalHyperparameter"});
    vk::bind_names(m, "velka.algorithms.pruning", {"VelkaPruner"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_diffusers_model"});
    vk::bind_names(m, "velka.engine.save", {"SAVE_FUNCTIONS"});

    const py::object object = py::module_::import("builtins").attr("object");

    vk::ClassBuilder(m, "PaddingPruningHelper", object,
                     "Hooks a pipeline's call to embed its prompts at the shortest sufficient sequence length.\n\n"
                     "Before each call the hook counts the tokens of the call's longest prompt, starts at "
                     "`min_tokens`, doubles until the prompt fits, caps the result at the call's "
                     "`max_sequence_length` (or its signature's default) and passes it as `max_sequence_length`. "
                     "Prompts are counted with the helper's `tokenizer` and with every tokenizer of the pipeline "
                     "that `max_sequence_length` governs; the largest count wins, so no prompt is cut.")
        .def("__init__", "(self, pipe, min_tokens: int, tokenizer) -> None", &helper_init,
             "Store the pipeline, the start length (at least 1) and the tokenizer; the pipeline is not touched.")
        .def("enable", "(self) -> None", [](py::object self) { self.attr("wrap_pipe")(self.attr("pipe")); },
             "Hook the pipeline's call.")
        .def("disable", "(self) -> None", &helper_disable,
             "Restore the pipeline call that the most recent `enable()` replaced.")
        .def("wrap_pipe", "(self, pipe) -> None", &wrap_pipe,
             "Install the hook on `pipe`'s call; a call without a `max_sequence_length` parameter raises KeyError "
             "and is left as it is.")
        .def("_wrapped_call", "(self, index, *args, **kwargs)", &wrapped_call,
             "The hook of installation `index`: run the call it replaced with `max_sequence_length` set to the "
             "shortest length that holds the call's longest prompt.")
        .def("_extract_prompts", "(self, args, kwargs) -> list", &extract_prompts,
             "The prompts of one call: leading positional texts and lists of texts, then the values of keywords "
             "whose names begin with \"prompt\" or \"negative_prompt\".")
        .finish();

    py::dict annotations = vk::algorithm_types();
    annotations["compatible_algorithms"] = "dict[str, list[str]]";
    vk::ClassBuilder cls = vk::algorithm_class(
        m, "PaddingPruner", "VelkaPruner",
        "Prune the padding of prompt embeddings.\n\n"
        "Every pipeline call embeds its prompts at the smallest `max_sequence_length`, doubled from "
        "`min_sequence_length`, that holds the call's longest prompt, instead of the pipeline's full default "
        "length.",
        annotations, "filler_trim", py::dict(), {"cpu", "cuda", "accelerate"}, compatible_algorithms());
    cls.attr("tokenizer_required", py::bool_(true))
        .attr("save_fn", m.attr("SAVE_FUNCTIONS").attr("reapply"))
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the pruner's hyperparameter.\n\nReturns:\n    A new list holding `min_sequence_length`.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check,
             "Check whether the pruner can treat a model.\n\n"
             "Returns:\n    True for a diffusers model whose call takes `max_sequence_length`.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Attach an enabled `PaddingPruningHelper` to the pipeline as `filler_trim_helper`.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The pruner's own view of the "
             "configuration (its `tokenizer` counts the prompts).\n\n"
             "Returns:\n    The same pipeline, its call hooked.");
    vk::finish_algorithm(cls, "pruner");
}
