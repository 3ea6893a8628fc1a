/*
 * Implements the core's typed argument checks, Python-compatible division, generated Python
 * functions, the class builder and thin forwards to the hook helpers of velka_pro._toolkit.
 * Parameter checks raise TypeError naming the parameter, while result checks let None through.
 * make_function compiles a stub to learn a signature's parameter names, then compiles the real
 * function, whose body forwards those names to a C++ callable. ClassBuilder collects attributes in
 * a namespace dict that finish turns into a class bound on the module. The hook functions look up
 * their Python helper once and pass their arguments through.
 */
#include "velka_core.hpp"

#include <limits>
#include <sstream>

namespace vk {

// PyUnicode_InternFromString returns a new reference, so it is stolen rather than borrowed.
py::str interned(const char *text) { return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)); }

// ---------------------------------------------------------------------------------------------------------------
// Typed parameters and results

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void raise_type(const char *name, const char *expected, py::handle value) {
    throw py::type_error(std::string("The parameter `") + name + "` must be of type " + expected + ", not " +
                         type_name(value) + ".");
}

bool is_exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// Accepts int and float (bool included, as an int subclass), refuses str, bytes and complex
// outright, and otherwise accepts any type whose number slots define `__float__`.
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

// Only an exact int passes, so True is refused. An int beyond 64 bits makes PyLong_AsLongLong
// raise OverflowError, which propagates.
long long arg_int(py::handle value, const char *name) {
    if (!is_exact_int(value)) raise_type(name, "int", value);
    long long out = PyLong_AsLongLong(value.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Any failure of the conversion, such as an int too large for a double (10**400), is cleared and
// reported as the same TypeError as a wrong type.
double arg_float(py::handle value, const char *name) {
    if (!is_real_number(value)) raise_type(name, "float", value);
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type(name, "float", value);
    }
    return out;
}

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

namespace {
// None passes any result check, so a declared result may always be None.
py::object checked_result(py::object value, bool ok, const char *what, const char *expected) {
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

namespace {
[[noreturn]] void raise_error(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// Python's float divmod: the remainder takes the divisor's sign, the quotient is rounded to the nearest integer
// of (a - mod) / b, and zeros carry the signs Python gives them.
std::pair<double, double> float_divmod(double a, double b, const char *message) {
    if (b == 0.0) raise_error(PyExc_ZeroDivisionError, message);
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, b);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // Rounds div to the nearest integer, because the subtraction and division can leave it
        // slightly below a whole value.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // A zero quotient takes the sign of a / b: 1.0 // 3.0 is 0.0, while -1.0 // 3.0 already
        // gives div -1.0 after the sign correction.
        floordiv = std::copysign(0.0, a / b);
    }
    return {floordiv, mod};
}
}  // namespace

long long floordiv(long long a, long long b) {
    if (b == 0) raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // LLONG_MIN / -1 does not fit in a long long, so it raises OverflowError as Python does.
    if (b == -1 && a == std::numeric_limits<long long>::min())
        raise_error(PyExc_OverflowError, "integer division result too large");
    long long q = a / b;
    // C++ truncates toward zero; an inexact quotient with operands of different signs steps down:
    // -7 / 2 is -3 in C++ and becomes -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
long long pymod(long long a, long long b) {
    // Any value modulo -1 is 0; returning early also keeps floordiv away from its LLONG_MIN / -1
    // overflow error. Otherwise pymod(-7, 2) is -7 - (-4 * 2) = 1.
    if (b == -1) return 0;
    return a - floordiv(a, b) * b;
}
double floordiv(double a, double b) { return float_divmod(a, b, "float floor division by zero").first; }
double pymod(double a, double b) { return float_divmod(a, b, "float modulo").second; }

py::list flags_to_list(const std::vector<char> &flags) {
    const py::object &zero = VK_ONCE(py::int_(0));
    const py::object &one = VK_ONCE(py::int_(1));
    // The list is created with empty slots; PyList_SET_ITEM steals a reference and fills each one,
    // so every slot gets its own increment of the shared 0 or 1.
    py::list out(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) {
        PyObject *item = flags[i] ? one.ptr() : zero.ptr();
        Py_INCREF(item);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Generated methods

py::object make_function(const std::string &module, const std::string &qualname, const std::string &signature,
                         py::object impl, const char *doc, py::dict env) {
    const py::object &compile = VK_IMPORT("builtins", "compile");
    const py::object &exec = VK_IMPORT("builtins", "exec");
    const py::object &signature_of = VK_IMPORT("inspect", "signature");
    // The `annotations` future flag keeps annotations in the generated code as text; compiling
    // with dont_inherit true keeps this file's compile context out.
    const py::object &flags = VK_ONCE(py::module_::import("__future__").attr("annotations").attr("compiler_flag"));

    const std::string name = qualname.substr(qualname.rfind('.') + 1);
    const std::string filename = "<" + module + ">";

    py::dict globals;
    globals["__name__"] = module;
    globals["__builtins__"] = VK_MODULE("builtins");
    // Names from `env` are added after the defaults, so an entry named `__name__` or
    // `__builtins__` replaces them.
    for (auto item : env) globals[item.first] = item.second;

    // The parameter names, read from a stub with the declared signature.
    py::dict scratch = globals.attr("copy")();
    // The stub runs in a copy of the globals, so its definition never reaches the real function's
    // globals.
    exec(compile("def " + name + signature + ": pass\n", filename, "exec", flags, true), scratch);
    std::ostringstream args;
    bool first = true;
    py::object stub_signature = signature_of(scratch[name.c_str()]);
    py::object params = stub_signature.attr("parameters");
    // Iterating `parameters` yields bare names, so "(self, num_steps: int, **kwargs)" forwards as
    // "self, num_steps, kwargs": the star parameters arrive as a tuple and a dict.
    for (auto param : params) {
        args << (first ? "" : ", ") << py::cast<std::string>(param);
        first = false;
    }

    globals["__vk_impl__"] = std::move(impl);
    // The qualified name as the function's first constant keeps code objects of equal signatures distinct, as
    // override checks that compare `__code__` expect.
    std::string label = py::cast<std::string>(py::repr(py::str(module + "." + qualname)));
    exec(compile("def " + name + signature + ":\n    " + label + "\n    return __vk_impl__(" + args.str() + ")\n",
                 filename, "exec", flags, true),
         globals);
    py::object fn = globals[name.c_str()];
    // The function stays reachable through `fn`; its own short name is dropped from the globals it
    // runs with.
    PyDict_DelItemString(globals.ptr(), name.c_str());
    // The definition gave only the short name, so the qualified name (for example "Class.method")
    // is set afterwards.
    fn.attr("__qualname__") = qualname;
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return fn;
}

// A single base is wrapped in a one-element tuple. `__module__`, `__qualname__` and `__doc__` go
// into the namespace first, as a class statement's body would set them.
ClassBuilder::ClassBuilder(py::module_ module, const char *name, py::object bases, const char *doc)
    : module_(std::move(module)),
      module_name_(py::cast<std::string>(module_.attr("__name__"))),
      name_(name),
      bases_(py::isinstance<py::tuple>(bases) ? py::tuple(bases) : py::make_tuple(bases)) {
    namespace_["__module__"] = module_name_;
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// types.new_class picks the metaclass from the bases and calls `fill` with the namespace it
// prepared; `fill` copies every collected entry into it before the class is created.
py::object ClassBuilder::finish() {
    py::dict ns = namespace_;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
    // The class is bound on the module under its name, so lookups by module and qualified name
    // find it.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------------------------
// Hooks: the shared implementation lives in velka_pro._toolkit, so that every module uses one record class.

py::object install_hook(py::handle target, const char *name, py::handle owner, const char *method,
                        py::handle reuse) {
    // A null `reuse` handle is passed as None, so the Python helper always receives a value.
    return VK_IMPORT("velka_pro._toolkit", "install_hook")(target, name, owner, method,
                                                          reuse ? reuse : py::handle(Py_None));
}

bool remove_hook(py::handle record) {
    // The helper's result must be a real bool for py::cast, otherwise the cast raises.
    return py::cast<bool>(VK_IMPORT("velka_pro._toolkit", "remove_hook")(record));
}

py::object hook_original(py::handle record) { return record.attr("original"); }

}  // namespace vk
