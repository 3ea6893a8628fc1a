// Shared pieces of the optimisation agent's modules: raising Python exceptions, comparisons, logging.
#pragma once

#include "velka_core.hpp"

#include <string>

namespace pilot {

// Raises `exc_type()` or `exc_type(message)` as the current Python exception.
[[noreturn]] inline void raise_object(const py::handle &exc_type, const py::object &exc) {
    PyErr_SetObject(exc_type.ptr(), exc.ptr());  // the one raw call: pybind11 has no "raise this object"
    throw py::error_already_set();
}
[[noreturn]] inline void raise(const py::handle &exc_type) {
    raise_object(exc_type, py::reinterpret_borrow<py::object>(exc_type)());
}
[[noreturn]] inline void raise(const py::handle &exc_type, const std::string &message) {
    raise_object(exc_type, py::reinterpret_borrow<py::object>(exc_type)(py::str(message)));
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
    return py::reinterpret_borrow<py::object>(a).equal(b);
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
