// REVORecoverer and its six named variants: recovery of a compressed text-to-image pipeline or causal language model
// by training the parameters that its adapters (norm, bias, head, LoRA) make trainable, with the text-to-image or
// text-to-text finetuner, or the text-to-image distiller.
//
// A recovery run that fails puts the model back as it came: modules, flags, modes, weights, the pipeline's
// denoiser attribute and the recoverer's seed stream. The operations read the names the module binds at import from
// the module when they run; adapters and trainers are imported only when the packages are requested.
#include "recovery_frame.hpp"
#include "velka_algorithm.hpp"

#include <string>
#include <vector>

namespace {

// Name of this module; `bound` reads from it the names that PYBIND11_MODULE below binds, so each
// lookup happens when an operation runs and not when this file is loaded.
constexpr const char *kModule = "velka_pro.algorithms.recovery.revo";

VK_MODULE_GLOBALS(kModule)

void log(const char *level, const py::object &message) { bound("velka_logger").attr(level)(message); }

// Formats any value through Python's `format(value, "")`, so a task name that is not a string can
// still go into an error message.
std::string text_of(py::handle value) { return py::cast<std::string>(VK_IMPORT("builtins", "format")(value, "")); }

// Raises ValueError. Marked noreturn so that `model_check_fn` can end on this call without a
// return statement.
[[noreturn]] void unsupported_task(py::handle task) {
    throw py::value_error("Task name " + text_of(task) + " is not supported for REVO recovery.");
}

// Imports the module at call time, so an adapter or trainer package is loaded only when
// `import_algorithm_packages` runs.
py::object import_class(const char *module, const char *name) { return py::module_::import(module).attr(name); }

// ---------------------------------------------------------------------------------------------------------------
// Configuration

void init(py::object self, py::str task, py::object use_lora, py::object use_in_place, py::object is_distillation) {
    // Both flags are tested for truth, so any Python value is accepted. At least one must hold,
    // because otherwise the adapter list would be empty and nothing could be trained.
    const bool lora = vk::truthy(use_lora), in_place = vk::truthy(use_in_place);
    if (!lora && !in_place)
        throw py::value_error("Arguments use_lora and use_in_place cannot both be False, please use one of the two.");
    // Only the exact text "text_to_text" counts as text here. Any other task, including an
    // unsupported one, is built like an image task and rejected later by
    // `import_algorithm_packages` or `model_check_fn`.
    const bool text = task.equal(py::str("text_to_text"));
    py::list adapters;
    // The order is fixed and reused everywhere: hyperparameter listing, one seed per position, and
    // activation order. For example, text_to_text with both flags gives Norm, Bias, Head, Lora,
    // while text_to_image with only LoRA gives Lora alone.
    if (in_place) {
        adapters.append("NormAdapter");
        adapters.append("BiasAdapter");
        if (text) adapters.append("HeadAdapter");
    }
    if (lora) adapters.append("LoraAdapter");

    self.attr("task_name") = task;
    // A tokenizer is required only for the text task, matching the class attribute that the task
    // subclasses set.
    self.attr("tokenizer_required") = py::bool_(text);
    self.attr("use_lora") = use_lora;
    self.attr("use_in_place") = use_in_place;
    self.attr("is_distillation") = is_distillation;
    self.attr("adapters") = adapters;
    // Left empty on purpose: the generator needs the configuration's "seed", which is only known
    // once a run starts; `seed_generator` creates it then.
    self.attr("seed_generator") = py::none();
    vk::super(self).attr("__init__")();
}

// All four adapter classes are imported whatever `adapters` lists; only the trainer depends on the
// task and on `is_distillation`. For example, text_to_image with distillation gives
// TextToImageDistiller.
py::dict import_algorithm_packages(py::object self) {
    py::dict packages;
    packages["BiasAdapter"] = import_class("velka_pro.algorithms.recovery.adapters.bias", "BiasAdapter");
    packages["HeadAdapter"] = import_class("velka_pro.algorithms.recovery.adapters.head", "HeadAdapter");
    packages["LoraAdapter"] = import_class("velka_pro.algorithms.recovery.adapters.lora", "LoraAdapter");
    packages["NormAdapter"] = import_class("velka_pro.algorithms.recovery.adapters.norm", "NormAdapter");
    py::object task = self.attr("task_name");
    py::object finetuner;
    if (vk::is_text(task, "text_to_image")) {
        finetuner = vk::truthy(self.attr("is_distillation"))
                        ? import_class("velka_pro.algorithms.recovery.finetuners.caption_teacher", "TextToImageDistiller")
                        : import_class("velka_pro.algorithms.recovery.finetuners.caption_trainer", "TextToImageFinetuner");
    } else if (vk::is_text(task, "text_to_text")) {
        // Raised through the Python error state so that callers see NotImplementedError rather
        // than a ValueError.
        if (vk::truthy(self.attr("is_distillation"))) {
            PyErr_SetString(PyExc_NotImplementedError, "Distillation for text-to-text models is not implemented yet.");
            throw py::error_already_set();
        }
        finetuner = import_class("velka_pro.algorithms.recovery.finetuners.prose_trainer", "TextToTextFinetuner");
    } else {
        // Throws, so `finetuner` is never stored unset.
        unsupported_task(task);
    }
    packages["Finetuner"] = finetuner;
    return packages;
}

// Maps each listed adapter name to its class in the listed order; positions here line up with the
// seeds drawn in `pre_smash_hook` and `apply`.
std::vector<py::object> adapter_classes(const py::object &self, const py::dict &packages) {
    std::vector<py::object> out;
    for (const py::object &name : vk::items(self.attr("adapters"))) out.push_back(packages[name]);
    return out;
}

py::list get_hyperparameters(py::object self) {
    py::dict packages = self.attr("import_algorithm_packages")();
    py::list out;
    for (const py::object &adapter : adapter_classes(self, packages)) {
        py::object prefix = adapter.attr("adapter_prefix");
        for (const py::object &declaration : vk::items(adapter.attr("get_hyperparameters")(self.attr("task_name")))) {
            // The prefix plus "_" is the same prefix that `adapter_view` strips off. A declaration
            // named r under prefix p is therefore published as p_r and read back by the adapter as
            // r.
            declaration.attr("name") = prefix + py::str("_") + declaration.attr("name");
            out.append(declaration);
        }
    }
    // Trainer declarations keep their own names, without any prefix.
    for (const py::object &declaration : vk::items(packages["Finetuner"].attr("get_hyperparameters")()))
        out.append(declaration);
    // Drawn from torch's global generator at each call, so the constant's value changes between
    // calls unless that generator was seeded.
    py::object seed = vk::draw_seed(py::none());
    out.append(bound("Constant")("seed", seed, py::arg("meta") = vk::meta("Random seed used for reproducibility.")));
    return out;
}

// For text_to_image, the four pipeline predicates are tried in order and the first truthy answer
// is returned. If none matches, the falsy answer of the last predicate (FLUX) is returned.
py::object model_check_fn(py::object self, py::object model) {
    py::object task = self.attr("task_name");
    if (vk::is_text(task, "text_to_image")) {
        py::object answer;
        for (const char *predicate : {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"}) {
            answer = bound(predicate)(model);
            if (vk::truthy(answer)) return answer;
        }
        return answer;
    }
    if (vk::is_text(task, "text_to_text")) return bound("is_causal_lm")(model);
    // Unsupported task: raises ValueError.
    unsupported_task(task);
}

// ---------------------------------------------------------------------------------------------------------------
// Recovery run

// The recoverer's seeded generator, created from the configuration's "seed" on first use; its state goes back when
// `undo` rolls back.
py::object seed_generator(const py::object &self, const py::object &smash_config, vk::Transaction &undo) {
    py::object generator = self.attr("seed_generator");
    if (generator.is_none()) {
        // On first use the generator is seeded from the configuration. It is set through `undo`,
        // so a failed run leaves the attribute as it was and the next run seeds again.
        py::object seeded = bound("torch").attr("Generator")().attr("manual_seed")(smash_config["seed"]);
        undo.setattr(self, "seed_generator", seeded);
        return seeded;
    }
    // An existing generator has its state saved, so a rollback rewinds the stream and a retried
    // run draws the same seeds.
    py::object state = generator.attr("get_state")();
    undo.on_rollback([generator, state] { generator.attr("set_state")(state); });
    return generator;
}

py::object draw_seed(const py::object &generator) {
    return vk::draw_seed(generator);
}

py::object adapter_view(const py::object &smash_config, const py::object &adapter) {
    // Wraps the configuration with the adapter's prefix plus "_", so each adapter reads its own
    // keys without the prefix, as renamed in `get_hyperparameters`.
    return bound("SmashConfigPrefixWrapper")(smash_config, py::object(adapter.attr("adapter_prefix")) + py::str("_"));
}

// The working module: the pipeline's denoiser for "text_to_image" (null, with the error logged, when there is none;
// `attr_name` receives its attribute name), the model itself otherwise.
py::object working_module(const py::object &self, const py::object &model, py::object &attr_name) {
    if (!vk::is_text(self.attr("task_name"), "text_to_image")) return model;
    // The helper returns a pair: the denoiser module and the attribute name under which the
    // pipeline holds it.
    auto [denoiser, name] = vk::unpack<2>(bound("get_denoiser_attr")(model));
    if (denoiser.is_none()) {
        log("error", py::str("Could not infer the denoiser attribute in the pipeline, skipping recovery."));
        // A null object, distinct from None; callers test it with `!working` and return early.
        return py::object();
    }
    attr_name = name;
    return denoiser;
}

py::object pre_smash_hook(py::object self, py::object model, py::object smash_config) {
    py::object attr_name;
    py::object working = working_module(self, model, attr_name);
    // No denoiser was found: the error is already logged and nothing is prepared.
    if (!working) return py::none();
    vk::Transaction undo;
    py::object generator = seed_generator(self, smash_config, undo);
    py::list names = self.attr("adapters");
    std::vector<py::object> seeds;
    // Every seed is drawn before any adapter runs, one per listed adapter. Each adapter's seed
    // therefore depends only on its position and the stream, not on what earlier hooks do.
    for (size_t i = 0; i < names.size(); ++i) seeds.push_back(draw_seed(generator));
    std::vector<py::object> adapters = adapter_classes(self, self.attr("import_algorithm_packages")());
    for (size_t i = 0; i < adapters.size(); ++i)
        adapters[i].attr("pre_smash_hook")(working, adapter_view(smash_config, adapters[i]), py::arg("seed") = seeds[i]);
    // Committing keeps the advanced generator state. If any hook throws, the transaction is not
    // committed and the stream rewinds.
    undo.commit();
    return py::none();
}

// Every check of the trainer and the adapters, on the model as the user gave it: what the recovery would refuse is
// refused before any algorithm changes the model.
void validate_smash(py::object self, py::object model, py::object smash_config) {
    py::dict imported = self.attr("import_algorithm_packages")();
    // The trainer is checked against the whole model, pipeline included.
    imported["Finetuner"].attr("validate")(model, smash_config);
    py::object working = model;
    if (vk::is_text(self.attr("task_name"), "text_to_image")) {
        // Element 0 of the (denoiser, attribute name) pair.
        working = bound("get_denoiser_attr")(model)[py::int_(0)];
        if (working.is_none()) return;  // `_apply` logs it and leaves the model alone
    }
    // Adapters are checked on the denoiser (or the model), each through its own prefixed view,
    // just as `apply` will call them.
    for (const py::object &adapter : adapter_classes(self, imported))
        adapter.attr("validate")(working, adapter_view(smash_config, adapter));
}

bool is_cpu(const py::object &device) {
    // Accepts both the plain text "cpu" and a device object whose `type` is "cpu". "cuda:0" or a
    // device without a readable `type` counts as not CPU.
    if (vk::compare(device, py::str("cpu"), Py_EQ)) return true;
    py::object type = vk::getattr_or_null(device, "type");
    return type && vk::compare(type, py::str("cpu"), Py_EQ);
}

long long count_trainable(const py::object &model) {
    long long total = 0;
    // Sums `numel()` over the trainable parameters; the helper lists a parameter shared between
    // components only once.
    for (const py::object &param : vk::items(bound("get_trainable_parameters")(model)))
        total += vk::arg_int(param.attr("numel")(), "numel()");
    return total;
}

// For example, 1234567 becomes "1.23e+06".
py::str sci(long long count) { return py::str("{:.2e}").format(count); }

// Freezes what the trainer returned and puts its working module in evaluation mode, when the trainer handed back
// other objects than the ones it was given.
void settle_returned(const py::object &returned, const py::object &model, const py::object &working,
                     const py::object &attr_name) {
    // With an attribute name, the trained denoiser is looked up on the returned pipeline;
    // otherwise the returned object is itself the trained module.
    py::object returned_working = attr_name ? vk::getattr_or_null(returned, py::cast<std::string>(attr_name).c_str())
                                            : returned;
    // Only a different module object is handled here; the original working module is already in
    // evaluation mode and frozen by the time this runs.
    if (returned_working && !returned_working.is(working) && recovery_frame::is_module(returned_working)) {
        returned_working.attr("eval")();
        bound("freeze_parameters")(returned_working);
    }
    // A returned object other than the one trained is frozen as a whole.
    if (!returned.is(model)) bound("freeze_parameters")(returned);
}

py::object apply(py::object self, py::object model, py::object smash_config) {
    py::object attr_name;
    py::object working = working_module(self, model, attr_name);
    // No denoiser: the model is returned untouched, and the error was already logged.
    if (!working) return model;
    // Kept so that the nothing-to-train path returns exactly the object received, not any wrapper
    // an adapter produced.
    py::object received = model;

    vk::Transaction undo;
    // Registers the state of every torch module of the model with `undo`, so a failure before
    // commit restores weights and flags.
    vk::keep_model_state(undo, recovery_frame::torch_modules(model));
    // Training flags of every submodule are recorded before `train()` overwrites them; the
    // no-training path puts them back.
    std::vector<std::pair<py::object, bool>> modes;
    for (const py::object &module : vk::items(working.attr("modules")()))
        modes.emplace_back(module, vk::truthy(module.attr("training")));

    // Everything is frozen first, so only what the adapters activate becomes trainable.
    bound("freeze_parameters")(model);
    working.attr("train")();
    py::object device = smash_config.attr("device");
    // This is only a warning; the run continues on CPU.
    if (is_cpu(device)) log("warning", py::str("Model is on CPU, this is not recommended for recovery as it may take a long time."));

    py::object generator = seed_generator(self, smash_config, undo);
    // The distillation seed is drawn first, then one seed per adapter. This fixed order makes one
    // configuration seed reproduce the same run. These seeds also differ from those drawn in
    // `pre_smash_hook`, because the stream has moved on.
    py::object distillation_seed = draw_seed(generator);
    py::list names = self.attr("adapters");
    std::vector<py::object> seeds;
    for (size_t i = 0; i < names.size(); ++i) seeds.push_back(draw_seed(generator));
    py::dict imported = self.attr("import_algorithm_packages")();
    std::vector<py::object> adapters = adapter_classes(self, imported);

    py::list prefixes_used;
    // Each activation returns (module, activated count, skipped count). The returned module
    // replaces `working`, so each adapter works on whatever the previous one returned.
    for (size_t i = 0; i < adapters.size(); ++i) {
        py::object prefix = adapters[i].attr("adapter_prefix");
        auto [next, activated, skipped] = vk::unpack<3>(
            adapters[i].attr("activate")(working, adapter_view(smash_config, adapters[i]), py::arg("seed") = seeds[i]));
        working = next;
        // Parameters that are quantized, and so cannot be trained, are reported in the same
        // exponent format as `sci`.
        if (vk::compare(skipped, py::int_(0), Py_GT))
            log("warning", py::str("Skipped ") + py::str("{:.2e}").format(skipped) + py::str(" ") + prefix +
                               py::str(" parameters that were not trainable due to quantization."));
        // An adapter that activated nothing is left out of the summary list but does not stop the
        // run.
        if (vk::compare(activated, py::int_(0), Py_EQ))
            log("info", py::str("No trainable ") + prefix + py::str(" parameters found: skipping adapter."));
        else
            prefixes_used.append(prefix);
    }
    // The move happens after every adapter has run, so it covers the module that the last adapter
    // returned.
    working.attr("to")(py::arg("device") = device);

    // Zero means the adapters found nothing to train, so the finetuner is never called.
    const long long trainable = count_trainable(model);
    if (trainable == 0) {
        log("error", py::str("No trainable parameters were activated, skipping recovery."));
        // Nothing to train: the modules go back to the modes they came in.
        for (const auto &mode : modes) mode.first.attr("train")(mode.second);
        undo.commit();
        // Returns the object received, not `working`, so any wrapper that an adapter made is
        // dropped.
        return received;
    }
    // For example: "Recovering with REVO: p1 + p2, totaling 1.23e+06 parameters."
    log("info", py::str("Recovering with REVO: ") + py::str(" + ").attr("join")(prefixes_used) +
                    py::str(", totaling ") + sci(trainable) + py::str(" parameters."));

    py::object trained_model = model;
    // For a pipeline, the possibly wrapped denoiser is set on it through `undo`, so a failure
    // restores the original attribute, and the pipeline is what gets trained. Otherwise the
    // working module itself is trained.
    if (attr_name)
        undo.setattr(model, py::cast<std::string>(attr_name).c_str(), working);
    else
        trained_model = working;

    // Training writes the trainable parameters at every step: they are saved once, and the steps run untracked.
    py::object result = vk::train_untracked(recovery_frame::torch_modules(trained_model), [&] {
        // The trainer receives the distillation seed and the `algorithm_name` of the concrete
        // class.
        return imported["Finetuner"].attr("finetune")(trained_model, smash_config, distillation_seed,
                                                     self.attr("algorithm_name"));
    });
    // After training, the working module goes to evaluation mode and is frozen, so the result is
    // ready for inference.
    working.attr("eval")();
    bound("freeze_parameters")(working);
    settle_returned(result, trained_model, working, attr_name);

    // With LoRA, the wrapper is removed by reaching `base_model.model`; the LoRA layers stay
    // unmerged. For a pipeline, the denoiser attribute is replaced through `undo` like the other
    // attribute changes.
    if (vk::truthy(self.attr("use_lora"))) {
        if (attr_name) {
            const std::string name = py::cast<std::string>(attr_name);
            py::object base_denoiser = result.attr(name.c_str()).attr("base_model").attr("model");
            undo.setattr(result, name.c_str(), base_denoiser);
        } else {
            result = result.attr("base_model").attr("model");
        }
    }
    // The only commit on the training path: an exception at any earlier step rolls back everything
    // registered with `undo`.
    undo.commit();
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Classes

py::dict annotations() {
    py::dict out = vk::algorithm_types();
    // Declares the `compatible_algorithms` attribute, which only the task subclasses set.
    out["compatible_algorithms"] = "dict[str, list[str]]";
    return out;
}

// Builds a mapping from each group name to its list of algorithm names.
py::dict groups(std::initializer_list<std::pair<const char *, std::initializer_list<const char *>>> entries) {
    py::dict out;
    for (const auto &entry : entries) out[entry.first] = vk::str_list(entry.second);
    return out;
}

}  // namespace

PYBIND11_MODULE(revo, m) {
    m.doc() = "REVO recoverers: recovery by finetuning norm, bias, head and LoRA parameters.";
    // Each name bound onto the module here is what `bound(...)` finds when an operation runs, so
    // rebinding a module attribute changes what the operations call.
    vk::bind_names(m, "typing", {"Any"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "ConfigSpace", {"Constant"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks",
                   {"is_causal_lm", "is_flux_pipeline", "is_sana_pipeline", "is_sd_pipeline", "is_sdxl_pipeline"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery", {"VelkaRecoverer"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.adapters.utils", {"freeze_parameters"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners", {"VelkaFinetuner"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.utils", {"get_trainable_parameters"});

    py::dict references;
    references["GitHub"] = "https://github.com/huggingface/peft";
    references["Paper"] = "https://arxiv.org/abs/2106.09685";

    // The base class of every REVO recoverer, derived from VelkaRecoverer.
    vk::ClassBuilder base(m, "REVORecoverer", m.attr("VelkaRecoverer"),
                          "General purpose REVO recoverer using norm, head and bias finetuning and optionally LoRA.\n\n"
                          "LoRA adapters are not merged into the model and therefore slow down inference; norm, "
                          "bias and head finetuning changes the model in place. Distillation requires a "
                          "distillation data module, otherwise finetuning is used.\n\n"
                          "Parameters\n----------\ntask_name : str\n    \"text_to_image\" or \"text_to_text\".\n"
                          "use_lora : bool\n    Whether to use LoRA adapters.\nuse_in_place : bool\n    Whether to use "
                          "norm and bias (and, for text, head) finetuning.\nis_distillation : bool\n    Whether to "
                          "train with the distiller instead of a finetuner.");
    // Any and SmashConfigPrefixWrapper are the types named in the signature strings below.
    base.env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", annotations())
        .attr("references", references)
        .attr("processor_required", py::bool_(false))
        .attr("dataset_required", py::bool_(true))
        .attr("runs_on", vk::str_list({"cpu", "cuda"}))
        .def("__init__", "(self, task_name: str, use_lora, use_in_place, is_distillation) -> None", &init,
             "Fix the task, the adapters and the trainer.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", &import_algorithm_packages,
             "Import the four adapters and the trainer of the task.\n\n"
             "Returns\n-------\ndict[str, Any]\n    \"BiasAdapter\", \"HeadAdapter\", \"LoraAdapter\", \"NormAdapter\" and "
             "\"Finetuner\" (the text-to-image finetuner, the text-to-text finetuner or the text-to-image "
             "distiller).")
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the recoverer's configuration space.\n\n"
             "Returns\n-------\nlist\n    The adapters' declarations, each named with its adapter's prefix and an "
             "underscore, then the trainer's, then the constant \"seed\" drawn from torch's global generator.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check_fn,
             "Tell whether the recoverer can treat the model.\n\n"
             "Parameters\n----------\nmodel : Any\n    The model.\n\n"
             "Returns\n-------\nbool\n    A Stable Diffusion, Stable Diffusion XL, Sana or FLUX pipeline for "
             "\"text_to_image\", a causal language model for \"text_to_text\".")
        .def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None", &validate_smash,
             "Refuse what the recovery would fail on, before any algorithm changes the model.\n\n"
             "Runs the trainer's `validate` (data, collate function, settings that train nothing) and every "
             "adapter's (LoRA targets and rank) on the model as given.\n\n"
             "Parameters\n----------\nmodel : Any\n    The model as the user gave it.\nsmash_config : "
             "SmashConfigPrefixWrapper\n    The recoverer's view.\n\nReturns\n-------\nNone")
        .def("_pre_smash_hook", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None", &pre_smash_hook,
             "Let every adapter prepare the untouched model, each with its own seed.\n\n"
             "Parameters\n----------\nmodel : Any\n    The model as the user gave it.\nsmash_config : "
             "SmashConfigPrefixWrapper\n    The recoverer's view.\n\nReturns\n-------\nNone")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Recover the model: freeze it, activate the adapters, train, freeze again and remove the LoRA "
             "wrapper (the LoRA layers stay, unmerged).\n\n"
             "Parameters\n----------\nmodel : Any\n    The compressed model.\nsmash_config : SmashConfigPrefixWrapper\n"
             "    The recoverer's view.\n\nReturns\n-------\nAny\n    The trained model, frozen and in evaluation mode; "
             "the model as received when there is nothing to train.");
    // The finished class object, which the task subclasses use as their parent.
    py::object revo = base.finish();

    auto task_class = [&](const char *name, const char *algorithm, const char *task, const char *doc, bool text) {
        // Text tasks add the "half" quantizer and list no cacher; image tasks list two cachers.
        py::dict compatible = text ? groups({{"quantizer", {"half", "quanto", "torch_dynamic"}},
                                             {"compiler", {"torch_compile", "x_fast"}}})
                                   : groups({{"quantizer", {"quanto", "torch_dynamic"}},
                                             {"cacher", {"deepcache", "legacy_block_memo"}},
                                             {"compiler", {"torch_compile", "x_fast"}}});
        vk::ClassBuilder builder(m, name, revo, doc);
        builder.attr("algorithm_name", py::str(algorithm))
            .attr("tokenizer_required", py::bool_(text))
            .attr("compatible_algorithms", compatible);
        // Image recoverers narrow the base's CPU-or-CUDA setting to CUDA only.
        if (!text) builder.attr("runs_on", vk::str_list({"cuda"}));
        // The task is copied into a string so that the lambda owns its own copy after this call
        // returns.
        const std::string task_text = task;
        builder.def("__init__", "(self, use_lora=True, use_in_place=True) -> None",
                    [task_text](py::object self, py::object use_lora, py::object use_in_place) {
                        // Both flags default to true and distillation is always off, so the
                        // trainer is a finetuner.
                        vk::super(self).attr("__init__")(py::arg("task_name") = task_text, py::arg("use_lora") = use_lora,
                                                         py::arg("use_in_place") = use_in_place,
                                                         py::arg("is_distillation") = false);
                    },
                    "Build the recoverer for its task.");
        return builder.finish();
    };
    // Builds a subclass whose initializer takes no arguments and sets one flag to false; the other
    // flag keeps the parent's default of true.
    auto fixed_class = [&](const char *name, const char *algorithm, py::object parent, const char *doc, const char *flag) {
        vk::ClassBuilder builder(m, name, parent, doc);
        builder.attr("algorithm_name", py::str(algorithm));
        const std::string keyword = flag;
        builder.def("__init__", "(self) -> None",
                    [keyword](py::object self) {
                        py::dict kwargs;
                        // The keyword is chosen at runtime, so one lambda serves both `use_lora`
                        // and `use_in_place`.
                        kwargs[py::str(keyword)] = false;
                        vk::call(vk::super(self).attr("__init__"), py::tuple(), kwargs);
                    },
                    "Build the recoverer.");
        return builder.finish();
    };

    py::object image = task_class(
        "TextToImageREVORecoverer", "text_to_image_revo", "text_to_image",
        "REVO recoverer for text-to-image models.\n\n"
        "The general purpose REVO recoverer for text-to-image models, using norm and bias finetuning as well as LoRA "
        "layers.\n\nParameters\n----------\nuse_lora : bool\n    Whether to use LoRA adapters.\nuse_in_place : bool\n"
        "    Whether to use norm and bias finetuning, which changes the model in place.",
        false);
    // With `use_lora` false, the adapters are Norm and Bias only.
    fixed_class("TextToImageInPlaceREVORecoverer", "text_to_image_inplace_revo", image,
                "REVO recoverer for text-to-image models without LoRA adapters.\n\n"
                "The same as \"text_to_image_revo\", but without the LoRA layers, which add computation and so slow "
                "down the inference of the final model.",
                "use_lora");
    // With `use_in_place` false, Lora is the only adapter.
    fixed_class("TextToImageLoRARecoverer", "text_to_image_lora", image,
                "LoRA recoverer for text-to-image models.\n\nAttaches LoRA adapters to the model and finetunes them.",
                "use_in_place");
    py::object text = task_class(
        "TextToTextREVORecoverer", "text_to_text_revo", "text_to_text",
        "REVO recoverer for text-to-text models.\n\n"
        "The general purpose REVO recoverer for text-to-text models, using norm, head and bias finetuning as well as "
        "LoRA layers.\n\nParameters\n----------\nuse_lora : bool\n    Whether to use LoRA adapters.\nuse_in_place : "
        "bool\n    Whether to use norm, bias and head finetuning, which changes the model in place.",
        true);
    // With `use_lora` false, the adapters are Norm, Bias and Head.
    fixed_class("TextToTextInPlaceREVORecoverer", "text_to_text_inplace_revo", text,
                "REVO recoverer for text-to-text models without LoRA adapters.\n\n"
                "The same as \"text_to_text_revo\", but without the LoRA layers, which add computation and so slow "
                "down the inference of the final model.",
                "use_lora");
    // With `use_in_place` false, Lora is the only adapter.
    fixed_class("TextToTextLoRARecoverer", "text_to_text_lora", text,
                "LoRA recoverer for text-to-text models.\n\nAttaches LoRA adapters to the model and finetunes them.",
                "use_in_place");
}
