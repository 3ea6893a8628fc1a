// TextToImageDistiller and DistillerTL: the distillation engine of recovery. The distiller trains a pipeline's
// trainable parameters so that its denoiser reproduces, call by call, the outputs of a teacher recorded by the
// distillation data module, under Lightning's Trainer with DistillerTL (a LightningModule with manual
// optimisation) as the training module.
//
// A distillation pass runs the whole pipeline once from a caption's recorded seed with the denoiser's `forward`
// replaced: at every call the student receives the teacher's recorded input, its output is compared with the
// teacher's recorded output and back-propagated at once (so at most one call's graph is alive), and the pipeline
// receives the teacher's recorded output, so the run follows the teacher's trajectory.
//
// The operations read the names the module binds at import from the module when they run, as a Python module's
// functions read their globals.
#include "finetuner_frame.hpp"
#include "velka_algorithm.hpp"

#include <string>
#include <utility>

namespace {

// The same name qualifies the replacement forward built in `forward`.
constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.caption_teacher";

// helper reads the diffusers `utils` module bound at import, then the named function on it, both
// at call time.
VK_MODULE_GLOBALS(kModule)
py::object helper(const char *name) { return bound("utils").attr(name); }

using vk::text;

// This uses Python's `==`, so a torch dtype or a trainer's precision compares as it would in
// Python. For example, torch.float16 equals torch.half.
bool equals(py::handle a, py::handle b) { return vk::compare(a, b, Py_EQ); }

void log_warning(const std::string &message) { bound("velka_logger").attr("warning")(message); }

// An AssertionError that also stands under `python -O`.
[[noreturn]] void raise_assertion(const std::string &message) {
    // The error is raised explicitly rather than through an `assert` statement, so running with
    // `-O` does not remove it. error_already_set carries the AssertionError set here to the caller
    // unchanged.
    PyErr_SetString(PyExc_AssertionError, message.c_str());
    throw py::error_already_set();
}

// warmup 100 with decay 0.5 gives true, so it is refused. Warmup 100 with decay 1.0 gives false.
// Warmup 0 with decay 0.5 gives false, and the decay then runs per epoch.
bool warmup_and_decay(long long warmup_steps, double lr_decay) { return warmup_steps > 0 && lr_decay < 1.0; }

// The refusal of a warmup under a decaying learning rate, wherever it is refused: the fixed sentence, then the values
// and what to set (`decay_key`, `warmup_key`: the names the caller knows the two settings by).
std::string warmup_and_decay_message(const py::object &warmup, const py::object &decay, const std::string &decay_key,
                                     const std::string &warmup_key) {
    // `validate` passes the keys under which the user's configuration knows the settings. `init`
    // and `configure_optimizers` pass the bare names.
    return "Warmup steps and lr_decay cannot both be set for now. `warmup_steps` is " + text(warmup) +
           " and `lr_decay` " + text(decay) + " (it defaults to 0.5). Set " + decay_key +
           " to 1.0 to warm up, or " + warmup_key + " to 0 to decay the learning rate every epoch.";
}

// The pipeline's progress-bar settings, to be handed back after the training steps switched the bar off.
py::dict progress_bar_state(const py::object &pipeline) {
    py::object config = vk::getattr_or_null(pipeline, "_progress_bar_config");
    // The settings are copied into a new dict, so later changes to the pipeline's config leave the
    // saved state alone. A pipeline with no config gives an empty dict, and restoring it then
    // changes nothing.
    return config ? py::dict(VK_IMPORT("builtins", "dict")(config)) : py::dict();
}

// ---------------------------------------------------------------------------------------------------------------
// TextToImageDistiller

py::list get_hyperparameters(py::object, py::dict override_defaults) {
    // The frame's defaults come first and the distiller's two are added. `update` with the
    // caller's overrides runs last, so the caller's values win, lr_decay and warmup_steps
    // included.
    py::dict defaults = finetuner_frame::engine_defaults();
    defaults["lr_decay"] = 0.5;
    defaults["warmup_steps"] = 0;
    defaults.attr("update")(override_defaults);
    py::list out = finetuner_frame::engine_hyperparameters(
        bound, defaults,
        {"Number of steps from each diffusion process to use for distillation.",
         "Number of captions processed to estimate each gradient step.", "distillation"});
    // split_defaults returns a pair, and only its second element, which holds the numeric
    // defaults, is used.
    py::object numeric = vk::unpack<2>(bound("split_defaults")(defaults))[1];
    py::object integer = bound("UniformIntegerHyperparameter"), real = bound("UniformFloatHyperparameter");
    // An lr_decay of 1.0 means no decay, because configure_optimizers schedules ExponentialLR only
    // when the decay is below 1.0.
    out.append(real("lr_decay", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                    py::arg("default_value") = numeric["lr_decay"],
                    py::arg("meta") = vk::meta("Learning rate decay, applied at each epoch.")));
    out.append(integer("warmup_steps", py::arg("lower") = 0, py::arg("upper") = 16384,
                       py::arg("default_value") = numeric["warmup_steps"],
                       py::arg("meta") = vk::meta("Number of warmup steps for the learning rate scheduler.")));
    return out;
}

// Lightning's `devices` for the pipeline's device: that device alone (never every visible accelerator).
py::object trainer_devices(const py::object &device, const py::object &accelerator) {
    // An "auto" accelerator leaves the device choice to Lightning. Otherwise the pipeline's device
    // becomes a torch.device, and the frame turns it into that one device.
    if (vk::is_text(accelerator, "auto")) return py::str("auto");
    return finetuner_frame::trainer_devices(bound("torch").attr("device")(device));
}

// Refuses, before anything changes, what a distillation would fail on: a pipeline without a denoiser, data that is
// not a recording or whose training or validation split is empty, and settings that train nothing (also a warm-up
// whose first step, at learning rate 0, would be the only one) or contradict each other.
void validate(py::object, py::object pipeline, py::object smash_config) {
    // This check comes first because the data module is what every later check reads its splits
    // from.
    py::object data = smash_config.attr("data");
    if (!py::isinstance(data, bound("DiffusionDistillationDataModule")))
        throw py::value_error("DiffusionDistillation data module is required for distillation, but got " + text(data) +
                              ". Record the teacher with `DiffusionDistillationDataModule(teacher, caption_data, "
                              "save_path=...)` and add it with `add_data(...)`.");
    // get_denoiser_attr returns a sequence whose first element is the denoiser. The same test runs
    // again in DistillerTL's initialiser.
    py::object denoiser = helper("get_denoiser_attr")(pipeline)[py::int_(0)];
    if (denoiser.is_none() || !py::isinstance(denoiser, VK_IMPORT("torch.nn", "Module")))
        throw py::value_error("Could not find the denoiser in the pipeline.");
    finetuner_frame::require_training(smash_config);
    // A zero window would also make `pymod(index, window)` in training_step divide by zero.
    const long long accumulation =
        vk::arg_int(smash_config[py::str("gradient_accumulation_steps")], "gradient_accumulation_steps");
    if (accumulation < 1)
        throw py::value_error("The parameter `gradient_accumulation_steps` must be at least 1, got " +
                              std::to_string(accumulation) + ".");
    py::object warmup = smash_config[py::str("warmup_steps")], decay = smash_config[py::str("lr_decay")];
    // arg_int and arg_float refuse values of the wrong type before the pair itself is judged.
    if (warmup_and_decay(vk::arg_int(warmup, "warmup_steps"), vk::arg_float(decay, "lr_decay")))
        throw py::value_error(warmup_and_decay_message(warmup, decay,
                                                       finetuner_frame::config_key(smash_config, "lr_decay"),
                                                       finetuner_frame::config_key(smash_config, "warmup_steps")));
    const char *needed = "distillation trains on the recorded training captions and selects the kept checkpoint by "
                         "its loss on the recorded validation captions: record the teacher over captions in both "
                         "splits";
    // A missing split arrives as None, and require_items refuses it with the `needed` text, just
    // as it refuses an empty split.
    py::object train = vk::getattr_or(data, "train_dataset", py::none());
    finetuner_frame::require_items(train, "training", needed);
    finetuner_frame::require_items(vk::getattr_or(data, "val_dataset", py::none()), "validation", needed);
    // One caption per batch, a step every `gradient_accumulation_steps` batches and at an epoch's last one.
    const long long captions = static_cast<long long>(vk::length(train));
    py::object epochs = smash_config[py::str("num_epochs")];
    auto key = [&](const char *name) { return finetuner_frame::config_key(smash_config, name); };
    // training_step steps the optimiser when `index % accumulation == accumulation - 1` or at the
    // epoch's last batch. With 10 captions, accumulation 4 and one epoch, it steps after batches
    // 4, 8 and 10, which is three steps.
    finetuner_frame::require_learning_step(
        finetuner_frame::optimiser_steps(captions, 1, accumulation, vk::arg_float(epochs, "num_epochs")),
        vk::arg_int(warmup, "warmup_steps"),
        std::to_string(captions) + (captions == 1 ? " recorded training caption" : " recorded training captions") +
            ", one per batch, " + key("gradient_accumulation_steps") + " " + std::to_string(accumulation) + ", " +
            key("num_epochs") + " " + text(epochs),
        "more recorded training captions than " + key("gradient_accumulation_steps") + ", a smaller " +
            key("gradient_accumulation_steps") + ", a larger " + key("num_epochs") + ", or " + key("warmup_steps") +
            " 0 (no warm-up)");
}

py::object finetune(py::object cls, py::object pipeline, py::object smash_config, long long seed,
                    py::str recoverer) {
    // The frame's start runs before anything is read. The seed value and recoverer name it returns
    // feed the generator below and the run folder.
    const auto [seed_value, recoverer_name] = finetuner_frame::start(cls, pipeline, smash_config, seed, recoverer);
    const py::object torch = bound("torch");
    py::object data = smash_config.attr("data");

    py::object dtype = bound("get_dtype")(pipeline);
    py::object device = bound("get_device")(pipeline);
    // Only a missing `lora_r` defaults to 0. Any other failure while reading it propagates.
    py::object lora_r;
    try {
        lora_r = smash_config[py::str("lora_r")];
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        lora_r = py::int_(0);
    }

    py::object generator = torch.attr("Generator")();
    generator.attr("manual_seed")(seed_value);
    // fit_seed is drawn before the training loader receives the generator. The Lightning seed and
    // the loader's random draws therefore both follow from `seed`, and reordering these lines
    // changes both.
    py::object fit_seed = vk::draw_seed(generator);

    py::object train_loader = smash_config.attr("train_dataloader")(py::arg("generator") = generator);
    py::object val_loader = smash_config.attr("val_dataloader")();

    // The arguments are positional in the order of DistillerTL's initialiser.
    // `training_batch_size` becomes `batch_size`, which training_step uses as the number of
    // denoiser calls trained per caption, not a number of captions.
    py::object training_module = bound("DistillerTL")(
        pipeline, smash_config[py::str("training_batch_size")], smash_config[py::str("gradient_accumulation_steps")],
        smash_config[py::str("optimizer")], smash_config[py::str("learning_rate")], smash_config[py::str("lr_decay")],
        smash_config[py::str("warmup_steps")], smash_config[py::str("weight_decay")], lora_r, recoverer,
        smash_config[py::str("use_cpu_offloading")],
        py::arg("pipeline_kwargs") = smash_config.attr("data").attr("pipeline_kwargs"));

    // The run checkpoints into a folder of its own; its best checkpoint goes into "recovery" (which earlier
    // recoveries may share) when it ends, also after an error or an interrupt.
    vk::Transaction run_undo;
    // run_undo is committed only after run.finish has succeeded.
    vk::RunFolder run = finetuner_frame::recovery_run(run_undo, smash_config.attr("cache_dir"), recoverer_name);
    py::object folder = run.path();

    py::list callbacks;
    // patience 3 stops after three validations without a lower loss, and check_finite stops at a
    // NaN or infinite validation loss.
    callbacks.append(bound("EarlyStopping")(py::arg("monitor") = "validation_loss", py::arg("patience") = 3,
                                            py::arg("mode") = "min", py::arg("check_finite") = true));
    // save_top_k 1 keeps only the best checkpoint in the run folder. Lightning fills in the
    // template, so epoch 3 with loss 0.01234 becomes "model-epoch=03-validation_loss=0.0123".
    callbacks.append(bound("ModelCheckpoint")(py::arg("monitor") = "validation_loss", py::arg("save_top_k") = 1,
                                              py::arg("mode") = "min", py::arg("every_n_epochs") = 1,
                                              py::arg("dirpath") = folder,
                                              py::arg("filename") = "model-{epoch:02d}-{validation_loss:.4f}"));

    py::object every = smash_config[py::str("validate_every_n_epoch")];
    const double every_value = vk::arg_float(every, "validate_every_n_epoch");
    py::object check_val_every_n_epoch = py::int_(1), val_check_interval = py::none();
    // A value of 1 or more counts epochs between validations, and `int` truncates it, so 2.7
    // validates every 2 epochs. A value below 1 is a fraction of an epoch, so 0.5 validates twice
    // per epoch.
    if (every_value >= 1.0)
        check_val_every_n_epoch = VK_IMPORT("builtins", "int")(every);
    else
        val_check_interval = every;

    const char *precision = "32";
    // The "-true" precisions keep the weights in the pipeline's half dtype throughout, instead of
    // using mixed precision over float32 weights.
    if (equals(dtype, torch.attr("float16")))
        precision = "16-true";
    else if (equals(dtype, torch.attr("bfloat16")))
        precision = "bf16-true";

    py::object accelerator = bound("get_device_type")(pipeline);
    // A device type of "accelerator" is handed to Lightning as "auto".
    if (vk::is_text(accelerator, "accelerator")) accelerator = py::str("auto");

    py::object trainer = bound("pl").attr("Trainer")(
        py::arg("callbacks") = callbacks, py::arg("max_epochs") = smash_config[py::str("num_epochs")],
        py::arg("inference_mode") = false, py::arg("precision") = precision,
        py::arg("log_every_n_steps") = smash_config[py::str("gradient_accumulation_steps")],
        py::arg("check_val_every_n_epoch") = check_val_every_n_epoch, py::arg("val_check_interval") = val_check_interval,
        py::arg("logger") = false, py::arg("num_sanity_val_steps") = 0, py::arg("accelerator") = accelerator,
        py::arg("devices") = trainer_devices(device, accelerator));

    // The training steps switch the pipeline's progress bar off, and Lightning keeps modules in the mode they come
    // in (a pipeline's denoiser comes in evaluation mode): the bar settings and the mode go back on every way out,
    // and the denoiser trains in training mode.
    py::object denoiser = training_module.attr("denoiser");
    // The denoiser's mode is read before anything changes it, so it can be put back.
    const bool was_training = vk::truthy(denoiser.attr("training"));
    py::dict bar_state = progress_bar_state(pipeline);
    finetuner_frame::isolated(bound("isolate_rng"), [&]() {
        vk::Transaction restore;  // never committed: everything goes back on every way out
        // This is registered before the first run, so the bar settings come back even if the
        // opening validation fails.
        restore.on_rollback([pipeline, bar_state] { pipeline.attr("set_progress_bar_config")(**bar_state); });
        // Seeding happens inside isolate_rng, so the global random states it sets are restored
        // when the block ends.
        bound("pl").attr("seed_everything")(fit_seed);
        // This validation run comes before fitting and happens while the denoiser is still in the
        // mode it came in. global_step is still 0, so its loss is logged as "before distillation".
        finetuner_frame::run_trainer(trainer, [&] {
            return trainer.attr("validate")(training_module, py::arg("dataloaders") = val_loader,
                                            py::arg("verbose") = false);
        });
        // The mode rollback is registered just before the switch it undoes.
        restore.on_rollback([denoiser, was_training] { denoiser.attr("train")(was_training); });
        // Assigning the denoiser in the initialiser made it a submodule, so `train()` reaches it.
        training_module.attr("train")();
        finetuner_frame::run_trainer(trainer, [&] {
            return trainer.attr("fit")(training_module, py::arg("train_dataloaders") = train_loader,
                                       py::arg("val_dataloaders") = val_loader);
        });
        return py::none();
    });
    // The best checkpoint is moved first, and only then is the undo committed.
    run.finish();
    run_undo.commit();
    // The pipeline is placed back on the device read before training.
    return pipeline.attr("to")(device);
}

// ---------------------------------------------------------------------------------------------------------------
// DistillerTL: construction and the distillation pass

// Short names: accumulation = gradient_accumulation_steps, lr = learning_rate, decay = lr_decay, warmup =
// warmup_steps, wd = weight_decay.
void init(py::object self, py::object pipeline, long long batch_size, long long accumulation,
          py::object optimizer_name, double lr, double decay, long long warmup, double wd, long long lora_r,
          py::object recoverer, py::object use_cpu_offloading, py::object pipeline_kwargs) {
    // The declared default is one shared object: each module gets a fresh dict instead.
    if (pipeline_kwargs.is(bound("_NO_PIPELINE_KWARGS"))) pipeline_kwargs = py::dict();
    // Any pipeline_kwargs that is not a dict is refused. The two checks that follow repeat
    // `validate`'s, because DistillerTL can also be built on its own.
    vk::arg_dict(pipeline_kwargs, "pipeline_kwargs");
    if (accumulation < 1)
        throw py::value_error("The parameter `gradient_accumulation_steps` must be at least 1, got " +
                              std::to_string(accumulation) + ".");
    // Refused here, before the validation run that precedes fitting.
    if (warmup_and_decay(warmup, decay))
        throw py::value_error(warmup_and_decay_message(py::int_(warmup), py::float_(decay), "lr_decay", "warmup_steps"));

    // nn.Module's initialiser has to run before any attribute is assigned, because module
    // attribute assignment needs the internal tables it creates.
    vk::super(self).attr("__init__")();
    self.attr("pipeline") = pipeline;
    // The function returned here puts a recorded latent into a denoiser call's arguments at each
    // call of a pass.
    self.attr("latent_replacement_fn") = bound("get_latent_replacement_fn")(pipeline);
    self.attr("batch_size") = batch_size;
    self.attr("gradient_accumulation_steps") = accumulation;
    self.attr("optimizer_name") = optimizer_name;
    self.attr("learning_rate") = py::float_(lr);
    self.attr("lr_decay") = py::float_(decay);
    self.attr("warmup_steps") = warmup;
    self.attr("weight_decay") = py::float_(wd);
    self.attr("lora_r") = lora_r;
    self.attr("recoverer") = recoverer;
    self.attr("use_cpu_offloading") = use_cpu_offloading;
    self.attr("pipeline_kwargs") = pipeline_kwargs;
    // Leaving the pipeline out keeps the whole pipeline out of the saved hyperparameters and
    // checkpoints.
    self.attr("save_hyperparameters")(py::arg("ignore") = vk::str_list({"pipeline"}));

    py::object denoiser = helper("get_denoiser_attr")(pipeline)[py::int_(0)];
    if (denoiser.is_none() || !py::isinstance(denoiser, VK_IMPORT("torch.nn", "Module")))
        throw py::value_error("Could not find the denoiser in the pipeline.");
    self.attr("denoiser") = denoiser;
    // This index counts the denoiser calls made in the current pass. forward resets it, and each
    // call advances it.
    self.attr("num_previous_steps") = 0;

    // No trainer is attached yet, so Lightning's `log` would drop the count: it goes to the framework's log.
    py::object count = py::int_(0);
    // The count sums the elements of parameters whose requires_grad is already set. It therefore
    // reflects what the adapters activated before the module was built.
    for (auto parameter : self.attr("parameters")())
        if (vk::truthy(parameter.attr("requires_grad"))) count = count + parameter.attr("numel")();
    bound("velka_logger").attr("info")(text(recoverer) + " - trainable parameters: " + text(count));

    self.attr("val_losses") = py::list();
    self.attr("train_losses") = py::list();
    // With automatic optimisation off, Lightning calls neither backward nor the optimiser, and
    // training_step does both itself.
    self.attr("automatic_optimization") = false;
}

// forward swaps the denoiser's forward, runs the pipeline once, and collects one output and loss
// per active call. The pass dict is the state that forward and each call of distillation_call
// share.
py::tuple forward(py::object self, py::object caption, py::object latent_inputs, py::object latent_targets,
                  long long seed, py::object active_steps) {
    // A value given for active_steps must be a list.
    if (!active_steps.is_none()) vk::arg_list(active_steps, "active_steps");

    // Everything that can be refused is refused before the denoiser is touched.
    py::dict kwargs;
    // Each pass gets a new generator seeded from the caption's recorded seed, so the same caption
    // starts from the same random draws every time.
    py::object generator = bound("torch").attr("Generator")();
    generator.attr("manual_seed")(seed);
    kwargs["generator"] = generator;
    for (auto item : vk::arg_dict(self.attr("pipeline_kwargs"), "pipeline_kwargs")) {
        // "generator" is taken before the user's keywords are added, so a pipeline_kwargs
        // containing "generator" is refused with a message like Python's.
        if (kwargs.contains(item.first))
            throw py::type_error("The pipeline got multiple values for keyword argument '" + text(item.first) + "'");
        kwargs[item.first] = item.second;
    }

    py::object denoiser = self.attr("denoiser");
    py::object saved = denoiser.attr("forward");
    py::dict pass;
    pass["outputs"] = py::list();
    pass["losses"] = py::list();
    pass["saved_forward"] = saved;
    // A pass is a training pass exactly when active_steps is given.
    pass["training"] = py::bool_(!active_steps.is_none());
    pass["active_steps"] = active_steps;
    pass["latent_inputs"] = latent_inputs;
    pass["latent_targets"] = latent_targets;
    // partial binds the pass dict as the first argument, so each denoiser call reaches
    // `_distillation_call(pass, *args, **kwargs)`.
    py::object replacement = vk::wrapper_function(
        kModule, "DistillerTL.distillation_forward",
        VK_IMPORT("functools", "partial")(self.attr("_distillation_call"), pass), saved);

    // The reset makes the first denoiser call of this pass read recorded row 0.
    self.attr("num_previous_steps") = 0;
    // The denoiser gets its own forward back on every way out of the pass, a failed one included.
    vk::Transaction swap;
    // swap records the original forward before replacing it. The explicit rollback below restores
    // it on success, and the unfinished transaction restores it when a failure unwinds.
    swap.setattr(denoiser, "forward", replacement);
    self.attr("pipeline")(caption, **kwargs);
    const py::object &stack = bound("torch").attr("stack");
    // If active_steps names no call that happens, the lists stay empty and torch.stack refuses
    // them.
    py::object outputs = stack(pass["outputs"], py::arg("dim") = 0);
    py::object losses = stack(pass["losses"], py::arg("dim") = 0);
    swap.rollback();
    return py::make_tuple(outputs, losses);
}

bool returns_object(const py::object &kwargs) {
    if (!PyDict_Check(kwargs.ptr())) return false;
    py::handle value = vk::kw_get(py::reinterpret_borrow<py::dict>(kwargs), "return_dict");
    return value && vk::truthy(value);
}

// One denoiser call of a pass (the body of the replacement forward).
py::object distillation_call(py::object self, py::dict pass, py::tuple args, py::dict kwargs) {
    // k is this call's position in the pass and selects the recorded rows. A pipeline making more
    // calls than were recorded fails at the indexing.
    const long long k = vk::attr_int(self, "num_previous_steps");
    const bool training = vk::truthy(pass["training"]);
    py::object active_steps = pass["active_steps"];
    py::object recorded_input = py::object(pass["latent_inputs"])[py::int_(k)];
    py::object target = py::object(pass["latent_targets"])[py::int_(k)];
    // With no active_steps (validation), every call is active.
    const bool active = active_steps.is_none() || vk::contains(active_steps, py::int_(k));

    py::object call_kwargs = kwargs;
    if (active) {
        // Off the device only while the student computes and back-propagates; `on_after_backward` brings them
        // back, so the pipeline never continues (an inactive call, decoding) with its components away.
        if (training && vk::truthy(self.attr("use_cpu_offloading")))
            helper("move_secondary_components")(self.attr("pipeline"), "cpu");
        py::object output, loss;
        // Gradients are recorded only in a training pass, so validation builds no graph.
        vk::with_context(bound("torch").attr("set_grad_enabled")(training), [&](py::object) -> py::object {
            // The replacement function returns the call's positional and keyword arguments with
            // the recorded input in place. The replaced keywords are kept because they also decide
            // the return form below.
            auto [call_args, replaced_kwargs] = vk::unpack<2>(self.attr("latent_replacement_fn")(recorded_input, args, kwargs));
            call_kwargs = replaced_kwargs;
            py::object result = vk::call(pass["saved_forward"], call_args, call_kwargs);
            // When return_dict is requested, the student's latent is read as `sample`. Otherwise
            // it is the first element of the returned tuple.
            output = returns_object(call_kwargs) ? py::object(result[py::str("sample")])
                                                  : py::object(result[py::int_(0)]);
            loss = self.attr("loss")(output, target);
            if (training) {
                // Each loss is divided by the number of active calls times the window. With 4
                // active calls and accumulation 2, each loss is divided by 8, so a window's
                // accumulated gradient is that of the mean over its 8 losses.
                py::object scale = py::int_(vk::length(active_steps)) * self.attr("gradient_accumulation_steps");
                self.attr("manual_backward")(loss.attr("__truediv__")(scale));
            }
            return py::none();
        });
        // The graph is spent: kept detached, the values outlive it without holding it.
        py::list(pass["losses"]).append(loss.attr("detach")());
        py::list(pass["outputs"]).append(output.attr("detach")());
    }
    // The pipeline receives the teacher's recorded output, not the student's, and in the same form
    // the call asked for.
    py::object result = returns_object(call_kwargs) ? py::object(self.attr("_get_denoiser_output_object")(target))
                                                    : py::object(py::make_tuple(target));
    // The counter also advances on inactive calls, so k always matches the call's position in the
    // teacher's recording.
    self.attr("num_previous_steps") = py::int_(k) + py::int_(1);
    return result;
}

py::object denoiser_output_object(py::object self, py::object output_tensor) {
    // The output class is looked up on the first call and stored on the module, and later calls
    // reuse it.
    py::object cls = vk::getattr_or_null(self, "_denoiser_output_class");
    if (!cls) {
        cls = helper("get_denoiser_output_class")(self.attr("denoiser"));
        self.attr("_denoiser_output_class") = cls;
    }
    return cls(py::arg("sample") = output_tensor);
}

// ---------------------------------------------------------------------------------------------------------------
// DistillerTL: steps, epoch lines and optimisers

struct Item {
    py::object caption, inputs, targets, seed;
};

// The one caption of a batch (captions, inputs, targets, seeds) and its recorded rows.
Item unpack_batch(py::handle batch) {
    auto [captions, inputs, targets, seeds] = vk::unpack<4>(batch);
    const size_t count = vk::length(captions);
    // A loader built with a batch size other than 1 fails here before any gradient is touched.
    if (count != 1)
        raise_assertion("Distillation takes batches of one caption, got " + std::to_string(count) + ".");
    const py::int_ first(0);
    return {captions[first], inputs[first], targets[first], seeds[first]};
}


// Steps every configured learning-rate schedule of the given interval once.
void step_schedules(const py::object &self, const char *interval) {
    // Under manual optimisation Lightning does not step the schedulers, so this loop does. "step"
    // schedules run after each optimiser step, and "epoch" schedules run after the epoch's last
    // batch.
    for (auto config : self.attr("trainer").attr("lr_scheduler_configs"))
        if (vk::is_text(config.attr("interval"), interval)) config.attr("scheduler").attr("step")();
}

py::object training_step(py::object self, py::object batch, long long index) {
    Item item = unpack_batch(batch);  // a bad batch is refused before the gradients are touched

    py::object optimizer = self.attr("optimizers")();
    const long long window = vk::attr_int(self, "gradient_accumulation_steps");
    // pymod is a non-negative modulo. With a window of 4, indices 0, 4 and 8 open a window and
    // clear the gradients.
    const long long position = vk::pymod(index, window);
    if (position == 0) optimizer.attr("zero_grad")();

    py::object pipeline = self.attr("pipeline");
    // The bar is switched off for every pass. finetune restores the user's settings when training
    // ends.
    pipeline.attr("set_progress_bar_config")(py::arg("disable") = true);
    if (vk::truthy(self.attr("use_cpu_offloading")))
        helper("move_secondary_components")(pipeline, self.attr("device"));

    // The first dimension of the recorded inputs is the number of denoiser calls recorded for the
    // caption.
    py::object steps = item.inputs.attr("shape")[py::int_(0)];
    py::object range = VK_IMPORT("builtins", "range")(steps);
    const long long batch_size = vk::attr_int(self, "batch_size");
    py::object trained;
    // `random.sample` picks distinct call indices. With 30 recorded calls and batch_size 4, it
    // trains 4 of them. The default of 0 trains every call. The Python `random` state was seeded
    // by seed_everything inside isolate_rng.
    if (batch_size > 0)
        trained = bound("random").attr("sample")(range, VK_IMPORT("builtins", "min")(py::int_(batch_size), steps));
    else
        trained = VK_IMPORT("builtins", "list")(range);

    auto [outputs, losses] = vk::unpack<2>(self.attr("forward")(item.caption, item.inputs, item.targets, item.seed,
                                                                py::arg("active_steps") = trained));
    (void)outputs;
    // This mean is only for logging and checks, since each call was already back-propagated during
    // the pass.
    py::object loss = losses.attr("mean")();
    // Checked before the optimiser step: a non-finite loss (a recorded output holding NaN) never reaches the weights.
    finetuner_frame::require_finite(self, losses, "training", py::int_(index));

    const bool last = vk::truthy(self.attr("trainer").attr("is_last_batch"));
    // Continuing the example of 10 captions and window 4, positions 3 at indices 3 and 7, plus the
    // last batch at index 9, give the three optimiser steps.
    if (position == window - 1 || last) {
        // The gradient norm is clipped to 1.0 over the accumulated gradients, just before they are
        // applied.
        self.attr("clip_gradients")(optimizer, py::arg("gradient_clip_val") = 1.0,
                                    py::arg("gradient_clip_algorithm") = "norm");
        optimizer.attr("step")();
        step_schedules(self, "step");
    }
    // With lr 1e-4 and lr_decay 0.5, ExponentialLR gives 5e-5 in the second epoch and 2.5e-5 in
    // the third.
    if (last) step_schedules(self, "epoch");
    self.attr("log")("train_loss", loss);
    self.attr("train_losses").attr("append")(loss);
    return finetuner_frame::step_result(loss);
}

py::object validation_step(py::object self, py::object batch, py::object batch_idx) {
    Item item = unpack_batch(batch);
    self.attr("pipeline").attr("set_progress_bar_config")(py::arg("disable") = true);
    // Without active_steps, the student runs at every recorded call with gradients off, and
    // nothing is back-propagated.
    auto [outputs, losses] =
        vk::unpack<2>(self.attr("forward")(item.caption, item.inputs, item.targets, item.seed));
    (void)outputs;
    py::object loss = losses.attr("mean")();
    // A non-finite validation loss is refused here, as training_step does with its own losses.
    finetuner_frame::require_finite(self, losses, "validation", batch_idx);
    self.attr("log")("validation_loss", loss);
    self.attr("val_losses").attr("append")(loss);
    return finetuner_frame::step_result(loss);
}

// "<recoverer> - <label> - <phase> loss: <mean>", then the list is emptied; no line for an empty list.
void epoch_line(const py::object &self, const char *losses_name, const std::string &label, const char *phase) {
    py::list losses = self.attr(losses_name);
    if (losses.empty()) return;
    // The logged losses are 0-dimensional tensors, and stacking them gives one mean. For example,
    // 0.001234 is logged as "1.234e-03".
    py::object mean = bound("torch").attr("stack")(losses).attr("mean")().attr("item")();
    bound("velka_logger").attr("info")(text(self.attr("recoverer")) + " - " + label + " - " + phase +
                                       " loss: " + text(py::str("{:.3e}").format(mean)));
    // Clearing the list makes each line cover only the losses since the previous line.
    losses.attr("clear")();
}

void on_train_epoch_end(py::object self) {
    epoch_line(self, "train_losses", "epoch " + text(self.attr("current_epoch")), "train");
}

void on_validation_epoch_end(py::object self) {
    py::object trainer = self.attr("trainer");
    // A sanity check's losses belong to no validation run: dropped, never mixed into the next mean.
    if (vk::truthy(trainer.attr("sanity_checking"))) {
        self.attr("val_losses").attr("clear")();
        return;
    }
    // Under manual optimisation global_step counts optimiser steps. Any validation before the
    // first step is therefore labelled "before distillation", including one inside the first
    // accumulation window when validating more than once per epoch.
    const bool before = equals(trainer.attr("global_step"), py::int_(0));
    epoch_line(self, "val_losses", before ? "before distillation" : "epoch " + text(self.attr("current_epoch")),
               "validation");
}

bool on_cpu(const py::object &device) {
    // Either the text "cpu" or a torch.device whose type is "cpu" counts as the CPU.
    if (vk::is_text(device, "cpu")) return true;
    return py::isinstance(device, bound("torch").attr("device")) && vk::is_text(device.attr("type"), "cpu");
}

py::object configure_optimizers(py::object self) {
    py::dict kwargs;
    py::object precision = self.attr("trainer").attr("precision");
    // The default AdamW eps of 1e-8 is below float16's smallest positive value and would round to
    // zero, so half precision gets 1e-7.
    if (equals(precision, py::int_(16)) || equals(precision, py::str("16")) || equals(precision, py::str("16-true")))
        kwargs["eps"] = 1e-7;
    kwargs["lr"] = self.attr("learning_rate");
    kwargs["weight_decay"] = self.attr("weight_decay");

    py::object name = self.attr("optimizer_name");
    py::object optim = bound("torch").attr("optim");
    py::object cls;
    if (vk::is_text(name, "AdamW8bit")) {
        // When AdamW8bit is asked for, it falls back to torch's AdamW with a warning on the CPU or
        // without bitsandbytes.
        if (on_cpu(self.attr("device"))) {
            log_warning("AdamW8bit is not supported on CPU, continuing with AdamW from torch.");
            cls = optim.attr("AdamW");
        } else if (bound("AdamW8bit").is_none()) {
            log_warning("Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from "
                        "torch.");
            cls = optim.attr("AdamW");
        } else {
            cls = bound("AdamW8bit");
        }
    } else {
        // A name that torch.optim lacks fails at this lookup. A name for something that is not an
        // Optimizer subclass is refused with the message below.
        cls = optim.attr(name);
        if (!vk::truthy(VK_IMPORT("builtins", "issubclass")(cls, optim.attr("Optimizer"))))
            throw py::value_error("Invalid optimizer: " + text(name));
    }
    const long long warmup = vk::attr_int(self, "warmup_steps");
    const double decay = vk::arg_float(self.attr("lr_decay"), "lr_decay");
    // This is the third place the pair is refused. Here it covers a module whose attributes were
    // changed after it was built.
    if (warmup_and_decay(warmup, decay))
        throw py::value_error(warmup_and_decay_message(self.attr("warmup_steps"), self.attr("lr_decay"), "lr_decay",
                                                       "warmup_steps"));

    // filter_kwargs splits the keywords into those `cls` accepts and the rest. Unaccepted
    // keywords, such as an eps that an optimiser does not take, are reported and dropped.
    auto [used, unused] = vk::unpack<2>(bound("filter_kwargs")(cls, kwargs));
    if (vk::length(unused) > 0)
        log_warning("Unused optimizer arguments: " + text(py::repr(VK_IMPORT("builtins", "list")(unused.attr("keys")()))));
    // The optimiser covers the pipeline's trainable parameters, passed as its single positional
    // argument.
    py::object optimizer = vk::call(cls, py::make_tuple(bound("get_trainable_parameters")(self.attr("pipeline"))), used);

    py::list optimizers, schedules;
    optimizers.append(optimizer);
    py::dict schedule;
    // With warmup above 0, lr_decay must be at least 1 after the check above, so only the warm-up
    // is scheduled. With no warmup and lr_decay of 1.0 or more, there is no schedule and the
    // learning rate stays constant.
    if (warmup > 0) {
        schedule["scheduler"] = bound("get_scheduler")(py::arg("name") = "constant_with_warmup",
                                                       py::arg("optimizer") = optimizer,
                                                       py::arg("num_warmup_steps") = warmup);
        schedule["interval"] = "step";
        schedules.append(schedule);
    } else if (decay < 1.0) {
        schedule["scheduler"] = VK_IMPORT("torch.optim.lr_scheduler", "ExponentialLR")(
            optimizer, py::arg("gamma") = self.attr("lr_decay"));
        schedule["interval"] = "epoch";
        schedules.append(schedule);
    }
    // Lightning takes this pair of lists as the optimisers and their schedule configurations.
    return py::make_tuple(optimizers, schedules);
}

}  // namespace

