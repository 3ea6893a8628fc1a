// LoraAdapter: low-rank adapter layers through peft, with peft's ordinary initialisation ("lora") or one computed
// from the principal singular components of the uncompressed weights ("pissa"), which is prepared before smashing,
// stored under the cache directory and loaded onto the compressed model when the adapter is activated.
//
// Wrapping changes the model in place (peft replaces the targeted layers); a failed call puts back the layers,
// flags and weights it changed. The operations read the names the module binds at import from the module when
// they run.
#include "../finetuners/finetuner_frame.hpp"
#include "../recovery_frame.hpp"
#include "velka_algorithm.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Names the module whose namespace bound() reads at call time. Every operation therefore uses the
// objects bound below at import, or whatever has since been rebound there.
constexpr const char *kModule = "velka_pro.algorithms.recovery.adapters.lora";
// The folder name under cache_dir shared by pre_smash_hook, which saves the PiSSA adapter there,
// and activate, which loads it; both reach it through adapter_folder.
constexpr const char *kAdapterFolder = "pissa_weights";

VK_MODULE_GLOBALS(kModule)

bool equals(py::handle a, const char *text) { return vk::compare(a, py::str(text), Py_EQ); }

// `level` is the name of the logger method, e.g. "info" or "warning".
void log(const char *level, const py::object &message) { bound("velka_logger").attr(level)(message); }

// `seed`: None or an int that Lightning can seed with.
void check_seed(py::handle seed) {
    if (seed.is_none()) return;
    // An exact int is required, so values such as 3.0 or a string are refused before the range
    // check.
    if (!vk::is_exact_int(seed)) vk::raise_type("seed", "int or None", seed);
    const long long value = vk::arg_index(seed, "seed");
    // Example: -1 and 4294967296 raise ValueError; 0 and 4294967295 pass.
    if (value < 0 || value > vk::kSeedBound)  // the seeds Lightning accepts
        throw py::value_error("The parameter `seed` must be between 0 and 4294967295, got " +
                              py::cast<std::string>(py::repr(seed)) + ".");
}

// The model is returned as a new reference to the same object, not a copy.
py::object require_module(py::handle model) {
    if (!recovery_frame::is_module(model)) vk::raise_type("model", "torch.nn.Module", model);
    return py::reinterpret_borrow<py::object>(model);
}

// ---------------------------------------------------------------------------------------------------------------
// Declarations

py::list get_hyperparameters(py::object, py::str task, py::dict override_defaults) {
    // Only the two exact task names are accepted. Any other, e.g. "image_to_image", raises
    // ValueError before anything is declared.
    const bool text = task.equal(py::str("text_to_text"));
    if (!text && !task.equal(py::str("text_to_image")))
        throw py::value_error("Task '" + py::cast<std::string>(task) + "' is not yet supported for LoRA recovery.");
    py::dict defaults;
    // Text tasks default to a larger rank and ratio, with dropout; image tasks default to r 4,
    // ratio 1.0 and no dropout.
    defaults["r"] = text ? 8 : 4;
    defaults["alpha_r_ratio"] = text ? 2.0 : 1.0;
    defaults["target_modules"] = py::none();
    defaults["dropout"] = text ? 0.05 : 0.0;
    defaults["variant"] = "lora";
    // override_defaults replaces these by key, so e.g. r=16 sets the default rank. A key not named
    // here is stored but never read.
    defaults.attr("update")(override_defaults);

    py::list ranks, ratios;
    // These rank and ratio sequences are the only values the two ordinal declarations offer.
    for (int r : {4, 8, 16, 32, 64, 128}) ranks.append(r);
    for (double ratio : {0.5, 1.0, 2.0}) ratios.append(ratio);
    py::object ordinal = bound("OrdinalHyperparameter"), categorical = bound("CategoricalHyperparameter");
    py::object constant = bound("Constant");
    py::list out;
    out.append(ordinal("r", py::arg("sequence") = ranks, py::arg("default_value") = defaults["r"],
                       py::arg("meta") = vk::meta("Rank of the LoRA layers.")));
    out.append(ordinal("alpha_r_ratio", py::arg("sequence") = ratios, py::arg("default_value") = defaults["alpha_r_ratio"],
                       py::arg("meta") = vk::meta("Alpha/Rank ratio of the LoRA layers.")));
    // Only for text is target_modules a choice (peft's default None or "all-linear") and dropout
    // documented. For images both are fixed constants, so either task declares the same five
    // names.
    if (text) {
        py::list targets;
        targets.append(py::none());
        targets.append("all-linear");
        out.append(categorical("target_modules", py::arg("choices") = targets,
                               py::arg("default_value") = defaults["target_modules"],
                               py::arg("meta") = vk::meta("Target modules for the LoRA layers.")));
        out.append(constant("dropout", defaults["dropout"],
                            py::arg("meta") = vk::meta("Dropout rate of the LoRA layers during training.")));
    } else {
        out.append(constant("target_modules", defaults["target_modules"]));
        out.append(constant("dropout", defaults["dropout"]));
    }
    out.append(categorical("variant", py::arg("choices") = vk::str_list({"lora", "pissa"}),
                           py::arg("default_value") = defaults["variant"],
                           py::arg("meta") = vk::meta("Variant of the LoRA adapter.")));
    return out;
}

