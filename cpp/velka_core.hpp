// Shared toolkit of every velka_pro extension module (the precompiled header of all of them).
//
// - A checked layer over the C API: every call that can fail throws `py::error_already_set`, and lookups that
//   tolerate a missing attribute swallow AttributeError only.
// - Typed parameters and results, and Python's integer and float division.
// - Transactions: attribute and item changes undone unless committed, and Python context managers from C++.
// - The class builder: classes defined here are ordinary Python classes, created at import time through the
//   metaclass of their bases; every method is a generated Python function with the declared signature whose body
//   forwards its parameters, in order, to a C++ callable. Libraries that inspect methods (signature, __code__,
//   ABC, functools.wraps, pickle by qualified name, frame inspection) see plain Python methods.
// - Hooks on live objects (the implementation lives in the one module velka_pro._toolkit).
//
// The algorithm-class layer (declared attributes, hyperparameter help) is in velka_algorithm.hpp. This static
// library registers no pybind11 type.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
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

// `VK_MODULE_GLOBALS("velka_pro.a.b")` defines `module()` (that module) and `bound(name)` (the name it binds),
// so functions read the names their module binds at import when they run, as Python functions read their
// globals: a monkeypatched name is the one called.
#define VK_MODULE_GLOBALS(module_name)                                                                               \
    [[maybe_unused]] const ::pybind11::object &module() { return VK_MODULE(module_name); }                          \
    [[maybe_unused]] ::pybind11::object bound(const char *name) { return module().attr(name); }

py::str interned(const char *text);

// ---------------------------------------------------------------------------------------------------------------
// Checked C API. Raw calls of the C API stay in the core; modules use these.

