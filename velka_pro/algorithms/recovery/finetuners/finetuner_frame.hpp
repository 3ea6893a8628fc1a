// Shared by the finetuner modules: an isolated global random state around a body, the trainer's devices, a
// step's result, the checks every engine runs before it starts (also: a warm-up that leaves no step to learn in), a
// loss that must stay finite, and a Lightning run that hands an interrupt back to the caller.
#pragma once

#include "velka_algorithm.hpp"
#include "velka_core.hpp"
#include "velka_files.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace finetuner_frame {

// `with isolate_rng(): return body()`, with `isolate_rng` the context-manager factory the module binds.
// Lightning's context manager restores the global random states (torch, CUDA, numpy, Python) only when its body
// returns; after a failure they are restored here from a snapshot taken on entry, so the caller's random state is
// untouched either way.
template <typename F>
py::object isolated(const py::object &isolate_rng, F &&body) {
    py::object states = VK_IMPORT("lightning_fabric.utilities.seed", "_collect_rng_states")(true);
    vk::Transaction restore;
    restore.on_rollback([states] { VK_IMPORT("lightning_fabric.utilities.seed", "_set_rng_states")(states); });
    py::object result = vk::with_context(isolate_rng(), [&](py::object) -> py::object { return body(); });
    restore.commit();
    return result;
}

// Lightning's `devices` for a torch device: that device alone (never every visible accelerator).
inline py::object trainer_devices(const py::object &device) {
    const std::string kind = py::cast<std::string>(py::str(device.attr("type")));
    if (kind == "cpu") return py::int_(1);
    py::object index = device.attr("index");
    if (index.is_none()) {
        if (kind != "cuda") return py::int_(1);
        index = VK_IMPORT("torch", "cuda").attr("current_device")();
    }
    py::list devices;
    devices.append(index);
    return devices;
}

// The defaults of the settings the text-to-image engines share (the optimiser: 8-bit AdamW where CUDA runs).
inline py::dict engine_defaults() {
    py::dict defaults;
    defaults["training_batch_size"] = 0;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["validate_every_n_epoch"] = 1.0;
    defaults["learning_rate"] = 1e-4;
    defaults["weight_decay"] = 1e-2;
    defaults["report_to"] = "none";
    const bool cuda = vk::truthy(VK_IMPORT("torch", "cuda").attr("is_available")());
    defaults["optimizer"] = cuda ? "AdamW8bit" : "AdamW";
    return defaults;
}

// The help texts that differ between the engines: the batch size and accumulation settings, and the activity named
// in the others ("finetuning", "distillation").
struct EngineHelp {
    const char *batch_size, *accumulation, *activity;
};

// The hyperparameters the text-to-image engines share, in order, with `defaults` (split by the module's
// `split_defaults`); `bound` resolves the names the module binds.
template <typename Bound>
py::list engine_hyperparameters(Bound &&bound, const py::dict &defaults, const EngineHelp &help) {
    static constexpr const char *kValidateHelp =
        "Number of epochs between each round of validation and model checkpointing. If the value is between 0 and 1, "
        "validation will be performed multiple times per epoch, e.g. 1/8 will result in 8 validations per epoch.";
    const std::string activity = help.activity;
    auto [text, numeric] = vk::unpack<2>(bound("split_defaults")(defaults));
    py::object integer = bound("UniformIntegerHyperparameter"), real = bound("UniformFloatHyperparameter");
    py::list out;
    out.append(integer("training_batch_size", py::arg("lower") = 0, py::arg("upper") = 4096,
                       py::arg("default_value") = numeric["training_batch_size"],
                       py::arg("meta") = vk::meta(help.batch_size)));
    out.append(integer("gradient_accumulation_steps", py::arg("lower") = 1, py::arg("upper") = 1024,
                       py::arg("default_value") = numeric["gradient_accumulation_steps"],
                       py::arg("meta") = vk::meta(help.accumulation)));
    out.append(integer("num_epochs", py::arg("lower") = 0, py::arg("upper") = 4096,
                       py::arg("default_value") = numeric["num_epochs"],
                       py::arg("meta") = vk::meta(("Number of epochs for " + activity + ".").c_str())));
    out.append(real("validate_every_n_epoch", py::arg("lower") = 0.0, py::arg("upper") = 4096.0,
                    py::arg("default_value") = numeric["validate_every_n_epoch"],
                    py::arg("meta") = vk::meta(kValidateHelp)));
    out.append(real("learning_rate", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                    py::arg("default_value") = numeric["learning_rate"],
                    py::arg("meta") = vk::meta(("Learning rate for " + activity + ".").c_str())));
    out.append(bound("Constant")("weight_decay", numeric["weight_decay"]));
    out.append(bound("Constant")("report_to", text["report_to"]));
    out.append(bound("Boolean")("use_cpu_offloading", py::arg("default") = false,
                                py::arg("meta") = vk::meta(("Whether to use CPU offloading for " + activity + ".").c_str())));
    out.append(bound("CategoricalHyperparameter")(
        "optimizer", py::arg("choices") = vk::str_list({"AdamW8bit", "AdamW", "Adam"}),
        py::arg("default_value") = text["optimizer"],
        py::arg("meta") = vk::meta(("Which optimizer to use for " + activity + ".").c_str())));
    return out;
}

