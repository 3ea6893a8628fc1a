// create_cache_helper: the cache helper that fits a model and a cache mode.
#include "velka_core.hpp"

namespace {

constexpr const char *kHelpers = "velka_pro.algorithms.caching.helper.";
constexpr const char *kUtils = "velka_pro.algorithms.caching.utils";

py::object helper_class(const char *module, const char *name) {
    return py::module_::import((std::string(kHelpers) + module).c_str()).attr(name);
}

// Truth of a value; an object whose truth raises (a tensor of several elements) propagates its error.
py::object create_cache_helper(py::object pipe, py::object schedule, py::object cache, py::object custom_model) {
    // A helper built on None would fail only inside the next generation.
    if (!py::isinstance(schedule, VK_IMPORT("velka_pro.algorithms.caching.schedule.skip_plan", "CacheSchedule")))
        vk::raise_type("schedule", "CacheSchedule", schedule);
    if (!py::isinstance(cache, VK_IMPORT("velka_pro.algorithms.caching.mode.cache", "Cache")))
        vk::raise_type("cache", "Cache", cache);
    const py::object &utils = VK_MODULE(kUtils);
    // A Comfy model is completed by hand like a custom model: the user names its backbone and sampling call.
    if (vk::truthy(custom_model) || vk::truthy(utils.attr("is_comfy_model")(pipe)))
        return helper_class("bespoke_driver", "CustomHelper")(schedule, cache);
    if (!vk::truthy(utils.attr("is_diffusers_model")(pipe)))
        throw py::value_error("Caching needs a diffusers pipeline with a scheduler, or `custom_model` set; got " +
                              vk::type_name(pipe) + ".");
    py::object backbone = utils.attr("get_model_backbone")(pipe);
    py::object midpoint = py::module_::import("velka_pro.algorithms.caching.mode.midpoint").attr("MidpointCache");
    if (py::isinstance(cache, midpoint))
        return helper_class("halfway_driver", "MidpointHelper")(schedule, cache, pipe, backbone);
    return helper_class("diffusers_helper", "DiffusersHelper")(schedule, cache, pipe, backbone);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    m.doc() = "Factory of cache helpers.";
    vk::def_function(m, "create_cache_helper", "(pipe, schedule, cache, custom_model)", &create_cache_helper,
                     "Create the (not yet enabled) cache helper for `pipe`: a CustomHelper for custom and Comfy "
                     "models, a MidpointHelper for the midpoint cache mode, else a DiffusersHelper.");
}
