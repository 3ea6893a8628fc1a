// TextToImageFinetuner and DenoiserTL: the text-to-image training engine of recovery. The finetuner trains a
// pipeline's trainable parameters on the captioned images of the configuration's data module under Lightning's
// Trainer, with DenoiserTL (a LightningModule around the pipeline's denoiser) as the training module.
//
// The operations read the names the module binds at import (Lightning, the training utilities, the helpers) from
// the module when they run, as a Python module's functions read their globals.
#include "finetuner_frame.hpp"
#include "velka_algorithm.hpp"

#include <string>
#include <tuple>
#include <utility>

namespace {

// Trains a diffusers pipeline's trainable parameters on captioned images with Lightning. The
// classmethod validate checks the denoiser, the training settings, the data module's collate
// function and its first batch before anything changes. The classmethod finetune then builds
// "normalized" loaders, a DenoiserTL module, early-stopping and checkpoint callbacks and a
// Trainer. It runs one validation pass and then fit inside an isolated random state, checkpointing
// into a per-run folder. DenoiserTL turns images into noisy latents and captions into prompt
// states, and scores the denoiser's prediction against the scheduler's target. Each validation
// position keeps its own drawn seed, so validation runs repeat.
constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.caption_trainer";

// helper fetches the module bound under module_name on this module at call time and returns its
// attribute, so it sees whatever object that module attribute holds when the operation runs.
VK_MODULE_GLOBALS(kModule)
py::object helper(const char *module_name, const char *name) { return bound(module_name).attr(name); }

// Python equality through the rich-comparison protocol, so dtype objects and the int 16 versus the
// text "16" compare as Python would compare them.
bool equals(py::handle a, py::handle b) { return vk::compare(a, b, Py_EQ); }

template <typename F>
py::object isolated(F &&body) {
    // Runs body under Lightning's isolate_rng, so random states seeded inside (seed_everything)
    // are restored when the body ends; the body's returned object is passed back.
    return finetuner_frame::isolated(bound("isolate_rng"), std::forward<F>(body));
}

void log_warning(const std::string &message) { bound("velka_logger").attr("warning")(message); }

// ---------------------------------------------------------------------------------------------------------------
// TextToImageFinetuner

py::list get_hyperparameters(py::object, py::dict override_defaults) {
    // The caller's overrides replace matching keys of the engine's defaults before the
    // declarations are built; the three texts go to the frame's declaration builder unchanged.
    py::dict defaults = finetuner_frame::engine_defaults();
    defaults.attr("update")(override_defaults);
    return finetuner_frame::engine_hyperparameters(
        bound, defaults, {"Batch size for finetuning.", "Number of gradient accumulation steps for finetuning.",
                          "finetuning"});
}

// The checkpoint file-name template with the recoverer's name filled in (braces escaped for the formatter).
std::string checkpoint_filename(const std::string &recoverer) {
    // Doubles every brace so the checkpoint formatter keeps it literally and fills only epoch and
    // validation_loss: recoverer "x{y}" gives "x{{y}}-{epoch:02d}-{validation_loss:.4f}".
    std::string escaped;
    for (char c : recoverer) {
        escaped += c;
        if (c == '{' || c == '}') escaped += c;
    }
    return escaped + "-{epoch:02d}-{validation_loss:.4f}";
}

// Whether the collate function takes `output_format` as the data module passes it (a named parameter after the
// first; `**kwargs` would hand it on to the loader instead).
bool collate_takes_format(const py::object &collate) {
    py::object parameters;
    // A callable whose signature cannot be read (TypeError or ValueError from inspect) counts as
    // having no such parameter; any other error propagates.
    try {
        parameters = VK_IMPORT("inspect", "signature")(collate).attr("parameters");
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) return false;
        throw;
    }
    const py::object &kinds = VK_IMPORT("inspect", "Parameter");
    std::vector<py::object> listed = vk::items(parameters.attr("values")());
    // Index 0 is skipped because the first parameter receives the items list, and only
    // positional-or-keyword or keyword-only kinds count. So def f(items, output_format) passes,
    // while def f(items, **kw) and def f(output_format) fail.
    for (size_t i = 1; i < listed.size(); ++i) {
        py::object kind = listed[i].attr("kind");
        if (!kind.is(kinds.attr("POSITIONAL_OR_KEYWORD")) && !kind.is(kinds.attr("KEYWORD_ONLY"))) continue;
        if (vk::is_text(listed[i].attr("name"), "output_format")) return true;
    }
    return false;
}

