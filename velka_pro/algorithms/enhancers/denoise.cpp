// Img2ImgDenoiseEnhancer: the enhancer "img2img_denoise". Every image a pipeline generates is refined by a short
// image-to-image pass of the same model: the refiner is an image-to-image pipeline built from the pipeline's own
// in-memory components, and a `DenoiseHelper` on the pipeline's call runs it once per generated image.
//
// The operations read the names the module binds at import (hyperparameter kind, diffusers classes) from the
// module when they run, as a Python module's functions read their globals.
#include "velka_algorithm.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.enhancers.denoise";
constexpr const char *kStrengthHelp =
    "Strength of the denoising/refinement. Lower values mean less change/more refinement.";

VK_MODULE_GLOBALS(kModule)

Py_ssize_t length(py::handle value) { return static_cast<Py_ssize_t>(vk::length(value)); }

bool is_tensor(py::handle value) { return py::isinstance(value, VK_IMPORT("torch", "Tensor")); }
bool is_array(py::handle value) { return py::isinstance(value, VK_IMPORT("numpy", "ndarray")); }

// Whether an `images` container holds nothing: its length when it has one, else its truth value.
bool no_images(py::handle images) {
    if (!vk::hasattr(py::type::handle_of(images), "__len__")) return !vk::truthy(images);
    return vk::length(images) == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// One refiner call per image

// The number of prompts of the call: its positional or keyword prompt, else the rows of its prompt embeddings.
Py_ssize_t prompt_batch(const py::tuple &args, const py::dict &kwargs) {
    py::handle prompt = args.empty() ? vk::kw_get(kwargs, "prompt") : args[0];
    if (prompt && PyUnicode_Check(prompt.ptr())) return 1;
    if (prompt && PyList_Check(prompt.ptr())) return length(prompt);
    py::handle embeds = vk::kw_get(kwargs, "prompt_embeds");
    if (embeds && is_tensor(embeds) && py::cast<long long>(embeds.attr("dim")()) > 0)
        return py::cast<Py_ssize_t>(embeds.attr("shape")[py::int_(0)]);
    return 1;
}

// A prompt-batched value for prompt `k` of `batch`: a list's item, a tensor's row (kept as a batch of one).
py::object prompt_item(py::handle value, Py_ssize_t k, Py_ssize_t batch) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (batch < 2) return v;
    if (PyList_Check(value.ptr()) && length(value) == batch) return v[py::int_(k)];
    if (is_tensor(value) && py::cast<long long>(v.attr("dim")()) > 0 &&
        py::cast<Py_ssize_t>(v.attr("shape")[py::int_(0)]) == batch)
        return v[py::slice(k, k + 1, 1)];
    return v;
}

// The height and width of one generated image (a PIL image, an HWC array or a CHW tensor); false when unknown.
bool image_size(py::handle image, py::object &height, py::object &width) {
    if (is_tensor(image) || is_array(image)) {
        py::tuple shape(py::reinterpret_borrow<py::object>(image).attr("shape"));
        if (shape.size() != 3) return false;
        const bool chw = is_tensor(image);
        height = chw ? shape[1] : shape[0];
        width = chw ? shape[2] : shape[1];
        return true;
    }
    py::object size = vk::getattr_or_null(image, "size");
    if (!size || !PyTuple_Check(size.ptr()) || py::len(size) != 2) return false;
    width = py::tuple(size)[0];
    height = py::tuple(size)[1];
    return true;
}

// The first image of a refiner result (an output with `images`, or a tuple whose element 0 holds them); nullptr
// for None, a result without images, or no image.
py::object first_refined(const py::object &result) {
    if (result.is_none()) return py::object();
    py::object images;
    if (PyTuple_CheckExact(result.ptr()))
        images = length(result) > 0 ? py::object(result[py::int_(0)]) : py::object();
    else
        images = vk::getattr_or_null(result, "images");
    if (!images || images.is_none()) return py::object();
    // Iterating checks that the result holds images at all; only the first one is kept.
    for (py::handle image : py::iter(images)) return py::reinterpret_borrow<py::object>(image);
    return py::object();
}

// `images` rebuilt from `items` in the container kind it came in.
py::object same_container(py::handle images, const py::list &items) {
    if (is_tensor(images)) return VK_IMPORT("torch", "stack")(items);
    if (is_array(images)) return VK_IMPORT("numpy", "stack")(items);
    if (PyTuple_Check(images.ptr())) return py::tuple(items);
    return std::move(items);
}

// Whether the refiner's call takes the keyword `name`.
bool refiner_takes(const py::object &parameters, const char *name) { return vk::contains(parameters, py::str(name)); }

