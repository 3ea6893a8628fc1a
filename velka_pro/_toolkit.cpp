// The hook installer shared by every module: one record class, one set of routing classes.
#include "velka_core.hpp"

namespace {

constexpr const char *kModule = "velka_pro._toolkit";

const py::object &record_class() { return VK_IMPORT(kModule, "HookRecord"); }

// Whether `value` is a hook installed by install_hook; a deep copy of a model may hold a copy of the installed
// bound method, so a hook is recognised by the record it is bound to.
bool is_hook(py::handle value, py::object *record = nullptr) {
    if (!PyMethod_Check(value.ptr())) return false;
    py::handle self = PyMethod_GET_SELF(value.ptr());
    if (!py::isinstance(self, record_class())) return false;
    if (record) *record = py::reinterpret_borrow<py::object>(self);
    return true;
}

py::object instance_dict(py::handle target) {
    PyObject **dictptr = _PyObject_GetDictPtr(target.ptr());
    if (dictptr == nullptr) throw py::type_error("Cannot hook an object without an instance __dict__: " + vk::type_name(target) + ".");
    if (*dictptr == nullptr) return py::dict();
    return py::reinterpret_borrow<py::dict>(*dictptr);
}

// Calls of the hooked object itself reach its class's `__call__`; a routing subclass (same name and module)
// sends them to the instance attribute while one is set.
py::object routing_class(py::handle cls) {
    const py::object &cache = VK_ONCE(py::dict());
    py::dict classes = py::reinterpret_borrow<py::dict>(cache);
    if (classes.contains(cls)) return classes[cls];
    if (py::hasattr(cls, "__vk_routed_from__")) return py::reinterpret_borrow<py::object>(cls);

    py::object base = py::reinterpret_borrow<py::object>(cls);
    py::object call = vk::make_function(
        py::cast<std::string>(cls.attr("__module__")), py::cast<std::string>(cls.attr("__qualname__")) + ".__call__",
        "(self, /, *args, **kwargs)",
        py::cpp_function([base](py::handle self, py::tuple args, py::dict kwargs) -> py::object {
            py::dict attrs = instance_dict(self);
            PyObject *hook = PyDict_GetItemString(attrs.ptr(), "__call__");
            if (hook != nullptr) return py::reinterpret_borrow<py::object>(hook)(*args, **kwargs);
            return base.attr("__call__")(self, *args, **kwargs);
        }),
        "Call the object through its instance-level `__call__` when one is installed.");
    py::dict ns;
    ns["__module__"] = cls.attr("__module__");
    ns["__qualname__"] = cls.attr("__qualname__");
    ns["__doc__"] = cls.attr("__doc__");
    try {
        call.attr("__signature__") = VK_IMPORT("inspect", "signature")(base.attr("__call__"));
    } catch (py::error_already_set &) {
    }
    ns["__call__"] = call;
    ns["__slots__"] = py::tuple();  // same layout as the base, so `__class__` can be swapped both ways
    ns["__vk_routed_from__"] = base;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object routed = py::module_::import("types").attr("new_class")(cls.attr("__name__"), py::make_tuple(base),
                                                                       py::dict(), fill);
    classes[cls] = routed;
    return routed;
}

// Signature of the installed function: a leading record parameter, then the replaced callable's parameters,
// so that the bound hook reports exactly the replaced signature.
py::object hook_signature(py::handle original) {
    const py::object &inspect = VK_MODULE("inspect");
    try {
        py::object sig = inspect.attr("signature")(original);
        py::list params;
        params.append(inspect.attr("Parameter")("__vk_hook", inspect.attr("Parameter").attr("POSITIONAL_ONLY")));
        py::object values = sig.attr("parameters").attr("values")();
        for (auto p : values) params.append(p);
        return sig.attr("replace")(py::arg("parameters") = params);
    } catch (py::error_already_set &) {
        return py::none();  // not introspectable (a builtin): keep no signature
    }
}

// Whether `record`'s hook is still reached through `target.<name>`, directly or below later hooks.
bool in_chain(py::handle record) {
    std::string name = py::cast<std::string>(record.attr("name"));
    py::object current = py::getattr(record.attr("target"), name.c_str(), py::none());
    py::object below;
    for (int depth = 0; depth < 256 && is_hook(current, &below); ++depth) {
        if (below.is(record)) return true;
        current = below.attr("original");
    }
    return false;
}

py::object install_hook(py::object target, std::string name, py::object owner, std::string method, py::object reuse) {
    // A hook of this owner that removal left as a pass-through under a later hook is switched back on in place,
    // so the later hook stays in the call path and keeps its position.
    if (py::isinstance(reuse, record_class()) && !py::cast<bool>(reuse.attr("active")) &&
        py::object(reuse.attr("owner")).is(owner) &&
        py::object(reuse.attr("target")).is(target) && py::cast<std::string>(reuse.attr("name")) == name &&
        py::cast<std::string>(reuse.attr("method")) == method && in_chain(reuse)) {
        reuse.attr("active") = true;
        return reuse;
    }
    py::dict attrs = instance_dict(target);
    const bool had_instance = attrs.contains(name);
    py::object previous = had_instance ? py::object(attrs[name.c_str()]) : py::object(py::none());
    py::object original = target.attr(name.c_str());

    py::object record = record_class()();
    record.attr("target") = target;
    record.attr("name") = name;
    record.attr("owner") = owner;
    record.attr("method") = method;
    record.attr("original") = original;
    record.attr("had_instance") = had_instance;
    record.attr("previous") = previous;
    record.attr("active") = true;

    // A fresh function per hook, so it can carry the replaced callable's metadata.
    const py::object &template_fn = VK_IMPORT(kModule, "_hook_template");
    py::object fn = py::module_::import("types").attr("FunctionType")(template_fn.attr("__code__"),
                                                                      template_fn.attr("__globals__"), name);
    py::module_::import("functools").attr("update_wrapper")(fn, original);
    py::object sig = hook_signature(original);
    if (!sig.is_none()) fn.attr("__signature__") = sig;
    py::object installed = py::module_::import("types").attr("MethodType")(fn, record);
    record.attr("installed") = installed;

    if (name == "__call__") {
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(target));
        py::object routed = routing_class(cls);
        if (!routed.is(cls)) target.attr("__class__") = routed;
    }
    py::setattr(target, name.c_str(), installed);
    return record;
}