// One batch of the first training item, collated as training collates it: (captions, images), captions texts,
// images a four-dimensional floating-point tensor.
void check_first_batch(const py::object &collate, const py::object &dataset) {
    py::list items;
    // Only item 0 is collated, wrapped in a one-item list and with the same output_format keyword
    // the training loader passes; validate calls this after require_items, so the set is known to
    // be non-empty.
    items.append(dataset[py::int_(0)]);
    py::object batch = collate(items, py::arg("output_format") = "normalized");
    const std::string expected =
        "The collate function must turn (caption, image) items into (list of captions, image tensor of shape "
        "(batch, channels, height, width)), as \"image_generation_collate\" does";
    // Each failed check appends what was actually returned to the shared message, checking outer
    // container, length 2, caption sequence, each caption's type, then the image tensor.
    if (!py::isinstance<py::tuple>(batch) && !py::isinstance<py::list>(batch))
        throw py::value_error(expected + "; it returned " + vk::type_name(batch) + ".");
    if (vk::length(batch) != 2) throw py::value_error(expected + "; it returned " + std::to_string(vk::length(batch)) + " items.");
    py::object captions = batch[py::int_(0)], images = batch[py::int_(1)];
    if (!py::isinstance<py::list>(captions) && !py::isinstance<py::tuple>(captions))
        throw py::value_error(expected + "; its captions are " + vk::type_name(captions) + ".");
    for (const py::object &caption : vk::items(captions))
        if (!py::isinstance<py::str>(caption))
            throw py::value_error(expected + "; a caption of the first training item is " + vk::type_name(caption) +
                                  ", not text.");
    if (!py::isinstance(images, bound("torch").attr("Tensor")))
        throw py::value_error(expected + "; its images are " + vk::type_name(images) + ".");
    // Images must be a floating-point tensor of exactly four dimensions; the message shows the
    // tensor's dtype and its shape as a plain tuple.
    if (!vk::truthy(images.attr("is_floating_point")()) || vk::arg_int(images.attr("ndim"), "ndim") != 4)
        throw py::value_error(expected + "; its images are " + py::cast<std::string>(py::str(images.attr("dtype"))) +
                              " of shape " + py::cast<std::string>(py::str(VK_IMPORT("builtins", "tuple")(images.attr("shape")))) + ".");
}

// Refuses, before anything changes, what finetune would fail on: a pipeline without a denoiser, settings that train
// nothing, data that is missing, empty or not in the shape training reads.
void validate(py::object, py::object pipeline, py::object smash_config) {
    // get_denoiser_attr returns a sequence whose first element is the denoiser; None or a
    // non-Module object is refused here and again in DenoiserTL's constructor.
    py::object denoiser = helper("utils", "get_denoiser_attr")(pipeline)[py::int_(0)];
    if (denoiser.is_none() || !py::isinstance(denoiser, VK_IMPORT("torch.nn", "Module")))
        throw py::value_error("Could not find the denoiser in the pipeline.");
    // Checks the training settings before any data is inspected, so a configuration that trains
    // nothing is refused first.
    finetuner_frame::require_training(smash_config);
    py::object data = smash_config.attr("data");
    if (data.is_none())
        throw py::value_error("Text-to-image finetuning needs captioned images: add (train, validation, test) data "
                              "sets with `add_data(..., collate_fn=\"image_generation_collate\")`.");
    // The distillation module class is imported at call time, on each validate call.
    if (py::isinstance(data, py::module_::import("velka_pro.data.teacher_samples").attr("DiffusionDistillationDataModule")))
        throw py::value_error("The data is a distillation recording, which only the distillation recoverers train on; "
                              "text-to-image finetuning needs captioned images (`add_data(..., "
                              "collate_fn=\"image_generation_collate\")`).");
    // For data modules of other types the collate and dataset checks are skipped; their loaders
    // must still accept the batch_size, output_format and generator keywords finetune passes.
    if (!py::isinstance(data, bound("VelkaDataModule"))) return;  // a data module of the caller's own: its loaders decide
    py::object collate = data.attr("collate_fn");
    if (collate.is_none() || !collate_takes_format(collate))
        throw py::value_error(
            "Text-to-image finetuning asks its data for images in the \"normalized\" format (floats in [-1, 1]) "
            "through the collate function's `output_format` parameter, but the data module's collate function " +
            (collate.is_none() ? std::string("is torch's default collation") : py::cast<std::string>(py::repr(collate))) +
            " takes no such parameter. Use collate_fn=\"image_generation_collate\", or give the function an "
            "`output_format` parameter after the items.");
    // One reason text shared by both dataset checks, naming why each set is needed.
    const char *needed = "text-to-image finetuning trains on the training set and selects the kept checkpoint by "
                         "its loss on the validation set";
    py::object train = data.attr("train_dataset");
    finetuner_frame::require_items(train, "training", needed);
    finetuner_frame::require_items(data.attr("val_dataset"), "validation", needed);
    // Runs last because it indexes item 0 of the training set, which require_items has just shown
    // to exist.
    check_first_batch(collate, train);
}

