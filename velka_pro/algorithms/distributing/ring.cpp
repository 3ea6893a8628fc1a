// RingDistributer: the distributer "ring_attn". Every process of a distributed job (one per device) holds its own
// copy of a FLUX or Wan pipeline; the pipeline call shares one random seed over the processes, and the transformer
// runs each process's consecutive slice of the token sequence with ring attention across them, gathering the
// output, so that every process returns what one unsharded process would.
//
// The operations read the names the module binds at import (the attention context, the gather, the transformer
// classes, torch's context-parallel module) from the module when they run, as a Python module's functions read
// their globals.
#include "velka_algorithm.hpp"
#include "gather.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.distributing.ring";
// Set on every replacement forward, so a second wrap of the same transformer is recognised.
constexpr const char *kMarker = "_ring_sharded";
// The pipeline attribute that keeps the owner of the shared-seed call hook (hooks hold their owners weakly).
constexpr const char *kSeedCall = "_ring_shared_seed";

VK_MODULE_GLOBALS(kModule)

using vk::call;

const py::object &torch() { return VK_MODULE("torch"); }
const py::object &dist() { return VK_MODULE("torch.distributed"); }

// Processes of the default process group, 0 when there is none.
long long process_count() {
    if (!vk::truthy(dist().attr("is_available")()) || !vk::truthy(dist().attr("is_initialized")())) return 0;
    return py::cast<long long>(dist().attr("get_world_size")());
}

bool cuda() { return vk::truthy(torch().attr("cuda").attr("is_available")()); }

// The device of process `rank`: its GPU, or the CPU on a machine without CUDA.
py::str process_device(long long rank) { return cuda() ? py::str("cuda:" + std::to_string(rank)) : py::str("cpu"); }

std::string text_of(const py::handle &value) { return py::cast<std::string>(py::repr(value)); }

// `world_size` and `rank` as exact ints with 1 <= world_size and 0 <= rank < world_size.
std::pair<long long, long long> world_and_rank(const py::handle &world_size, const py::handle &rank) {
    const long long ws = vk::arg_index(world_size, "world_size");
    const long long r = vk::arg_index(rank, "rank");
    if (ws < 1) throw py::value_error("`world_size` must be at least 1, not " + text_of(world_size) + ".");
    if (r < 0 || r >= ws)
        throw py::value_error("`rank` must lie in [0, " + text_of(world_size) + "), not " + text_of(rank) + ".");
    return {ws, r};
}

// ---------------------------------------------------------------------------------------------------------------
// Slicing

long long axis_length(const py::object &tensor, const char *name, long long dim) {
    if (!py::isinstance(tensor, VK_IMPORT("torch", "Tensor")))
        throw py::type_error("`" + std::string(name) + "` must be a tensor, not " + vk::type_name(tensor) + ".");
    return py::cast<long long>(tensor.attr("size")(dim));
}

// Checked on every process before any collective: all hold the same shapes, so all raise together.
void check_divisible(const py::object &tensor, const char *name, long long dim, long long world_size) {
    const long long length = axis_length(tensor, name, dim);
    if (length % world_size != 0)
        throw py::value_error("Ring attention over " + std::to_string(world_size) + " processes needs `" + name +
                              "` to have a multiple of " + std::to_string(world_size) + " tokens along dimension " +
                              std::to_string(dim) + "; it has " + std::to_string(length) + ".");
}

// This process's consecutive piece: a view of the tensor.
py::object piece(const py::object &tensor, long long dim, long long world_size, long long rank) {
    return tensor.attr("chunk")(world_size, py::arg("dim") = dim)[py::int_(rank)];
}

// ---------------------------------------------------------------------------------------------------------------
// Shared-seed pipeline call

py::object sync_tensor(py::object tensor, py::object dim, py::object group) {
    const long long d = vk::arg_int(dim, "dim");
    ring_gather::check_gatherable(tensor);
    return ring_gather::all_gather(tensor, d, ring_gather::process_group(group));
}