PYBIND11_MODULE(caption_teacher, m) {
    m.doc() = "Text-to-image distiller of recovery and its Lightning training module.";
    m.attr("functools") = py::module_::import("functools");
    m.attr("os") = py::module_::import("os");
    // `random` is bound here because training_step reads it through `bound` to sample the trained
    // calls.
    m.attr("random") = py::module_::import("random");
    vk::bind_names(m, "typing", {"Any", "List", "Literal"});
    m.attr("pl") = py::module_::import("pytorch_lightning");
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "diffusers.optimization", {"get_scheduler"});
    vk::bind_names(m, "diffusers.utils", {"BaseOutput"});
    vk::bind_names(m, "pytorch_lightning.callbacks", {"EarlyStopping", "ModelCheckpoint"});
    vk::bind_names(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
    // bitsandbytes is optional, and only an ImportError is tolerated. The None left here makes
    // configure_optimizers fall back to torch's AdamW.
    try {
        m.attr("AdamW8bit") = py::module_::import("bitsandbytes.optim").attr("AdamW8bit");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        m.attr("AdamW8bit") = py::none();
    }
    vk::bind_names(m, "ConfigSpace",
                   {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                    "UniformIntegerHyperparameter"});
    vk::bind_names(m, "velka.config.hyperparameters", {"Boolean"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.utils", {"get_device", "get_device_type"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners", {"VelkaFinetuner"});
    m.attr("utils") = py::module_::import("velka_pro.algorithms.recovery.finetuners.diffusers.utils");
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners.diffusers.teacher_args", {"get_latent_replacement_fn"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.utils",
                   {"filter_kwargs", "get_dtype", "get_trainable_parameters", "split_defaults"});
    vk::bind_names(m, "velka_pro.data.teacher_samples", {"DiffusionDistillationDataModule"});
    // This sentinel dict is compared by identity in the initialiser, so an omitted pipeline_kwargs
    // is replaced by a new dict for each module.
    m.attr("_NO_PIPELINE_KWARGS") = py::dict();

    vk::ClassBuilder(m, "TextToImageDistiller", m.attr("VelkaFinetuner"), "Distiller for text-to-image models.")
        .def_classmethod("get_hyperparameters", "(cls, **override_defaults) -> list", &get_hyperparameters,
                         "Declare the distiller's hyperparameters.\n\n"
                         "Parameters\n----------\n**override_defaults\n    Defaults to use in place of the "
                         "distiller's own (training_batch_size 0, gradient_accumulation_steps 1, num_epochs 1, "
                         "validate_every_n_epoch 1.0, learning_rate 1e-4, weight_decay 1e-2, report_to \"none\", "
                         "optimizer \"AdamW8bit\" with CUDA else \"AdamW\", lr_decay 0.5, warmup_steps 0).\n\n"
                         "Returns\n-------\nlist\n    The eleven hyperparameter declarations.")
        .def_classmethod("validate", "(cls, pipeline: Any, smash_config: SmashConfigPrefixWrapper) -> None",
                         &validate,
                         "Refuse what a distillation would fail on, before anything changes.\n\n"
                         "The data must be a `DiffusionDistillationDataModule` whose training and validation splits "
                         "hold recorded captions; the pipeline needs a denoiser; `num_epochs` and `learning_rate` "
                         "must be above 0, `gradient_accumulation_steps` at least 1, and `warmup_steps` above 0 "
                         "needs `lr_decay` 1.0 and at least 2 optimiser steps (the warm-up's first, at learning rate "
                         "0, changes nothing).\n\n"
                         "Parameters\n----------\npipeline : Any\n    The diffusers pipeline (the student).\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n\n"
                         "Returns\n-------\nNone\n\nRaises\n------\nValueError\n    Naming what to change.")
        .def_classmethod("finetune", "(cls, pipeline: Any, smash_config: SmashConfigPrefixWrapper, seed: int, "
                                     "recoverer: str) -> Any",
                         &finetune,
                         "Distil the pipeline's trainable parameters toward the recorded teacher.\n\n"
                         "`validate` first. One validation run over the untrained student, then training under "
                         "Lightning's Trainer on the pipeline's device, inside an isolated random state seeded from "
                         "`seed`; a non-finite loss stops it with FloatingPointError. Each run checkpoints into a "
                         "folder of its own under \"recovery\" in the cache directory; when it ends, completed, "
                         "failed or interrupted, its best checkpoint so far moves into \"recovery\" itself as "
                         "\"model-epoch=NN-validation_loss=N.NNNN.ckpt\" (a taken name gets \"-v1\", ...). "
                         "The returned pipeline carries the weights of the last optimiser step.\n\n"
                         "Parameters\n----------\npipeline : Any\n    The diffusers pipeline (the student).\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n"
                         "seed : int\n    The seed of this distillation.\nrecoverer : str\n    The calling "
                         "recoverer's algorithm name (log lines).\n\n"
                         "Returns\n-------\nAny\n    The pipeline, moved back to the device it was on.")
        .finish();

    // `env` makes the sentinel visible under the name used as the default in the initialiser's
    // signature.
    vk::ClassBuilder(m, "DistillerTL", m.attr("pl").attr("LightningModule"),
                     "Lightning module that distils a diffusion pipeline's denoiser toward recorded teacher calls.\n\n"
                     "Each pass runs the pipeline once from a caption's recorded seed; at every denoiser call the "
                     "student receives the teacher's recorded input and learns its recorded output, while the "
                     "pipeline follows the teacher's trajectory. Manual optimisation: the steps accumulate, clip "
                     "and apply the gradients themselves.")
        .env("_NO_PIPELINE_KWARGS", m.attr("_NO_PIPELINE_KWARGS"))
        .def("__init__",
             "(self, pipeline: Any, batch_size: int, gradient_accumulation_steps: int, optimizer_name: str, "
             "learning_rate: float, lr_decay: float, warmup_steps: int, weight_decay: float, lora_r: int, "
             "recoverer: str, use_cpu_offloading: bool = False, pipeline_kwargs: dict[str, Any] = "
             "_NO_PIPELINE_KWARGS) -> None",
             &init, "Initialize the training module.")
        .def("forward",
             "(self, caption: str, latent_inputs: torch.Tensor, latent_targets: torch.Tensor, seed: int, "
             "active_steps: List[int] | None = None) -> tuple[torch.Tensor, torch.Tensor]",
             &forward,
             "Run one distillation pass over a recorded caption.\n\n"
             "With `active_steps` (a training pass) the student runs and back-propagates at those denoiser calls "
             "only; without, it runs at every call with gradients off. Returns the student outputs of the active "
             "calls and their unscaled losses, each stacked along a new first dimension.")
        .def("training_step", "(self, batch: tuple, batch_idx: int) -> dict[str, torch.Tensor]", &training_step,
             "Distil one caption; apply the accumulated gradients at the end of each accumulation window.")
        .def("validation_step", "(self, batch: Any, batch_idx: int) -> dict[str, torch.Tensor]", &validation_step,
             "Compute the mean loss of one caption over every recorded call.")
        .def("on_train_epoch_end", "(self) -> None", &on_train_epoch_end, "Log the mean training loss of the epoch.")
        .def("on_validation_epoch_end", "(self) -> None", &on_validation_epoch_end,
             "Log the mean validation loss of the run (\"before distillation\" before the first optimiser step).")
        .def("on_after_backward", "(self) -> None",
             [](py::object self) {
                 // Lightning calls this after each `manual_backward`. It reverses the move to the
                 // CPU made in distillation_call before the pipeline continues with the next call.
                 if (vk::truthy(self.attr("use_cpu_offloading")))
                     helper("move_secondary_components")(self.attr("pipeline"), self.attr("device"));
             },
             "With CPU offloading, bring the pipeline's secondary components back to the module's device.")
        .def("loss", "(self, model_pred: torch.Tensor, target: torch.Tensor) -> torch.Tensor",
             [](py::object, py::object prediction, py::object target) {
                 // torch's mse_loss averages over all elements by default, so the loss does not
                 // grow with the latent's size.
                 return VK_IMPORT("torch.nn.functional", "mse_loss")(prediction, target);
             },
             "Mean squared error between prediction and target.")
        .def("configure_optimizers", "(self) -> tuple[list, list]", &configure_optimizers,
             "Build the optimiser over the pipeline's trainable parameters and its learning-rate schedule.")
        .def("_get_denoiser_output_object", "(self, output_tensor: torch.Tensor) -> BaseOutput",
             &denoiser_output_object, "Wrap a latent in the denoiser's output class (looked up once).")
        .def("_distillation_call", "(self, pass_state: dict, args: tuple, kwargs: dict) -> Any", &distillation_call,
             "One denoiser call of a distillation pass: the body of the replacement forward.")
        .finish();
}
