// Shared pieces of the optimisation agent's modules: raising Python exceptions, comparisons, logging.
#pragma once

#include "velka_core.hpp"

#include <string>
#include <vector>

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

// Run folders: the prefix `log_dir` + "optagent_run_" + 4 hex digits + "/", joined as text, so "runs" gives
// "runsoptagent_run_xxxx/" beside a folder "runs" and "runs/" a run folder inside it; "" the working directory.

// Fresh run-folder names drawn before giving up when every drawn name is taken.
constexpr int kRunFolderAttempts = 64;

// The folder that holds the run folders of the prefix ("" for the working directory).
inline py::object run_folder_parent(const std::string &log_dir) {
    return VK_MODULE("os.path").attr("dirname")(py::str(log_dir + "optagent_run_"));
}

// Creates a run folder of the prefix with any missing parent folders, exclusively: a name that exists already is
// drawn again, so an earlier run is never touched. Returns its path, ending in "/".
inline std::string make_run_folder(const std::string &log_dir) {
    py::object os = VK_MODULE("os");
    py::object parent = run_folder_parent(log_dir);
    if (vk::truthy(parent)) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt) {
        const std::string tag = text(VK_MODULE("uuid").attr("uuid4")()).substr(0, 4);
        const std::string folder = log_dir + "optagent_run_" + tag + "/";
        try {
            os.attr("mkdir")(folder);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        return folder;
    }
    raise(PyExc_FileExistsError, "Every run folder name drawn under `" + log_dir + "` exists already.");
}

// Refuses a prefix under which no run folder can be made: the nearest existing path at or above the folder that
// holds the run folders is not a folder, or a run folder cannot be created there (a name too long, no permission).
// The creation is tried, and what it made is removed again.
inline void check_run_folder(const py::str &log_dir) {
    const std::string prefix = log_dir;
    py::object path = VK_MODULE("os.path");
    py::object holder = run_folder_parent(prefix);
    py::object existing = vk::truthy(holder) ? holder : py::object(py::str("."));
    py::list missing;  // the folders a creation would add, the deepest first
    while (!vk::truthy(path.attr("lexists")(existing))) {
        missing.append(existing);
        py::object parent = path.attr("dirname")(existing);
        if (pilot::eq(parent, existing)) break;
        existing = vk::truthy(parent) ? parent : py::object(py::str("."));
    }
    const std::string refused = "`log_dir` " + repr_text(log_dir) + " cannot hold the run folder: ";
    if (!vk::truthy(path.attr("isdir")(existing)))
        raise(PyExc_NotADirectoryError, refused + repr_text(existing) + " is not a folder.");
    py::object os = VK_MODULE("os");
    auto remove_made = [&](const std::string &folder) {
        std::vector<py::object> made;
        if (!folder.empty()) made.push_back(py::str(folder));
        for (py::handle item : missing) made.push_back(py::reinterpret_borrow<py::object>(item));
        for (const py::object &item : made) {
            try {
                if (vk::truthy(path.attr("isdir")(item))) os.attr("rmdir")(item);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    };
    std::string folder;
    try {
        folder = make_run_folder(prefix);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        const std::string why = describe(e);
        const py::object type = py::type::of(e.value());
        remove_made("");
        raise(type, refused + why);
    }
    remove_made(folder);
}

// Refuses a sweep that cannot give a result, before anything runs: fewer than one trial, no target metric that a
// metric of the task carries, or a `log_dir` prefix under which no run folder can be made.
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
    check_run_folder(log_dir);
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