long long world_size_of(const py::handle &value) {
    const long long ws = vk::arg_index(value, "world_size");
    if (ws < 1) throw py::value_error("`world_size` must be at least 1, not " + text_of(value) + ".");
    return ws;
}

void seed_call_init(py::object self, py::object world_size) {
    world_size_of(world_size);
    self.attr("world_size") = world_size;
    self.attr("_hook") = py::none();
}

py::object shared_seed_call(py::object self, py::tuple args, py::dict kwargs) {
    // The keyword `rank` never reaches the pipeline.
    py::object rank_kw = vk::kw_get(kwargs, "rank") ? py::object(kwargs.attr("pop")("rank")) : py::object();
    py::handle generator = vk::kw_get(kwargs, "generator");
    // No generator, or None: every process seeds one with the value that process 0 draws.
    if (!generator || generator.is_none()) {
        const long long rank =
            rank_kw ? vk::arg_index(rank_kw, "rank") : py::cast<long long>(dist().attr("get_rank")());
        if (rank < 0) throw py::value_error("`rank` must not be negative, not " + std::to_string(rank) + ".");
        const long long world_size = world_size_of(self.attr("world_size"));
        const long long processes = py::cast<long long>(dist().attr("get_world_size")());
        if (processes != world_size)
            throw py::value_error("The pipeline call was wrapped for " + text_of(self.attr("world_size")) +
                                  " processes, but the default process group has " + std::to_string(processes) + ".");
        const py::object &t = torch();
        py::object device = process_device(rank);
        py::object int64 = t.attr("int64");
        py::object info = t.attr("iinfo")(int64);
        py::list size;
        size.append(1);
        py::object seed_t = t.attr("randint")(0, info.attr("max"), size, py::arg("dtype") = int64,
                                              py::arg("device") = device);
        seed_t = bound("sync_tensor")(seed_t, py::arg("dim") = 0, py::arg("group") = py::none());
        py::object first = seed_t.attr("chunk")(world_size, py::arg("dim") = 0)[py::int_(0)].attr("item")();
        // Into [2**63, 2**64 - 2], the unsigned range that `manual_seed` takes.
        py::object seed = first.attr("__sub__")(info.attr("min"));
        py::object gen = t.attr("Generator")(py::arg("device") = device);
        gen.attr("manual_seed")(seed);
        kwargs["generator"] = gen;
    }
    return call(vk::hook_original(self.attr("_hook")), args, kwargs);
}

// The shared-seed call hook goes on the pipeline's `__call__` (so calls of the object itself reach it too); the
// pipeline keeps its owner. A pipeline wrapped again gets a new owner, and the old hook passes straight through.
void wrap_pipeline_call(py::object model, py::object world_size) {
    world_size_of(world_size);
    py::object owner = bound("_SharedSeedCall")(world_size);
    vk::Transaction tx;
    tx.setattr(model, kSeedCall, owner);
    py::object record = vk::install_hook(model, "__call__", owner, "_wrapped_pipe_call");
    tx.on_rollback([record] { vk::remove_hook(record); });
    owner.attr("_hook") = record;
    tx.commit();
}

// The owner of the pipeline's shared-seed call hook, or a null object.
py::object seed_call(const py::object &model) {
    py::object owner = vk::instance_attr(model, VK_STR(kSeedCall));
    return owner && py::isinstance(owner, bound("_SharedSeedCall")) ? owner : py::object();
}

// ---------------------------------------------------------------------------------------------------------------
// Replacement forwards

bool is_sharded(const py::object &forward) {
    py::object flag = vk::getattr_or_null(forward, kMarker);
    return flag && vk::truthy(flag);
}

