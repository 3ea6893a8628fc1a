// Shared toolkit of every velka_pro extension module.
//
// Classes defined here are ordinary Python classes: they are created at import time through the metaclass of
// their bases, and every method is a generated Python function with the declared signature whose body forwards
// its parameters, in order, to a C++ callable. Libraries that inspect methods (signature, __code__, ABC,
// functools.wraps, pickle by qualified name) therefore see plain Python methods.
//
// This static library registers no pybind11 type; objects shared by all modules (the hook record class and the
// routing classes of hooked calls) live in the one module velka_pro._toolkit.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vk {

// ---------------------------------------------------------------------------------------------------------------
// Objects computed once per process: imports, interned attribute names, constants.
// The expression must not capture anything; it runs with the GIL held the first time the site is reached.
#define VK_ONCE(...)                                                                                                 \
    ([]() -> const ::pybind11::object & {                                                                            \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<::pybind11::object> vk_storage_;          \
        return vk_storage_                                                                                           \
            .call_once_and_store_result([]() -> ::pybind11::object { return (__VA_ARGS__); })                       \
            .get_stored();                                                                                           \
    }())

// `VK_IMPORT("torch", "zeros_like")`: an attribute of a module, imported at first use.
#define VK_IMPORT(module, name) VK_ONCE(::pybind11::module_::import(module).attr(name))
// `VK_MODULE("torch")`: a module, imported at first use.
#define VK_MODULE(module) VK_ONCE(::pybind11::module_::import(module))
// `VK_STR("schedule")`: an interned string, for attribute and key access on hot paths.
#define VK_STR(text) VK_ONCE(::vk::interned(text))

py::str interned(const char *text);

// ---------------------------------------------------------------------------------------------------------------
// Typed parameters and results.
//
// A parameter declared int / str / list / dict / tuple accepts only that exact type (a bool is no int, None is
// refused); a float parameter accepts any real number and converts it. Messages name the parameter, the expected
// type and the received type. Result checks let None pass.

std::string type_name(py::handle value);

[[noreturn]] void raise_type(const char *name, const char *expected, py::handle value);

long long arg_int(py::handle value, const char *name);
double arg_float(py::handle value, const char *name);
py::str arg_str(py::handle value, const char *name);
py::list arg_list(py::handle value, const char *name);
py::dict arg_dict(py::handle value, const char *name);

bool is_exact_int(py::handle value);
bool is_real_number(py::handle value);

// Declared results: raise TypeError unless the value is of the exact type or None; return the value.
py::object result_int(py::object value, const char *what);
py::object result_list(py::object value, const char *what);
py::object result_dict(py::object value, const char *what);
py::object result_tuple(py::object value, const char *what);

// Python's floor division and modulo.
long long floordiv(long long a, long long b);
long long pymod(long long a, long long b);
double floordiv(double a, double b);
double pymod(double a, double b);

// A new list of the integers 0 and 1, one per flag.
py::list flags_to_list(const std::vector<char> &flags);

// ---------------------------------------------------------------------------------------------------------------
// Small helpers of the algorithm modules.