py::object finetune(py::object cls, py::object pipeline, py::object smash_config, long long seed,
                    py::str recoverer) {
    // start yields the seed and the recoverer's name as C++ values; the Python recoverer object is
    // still passed on to DenoiserTL below.
    const auto [seed_value, recoverer_name] = finetuner_frame::start(cls, pipeline, smash_config, seed, recoverer);
    const py::object torch = bound("torch");

    py::object dtype = bound("get_dtype")(pipeline);
    py::object device = torch.attr("device")(smash_config.attr("device"));
    const std::string kind = py::cast<std::string>(device.attr("type"));
    // trainer_devices turns the torch device into Lightning's devices argument, while kind becomes
    // the accelerator name.
    py::object devices = finetuner_frame::trainer_devices(device);

    // One generator seeded from seed supplies both the fit seed and the training loader's
    // shuffling. fit_seed is drawn before the loader ever iterates, so reordering these draws
    // changes both sequences for the same seed.
    py::object generator = torch.attr("Generator")();
    generator.attr("manual_seed")(seed_value);
    py::object fit_seed = vk::draw_seed(generator);

    // training_batch_size above 0 wins unless an earlier algorithm locked the batch size; 0 or
    // below falls back. With 8 unlocked, 8 is used; locked with batch_size 4, 4 is used and a
    // warning logged; 0 uses batch_size.
    py::object batch_size;
    py::object training_batch_size = smash_config["training_batch_size"];
    if (training_batch_size > py::int_(0)) {
        if (vk::truthy(smash_config.attr("is_batch_size_locked")())) {
            log_warning("Batch size is locked by a previous smashing algorithm, ignoring user-specified batch size "
                        "for finetuning.");
            batch_size = smash_config.attr("batch_size");
        } else {
            batch_size = training_batch_size;
        }
    } else {
        batch_size = smash_config.attr("batch_size");
    }
    // None passes on to the loaders as is; any other value must be an exact int.
    if (!batch_size.is_none() && !vk::is_exact_int(batch_size))
        throw py::type_error("The batch size for finetuning must be of type int or None, not " +
                             vk::type_name(batch_size) + ".");

    py::object data = smash_config.attr("data");
    // Both loaders ask for "normalized" images; only the training loader gets the seeded
    // generator, so only its order follows seed.
    py::object train_loader = data.attr("train_dataloader")(
        py::arg("batch_size") = batch_size, py::arg("output_format") = "normalized", py::arg("generator") = generator);
    py::object val_loader =
        data.attr("val_dataloader")(py::arg("batch_size") = batch_size, py::arg("output_format") = "normalized");

    py::object optimizer = smash_config["optimizer"];
    // Off CUDA the AdamW8bit choice is replaced by the name "AdamW" before DenoiserTL stores it,
    // so configure_optimizers never sees the 8-bit name there.
    if (vk::is_text(optimizer, "AdamW8bit") && kind != "cuda") {
        log_warning("Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch.");
        optimizer = py::str("AdamW");
    }
    // Runs after the loaders exist because it receives the training loader.
    helper("utils", "check_resolution_mismatch")(pipeline, train_loader);

    py::object training_module =
        bound("DenoiserTL")(pipeline, optimizer, smash_config["learning_rate"], smash_config["weight_decay"],
                            recoverer, smash_config["use_cpu_offloading"]);

    // The run checkpoints into a folder of its own; its best checkpoint goes into "recovery" when it ends, also
    // after an error or an interrupt.
    vk::Transaction run_undo;
    // The run folder is tied to run_undo, which is committed only after run.finish succeeds below.
    vk::RunFolder run = finetuner_frame::recovery_run(run_undo, smash_config.attr("cache_dir"), recoverer_name);
    py::object folder = run.path();

    py::list callbacks;
    // Stops training after 3 validation checks without a lower validation_loss; check_finite also
    // stops on a NaN or infinite loss.
    callbacks.append(bound("EarlyStopping")(py::arg("monitor") = "validation_loss", py::arg("patience") = 3,
                                            py::arg("mode") = "min", py::arg("check_finite") = true));
    // Keeps only the single checkpoint with the lowest validation_loss, named by
    // checkpoint_filename.
    callbacks.append(bound("ModelCheckpoint")(
        py::arg("monitor") = "validation_loss", py::arg("save_top_k") = 1, py::arg("mode") = "min",
        py::arg("every_n_epochs") = 1, py::arg("dirpath") = folder,
        py::arg("filename") = checkpoint_filename(recoverer_name)));

    // Values of 1 or more become a whole-epoch interval truncated by int (2.7 gives every 2
    // epochs). Values below 1 become val_check_interval, a fraction of each training epoch: 0.25
    // validates four times per epoch.
    py::object every = smash_config["validate_every_n_epoch"];
    const double every_value = vk::arg_float(every, "validate_every_n_epoch");
    py::object check_val_every_n_epoch = py::int_(1), val_check_interval = py::none();
    if (every_value >= 1.0)
        check_val_every_n_epoch = VK_IMPORT("builtins", "int")(every);
    else
        val_check_interval = every;

    // float16 pipelines train in true 16-bit and bfloat16 in true bf16; every other dtype uses
    // 32-bit. configure_optimizers reads this choice back through trainer.precision.
    const char *precision = "32";
    if (equals(dtype, torch.attr("float16")))
        precision = "16-true";
    else if (equals(dtype, torch.attr("bfloat16")))
        precision = "bf16-true";

    // Validation runs without gradients but outside inference mode, as the distiller's: quantized layers whose
    // weights are tensor subclasses (quanto's 2- and 4-bit codes) cannot take views of them in inference mode.
    py::object trainer = bound("pl").attr("Trainer")(
        py::arg("accelerator") = kind, py::arg("devices") = devices, py::arg("callbacks") = callbacks,
        py::arg("inference_mode") = false,
        py::arg("max_epochs") = smash_config["num_epochs"], py::arg("gradient_clip_val") = 1.0,
        py::arg("precision") = precision, py::arg("accumulate_grad_batches") = smash_config["gradient_accumulation_steps"],
        py::arg("check_val_every_n_epoch") = check_val_every_n_epoch, py::arg("val_check_interval") = val_check_interval,
        py::arg("logger") = false);

    // Lightning keeps the modes modules come with; a pipeline's denoiser comes in evaluation mode. It trains in
    // training mode (dropout active) and goes back to its former mode afterwards, also after a failure.
    py::object denoiser = training_module.attr("denoiser");
    // Read before any training so the finally-style rollback below can restore it.
    const bool was_training = vk::truthy(denoiser.attr("training"));
    isolated([&]() {
        // workers=true also seeds dataloader workers; isolated restores the global random states
        // once this body ends.
        bound("pl").attr("seed_everything")(fit_seed, py::arg("workers") = true, py::arg("verbose") = false);
        // The first validation runs on the untrained module and draws one validation seed per
        // batch position. The fit's later validations then reuse those seeds by position.
        finetuner_frame::run_trainer(trainer, [&] {
            return trainer.attr("validate")(training_module, py::arg("dataloaders") = val_loader,
                                            py::arg("verbose") = false);
        });
        vk::Transaction mode;  // never committed: the mode goes back on every way out
        mode.on_rollback([denoiser, was_training] { denoiser.attr("train")(was_training); });
        // Training mode is set after the initial validation pass and just before fit; the mode
        // transaction restores the recorded mode when the body leaves, by any path.
        training_module.attr("train")();
        finetuner_frame::run_trainer(trainer, [&] {
            return trainer.attr("fit")(training_module, py::arg("train_dataloaders") = train_loader,
                                       py::arg("val_dataloaders") = val_loader);
        });
        return py::none();
    });
    // Reached only when fit returns normally; after an exception neither finish nor commit runs
    // and run_undo rolls back.
    run.finish();
    run_undo.commit();
    // Returns the result of the pipeline's to call on the configured device.
    return pipeline.attr("to")(device);
}