// Owns a new reference; throws the pending Python error when `value` is null.
inline py::object steal(PyObject *value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `fn(*args, **kwargs)`: `args` any iterable (or null), `kwargs` any mapping (or null), as the call syntax takes
// them.
py::object call(py::handle fn, py::handle args = py::handle(), py::handle kwargs = py::handle());

// Python's `bool(value)`; errors of `__bool__` propagate.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `obj.name`, or a null object when reading it raises AttributeError; any other error propagates.
py::object getattr_or_null(py::handle obj, py::handle name);
py::object getattr_or_null(py::handle obj, const char *name);
// `getattr(obj, name, fallback)`: only AttributeError gives the fallback.
inline py::object getattr_or(py::handle obj, const char *name, py::object fallback) {
    py::object value = getattr_or_null(obj, name);
    return value ? value : std::move(fallback);
}
// `hasattr(obj, name)`: only AttributeError counts as absent.
inline bool hasattr(py::handle obj, const char *name) { return static_cast<bool>(getattr_or_null(obj, name)); }

// The object's instance `__dict__` (a new empty dict when it has none yet); TypeError when it cannot have one.
py::dict instance_dict(py::handle obj);
// The object's instance `__dict__`, or a null object when it has none.
py::object instance_dict_or_null(py::handle obj);
// `obj.__dict__[name]`, or a null object when absent (no class lookup, no `__getattr__` fallback).
py::object instance_attr(py::handle obj, py::handle name);

// `mapping[key]`, or a null object when absent (KeyError); errors of the key's hash or comparison propagate.
py::object dict_get(py::handle dict, py::handle key);
py::object dict_get(py::handle dict, const char *key);

// `item in container`.
bool contains(py::handle container, py::handle item);
// `list(iterable)` and `tuple(iterable)`.
py::list to_list(py::handle iterable);
py::tuple to_tuple(py::handle iterable);
// `len(obj)`.
size_t length(py::handle obj);
// The items of an iterable, in order.
std::vector<py::object> items(py::handle iterable);

// The items of `values`, unpacked as `a, b, c = values` would (same errors, same messages).
std::vector<py::object> unpack(py::handle values, size_t count);
// The same into `count` objects at `out`.
void unpack_into(py::handle values, py::object *out, size_t count);
template <size_t N>
std::array<py::object, N> unpack(py::handle values) {
    std::array<py::object, N> out;
    unpack_into(values, out.data(), N);
    return out;
}

// Python's `a // b`, `abs(a)`, `pow(a, b)` and `operator.index(a)` on objects (pybind11's operators cover
// + - * / and negation).
py::object floor_divide(py::handle a, py::handle b);
py::object absolute(py::handle a);
py::object power(py::handle a, py::handle b);
py::object index(py::handle a);
// `a <op> b` (Py_LT, Py_EQ, ...): the comparison's own result, and its truth.
py::object rich_compare(py::handle a, py::handle b, int op);
bool compare(py::handle a, py::handle b, int op);
// `seq[i]` with the sequence's own index rules (negative indices count from the end).
py::object item(py::handle seq, long long i);

// `{**mapping}` as a call would build it: any mapping is copied into a new dict, anything else is refused.
py::dict as_kwargs(py::handle mapping);

// ---------------------------------------------------------------------------------------------------------------
// Typed parameters and results.
//
// A parameter declared int / str / list / dict / tuple accepts only that exact type (a bool is no int, None is
// refused); a float parameter accepts any real number and converts it. Messages name the parameter, the expected
// type, the received type and the function being called. Result checks let None pass.

std::string type_name(py::handle value);

// `str(value)` and `repr(value)` as C++ text, for messages.
inline std::string text(py::handle value) { return py::cast<std::string>(py::str(value)); }
inline std::string repr_text(py::handle value) { return py::cast<std::string>(py::repr(value)); }

// Child seeds are drawn as `torch.randint(0, kSeedBound, (1,), generator=generator)`: 0 to 2**32 - 2 (Lightning
// accepts seeds up to kSeedBound itself). `generator` None draws from torch's global generator.
constexpr long long kSeedBound = 4294967295LL;
py::int_ draw_seed(py::handle generator);

// The qualified name of the generated method or function running on this thread ("" outside of one).
const char *current_function();

[[noreturn]] void raise_type(const char *name, const char *expected, py::handle value);
// NotImplementedError: the body of a base-class method that subclasses must define.
[[noreturn]] void raise_not_implemented();

long long arg_int(py::handle value, const char *name);
double arg_float(py::handle value, const char *name);
py::str arg_str(py::handle value, const char *name);
// True when `value` is a str (exactly) equal to the ASCII `text`; anything else, a str subclass included, is false.
bool is_text(py::handle value, const char *text);
py::list arg_list(py::handle value, const char *name);
py::dict arg_dict(py::handle value, const char *name);
// An int index or count that may lie far outside any range: values beyond 64 bits saturate, so a range check
// reports them as out of range instead of overflowing. Messages should print the Python value.
long long arg_index(py::handle value, const char *name);

// An attribute that must hold an exact int (as `arg_int`, naming the attribute).
long long attr_int(py::handle obj, const char *name);

bool is_exact_int(py::handle value);
bool is_real_number(py::handle value);

// Declared results: raise TypeError unless the value is of the exact type or None; return the value.
py::object result_int(py::object value, const char *what);
py::object result_list(py::object value, const char *what);
py::object result_dict(py::object value, const char *what);
py::object result_tuple(py::object value, const char *what);

// Python's floor division and modulo (ZeroDivisionError and OverflowError as Python raises them).
long long floordiv(long long a, long long b);
long long pymod(long long a, long long b);
double floordiv(double a, double b);
double pymod(double a, double b);

// A new list of the integers 0 and 1, one per flag.
py::list flags_to_list(const std::vector<char> &flags);

// A new list of the texts, in order.
py::list str_list(std::initializer_list<const char *> items);

// Binds the attributes `names` of the module `from` on `module`, in order (a module's `from ... import ...`).
void bind_names(py::module_ &module, const char *from, std::initializer_list<const char *> names);

// ---------------------------------------------------------------------------------------------------------------
// Keyword sets (`**kwargs` arrive as a dict).

// The value under `key`, or a null handle when absent; present keys count whatever their value, None included.
py::handle kw_get(const py::dict &kwargs, const char *key);

// Whether a pipeline call leaves a size (`height`, `width`) to the pipeline: absent, None or 0. Diffusers pipelines
// take `height or default`, so 0 means their default size as None does.
inline bool size_unset(py::handle value) { return !value || !truthy(value); }

// The keywords of a pipeline call that a hook on the call reads as numbers of things: `counts` (steps, frames) and
// `sizes` (height, width). The untreated pipeline takes integers of any integral kind (numpy integers, one-element
// integer tensors), and sizes also as whole floats, so each such value becomes a Python int once, here, and the
// hook passes the converted keywords on to the pipeline. Absent keys and None stay as they are. Returns `kwargs`
// itself when nothing changes, else a copy. Raises TypeError for a value of another kind and ValueError for a size
// that is not whole or a value outside 0 to 2**63 - 1, each naming the caller's keyword.
py::dict call_counts(const py::dict &kwargs, std::initializer_list<const char *> counts,
                     std::initializer_list<const char *> sizes = {});

// The keyword's value when present, else the object's attribute of the same name.
inline py::object kw_or_attr(const py::dict &kwargs, const char *key, const py::handle &self) {
    py::handle found = kw_get(kwargs, key);
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(self.attr(key));
}

// ---------------------------------------------------------------------------------------------------------------
// Transactions.
//
// A Transaction records how to undo each change made through it and undoes them, last first, when it is
// destroyed without `commit()` (an exception left the scope). "Validate then commit": make every change through
// the transaction, commit last. "Restore on exit": never commit. An error while undoing is reported as
// unraisable and the remaining undo steps still run.
class Transaction {
public:
    Transaction() = default;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    // `setattr(obj, name, value)`; undone by putting back the instance value it replaced, or deleting it.
    void setattr(py::handle obj, const char *name, py::object value);
    // `delattr(obj, name)` of an instance attribute; undone by putting it back.
    void delattr(py::handle obj, const char *name);
    // `obj.__class__ = cls`.
    void set_class(py::handle obj, py::handle cls);
    // `mapping[key] = value`; undone by putting back the replaced value, or deleting the key.
    void setitem(py::handle mapping, py::handle key, py::object value);
    // `del mapping[key]`; undone by putting the value back.
    void delitem(py::handle mapping, py::handle key);
    // The object's instance attributes as they are now: a rollback puts exactly these back.
    void keep_state(py::handle obj);
    // Any other change: `undo` runs if the transaction is rolled back.
    void on_rollback(std::function<void()> undo);
    // `step` runs when the transaction is committed (after the undo steps are dropped), not on a rollback.
    void on_commit(std::function<void()> step);

    // Keeps every change.
    void commit();
    // Undoes every change now.
    void rollback();

private:
    std::vector<std::function<void()>> steps_;
    std::vector<std::function<void()>> commit_steps_;
};

// Records the state of the module trees of `roots` (`velka_pro._toolkit.ModelUndo`): rolling back `tx` restores it,
// committing it drops the record. Inside an open model undo of this thread (a `smash`) it is whole too: a rollback
// restores the state at its own start (it shares that undo's spill file).
void keep_model_state(Transaction &tx, const std::vector<py::object> &roots);
// Keeps the file or folder at `path` as it is now, for the open model undos of this thread (a failed smash puts it
// back); call before writing there. Nothing outside an undo.
void keep_path(py::handle path);
// What is about to be replaced (modules, tensors) leaves memory for the spill file of this thread's open undos.
void spill(const std::vector<py::object> &objects);
// Runs a training `body` without the write tracker of this thread's open model undos (whose cost per torch operation
// would be paid at every step); the parameters of `modules` that require gradients are saved first. Every optimizer
// step of the body checks for a lost Ctrl-C first (`check_interrupt`), as do the body's start and end.
py::object train_untracked(const std::vector<py::object> &modules, const std::function<py::object()> &body);
// The check of a safe point (a training step): raises KeyboardInterrupt when a Ctrl-C was noted by the interrupt
// guard of the running smash (`velka_pro._toolkit.check_interrupt`) but did not stop it, its KeyboardInterrupt lost
// in a finaliser or a weakref callback. Nothing otherwise.
void check_interrupt();

// Runs `body(entered)` inside the Python context manager `cm` (`with cm as entered: body(entered)`): `__exit__`
// receives any exception the body raises (C++ exceptions are turned into their Python ones first); when it
// returns true the exception is suppressed and None is returned.
py::object with_context(py::handle cm, const std::function<py::object(py::object)> &body);

// Runs `step` and returns the exception it raised, of any kind, as a Python error (a C++ one turned into its Python
// one first), or nothing: for work that must go on past a failure and report it (a restore's steps).
std::optional<py::error_already_set> failure_of(const std::function<void()> &step);

// ---------------------------------------------------------------------------------------------------------------
// Class builder.

namespace detail {

// Parameter count of a callable with one call operator (lambdas, function pointers); -1 for generic lambdas.
template <typename F, typename = void>
struct arity : std::integral_constant<int, -1> {};
template <typename R, typename... A>
struct arity<R (*)(A...)> : std::integral_constant<int, sizeof...(A)> {};
template <typename R, typename... A>
struct arity<R (&)(A...)> : std::integral_constant<int, sizeof...(A)> {};
template <typename R, typename... A>
struct arity<R(A...)> : std::integral_constant<int, sizeof...(A)> {};
template <typename C, typename R, typename... A>
struct arity<R (C::*)(A...) const> : std::integral_constant<int, sizeof...(A)> {};
template <typename C, typename R, typename... A>
struct arity<R (C::*)(A...)> : std::integral_constant<int, sizeof...(A)> {};
template <typename F>
struct arity<F, std::void_t<decltype(&std::decay_t<F>::operator())>> : arity<decltype(&std::decay_t<F>::operator())> {
};

// Marks the generated function running on this thread, for error messages and `super`.
struct CallScope {
    CallScope(const char *name, const std::shared_ptr<py::object> *owner);
    ~CallScope();
    const char *previous_name;
    const std::shared_ptr<py::object> *previous_owner;
};

template <typename T>
struct is_accessor : std::false_type {};
template <typename Policy>
struct is_accessor<py::detail::accessor<Policy>> : std::true_type {};

// Called inside a catch block: rethrows the exception being handled as a Python exception that carries the note
// `where` (`BaseException.add_note`), so a failure inside a C++ body names the function and its source file.
[[noreturn]] void rethrow_with_note(const std::string &where);

// What a declared signature says of each parameter, read when the function is made: `int`, `str`, `list`,
// `dict` and `tuple` ask for exactly that type (a bool is no int, None is refused), `float` for any real number;
// other annotations ask nothing here. `*args` and `**kwargs` always arrive as a tuple and a dict.
enum class Declared : unsigned char { any, exact_int, real, exact_str, exact_list, exact_dict, exact_tuple, var_args, var_kwargs };
struct DeclaredParams {
    std::vector<Declared> kinds;  // one per parameter, in the order the body receives them
    std::vector<std::string> names;
};
const char *declared_name(Declared kind);
bool declared_holds(Declared kind, PyObject *value);
// TypeError naming parameter `index`, its declared type, the received type and the function.
[[noreturn]] void raise_declared(const DeclaredParams &params, std::size_t index, py::handle value);

// A body parameter of type long long, double, py::str, py::list, py::dict or py::tuple arrives as an object and is
// converted here, after its declaration was checked; the declaration must name that type (checked when the class
// is built). Other parameter types pass as pybind11 gives them.
template <typename T>
struct wire {
    using type = T;
    static constexpr Declared kind = Declared::any;
};
#define VK_WIRE_(cpp, declared)                                                                                        \
    template <>                                                                                                        \
    struct wire<cpp> {                                                                                                 \
        using type = py::object;                                                                                       \
        static constexpr Declared kind = Declared::declared;                                                           \
    };
VK_WIRE_(long long, exact_int)
VK_WIRE_(double, real)
VK_WIRE_(py::str, exact_str)
VK_WIRE_(py::list, exact_list)
VK_WIRE_(py::dict, exact_dict)
VK_WIRE_(py::tuple, exact_tuple)
#undef VK_WIRE_
template <typename A>
using wire_of = wire<std::remove_cv_t<std::remove_reference_t<A>>>;

template <typename A>
decltype(auto) from_wire(typename wire_of<A>::type &value, const DeclaredParams &params, std::size_t index) {
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (std::is_same_v<T, long long>) {
        return arg_int(value, params.names[index].c_str());
    } else if constexpr (std::is_same_v<T, double>) {
        return arg_float(value, params.names[index].c_str());
    } else if constexpr (std::is_base_of_v<py::handle, T>) {
        if (!declared_holds(params.kinds[index], value.ptr())) raise_declared(params, index, value);
        if constexpr (wire_of<A>::kind == Declared::any)
            return std::forward<A>(value);
        else
            return py::reinterpret_borrow<T>(value);
    } else {
        return std::forward<A>(value);  // converted by pybind11
    }
}

// Checks, when the function is made, that each converted body parameter is declared with its type.
void check_wire_kinds(const DeclaredParams &params, const std::string &qualname, const Declared *wanted, int count);
template <typename... A>
void check_body_types(const DeclaredParams &params, const std::string &qualname, void (*)(A...)) {
    static_assert(((std::is_base_of_v<py::handle, std::remove_cv_t<std::remove_reference_t<A>>> ||
                    wire_of<A>::kind != Declared::any) &&
                   ...),
                  "A method body takes Python objects (py::object, py::dict, ...) or long long / double values.");
    if constexpr (sizeof...(A) > 0) {
        const Declared wanted[] = {wire_of<A>::kind...};
        check_wire_kinds(params, qualname, wanted, static_cast<int>(sizeof...(A)));
    }
}

// Wraps `body` so that it runs inside a CallScope of `qualname`, its parameters checked against `declared` (filled
// when the function is made); an exception leaving it gets the note `where`.
template <typename R, typename... A, typename F, std::size_t... I>
py::cpp_function scoped_impl(F &&body, std::string qualname, std::shared_ptr<py::object> owner, std::string where,
                             std::shared_ptr<const DeclaredParams> declared, std::index_sequence<I...>) {
    return py::cpp_function([body = std::forward<F>(body), qualname = std::move(qualname), owner = std::move(owner),
                             where = std::move(where),
                             declared = std::move(declared)](typename wire_of<A>::type... args) -> R {
        CallScope scope(qualname.c_str(), &owner);
        try {
            // Arguments are converted in order, so the first parameter that does not match is the one named.
            return std::apply(body, std::tuple<A...>{from_wire<A>(args, *declared, I)...});
        } catch (...) {
            rethrow_with_note(where);
        }
    });
}

template <typename R, typename... A, typename F>
py::cpp_function scoped(F &&body, std::string qualname, std::shared_ptr<py::object> owner, std::string where,
                        std::shared_ptr<const DeclaredParams> declared, R (*)(A...)) {
    // An accessor (`obj.attr(...)`, `obj[...]`) returned from a body may refer to an object that died with the
    // body's temporaries: it would be read after it was freed.
    static_assert(!is_accessor<std::decay_t<R>>::value,
                  "A method body must not return a pybind11 accessor: declare its return type `-> py::object`.");
    return scoped_impl<R, A...>(std::forward<F>(body), std::move(qualname), std::move(owner), std::move(where),
                                std::move(declared), std::index_sequence_for<A...>{});
}

// The note of a generated function: "in <module>.<qualname> (C++ body in <source file>)".
std::string body_note(const std::string &module, const std::string &qualname, const char *file);

template <typename T>
struct signature_of;
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const> {
    using type = R (*)(A...);
};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...)> {
    using type = R (*)(A...);
};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> {
    using type = R (*)(A...);
};

template <typename R, typename... A>
auto parameters_only(R (*)(A...)) {
    return static_cast<void (*)(A...)>(nullptr);
}
template <typename F>
auto pointer_signature() {
    using D = std::decay_t<F>;
    if constexpr (std::is_pointer_v<D>)
        return typename signature_of<D>::type{};
    else
        return typename signature_of<decltype(&D::operator())>::type{};
}

// The body's parameter types, as `void (*)(A...)`.
template <typename F>
auto body_types() {
    return parameters_only(pointer_signature<F>());
}

}  // namespace detail