// The replacement `fn` made to look like the forward it replaces: its name, documentation and `__wrapped__` (as
// functools.wraps gives them), and a signature that reports the replaced forward's parameters once `fn` is bound
// (inspect drops the first parameter of a bound method).
void dress(py::object fn, const py::object &previous) {
    VK_IMPORT("functools", "update_wrapper")(fn, previous);
    const py::object &inspect = VK_MODULE("inspect");
    py::object sig;
    try {
        sig = inspect.attr("signature")(previous);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (sig) {
        py::list params;
        params.append(inspect.attr("Parameter")("__vk_self", inspect.attr("Parameter").attr("POSITIONAL_ONLY")));
        for (auto p : sig.attr("parameters").attr("values")()) params.append(p);
        fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
    }
    fn.attr(kMarker) = true;
}

// What `model.forward(...)` calls, as Python would call it: a bound method (the class's forward, or the backbone
// hook that a cache helper installed as a method bound to its hook record) or a callable stored on the instance,
// which Python never binds. Binding again with `__get__` would rebind a bound method's function to another
// object.
py::object inner_of(const py::object &previous) { return previous; }

// `out` with element 0 replaced by `sample`, in the same type: a tuple, a named tuple, or an output object (a
// dataclass whose first field holds the sample); anything else indexable becomes a tuple.
bool is_exactly(const py::object &value, const char *builtin) {
    return py::type::handle_of(value).is(VK_MODULE("builtins").attr(builtin));
}

py::object replace_first(const py::object &out, const py::object &sample) {
    if (py::isinstance<py::tuple>(out)) {
        if (!is_exactly(out, "tuple") && vk::hasattr(out, "_fields") && vk::hasattr(out, "_replace")) {
            py::dict change;
            change[vk::to_tuple(out.attr("_fields"))[0]] = sample;
            return call(out.attr("_replace"), py::tuple(), change);
        }
    } else if (vk::truthy(VK_IMPORT("dataclasses", "is_dataclass")(out)) && vk::hasattr(out, "keys")) {
        py::list keys = vk::to_list(out.attr("keys")());
        if (!keys.empty()) {
            py::dict change;
            change[keys[0]] = sample;
            return call(VK_IMPORT("dataclasses", "replace"), py::make_tuple(out), change);
        }
    }
    py::list result;
    result.append(sample);
    for (const py::object &item : vk::items(out[py::slice(1, {}, {})])) result.append(item);
    return vk::to_tuple(result);
}

py::object flux_forward(long long world_size, long long rank, const py::object &mesh, const py::object &smash_config,
                        py::object self, py::object hidden_states, py::object encoder_hidden_states,
                        py::object img_ids, py::object txt_ids, py::tuple args, py::dict kwargs) {
    struct Cut {
        py::object *value;
        const char *name;
        long long dim;
    };
    // Position ids: tokens on the second-from-last axis (the first of the usual two-dimensional ids).
    std::vector<Cut> cuts{{&hidden_states, "hidden_states", 1}};
    if (!encoder_hidden_states.is_none()) cuts.push_back({&encoder_hidden_states, "encoder_hidden_states", 1});
    if (!img_ids.is_none()) cuts.push_back({&img_ids, "img_ids", -2});
    if (!txt_ids.is_none()) cuts.push_back({&txt_ids, "txt_ids", -2});
    for (const Cut &cut : cuts) check_divisible(*cut.value, cut.name, cut.dim, world_size);
    for (const Cut &cut : cuts) *cut.value = piece(*cut.value, cut.dim, world_size, rank);

    py::object inner = self.attr("inner_forward");
    py::tuple call_args = py::make_tuple(hidden_states, encoder_hidden_states) + args;
    py::dict call_kwargs;
    call_kwargs["img_ids"] = img_ids;
    call_kwargs["txt_ids"] = txt_ids;
    for (auto item : kwargs) call_kwargs[item.first] = item.second;

    py::object context = bound("RingDistributedContext")(mesh, smash_config);
    py::object out = vk::with_context(context, [&](py::object) { return call(inner, call_args, call_kwargs); });
    py::object sample = out[py::int_(0)];
    py::object gathered =
        bound("sync_tensor")(sample, py::arg("dim") = -2, py::arg("group") = ring_gather::default_group());
    return replace_first(out, gathered);
}

// `cache_helper` is accepted for the callers that hand it on; the previous forward already is its hook when it hooks
// the transformer (see `inner_of`).
void wrap_flux(py::object model, py::object world_size, py::object smash_config, py::object rank, py::object mesh,
               py::object /*cache_helper*/) {
    const auto [ws, r] = world_and_rank(world_size, rank);
    py::object previous = model.attr("forward");
    if (is_sharded(previous)) throw py::value_error("The transformer's forward is already sequence-sharded.");
    py::object inner = inner_of(previous);

    py::object impl = py::cpp_function([ws, r, mesh, smash_config](py::object self, py::object hidden_states,
                                                                   py::object encoder_hidden_states, py::object img_ids,
                                                                   py::object txt_ids, py::tuple args,
                                                                   py::dict kwargs) {
        return flux_forward(ws, r, mesh, smash_config, std::move(self), std::move(hidden_states),
                            std::move(encoder_hidden_states), std::move(img_ids), std::move(txt_ids),
                            std::move(args), std::move(kwargs));
    });
    py::object fn = vk::make_function(
        kModule, "new_forward",
        "(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, **kwargs)", impl,
        "Run this process's slice of the tokens through `inner_forward` under ring attention; gather the sample.");
    dress(fn, previous);
    py::object replacement = fn.attr("__get__")(model);

    // Both attributes or neither.
    vk::Transaction tx;
    tx.setattr(model, "forward", replacement);
    tx.setattr(model, "inner_forward", inner);
    tx.commit();
}

// `rotary_emb`'s tensors cut to this process's tokens, along the axis of the sequence length `total`: the
// second-from-last for one tensor of positions x features, the position axis of each tensor of a (cos, sin) pair.
py::object cut_rotary_tensor(const py::object &tensor, long long total, long long world_size, long long rank) {
    if (!py::isinstance(tensor, VK_IMPORT("torch", "Tensor")))
        throw py::type_error("`rotary_emb` must be a tensor or a tuple of tensors, not " + vk::type_name(tensor) +
                             ".");
    const long long dims = py::cast<long long>(tensor.attr("dim")());
    for (long long dim = -2; dim >= -dims; --dim)
        if (py::cast<long long>(tensor.attr("size")(dim)) == total) return piece(tensor, dim, world_size, rank);
    throw py::value_error("`rotary_emb` has no axis of the sequence length " + std::to_string(total) + ".");
}

py::object cut_rotary(const py::object &rotary, long long total, long long world_size, long long rank) {
    const bool tuple = is_exactly(rotary, "tuple");
    if (tuple || is_exactly(rotary, "list")) {
        py::list cut;
        for (const py::object &item : vk::items(rotary)) cut.append(cut_rotary_tensor(item, total, world_size, rank));
        return tuple ? py::object(vk::to_tuple(cut)) : py::object(cut);
    }
    return cut_rotary_tensor(rotary, total, world_size, rank);
}

py::object wan_block_forward(long long world_size, long long rank, const py::object &mesh,
                             const py::object &smash_config, py::object self, py::object hidden_states,
                             py::object encoder_hidden_states, py::object temb, py::object rotary_emb,
                             py::object block_ref, py::object original_forward, py::object layer_id,
                             py::object num_layers) {
    const long long layer = vk::arg_index(layer_id, "_layer_id");
    const long long layers = vk::arg_index(num_layers, "_num_layers");
    long long total;
    if (layer == 0) {
        check_divisible(hidden_states, "hidden_states", -2, world_size);
        total = axis_length(hidden_states, "hidden_states", -2);
    } else {
        total = axis_length(hidden_states, "hidden_states", -2) * world_size;
    }
    rotary_emb = cut_rotary(rotary_emb, total, world_size, rank);
    if (layer == 0) hidden_states = piece(hidden_states, -2, world_size, rank);

    // In a deep copy of the model the block is a copy: it runs its own saved forward, with its own weights.
    py::object block = block_ref;
    py::object forward = original_forward;
    if (!self.is(block_ref)) {
        block = self;
        forward = self.attr("original_forward");
    }
    py::object compiled = vk::getattr_or_null(block, "compiled_forward");
    if (compiled && !compiled.is_none()) forward = compiled;

    py::object context = bound("RingDistributedContext")(mesh, smash_config);
    hidden_states = vk::with_context(
        context, [&](py::object) { return forward(hidden_states, encoder_hidden_states, temb, rotary_emb); });
    if (layer == layers - 1)
        hidden_states = bound("sync_tensor")(hidden_states, py::arg("dim") = -2,
                                             py::arg("group") = ring_gather::default_group());
    return hidden_states;
}

void wrap_wan(py::object model, py::object world_size, py::object smash_config, py::object rank, py::object mesh) {
    const auto [ws, r] = world_and_rank(world_size, rank);
    py::object blocks_attr = model.attr("blocks");
    const long long count = static_cast<long long>(vk::length(blocks_attr));
    py::list blocks = vk::to_list(blocks_attr);
    if (static_cast<long long>(blocks.size()) != count)
        throw py::value_error("`blocks` reports " + std::to_string(count) + " blocks but yields " +
                              std::to_string(blocks.size()) + ".");

    // Every replacement is built before the first block changes.
    struct Plan {
        py::object block, previous, replacement;
    };
    std::vector<Plan> plans;
    for (long long i = 0; i < count; ++i) {
        py::object block = blocks[i];
        py::object previous = block.attr("forward");
        if (is_sharded(previous))
            throw py::value_error("Block " + std::to_string(i) + "'s forward is already sequence-sharded.");
        py::object impl = py::cpp_function(
            [ws, r, mesh, smash_config](py::object self, py::object hidden_states, py::object encoder_hidden_states,
                                        py::object temb, py::object rotary_emb, py::object block_ref,
                                        py::object original_forward, py::object layer_id, py::object num_layers) {
                return wan_block_forward(ws, r, mesh, smash_config, std::move(self), std::move(hidden_states),
                                         std::move(encoder_hidden_states), std::move(temb), std::move(rotary_emb),
                                         std::move(block_ref), std::move(original_forward), std::move(layer_id),
                                         std::move(num_layers));
            });
        py::dict env;
        env["__vk_block"] = block;
        env["__vk_previous"] = previous;
        const std::string signature =
            "(self, hidden_states, encoder_hidden_states, temb, rotary_emb, _block_ref=__vk_block, "
            "_original_forward=__vk_previous, _layer_id=" +
            std::to_string(i) + ", _num_layers=" + std::to_string(count) + ")";
        py::object fn = vk::make_function(
            kModule, "block_forward", signature, impl,
            "Run the block on this process's slice of the video tokens under ring attention; the first block cuts "
            "the sequence, the last one gathers it.",
            env);
        dress(fn, previous);
        plans.push_back({block, previous, fn.attr("__get__")(block)});
    }

    // Either every block is wrapped or none: a failing assignment puts back what the earlier ones held.
    vk::Transaction tx;
    for (const Plan &plan : plans) {
        tx.setattr(plan.block, "original_forward", plan.previous);
        tx.setattr(plan.block, "forward", plan.replacement);
    }
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------------------
// RingDistributer

constexpr const char *kGpuMessage = "RingDistributer requires at least 2 GPUs";

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(bound("Boolean")(
        "convert_to_f32", py::arg("default") = true,
        py::arg("meta") = vk::meta("Allowing intermediate computations in the attention mechanism to be upcast to "
                                   "32-bit.")));
    out.append(bound("CategoricalHyperparameter")(
        "rotate_method", py::arg("default_value") = "ALL_TO_ALL",
        py::arg("meta") = vk::meta("The method to use for rotating the computations."),
        py::arg("choices") = vk::str_list({"ALL_TO_ALL", "ALL_GATHER"})));
    return std::move(out);
}

// "flux", "wan" or nullptr.
const char *transformer_kind(const py::object &transformer) {
    if (py::isinstance(transformer, bound("FluxTransformer2DModel"))) return "flux";
    if (py::isinstance(transformer, bound("WanTransformer3DModel"))) return "wan";
    return nullptr;
}

bool model_check(py::object, py::object model) {
    // The processes of the job, one per device: the default process group, not a count of visible devices.
    if (process_count() < 2) throw py::value_error(kGpuMessage);
    py::object transformer = vk::getattr_or_null(model, "transformer");
    return transformer && transformer_kind(transformer) != nullptr;
}

// The resamplers list ring_attn, which does not list them: the pair passes the compatibility rule and is refused
// here, before anything changes (chosen in the same smash, or already running on the pipeline).
void validate_smash(py::object, py::object model, py::object smash_config) {
    py::object chosen = smash_config.attr("_base_config")["resampler"];
    py::object helper = vk::getattr_or(model, "resampling_helper", py::none());
    const bool running = !helper.is_none() && vk::truthy(vk::getattr_or(helper, "enabled", py::bool_(false)));
    if (!chosen.is_none() || running)
        throw py::value_error("ring_attn cannot run with a resampler (" +
                              (running ? std::string("one runs on the pipeline") :
                                         "'" + py::cast<std::string>(py::str(chosen)) + "' is chosen") +
                              "): it rewrites the transformer's arguments in a hook that the ring forward would feed "
                              "with slices.");
}

py::dict import_packages(py::object) {
    py::module_::import("torch.distributed.tensor.experimental._attention");
    return py::dict();
}

py::object apply(py::object, py::object model, py::object smash_config) {
    // Everything is checked before the first change.
    py::object transformer = model.attr("transformer");
    const char *kind = transformer_kind(transformer);
    if (!kind)
        throw py::value_error("Unsupported transformer type: " +
                              py::cast<std::string>(py::str(py::type::handle_of(transformer))));
    py::object ring = bound("ring_attention");
    if (ring.is_none())
        throw py::import_error(
            "Ring attention needs torch.distributed.tensor.experimental._attention, which this torch lacks.");
    const long long world_size = process_count();
    if (world_size < 2) throw py::value_error(kGpuMessage);
    if (seed_call(model) || is_sharded(transformer.attr("forward")))
        throw py::value_error("ring_attn was already applied to this pipeline.");
    if (std::string(kind) == "wan") {
        for (const py::object &block : vk::items(transformer.attr("blocks")))
            if (is_sharded(block.attr("forward")))
                throw py::value_error("ring_attn was already applied to this pipeline.");
    }
    py::object options = ring.attr("_cp_options");
    const py::bool_ convert_to_f32(vk::truthy(smash_config["convert_to_f32"]));
    py::object rotate_method = ring.attr("_RotateMethod").attr(smash_config["rotate_method"]);
    py::object base_config = smash_config.attr("_base_config");
    py::object cache_helper = vk::getattr_or(model, "cache_helper", py::none());
    py::object rank = dist().attr("get_rank")();
    py::object mesh = VK_IMPORT("torch.distributed.device_mesh", "init_device_mesh")(
        cuda() ? "cuda" : "cpu", py::make_tuple(world_size), py::arg("mesh_dim_names") = py::make_tuple("ring_dim"));

    // The options, the call hook and the transformer wrap are kept together or not at all.
    vk::Transaction tx;
    tx.setattr(options, "convert_to_f32", convert_to_f32);
    tx.setattr(options, "enable_load_balance", py::bool_(false));
    tx.setattr(options, "rotate_method", rotate_method);
    tx.on_rollback([model] {
        if (py::object owner = seed_call(model)) {
            vk::remove_hook(owner.attr("_hook"));
            py::delattr(model, kSeedCall);
        }
    });
    bound("wrap_pipeline_call")(model, py::int_(world_size));
    if (std::string(kind) == "flux")
        bound("wrap_flux2d_transformer_forward")(transformer, py::int_(world_size), base_config, rank, mesh,
                                                 py::arg("cache_helper") = cache_helper);
    else
        bound("wrap_wan3d_transformer_forward")(transformer, py::int_(world_size), base_config, rank, mesh);
    tx.commit();
    return model;
}

constexpr const char *kWrapDoc = "Wrap the transformer forward pass to chunk the inputs and intercept the torch attention function.";

}  // namespace