py::object get_default_target_modules(py::object model) {
    // The causal check comes first, so a language model gets None, which leaves peft to choose its
    // layers, and no warning is logged.
    if (vk::truthy(bound("is_causal_lm")(model))) return py::none();
    // The denoisers get their attention projections by name; FLUX also gets its context and
    // feed-forward projections.
    if (py::isinstance(model, bound("UNet2DConditionModel"))) return vk::str_list({"to_k", "to_q", "to_v", "to_out.0"});
    if (py::isinstance(model, bound("SanaTransformer2DModel"))) return vk::str_list({"to_k", "to_q", "to_v"});
    if (py::isinstance(model, bound("FluxTransformer2DModel")))
        return vk::str_list({"attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj",
                             "attn.add_q_proj", "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2",
                             "ff_context.net.0.proj", "ff_context.net.2"});
    log("warning", py::str("Could not infer the target modules in the pipeline, falling back to peft-defined defaults "
                           "if peft recognizes the model architecture."));
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// Wrapping

py::object get_peft_model_with_seed(py::tuple args, py::object seed, py::dict kwargs) {
    // The seed is checked before peft is called, so an invalid seed fails with the model
    // untouched.
    check_seed(seed);
    py::object get_peft_model = bound("get_peft_model");
    // Without a seed, the initialisation draws from and advances the global generators as they
    // stand.
    if (seed.is_none()) return vk::call(get_peft_model, args, kwargs);
    // isolate_rng restores the generator states on exit, so seeding for this call leaves the
    // caller's random stream as it was.
    return finetuner_frame::isolated(bound("isolate_rng"), [&]() {
        bound("seed_everything")(seed, py::arg("verbose") = false);
        return vk::call(get_peft_model, args, kwargs);
    });
}

// The LoRA configuration from the view (keys read as the recoverer's view serves them: target modules, rank,
// ratio, rank again, dropout), checked before anything is wrapped.
py::object lora_config(const py::object &cls, const py::object &model, const py::object &view, bool pissa) {
    py::object target_modules = view["target_modules"];
    // Going through cls.attr lets a subclass's default table apply. The result may still be None,
    // which leaves the choice to peft.
    if (target_modules.is_none()) target_modules = cls.attr("get_default_target_modules")(model);
    py::object r = view["r"];
    // r must convert to an int of at least 1; it is passed on to peft as the view gave it.
    if (vk::arg_int(r, "r") < 1) throw py::value_error("The parameter `r` must be at least 1, got " + py::cast<std::string>(py::repr(r)) + ".");
    const py::object &builtins = VK_MODULE("builtins");
    // alpha is the ratio times the rank, truncated by int: r 8 with ratio 2.0 gives 16, r 4 with
    // 0.5 gives 2, and r 1 with 0.5 gives 0.
    py::object alpha = builtins.attr("int")(view["alpha_r_ratio"] * view["r"]);
    py::object dropout = builtins.attr("float")(view["dropout"]);
    const double rate = vk::arg_float(dropout, "dropout");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too; 0 and 1 themselves are allowed.
    if (!(rate >= 0.0 && rate <= 1.0))
        throw py::value_error("The parameter `dropout` must be between 0 and 1, got " + py::cast<std::string>(py::repr(dropout)) + ".");

    py::dict kwargs;
    kwargs["r"] = r;
    kwargs["lora_alpha"] = alpha;
    kwargs["lora_dropout"] = dropout;
    kwargs["target_modules"] = target_modules;
    // bias "none" means LoRA itself leaves every bias frozen.
    kwargs["bias"] = "none";
    // "pissa_niter_4" asks peft for PiSSA's fast randomised SVD with 4 iterations, which is why
    // the seed matters in pre_smash_hook.
    if (pissa) kwargs["init_lora_weights"] = "pissa_niter_4";
    return vk::call(bound("LoraConfig"), py::tuple(), kwargs);
}

// The layers peft would wrap in `model` under `config`: the configured names, peft's own choice for a known language
// model (None) or every linear layer ("all-linear").
std::vector<std::pair<py::object, py::object>> targeted_layers(const py::object &model, const py::object &lora) {
    // A shallow copy, so filling in target_modules below never changes the config that wrapping
    // later uses.
    py::object config = VK_IMPORT("copy", "copy")(lora);
    py::object targets = config.attr("target_modules");
    if (targets.is_none()) {
        // A model with no config, no model_type, or a type that peft's table does not list yields
        // no layers, which validate turns into an error.
        py::object model_config = vk::getattr_or(model, "config", py::none());
        py::object model_type = model_config.is_none() ? py::none() : vk::getattr_or(model_config, "model_type", py::none());
        py::object known = py::module_::import("peft.utils").attr("TRANSFORMERS_MODELS_TO_LORA_TARGET_MODULES_MAPPING");
        py::object found = model_type.is_none() ? py::none() : known.attr("get")(model_type);
        if (found.is_none()) return {};
        // A table entry that is a string stays a string, which peft treats as a pattern; a list
        // becomes a set of names.
        config.attr("target_modules") =
            py::isinstance<py::str>(found) ? found : py::object(VK_IMPORT("builtins", "set")(found));
    }
    // peft's private helper expands "all-linear" into the model's linear layers; other
    // configurations come back as they are.
    config = py::module_::import("peft.tuners.tuners_utils").attr("_maybe_include_all_linear_layers")(config, model);
    const py::object &matches = VK_IMPORT("peft.tuners.tuners_utils", "check_target_module_exists");
    std::vector<std::pair<py::object, py::object>> out;
    for (const py::object &pair : vk::items(model.attr("named_modules")())) {
        auto [name, module] = vk::unpack<2>(pair);
        // Every named module, the root included, is matched with peft's own name check.
        if (vk::truthy(matches(config, name))) out.emplace_back(name, module);
    }
    return out;
}

// The largest rank an adapter of `module` can have: the smaller side of its weight seen as a matrix (0: no weight).
long long layer_width(const py::object &module) {
    py::object weight = vk::getattr_or(module, "weight", py::none());
    // Without a tensor weight of at least two dimensions the width is 0, and validate's search
    // passes over such a layer.
    if (!py::isinstance(weight, VK_IMPORT("torch", "Tensor")) || vk::arg_int(weight.attr("ndim"), "ndim") < 2) return 0;
    const long long rows = vk::arg_int(py::tuple(weight.attr("shape"))[0], "shape");
    const long long total = vk::arg_int(weight.attr("numel")(), "numel()");
    // The weight is seen as rows × the rest. A (4096, 11008) weight gives min(4096, 11008) = 4096.
    // A convolution weight (64, 3, 3, 3) has 1728 elements, so it is 64 × 27 with width 27.
    return rows > 0 ? std::min(rows, total / rows) : 0;
}

void validate(py::object cls, py::object model, py::object smash_config) {
    require_module(model);
    py::object variant = smash_config["variant"];
    const bool pissa = equals(variant, "pissa");
    if (!pissa && !equals(variant, "lora"))
        throw py::value_error("Invalid LoRA variant: " + py::cast<std::string>(py::str(variant)));
    // Building the config checks r and dropout, so those errors come before the search for
    // targeted layers.
    py::object config = lora_config(cls, model, smash_config, pissa);
    std::vector<std::pair<py::object, py::object>> layers = targeted_layers(model, config);
    if (layers.empty())
        throw py::value_error("No layer of the " + vk::type_name(model) + " matches the LoRA target modules " +
                              py::cast<std::string>(py::repr(config.attr("target_modules"))) +
                              ": name the layers to adapt in `target_modules`.");
    const long long r = vk::arg_int(smash_config["r"], "r");
    const std::pair<py::object, py::object> *narrowest = nullptr;
    long long width = 0;
    // The narrowest layer is the one with the smallest positive width; among equal widths, the
    // strict comparison keeps the first in named_modules order.
    for (const auto &layer : layers) {
        const long long w = layer_width(layer.second);
        if (w > 0 && (!narrowest || w < width)) {
            narrowest = &layer;
            width = w;
        }
    }
    // Nothing to report when no targeted layer has a matrix weight or r fits. For example, r 8
    // against a narrowest width of 16 returns here, while r 32 continues.
    if (!narrowest || r <= width) return;
    const std::string where = "`r` is " + std::to_string(r) + ", but the targeted layer `" +
                              py::cast<std::string>(py::str(narrowest->first)) + "` (weight of shape " +
                              py::cast<std::string>(py::str(VK_IMPORT("builtins", "tuple")(narrowest->second.attr("weight").attr("shape")))) +
                              ") has only " + std::to_string(width) + " singular components";
    // A rank above the width is an error only for PiSSA; plain LoRA continues after a warning.
    if (pissa)
        throw py::value_error("PiSSA builds each adapter from the r principal components of a targeted weight: " +
                              where + ". Set " + finetuner_frame::config_key(smash_config, "r") + " to " +
                              std::to_string(width) + " or less.");
    log("warning", py::str("LoRA " + where + ": its adapter cannot use the rank beyond " + std::to_string(width) +
                           " (a smaller `r` trains the same updates with fewer parameters)."));
}

py::object adapter_folder(const py::object &view) {
    // cache_dir is read as an attribute of the view, not as one of its keys.
    return bound("Path")(view.attr("cache_dir")).attr("__truediv__")(kAdapterFolder);
}

py::tuple activate(py::object cls, py::object model, py::object smash_config, py::object seed) {
    require_module(model);
    check_seed(seed);
    // The parameters trainable now, e.g. biases an earlier adapter activated, are remembered
    // before wrapping so they can be switched on again at the end.
    std::vector<py::object> active;
    for (const py::object &param : vk::items(model.attr("parameters")()))
        if (vk::truthy(param.attr("requires_grad"))) active.push_back(param);
    // The device is taken from the unwrapped model, and both the loaded adapter and the whole
    // wrapper are placed on it.
    py::object device = bound("get_device")(model);

    vk::Transaction undo;
    py::object wrapped;
    py::object variant = smash_config["variant"];
    if (equals(variant, "lora")) {
        py::object config = lora_config(cls, model, smash_config, false);
        // The model's state is kept only after the config is built, so a config error raises
        // before any snapshot. From here, a failure before commit puts the layers, flags and
        // weights back.
        vk::keep_model_state(undo, {model});
        wrapped = bound("_get_peft_model_with_seed")(model, config, py::arg("seed") = seed);
    } else if (equals(smash_config["variant"], "pissa")) {
        py::object folder = adapter_folder(smash_config);
        // All three must exist, the folder and the two files save_pretrained writes, so a folder
        // left half-written counts as missing.
        const bool complete = vk::truthy(folder.attr("is_dir")()) &&
                              vk::truthy(folder.attr("__truediv__")("adapter_config.json").attr("is_file")()) &&
                              vk::truthy(folder.attr("__truediv__")("adapter_model.safetensors").attr("is_file")());
        if (!complete) {
            const std::string message =
                "No PiSSA adapter in " + py::cast<std::string>(py::str(folder)) +
                ": the PiSSA pre-smash step (pre_smash_hook, which smash runs before compressing the model) must run "
                "first with the same cache_dir.";
            // Set through the C API so that the Python caller receives a FileNotFoundError, a
            // subclass of OSError.
            PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
            throw py::error_already_set();
        }
        vk::keep_model_state(undo, {model});
        // is_trainable=True loads the adapter layers as trainable rather than for inference only.
        wrapped = bound("PeftModel").attr("from_pretrained")(model, folder, py::arg("is_trainable") = true,
                                                            py::arg("torch_device") = device);
    } else {
        throw py::value_error("Invalid LoRA variant: " + py::cast<std::string>(py::str(variant)));
    }
    wrapped.attr("to")(py::arg("device") = device);

    long long count = 0;
    for (const py::object &pair : vk::items(wrapped.attr("named_parameters")())) {
        auto [name, param] = vk::unpack<2>(pair);
        // Only parameters whose name contains "lora" and that require gradients are counted. The
        // earlier flags are put back only after counting, so those parameters are not in this
        // count, and the third value is always 0.
        if (vk::contains(name, py::str("lora")) && vk::truthy(param.attr("requires_grad")))
            count += vk::arg_int(param.attr("numel")(), "numel()");
    }
    // Wrapping left only the adapter layers trainable: what earlier adapters activated is trainable again.
    for (const py::object &param : active) param.attr("requires_grad_")(true);
    // Committing keeps the wrapped model; any exception before this line rolls the model back.
    undo.commit();
    return py::make_tuple(wrapped, count, 0);
}

// The bytes of the files under `path` (links not followed); 0 when nothing is there.
double tree_bytes(const py::object &path) {
    const py::object &os = VK_MODULE("os");
    double total = 0;
    // os.walk does not follow links to folders and lstat measures a link itself, so sizes outside
    // the tree are never added. A missing path yields no steps and 0.
    for (const py::object &step : vk::items(os.attr("walk")(path))) {
        auto [root, folders, files] = vk::unpack<3>(step);
        for (const py::object &name : vk::items(files)) {
            py::object status = os.attr("lstat")(os.attr("path").attr("join")(root, name));
            total += static_cast<double>(vk::arg_int(status.attr("st_size"), "st_size"));
        }
    }
    return total;
}

// What a write of the PiSSA save that found no room is named with (`vk::raise_out_of_room`): the adapter folder and
// the room the save takes there, the undo's copy of the adapter it replaces and the new adapter's weights.
std::pair<std::string, std::string> adapter_without_room(const py::object &wrapped, const py::object &folder) {
    double kept = 0, adapter = 0;
    try {
        kept = tree_bytes(folder);
        // The new adapter's size is the sum of nbytes over the tensors in peft's adapter state
        // dict for the wrapper.
        py::dict weights = VK_IMPORT("peft.utils", "get_peft_model_state_dict")(wrapped);
        for (auto item : weights)
            adapter += static_cast<double>(vk::arg_int(item.second.attr("nbytes"), "nbytes"));
    } catch (py::error_already_set &failed) {
        // Only Exception subclasses are absorbed; KeyboardInterrupt and other base exceptions
        // propagate.
        if (!failed.matches(PyExc_Exception)) throw;  // not told: the folder alone is named
        // Both are zeroed together so a partial sum is never reported; the message then names the
        // folder alone.
        kept = adapter = 0;
    }
    std::string what = "PiSSA's pre-smash step writes the adapter into " + vk::text(folder) + " under cache_dir";
    // Example: a kept 40 MB adapter and 42 MB of new weights report their sum, 82 MB, and list
    // both parts. With nothing kept, only the new adapter is listed.
    if (adapter > 0)
        what += ", which takes about " + vk::size_text(kept + adapter) + " there (" +
                (kept > 0 ? "the undo's copy of the adapter there, " + vk::size_text(kept) +
                                ", kept until the smash ends, and " : std::string()) +
                "the new adapter, " + vk::size_text(adapter) + ")";
    // The second text, added when the folder exists, says the earlier adapter is untouched,
    // because the folder is replaced only after the write completes.
    return {what, vk::truthy(folder.attr("exists")()) ? " The adapter there stays as it was." : ""};
}

// Writes the adapter into `folder` through a sibling folder that replaces it only once complete. The adapter it
// replaces is moved aside and removed on every way out; a Ctrl-C meanwhile is raised once it is gone.
void save_adapter(const py::object &wrapped, const py::object &folder, vk::Transaction &undo) {
    const py::object &shutil = VK_MODULE("shutil");
    py::object parent = folder.attr("parent");
    py::object staging;
    // A write that finds no room (the undo's copy, the new adapter) names the folder and the room the save takes.
    vk::naming_room([&] {
        vk::keep_path(folder);  // a failed smash puts back the adapter an earlier one saved there
        parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        // mkdtemp makes a uniquely named, dot-prefixed folder beside the target, on the same file
        // system, so the final rename moves it without copying.
        staging = bound("Path")(VK_IMPORT("tempfile", "mkdtemp")(py::arg("prefix") = ".pissa_weights-",
                                                                 py::arg("dir") = parent));
        // Registered before writing, so a failed write or a later rollback removes the staging
        // folder. ignore_errors covers the case where it has already been renamed into place.
        undo.on_rollback([shutil, staging] { shutil.attr("rmtree")(staging, py::arg("ignore_errors") = true); });
        // safe_serialization writes adapter_model.safetensors, the file activate checks for;
        // embedding layers are left out of the save.
        wrapped.attr("save_pretrained")(staging, py::arg("safe_serialization") = true,
                                        py::arg("save_embedding_layers") = false);
        return py::none();
    }, [&] { return adapter_without_room(wrapped, folder); });
    vk::with_context(bound("InterruptGuard")(py::arg("defer") = true), [&](py::object) {
        vk::Transaction aside;  // never committed: the adapter moved aside goes (the undo keeps its own copy)
        if (vk::truthy(folder.attr("exists")())) {
            // The old adapter is renamed to the staging name plus "-old" beside it, then the
            // complete staging folder takes the adapter's name. Between the two renames the folder
            // is briefly absent.
            py::object retired = parent.attr("__truediv__")(py::object(staging.attr("name")) + py::str("-old"));
            folder.attr("rename")(retired);
            // The rollback registered here runs when `aside` is destroyed at the end of the block,
            // whether or not the second rename succeeds.
            aside.on_rollback([shutil, retired] { shutil.attr("rmtree")(retired, py::arg("ignore_errors") = true); });
        }
        staging.attr("rename")(folder);
        return py::none();
    });
    vk::note_scratch(parent, folder, true);  // in a configuration's own temporary folder, it goes with that folder
}

void pre_smash_hook(py::object cls, py::object model, py::object smash_config, py::object seed) {
    // The seed is checked for either variant, so an invalid seed fails even when plain LoRA makes
    // the hook do nothing.
    check_seed(seed);
    if (!equals(smash_config["variant"], "pissa")) return;
    require_module(model);
    // Validation through cls runs before any weight changes, so a PiSSA rank above the narrowest
    // targeted width raises with the model untouched.
    cls.attr("validate")(model, smash_config);
    log("info", py::str("Performing pre-smash setup for PiSSA adapter."));
    py::object config = lora_config(cls, model, smash_config, true);
    py::object folder = adapter_folder(smash_config);

    // The decomposition writes the residual into the base weights; until the adapter is saved, a failure puts the
    // original weights back. Inside a smash, the smash's undo keeps them until the smash succeeds.
    vk::Transaction undo;
    vk::keep_model_state(undo, {model});
    // The wrap is seeded, so the randomised decomposition gives the same adapter for the same
    // seed.
    py::object wrapped = bound("_get_peft_model_with_seed")(model, config, py::arg("seed") = seed);
    // Marking the saved config with init_lora_weights True makes the later load in activate create
    // plain adapter layers before loading the stored weights. Without it, the load would decompose
    // the compressed weights again.
    wrapped.attr("peft_config")["default"].attr("init_lora_weights") = true;
    log("info", py::str("Saving PiSSA weights to ") + py::str(folder));
    save_adapter(wrapped, folder, undo);
    // unload removes the adapter layers without merging them, so the model keeps only the residual
    // weights and goes on to compression that way.
    wrapped.attr("unload")();
    // From here the residual weights stay in the model; the saved adapter supplies the principal
    // part again at activate.
    undo.commit();
}

}  // namespace