// ---------------------------------------------------------------------------------------------------------------
// DenoiserTL

void init(py::object self, py::object pipeline, py::object optimizer_name, double learning_rate,
          double weight_decay, py::object recoverer, py::object use_cpu_offloading, long long seed) {
    // Learning rate and weight decay are kept as Python floats, which configure_optimizers hands
    // to the optimizer as keywords.
    py::float_ lr(learning_rate);
    py::float_ wd(weight_decay);

    vk::super(self).attr("__init__")();
    self.attr("pipeline") = pipeline;
    self.attr("optimizer_name") = optimizer_name;
    self.attr("learning_rate") = lr;
    self.attr("weight_decay") = wd;
    self.attr("use_cpu_offloading") = use_cpu_offloading;
    // A private generator, seeded once, from which validation_step draws one seed per new batch
    // position; validation_seeds starts empty and grows on demand.
    py::object generator = bound("torch").attr("Generator")();
    generator.attr("manual_seed")(seed);
    self.attr("validation_generator") = generator;
    self.attr("validation_seeds") = py::list();

    // Same denoiser check as validate, since the module can be constructed without validate having
    // run.
    py::object denoiser = helper("utils", "get_denoiser_attr")(pipeline)[py::int_(0)];
    if (denoiser.is_none() || !py::isinstance(denoiser, VK_IMPORT("torch.nn", "Module")))
        throw py::value_error("Could not find the denoiser in the pipeline.");
    self.attr("denoiser") = denoiser;
    // Each pipeline-specific helper (inference call, prompt_2 use, encode keywords, training
    // scheduler) is chosen once here and reused by every step.
    self.attr("bundle_infer") = helper("bundle_infer", "get_bundle_infer_fn")(pipeline);
    self.attr("uses_prompt_2") = helper("utils", "uses_prompt_2")(pipeline);
    self.attr("encode_arguments") = helper("utils", "get_encode_arguments")(pipeline);
    self.attr("training_scheduler") = helper("noise_clock", "get_training_scheduler")(pipeline.attr("scheduler"));
    self.attr("recoverer") = recoverer;
    // Per-step losses collect here and are emptied by epoch_line after each epoch's log line.
    self.attr("val_losses") = py::list();
    self.attr("train_losses") = py::list();
}

