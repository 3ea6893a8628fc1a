// The three distillation recoverers: REVO recovery of a text-to-image pipeline trained by the text-to-image
// distiller on the denoiser calls recorded from a teacher pipeline.
#include "velka_core.hpp"

#include <string>

namespace {

// Quantizers and cachers only; unlike the finetuning image recoverers, no compiler group is
// listed.
py::dict compatible_algorithms() {
    py::dict out;
    out["quantizer"] = vk::str_list({"quanto", "torch_dynamic"});
    out["cacher"] = vk::str_list({"deepcache", "legacy_block_memo"});
    return out;
}

}  // namespace

PYBIND11_MODULE(teacher_recover, m) {
    m.doc() = "REVO recoverers that train by distillation from a recorded teacher pipeline.";
    vk::bind_names(m, "velka_pro.algorithms.recovery.revo", {"REVORecoverer"});

    // Derives from the REVORecoverer bound from the revo module when this module is imported.
    vk::ClassBuilder revo(m, "TextToImageREVODistillationRecoverer", m.attr("REVORecoverer"),
                          "REVO distillation recoverer for text-to-image models.\n\n"
                          "A general purpose REVO recoverer for text-to-image models, using norm and bias finetuning "
                          "as well as LoRA layers, trained by distillation.\n\n"
                          "Parameters\n----------\nuse_lora : bool\n    Whether to use LoRA adapters.\n"
                          "use_in_place : bool\n    Whether to use norm and bias finetuning, which changes the model in "
                          "place.");
    // No tokenizer is needed, and the recoverer runs on CUDA only.
    revo.attr("algorithm_name", py::str("text_to_image_teacher_recover"))
        .attr("tokenizer_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .attr("runs_on", vk::str_list({"cuda"}))
        .def("__init__", "(self, use_lora=True, use_in_place=True) -> None",
             [](py::object self, py::object use_lora, py::object use_in_place) {
                 // Fixes the text_to_image task with distillation on, so
                 // `import_algorithm_packages` picks TextToImageDistiller as the trainer.
                 vk::super(self).attr("__init__")(py::arg("task_name") = "text_to_image", py::arg("use_lora") = use_lora,
                                                  py::arg("use_in_place") = use_in_place,
                                                  py::arg("is_distillation") = true);
             },
             "Build the recoverer for text-to-image distillation.");
    py::object parent = revo.finish();

    // Builds a subclass whose argument-free initializer passes both flags explicitly to the
    // parent's initializer, which then adds the task and distillation.
    auto fixed = [&](const char *name, const char *algorithm, const char *doc, bool use_lora, bool use_in_place) {
        vk::ClassBuilder(m, name, parent, doc)
            .attr("algorithm_name", py::str(algorithm))
            .def("__init__", "(self) -> None",
                 [use_lora, use_in_place](py::object self) {
                     vk::super(self).attr("__init__")(py::arg("use_lora") = use_lora,
                                                      py::arg("use_in_place") = use_in_place);
                 },
                 "Build the recoverer.")
            .finish();
    };
    // Norm and Bias adapters only.
    fixed("TextToImageInPlaceREVODistillationRecoverer", "text_to_image_distillation_inplace_revo",
          "REVO distillation recoverer for text-to-image models without LoRA adapters.\n\n"
          "The same as \"text_to_image_teacher_recover\", but without the LoRA layers, which add computation and so "
          "slow down the inference of the final model.",
          false, true);
    // Lora is the only adapter.
    fixed("TextToImageLoraDistillationRecoverer", "text_to_image_distillation_lora",
          "LoRA distillation recoverer for text-to-image models.\n\n"
          "Attaches LoRA adapters to the model and uses them for distillation.",
          true, false);
}