PYBIND11_MODULE(ring, m) {
    m.doc() = "Ring-attention distribution of FLUX and Wan transformers over the processes of a distributed job.";

    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter"});
    vk::bind_names(m, "diffusers", {"FluxTransformer2DModel", "WanTransformer3DModel"});
    vk::bind_names(m, "velka.config.hyperparameters", {"Boolean"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka_pro.algorithms.distributing", {"VelkaDistributer"});
    vk::bind_names(m, "velka_pro.algorithms.distributing.utils.ring_utils", {"RingDistributedContext"});
    m.attr("ring_attention") = py::none();
    try {
        m.attr("ring_attention") = py::module_::import("torch.distributed.tensor.experimental._attention");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    vk::def_function(m, "sync_tensor", "(tensor, dim, group)", &sync_tensor,
                     "Sync a tensor across a process group.\n\n"
                     "Args:\n"
                     "    tensor: This process's tensor; every process of the group passes the same shape.\n"
                     "    dim (int): The dimension to join along (negative counts from the end).\n"
                     "    group: A ProcessGroup, None for the default process group, or an object whose "
                     "`get_group()` returns one (a one-dimensional device mesh).\n\n"
                     "Returns:\n"
                     "    The tensors of all processes, joined along `dim` in rank order.");

    vk::ClassBuilder(m, "_SharedSeedCall", py::module_::import("builtins").attr("object"),
                     "The shared-seed call of a pipeline, installed by `wrap_pipeline_call` as its `__call__`.\n\n"
                     "A call without a generator (or with `generator=None`) gets one seeded with the value that "
                     "process 0 draws plus 2**63, on this process's device; the keyword `rank` chooses that device "
                     "and is not passed on.")
        .env("Any", m.attr("Any"))
        .def("__init__", "(self, world_size: int) -> None", &seed_call_init,
             "Keep the number of processes whose seeds are gathered.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs) -> Any", &shared_seed_call,
             "Call the wrapped pipeline, with the shared generator when the call brings none.")
        .finish();

    vk::def_function(m, "wrap_pipeline_call", "(model, world_size: int) -> None", &wrap_pipeline_call,
                     "Wrap the model forward pass to set up a generator with rank-specific device.\n\n"
                     "From now on a call of the pipeline (through `__call__` or the object itself) without a "
                     "generator runs with one seeded alike on every process.\n\n"
                     "Args:\n"
                     "    model: The pipeline; its call takes the keyword `generator`.\n"
                     "    world_size (int): The number of processes of the default process group.");

    vk::def_function(
        m, "wrap_flux2d_transformer_forward",
        "(model, world_size: int, smash_config, rank: int, mesh, cache_helper=None) -> None", &wrap_flux,
        (std::string(kWrapDoc) +
         "\n\nThe transformer's `forward` becomes a replacement that keeps this process's slice of `hidden_states`, "
         "`encoder_hidden_states`, `img_ids` and `txt_ids` (each axis a multiple of `world_size`), runs "
         "`inner_forward` (the previous forward as Python calls it: with a cache helper applied before, its "
         "backbone hook, so the cache holds this process's slices) on them inside "
         "`RingDistributedContext` and gathers the sample from every process. The output keeps its type.\n\n"
         "Args:\n"
         "    model: The FLUX transformer.\n"
         "    world_size (int): The number of processes.\n"
         "    smash_config: Handed to `RingDistributedContext`.\n"
         "    rank (int): This process's rank, the number of its slice.\n"
         "    mesh: The one-dimensional device mesh of the ring.\n"
         "    cache_helper: The pipeline's cache helper, or None.")
            .c_str());

    vk::def_function(
        m, "wrap_wan3d_transformer_forward", "(model, world_size: int, smash_config, rank: int, mesh) -> None",
        &wrap_wan,
        (std::string(kWrapDoc) +
         "\n\nEvery block of `model.blocks` gets a replacement forward (its previous one kept as `original_forward`): "
         "the first block keeps this process's slice of the video tokens, every block cuts `rotary_emb` alike and "
         "runs inside `RingDistributedContext`, and the last block gathers the tokens of every process. The "
         "transformer's own forward is left alone.\n\n"
         "Args:\n"
         "    model: The Wan transformer.\n"
         "    world_size (int): The number of processes.\n"
         "    smash_config: Handed to `RingDistributedContext`.\n"
         "    rank (int): This process's rank, the number of its slice.\n"
         "    mesh: The one-dimensional device mesh of the ring.")
            .c_str());

    py::dict references;
    references["Implementation"] = "https://pytorch.org/tutorials/prototype/context_parallel.html";
    references["Paper"] = "https://arxiv.org/abs/2310.01889";

    // Resamplers are not listed: they rewrite the transformer's arguments in a hook that the ring forward, applied
    // after them, would wrap and feed with slices.
    py::dict compatible;
    compatible["compiler"] = vk::str_list({"torch_compile"});
    compatible["cacher"] = vk::str_list({"auto", "taylor_auto"});
    compatible["quantizer"] = vk::str_list({"fp8"});
    compatible["factorizer"] = vk::str_list({"qkv_diffusers"});
    compatible["pruner"] = vk::str_list({"filler_trim"});

    vk::ClassBuilder cls = vk::algorithm_class(
        m, "RingDistributer", "VelkaDistributer",
        "Distributed attention on multiple GPUs computation by using the torch native ring attention "
        "implementation.\n\n"
        "Each GPU stores only its own slice of Q/K/V and participates in a Ring Attention shuffle that lets every "
        "query\n"
        "attend to every key/value. The result is lower KV-cache/activation memory per GPU and higher arithmetic "
        "intensity.",
        vk::algorithm_types(), "ring_attn", references, {"cuda"}, compatible);
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the distributer's hyperparameters.\n\n"
            "Returns:\n    A new list: `convert_to_f32` (a Boolean, default True), then `rotate_method` "
            "(\"ALL_TO_ALL\" or \"ALL_GATHER\", default \"ALL_TO_ALL\").")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check,
             "Check whether the distributer can treat a model.\n\n"
             "Raises ValueError unless the default process group has at least two processes.\n\n"
             "Returns:\n    True for a pipeline whose `transformer` is a FluxTransformer2DModel or a "
             "WanTransformer3DModel.")
        .def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None",
             &validate_smash,
             "Refuse a resampler chosen in the same smash or running on the pipeline; change nothing.\n\n"
             "Raises:\n    ValueError: A resampler is chosen or enabled.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", &import_packages,
             "Import torch's experimental context-parallel attention module.\n\n"
             "Returns:\n    A new empty dict.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Spread the pipeline's transformer over the processes of the job with ring attention.\n\n"
             "Sets torch's process-wide context-parallel options from the configuration, makes the pipeline call "
             "share process 0's seed, builds the one-dimensional device mesh \"ring_dim\" over all processes and "
             "wraps the transformer (FLUX: its forward; Wan: its blocks). Nothing changes when a check fails.\n\n"
             "Args:\n    model: The pipeline; every process applies the same configuration to its own copy.\n"
             "    smash_config: The distributer's own view of the configuration.\n\n"
             "Returns:\n    The same model.");
    cls.finish();
}