// The class a generated method belongs to, for calling its base's methods: `vk::super(self)` is `super()` inside
// the running method.
py::object super(py::handle self);

// A Python function with the given signature (text such as "(self, num_steps: int, **kwargs) -> None") whose
// body passes every parameter, in order, to `impl` (*args as a tuple, **kwargs as a dict). Annotations stay text.
// `env` adds names that default values may refer to. `arity` (when not -1) must equal the parameter count.
// `declared` (when given) receives each parameter's name and what its annotation asks of its values.
// The function's source is registered with linecache, so tracebacks and `inspect.getsource` show it; it refers to
// `__class__`, which ClassBuilder fills with the class (as Python does for methods that use `super()`).
py::object make_function(const std::string &module, const std::string &qualname, const std::string &signature,
                         py::object impl, const char *doc, py::dict env = py::dict(), int arity = -1,
                         detail::DeclaredParams *declared = nullptr);

// A new Python function `(*args, **kwargs)` that returns `impl(args, kwargs)` (the positional tuple and the keyword
// dict): a replacement for a callable such as a module's `forward`. With `wrapped` given, `functools.update_wrapper`
// copies its name, qualified name, module, docstring and `__dict__` and records it as `__wrapped__`, so signature
// introspection reports the wrapped callable's parameters. `impl` lives in the function's closure, where the garbage
// collector sees it (a cycle through it, such as impl -> module -> its replaced forward, is collected). The code
// object is made once per `module` and `qualname`; each call only builds a function around it.
py::object wrapper_function(const std::string &module, const std::string &qualname, py::object impl,
                            py::handle wrapped = py::handle());