// Restores what a record replaced; inactive hooks met on the way down are skipped, so a chain whose upper hooks
// are removed first collapses to the state before any of them.
bool remove_hook(py::object record) {
    if (record.is_none() || !py::cast<bool>(record.attr("active"))) return false;
    record.attr("active") = false;
    py::object target = record.attr("target");
    std::string name = py::cast<std::string>(record.attr("name"));
    py::dict attrs = instance_dict(target);
    py::object current;
    if (!attrs.contains(name) || !is_hook(attrs[name.c_str()], &current) || !current.is(record)) return false;

    bool had_instance = py::cast<bool>(record.attr("had_instance"));
    py::object previous = record.attr("previous");
    py::object below;
    while (had_instance && is_hook(previous, &below) && !py::cast<bool>(below.attr("active"))) {
        had_instance = py::cast<bool>(below.attr("had_instance"));
        previous = below.attr("previous");
    }
    if (had_instance)
        py::setattr(target, name.c_str(), previous);
    else
        py::delattr(target, name.c_str());

    // Calls of the object go back to its class unless one of our hooks is still its `__call__` (an instance
    // `__call__` that was there before any hook was not reached by `obj(...)` then, and is not now).
    if (name == "__call__") {
        py::dict now = instance_dict(target);
        py::object current;
        bool hooked = now.contains("__call__") && is_hook(now["__call__"], &current) &&
                      py::cast<bool>(current.attr("active"));
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(target));
        if (!hooked && py::dict(cls.attr("__dict__")).contains("__vk_routed_from__"))
            target.attr("__class__") = cls.attr("__vk_routed_from__");
    }
    return true;
}

}  // namespace

PYBIND11_MODULE(_toolkit, m) {
    m.doc() = "Hook installer shared by the velka_pro modules.";

    vk::ClassBuilder(m, "HookRecord", py::module_::import("builtins").attr("object"),
                     "What one installed hook replaced, and where.")
        .def("__repr__", "(self)",
             [](py::handle self) {
                 return py::str("<HookRecord {}.{} -> {}.{}{}>")
                     .format(vk::type_name(self.attr("target")), self.attr("name"), vk::type_name(self.attr("owner")),
                             self.attr("method"), py::cast<bool>(self.attr("active")) ? "" : " (inactive)");
             })
        .finish();

    // The installed hooks' one hot path: the owner's method while active, the replaced callable otherwise.
    py::object dispatch = py::cpp_function([](py::handle record, py::tuple args, py::dict kwargs) -> py::object {
        PyObject *r = record.ptr();
        py::object active = py::reinterpret_steal<py::object>(PyObject_GetAttr(r, VK_STR("active").ptr()));
        if (!active) throw py::error_already_set();
        py::object callee;
        if (PyObject_IsTrue(active.ptr())) {
            py::object owner = record.attr(VK_STR("owner"));
            callee = owner.attr(record.attr(VK_STR("method")));
        } else {
            callee = record.attr(VK_STR("original"));
        }
        PyObject *out = PyObject_Call(callee.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    });
    py::dict globals;
    globals["__name__"] = kModule;
    globals["__builtins__"] = py::module_::import("builtins");
    globals["__vk_dispatch__"] = dispatch;
    py::module_::import("builtins").attr("exec")(
        "def _hook_template(__vk_hook, /, *args, **kwargs):\n"
        "    return __vk_dispatch__(__vk_hook, args, kwargs)\n",
        globals);
    m.attr("_hook_template") = globals["_hook_template"];

    m.def("install_hook", &install_hook, py::arg("target"), py::arg("name"), py::arg("owner"), py::arg("method"),
          py::arg("reuse") = py::none(),
          "Replace `target.<name>` by a hook that calls `owner.<method>`; returns the hook record. `reuse`, an earlier "
          "record of the same hook left as a pass-through under a later hook, is switched back on in place instead.");
    m.def("remove_hook", &remove_hook, py::arg("record"),
          "Restore what a hook replaced while it is the current attribute; else make it a pass-through.");
    m.def("is_hook", [](py::handle value) { return is_hook(value); }, py::arg("value"),
          "Whether a value is a hook installed by install_hook.");
}
