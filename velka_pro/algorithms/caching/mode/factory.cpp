// create_cache: a new cache mode, by name.
#include "velka_core.hpp"

namespace {

py::object create_cache(py::str cache_mode) {
    const std::string name = cache_mode;
    if (name == "default") return VK_IMPORT("velka_pro.algorithms.caching.mode.repeat_store", "ReuseCache")();
    if (name == "taylor") return VK_IMPORT("velka_pro.algorithms.caching.mode.series_store", "TaylorCache")();
    if (name == "ab" || name == "bdf")
        return VK_IMPORT("velka_pro.algorithms.caching.mode.polyorder_store", "MultistepCache")(cache_mode);
    if (name == "midpoint") return VK_IMPORT("velka_pro.algorithms.caching.mode.midpoint", "MidpointCache")();
    throw py::value_error("Unknown cache mode: " + name);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    m.doc() = "Factory of cache modes.";
    vk::def_function(m, "create_cache", "(cache_mode: str)", &create_cache,
                     "Create a new cache mode by name: \"default\", \"taylor\", \"ab\", \"bdf\" or \"midpoint\".");
}
