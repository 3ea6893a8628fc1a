// Python's `with` statement and Lightning's hyperparameter record, for bodies written in C++.
#pragma once

#include "velka_core.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace vk {

namespace detail {

// The exception in flight, as a Python error: a Python error as it is, a C++ exception translated the way
// pybind11 translates one that reaches Python. Call only inside a catch block.
inline py::error_already_set error_in_flight() {
    try {
        throw;
    } catch (py::error_already_set &error) {
        return error;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

}  // namespace detail

// `with manager as value: return body(value)`. `__enter__` and `__exit__` are looked up on the type, `__exit__`
// before entering, as the interpreter does. An exception of the body, Python or C++, reaches `__exit__` with its
// type, value and traceback; a true answer suppresses it (the result is then None), otherwise it propagates
// unchanged. An exception raised by `__exit__` itself propagates with the body's exception as its context.
template <typename F>
py::object with_context(py::handle manager, F &&body) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    py::object result = py::none();
    try {
        if constexpr (std::is_void_v<decltype(body(value))>) {
            body(value);
        } else {
            result = py::object(body(value));
        }
    } catch (...) {
        py::error_already_set error = detail::error_in_flight();
        bool suppress;
        try {
            py::handle trace = error.trace();  // none for an error raised in C++
            suppress = truthy(exit(manager, error.type(), error.value(), trace ? trace : py::handle(Py_None)));
        } catch (py::error_already_set &raised) {
            if (raised.value().ptr() != error.value().ptr())
                PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
            throw;
        }
        if (suppress) return py::none();
        throw error;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

// Lightning's `save_hyperparameters` reads the arguments of the Python `__init__` frame that calls it; a generated
// method whose body is C++ offers no such frame, so the constructor hands its arguments over as one dict, in
// declaration order. Arguments named in `ignore` are left out, as Lightning's keyword of that name does, and
// checkpoints store the rest as keyword arguments of the class, as for a Python module.
inline void save_hyperparameters(py::handle module, const py::dict &arguments,
                                 std::initializer_list<const char *> ignore = {}) {
    py::dict kept;
    for (auto item : arguments) {
        bool skip = false;
        for (const char *name : ignore) skip = skip || py::str(item.first).equal(py::str(name));
        if (!skip) kept[item.first] = item.second;
    }
    if (kept.empty()) return;  // Lightning records nothing for an empty set either
    module.attr("save_hyperparameters")(kept, py::arg("ignore") = str_list(ignore));
    module.attr("_hparams_name") = py::str("kwargs");
}

}  // namespace vk