// Python's `bool(value)`; errors of `__bool__` propagate.
// `obj.name`, or nullptr when reading it raises AttributeError; any other error propagates.
inline py::object getattr_or_null(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The hyperparameter meta map {"desc": text}.
inline py::dict meta(const char *text) {
    py::dict out;
    out["desc"] = text;
    return out;
}

// A new list of the texts, in order.
inline py::list str_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// Binds the attributes `names` of the module `from` on `module`, in order (a module's `from ... import ...`).
inline void bind_names(py::module_ &module, const char *from, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(from);
    for (const char *name : names) module.attr(name) = source.attr(name);
}

// ---------------------------------------------------------------------------------------------------------------
// Keyword sets (`**kwargs` arrive as a dict).

// The value under `key`, or nullptr when absent; present keys count whatever their value, None included.
inline py::handle kw_get(const py::dict &kwargs, const char *key) {
    PyObject *found = PyDict_GetItemString(kwargs.ptr(), key);
    return py::handle(found);
}

// The keyword's value when present, else the object's attribute of the same name.
inline py::object kw_or_attr(const py::dict &kwargs, const char *key, const py::handle &self) {
    py::handle found = kw_get(kwargs, key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(self.attr(key));
}

// ---------------------------------------------------------------------------------------------------------------
// Class builder.

// A Python function with the given signature (text such as "(self, num_steps: int, **kwargs) -> None") whose
// body passes every parameter, in order, to `impl` (*args as a tuple, **kwargs as a dict). Annotations stay text.
// `env` adds names that default values may refer to.
py::object make_function(const std::string &module, const std::string &qualname, const std::string &signature,
                         py::object impl, const char *doc, py::dict env = py::dict());

class ClassBuilder {
public:
    // `bases`: one base class or a tuple of them.
    ClassBuilder(py::module_ module, const char *name, py::object bases, const char *doc);

    template <typename F>
    ClassBuilder &def(const char *name, const char *signature, F &&body, const char *doc = nullptr) {
        return add(name, method(name, signature, std::forward<F>(body), doc));
    }
    // Abstract method: the class (and subclasses that do not define it) cannot be instantiated.
    template <typename F>
    ClassBuilder &def_abstract(const char *name, const char *signature, F &&body, const char *doc = nullptr) {
        py::object fn = method(name, signature, std::forward<F>(body), doc);
        fn.attr("__isabstractmethod__") = true;
        return add(name, fn);
    }
    template <typename F>
    ClassBuilder &def_classmethod(const char *name, const char *signature, F &&body, const char *doc = nullptr) {
        return add(name, builtin("classmethod")(method(name, signature, std::forward<F>(body), doc)));
    }
    template <typename F>
    ClassBuilder &def_staticmethod(const char *name, const char *signature, F &&body, const char *doc = nullptr) {
        return add(name, builtin("staticmethod")(method(name, signature, std::forward<F>(body), doc)));
    }
    // Read-only property; `signature` of the getter defaults to "(self)".
    template <typename G>
    ClassBuilder &def_property(const char *name, G &&getter, const char *doc = nullptr,
                               const char *signature = "(self)") {
        py::object fget = method(name, signature, std::forward<G>(getter), doc);
        return add(name, builtin("property")(fget, py::none(), py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        py::object fget = method(name, "(self)", std::forward<G>(getter), doc);
        py::object fset = method(name, "(self, value)", std::forward<S>(setter), nullptr);
        return add(name, builtin("property")(fget, fset, py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    // Class attribute.
    ClassBuilder &attr(const char *name, py::object value) { return add(name, std::move(value)); }
    // Names that default values in signatures may refer to.
    ClassBuilder &env(const char *name, py::object value) {
        env_[name] = std::move(value);
        return *this;
    }

    // Creates the class through its bases' metaclass, stores it on the module and returns it.
    py::object finish();

    const std::string &qualname() const { return name_; }

private:
    template <typename F>
    py::object method(const char *name, const char *signature, F &&body, const char *doc) {
        return make_function(module_name_, name_ + "." + name, signature, py::cpp_function(std::forward<F>(body)),
                             doc, env_);
    }
    ClassBuilder &add(const char *name, py::object value) {
        namespace_[name] = std::move(value);
        return *this;
    }
    static py::object builtin(const char *name);

    py::module_ module_;
    std::string module_name_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
    py::dict env_;
};

// Module-level function with a declared signature, stored on the module.
template <typename F>
py::object def_function(py::module_ module, const char *name, const char *signature, F &&body,
                        const char *doc = nullptr) {
    std::string module_name = py::cast<std::string>(module.attr("__name__"));
    py::object fn = make_function(module_name, name, signature, py::cpp_function(std::forward<F>(body)), doc);
    module.attr(name) = fn;
    return fn;
}

// The class `name` of the module being imported or already imported.
inline py::object module_class(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// ---------------------------------------------------------------------------------------------------------------
// Algorithm classes.

// The class annotations of an algorithm's declared attributes.
inline py::dict algorithm_types() {
    py::dict out;
    out["algorithm_name"] = "str";
    out["references"] = "dict[str, str]";
    out["tokenizer_required"] = "bool";
    out["processor_required"] = "bool";
    out["runs_on"] = "list[str]";
    out["dataset_required"] = "bool";
    return out;
}

// An algorithm class on the module's attribute `base`, with the module's `Any` and `SmashConfigPrefixWrapper` for
// its signatures and its declared attributes set (no tokenizer, processor or dataset required); the caller adds
// its methods, then `finish_algorithm`.
inline ClassBuilder algorithm_class(py::module_ &m, const char *name, const char *base, const char *doc,
                                    py::dict annotations, const char *algorithm_name, py::dict references,
                                    std::initializer_list<const char *> runs_on, py::dict compatible) {
    ClassBuilder builder(m, name, m.attr(base), doc);
    builder.env("Any", m.attr("Any"))
        .env("SmashConfigPrefixWrapper", m.attr("SmashConfigPrefixWrapper"))
        .attr("__annotations__", std::move(annotations))
        .attr("algorithm_name", py::str(algorithm_name))
        .attr("references", std::move(references))
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", str_list(runs_on))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", std::move(compatible));
    return builder;
}

// Adds `import_algorithm_packages` (nothing to load; `kind` names the algorithm kind in its doc) and creates the
// class.
inline py::object finish_algorithm(ClassBuilder &builder, const char *kind) {
    const std::string doc =
        std::string("Load what the ") + kind + " needs late: nothing.\n\nReturns:\n    A new empty dict.";
    builder.def("import_algorithm_packages", "(self) -> dict[str, Any]", [](py::object) { return py::dict(); },
                doc.c_str());
    return builder.finish();
}

// ---------------------------------------------------------------------------------------------------------------
// Hooks on live objects.
//
// `install_hook(target, name, owner, method)` replaces the attribute `name` of `target` by an instance attribute
// that calls `owner.<method>(*args, **kwargs)`. The installed callable carries the replaced callable's name,
// signature and `__wrapped__`, and is bound to a hook record that refers to `owner`, so `copy.deepcopy` of the
// model rebinds it to the copies. The record remembers whether `name` was in the instance `__dict__` and what
// it held. `remove_hook(record)` restores exactly that while the attribute still holds this hook; when another
// hook was installed on top since, it leaves the attribute alone and turns this hook into a pass-through to the
// callable it replaced. A hook on `__call__` also routes calls of the object itself (`obj(...)`) to it.
// Returns the hook record. `reuse`: an earlier record of the same owner, method and attribute; when removal left it
// as a pass-through under a later hook, it is switched back on in place (the later hook keeps its position)
// instead of a new hook being installed on top. Components keep their record and pass it back on re-enabling.
py::object install_hook(py::handle target, const char *name, py::handle owner, const char *method,
                        py::handle reuse = py::none());
// Returns true when the attribute was restored, false when the hook became a pass-through (or was inactive).
bool remove_hook(py::handle record);
// The callable that a hook record replaced.
py::object hook_original(py::handle record);

}  // namespace vk
