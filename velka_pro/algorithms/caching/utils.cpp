// Caching utilities: model predicates and the backbone of a pipeline.
#include "velka_core.hpp"

namespace {

bool class_named(py::handle obj, const char *name) {
    for (auto cls : py::tuple(py::type::handle_of(obj).attr("__mro__")))
        if (py::cast<std::string>(cls.attr("__name__")) == name) return true;
    return false;
}

bool is_comfy_model(py::object model) {
    if (class_named(model, "ModelPatcher")) return true;
    py::object inner = py::getattr(model, "model", py::none());
    return !inner.is_none() && py::hasattr(inner, "diffusion_model");
}

bool is_diffusers_model(py::object model) {
    return py::isinstance(model, VK_IMPORT("diffusers", "DiffusionPipeline")) && py::hasattr(model, "scheduler");
}

py::object get_model_backbone(py::object pipe) {
    for (const char *name : {"transformer", "unet"}) {
        py::object backbone = py::getattr(pipe, name, py::none());
        if (!backbone.is_none()) return backbone;
    }
    throw py::value_error("The pipeline " + vk::type_name(pipe) + " has no backbone (`transformer` or `unet`).");
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Caching utilities.";
    vk::def_function(m, "is_comfy_model", "(model) -> bool", &is_comfy_model, "Whether `model` is a Comfy model.");
    vk::def_function(m, "is_diffusers_model", "(model) -> bool", &is_diffusers_model,
                     "Whether `model` is a diffusers pipeline that carries a scheduler.");
    vk::def_function(m, "get_model_backbone", "(pipe)", &get_model_backbone,
                     "The denoising backbone of a pipeline: its transformer, else its UNet.");
}