py::object prepare_latents_targets(py::object self, py::object images, py::object timesteps, py::object generator) {
    const py::object torch = bound("torch");
    if (!generator.is_none() && !py::isinstance(generator, torch.attr("Generator")))
        vk::raise_type("generator", "torch.Generator or None", generator);
    py::object vae = self.attr("pipeline").attr("vae");
    // Images are cast to the VAE's dtype before encoding. Encoders with latent_dist are sampled
    // without a generator, so that draw comes from the global random state that validation seeds.
    py::object encoded = vae.attr("encode")(images.attr("to")(vae.attr("dtype")));
    py::object distribution = vk::getattr_or_null(encoded, "latent_dist");
    py::object latents = distribution ? distribution.attr("sample")() : encoded.attr("latent");
    py::object config = vae.attr("config");
    py::object shift = vk::getattr_or_null(config, "shift_factor");
    // Shift then scale: with shift_factor 0.1 and scaling_factor 0.5, a latent of 0.9 becomes (0.9
    // − 0.1) × 0.5 = 0.4; configs without shift_factor, or with it None, only scale.
    if (shift && !shift.is_none()) latents = latents - shift;
    latents = latents * config.attr("scaling_factor");

    // Noise draws from generator when given, else from the global random state, which is what
    // predict relies on under seed_everything.
    py::object noise = torch.attr("randn")(latents.attr("shape"), py::arg("dtype") = latents.attr("dtype"),
                                           py::arg("device") = latents.attr("device"), py::arg("generator") = generator);
    py::object scheduler = self.attr("training_scheduler");
    // The noisy latents and the target are both built from the same latents, noise and timesteps,
    // so the denoiser is scored against the scheduler's own target for that noise.
    py::object noisy = helper("noise_clock", "add_noise")(scheduler, latents, noise, timesteps);
    py::object target = helper("noise_clock", "get_target")(scheduler, latents, noise, timesteps);
    return py::make_tuple(noisy, target);
}

py::object encode_prompt(py::object self, py::object captions) {
    // Captions must be a list; pipelines that use a second prompt receive the same captions as
    // their second positional argument.
    vk::arg_list(captions, "captions");
    py::tuple args = vk::truthy(self.attr("uses_prompt_2")) ? py::tuple(py::make_tuple(captions, captions))
                                                             : py::tuple(py::make_tuple(captions));
    py::dict extra = vk::as_kwargs(self.attr("encode_arguments"));
    py::dict kwargs;
    // device and num_images_per_prompt are set first; encode_arguments may not repeat them, and a
    // repeat raises TypeError the way a duplicate Python keyword would.
    kwargs["device"] = self.attr("device");
    kwargs["num_images_per_prompt"] = 1;
    for (auto item : extra) {
        if (kwargs.contains(item.first))
            throw py::type_error("encode_prompt() got multiple values for keyword argument '" +
                                 py::cast<std::string>(py::str(item.first)) + "'");
        kwargs[item.first] = item.second;
    }
    return self.attr("pipeline").attr("encode_prompt")(*args, **kwargs);
}

// (captions, images) of a batch; the batch size as an int.
std::pair<py::tuple, py::object> unpack_batch(py::object batch) {
    // Requires exactly two parts; the batch size comes from the images' first dimension, not from
    // the number of captions.
    auto [captions, images] = vk::unpack<2>(batch);
    return {py::make_tuple(captions, images), py::int_(images.attr("shape")[py::int_(0)])};
}

