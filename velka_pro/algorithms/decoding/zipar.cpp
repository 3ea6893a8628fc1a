// ZipARDecoder: the decoder "zipar"; attaches a `JanusZipARGenerator` that decodes a Janus model's image tokens
// row-parallel.
//
// The operations read the names the module binds at import (hyperparameter kind, predicate, generator) from the
// module when they run, as a Python module's functions read their globals.
#include "velka_algorithm.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.decoding.zipar";
constexpr const char *kWindowHelp =
    "Number of token columns between two decoding heads. Lower is faster but may affect quality.";

VK_MODULE_GLOBALS(kModule)

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(bound("UniformIntegerHyperparameter")("window_size", py::arg("lower") = 1, py::arg("upper") = 24,
                                                     py::arg("default_value") = 8,
                                                     py::arg("meta") = vk::meta(kWindowHelp)));
    return std::move(out);
}

// A generator the model already carries is retired first, so two never hook `generate` stacked; it runs again when
// the new one cannot be built or enabled.
py::object apply(py::object, py::object model, py::object smash_config) {
    py::object window = smash_config["window_size"];
    vk::attach_helper(model, "zipar_helper",
                      [&] { return bound("JanusZipARGenerator")(model, py::arg("window_size") = window); });
    return model;
}

}  // namespace

PYBIND11_MODULE(zipar, m) {
    m.doc() = "ZipAR decoder: row-parallel decoding of Janus image tokens.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"UniformIntegerHyperparameter"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_janus_llamagen_ar"});
    vk::bind_names(m, "velka_pro.algorithms.decoding", {"VelkaDecoder"});
    vk::bind_names(m, "velka_pro.algorithms.decoding.utils", {"JanusZipARGenerator"});

    py::dict references;
    references["GitHub"] = "https://github.com/ThisisBillhe/ZipAR";
    references["Paper"] = "https://arxiv.org/abs/2412.04062";
    py::dict annotations = vk::algorithm_types();
    annotations["compatible_algorithms"] = "dict[str, list[str]]";
    vk::ClassBuilder cls = vk::algorithm_class(
        m, "ZipARDecoder", "VelkaDecoder",
        "ZipAR fast decoding for Janus LlamaGen autoregressive image models.\n\n"
        "Instead of producing the visual tokens one after another, ZipAR decodes the rows of the image in "
        "parallel: a row starts once the row above holds `window_size` tokens.",
        annotations, "zipar", references, {"cpu", "cuda"}, py::dict());
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the decoder's hyperparameter.\n\nReturns:\n    A new list holding `window_size`.")
        .def("model_check_fn", "(self, model: Any) -> bool",
             [](py::object, py::object model) { return bound("is_janus_llamagen_ar")(model); },
             "Check whether the decoder can treat a model.\n\n"
             "Returns:\n    The framework's answer whether the model is a Janus LlamaGen autoregressive model.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Attach an enabled `JanusZipARGenerator` with the configured window as `zipar_helper`.\n\n"
             "Args:\n    model: The Janus model to treat.\n    smash_config: The decoder's own view of the "
             "configuration.\n\n"
             "Returns:\n    The same model; its image generation decodes row-parallel.");
    vk::finish_algorithm(cls, "decoder");
}
