// Pipeline helpers of the diffusion training engines: the denoiser, component placement, prompt encoding
// arguments, the training resolution and the denoiser's output class.
#include "velka_core.hpp"

#include <string>

namespace {

// These are the attribute names searched for the denoiser, in order of precedence: a pipeline that
// sets both yields its `unet`.
constexpr const char *kDenoisers[] = {"unet", "transformer"};

bool is_module(py::handle value) { return py::isinstance(value, VK_IMPORT("torch.nn", "Module")); }

// An attribute that exists but holds None counts as absent, so the search moves on to the next
// name.
py::tuple get_denoiser_attr(py::object pipeline) {
    for (const char *name : kDenoisers) {
        py::object denoiser = vk::getattr_or_null(pipeline, name);
        if (denoiser && !denoiser.is_none()) return py::make_tuple(denoiser, py::str(name));
    }
    return py::make_tuple(py::none(), py::none());
}

// The pipeline's components as a dict: its `components`, else its instance attributes.
py::dict components_of(py::handle pipeline) {
    // A `components` attribute is used only when it is a dict; otherwise the instance attributes
    // stand in. With neither, an empty dict is returned, which makes move_secondary_components do
    // nothing.
    py::object components = vk::getattr_or_null(pipeline, "components");
    if (components && PyDict_Check(components.ptr())) return py::reinterpret_borrow<py::dict>(components);
    py::object attributes = vk::getattr_or_null(pipeline, "__dict__");
    if (attributes && PyDict_Check(attributes.ptr())) return py::reinterpret_borrow<py::dict>(attributes);
    return py::dict();
}

// Moves every torch module among the components to `device`, except the denoiser, which is
// compared by identity. Tokenizers, schedulers and other non-module values stay where they are.
// The modules are gathered into a list first, so the components dict is not being iterated while
// the moves run.
void move_secondary_components(py::object pipeline, py::object device) {
    py::object denoiser = get_denoiser_attr(pipeline)[0];
    py::list moving;
    for (auto item : components_of(pipeline)) {
        if (item.second.is(denoiser) || !is_module(item.second)) continue;
        moving.append(item.second);
    }
    for (auto component : moving) component.attr("to")(device);
}

py::object encode_parameters(py::handle pipeline) {
    return VK_IMPORT("inspect", "signature")(pipeline.attr("encode_prompt")).attr("parameters");
}

// Checks the second parameter because the signature of a bound method leaves out `self`. A
// signature `encode_prompt(prompt, prompt_2, device, ...)` gives True; a signature with fewer than
// two parameters gives False.
bool uses_prompt_2(py::object pipeline) {
    py::list names = VK_IMPORT("builtins", "list")(encode_parameters(pipeline));
    return names.size() > 1 && py::str(names[1]).equal(py::str("prompt_2"));
}

// Adds only keys that `encode_prompt` declares, so passing the dict on as keywords cannot meet an
// unexpected keyword. With neither parameter declared, the dict is empty.
py::dict get_encode_arguments(py::object pipeline) {
    py::object parameters = encode_parameters(pipeline);
    py::dict out;
    if (parameters.contains("do_classifier_free_guidance")) out["do_classifier_free_guidance"] = false;
    // A system instruction that the pipeline's call prepends to every prompt: training sees the prompts as
    // generation does.
    if (parameters.contains("complex_human_instruction")) {
        py::object call = VK_IMPORT("inspect", "signature")(pipeline.attr("__call__")).attr("parameters");
        if (call.contains("complex_human_instruction")) {
            // The default is copied only when `__call__` declares the parameter with a default. A
            // parameter without one yields `inspect.Parameter.empty`, and then no entry is added.
            py::object fallback = call["complex_human_instruction"].attr("default");
            if (!fallback.is(VK_IMPORT("inspect", "Parameter").attr("empty")))
                out["complex_human_instruction"] = fallback;
        }
    }
    return out;
}

// The default side lengths in pixels of what the pipeline generates, or None when it cannot be told.
py::object default_resolution(py::handle pipeline) {
    // Without an integer scale factor no resolution can be derived.
    py::object factor = vk::getattr_or_null(pipeline, "vae_scale_factor");
    if (!factor || !vk::is_exact_int(factor)) return py::none();
    py::object size = vk::getattr_or_null(pipeline, "default_sample_size");
    // Without `default_sample_size`, the denoiser's `config.sample_size` is used, when there is a
    // denoiser with a config.
    if (!size || size.is_none()) {
        py::object denoiser = get_denoiser_attr(py::reinterpret_borrow<py::object>(pipeline))[0];
        py::object config = denoiser.is_none() ? py::object() : vk::getattr_or_null(denoiser, "config");
        size = config ? vk::getattr_or_null(config, "sample_size") : py::object();
    }
    if (!size || size.is_none()) return py::none();
    // A two-entry sample size gives each side separately: (64, 96) with a factor of 8 gives (512,
    // 768). Any other length, or a non-integer side, gives None.
    if (PyTuple_Check(size.ptr()) || PyList_Check(size.ptr())) {
        py::sequence sides = py::reinterpret_borrow<py::sequence>(size);
        if (sides.size() != 2 || !vk::is_exact_int(sides[0]) || !vk::is_exact_int(sides[1])) return py::none();
        return py::make_tuple(py::object(sides[0]) * factor, py::object(sides[1]) * factor);
    }
    if (!vk::is_exact_int(size)) return py::none();
    // A single integer gives a square: 128 with a factor of 8 gives (1024, 1024).
    return py::make_tuple(size * factor, size * factor);
}

// The (height, width) of the image of one data item, or None when the item holds no image it knows.
py::object image_size(py::handle item) {
    // Only a tuple or list item of at least two entries is understood, with the image as its
    // second entry.
    if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) return py::none();
    py::sequence parts = py::reinterpret_borrow<py::sequence>(item);
    if (parts.size() < 2) return py::none();
    py::object image = parts[1];
    if (py::isinstance(image, VK_IMPORT("torch", "Tensor"))) {
        py::tuple shape = py::tuple(image.attr("shape"));
        if (shape.size() < 2) return py::none();
        // The last two dimensions are read as height and width, so a (3, 512, 768) image tensor
        // gives (512, 768). A tensor with fewer than two dimensions gives None.
        return py::make_tuple(shape[shape.size() - 2], shape[shape.size() - 1]);
    }
    py::object size = vk::getattr_or_null(image, "size");  // a PIL image: (width, height)
    if (size && PyTuple_Check(size.ptr()) && py::len(size) == 2)
        return py::make_tuple(py::tuple(size)[1], py::tuple(size)[0]);
    return py::none();
}