// Timesteps, noisy latents, target and prediction of one batch.
std::pair<py::object, py::object> predict(py::object self, const py::tuple &batch, const py::object &batch_size,
                                          bool offload_after_encoding) {
    // Draw order is timesteps, then VAE sample and noise, then prompt encoding; under a fixed
    // validation seed, reordering these changes the noise each position gets.
    py::object device = self.attr("device");
    py::object timesteps =
        helper("noise_clock", "sample_timesteps")(self.attr("training_scheduler"), batch_size, device);
    py::tuple prepared = self.attr("prepare_latents_targets")(batch[1], timesteps);
    py::object states = self.attr("encode_prompt")(batch[0]);
    // When offloading, the secondary components go back to the CPU right after prompt encoding,
    // before the denoiser runs; the caller has already moved them to the device.
    if (offload_after_encoding) helper("utils", "move_secondary_components")(self.attr("pipeline"), "cpu");
    py::object prediction = self.attr("forward")(prepared[0], states, timesteps);
    return {prediction, prepared[1]};
}


py::object training_step(py::object self, py::object batch, long long batch_idx) {
    auto unpacked = unpack_batch(batch);
    py::tuple items = unpacked.first;
    py::object batch_size = unpacked.second;
    const bool offloading = vk::truthy(self.attr("use_cpu_offloading"));
    if (offloading) helper("utils", "move_secondary_components")(self.attr("pipeline"), self.attr("device"));
    // With offloading, components were just moved to the device and predict moves them back to the
    // CPU after encoding, so they occupy the device only during encoding.
    auto [prediction, target] = predict(self, items, batch_size, offloading);
    py::object loss = self.attr("loss")(prediction, target);
    finetuner_frame::require_finite(self, loss, "training", py::int_(batch_idx));
    self.attr("log")("train_loss", loss);
    // Stored detached: the epoch line needs the value, not the graph of every step.
    self.attr("train_losses").attr("append")(loss.attr("detach")());
    return finetuner_frame::step_result(loss);
}

py::object validation_step(py::object self, py::object batch, long long position) {
    auto unpacked = unpack_batch(batch);
    py::tuple items = unpacked.first;
    py::object batch_size = unpacked.second;
    // Lightning numbers the batches of every run from 0 without gaps: position k has the k-th seed drawn.
    py::list seeds = self.attr("validation_seeds");
    // position may reuse any drawn seed or equal known to draw the next one. After a first run of
    // 5 batches, positions 0 to 4 reuse seeds, 5 draws a new one, and 7 is refused.
    const long long known = static_cast<long long>(seeds.size());
    if (position < 0 || position > known)
        throw py::value_error("The parameter `batch_idx` must be between 0 and " + std::to_string(known) +
                              " (the positions seeded so far), got " + std::to_string(position) + ".");
    if (vk::truthy(self.attr("use_cpu_offloading")))
        helper("utils", "move_secondary_components")(self.attr("pipeline"), self.attr("device"));
    // A new position's seed is kept only when its step succeeds: after a failure the generator is set back, so the
    // position gets the same seed when it comes again.
    vk::Transaction new_seed;
    // The generator's state is saved before the draw so a rollback returns both the list and the
    // generator to where they were.
    if (position == known) {
        py::object generator = self.attr("validation_generator");
        py::object generator_state = generator.attr("get_state")();
        seeds.append(vk::draw_seed(generator));
        new_seed.on_rollback([seeds, generator, generator_state] {
            seeds.attr("pop")();
            generator.attr("set_state")(generator_state);
        });
    }
    py::object seed = seeds[static_cast<size_t>(position)];
    py::object prediction, target;
    // The seed is applied inside isolated so validation never shifts the training run's random
    // states. Offloading stays off here, so components moved to the device at the top stay there.
    isolated([&]() {
        bound("pl").attr("seed_everything")(seed, py::arg("verbose") = false);
        std::tie(prediction, target) = predict(self, items, batch_size, false);
        return py::none();
    });
    // Committed once prediction succeeds; a non-finite loss raised afterwards still keeps the
    // drawn seed.
    new_seed.commit();
    py::object loss = self.attr("loss")(prediction, target);
    finetuner_frame::require_finite(self, loss, "validation", py::int_(position));
    self.attr("log")("validation_loss", loss);
    self.attr("val_losses").attr("append")(loss.attr("detach")());
    return finetuner_frame::step_result(loss);
}

// "<recoverer> - epoch <n> - <phase> loss: <mean>", then the list is emptied; no line for an empty list.
void epoch_line(py::object self, const char *losses_name, const char *phase) {
    // The losses must be scalars of one shape to stack. The mean is printed in exponent form with
    // three decimals: losses 0.01 and 0.02 give "1.500e-02".
    py::list losses = self.attr(losses_name);
    if (losses.empty()) return;
    py::object mean = bound("torch").attr("stack")(losses).attr("mean")().attr("item")();
    const std::string line = py::cast<std::string>(py::str(self.attr("recoverer"))) + " - epoch " +
                             py::cast<std::string>(py::str(self.attr("current_epoch"))) + " - " + phase +
                             " loss: " + py::cast<std::string>(py::str("{:.3e}").format(mean));
    bound("velka_logger").attr("info")(line);
    losses.attr("clear")();
}