// What a Lightning training or validation step returns.
inline py::dict step_result(py::object loss) {
    py::dict out;
    out["loss"] = std::move(loss);
    return out;
}

// The start of every `finetune` (declared `seed: int, recoverer: str`): the engine's `validate` on the model and the
// view; returns the seed and the recoverer's name.
inline std::pair<long long, std::string> start(const py::object &cls, const py::object &model, const py::object &view,
                                               long long seed, const py::str &recoverer) {
    cls.attr("validate")(model, view);
    return {seed, py::cast<std::string>(recoverer)};
}

// The whole configuration key of `key` as a user sets it: the prefixes of the nested views, then the key.
inline std::string config_key(const py::object &view, const std::string &key) {
    std::string prefix;
    py::object current = view;
    for (int depth = 0; depth < 8; ++depth) {
        py::object inner = vk::instance_attr(current, VK_STR("_prefix"));
        if (!inner || !py::isinstance<py::str>(inner)) break;
        prefix = py::cast<std::string>(inner) + prefix;
        py::object base = vk::instance_attr(current, VK_STR("_base"));
        if (!base) break;
        current = base;
    }
    return prefix + key;
}

// Refuses settings under which a finetuning would run and train nothing: `num_epochs` and `learning_rate` must be
// above 0.
inline void require_training(const py::object &view) {
    for (const char *key : {"num_epochs", "learning_rate"}) {
        py::object value = view[py::str(key)];
        const double number = vk::arg_float(value, key);
        if (number > 0.0) continue;
        throw py::value_error("The recovery would train nothing: `" + std::string(key) + "` is " +
                              py::cast<std::string>(py::repr(value)) + ". Set " + config_key(view, key) +
                              " above 0, or leave the recoverer out of the configuration.");
    }
}

// The optimiser steps of a training over `items` items in batches of `batch` (one step per `accumulation` batches,
// and one for the epoch's last batches), for `epochs` epochs (a fraction rounds the steps up): at least one step.
inline long long optimiser_steps(long long items, long long batch, long long accumulation, double epochs) {
    const long long batches = (items + std::max(batch, 1LL) - 1) / std::max(batch, 1LL);
    const long long per_epoch = std::max((batches + std::max(accumulation, 1LL) - 1) / std::max(accumulation, 1LL), 1LL);
    return std::max(static_cast<long long>(std::ceil(epochs * static_cast<double>(per_epoch))), 1LL);
}

// Refuses a training whose every optimiser step runs at learning rate 0. A warm-up of `warmup` steps rises from 0,
// so its first step changes no weight; a training of that step alone would report success with the model as it was.
// `counted`: how the `steps` come about ("1 training item in batches of 4, ..."); `remedy`: what to change.
inline void require_learning_step(long long steps, long long warmup, const std::string &counted,
                                  const std::string &remedy) {
    if (warmup <= 0 || steps > 1) return;
    throw py::value_error("The recovery would train nothing: its " + std::to_string(steps) + " optimiser step (" +
                          counted + ") runs at learning rate 0, the first step of a " + std::to_string(warmup) +
                          "-step warm-up that raises the learning rate from 0. Give it at least 2 optimiser steps: " +
                          remedy + ".");
}