// The denoising steps the refiner will run, from its own `get_timesteps` on a scratch copy of its scheduler; -1 when
// that cannot be told. Image-to-image pipelines that round `steps * strength` down run no step at all below one,
// and then fail.
long long refiner_steps(const py::object &refiner, const py::dict &kwargs, const py::object &parameters,
                        const py::object &strength) {
    if (vk::kw_get(kwargs, "timesteps") || vk::kw_get(kwargs, "sigmas")) return -1;
    py::object get_timesteps = vk::getattr_or_null(py::type::of(refiner), "get_timesteps");
    py::handle given = vk::kw_get(kwargs, "num_inference_steps");
    py::object steps = given ? py::reinterpret_borrow<py::object>(given)
                             : (refiner_takes(parameters, "num_inference_steps")
                                    ? py::object(parameters["num_inference_steps"].attr("default"))
                                    : py::object(py::none()));
    if (!get_timesteps || !vk::is_exact_int(steps)) return -1;
    try {
        py::object scratch = VK_IMPORT("copy", "deepcopy")(refiner.attr("scheduler"));
        scratch.attr("set_timesteps")(steps);
        py::object owner = VK_IMPORT("types", "SimpleNamespace")(py::arg("scheduler") = scratch);
        py::object out = get_timesteps(owner, steps, strength, "cpu");
        return py::cast<long long>(out[py::int_(1)]);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) return -1;  // a scheduler that needs more than a step count to set up
        throw;
    } catch (py::cast_error &) {
        return -1;
    }
}

py::list refine_all(py::handle self, const py::tuple &args, const py::dict &kwargs, const py::list &items,
                    const py::object &parameters) {
    py::object refiner = self.attr("refiner");
    py::object strength = self.attr("strength");
    const bool sized = refiner_takes(parameters, "height") && refiner_takes(parameters, "width");

    const Py_ssize_t count = static_cast<Py_ssize_t>(items.size());
    const Py_ssize_t batch = prompt_batch(args, kwargs);
    // Images come prompt by prompt, `per_prompt` each; a count that does not split so is refined unsliced.
    const Py_ssize_t per_prompt = (batch > 0 && count % batch == 0) ? count / batch : 0;

    py::list refined;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object image = items[static_cast<size_t>(i)];
        const Py_ssize_t k = per_prompt ? i / per_prompt : 0;
        const Py_ssize_t sliced = per_prompt ? batch : 0;

        py::list call_args;
        for (size_t j = 0; j < args.size(); ++j)
            call_args.append(j == 0 ? prompt_item(args[j], k, sliced) : py::reinterpret_borrow<py::object>(args[j]));
        py::dict call_kwargs;
        for (auto item : kwargs) {
            std::string name = py::cast<std::string>(py::str(item.first));
            py::object value = py::reinterpret_borrow<py::object>(item.second);
            if (name.find("prompt") != std::string::npos) value = prompt_item(value, k, sliced);
            if (name == "generator" && PyList_Check(value.ptr()) && length(value) == count)
                value = value[py::int_(i)];
            call_kwargs[item.first] = value;
        }
        // A size the call left to the pipeline (absent, None or 0) is the generated image's: the refiner would
        // produce its own default size instead.
        py::object height, width;
        if (sized && image_size(image, height, width)) {
            if (vk::size_unset(vk::kw_get(call_kwargs, "height"))) call_kwargs["height"] = height;
            if (vk::size_unset(vk::kw_get(call_kwargs, "width"))) call_kwargs["width"] = width;
        }
        call_kwargs["image"] = image;
        call_kwargs["strength"] = strength;
        py::object picked = first_refined(vk::call(refiner, py::tuple(call_args), call_kwargs));
        refined.append(picked ? picked : image);
    }
    return refined;
}

// Switches the cache helper on again when it was on before the refinement.
void restore_cache_helper(py::handle model, bool was_enabled) {
    if (!was_enabled) return;
    py::object helper = vk::getattr_or_null(model, "cache_helper");
    if (!helper) return;
    py::object enable = vk::getattr_or_null(helper, "enable");
    if (enable) enable();
}

