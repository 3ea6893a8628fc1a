// Shared pieces of the optimisation agent's modules: `with` blocks, raising Python exceptions, logging.
#pragma once

#include "velka_core.hpp"

#include <string>

namespace pilot {

// Raises `exc_type()` or `exc_type(message)` as the current Python exception.
[[noreturn]] inline void raise_object(const py::handle &exc_type, const py::object &exc) {
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(const py::handle &exc_type) {
    raise_object(exc_type, py::reinterpret_borrow<py::object>(exc_type)());
}
[[noreturn]] inline void raise(const py::handle &exc_type, const std::string &message) {
    raise_object(exc_type, py::reinterpret_borrow<py::object>(exc_type)(py::str(message)));
}

// Runs `body` inside the context manager `ctx` as a `with` block does: `__exit__` gets the exception that
// leaves the block and may suppress it. Returns false when an exception was suppressed, true otherwise.
template <typename F>
bool with_context(const py::object &ctx, F &&body) {
    py::object exit = ctx.attr("__exit__");
    ctx.attr("__enter__")();
    try {
        try {
            body();
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        auto or_none = [](const py::object &value) { return value ? value : py::object(py::none()); };
        py::object suppress = exit(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        if (vk::truthy(suppress)) return false;
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return true;
}

// `velka_logger.<level>(message)` through the logger the module bound at import.
inline void log(const py::object &module, const char *level, const py::object &message) {
    module.attr("velka_logger").attr(level)(message);
}
inline void log(const py::object &module, const char *level, const std::string &message) {
    log(module, level, py::str(message));
}

// `a == b` (Python's rich comparison); errors of `__eq__` propagate.
inline bool eq(const py::handle &a, const py::handle &b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Text forms.
inline std::string str(const py::handle &value) { return py::cast<std::string>(py::str(value)); }

// "TypeName: message" of a caught Python exception.
inline std::string describe(const py::error_already_set &e) {
    const py::object &value = e.value();
    if (!value) return "unknown error";
    return py::cast<std::string>(py::type::handle_of(value).attr("__name__")) + ": " + str(value);
}

// "name: value" for every objective name and value taken in step, stopping at the shorter list.
inline void log_named_values(const py::object &module, const py::object &names, const py::object &values) {
    py::object builtins_zip = VK_IMPORT("builtins", "zip");
    for (py::handle pair : builtins_zip(names, values)) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        log(module, "info", str(item[0]) + ": " + str(item[1]));
    }
}

}  // namespace pilot