// Refuses a split that is missing, holds no item, or (with `nothing_to_learn`, run once the split holds items)
// holds items with nothing to learn from: `nothing_to_learn` returns how (say "holds no text: ..."), or "" when
// the items hold something (`what`: "training" or "validation").
inline void require_items(const py::object &dataset, const char *what, const char *needed_for,
                          const std::function<std::string()> &nothing_to_learn = {}) {
    if (!dataset || dataset.is_none())
        throw py::value_error(std::string("The data module has no ") + what + " set; " + needed_for + ".");
    if (vk::length(dataset) == 0)
        throw py::value_error(std::string("The ") + what + " set is empty; " + needed_for + ".");
    const std::string nothing = nothing_to_learn ? nothing_to_learn() : std::string();
    if (!nothing.empty())
        throw py::value_error(std::string("The ") + what + " set " + nothing + "; " + needed_for + ".");
}

// Raises FloatingPointError when `loss` holds a value that is not finite, naming the phase, the epoch, the batch
// and the optimiser steps done: training stops there, before the value reaches the weights.
inline void require_finite(const py::object &module, const py::object &loss, const char *phase,
                           const py::object &batch_idx) {
    if (vk::truthy(VK_IMPORT("torch", "isfinite")(loss.attr("detach")()).attr("all")())) return;
    const std::string value = py::cast<std::string>(py::str(loss.attr("detach")().attr("float")().attr("mean")().attr("item")()));
    const std::string message =
        std::string("The ") + phase + " loss is " + value + " in epoch " +
        py::cast<std::string>(py::str(module.attr("current_epoch"))) + ", batch " +
        py::cast<std::string>(py::str(batch_idx)) + " (after " +
        py::cast<std::string>(py::str(module.attr("global_step"))) +
        " optimiser steps): the recovery stops before a non-finite value reaches the weights. Check that batch's "
        "data (images, captions, recorded teacher outputs) for NaN or infinite values, and the learning rate.";
    PyErr_SetString(PyExc_FloatingPointError, message.c_str());
    throw py::error_already_set();
}

// Whether `file` opens as a zip archive, the format of torch's checkpoints: one cut short by a kill has no central
// directory.
inline bool complete_archive(const py::object &file) {
    try {
        VK_IMPORT("zipfile", "ZipFile")(file).attr("close")();
        return true;
    } catch (py::error_already_set &error) {
        if (error.matches(VK_IMPORT("zipfile", "BadZipFile")) || error.matches(PyExc_OSError) ||
            error.matches(PyExc_EOFError))
            return false;
        throw;
    }
}

// The folder of one recovery run, `.<recoverer>-XXXXXXXX.running` under "recovery" in the cache directory, removed
// when the run ends, whichever way: its complete Lightning checkpoints ("*.ckpt") then move into "recovery" itself
// (a name already taken gets "-v1", "-v2", ...). A folder left by a killed run is ended alike by the next run. In a
// configuration's own temporary folder, "recovery" goes with that folder when it is left empty.
inline vk::RunFolder recovery_run(vk::Transaction &undo, const py::object &cache_dir, const std::string &recoverer) {
    const py::object &os = VK_MODULE("os");
    py::object folder = os.attr("path").attr("join")(os.attr("fspath")(cache_dir), "recovery");
    vk::RunFolder run(undo, folder, recoverer, vk::KeptFiles{".ckpt", complete_archive});
    vk::note_scratch(cache_dir, folder);
    return run;
}

// Runs `call()`, a call of a Lightning trainer. Lightning answers Ctrl-C by ignoring SIGINT from then on and raising
// SystemExit; the handler goes back and the caller gets the KeyboardInterrupt.
template <typename F>
py::object run_trainer(const py::object &trainer, F &&call) {
    const py::object &signal = VK_MODULE("signal");
    py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
    try {
        return call();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_SystemExit)) throw;
        py::object interrupted = vk::getattr_or_null(trainer, "interrupted");
        if (!interrupted || !vk::truthy(interrupted)) throw;
        if (!signal.attr("getsignal")(signal.attr("SIGINT")).is(handler)) signal.attr("signal")(signal.attr("SIGINT"), handler);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

}  // namespace finetuner_frame
