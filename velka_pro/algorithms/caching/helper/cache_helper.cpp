// CacheHelper: base of the cache helpers; owns the schedule and one cache mode per backbone call of a step, and
// hooks the backbone's call method.
#include "helper_frame.hpp"

// Defines CacheHelper, which the other helpers build on through its `__init__`, `enable` and
// `disable`. Construction holds one cache mode for each backbone call of a step, plus a spare
// template, and zeroes the `step` and `cache_index` counters. `enable` routes the backbone's call
// method through `_wrapped_backbone_call` with a hook record, and `disable` removes the hook but
// keeps the record. `_reset` restarts the schedule, every slot and the counters for a new
// generation, and `set_params` passes one keyword set to every cache mode and to the schedule.
PYBIND11_MODULE(cache_helper, m) {
    m.doc() = "Base of the cache helpers.";

    vk::ClassBuilder(m, "CacheHelper", py::module_::import("builtins").attr("object"),
                     "Base class for cache helpers.\n\n"
                     "Holds the cache schedule, one cache mode per backbone call of a denoising step "
                     "(`cache_list`) and the counters `step` and `cache_index`; `enable()` replaces the "
                     "backbone's call method by the helper's `_wrapped_backbone_call`.")
        .def("__init__", "(self, schedule, cache, backbone, backbone_call_method: str) -> None",
             [](py::object self, py::object schedule, py::object cache, py::object backbone,
                py::str method) {
                 // Subclasses set `num_backbone_calls` before calling this initializer; when it is
                 // absent, one slot is made.
                 py::object calls = vk::getattr_or(self, "num_backbone_calls", py::int_(1));
                 long long n = vk::arg_int(calls, "num_backbone_calls");
                 if (n < 1) throw py::value_error("The parameter `num_backbone_calls` must be at least 1.");
                 // The method is looked up before any attribute is set, so a missing method raises
                 // and leaves the helper untouched.
                 py::object backbone_call = backbone.attr(method);

                 // Further slots are copies of the cache mode as it came, before it stores any tensor (a stored
                 // tensor of an autograd graph could not be copied).
                 const py::object &deepcopy = VK_IMPORT("copy", "deepcopy");
                 py::list cache_list;
                 cache_list.append(cache);
                 // For example, n = 3 gives the original mode followed by two copies.
                 for (long long i = 1; i < n; ++i) cache_list.append(deepcopy(cache));
                 // Kept untouched, so slots added later start from the mode as it came.
                 py::object template_ = deepcopy(cache);

                 self.attr("num_backbone_calls") = calls;
                 self.attr("schedule") = schedule;
                 self.attr("backbone") = backbone;
                 self.attr("backbone_call_method") = method;
                 self.attr("backbone_call") = backbone_call;
                 self.attr("cache_list") = cache_list;
                 self.attr("_cache_template") = template_;
                 self.attr("step") = 0;
                 self.attr("cache_index") = 0;
                 self.attr("enabled") = false;
                 self.attr("_backbone_hook") = py::none();
             },
             "Initialize the helper with its schedule, its cache mode and the backbone method to hook.")
        .def("enable", "(self) -> None",
             [](py::object self) {
                 // A second `enable` returns at once, so the hooks never stack.
                 if (helper_frame::enabled(self)) return;
                 const std::string method = vk::arg_str(self.attr("backbone_call_method"), "backbone_call_method");
                 // Raises when another helper already hooks this method of the backbone.
                 helper_frame::refuse_second_helper(self, self.attr("backbone"), method.c_str());
                 // The earlier record is passed in, so a hook enabled again returns to its old
                 // place in the chain.
                 py::object hook = vk::install_hook(self.attr("backbone"), method.c_str(), self,
                                                    "_wrapped_backbone_call",
                                                    vk::getattr_or(self, "_backbone_hook", py::none()));
                 self.attr("_backbone_hook") = hook;
                 // Compute through what the hook sits on, so a hook installed below since construction runs.
                 self.attr("backbone_call") = vk::hook_original(hook);
                 self.attr("enabled") = true;
             },
             "Install the backbone hook.")
        .def("disable", "(self) -> None",
             [](py::object self) {
                 // A `disable` on a disabled helper does nothing.
                 if (!helper_frame::enabled(self)) return;
                 // The record stays: enabling again puts the hook back in its place in the chain.
                 vk::remove_hook(self.attr("_backbone_hook"));
                 self.attr("enabled") = false;
             },
             "Restore the backbone's own call method.")
        .def("_reset", "(self, num_steps: int) -> None",
             [](py::object self, py::object num_steps) {
                 self.attr("schedule").attr("reset")(num_steps);
                 // Every slot is cleared, so no prediction from the last generation is served in
                 // the new one.
                 for (const py::object &cache : vk::items(self.attr("cache_list"))) cache.attr("reset")();
                 self.attr("step") = 0;
                 self.attr("cache_index") = 0;
             },
             "Start a generation of `num_steps` steps: reset the schedule, every cache mode and the counters.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 // Each cache mode and the schedule get the same keywords, unpacked as named
                 // arguments.
                 for (const py::object &cache : vk::items(self.attr("cache_list"))) cache.attr("set_params")(**kwargs);
                 self.attr("schedule").attr("set_params")(**kwargs);
             },
             "Pass a keyword set to every cache mode and to the schedule.")
        .finish();

}
