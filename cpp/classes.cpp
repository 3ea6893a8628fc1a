// Generated methods and the class builder.
#include "velka_core.hpp"

#include <sstream>

namespace vk {

// ---------------------------------------------------------------------------------------------------------------
// The generated function running on this thread

namespace {
// Name of the innermost generated function running on this thread, or null outside any.
thread_local const char *t_function = nullptr;
// Points at the class holder of that function's builder; `super` reads the class through it.
thread_local const std::shared_ptr<py::object> *t_owner = nullptr;
}  // namespace

// Saves the outer values so that on destruction, including unwinding from an exception, nested
// calls restore the caller's function and owner.
detail::CallScope::CallScope(const char *name, const std::shared_ptr<py::object> *owner)
    : previous_name(t_function), previous_owner(t_owner) {
    t_function = name;
    t_owner = owner;
}

detail::CallScope::~CallScope() {
    t_function = previous_name;
    t_owner = previous_owner;
}

// Never null, so callers can test the first character for emptiness.
const char *current_function() { return t_function ? t_function : ""; }

// For module `m`, qualname `C.f` and file `f.cpp` this gives "in m.C.f (C++ body in f.cpp)".
std::string detail::body_note(const std::string &module, const std::string &qualname, const char *file) {
    return "in " + module + "." + qualname + " (C++ body in " + file + ")";
}

// Must run inside a catch handler, because the bare `throw;` rethrows the exception currently
// being handled.
void detail::rethrow_with_note(const std::string &where) {
    // The exception as Python sees it: pybind11's translators turn a C++ exception into its Python one.
    auto noted = [&where](const py::error_already_set &error) {
        // Iteration ends by StopIteration: control flow, not a failure to explain.
        if (error.matches(PyExc_StopIteration) || error.matches(PyExc_StopAsyncIteration)) return;
        // `add_note` appends to the exception's `__notes__`, which tracebacks print after the
        // message.
        PyObject *result = PyObject_CallMethod(error.value().ptr(), "add_note", "s", where.c_str());
        if (result == nullptr)
            PyErr_Clear();  // an exception object without notes keeps its own message
        Py_XDECREF(result);
    };
    try {
        throw;
    } catch (py::error_already_set &error) {
        noted(error);
        throw;
    } catch (...) {
        // Runs pybind11's registered translators to set a Python error; the C++ exception is
        // rethrown unchanged when no Python error results.
        py::detail::try_translate_exceptions();
        if (!PyErr_Occurred()) throw;
        // Fetches the pending Python error so the note can be attached before it is thrown on.
        py::error_already_set error;
        noted(error);
        throw error;
    }
}

// Zero-argument `super` for generated methods: calls builtins.super with the class of the
// innermost generated function on this thread. It fails outside such a call or before `finish` has
// filled the holder.
py::object super(py::handle self) {
    if (t_owner == nullptr || !*t_owner || !**t_owner)
        throw py::type_error("super(): no class: call it from a method of a class built with ClassBuilder.");
    return VK_IMPORT("builtins", "super")(**t_owner, self);
}

// ---------------------------------------------------------------------------------------------------------------
// Generated functions

namespace {

// Registers generated source under its own file name, so tracebacks and `inspect.getsource` show it.
void register_source(const std::string &filename, const std::string &source) {
    // A linecache entry is (size, mtime, lines, name). A None mtime keeps `linecache.checkcache`
    // from discarding it as a stale file.
    py::object cache = VK_IMPORT("linecache", "cache");
    // Line endings are kept, as linecache stores them.
    py::list lines = py::str(source).attr("splitlines")(true);
    cache[py::str(filename)] = py::make_tuple(source.size(), py::none(), lines, filename);
}

}  // namespace

namespace {

// What an annotation (text, as `from __future__ import annotations` keeps it) asks of a parameter's values.
detail::Declared declared_kind(const std::string &annotation) {
    using detail::Declared;
    // Only these bare names are checked; "Optional[int]" or "builtins.int" fall through to `any`.
    if (annotation == "int") return Declared::exact_int;
    if (annotation == "float") return Declared::real;
    if (annotation == "str") return Declared::exact_str;
    if (annotation == "list") return Declared::exact_list;
    if (annotation == "dict") return Declared::exact_dict;
    if (annotation == "tuple") return Declared::exact_tuple;
    return Declared::any;
}

}  // namespace

const char *detail::declared_name(Declared kind) {
    switch (kind) {
        case Declared::exact_int: return "int";
        case Declared::real: return "float";
        case Declared::exact_str: return "str";
        case Declared::exact_list: return "list";
        case Declared::exact_dict: case Declared::var_kwargs: return "dict";
        case Declared::exact_tuple: case Declared::var_args: return "tuple";
        case Declared::any: break;
    }
    return "object";
}

// `*args` and `**kwargs` accept tuple and dict subclasses, while annotated parameters need the
// exact type. `any` accepts every value.
bool detail::declared_holds(Declared kind, PyObject *value) {
    switch (kind) {
        case Declared::exact_int: return PyLong_CheckExact(value);
        case Declared::real: return is_real_number(value);
        case Declared::exact_str: return PyUnicode_CheckExact(value);
        case Declared::exact_list: return PyList_CheckExact(value);
        case Declared::exact_dict: return PyDict_CheckExact(value);
        case Declared::exact_tuple: return PyTuple_CheckExact(value);
        case Declared::var_args: return PyTuple_Check(value);
        case Declared::var_kwargs: return PyDict_Check(value);
        case Declared::any: break;
    }
    return true;
}

void detail::raise_declared(const DeclaredParams &params, std::size_t index, py::handle value) {
    // `at` throws std::out_of_range if `index` is past the recorded parameters.
    raise_type(params.names.at(index).c_str(), declared_name(params.kinds.at(index)), value);
}

// Checks when a function is built that the C++ body's expected kinds match the annotations, over
// the shorter of the two lists. A body wanting int for `x: float` fails with "declare it `x:
// int`".
void detail::check_wire_kinds(const DeclaredParams &params, const std::string &qualname, const Declared *wanted,
                              int count) {
    for (int i = 0; i < count && static_cast<std::size_t>(i) < params.kinds.size(); ++i) {
        const Declared body = wanted[i], declared = params.kinds[i];
        if (body == Declared::any || body == declared) continue;
        if ((body == Declared::exact_dict && declared == Declared::var_kwargs) ||
            (body == Declared::exact_tuple && declared == Declared::var_args))
            continue;
        throw std::runtime_error(qualname + ": the C++ body takes the parameter `" + params.names[i] + "` as " +
                                 declared_name(body) + "; declare it `" + params.names[i] + ": " +
                                 declared_name(body) + "`.");
    }
}

// Compiles a Python `def` with the declared signature that forwards every parameter positionally
// to `impl`. A stub is compiled first to read the parameter names; the kinds are recorded when
// `declared` is given, then the real function is built.
py::object make_function(const std::string &module, const std::string &qualname, const std::string &signature,
                         py::object impl, const char *doc, py::dict env, int arity, detail::DeclaredParams *declared) {
    using detail::Declared;
    const py::object &compile = VK_IMPORT("builtins", "compile");
    const py::object &exec = VK_IMPORT("builtins", "exec");
    const py::object &signature_of = VK_IMPORT("inspect", "signature");
    // This flag keeps annotations as strings, which is why `declared_kind` compares text.
    const py::object &flags = VK_ONCE(py::module_::import("__future__").attr("annotations").attr("compiler_flag"));

    // When there is no dot, rfind returns npos and npos + 1 wraps to 0, giving the whole qualname.
    const std::string name = qualname.substr(qualname.rfind('.') + 1);
    const std::string filename = "<generated " + module + "." + qualname + ">";

    py::dict globals;
    globals["__name__"] = module;
    globals["__builtins__"] = VK_MODULE("builtins");
    // `env` entries become globals that defaults and annotations in the signature can refer to.
    for (auto item : env) globals[item.first] = item.second;

    // The parameter names, read from a stub with the declared signature.
    py::dict scratch = globals.attr("copy")();
    // The stub runs in a copy so its `def` never lands in the real globals.
    exec(compile("def " + name + signature + ": pass\n", filename, "exec", flags, true), scratch);
    std::ostringstream args;
    int count = 0;
    py::object params = signature_of(scratch[name.c_str()]).attr("parameters");
    const py::object &var_positional = VK_ONCE(py::module_::import("inspect").attr("Parameter").attr("VAR_POSITIONAL"));
    const py::object &var_keyword = VK_ONCE(py::module_::import("inspect").attr("Parameter").attr("VAR_KEYWORD"));
    // Iterating the parameters mapping yields names. So `*args` is forwarded as `args`, and the
    // body receives the tuple or dict itself.
    for (auto param : params) {
        std::string param_name = py::cast<std::string>(py::str(param));
        args << (count ? ", " : "") << param_name;
        ++count;
        if (declared == nullptr) continue;
        const py::object parameter = params[param];
        const py::object kind = parameter.attr("kind");
        const py::object annotation = parameter.attr("annotation");
        Declared wanted = Declared::any;
        if (kind.equal(var_positional))
            wanted = Declared::var_args;
        else if (kind.equal(var_keyword))
            wanted = Declared::var_kwargs;
        else if (PyUnicode_CheckExact(annotation.ptr()))
            wanted = declared_kind(py::cast<std::string>(annotation));
        // Appends one entry per parameter in order after any already present, so `names` and
        // `kinds` stay index-aligned.
        declared->kinds.push_back(wanted);
        declared->names.push_back(std::move(param_name));
    }
    // A negative `arity` skips the count check.
    if (arity >= 0 && arity != count)
        throw std::runtime_error(module + "." + qualname + ": the declared signature " + signature + " has " +
                                 std::to_string(count) + " parameters, its C++ body takes " + std::to_string(arity) +
                                 ".");

    // The qualified name as the function's first constant keeps code objects of equal signatures distinct, as
    // override checks that compare `__code__` expect. `__class__` is a closure cell that ClassBuilder fills with
    // the class, as Python does for methods that call `super()`; frame inspection (Lightning's hyperparameter
    // collection) reads it from the method's frame.
    const std::string label = py::cast<std::string>(py::repr(py::str(module + "." + qualname)));
    // The bare `__class__` reference makes it a free variable, so the function gets a closure cell
    // that `finish` can fill.
    const std::string source = "def __vk_outer__(__vk_impl__):\n"
                               "    __class__ = None\n"
                               "    def " + name + signature + ":\n"
                               "        " + label + "\n"
                               "        __class__\n"
                               "        return __vk_impl__(" + args.str() + ")\n"
                               "    return " + name + "\n";
    // Registered under the same file name passed to `compile`, so traceback lines resolve to this
    // text.
    register_source(filename, source);
    exec(compile(source, filename, "exec", flags, true), globals);
    py::object fn = globals["__vk_outer__"](std::move(impl));
    // Removes the helper; the function keeps this dict as its `__globals__`, and the `env` names
    // with it.
    PyDict_DelItemString(globals.ptr(), "__vk_outer__");
    fn.attr("__qualname__") = qualname;
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return fn;
}

py::object wrapper_function(const std::string &module, const std::string &qualname, py::object impl,
                            py::handle wrapped) {
    // Templates live as long as the process, as generated classes do.
    const py::object &templates = VK_ONCE(py::dict());
    const py::str key(module + ":" + qualname);
    py::object base = dict_get(templates, key);
    if (!base) {
        // Compiled once per module and qualname with a None impl; later wrappers reuse its code
        // object instead of recompiling.
        base = make_function(module, qualname, "(*args, **kwargs)", py::none(), nullptr);
        if (PyDict_SetItem(templates.ptr(), key.ptr(), base.ptr()) < 0) throw py::error_already_set();
    }
    py::object code = base.attr("__code__");
    const py::object &cell = VK_IMPORT("types", "CellType");
    py::list cells;
    // Rebuilds the closure in `co_freevars` order, binding `__vk_impl__` to `impl` and leaving
    // `__class__` as None.
    for (py::handle name : py::tuple(code.attr("co_freevars")))
        cells.append(py::str(name).equal(py::str("__vk_impl__")) ? cell(impl) : cell(py::none()));
    py::object fn = VK_IMPORT("types", "FunctionType")(code, base.attr("__globals__"), base.attr("__name__"),
                                                       py::none(), to_tuple(cells));
    fn.attr("__qualname__") = base.attr("__qualname__");
    // `update_wrapper` copies the name, qualname, doc and `__wrapped__` from `wrapped`, replacing
    // the qualname set above.
    if (wrapped) VK_IMPORT("functools", "update_wrapper")(fn, wrapped);
    return fn;
}

// ---------------------------------------------------------------------------------------------------------------
// Class builder

ClassBuilder::ClassBuilder(py::module_ module, const char *name, py::object bases, const char *doc)
    : module_(std::move(module)),
      module_name_(py::cast<std::string>(module_.attr("__name__"))),
      name_(name),
      bases_(py::isinstance<py::tuple>(bases) ? py::tuple(bases) : py::make_tuple(bases)) {
    // Seeds the class namespace as a class statement would; `finish` copies this dict into the new
    // class.
    namespace_["__module__"] = module_name_;
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `types.new_class` applies `keywords_`, such as a metaclass, and `fill` copies the namespace in.
// The holder and `__class__` cells are then set to the undecorated class, the decorators run, and
// the result is bound in the module.
py::object ClassBuilder::finish() {
    py::dict ns = namespace_;
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, keywords_, fill);
    *owner_ = cls;
    // Each generated method's `__class__` cell refers to the class, as a method defined in a class statement.
    for (const py::object &fn : functions_) {
        py::tuple freevars = fn.attr("__code__").attr("co_freevars");
        py::tuple closure = fn.attr("__closure__");
        for (size_t i = 0; i < freevars.size(); ++i)
            if (py::str(freevars[i]).equal(py::str("__class__")))
                if (PyCell_Set(closure[i].ptr(), cls.ptr()) < 0) throw py::error_already_set();
    }
    // Decorators run in the order they were added, so the first one added wraps first, the reverse
    // of stacked `@` lines.
    for (const py::object &decorator : decorators_) cls = decorator(cls);
    // The module attribute gets the decorated result, which may differ from the class the cells
    // refer to.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace vk
