// The checked layer over the C API, typed parameters and results, Python's division.
#include "velka_core.hpp"

#include <cmath>
#include <limits>

namespace vk {

// PyUnicode_InternFromString hands back a new reference to the interned copy, so equal texts give
// one shared object and identity checks or dict lookups with these keys hit the fast path.
py::str interned(const char *text) { return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release()); }

// ---------------------------------------------------------------------------------------------------------------
// Checked C API

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    // A null `args` becomes an empty tuple and a tuple is passed as it is. Any other iterable is
    // copied, so a list [1, 2] is passed as (1, 2), because PyObject_Call accepts only a real
    // tuple.
    py::object positional = !args ? py::object(py::tuple())
                            : PyTuple_Check(args.ptr()) ? py::reinterpret_borrow<py::object>(args)
                                                        : py::object(to_tuple(args));
    // Stays null unless keywords were given. A non-dict mapping is copied by `as_kwargs`, which
    // raises TypeError for an object without `keys`, as `f(**m)` does.
    py::object keywords;
    if (kwargs) keywords = PyDict_Check(kwargs.ptr()) ? py::reinterpret_borrow<py::object>(kwargs) : py::object(as_kwargs(kwargs));
    return steal(PyObject_Call(fn.ptr(), positional.ptr(), keywords ? keywords.ptr() : nullptr));
}

// Returns a null object when the attribute is missing. Only AttributeError and its subclasses are
// swallowed; any other error, such as one raised by a property getter, propagates.
py::object getattr_or_null(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object getattr_or_null(py::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// PyObject_GenericGetDict reads the instance's own `__dict__` slot. It fails with AttributeError
// for types without one, such as `__slots__` classes, and that failure is reported as a TypeError
// naming the type.
py::dict instance_dict(py::handle obj) {
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            throw py::type_error("Cannot hook an object without an instance __dict__: " + type_name(obj) + ".");
        }
        throw py::error_already_set();
    }
    // Ownership is taken before the type check so the reference is released if the check throws.
    py::object out = py::reinterpret_steal<py::object>(dict);
    if (!PyDict_Check(dict)) throw py::type_error("The __dict__ of " + type_name(obj) + " is not a dict.");
    // Borrowing adds a reference and `out` drops its own on return, so the count balances.
    return py::reinterpret_borrow<py::dict>(out);
}

// Same lookup as `instance_dict`, but a missing or non-dict `__dict__` yields a null object
// instead of an error.
py::object instance_dict_or_null(py::handle obj) {
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object out = py::reinterpret_steal<py::object>(dict);
    return PyDict_Check(dict) ? out : py::object();
}

// Looks only in the instance dict. It bypasses the type, descriptors and `__getattr__`, and gives
// null when the name is absent or the object has no dict.
py::object instance_attr(py::handle obj, py::handle name) {
    PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object owned = py::reinterpret_steal<py::object>(dict);
    return dict_get(owned, name);
}

// Real dicts go through PyDict_GetItemWithError, which never calls a subclass's `__missing__`.
// Other mappings go through `__getitem__`, where KeyError means absent. Either way a missing key
// gives a null object.
py::object dict_get(py::handle dict, py::handle key) {
    if (!PyDict_Check(dict.ptr())) {
        PyObject *item = PyObject_GetItem(dict.ptr(), key.ptr());
        if (item) return py::reinterpret_steal<py::object>(item);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr) {
        // Null with an error set means the lookup itself failed, such as hashing an unhashable
        // key, which is different from a missing key.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // The dict lends this reference, so one is added to keep the value alive independently of the
    // dict.
    return py::reinterpret_borrow<py::object>(value);
}

py::object dict_get(py::handle dict, const char *key) { return dict_get(dict, steal(PyUnicode_FromString(key))); }

// PySequence_Contains returns -1 on error and 0 or 1 otherwise, so `in` errors from `__contains__`
// or `__eq__` surface here.
bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::list to_list(py::handle iterable) { return py::reinterpret_steal<py::list>(steal(PySequence_List(iterable.ptr())).release()); }

py::tuple to_tuple(py::handle iterable) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(iterable.ptr())).release());
}