// Compares the pipeline's default (height, width) with that of the first training item only. It
// returns False without warning when either size cannot be told or the two are equal.
bool check_resolution_mismatch(py::object pipeline, py::object dataloader) {
    py::object expected = default_resolution(pipeline);
    if (expected.is_none()) return false;
    // The data set is read directly: iterating the loader would draw from its generator.
    py::object dataset = vk::getattr_or_null(dataloader, "dataset");
    if (!dataset || dataset.is_none() || py::len(dataset) == 0) return false;
    py::object found = image_size(dataset[py::int_(0)]);
    // Both sides are tuples in (height, width) order, so equality compares them side by side.
    if (found.is_none() || found.equal(expected)) return false;
    py::tuple got(found), want(expected);
    VK_IMPORT("velka.logging.logger", "velka_logger")
        .attr("warning")(py::str("The training images are {}x{} pixels, but the pipeline generates {}x{} pixels by "
                                 "default; the finetuned model may lose quality at its default resolution.")
                             .format(got[0], got[1], want[0], want[1]));
    return true;
}

// The class of the denoiser's output object, found in the return annotation of its forward among the output
// classes of the module that defines the denoiser's class.
py::object get_denoiser_output_class(py::object denoiser) {
    py::object model = denoiser;
    // A peft model is unwrapped to its base model, whose forward and class are inspected instead.
    if (py::isinstance(model, VK_IMPORT("peft", "PeftModel"))) model = model.attr("get_base_model")();
    py::object annotation =
        VK_IMPORT("inspect", "signature")(model.attr("forward")).attr("return_annotation");
    // A string annotation, as under postponed evaluation, is used as it is; any other annotation
    // is turned into its repr. Either way a class name can be searched for in the text.
    std::string text = py::cast<std::string>(py::isinstance<py::str>(annotation) ? py::str(annotation)
                                                                                  : py::repr(annotation));
    const py::object &base_output = VK_IMPORT("diffusers.utils", "BaseOutput");
    const py::object &modules = VK_IMPORT("sys", "modules");
    py::object fallback;
    // Walks the model's class and its bases in method-resolution order. In each defining module it
    // considers the BaseOutput subclasses that have a `sample` dataclass field. A candidate whose
    // name occurs in the annotation text is returned at once; otherwise the first candidate of the
    // nearest module that has any is returned. Example: an annotation naming UNet2DConditionOutput
    // returns that class when the UNet's module defines it.
    for (auto cls : py::type::of(model).attr("__mro__")) {
        py::object module = modules.attr("get")(cls.attr("__module__"));
        // A module missing from `sys.modules` is skipped.
        if (module.is_none()) continue;
        for (auto item : py::dict(module.attr("__dict__"))) {
            py::handle value = item.second;
            if (!PyType_Check(value.ptr()) || !vk::truthy(VK_IMPORT("builtins", "issubclass")(value, base_output)))
                continue;
            py::object fields = vk::getattr_or_null(value, "__dataclass_fields__");
            if (!fields || !PyDict_Check(fields.ptr()) || !fields.contains("sample")) continue;
            const std::string name = py::cast<std::string>(py::str(item.first));
            if (text.find(name) != std::string::npos) return py::reinterpret_borrow<py::object>(value);
            if (!fallback) fallback = py::reinterpret_borrow<py::object>(value);
        }
        // The fallback is returned before the base classes' modules are searched, so a nearer
        // module wins.
        if (fallback) return fallback;
    }
    // This is raised only when no module along the method-resolution order defines a candidate.
    throw py::value_error("Could not find the output class of " + vk::type_name(model) + ".");
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Pipeline helpers of the diffusion training engines.";
    vk::bind_names(m, "typing", {"Any"});

    vk::def_function(m, "get_denoiser_attr", "(pipeline: Any) -> tuple[Any, str | None]", &get_denoiser_attr,
                     "Get the pipeline's denoiser and the name of the attribute that holds it.\n\n"
                     "Parameters\n----------\npipeline : Any\n    The pipeline.\n\n"
                     "Returns\n-------\ntuple\n    (the `unet`, \"unet\") or (the `transformer`, \"transformer\"), "
                     "the first that is set; (None, None) when the pipeline has neither.");
    vk::def_function(m, "move_secondary_components", "(pipeline: Any, device: str | torch.device) -> None",
                     &move_secondary_components,
                     "Move every module component of the pipeline except its denoiser to `device`.");
    vk::def_function(m, "uses_prompt_2", "(pipeline: Any) -> bool", &uses_prompt_2,
                     "Whether the pipeline's `encode_prompt` takes a second prompt as its second parameter.");
    vk::def_function(m, "get_encode_arguments", "(pipeline: Any) -> dict[str, Any]", &get_encode_arguments,
                     "Get the further keywords with which training calls the pipeline's `encode_prompt`.\n\n"
                     "Classifier-free guidance is switched off (only the prompt embeddings are used), and a system "
                     "instruction that the pipeline's call prepends to prompts by default is passed the same way. "
                     "`device` and `num_images_per_prompt` are never among them.");
    vk::def_function(m, "check_resolution_mismatch", "(pipeline: Any, dataloader: Any) -> bool",
                     &check_resolution_mismatch,
                     "Warn when the training images differ in size from what the pipeline generates by default.\n\n"
                     "Reads the first item of the loader's data set (not the loader, whose random draws stay "
                     "untouched). Returns whether a mismatch was reported.");
    vk::def_function(m, "get_denoiser_output_class", "(denoiser: Any) -> type", &get_denoiser_output_class,
                     "Get the class of the output object that the denoiser returns when asked for one.\n\n"
                     "The class is an output class with a `sample` field, named in the return annotation of the "
                     "denoiser's `forward` (of the wrapped model for a peft model); `ValueError` when there is "
                     "none.");
}
