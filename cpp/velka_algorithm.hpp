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

// Attaches a helper to `model` as its attribute `name` and enables it (`velka_pro._toolkit.attach_helper`, the one
// rule of every algorithm that attaches a helper, the framework's own included): a helper held there that is in
// effect is retired first, so two never run stacked; `build()` then makes the new helper. When it cannot be built or
// enabled, the model keeps the helper it held and the retired one runs again. Returns the new helper.
template <typename Build>
py::object attach_helper(py::handle model, const char *name, Build &&build) {
    py::cpp_function make([&build]() -> py::object { return build(); });
    return VK_IMPORT("velka_pro._toolkit", "attach_helper")(model, py::str(name), make);
}

// Notes `entry`, a folder an algorithm made inside the configuration's `cache_dir`, as scratch of the framework's own
// temporary folder: when `cache_dir` is a folder a configuration made, `entry` goes with it when the configuration
// goes (`whole`: with what it holds, as long as it is the folder noted, known by a mark file written into it; else
// only while empty); a `cache_dir` the user gave keeps everything. A framework without the notion keeps everything
// too.
inline void note_scratch(const py::object &cache_dir, const py::object &entry, bool whole = false) {
    py::object note = getattr_or_null(VK_MODULE("velka.config.smash_config"), "note_scratch");
    if (note) note(cache_dir, entry, py::arg("whole") = whole);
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
