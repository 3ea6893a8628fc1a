// Transactions and context managers.
#include "velka_core.hpp"

namespace vk {

namespace {

// How to put back an attribute: the instance value it had, or nothing (delete it); objects without an instance
// __dict__ put back the value read before the change.
struct AttrState {
    bool present = false;
    py::object value;
};

AttrState read_state(py::handle obj, const char *name) {
    AttrState state;
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict != nullptr) {
        py::object owned = py::reinterpret_steal<py::object>(dict);
        state.value = dict_get(owned, name);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        state.value = getattr_or_null(obj, name);
    }
    state.present = static_cast<bool>(state.value);
    return state;
}

void write_state(py::handle obj, const std::string &name, const AttrState &state) {
    if (state.present) {
        py::setattr(obj, name.c_str(), state.value);
    } else if (PyObject_DelAttrString(obj.ptr(), name.c_str()) < 0) {
        // Already gone is as good as deleted.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

}  // namespace

Transaction::~Transaction() { rollback(); }

namespace {

// Runs `steps` last first; an error of one is reported as unraisable and the others still run. A pending error (an
// exception on its way out) is kept aside while they run.
void run_steps(std::vector<std::function<void()>> &steps, const char *what) {
    if (steps.empty()) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    while (!steps.empty()) {
        std::function<void()> step = std::move(steps.back());
        steps.pop_back();
        try {
            step();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(what);
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        }
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace

void Transaction::rollback() {
    commit_steps_.clear();
    run_steps(steps_, "while undoing a change");
}

void Transaction::commit() {
    steps_.clear();
    run_steps(commit_steps_, "while keeping a change");
}

void Transaction::on_commit(std::function<void()> step) { commit_steps_.push_back(std::move(step)); }

void Transaction::setattr(py::handle obj, const char *name, py::object value) {
    AttrState before = read_state(obj, name);
    py::setattr(obj, name, std::move(value));
    py::object target = py::reinterpret_borrow<py::object>(obj);
    steps_.push_back([target, key = std::string(name), before] { write_state(target, key, before); });
}

void Transaction::delattr(py::handle obj, const char *name) {
    AttrState before = read_state(obj, name);
    py::delattr(obj, name);
    py::object target = py::reinterpret_borrow<py::object>(obj);
    steps_.push_back([target, key = std::string(name), before] { write_state(target, key, before); });
}

namespace {
// `object.__setattr__(obj, "__class__", cls)`: the class's own __setattr__ is not involved.
void assign_class(py::handle obj, py::handle cls) {
    if (PyObject_GenericSetAttr(obj.ptr(), VK_STR("__class__").ptr(), cls.ptr()) < 0) throw py::error_already_set();
}
}  // namespace

void Transaction::set_class(py::handle obj, py::handle cls) {
    py::object before = py::reinterpret_borrow<py::object>(py::type::handle_of(obj));
    assign_class(obj, cls);
    py::object target = py::reinterpret_borrow<py::object>(obj);
    steps_.push_back([target, before] { assign_class(target, before); });
}

void Transaction::setitem(py::handle mapping, py::handle key, py::object value) {
    py::object target = py::reinterpret_borrow<py::object>(mapping);
    py::object k = py::reinterpret_borrow<py::object>(key);
    const bool present = contains(target, k);
    py::object before = present ? py::object(target[k]) : py::object();
    target[k] = std::move(value);
    steps_.push_back([target, k, present, before] {
        if (present)
            target[k] = before;
        else if (contains(target, k))
            target.attr("__delitem__")(k);
    });
}

void Transaction::delitem(py::handle mapping, py::handle key) {
    py::object target = py::reinterpret_borrow<py::object>(mapping);
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object before = target[k];
    target.attr("__delitem__")(k);
    steps_.push_back([target, k, before] { target[k] = before; });
}

void Transaction::keep_state(py::handle obj) {
    py::dict attrs = instance_dict(obj);
    py::dict saved(attrs.attr("copy")());
    steps_.push_back([attrs, saved] {
        if (PyDict_Size(attrs.ptr()) > 0) PyDict_Clear(attrs.ptr());
        if (PyDict_Update(attrs.ptr(), saved.ptr()) < 0) throw py::error_already_set();
    });
}

void Transaction::on_rollback(std::function<void()> undo) { steps_.push_back(std::move(undo)); }

// ---------------------------------------------------------------------------------------------------------------
// Context managers

py::object with_context(py::handle cm, const std::function<py::object(py::object)> &body) {
    // Special methods are looked up on the type, as the `with` statement does.
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
    py::object enter = getattr_or_null(type, "__enter__");
    py::object exit = getattr_or_null(type, "__exit__");
    if (!enter || !exit)
        throw py::type_error("'" + type_name(cm) + "' object does not support the context manager protocol");
    py::object entered = enter(cm);

    // `__exit__` with the exception; true when it suppresses it. An error raised in C++ has no traceback (None);
    // an error of `__exit__` itself carries the body's error as its context, as in a `with` statement.
    auto exit_with = [&](const py::error_already_set &error) {
        auto or_none = [](const py::object &value) { return value ? value : py::object(py::none()); };
        try {
            return truthy(exit(cm, or_none(error.type()), or_none(error.value()), or_none(error.trace())));
        } catch (py::error_already_set &raised) {
            if (raised.value().ptr() != error.value().ptr())
                PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
            throw;
        }
    };
    py::object result;
    try {
        result = body(entered);
    } catch (py::error_already_set &e) {
        if (exit_with(e)) return py::none();
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set error;
        if (exit_with(error)) return py::none();
        throw error;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set error;
        if (exit_with(error)) return py::none();
        throw error;
    }
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

std::optional<py::error_already_set> failure_of(const std::function<void()> &step) {
    try {
        step();
        return std::nullopt;
    } catch (py::error_already_set &error) {
        return std::move(error);
    } catch (...) {
        py::detail::try_translate_exceptions();
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "an unknown C++ error");
        return py::error_already_set();
    }
}

}  // namespace vk