// A method body handed to a shared helper that adds it to a class (an area header's `def_*` functions), with the
// file it is written in: the caller's, where the body is named. `ClassBuilder::def*` and `def_function` name that
// file in the failure note, not the helper's. A helper takes a caller's body as `vk::Body<signature>` (e.g.
// `vk::Body<py::object (*)(py::object)>`); the caller passes its function or lambda as it is.
template <typename F>
struct Body {
    template <typename G, std::enable_if_t<std::is_convertible_v<G &&, F>, int> = 0>
    Body(G &&body, const char *file = __builtin_FILE()) : fn(std::forward<G>(body)), file(file) {}
    F fn;
    const char *file;
};

namespace detail {
template <typename T>
struct is_body : std::false_type {};
template <typename F>
struct is_body<Body<F>> : std::true_type {};
}  // namespace detail

class ClassBuilder {
public:
    // `bases`: one base class or a tuple of them. Each `def*` records the source file it is called from (the
    // file that holds the body; a `vk::Body` carries its own), named in the note an exception leaving the body
    // carries.
    ClassBuilder(py::module_ module, const char *name, py::object bases, const char *doc);

    template <typename F>
    ClassBuilder &def(const char *name, const char *signature, F &&body, const char *doc = nullptr,
                      const char *file = __builtin_FILE()) {
        return add(name, method(name, signature, std::forward<F>(body), doc, file));
    }
    // Abstract method: the class (and subclasses that do not define it) cannot be instantiated.
    template <typename F>
    ClassBuilder &def_abstract(const char *name, const char *signature, F &&body, const char *doc = nullptr,
                               const char *file = __builtin_FILE()) {
        py::object fn = method(name, signature, std::forward<F>(body), doc, file);
        fn.attr("__isabstractmethod__") = true;
        return add(name, fn);
    }
    // Abstract classmethod.
    template <typename F>
    ClassBuilder &def_abstract_classmethod(const char *name, const char *signature, F &&body,
                                           const char *doc = nullptr, const char *file = __builtin_FILE()) {
        py::object fn = method(name, signature, std::forward<F>(body), doc, file);
        fn.attr("__isabstractmethod__") = true;
        return add(name, builtin("classmethod")(fn));
    }
    template <typename F>
    ClassBuilder &def_classmethod(const char *name, const char *signature, F &&body, const char *doc = nullptr,
                                  const char *file = __builtin_FILE()) {
        return add(name, builtin("classmethod")(method(name, signature, std::forward<F>(body), doc, file)));
    }
    template <typename F>
    ClassBuilder &def_staticmethod(const char *name, const char *signature, F &&body, const char *doc = nullptr,
                                   const char *file = __builtin_FILE()) {
        return add(name, builtin("staticmethod")(method(name, signature, std::forward<F>(body), doc, file)));
    }
    // Read-only property; `signature` of the getter defaults to "(self)".
    template <typename G>
    ClassBuilder &def_property(const char *name, G &&getter, const char *doc = nullptr,
                               const char *signature = "(self)", const char *file = __builtin_FILE()) {
        py::object fget = method(name, signature, std::forward<G>(getter), doc, file);
        return add(name, builtin("property")(fget, py::none(), py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter, const char *doc = nullptr,
                               const char *file = __builtin_FILE()) {
        py::object fget = method(name, "(self)", std::forward<G>(getter), doc, file);
        py::object fset = method(name, "(self, value)", std::forward<S>(setter), nullptr, file);
        return add(name, builtin("property")(fget, fset, py::none(), doc ? py::str(doc) : py::object(py::none())));
    }
    // Class attribute.
    ClassBuilder &attr(const char *name, py::object value) { return add(name, std::move(value)); }
    // Names that default values in signatures may refer to.
    ClassBuilder &env(const char *name, py::object value) {
        env_[name] = std::move(value);
        return *this;
    }
    // Keywords of the class statement (`class C(Base, key=value)`), passed to the metaclass.
    ClassBuilder &keyword(const char *name, py::object value) {
        keywords_[name] = std::move(value);
        return *this;
    }
    // A class decorator; decorators apply in the order given (the first one innermost), before the class is
    // bound on the module.
    ClassBuilder &decorate(py::object decorator) {
        decorators_.push_back(std::move(decorator));
        return *this;
    }

    // Creates the class through its bases' metaclass, applies the decorators, stores the class on the module and
    // returns it.
    py::object finish();

    const std::string &qualname() const { return name_; }

private:
    template <typename F>
    py::object method(const char *name, const char *signature, F &&body, const char *doc, const char *file) {
        if constexpr (detail::is_body<std::decay_t<F>>::value)
            return method(name, signature, std::forward<F>(body).fn, doc, body.file);
        else
            return named_method(name, signature, std::forward<F>(body), doc, file);
    }
    template <typename F>
    py::object named_method(const char *name, const char *signature, F &&body, const char *doc, const char *file) {
        const std::string qualname = name_ + "." + name;
        constexpr int arity = detail::arity<std::decay_t<F>>::value;
        auto declared = std::make_shared<detail::DeclaredParams>();
        py::cpp_function impl;
        if constexpr (arity >= 0)
            impl = detail::scoped(std::forward<F>(body), qualname, owner_,
                                  detail::body_note(module_name_, qualname, file), declared,
                                  detail::pointer_signature<F>());
        else
            impl = py::cpp_function(std::forward<F>(body));
        py::object fn =
            make_function(module_name_, qualname, signature, std::move(impl), doc, env_, arity, declared.get());
        if constexpr (arity >= 0) detail::check_body_types(*declared, qualname, detail::body_types<F>());
        functions_.push_back(fn);
        return fn;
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
    py::dict keywords_;
    std::vector<py::object> decorators_;
    std::vector<py::object> functions_;
    std::shared_ptr<py::object> owner_ = std::make_shared<py::object>();
};

// A public exception class `name` of `module` that is a KeyError (an entry is missing) and a ValueError (the settings
// cannot be used), so a caller catching either gets it; its text is the message as written, not quoted as a
// KeyError's.
inline py::object def_missing_entry_error(py::module_ module, const char *name, const char *doc,
                                          const char *file = __builtin_FILE()) {
    const py::object builtins = py::module_::import("builtins");
    return ClassBuilder(std::move(module), name, py::make_tuple(builtins.attr("KeyError"), builtins.attr("ValueError")),
                        doc)
        .def("__str__", "(self) -> str",
             [](py::object self) { return VK_MODULE("builtins").attr("BaseException").attr("__str__")(self); },
             "The message (a KeyError would show it quoted).", file)
        .finish();
}

// Module-level function with a declared signature, stored on the module.
template <typename F>
py::object def_function(py::module_ module, const char *name, const char *signature, F &&body,
                        const char *doc = nullptr, const char *file = __builtin_FILE()) {
    if constexpr (detail::is_body<std::decay_t<F>>::value) {
        return def_function(std::move(module), name, signature, std::forward<F>(body).fn, doc, body.file);
    } else {
        std::string module_name = py::cast<std::string>(module.attr("__name__"));
        constexpr int arity = detail::arity<std::decay_t<F>>::value;
        auto declared = std::make_shared<detail::DeclaredParams>();
        py::cpp_function impl;
        if constexpr (arity >= 0)
            impl = detail::scoped(std::forward<F>(body), name, std::shared_ptr<py::object>(),
                                  detail::body_note(module_name, name, file), declared,
                                  detail::pointer_signature<F>());
        else
            impl = py::cpp_function(std::forward<F>(body));
        py::object fn =
            make_function(module_name, name, signature, std::move(impl), doc, py::dict(), arity, declared.get());
        if constexpr (arity >= 0) detail::check_body_types(*declared, name, detail::body_types<F>());
        module.attr(name) = fn;
        return fn;
    }
}

// The class `name` of the module being imported or already imported.
inline py::object module_class(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// ---------------------------------------------------------------------------------------------------------------
// Hooks on live objects (velka_pro._toolkit).
//
// `install_hook(target, name, owner, method)` makes `target.<name>` call `owner.<method>(*args, **kwargs)`.
// Every hooked attribute of an object has one chain of hooks, kept in the object's registry: the installed head
// keeps the replaced callable's name, signature and `__wrapped__`, and calls the top hook; each hook reaches the
// one below through `hook_original(record)`, the lowest reaches what was there before. A hook installed later
// sits higher. An installed hook keeps its owner alive until it is removed (then it holds it weakly only).
// Removing a hook takes it out of its chain wherever it stands; removing the last one restores
// exactly what was there (instance value or class attribute, and the object's class) while the head is still the
// attribute, else the head passes straight through under whatever was put on top of it.
// `reuse`: an earlier record of the same owner, method and chain that was removed: it goes back to its own place
// in the chain (hooks installed since keep theirs). A deep copy of a hooked object carries the hooks whose owners
// are copied along; a hooked object pickles with its hooks; `copy.copy` of one is refused.
// `args` are passed to the owner's method before the call's own arguments (one owner hooking many objects).
// `gate`: the hook acts only while the owner's attribute of that name is truthy (e.g. only inside a call of the
// owner's pipeline), and passes calls straight through otherwise.
py::object install_hook(py::handle target, const char *name, py::handle owner, const char *method,
                        py::handle reuse = py::none(), py::tuple args = py::tuple(), const char *gate = nullptr);
// True when the hook was in its chain and is now out of it.
bool remove_hook(py::handle record);
// The callable below the hook in its chain (what the hook replaced), resolved at each call.
py::object hook_original(py::handle record);
// The active hook records of `target.<name>`, top first.
py::list hook_chain(py::handle target, const char *name);

}  // namespace vk
