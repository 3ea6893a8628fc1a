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
using vk::repr_text;
using vk::text;

// "TypeName: message" of a caught Python exception ("TypeName" alone when the message is empty).
inline std::string describe(const py::error_already_set &e) {
    const py::object &value = e.value();
    if (!value) return "unknown error";
    const std::string name = py::cast<std::string>(py::type::handle_of(value).attr("__name__"));
    const std::string message = text(value);
    return message.empty() ? name : name + ": " + message;
}

// Whether a caught Python exception is an ordinary error (an `Exception`), which may be logged and survived;
// interrupts and exits (`KeyboardInterrupt`, `SystemExit`) always reach the caller.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Runs `body`, then `after` on every way out of it. An exception of `body` passes on once `after` has run; an
// exception of `after` (an interrupt during a clean-up) passes on in its place.
template <typename Body, typename After>
void run_then(Body &&body, After &&after) {
    try {
        body();
    } catch (const std::exception &) {
        after();
        throw;
    }
    after();
}

// Refuses a sweep that cannot give a result, before anything runs: fewer than one trial, no target metric that a
// metric of the task carries, or a `log_dir` that cannot be a folder (it, or the nearest existing path above it, is
// not a folder).
inline void check_sweep_request(long long n_trials, const py::list &targets, const py::object &task,
                                const py::str &log_dir) {
    if (n_trials < 1) raise(PyExc_ValueError, "`n_trials` must be at least 1, got " + std::to_string(n_trials) + ".");
    py::list names;
    for (py::handle metric : task.attr("metrics")) names.append(metric.attr("metric_name"));
    bool any = false;
    for (py::handle target : targets) any = any || vk::contains(names, target);
    if (!any)
        raise(PyExc_ValueError, "None of the target metrics " + repr_text(targets) + " is among the task's metrics " +
                                    repr_text(names) + ": the sweep has no objective.");
    py::object path = VK_MODULE("os.path");
    py::object existing = py::len(log_dir) ? py::object(log_dir) : py::object(py::str("."));
    while (!vk::truthy(path.attr("lexists")(existing))) {
        py::object parent = path.attr("dirname")(existing);
        if (!vk::truthy(parent) || pilot::eq(parent, existing)) return;  // nothing of it exists: makedirs creates it
        existing = parent;
    }
    if (!vk::truthy(path.attr("isdir")(existing)))
        raise(PyExc_NotADirectoryError, "`log_dir` " + repr_text(log_dir) + " cannot hold the run folder: " +
                                            repr_text(existing) + " is not a folder.");
}

// "name: value" for every objective name and value taken in step, stopping at the shorter list.
inline void log_named_values(const py::object &module, const py::object &names, const py::object &values) {
    py::object builtins_zip = VK_IMPORT("builtins", "zip");
    for (py::handle pair : builtins_zip(names, values)) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        log(module, "info", text(item[0]) + ": " + text(item[1]));
    }
}

}  // namespace pilot