// PyObject_Length signals failure with -1, so any value that reaches the cast is non-negative.
size_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
}

// PyIter_Next returns null both at exhaustion and on error, so PyErr_Occurred tells the two apart;
// the items gathered so far are dropped with the vector when it throws.
std::vector<py::object> items(py::handle iterable) {
    py::object iterator = steal(PyObject_GetIter(iterable.ptr()));
    std::vector<py::object> out;
    while (PyObject *item = PyIter_Next(iterator.ptr())) out.push_back(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Mirrors Python's `a, b = values`. With count 2, (1, 2, 3) raises "too many values to unpack
// (expected 2)" as soon as the third item arrives, without draining the rest, and [1] raises "not
// enough values to unpack (expected 2, got 1)".
std::vector<py::object> unpack(py::handle values, size_t count) {
    PyObject *it = PyObject_GetIter(values.ptr());
    if (!it) {
        // A non-iterable makes PyObject_GetIter raise TypeError, which is replaced with Python's
        // own unpacking message.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error("cannot unpack non-iterable " + type_name(values) + " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(count);
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        // Owned before the size check so the surplus item is released when the error is thrown.
        py::object value = py::reinterpret_steal<py::object>(item);
        if (out.size() == count)
            throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
        out.push_back(std::move(value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < count)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

// `out` must point to at least `count` objects. They are assigned only after unpacking fully
// succeeded, so on any error `out` is left untouched.
void unpack_into(py::handle values, py::object *out, size_t count) {
    std::vector<py::object> found = unpack(values, count);
    for (size_t i = 0; i < count; ++i) out[i] = std::move(found[i]);
}

py::object floor_divide(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object absolute(py::handle a) { return steal(PyNumber_Absolute(a.ptr())); }
// Passing None as the modulus makes this the two-argument `a ** b`.
py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object index(py::handle a) { return steal(PyNumber_Index(a.ptr())); }

// Returns whatever the comparison method returns, which need not be a bool. `compare` reduces it
// to truth, and for Py_EQ and Py_NE PyObject_RichCompareBool treats identical objects as equal, so
// the same NaN object compares equal to itself.
py::object rich_compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
bool compare(py::handle a, py::handle b, int op) {
    const int out = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (out < 0) throw py::error_already_set();
    return out != 0;
}
// PySequence_GetItem adds the length to a negative index when the type has one, so `item(seq, -1)`
// is the last element.
py::object item(py::handle seq, long long i) { return steal(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i))); }

// Always builds a fresh dict, so later edits never reach the caller's mapping. Dicts are copied
// directly; other objects must have `keys` and are merged with later keys overriding.
py::dict as_kwargs(py::handle mapping) {
    py::dict out;
    if (PyDict_Check(mapping.ptr())) {
        if (PyDict_Update(out.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
        return out;
    }
    if (!vk::hasattr(mapping, "keys"))
        throw py::type_error("argument after ** must be a mapping, not " + type_name(mapping));
    if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    return out;
}

py::handle kw_get(const py::dict &kwargs, const char *key) {
    // A null handle means the key is absent. `found` drops its reference on return, so the handle
    // is valid only while the dict keeps that entry.
    py::object found = dict_get(kwargs, key);
    return found ? py::handle(found) : py::handle();  // borrowed: the dict keeps the value alive
}

namespace {
// A TypeError shows the value's type and a ValueError shows the value itself. For example, key `n`
// with 1.5 reads "The argument `n` must be an integer, not float.".
[[noreturn]] void raise_count(PyObject *kind, const char *key, const std::string &requirement, py::handle value) {
    const std::string shown = kind == PyExc_TypeError ? type_name(value) : repr_text(value);
    PyErr_SetString(kind, (std::string("The argument `") + key + "` must be " + requirement + ", not " + shown + ".")
                              .c_str());
    throw py::error_already_set();
}

// The upper bound is the largest long long, 2**63 - 1.
constexpr const char *kCountRange = "an integer from 0 to 9223372036854775807";

// One keyword's value as a Python int (see `call_counts`), whole floats taken for a size; `value` itself when it
// is an int already.
py::object call_count(py::handle value, const char *key, bool size) {
    py::object whole;
    // An exact int is kept as the same object, which lets `call_counts` see by identity that
    // nothing needs replacing.
    if (PyLong_CheckExact(value.ptr())) {
        whole = py::reinterpret_borrow<py::object>(value);
    } else if (PyIndex_Check(value.ptr())) {
        // A tensor answers `__index__` only when it holds one integer; a float one is read as a number below.
        PyObject *index = PyNumber_Index(value.ptr());
        if (index) {
            whole = py::reinterpret_steal<py::object>(index);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    // No integer was found. Only sizes accept floats: size 3.0 becomes 3, size 3.5 fails as "a
    // whole number", and a count of 3.0 fails with TypeError.
    if (!whole) {
        if (!size || !is_real_number(value)) raise_count(PyExc_TypeError, key, "an integer", value);
        const double number = PyFloat_AsDouble(value.ptr());
        // -1.0 is also a valid result, so only a set error marks a failure.
        if (number == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_RuntimeError))
                throw py::error_already_set();
            PyErr_Clear();  // several numbers, or none (a tensor of another shape)
            raise_count(PyExc_TypeError, key, "an integer", value);
        }
        if (!std::isfinite(number) || number != std::floor(number))
            raise_count(PyExc_ValueError, key, "a whole number", value);
        // 2**63 is the first double that no longer fits a long long, so it is excluded. -0.0
        // passes as 0, and 1e19 fails with the range message.
        if (!(number >= 0.0 && number < 9223372036854775808.0)) raise_count(PyExc_ValueError, key, kCountRange, value);
        return py::int_(static_cast<long long>(number));
    }
    // `overflow` is set to ±1 for ints outside long long. For example, 2**63 and -1 both get the
    // range error.
    int overflow = 0;
    const long long out = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || out < 0) raise_count(PyExc_ValueError, key, kCountRange, value);
    // Returns the int itself, or the exact int produced by `__index__`, rather than a fresh
    // object.
    return whole;
}
}  // namespace

// Copy-on-write: `kwargs` is returned as it is unless some value changes. For example, with
// `sizes` {"size"}, {"n": 2, "size": 4.0} gives a copy with size 4 and the caller's dict is
// unchanged. Absent keys and None values are left alone.
py::dict call_counts(const py::dict &kwargs, std::initializer_list<const char *> counts,
                     std::initializer_list<const char *> sizes) {
    py::dict out = kwargs;
    auto convert = [&](const char *key, bool size) {
        py::handle value = kw_get(kwargs, key);
        if (!value || value.is_none()) return;
        py::object count = call_count(value, key, size);
        if (count.is(value)) return;
        // Only the first changed key copies the dict; later ones write into that copy.
        if (out.is(kwargs)) out = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(kwargs.ptr())).release());
        if (PyDict_SetItemString(out.ptr(), key, count.ptr()) < 0) throw py::error_already_set();
    };
    for (const char *key : counts) convert(key, false);
    for (const char *key : sizes) convert(key, true);
    return out;
}

py::list str_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// Re-exports names from another module; a failed import or missing name raises the Python error.
void bind_names(py::module_ &module, const char *from, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(from);
    for (const char *name : names) module.attr(name) = source.attr(name);
}

// ---------------------------------------------------------------------------------------------------------------
// Typed parameters and results

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

namespace {
// `current_function` yields "" outside any generated function, so messages then carry no suffix.
std::string in_function() {
    const char *name = current_function();
    return *name ? std::string(" (in ") + name + ")" : std::string();
}
}  // namespace

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Only an exact str matches; a str subclass with the same text compares false.
bool is_text(py::handle value, const char *text) {
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// For example, parameter `x` given 1.5 while running `f` raises "The parameter `x` must be of type
// int, not float (in f).".
void raise_type(const char *name, const char *expected, py::handle value) {
    throw py::type_error(std::string("The parameter `") + name + "` must be of type " + expected + ", not " +
                         type_name(value) + in_function() + ".");
}

// bool subclasses int, so True and False fail this exact check.
bool is_exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// Accepts float and int together with their subclasses, bool included. Text, bytes and complex are
// refused, as is anything without `__float__`.
bool is_real_number(py::handle value) {
    PyObject *p = value.ptr();
    if (PyFloat_Check(p) || PyLong_Check(p)) return true;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyComplex_Check(p)) return false;
    if (Py_TYPE(p)->tp_as_number == nullptr || Py_TYPE(p)->tp_as_number->nb_float == nullptr) return false;
    // Numeric types that register as complex but not real (numpy's complex scalars) would drop their
    // imaginary part.
    const py::object &numbers = VK_MODULE("numbers");
    return !(py::isinstance(value, numbers.attr("Complex")) && !py::isinstance(value, numbers.attr("Real")));
}

// Values outside long long raise OverflowError from PyLong_AsLongLong, unlike `arg_index`, which
// clamps them.
long long arg_int(py::handle value, const char *name) {
    if (!is_exact_int(value)) raise_type(name, "int", value);
    long long out = PyLong_AsLongLong(value.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Out-of-range ints saturate: 2**70 gives the long long maximum and -2**70 its minimum.
long long arg_index(py::handle value, const char *name) {
    if (!is_exact_int(value)) raise_type(name, "int", value);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return out;
}

// Ints pass `is_real_number` and are converted, so 3 gives 3.0.
double arg_float(py::handle value, const char *name) {
    if (!is_real_number(value)) raise_type(name, "float", value);
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        // A value that cannot be read as one number (a tensor of several elements or of complex numbers) is of
        // the wrong type; other errors (MemoryError, an int too large for a float) keep their own.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            (PyErr_ExceptionMatches(PyExc_RuntimeError) && !PyErr_ExceptionMatches(PyExc_RecursionError))) {
            // RecursionError subclasses RuntimeError, so the check above excludes it explicitly to
            // keep it propagating.
            PyErr_Clear();
            raise_type(name, "float", value);
        }
        throw py::error_already_set();
    }
    return out;
}

// The `arg_*` readers require the exact type, reject subclasses, and return a new handle to the
// same object.
py::str arg_str(py::handle value, const char *name) {
    if (!PyUnicode_CheckExact(value.ptr())) raise_type(name, "str", value);
    return py::reinterpret_borrow<py::str>(value);
}

py::list arg_list(py::handle value, const char *name) {
    if (!PyList_CheckExact(value.ptr())) raise_type(name, "list", value);
    return py::reinterpret_borrow<py::list>(value);
}

py::dict arg_dict(py::handle value, const char *name) {
    if (!PyDict_CheckExact(value.ptr())) raise_type(name, "dict", value);
    return py::reinterpret_borrow<py::dict>(value);
}

// A missing attribute raises AttributeError from `attr`. An int outside long long is a ValueError
// here rather than being clamped.
long long attr_int(py::handle obj, const char *name) {
    py::object value = obj.attr(name);
    if (!is_exact_int(value))
        throw py::type_error(std::string("The attribute `") + name + "` must be of type int, not " +
                             type_name(value) + in_function() + ".");
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0)
        throw py::value_error(std::string("The attribute `") + name + "` is out of range: " +
                              py::cast<std::string>(py::str(value)) + in_function() + ".");
    return out;
}

namespace {
py::object checked_result(py::object value, bool ok, const char *what, const char *expected) {
    // None is accepted as the result for every expected type.
    if (!ok && !value.is_none())
        throw py::type_error(std::string("The result of `") + what + "` must be of type " + expected + ", not " +
                             type_name(value) + ".");
    return value;
}
}  // namespace

py::object result_int(py::object value, const char *what) {
    bool ok = PyLong_CheckExact(value.ptr());
    return checked_result(std::move(value), ok, what, "int");
}
py::object result_list(py::object value, const char *what) {
    bool ok = PyList_CheckExact(value.ptr());
    return checked_result(std::move(value), ok, what, "list");
}
py::object result_dict(py::object value, const char *what) {
    bool ok = PyDict_CheckExact(value.ptr());
    return checked_result(std::move(value), ok, what, "dict");
}
py::object result_tuple(py::object value, const char *what) {
    bool ok = PyTuple_CheckExact(value.ptr());
    return checked_result(std::move(value), ok, what, "tuple");
}

// ---------------------------------------------------------------------------------------------------------------
// Python's division

namespace {
[[noreturn]] void raise_error(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Python's float divmod: the remainder takes the divisor's sign, the quotient is rounded to the nearest integer
// of (a - mod) / b, and zeros carry the signs Python gives them.
std::pair<double, double> float_divmod(double a, double b, const char *message) {
    if (b == 0.0) raise_error(PyExc_ZeroDivisionError, message);
    // fmod gives the remainder with the dividend's sign. For a = -7, b = 2: mod = -1 and div = -3;
    // the signs differ, so mod becomes 1 and div -4, which matches Python's -7 // 2 == -4 and -7 %
    // 2 == 1.
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
        }
    } else {
        // A zero remainder takes the divisor's sign, so 6.0 % -3.0 gives -0.0.
        mod = std::copysign(0.0, b);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // (a - mod) / b is an integer in exact arithmetic, but rounding can leave it slightly off,
        // so it is rounded to the nearest integer.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // A zero quotient takes the sign of a / b, so 0.0 // -5.0 gives -0.0.
        floordiv = std::copysign(0.0, a / b);
    }
    return {floordiv, mod};
}
}  // namespace

// C++ division truncates toward zero, so it is stepped down when a remainder exists and the signs
// differ: -7 / 2 is -3 in C++ and becomes -4. LLONG_MIN / -1 does not fit a long long, so it
// raises OverflowError instead.
long long floordiv(long long a, long long b) {
    if (b == 0) raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (b == -1 && a == std::numeric_limits<long long>::min())
        raise_error(PyExc_OverflowError, "integer division result too large");
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
long long pymod(long long a, long long b) {
    if (b == 0) raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // Any value modulo -1 is 0. Returning early also keeps LLONG_MIN % -1 away from floordiv's
    // overflow error.
    if (b == -1) return 0;
    // For example, pymod(-7, 2) = -7 - (-4 × 2) = 1.
    return a - floordiv(a, b) * b;
}
double floordiv(double a, double b) { return float_divmod(a, b, "float floor division by zero").first; }
double pymod(double a, double b) { return float_divmod(a, b, "float modulo").second; }

// Each nonzero flag becomes the shared int 1. PyList_SET_ITEM steals a reference and the new
// list's slots start empty, so each one is filled once with an added reference.
py::list flags_to_list(const std::vector<char> &flags) {
    const py::object &zero = VK_ONCE(py::int_(0));
    const py::object &one = VK_ONCE(py::int_(1));
    py::list out(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) {
        PyObject *item = flags[i] ? one.ptr() : zero.ptr();
        Py_INCREF(item);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

py::int_ draw_seed(py::handle generator) {
    // Draws one value from the given generator within torch.randint's half-open range starting at
    // 0, and `item` turns the one-element tensor into a Python int.
    py::object draw = VK_IMPORT("torch", "randint")(0, kSeedBound, py::make_tuple(1), py::arg("generator") = generator);
    return py::int_(draw.attr("item")());
}

}  // namespace vk
