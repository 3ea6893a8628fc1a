// RingDistributedContext: while it is entered, attention runs as ring attention over a one-dimensional device mesh.
//
// Entering replaces `torch.nn.functional.scaled_dot_product_attention` (which diffusers' attention processors call
// at every use) by `ring_scaled_dot_product_attention`; leaving puts back what was there. Every process holds one
// consecutive slice of the token sequence, so an attention whose keys are as long as its queries is taken as
// attention over the sharded sequence: every query attends to the keys and values of all processes. Attention to
// keys of another length (cross-attention to text states that every process holds whole) runs locally.
//
// Sharded attention runs torch's own ring kernel (`_templated_ring_attention` of its experimental context-parallel
// module, which honours the process-wide `_cp_options`) with the device's flash-attention op that returns the
// log-sum-exp, on the CPU as well. torch's context-parallel dispatcher is not used: on the CPU it gathers queries,
// keys and values and runs the whole attention on every process. Where the kernel does not apply (an attention
// mask, dropout, a load-balanced layout, another device or dtype, tensors that are not batch x heads x tokens x
// features), the keys and values of all processes are gathered and the local queries attend to the whole sequence.
// Both are exact: the decisions depend only on shapes and settings, which every process shares.
#include "velka_core.hpp"
#include "../gather.hpp"

#include <limits>
#include <string>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.distributing.utils.ring_utils";

VK_MODULE_GLOBALS(kModule)
const py::object &functional() { return VK_MODULE("torch.nn.functional"); }
const py::object &torch() { return VK_MODULE("torch"); }

// torch's experimental context-parallel attention module, or None when this torch has none.
const py::object &torch_ring() {
    return VK_ONCE([]() -> py::object {
        try {
            return py::module_::import("torch.distributed.tensor.experimental._attention");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ImportError)) return py::none();
            throw;
        }
    }());
}

long long size_at(const py::object &tensor, long long dim) { return py::cast<long long>(tensor.attr("size")(dim)); }
long long ndim(const py::object &tensor) { return py::cast<long long>(tensor.attr("dim")()); }

// The innermost entered context, or nullptr.
py::object active_context() {
    py::list active = bound("_active");
    const size_t n = active.size();
    return n ? py::object(active[n - 1]) : py::object();
}

py::object call_attention(const py::object &fn, const py::object &query, const py::object &key,
                          const py::object &value, const py::object &attn_mask, const py::object &dropout_p,
                          const py::object &is_causal, const py::object &scale, const py::object &enable_gqa) {
    return fn(py::arg("query") = query, py::arg("key") = key, py::arg("value") = value,
              py::arg("attn_mask") = attn_mask, py::arg("dropout_p") = dropout_p, py::arg("is_causal") = is_causal,
              py::arg("scale") = scale, py::arg("enable_gqa") = enable_gqa);
}

// The flash-attention op of the tensors' device and dtype that returns (output, log-sum-exp), or None.
py::object ring_op(const py::object &query) {
    const std::string device = py::cast<std::string>(query.attr("device").attr("type"));
    py::object dtype = query.attr("dtype");
    const py::object &t = torch();
    const bool half = dtype.is(t.attr("float16")) || dtype.is(t.attr("bfloat16"));
    py::object aten = t.attr("ops").attr("aten");
    if (device == "cpu" && (half || dtype.is(t.attr("float32")) || dtype.is(t.attr("float64"))))
        return aten.attr("_scaled_dot_product_flash_attention_for_cpu");
    if (device == "cuda" && half) return aten.attr("_scaled_dot_product_flash_attention");
    return py::none();
}

bool same_layout(const py::object &a, const py::object &b) {
    return a.attr("dtype").is(b.attr("dtype")) && vk::truthy(a.attr("device").attr("__eq__")(b.attr("device")));
}

