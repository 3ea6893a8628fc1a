// The frame shared by the cache helpers: one backbone call computed or served, and the hooks a helper adds on top
// of its base's.
#pragma once

#include "velka_core.hpp"

namespace helper_frame {

// The backbone calls of one denoising step; a count below 1 (set from outside) is refused, not divided by.
inline long long calls_per_step(py::handle self) {
    const long long calls = vk::attr_int(self, "num_backbone_calls");
    if (calls < 1) throw py::value_error("The parameter `num_backbone_calls` must be at least 1.");
    return calls;
}

// The cache mode of the current backbone call.
inline py::object current_cache(py::handle self) {
    py::list cache_list = self.attr(VK_STR("cache_list"));
    const long long index = vk::attr_int(self, "cache_index");
    if (index < 0 || index >= static_cast<long long>(cache_list.size()))
        throw py::index_error("The cache index " + std::to_string(index) + " is outside the helper's " +
                              std::to_string(cache_list.size()) + " cache modes.");
    return cache_list[static_cast<size_t>(index)];
}

// Runs the backbone through what the helper's hook sits on, and stores the prediction in the cache mode of the
// current call: the compute path of every helper.
inline py::object compute_and_store(py::handle self, py::handle latent, const py::tuple &args, const py::dict &kwargs) {
    py::object output = vk::call(self.attr(VK_STR("backbone_call")), args, kwargs);
    py::object noise_pred = self.attr(VK_STR("_unpack_noise_pred"))(output);
    current_cache(self).attr(VK_STR("put"))(py::arg("noise_pred") = noise_pred,
                                           py::arg("step") = self.attr(VK_STR("step")),
                                           py::arg("schedule") = self.attr(VK_STR("schedule")).attr(VK_STR("copy")),
                                           py::arg("latent") = latent);
    return noise_pred;
}

// One backbone call: the schedule's `adapt_before_step` / `adapt_after_step` around the first call of a step;
// `compute()` on a compute step, else the cache mode's prediction (then `served()`); the prediction packed by
// `_pack_noise_pred`; then the counters advance, `step` after the last call of the step.
template <typename Compute, typename Served>
py::object serve_or_compute(py::handle self, const py::object &latent, Compute &&compute, Served &&served) {
    py::object schedule = self.attr(VK_STR("schedule"));
    py::object step = self.attr(VK_STR("step"));
    const long long index = vk::attr_int(self, "cache_index");
    const long long calls = calls_per_step(self);

    if (index == 0) schedule.attr(VK_STR("adapt_before_step"))(py::arg("step") = step, py::arg("latent") = latent);
    py::object noise_pred;
    if (vk::truthy(schedule[step])) {
        noise_pred = compute();
    } else {
        noise_pred = current_cache(self).attr(VK_STR("get"))(py::arg("step") = step, py::arg("latent") = latent,
                                                             py::arg("schedule") = schedule.attr(VK_STR("copy")));
        served();
    }
    if (index == 0)
        schedule.attr(VK_STR("adapt_after_step"))(py::arg("step") = step, py::arg("latent") = latent,
                                                  py::arg("noise_pred") = noise_pred);
    py::object result = self.attr(VK_STR("_pack_noise_pred"))(noise_pred);

    const long long next = vk::pymod(index + 1, calls);
    self.attr(VK_STR("cache_index")) = next;
    if (next == 0) self.attr(VK_STR("step")) = step + py::int_(1);
    return result;
}

// One backbone serves one cache helper: another enabled helper's hook on it (a second pipeline sharing the
// backbone, smashed as well) is refused, since the two would count each other's calls.
inline void refuse_second_helper(py::handle self, py::handle backbone, const char *method) {
    for (py::handle record : vk::hook_chain(backbone, method)) {
        py::object owner = record.attr("owner");
        const bool cache_helper =
            py::isinstance(owner, VK_IMPORT("velka_pro.algorithms.caching.helper.cache_helper", "CacheHelper")) ||
            py::isinstance(owner, VK_IMPORT("velka_pro.algorithms.caching.legacy_block_memo", "FluxCacheHelper"));
        if (!owner.is(self) && cache_helper)
            throw py::value_error("The backbone " + vk::type_name(backbone) + " already carries an enabled cache "
                                  "helper (" + vk::type_name(owner) + "), of this or another pipeline that shares it; "
                                  "disable that helper first.");
    }
}

// Whether the helper reports itself enabled (an object whose constructor never ran is not).
inline bool enabled(py::handle self) { return vk::truthy(vk::getattr_or(self, "enabled", py::bool_(false))); }

// Enables a helper that hooks `target.<name>` with its `method` on top of what its base class enables. The hook
// record is kept in `record_attr` (enabling again puts it back in its place in the chain) and the callable below it
// in `call_attr`; when the base's `enable` fails, nothing stays installed.
inline void enable_with_hook(py::handle self, const py::object &base_class, py::handle target, const char *name,
                             const char *method, const char *record_attr, const char *call_attr) {
    if (enabled(self)) return;
    vk::Transaction tx;
    py::object record = vk::install_hook(target, name, self, method, vk::getattr_or(self, record_attr, py::none()));
    tx.on_rollback([record] { vk::remove_hook(record); });
    tx.setattr(self, record_attr, record);
    tx.setattr(self, call_attr, vk::hook_original(record));
    base_class.attr("enable")(self);
    tx.commit();
}

// Takes the hook of `record_attr` out of its chain, then disables the base class's hooks.
inline void disable_with_hook(py::handle self, const py::object &base_class, const char *record_attr) {
    if (enabled(self)) vk::remove_hook(self.attr(record_attr));
    base_class.attr("disable")(self);
}

}  // namespace helper_frame
