// FluxCachingCacher: the deprecated cacher "legacy_block_memo" for FLUX pipelines, and FluxCacheHelper, which
// serves every block of the transformer from its last computed output on the steps that a periodic plan skips.
//
// The helper hooks the pipeline's call (a generation starts with empty block stores), the transformer's
// `forward` (counts the transformer calls and keeps the plan sized to the scheduler's step count) and the
// `forward` of every block in `transformer_blocks` and `single_transformer_blocks`. All hooks go through the
// toolkit's installer, so they nest with other components' hooks and `disable()` restores exactly.
//
// The operations read the names the module binds at import from the module when they run, as a Python
// module's functions read their globals.
#include "cacher_frame.hpp"

namespace {

// Dotted name of this module. The deprecation warning is issued against it, and the names bound at
// the end of this file are read from it.
constexpr const char *kModule = "velka_pro.algorithms.caching.legacy_block_memo";

// Step count of the plan a helper holds before a generation tells the real one.
constexpr long long kInitialSteps = 50;

using cacher_frame::kCacheIntervalHelp;
using cacher_frame::kStartStepHelp;

constexpr const char *kDeprecation =
    "`legacy_block_memo` is deprecated and will be removed in future versions. Please use the `periodic` cacher "
    "instead.";

// Gives the `bound` lookups used below for `partial`, `create_cyclic_plan`, `FluxCacheHelper`,
// `is_flux_pipeline` and `OrdinalHyperparameter`.
VK_MODULE_GLOBALS(kModule)

long long length(py::handle value) { return static_cast<long long>(vk::length(value)); }

// ---------------------------------------------------------------------------------------------------------------
// FluxCacheHelper: state

// The step-plan factory's plan for `num_steps` steps; it must hold one flag per step.
py::object plan_from(py::handle factory, long long num_steps) {
    // `factory` is called with the step count alone; its other settings come from the keywords it
    // carries. A plan of 49 flags for 50 steps is refused here, before any caller stores it.
    py::object plan = factory(num_steps);
    const long long size = length(plan);
    if (size != num_steps)
        throw py::value_error("The step plan for " + std::to_string(num_steps) + " steps holds " +
                              std::to_string(size) + " flags.");
    return plan;
}

// `scheduler` here is the step-plan factory given to `__init__`, not the pipeline's diffusers
// scheduler, so the plan follows the factory's current keywords.
py::object build_plan(py::handle self, long long num_steps) { return plan_from(self.attr("scheduler"), num_steps); }

// New dicts are bound instead of clearing the old ones, so a dict taken from the helper earlier
// keeps its contents.
void clear_stores(py::handle self) {
    self.attr(VK_STR("cache_transformer")) = py::dict();
    self.attr(VK_STR("cache_single")) = py::dict();
}

// Puts the helper back to the state of a new helper, with `plan` built beforehand.
void commit_reset(py::handle self, py::object plan) {
    // Nothing here builds the plan, so callers build it first: a factory that raises leaves the
    // helper as it was.
    clear_stores(self);
    self.attr(VK_STR("num_steps")) = kInitialSteps;
    self.attr(VK_STR("cur_timestep")) = 0;
    self.attr(VK_STR("schedule")) = std::move(plan);
}

// A missing record (None) and one marked inactive both count as not installed, so wrapping again
// installs a new hook.
bool active(py::handle record) { return !record.is_none() && vk::truthy(record.attr("active")); }

// Whether the plan entry of the current step computes; a step outside the plan computes.
bool computes_now(py::handle self) {
    py::object plan = self.attr(VK_STR("schedule"));
    const long long step = vk::attr_int(self, "cur_timestep");
    // For example, `cur_timestep` 60 against a 50-flag plan computes rather than indexing past the
    // end.
    if (step < 0 || step >= length(plan)) return true;
    return vk::truthy(plan[py::int_(step)]);
}

// ---------------------------------------------------------------------------------------------------------------
// FluxCacheHelper: hooks

struct BlockKind {
    const char *hooks;   // records of the installed hooks
    const char *saved;   // forwards replaced by them, in wrapping order
    const char *store;   // outputs by block index
    const char *method;  // the helper's replacement
};

// The `hooks` and `saved` lists run in parallel: the i-th record was installed over the i-th saved
// `forward`. This kind stores into `cache_transformer`; the single-block kind below stores into
// `cache_single`.
constexpr BlockKind kTransformerBlocks{"_block_hooks", "original_transformer_blocks_forward", "cache_transformer",
                                       "_wrapped_transformer_block"};
constexpr BlockKind kSingleBlocks{"_single_hooks", "original_single_blocks_forward", "cache_single",
                                  "_wrapped_single_block"};

void wrap_transformer_forward(py::object self, py::object pipe) {
    // A transformer already hooked by this helper is left alone. Otherwise, another helper's hook
    // on the same `forward` is refused before anything changes.
    if (active(self.attr("_transformer_hook"))) return;
    py::object transformer = pipe.attr("transformer");
    helper_frame::refuse_second_helper(self, transformer, "forward");
    py::object forward = transformer.attr("forward");
    // The pipeline is bound as an extra leading argument, so `_wrapped_transformer_forward`
    // receives it and reads the scheduler's step count from it.
    self.attr("_transformer_hook") =
        vk::install_hook(transformer, "forward", self, "_wrapped_transformer_forward", py::none(), py::make_tuple(pipe));
    self.attr("original_transformer_forward") = forward;
}

// Reached only through the methods that declare `layer_idx: int`.
void wrap_block(py::object self, py::object block, long long layer_idx, const BlockKind &kind) {
    // A block that already carries an active record of this kind is skipped, so repeated
    // `wrap_modules` calls do not stack hooks on it.
    py::list hooks = self.attr(kind.hooks);
    for (py::handle record : hooks)
        if (py::object(record.attr("target")).is(block) && active(record)) return;
    py::object forward = block.attr("forward");
    py::list saved = self.attr(kind.saved);
    // The replacement computes through what its hook sits on (its record's position is passed along).
    py::int_ slot(py::len(hooks));
    // `slot` is the list length before the append below, which is the index this record takes;
    // `wrapped_block` indexes `hooks` with it to reach the callable below its own hook. Example:
    // transformer block 3 hooked as the fifth record gets layer 3, slot 4.
    py::object record =
        vk::install_hook(block, "forward", self, kind.method, py::none(), py::make_tuple(py::int_(layer_idx), slot));
    saved.append(forward);
    hooks.append(record);
}

// Drops the items of a list from `size` on.
void truncate(py::list items, size_t size) { items.attr("__delitem__")(VK_IMPORT("builtins", "slice")(size, py::none())); }

// Removes the hooks of `records` from `start` on, last first, and drops them from the list.
void remove_hooks_from(py::list records, size_t start) {
    // Removal runs newest first, the reverse of install order, so nested hooks unwind in reverse.
    // A `start` of 0 empties the list.
    for (size_t i = py::len(records); i > start; --i) vk::remove_hook(records[i - 1]);
    truncate(records, start);
}

// A record that is already None is skipped. The attribute is set to None either way, which
// `active` reads as not installed.
void remove_hook_attr(py::handle self, const char *name) {
    py::object record = self.attr(name);
    if (!record.is_none()) vk::remove_hook(record);
    self.attr(name) = py::none();
}

// The block container is copied into a Python list. Both lists are read before the transaction in
// `wrap_modules`, so a transformer lacking either one raises with nothing hooked.
py::list block_list(py::handle transformer, const char *name) {
    if (!vk::hasattr(transformer, name))
        throw py::value_error("The transformer " + vk::type_name(transformer) + " has no `" + name +
                              "`: the block cache needs `transformer_blocks` and `single_transformer_blocks`.");
    return py::list(transformer.attr(name));
}

// Install order is the pipeline call, the transformer's `forward`, the transformer blocks, then
// the single blocks. Hooks already active are kept, so a second call adds only what is missing.
// The four list lengths taken below mark where this call's additions begin.
void wrap_modules(py::object self) {
    py::object model = self.attr("model");
    py::object transformer = model.attr("transformer");
    py::list blocks = block_list(transformer, "transformer_blocks");
    py::list singles = block_list(transformer, "single_transformer_blocks");

    // Everything installed by this call is taken back if any step fails.
    vk::Transaction tx;
    tx.keep_state(self);
    const std::pair<const char *, size_t> lists[] = {
        {kTransformerBlocks.hooks, vk::length(self.attr(kTransformerBlocks.hooks))},
        {kSingleBlocks.hooks, vk::length(self.attr(kSingleBlocks.hooks))},
        {kTransformerBlocks.saved, vk::length(self.attr(kTransformerBlocks.saved))},
        {kSingleBlocks.saved, vk::length(self.attr(kSingleBlocks.saved))}};
    py::object owner = self;
    // Singles come out before transformer blocks because they went in last. lists[0] and lists[1]
    // give the earlier lengths of the two record lists; lists[2] and lists[3] give those of the
    // saved lists.
    tx.on_rollback([owner, lists] {
        // Hooks this call added come out (the lists are shared with the kept state), newest first.
        for (const char *hooks : {kSingleBlocks.hooks, kTransformerBlocks.hooks}) {
            py::list records = owner.attr(hooks);
            const size_t start = hooks == kSingleBlocks.hooks ? lists[1].second : lists[0].second;
            remove_hooks_from(records, start);
        }
        truncate(owner.attr(kTransformerBlocks.saved), lists[2].second);
        truncate(owner.attr(kSingleBlocks.saved), lists[3].second);
    });
    py::object pipe_hook = self.attr("_pipe_hook");
    py::object transformer_hook = self.attr("_transformer_hook");
    // The pipeline hook is added only if none is active, and only a hook added here is registered
    // for rollback.
    if (!active(pipe_hook)) {
        py::object record = vk::install_hook(model, "__call__", self, "_wrapped_pipe_call");
        tx.on_rollback([record] { vk::remove_hook(record); });
        self.attr("_pipe_hook") = record;
    }
    // Called through `self` with the pipeline as `pipe`. Comparing the record before and after
    // this call tells whether it installed a new transformer hook that a rollback must remove.
    self.attr("wrap_transformer_forward")(model);
    py::object installed = self.attr("_transformer_hook");
    if (!installed.is(transformer_hook)) tx.on_rollback([installed] { vk::remove_hook(installed); });
    // A block's position in its list becomes its `layer_idx`, the key of its entry in the block
    // store.
    for (size_t i = 0; i < py::len(blocks); ++i) self.attr("wrap_block_forward_transformer")(blocks[i], py::int_(i));
    for (size_t i = 0; i < py::len(singles); ++i) self.attr("wrap_block_forward_single")(singles[i], py::int_(i));
    // After the commit nothing is taken back; a failure in any earlier step runs the registered
    // rollbacks instead.
    tx.commit();
}

// Undoes `wrap_modules` in reverse order: single blocks, transformer blocks, the transformer, then
// the pipeline call.
void unwrap_modules(py::object self) {
    remove_hooks_from(self.attr(kSingleBlocks.hooks), 0);
    remove_hooks_from(self.attr(kTransformerBlocks.hooks), 0);
    remove_hook_attr(self, "_transformer_hook");
    remove_hook_attr(self, "_pipe_hook");
}

// ---------------------------------------------------------------------------------------------------------------
// FluxCacheHelper: replacements

// A pipeline call starts a generation: nothing of the previous one is served.
// Whether the call asks for true classifier-free guidance (`true_cfg_scale` > 1 with a negative prompt): two
// transformer passes per step, which one block store per block would mix.
bool true_guidance(const py::dict &kwargs) {
    // A missing or None scale, or one not greater than 1, means no true guidance. Example:
    // `true_cfg_scale` 4.0 with `negative_prompt` set gives true. The same 4.0 with neither
    // negative key set, or both None, gives false.
    py::handle scale = vk::kw_get(kwargs, "true_cfg_scale");
    if (!scale || scale.is_none() || !vk::compare(scale, py::float_(1.0), Py_GT)) return false;
    for (const char *key : {"negative_prompt", "negative_prompt_embeds"}) {
        py::handle value = vk::kw_get(kwargs, key);
        if (value && !value.is_none()) return true;
    }
    return false;
}

py::object wrapped_pipe_call(py::object self, py::tuple args, py::dict kwargs) {
    // The guidance check comes before the stores are cleared, so a refused call leaves the
    // helper's state as it was.
    if (true_guidance(kwargs))
        throw py::value_error(
            "`legacy_block_memo` does not support true classifier-free guidance (`true_cfg_scale` > 1 with a "
            "negative prompt): its block stores would mix the negative and the positive passes. Use the `periodic` "
            "cacher instead.");
    // Each pipeline call starts at step 0 with empty stores. The original call is reached through
    // the hook's own record, so hooks stacked under it still run.
    clear_stores(self);
    self.attr(VK_STR("cur_timestep")) = 0;
    py::object record = self.attr("_pipe_hook");
    if (record.is_none()) throw py::value_error("The pipeline call hook of this helper is not installed.");
    return vk::hook_original(record)(*args, **kwargs);
}

// One transformer call is one step: the plan follows the scheduler's step count, the counter restarts when the
// count changes or runs past the plan, and a restart empties the block stores.
py::object wrapped_transformer_forward(py::object self, py::object pipe, py::tuple args, py::dict kwargs) {
    py::object record = self.attr("_transformer_hook");
    if (record.is_none()) throw py::value_error("The transformer hook of this helper is not installed.");
    // `pipe.scheduler` is the pipeline's diffusers scheduler, and its timestep count is this
    // generation's step count. Example: the helper holds 50 and a 28-step generation starts. The
    // first call sees 28, builds a 28-flag plan, restarts at step 0 and clears the stores. The
    // 29th call finds step 28 past the plan and restarts again.
    const long long count = length(pipe.attr("scheduler").attr("timesteps"));
    long long num_steps = vk::attr_int(self, "num_steps");
    long long step = vk::attr_int(self, "cur_timestep");
    bool restart = false;
    if (num_steps != count) {
        num_steps = count;
        step = 0;
        restart = true;
    }
    py::object plan = self.attr(VK_STR("schedule"));
    // The plan is also rebuilt whenever its length differs from the step count, even without a
    // restart.
    if (num_steps != length(plan)) plan = build_plan(self, num_steps);
    if (step >= num_steps) {
        step = 0;
        restart = true;
    }
    // The new state is written before the transformer runs, so the block hooks inside this call
    // read the current step and plan.
    self.attr(VK_STR("num_steps")) = num_steps;
    self.attr(VK_STR("schedule")) = plan;
    self.attr(VK_STR("cur_timestep")) = step;
    if (restart) clear_stores(self);

    py::object result = vk::hook_original(record)(*args, **kwargs);
    // The counter advances only after the transformer returns; if the transformer raises, the next
    // call reuses the same step.
    self.attr(VK_STR("cur_timestep")) = vk::attr_int(self, "cur_timestep") + 1;
    return result;
}

// Serves the block's stored output on a skipped step; computes (and stores) on a compute step, or when nothing is
// stored for the block yet.
py::object wrapped_block(py::object self, py::object layer_idx, py::object slot, py::tuple args, py::dict kwargs,
                         const BlockKind &kind) {
    py::object store = self.attr(kind.store);
    // A stored entry is served only on a skipped step. A skipped step that finds nothing stored
    // for the block computes instead. A served output is the stored object itself, returned on
    // every skipped step until the next compute.
    if (!computes_now(self) && store.contains(layer_idx)) return store[layer_idx];
    // The record at `slot` gives the callable below this block's hook, so hooks stacked under it
    // still run.
    py::object output = vk::call(vk::hook_original(py::list(self.attr(kind.hooks))[slot]), args, kwargs);
    // Each computed output replaces the stored one, so the store holds the block's output from its
    // last computed step.
    store[layer_idx] = output;
    return output;
}

// ---------------------------------------------------------------------------------------------------------------
// FluxCacheHelper: operations

void helper_init(py::object self, py::object model, py::object scheduler) {
    // The first plan is built before any attribute is set. A factory that raises, or returns the
    // wrong length, leaves no half-built helper.
    py::object plan = plan_from(scheduler, kInitialSteps);
    self.attr("model") = model;
    self.attr("scheduler") = scheduler;
    self.attr("num_steps") = kInitialSteps;
    self.attr("cur_timestep") = 0;
    self.attr("schedule") = plan;
    // The saved forwards and hook records start empty; nothing is hooked until `enable`.
    self.attr("original_transformer_forward") = py::none();
    self.attr("original_transformer_blocks_forward") = py::list();
    self.attr("original_single_blocks_forward") = py::list();
    self.attr("cache_transformer") = py::dict();
    self.attr("cache_single") = py::dict();
    self.attr("_pipe_hook") = py::none();
    self.attr("_transformer_hook") = py::none();
    self.attr("_block_hooks") = py::list();
    self.attr("_single_hooks") = py::list();
}

void set_params(py::object self, py::object cache_interval, py::object start_step) {
    // Types are checked first, then that at least one setting is given, then the ranges:
    // `cache_interval` at least 1 and `start_step` at least 0.
    if (!cache_interval.is_none()) vk::arg_int(cache_interval, "cache_interval");
    if (!start_step.is_none()) vk::arg_int(start_step, "start_step");
    if (cache_interval.is_none() && start_step.is_none())
        throw py::value_error("Either cache_interval or start_step must be provided.");
    if (!cache_interval.is_none() && vk::arg_index(cache_interval, "cache_interval") < 1)
        throw py::value_error("cache_interval must be at least 1.");
    if (!start_step.is_none() && vk::arg_index(start_step, "start_step") < 0)
        throw py::value_error("start_step must be non-negative.");

    // The factory's bound settings change in place; they are put back if no plan can be built with them.
    py::object keywords = self.attr("scheduler").attr("keywords");
    vk::Transaction tx;
    if (!cache_interval.is_none()) tx.setitem(keywords, py::str("cache_interval"), cache_interval);
    if (!start_step.is_none()) tx.setitem(keywords, py::str("start_step"), start_step);
    // The plan is rebuilt for the current step count, for example 28 after a 28-step generation,
    // not the initial 50.
    py::object plan = build_plan(self, vk::attr_int(self, "num_steps"));
    self.attr("schedule") = plan;
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------------------
// FluxCachingCacher

py::object get_hyperparameters(py::object) {
    // `cache_interval` ranges over 1 to 7 and `start_step` over 0 to 10, since range ends are
    // exclusive; both default to 2.
    const py::object &range = VK_IMPORT("builtins", "range");
    py::list out;
    out.append(bound("OrdinalHyperparameter")("cache_interval", py::arg("sequence") = range(1, 8),
                                              py::arg("default_value") = 2,
                                              py::arg("meta") = vk::meta(kCacheIntervalHelp)));
    out.append(bound("OrdinalHyperparameter")("start_step", py::arg("sequence") = range(0, 11),
                                              py::arg("default_value") = 2,
                                              py::arg("meta") = vk::meta(kStartStepHelp)));
    return std::move(out);
}

// Python's `int(value)`: an exact integer (a bool becomes 0 or 1), a number truncated, a text of digits parsed.
py::object to_int(py::object value) { return VK_IMPORT("builtins", "int")(value); }

py::object apply(py::object, py::object model, py::object smash_config) {
    // The warning is issued on every application, before any configuration value is read.
    cacher_frame::warn_deprecated(VK_MODULE(kModule), kDeprecation);
    // Both settings go through `int()`, so a float 3.0 becomes 3 and a text of digits is parsed. A
    // value that `int()` rejects raises here.
    py::object cache_interval = to_int(smash_config["cache_interval"]);
    py::object start_step = to_int(smash_config["start_step"]);
    // The factory binds both settings as keywords; `set_params` later edits those same keywords in
    // place.
    py::object factory = bound("partial")(bound("create_cyclic_plan"), py::arg("cache_interval") = cache_interval,
                                          py::arg("start_step") = start_step);
    // The lambda builds the helper from the pipeline and the factory; `cacher_frame::attach` keeps
    // it on the pipeline as `flux_cache_helper`.
    cacher_frame::attach(model, "flux_cache_helper", [&] {
        return bound("FluxCacheHelper")(py::arg("model") = model, py::arg("scheduler") = factory);
    });
    return model;
}

}  // namespace

PYBIND11_MODULE(legacy_block_memo, m) {
    // `warnings` and the names below become module attributes; `bound` and the class environment
    // read them from there.
    m.attr("warnings") = py::module_::import("warnings");
    vk::bind_names(m, "functools", {"partial"});
    vk::bind_names(m, "typing", {"Any", "Optional", "Tuple"});
    vk::bind_names(m, "ConfigSpace", {"OrdinalHyperparameter"});
    vk::bind_names(m, "velka.algorithms.caching", {"VelkaCacher"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_flux_pipeline"});
    vk::bind_names(m, "velka_pro.algorithms.caching.utils", {"create_cyclic_plan"});

    vk::ClassBuilder(m, "FluxCacheHelper", py::module_::import("builtins").attr("object"),
                     "Block-level cache of a FLUX pipeline's transformer.\n\n"
                     "On the steps that the plan of `scheduler` (a step-plan factory, called with the step count) "
                     "marks as skipped, every transformer block and single block returns the output it produced at "
                     "the last computed step; the transformer's own layers run on every step. Each pipeline call "
                     "starts with empty block stores.")
        .env("Optional", m.attr("Optional"))
        .env("Tuple", m.attr("Tuple"))
        .env("Any", m.attr("Any"))
        .def("__init__", "(self, model, scheduler) -> None", &helper_init,
             "Initialize the helper with the pipeline and its step-plan factory; a first plan covers 50 steps and "
             "nothing is installed.")
        .def("enable", "(self) -> None",
             [](py::object self) {
                 // The plan is built before hooking and committed after it. A factory failure
                 // therefore installs nothing, and a hook failure, taken back inside
                 // `wrap_modules`, leaves the old state in place.
                 py::object plan = build_plan(self, kInitialSteps);
                 self.attr("wrap_modules")();
                 commit_reset(self, std::move(plan));
             },
             "Reset the helper's state and install its hooks (once; enabling again only resets).")
        .def("disable", "(self) -> None",
             [](py::object self) {
                 // Same order as `enable`: the plan is built first, so a failing factory leaves
                 // the hooks in place.
                 py::object plan = build_plan(self, kInitialSteps);
                 self.attr("unwrap_modules")();
                 commit_reset(self, std::move(plan));
             },
             "Remove the helper's hooks and reset its state.")
        .def("set_params", "(self, cache_interval: Optional[int] = None, start_step: Optional[int] = None) -> None",
             &set_params,
             "Change the plan's settings in the step-plan factory and rebuild the plan for the current step count.")
        .def("save_cache_transformer", "(self, layer_idx: int, img_output, txt_output) -> None",
             [](py::object self, long long layer_idx, py::object img_output, py::object txt_output) {
                 // Keys are Python ints, the same keys the block hooks store under, so these
                 // methods read and write the stores the hooks use.
                 self.attr("cache_transformer")[py::int_(layer_idx)] = py::make_tuple(img_output, txt_output);
             },
             "Store the output pair of a transformer block.")
        .def("retrieve_cache_transformer", "(self, layer_idx: int) -> Optional[Tuple[Any, Any]]",
             [](py::object self, long long layer_idx) -> py::object {
                 py::object store = self.attr("cache_transformer");
                 const py::int_ key(layer_idx);
                 if (!store.contains(key)) return py::none();
                 return vk::result_tuple(store[key], "retrieve_cache_transformer");
             },
             "The stored output pair of a transformer block, or None.")
        .def("save_cache_single", "(self, layer_idx: int, output) -> None",
             [](py::object self, long long layer_idx, py::object output) {
                 self.attr("cache_single")[py::int_(layer_idx)] = output;
             },
             "Store the output of a single block.")
        .def("retrieve_cache_single", "(self, layer_idx: int)",
             [](py::object self, long long layer_idx) -> py::object {
                 py::object store = self.attr("cache_single");
                 const py::int_ key(layer_idx);
                 if (!store.contains(key)) return py::none();
                 return store[key];
             },
             "The stored output of a single block, or None.")
        .def("wrap_block_forward_transformer", "(self, block, layer_idx: int) -> None",
             [](py::object self, py::object block, long long layer_idx) {
                 wrap_block(self, block, layer_idx, kTransformerBlocks);
             },
             "Hook a transformer block's `forward` under its index (a block already hooked stays as it is).")
        .def("wrap_block_forward_single", "(self, block, layer_idx: int) -> None",
             [](py::object self, py::object block, long long layer_idx) {
                 wrap_block(self, block, layer_idx, kSingleBlocks);
             },
             "Hook a single block's `forward` under its index (a block already hooked stays as it is).")
        .def("wrap_transformer_forward", "(self, pipe) -> None", &wrap_transformer_forward,
             "Hook the `forward` of the pipeline's transformer (once).")
        .def("wrap_modules", "(self) -> None", &wrap_modules,
             "Hook the pipeline's call, the transformer and every block; a transformer without both block lists is "
             "refused before anything is hooked, and a failure takes back what this call installed.")
        .def("unwrap_modules", "(self) -> None", &unwrap_modules, "Remove every hook the helper installed.")
        .def("reset_states", "(self) -> None",
             [](py::object self) { commit_reset(self, build_plan(self, kInitialSteps)); },
             "Empty the block stores and go back to step 0 of a 50-step plan.")
        .def("_wrapped_pipe_call", "(self, /, *args, **kwargs)", &wrapped_pipe_call,
             "Start a generation with empty block stores and run the pipeline.")
        .def("_wrapped_transformer_forward", "(self, pipe, /, *args, **kwargs)", &wrapped_transformer_forward,
             "Run the transformer as one step of the plan and advance the step counter.")
        .def("_wrapped_transformer_block", "(self, layer_idx, slot, /, *args, **kwargs)",
             [](py::object self, py::object layer_idx, py::object slot, py::tuple args, py::dict kwargs) {
                 return wrapped_block(self, layer_idx, slot, args, kwargs, kTransformerBlocks);
             },
             "Compute a transformer block or serve its stored output, as the plan says.")
        .def("_wrapped_single_block", "(self, layer_idx, slot, /, *args, **kwargs)",
             [](py::object self, py::object layer_idx, py::object slot, py::tuple args, py::dict kwargs) {
                 return wrapped_block(self, layer_idx, slot, args, kwargs, kSingleBlocks);
             },
             "Compute a single block or serve its stored output, as the plan says.")
        .finish();

    py::dict annotations = vk::algorithm_types();
    annotations["compatible_algorithms"] = "dict[str, list[str]]";
    vk::ClassBuilder cls = cacher_frame::cacher_class(
        m, "FluxCachingCacher",
        "Implements block-level caching for FLUX pipelines (deprecated: use the `periodic` cacher).\n\n"
        "On the steps that a periodic plan skips, every block of the transformer returns its output "
        "from the last computed step.",
        "legacy_block_memo",
        cacher_frame::compatible_algorithms(false, false, {"diffusers_int8", "diffusers_higgs", "fp8", "torchao"}),
        annotations);
    // `get_hyperparameters`, `model_check_fn` and `_apply` are added to the class the cacher frame
    // built above.
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters, cacher_frame::kHyperparametersDoc)
        .def("model_check_fn", "(self, model: Any) -> bool",
             [](py::object, py::object model) { return bound("is_flux_pipeline")(model); },
             "Check whether the cacher can treat a model.\n\n"
             "Args:\n    model: The model to check.\n\n"
             "Returns:\n    True for a FLUX pipeline.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Attach a FLUX block cache helper to the pipeline and enable it.\n\n"
             "Args:\n    model: The pipeline to treat.\n    smash_config: The cacher's own view of the configuration.\n\n"
             "Returns:\n    The same pipeline, carrying the enabled helper as `flux_cache_helper`.");
    cacher_frame::def_validate(cls, "flux_cache_helper");
    vk::finish_algorithm(cls, "cacher");
}