// Torch's ring kernel, when it applies; nullptr otherwise.
py::object torch_ring_attention(const py::object &group, const py::object &query, py::object key, py::object value,
                                bool masked, double dropout_p, bool is_causal, const py::object &scale,
                                bool enable_gqa) {
    const py::object &ring = torch_ring();
    if (ring.is_none() || !vk::hasattr(ring, "_templated_ring_attention") || masked || dropout_p != 0.0)
        return py::object();
    if (vk::truthy(ring.attr("_cp_options").attr("enable_load_balance"))) return py::object();
    if (ndim(query) != 4 || ndim(key) != 4 || ndim(value) != 4) return py::object();
    if (!same_layout(query, key) || !same_layout(query, value)) return py::object();
    const long long features = size_at(query, -1);
    if (size_at(key, -1) != features || size_at(value, -1) != features) return py::object();
    if (size_at(query, 0) != size_at(key, 0) || size_at(key, 0) != size_at(value, 0)) return py::object();
    const long long heads = size_at(query, 1);
    const long long kv_heads = size_at(key, 1);
    if (kv_heads != size_at(value, 1) || kv_heads == 0) return py::object();
    if (kv_heads != heads) {
        // Grouped-query attention: every key / value head serves a group of query heads.
        if (!enable_gqa || heads % kv_heads != 0) return py::object();
        key = key.attr("repeat_interleave")(heads / kv_heads, py::arg("dim") = 1);
        value = value.attr("repeat_interleave")(heads / kv_heads, py::arg("dim") = 1);
    }
    py::object op = ring_op(query);
    if (op.is_none()) return py::object();
    py::object out = ring.attr("_templated_ring_attention")(group, 2, op, query, key, value,
                                                            py::arg("is_causal") = is_causal,
                                                            py::arg("scale") = scale);
    return py::tuple(out)[0];
}

// A mask that varies over the key positions only (or not at all), with its key axis gathered from every process.
py::object gathered_mask(const py::object &mask, long long local_keys, const py::object &group) {
    if (mask.is_none() || ndim(mask) == 0) return mask;
    const long long keys = size_at(mask, -1);
    if (keys == 1) return mask;
    if (keys != local_keys)
        throw py::value_error("The attention mask covers " + std::to_string(keys) + " keys, but this process holds " +
                              std::to_string(local_keys) + ".");
    if (ndim(mask) >= 2 && size_at(mask, -2) != 1)
        throw py::value_error(
            "Under ring attention an attention mask may vary over the key positions only (a query axis of size 1).");
    const py::object &t = torch();
    if (mask.attr("dtype").is(t.attr("bool"))) {
        py::object as_bytes = mask.attr("to")(t.attr("uint8"));
        return ring_gather::all_gather(as_bytes, -1, group).attr("to")(t.attr("bool"));
    }
    return ring_gather::all_gather(mask, -1, group);
}

// Every process's keys and values; the local queries attend to the whole sequence.
py::object gathered_attention(const py::object &previous, const py::object &group, const py::object &query,
                              const py::object &key, const py::object &value, py::object mask,
                              const py::object &dropout_p, bool is_causal, const py::object &scale,
                              const py::object &enable_gqa) {
    const long long local = size_at(key, -2);
    mask = gathered_mask(mask, local, group);
    py::object all_keys = ring_gather::all_gather(key, -2, group);
    py::object all_values = ring_gather::all_gather(value, -2, group);
    if (is_causal) {
        // Query i of this process sits at position rank * local + i of the whole sequence.
        const long long rank = py::cast<long long>(VK_IMPORT("torch.distributed", "get_rank")(group));
        const long long total = size_at(all_keys, -2);
        const py::object &t = torch();
        py::object allowed = t.attr("ones")(size_at(query, -2), total, py::arg("dtype") = t.attr("bool"),
                                            py::arg("device") = query.attr("device"))
                                 .attr("tril")(py::arg("diagonal") = rank * local);
        if (mask.is_none())
            mask = allowed;
        else if (mask.attr("dtype").is(t.attr("bool")))
            mask = mask.attr("__and__")(allowed);
        else
            mask = mask.attr("masked_fill")(allowed.attr("logical_not")(), -std::numeric_limits<double>::infinity());
    }
    return call_attention(previous, query, all_keys, all_values, mask, dropout_p, py::bool_(false), scale,
                          enable_gqa);
}

py::object ring_sdpa(py::object query, py::object key, py::object value, py::object attn_mask, py::object dropout_p,
                     py::object is_causal, py::object scale, py::object enable_gqa) {
    py::object context = active_context();
    if (!context) {
        return call_attention(VK_IMPORT("torch._C._nn", "scaled_dot_product_attention"), query, key, value,
                              attn_mask, dropout_p, is_causal, scale, enable_gqa);
    }
    py::object previous = context.attr("_previous");
    const py::object &tensor = VK_IMPORT("torch", "Tensor");
    const bool tensors = py::isinstance(query, tensor) && py::isinstance(key, tensor) && py::isinstance(value, tensor);
    // Keys of another length than the queries are not this process's slice of the sequence: attend locally.
    if (!tensors || ndim(query) < 2 || ndim(key) < 2 || size_at(query, -2) != size_at(key, -2))
        return call_attention(previous, query, key, value, attn_mask, dropout_p, is_causal, scale, enable_gqa);
    py::object group = context.attr("_group");
    if (py::cast<long long>(VK_IMPORT("torch.distributed", "get_world_size")(group)) == 1)
        return call_attention(previous, query, key, value, attn_mask, dropout_p, is_causal, scale, enable_gqa);

    const double dropout = vk::arg_float(dropout_p, "dropout_p");
    const bool causal = vk::truthy(is_causal);
    py::object out = torch_ring_attention(group, query, key, value, !attn_mask.is_none(), dropout, causal, scale,
                                          vk::truthy(enable_gqa));
    if (out) return out;
    return gathered_attention(previous, group, query, key, value, attn_mask, dropout_p, causal, scale, enable_gqa);
}