// Every name the operations reach through bound() is bound here at import, so a missing library
// fails the import rather than a later call.
PYBIND11_MODULE(lora, m) {
    m.doc() = "LoRA adapter of REVO recovery.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "pathlib", {"Path"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter"});
    vk::bind_names(m, "diffusers", {"FluxTransformer2DModel", "SanaTransformer2DModel", "UNet2DConditionModel"});
    vk::bind_names(m, "peft", {"LoraConfig", "PeftModel", "get_peft_model"});
    vk::bind_names(m, "pytorch_lightning", {"seed_everything"});
    vk::bind_names(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_causal_lm"});
    vk::bind_names(m, "velka.engine.utils", {"get_device"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.adapters", {"VelkaAdapter"});
    vk::bind_names(m, "velka_pro._toolkit", {"InterruptGuard"});

    // Exposed in the module so that activate and pre_smash_hook call it through bound(), picking
    // up any rebinding of the name.
    vk::def_function(m, "_get_peft_model_with_seed", "(*args, seed: int | None = None, **kwargs) -> Any",
                     &get_peft_model_with_seed,
                     "Wrap a model with peft's `get_peft_model`, seeding the adapter initialisation.\n\n"
                     "With a seed, every global random generator is seeded with it for the call and put back to its "
                     "earlier state afterwards.\n\n"
                     "Parameters\n----------\n*args, **kwargs\n    The arguments of `get_peft_model`.\n"
                     "seed : int | None\n    The seed, from 0 to 2**32 - 1; None draws from the global generators "
                     "as they are.\n\n"
                     "Returns\n-------\nPeftModel\n    What `get_peft_model` returns.");

    // get_default_target_modules is a static method, but lora_config reaches it through cls, so a
    // subclass can replace it.
    vk::ClassBuilder(m, "LoraAdapter", m.attr("VelkaAdapter"), "Adapter for LoRA finetuning.")
        .attr("adapter_prefix", py::str("lora"))
        .def_classmethod("get_hyperparameters", "(cls, task_name: str, **override_defaults) -> list",
                         &get_hyperparameters,
                         "Declare the adapter's hyperparameters for a task.\n\n"
                         "Parameters\n----------\ntask_name : str\n    \"text_to_text\" (defaults r 8, alpha_r_ratio "
                         "2.0, target_modules None, dropout 0.05, variant \"lora\") or \"text_to_image\" (r 4, "
                         "alpha_r_ratio 1.0, target_modules None, dropout 0.0, variant \"lora\").\n"
                         "**override_defaults\n    Defaults to use in place of these.\n\n"
                         "Returns\n-------\nlist\n    The five declarations r, alpha_r_ratio, target_modules, dropout "
                         "and variant, new on every call.")
        .def_classmethod("activate",
                         "(cls, model: torch.nn.Module, smash_config: SmashConfigPrefixWrapper, seed: int | None = None) "
                         "-> tuple[torch.nn.Module, int, int]",
                         &activate,
                         "Attach LoRA layers to the model and make them trainable.\n\n"
                         "\"lora\" wraps the targeted layers with seeded new adapter layers; \"pissa\" loads the "
                         "adapter that `pre_smash_hook` stored under the cache directory. Parameters that were "
                         "trainable before stay trainable.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model or denoiser.\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The adapter's view (keys variant, target_modules, "
                         "r, alpha_r_ratio, dropout).\nseed : int | None\n    Seed of the adapter initialisation.\n\n"
                         "Returns\n-------\ntuple[torch.nn.Module, int, int]\n    The peft wrapper around the model, the "
                         "number of trainable LoRA parameter elements, and 0.")
        .def_classmethod("validate", "(cls, model: torch.nn.Module, smash_config: SmashConfigPrefixWrapper) -> None",
                         &validate,
                         "Refuse settings that wrapping would fail on, before anything changes.\n\n"
                         "The variant must be \"lora\" or \"pissa\", `r` at least 1 and `dropout` between 0 and 1; "
                         "some layer of the model must match the target modules (as peft chooses them). PiSSA's "
                         "rank may not exceed the smaller side of any targeted weight (its principal components); a "
                         "plain LoRA rank above it is only warned about.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model or denoiser, as the user "
                         "gave it.\nsmash_config : SmashConfigPrefixWrapper\n    The adapter's view.\n\n"
                         "Returns\n-------\nNone\n\nRaises\n------\nValueError\n    Naming what to change.")
        .def_classmethod("pre_smash_hook",
                         "(cls, model: torch.nn.Module, smash_config: SmashConfigPrefixWrapper, seed: int | None = None) "
                         "-> None",
                         &pre_smash_hook,
                         "Prepare the PiSSA adapter on the uncompressed weights (nothing for \"lora\").\n\n"
                         "Initialises the adapter from the principal singular components of the targeted weights, "
                         "leaves the residual in the base weights, saves the adapter as safetensors into "
                         "\"pissa_weights\" under the cache directory and removes the adapter layers again.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The model or denoiser, not yet "
                         "compressed.\nsmash_config : SmashConfigPrefixWrapper\n    The adapter's view.\n"
                         "seed : int | None\n    Seed of the randomised decomposition.\n\n"
                         "Returns\n-------\nNone\n\nRaises\n------\nOSError\n    When a write of the save "
                         "finds no room (its errno), naming the folder and the room the save takes there.")
        .def_staticmethod("get_default_target_modules", "(model: Any) -> list[str] | None",
                          &get_default_target_modules,
                          "Name the layers that receive LoRA layers in a known denoiser.\n\n"
                          "Parameters\n----------\nmodel : Any\n    The model or denoiser.\n\n"
                          "Returns\n-------\nlist[str] | None\n    The module names for a UNet, Sana or FLUX denoiser; "
                          "None for a causal language model and (with a warning) for anything else, leaving the "
                          "choice to peft.")
        .finish();
}