// Lightning runs a short sanity validation before fitting; its losses are discarded so the first
// real validation mean includes only its own batches.
void on_validation_epoch_end(py::object self) {
    // The sanity check's losses belong to no validation run: dropped, never mixed into the next mean.
    if (vk::truthy(self.attr("trainer").attr("sanity_checking"))) {
        self.attr("val_losses").attr("clear")();
        return;
    }
    epoch_line(self, "val_losses", "validation");
}

// 16-bit precision in any of its three spellings gets eps 1e-7; bf16 and 32-bit keep the
// optimizer's default eps.
py::object configure_optimizers(py::object self) {
    py::dict kwargs;
    kwargs["lr"] = self.attr("learning_rate");
    kwargs["weight_decay"] = self.attr("weight_decay");
    py::object precision = self.attr("trainer").attr("precision");
    if (equals(precision, py::int_(16)) || equals(precision, py::str("16")) || equals(precision, py::str("16-true")))
        kwargs["eps"] = 1e-7;

    py::object name = self.attr("optimizer_name");
    py::object optim = bound("torch").attr("optim");
    py::object cls;
    // AdamW8bit is None when bitsandbytes failed to import at module import, and then the torch
    // AdamW is used with a warning.
    if (vk::is_text(name, "AdamW8bit")) {
        cls = bound("AdamW8bit");
        if (cls.is_none()) {
            log_warning("Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from "
                        "torch.");
            cls = optim.attr("AdamW");
        }
    } else {
        // Any other name is looked up on torch.optim as is (for example "SGD"); each class gets
        // lr, weight_decay and possibly eps as keywords.
        cls = optim.attr(name);
    }
    return cls(bound("get_trainable_parameters")(self.attr("pipeline")), **kwargs);
}

}  // namespace