// ---------------------------------------------------------------------------------------------------------------
// RingDistributedContext

void init(py::object self, py::object mesh, py::object smash_config) {
    self.attr("mesh") = mesh;
    self.attr("smash_config") = smash_config;
}

bool is_active(const py::list &active, const py::handle &self) {
    for (auto item : active)
        if (item.is(self)) return true;
    return false;
}

py::object enter(py::object self) {
    py::list active = bound("_active");
    if (is_active(active, self)) throw py::value_error("This RingDistributedContext is already entered.");
    // Everything that can fail comes before the first change.
    py::object group = self.attr("mesh").attr("get_group")();
    if (!py::isinstance(group, VK_IMPORT("torch.distributed", "ProcessGroup")))
        throw py::type_error("The mesh's `get_group()` must return a ProcessGroup, not " + vk::type_name(group) + ".");
    py::object previous = functional().attr("scaled_dot_product_attention");
    py::object ring = bound("ring_scaled_dot_product_attention");
    self.attr("_group") = group;
    self.attr("_previous") = previous;
    active.append(self);
    functional().attr("scaled_dot_product_attention") = ring;
    return self;
}

py::bool_ leave(py::object self, py::object, py::object, py::object) {
    py::list active = bound("_active");
    for (size_t i = active.size(); i-- > 0;) {
        if (!py::object(active[i]).is(self)) continue;
        functional().attr("scaled_dot_product_attention") = self.attr("_previous");
        active.attr("pop")(i);
        py::delattr(self, "_group");
        py::delattr(self, "_previous");
        break;
    }
    return py::bool_(false);  // exceptions always reach the caller
}

}  // namespace

PYBIND11_MODULE(ring_utils, m) {
    m.doc() = "Ring attention over a device mesh for the sequence-sharded forwards of the ring distributer.";
    vk::bind_names(m, "typing", {"Any"});

    // The entered contexts, innermost last.
    m.attr("_active") = py::list();

    vk::def_function(
        m, "ring_scaled_dot_product_attention",
        "(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None, enable_gqa=False)",
        &ring_sdpa,
        "Scaled dot-product attention over the token slices of all processes of the innermost entered ring context.\n\n"
        "Takes the arguments of `torch.nn.functional.scaled_dot_product_attention`. Keys as long as the queries are "
        "this process's slice of a sharded sequence: the local queries attend to the keys and values of every "
        "process, in rank order, and the result equals the matching rows of unsharded attention. Other attention "
        "(keys of another length, non-tensor inputs) and every call outside a ring context run unchanged.\n\n"
        "Returns:\n    The attention output of the local queries.");

    vk::ClassBuilder(m, "RingDistributedContext", py::module_::import("builtins").attr("object"),
                     "Context under which attention runs as ring attention over a one-dimensional device mesh.\n\n"
                     "While it is entered, `torch.nn.functional.scaled_dot_product_attention` is "
                     "`ring_scaled_dot_product_attention`: every process passes the queries, keys and values of its "
                     "own consecutive slice of the token sequence and receives the output of its queries over the "
                     "whole sequence. Leaving puts back the function that was there. Exceptions are never "
                     "suppressed. All processes of the mesh must run the same attention calls.\n\n"
                     "Args:\n"
                     "    mesh: The one-dimensional device mesh of the ring.\n"
                     "    smash_config: The configuration of the smash; the ring's attention options are the "
                     "process-wide options that the distributer set.")
        .env("Any", m.attr("Any"))
        .def("__init__", "(self, mesh: Any, smash_config: Any) -> None", &init,
             "Keep the mesh and the configuration; nothing changes before the context is entered.")
        .def("__enter__", "(self)", &enter,
             "Route scaled dot-product attention through the ring of the mesh.\n\n"
             "Returns:\n    The context itself.")
        .def("__exit__", "(self, exc_type, exc_value, traceback) -> bool", &leave,
             "Put back the attention function that was there on entering.\n\n"
             "Returns:\n    False: an exception raised inside the context propagates.")
        .finish();
}
