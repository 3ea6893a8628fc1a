// The algorithm-class layer: declared attributes and help texts of the framework's algorithm classes.
#pragma once

#include "velka_core.hpp"

namespace vk {

// The hyperparameter meta map {"desc": text}.
inline py::dict meta(const char *text) {
    py::dict out;
    out["desc"] = text;
    return out;
}

// The class annotations of an algorithm's declared attributes.
inline py::dict algorithm_types() {
    py::dict out;
    out["algorithm_name"] = "str";
    out["references"] = "dict[str, str]";
    out["tokenizer_required"] = "bool";
    out["processor_required"] = "bool";
    out["runs_on"] = "list[str]";
    out["dataset_required"] = "bool";
    return out;
}

// An algorithm class on the module's attribute `base`, with the module's `Any` and `SmashConfigPrefixWrapper` for
// its signatures and its declared attributes set (no tokenizer, processor or dataset required); the caller adds
// its methods, then `finish_algorithm`.
inline ClassBuilder algorithm_class(py::module_ &m, const char *name, const char *base, const char *doc,
                                    py::dict annotations, const char *algorithm_name, py::dict references,
                                    std::initializer_list<const char *> runs_on, py::dict compatible) {
    ClassBuilder builder(m, name, m.attr(base), doc);
    builder.env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", std::move(annotations))
        .attr("algorithm_name", py::str(algorithm_name))
        .attr("references", std::move(references))
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", str_list(runs_on))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", std::move(compatible));
    return builder;
}

// Whether a helper is in effect: its `enabled` flag when it keeps one, else whether a hook of it is installed.
inline bool in_effect(py::handle helper) { return truthy(VK_IMPORT("velka_pro._toolkit", "in_effect")(helper)); }

// Attaches a helper to `model` as its attribute `name` and enables it: the one rule of every algorithm that
// attaches a helper. A helper held there that is in effect is retired first (disabled), so the new one hooks the
// model's own methods and two never run stacked; `build()` then makes the new helper. When it cannot be built or
// enabled, the model keeps the helper it held and the retired one runs again. Returns the new helper.
template <typename Build>
py::object attach_helper(py::handle model, const char *name, Build &&build) {
    Transaction tx;
    py::object previous = getattr_or_null(model, name);
    if (previous && in_effect(previous)) {
        previous.attr("disable")();
        tx.on_rollback([previous] { previous.attr("enable")(); });
    }
    py::object helper = build();
    tx.setattr(model, name, helper);
    model.attr(name).attr("enable")();
    tx.commit();
    return helper;
}

// Adds `import_algorithm_packages` (nothing to load; `kind` names the algorithm kind in its doc) and creates the
// class.
inline py::object finish_algorithm(ClassBuilder &builder, const char *kind) {
    const std::string doc =
        std::string("Load what the ") + kind + " needs late: nothing.\n\nReturns:\n    A new empty dict.";
    builder.def("import_algorithm_packages", "(self) -> dict[str, Any]", [](py::object) { return py::dict(); },
                doc.c_str());
    return builder.finish();
}

}  // namespace vk