// Binds every name the operations read at run time onto the module; they are imported once here.
PYBIND11_MODULE(caption_trainer, m) {
    m.doc() = "Text-to-image finetuner of recovery and its Lightning training module.";
    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "pathlib", {"Path"});
    m.attr("torch") = py::module_::import("torch");
    m.attr("pl") = py::module_::import("pytorch_lightning");
    vk::bind_names(m, "pytorch_lightning.callbacks", {"EarlyStopping", "ModelCheckpoint"});
    vk::bind_names(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
    vk::bind_names(m, "ConfigSpace",
                   {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                    "UniformIntegerHyperparameter"});
    vk::bind_names(m, "velka.config.hyperparameters", {"Boolean"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.data.velka_datamodule", {"VelkaDataModule"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners", {"VelkaFinetuner"});
    for (const char *name : {"bundle_infer", "noise_clock", "utils"})
        m.attr(name) = py::module_::import(
            (std::string("velka_pro.algorithms.recovery.finetuners.diffusers.") + name).c_str());
    vk::bind_names(m, "velka_pro.algorithms.recovery.utils",
                   {"get_dtype", "get_trainable_parameters", "split_defaults"});
    // bitsandbytes is optional only for ImportError; any other failure while importing it
    // propagates and stops the module import.
    try {
        m.attr("AdamW8bit") = py::module_::import("bitsandbytes.optim").attr("AdamW8bit");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        m.attr("AdamW8bit") = py::none();
    }

    // TextToImageFinetuner derives from VelkaFinetuner and exposes its three operations as
    // classmethods.
    vk::ClassBuilder(m, "TextToImageFinetuner", m.attr("VelkaFinetuner"), "Finetuner for text-to-image models.")
        .def_classmethod("get_hyperparameters", "(cls, **override_defaults) -> list", &get_hyperparameters,
                         "Declare the finetuner's hyperparameters.\n\n"
                         "Parameters\n----------\n**override_defaults\n    Defaults to use in place of the "
                         "finetuner's own (training_batch_size 0, gradient_accumulation_steps 1, num_epochs 1, "
                         "validate_every_n_epoch 1.0, learning_rate 1e-4, weight_decay 1e-2, report_to \"none\", "
                         "optimizer \"AdamW8bit\" with CUDA else \"AdamW\").\n\n"
                         "Returns\n-------\nlist\n    The nine hyperparameter declarations.")
        .def_classmethod("validate", "(cls, pipeline: Any, smash_config: SmashConfigPrefixWrapper) -> None",
                         &validate,
                         "Refuse what finetuning would fail on, before anything changes.\n\n"
                         "The pipeline needs a denoiser; `num_epochs` and `learning_rate` must be above 0; the data "
                         "must be captioned images (not a distillation recording) with non-empty training and "
                         "validation sets, served by a collate function that takes `output_format` and turns the "
                         "first training item into (captions, 4-D float images).\n\n"
                         "Parameters\n----------\npipeline : Any\n    The diffusers pipeline.\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n\n"
                         "Returns\n-------\nNone\n\nRaises\n------\nValueError\n    Naming what to change.")
        .def_classmethod("finetune", "(cls, pipeline: Any, smash_config: SmashConfigPrefixWrapper, seed: int, "
                                     "recoverer: str) -> Any",
                         &finetune,
                         "Finetune the pipeline's trainable parameters on the configuration's captioned images.\n\n"
                         "`validate` first; one validation pass over the untrained pipeline, then training under "
                         "Lightning's Trainer on the configured device, inside an isolated random state seeded from "
                         "`seed`. A non-finite loss stops training with FloatingPointError. Each run checkpoints into "
                         "a folder of its own under \"recovery\" in the cache directory; when it ends, completed, "
                         "failed or interrupted, its best checkpoint so far moves into \"recovery\" itself as "
                         "\"<recoverer>-epoch=NN-validation_loss=N.NNNN.ckpt\" (a taken name gets \"-v1\", ...). "
                         "The returned pipeline carries the weights of the last training step.\n\n"
                         "Parameters\n----------\npipeline : Any\n    The diffusers pipeline.\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n"
                         "seed : int\n    The seed of this finetuning.\nrecoverer : str\n    The calling "
                         "recoverer's algorithm name (log lines, checkpoint names).\n\n"
                         "Returns\n-------\nAny\n    The pipeline, moved to the configured device.")
        .finish();

    // DenoiserTL derives from Lightning's LightningModule; Lightning drives its steps, epoch hooks
    // and optimizer setup.
    vk::ClassBuilder(m, "DenoiserTL", m.attr("pl").attr("LightningModule"),
                     "Lightning module that trains a diffusion pipeline's denoiser on captioned images.\n\n"
                     "The pipeline's VAE and prompt encoder prepare each batch; the denoiser's prediction is "
                     "compared with the training scheduler's target by mean squared error. Validation batches "
                     "repeat their timesteps and noise from one run to the next.")
        .def("__init__",
             "(self, pipeline: Any, optimizer_name: str, learning_rate: float, weight_decay: float, recoverer: str, "
             "use_cpu_offloading: bool = False, validation_seed: int = 42) -> None",
             &init, "Initialize the training module.")
        .def("forward",
             "(self, noisy_latents: torch.Tensor, encoder_hidden_states: Any, timesteps: torch.Tensor) "
             "-> torch.Tensor",
             [](py::object self, py::object noisy_latents, py::object states, py::object timesteps) {
                 // Delegates to the pipeline-specific inference function chosen in the
                 // constructor, passing the pipeline with the noisy latents, prompt states and
                 // timesteps.
                 return self.attr("bundle_infer")(self.attr("pipeline"), noisy_latents, states, timesteps);
             },
             "Run the denoiser on the noisy latents; the prediction has their layout.")
        .def("prepare_latents_targets",
             "(self, images: torch.Tensor, timesteps: torch.Tensor, generator: torch.Generator | None = None) "
             "-> tuple[torch.Tensor, torch.Tensor]",
             &prepare_latents_targets,
             "Encode the images to latents and return (noisy latents, training target) at the timesteps.")
        .def("encode_prompt", "(self, captions: list[str]) -> Any", &encode_prompt,
             "Encode the captions with the pipeline's `encode_prompt`.")
        .def("training_step", "(self, batch: tuple, batch_idx: int) -> dict[str, torch.Tensor]", &training_step,
             "Compute the loss of one training batch.")
        .def("validation_step", "(self, batch: tuple, batch_idx: int) -> dict[str, torch.Tensor]", &validation_step,
             "Compute the loss of one validation batch with the fixed seed of its position.")
        .def("loss", "(self, model_pred: torch.Tensor, target: torch.Tensor) -> torch.Tensor",
             [](py::object, py::object prediction, py::object target) {
                 // Uses the mean reduction, so the loss is one scalar per batch, which epoch_line
                 // later stacks.
                 return VK_IMPORT("torch.nn.functional", "mse_loss")(prediction, target);
             },
             "Mean squared error between prediction and target.")
        .def("on_train_epoch_end", "(self) -> None",
             [](py::object self) { epoch_line(self, "train_losses", "train"); },
             "Log the mean training loss of the epoch.")
        .def("on_validation_epoch_end", "(self) -> None", &on_validation_epoch_end,
             "Log the mean validation loss of the run (nothing for the sanity check).")
        .def("configure_optimizers", "(self) -> torch.optim.Optimizer", &configure_optimizers,
             "Build the optimiser over the pipeline's trainable parameters.")
        .finish();
}