py::object wrapped_pipe_call(py::object self, py::tuple args, py::dict kwargs) {
    for (const char *key : {"image", "strength"})
        if (vk::kw_get(kwargs, key))
            throw py::type_error(std::string("The keyword `") + key +
                                 "` cannot be passed to a pipeline refined by img2img_denoise: the refiner sets it "
                                 "for every generated image.");
    // The caller's counts as ints, for the pipeline and the refiner alike.
    kwargs = vk::call_counts(kwargs, {"num_inference_steps"}, {"height", "width"});

    py::object output = vk::call(self.attr("original_pipe_call"), args, kwargs);
    if (output.is_none()) return output;
    py::handle output_type = vk::kw_get(kwargs, "output_type");
    if (output_type && PyUnicode_Check(output_type.ptr()) && py::str(output_type).equal(py::str("latent")))
        return output;  // latents are not images
    // A pass that adds no noise changes nothing.
    if (vk::arg_float(self.attr("strength"), "strength") == 0.0) return output;

    // A pipeline called with `return_dict=False` returns a tuple whose element 0 holds the images.
    py::object first = PyTuple_CheckExact(output.ptr()) && length(output) > 0 ? py::object(output[py::int_(0)])
                                                                               : py::object();
    const bool tuple_output = first && (PyList_Check(first.ptr()) || is_tensor(first) || is_array(first));
    py::object images = tuple_output ? first : vk::getattr_or_null(output, "images");
    if (!images || images.is_none() || no_images(images)) return output;
    py::list items = vk::to_list(images);

    py::dict refine_kwargs(kwargs.attr("copy")());
    for (const char *key : {"num_images_per_prompt", "latents"})
        if (vk::kw_get(refine_kwargs, key)) refine_kwargs.attr("pop")(key);

    py::object refiner = self.attr("refiner");
    py::object parameters = VK_IMPORT("inspect", "signature")(refiner.attr("__call__")).attr("parameters");
    if (refiner_steps(refiner, refine_kwargs, parameters, self.attr("strength")) == 0) return output;

    py::object model = self.attr("model");
    bool was_enabled = true;
    if (py::object helper = vk::getattr_or_null(model, "cache_helper")) {
        if (py::object disable = vk::getattr_or_null(helper, "disable")) {
            py::object enabled = vk::getattr_or_null(helper, "enabled");
            was_enabled = !enabled || vk::truthy(enabled);
            disable();
        }
    }
    // The cache helper comes back on however the passes end; a failure of the passes is the one reported.
    vk::Transaction on_failure;
    on_failure.on_rollback([model, was_enabled] { restore_cache_helper(model, was_enabled); });
    py::list refined = refine_all(self, args, refine_kwargs, items, parameters);
    on_failure.commit();
    restore_cache_helper(model, was_enabled);

    py::object new_images = same_container(images, refined);
    if (tuple_output) {
        py::list fields = vk::to_list(output);
        fields[0] = new_images;
        return py::tuple(fields);
    }
    py::setattr(output, "images", new_images);
    return output;
}

// ---------------------------------------------------------------------------------------------------------------
// DenoiseHelper

void helper_init(py::object self, py::object model, py::object refiner, double strength) {
    py::object pipe_call = vk::getattr_or_null(model, "__call__");
    if (!pipe_call || !PyCallable_Check(pipe_call.ptr()))
        throw py::type_error("Model must have a callable __call__ method to be wrapped.");
    if (!(strength >= 0.0 && strength <= 1.0))
        throw py::value_error("The parameter `strength` must be between 0.0 and 1.0.");
    refiner.attr("set_progress_bar_config")(py::arg("disable") = true);
    self.attr("model") = model;
    self.attr("refiner") = refiner;
    self.attr("original_pipe_call") = pipe_call;
    self.attr("strength") = py::float_(strength);
    self.attr("_hook") = py::none();
}

void helper_enable(py::object self) {
    py::object record = vk::getattr_or_null(self, "_hook");
    if (!record) record = py::none();
    if (!record.is_none() && vk::truthy(record.attr("active"))) return;
    record = vk::install_hook(self.attr("model"), "__call__", self, "_wrapped_pipe_call", record);
    self.attr("_hook") = record;
    self.attr("original_pipe_call") = vk::hook_original(record);
}

void helper_disable(py::object self) {
    py::object record = vk::getattr_or_null(self, "_hook");
    if (record && !record.is_none()) vk::remove_hook(record);
}

// ---------------------------------------------------------------------------------------------------------------
// Img2ImgDenoiseEnhancer

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(bound("UniformFloatHyperparameter")("strength", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                                                   py::arg("default_value") = 0.02, py::arg("log") = false,
                                                   py::arg("meta") = vk::meta(kStrengthHelp)));
    return std::move(out);
}

bool model_check(py::object, py::object model) {
    if (!py::isinstance(model, bound("DiffusionPipeline"))) return false;
    try {
        bound("AutoPipelineForImage2Image").attr("from_pipe")(model);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) return false;  // no image-to-image variant of this pipeline
        throw;
    }
    return true;
}

py::object apply(py::object, py::object model, py::object smash_config) {
    py::object strength = smash_config["strength"];
    py::object refiner = bound("AutoPipelineForImage2Image").attr("from_pipe")(model);
    refiner = refiner.attr("to")(smash_config.attr("device"));
    // A helper from an earlier application is retired first, so the new one records the pipeline's own call; a
    // pipeline that cannot be hooked keeps what it held.
    vk::attach_helper(model, "denoise_helper",
                      [&] { return bound("DenoiseHelper")(model, refiner, py::arg("strength") = strength); });
    return model;
}

py::dict compatible_algorithms() {
    py::dict out;
    out["cacher"] = vk::str_list(
        {"auto", "taylor_auto", "legacy_block_memo", "periodic", "deepcache", "taylor", "fora", "adaptive"});
    out["distiller"] = vk::str_list({"hyper"});
    out["compiler"] = vk::str_list({"torch_compile", "stable_fast"});
    out["quantizer"] = vk::str_list({"hqq_diffusers", "diffusers_int8", "torchao", "fp8"});
    out["factorizer"] = vk::str_list({"qkv_diffusers"});
    return out;
}

}  // namespace

PYBIND11_MODULE(denoise, m) {
    m.doc() = "Image-to-image denoise enhancer: refines every generated image with a short pass of the same model.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"UniformFloatHyperparameter"});
    vk::bind_names(m, "diffusers", {"DiffusionPipeline"});
    // The auto pipeline imports every diffusers pipeline: it is bound when first read, not at import.
    vk::def_function(m, "__getattr__", "(name: str)", [](py::str name) -> py::object {
        if (name.equal(py::str("AutoPipelineForImage2Image"))) {
            py::object cls = py::module_::import("diffusers").attr("AutoPipelineForImage2Image");
            module().attr("AutoPipelineForImage2Image") = cls;
            return cls;
        }
        throw py::attribute_error("module '" + std::string(kModule) + "' has no attribute '" +
                                  py::cast<std::string>(name) + "'");
    });
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka_pro.algorithms.enhancers", {"VelkaEnhancer"});

    vk::ClassBuilder(m, "DenoiseHelper", py::module_::import("builtins").attr("object"),
                     "Refines every image of a pipeline's output with an image-to-image refiner.\n\n"
                     "The hooked call runs the pipeline, then the refiner once per generated image at `strength`, "
                     "each image with its own prompt, and returns the pipeline's output carrying the refined "
                     "images in the container kind it came with. The pipeline's `cache_helper` is off during "
                     "the refinement passes and on again afterwards (if it was on).")
        .def("__init__", "(self, model, refiner, strength: float) -> None", &helper_init,
             "Store the pipeline, the refiner (its progress bar switched off), the pipeline's current call and "
             "the strength (between 0.0 and 1.0).")
        .def("enable", "(self) -> None", &helper_enable, "Hook the pipeline's call; does nothing while hooked.")
        .def("disable", "(self) -> None", &helper_disable, "Restore the pipeline's call.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs)", &wrapped_pipe_call,
             "Run the pipeline, then refine each generated image with its own prompt.\n\n"
             "The keywords `image` and `strength` are refused before the pipeline runs; `latents` and "
             "`num_images_per_prompt` do not reach the refiner; an output of latents, or a strength of 0.0, is "
             "returned unrefined.")
        .finish();

    py::dict references;
    references["Diffusers"] = "https://huggingface.co/docs/diffusers/using-diffusers/img2img";
    py::dict annotations = vk::algorithm_types();
    annotations["compatible_algorithms"] = "dict[str, list[str]]";
    vk::ClassBuilder cls = vk::algorithm_class(
        m, "Img2ImgDenoiseEnhancer", "VelkaEnhancer",
        "Refine the images a diffusion pipeline generates with an image-to-image pass of the same model.\n\n"
        "The refiner is the pipeline's image-to-image variant, assembled from the pipeline's own components (no "
        "weight is copied or loaded); every generated image is re-noised at `strength` and denoised again.",
        annotations, "img2img_denoise", references, {"cpu", "cuda"}, compatible_algorithms());
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the enhancer's hyperparameter.\n\nReturns:\n    A new list holding `strength`.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check,
             "Check whether an image-to-image refiner can be built from the pipeline's components.\n\n"
             "Returns:\n    True for a diffusion pipeline whose family has an image-to-image variant.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Build the refiner from the pipeline's components and attach an enabled `DenoiseHelper` as "
             "`denoise_helper`.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The enhancer's own view of the "
             "configuration (`strength`; the refiner goes to its `device`).\n\n"
             "Returns:\n    The same pipeline, its call hooked.");
    vk::finish_algorithm(cls, "enhancer");
}
