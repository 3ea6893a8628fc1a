// Test-only module: exercises every guarantee of the shared toolkit.
#include "velka_core.hpp"

#include <stdexcept>

namespace {
// The dotted path that module_class and VK_IMPORT below use to reach Shape and Square, the classes
// this module itself defines; it must match the name the module is imported under.
constexpr const char *kModule = "tests.core.toolkit_probe";
}

PYBIND11_MODULE(toolkit_probe, m) {
    // Shape's base is abc.ABC, the base against which area is declared abstract with def_abstract.
    py::object abc = py::module_::import("abc").attr("ABC");

    // Each builder call returns the builder, so the class is described in one chain and built by
    // finish(); Square and Rectangle below look this class up, so it must be finished before them.
    vk::ClassBuilder(m, "Shape", abc, "Base class for shapes.")
        .attr("SIDES", py::int_(0))
        .env("DEFAULT_PREFIX", py::str("* "))
        .def("__init__", "(self, name: str = 'shape')",
             [](py::object self, py::object name) { self.attr("name") = vk::arg_str(name, "name"); },
             "Initialize the shape.")
        .def_abstract("area", "(self) -> float", [](py::object) -> py::object { return py::none(); },
                      "Area of the shape.")
        .def("describe", "(self, prefix: str = '', *, upper: bool = False) -> str",
             [](py::object self, py::object prefix, py::object upper) {
                 // Prefix and name are joined as a std::string so the loop below can rewrite it
                 // byte by byte: prefix "* " and name "sq" give "* sq", or "* SQ" when upper is
                 // true.
                 std::string text = std::string(vk::arg_str(prefix, "prefix")) +
                                    py::cast<std::string>(self.attr("name"));
                 // Any truthy object turns upper-casing on, not only True.
                 if (vk::truthy(upper))
                     for (auto &c : text) c = static_cast<char>(toupper(c));
                 return text;
             },
             "Describe the shape.")
        .def("collect", "(self, first, *rest, **options) -> tuple",
             [](py::object, py::object first, py::tuple rest, py::dict options) {
                 // Hands the pieces back as received, so a test sees how arguments split:
                 // collect(1, 2, 3, k=4) returns (1, (2, 3), {'k': 4}).
                 return py::make_tuple(first, rest, options);
             })
        .def("headline", "(self, prefix: str = DEFAULT_PREFIX) -> str",
             [](py::object self, py::object prefix) { return vk::arg_str(prefix, "prefix") + self.attr("name"); },
             "Name with a prefix whose default comes from the builder's names.")
        .def_property("label", [](py::object self) { return py::str("<") + self.attr("name") + py::str(">"); },
                      "Label of the shape.")
        .def_property(
            "title", [](py::object self) -> py::object { return self.attr("name"); },
            [](py::object self, py::object value) { self.attr("name") = vk::arg_str(value, "value"); },
            "Name of the shape, settable.")
        .def_classmethod("make", "(cls, name: str)", [](py::object cls, py::object name) { return cls(name); },
                         "Build a shape of this class.")
        .def_staticmethod("twice", "(value: int) -> int",
                          [](py::object value) { return 2 * vk::arg_int(value, "value"); }, "Double an integer.")
        .finish();

    // The base is Shape as the module now holds it, so this must follow Shape's finish().
    vk::ClassBuilder(m, "Square", vk::module_class(kModule, "Shape"), "A square.")
        .attr("SIDES", py::int_(4))
        .def("__init__", "(self, side: float = 1.0, name: str = 'square')",
             [](py::object self, py::object side, py::object name) {
                 // Side is checked before the base initializer runs, so a bad side fails before
                 // name is set.
                 double s = vk::arg_float(side, "side");
                 // Reaches Shape.__init__ by lookup, not through super; Rectangle below covers the
                 // super route.
                 VK_IMPORT(kModule, "Shape").attr("__init__")(self, name);
                 // Stores the converted double, so area multiplies floats even when side was
                 // passed as an int.
                 self.attr("side") = s;
             })
        .def("area", "(self) -> float",
             [](py::object self) { return py::cast<double>(self.attr("side")) * py::cast<double>(self.attr("side")); })
        .def("__len__", "(self) -> int", [](py::object self) { return vk::result_int(self.attr("SIDES"), "__len__"); })
        .finish();

    vk::ClassBuilder(m, "Scale", py::module_::import("torch.nn").attr("Module"), "Multiplies by a learned factor.")
        .def("__init__", "(self, factor: float = 2.0)",
             [](py::object self, py::object factor) {
                 // The factor is checked before anything is set on the module.
                 double f = vk::arg_float(factor, "factor");
                 // torch.nn.Module's own initializer has to run before a Parameter is assigned;
                 // Module registers parameters in state that this call creates.
                 VK_IMPORT("torch.nn", "Module").attr("__init__")(self);
                 // Assigning a Parameter registers it, so Scale(3.0).parameters() yields one
                 // tensor, the factor.
                 self.attr("factor") = VK_IMPORT("torch.nn", "Parameter")(VK_IMPORT("torch", "tensor")(f));
             })
        .def("forward", "(self, x, scale: float = 1.0)",
             [](py::object self, py::object x, py::object scale) {
                 // With factor 2.0 and scale 1.5, an input of 2 gives 6.
                 return x * self.attr("factor") * py::float_(vk::arg_float(scale, "scale"));
             })
        .finish();

    // Hook owner: adds `offset` to what the hooked callable returns.
    vk::ClassBuilder(m, "Offset", py::module_::import("builtins").attr("object"), "Adds an offset to a call.")
        .def("__init__", "(self, offset=1)",
             [](py::object self, py::object offset) {
                 // A record of None means no hook is installed; disable tests for it.
                 self.attr("offset") = offset;
                 self.attr("record") = py::none();
                 // Counts the calls that pass through _wrapped.
                 self.attr("calls") = 0;
             })
        .def("enable", "(self, target, name: str = 'forward')",
             [](py::object self, py::object target, py::object name) {
                 // Keeps install_hook's record on the owner; _wrapped and disable both read it, so
                 // enable must come first.
                 self.attr("record") = vk::install_hook(target, std::string(vk::arg_str(name, "name")).c_str(), self,
                                                        "_wrapped");
             })
        .def("disable", "(self) -> bool",
             [](py::object self) {
                 py::object record = self.attr("record");
                 // Returns False without calling remove_hook when nothing was installed; otherwise
                 // remove_hook's answer.
                 return !record.is_none() && vk::remove_hook(record);
             })
        .def("_wrapped", "(self, *args, **kwargs)",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 // Counted before the original runs, so a call whose original raises is still
                 // counted.
                 self.attr("calls") = py::object(self.attr("calls")) + py::int_(1);
                 // hook_original gives back the callable the hook replaced; with offset 1 and an
                 // original returning 5, the hooked call returns 6.
                 py::object out = vk::hook_original(self.attr("record"))(*args, **kwargs);
                 return out + py::object(self.attr("offset"));
             })
        .finish();

    // Hook owner that passes the hooked call through unchanged: the hook's own cost, for the benchmark.
    vk::ClassBuilder(m, "Relay", py::module_::import("builtins").attr("object"), "Passes a hooked call through.")
        .def("__init__", "(self)", [](py::object self) { self.attr("record") = py::none(); })
        .def("enable", "(self, target, name: str = 'forward')",
             [](py::object self, py::object target, py::object name) {
                 // Same record handling as Offset, so the benchmark compares the hook alone.
                 self.attr("record") = vk::install_hook(target, std::string(vk::arg_str(name, "name")).c_str(), self,
                                                        "_wrapped");
             })
        .def("disable", "(self) -> bool",
             [](py::object self) {
                 py::object record = self.attr("record");
                 // Same as Offset.disable: False when no hook was installed.
                 return !record.is_none() && vk::remove_hook(record);
             })
        .def("_wrapped", "(self, *args, **kwargs)",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 // Only forwards the call; Relay adds no work of its own.
                 return vk::hook_original(self.attr("record"))(*args, **kwargs);
             })
        .finish();

    // Declared parameters taken as C++ values: the signature drives the checks and names the parameter.
    vk::def_function(m, "takes_int", "(value: int) -> int", [](long long v) { return v; });
    // Each declared type matches the C++ parameter it feeds: float to double, str to py::str.
    vk::def_function(m, "takes_float", "(value: float) -> float", [](double v) { return v; });
    vk::def_function(m, "takes_str", "(value: str) -> str", [](py::str v) { return v; });
    // List and dict declarations feed pybind11 container parameters.
    vk::def_function(m, "takes_list", "(value: list) -> list", [](py::list v) { return v; });
    vk::def_function(m, "takes_dict", "(value: dict) -> dict", [](py::dict v) { return v; });
    // Declared parameters taken as objects: checked all the same, in order.
    vk::def_function(m, "takes_declared", "(count: int, label: str, *, items: tuple = (), size: float = 1.0)",
                     [](py::object count, py::object label, py::object items, py::object size) {
                         // The defaults come back filled in: takes_declared(1, 'a') returns (1,
                         // 'a', (), 1.0).
                         return py::make_tuple(count, label, items, size);
                     });
    // A body whose C++ parameter type its declaration contradicts is refused when the function is made.
    vk::def_function(m, "declare_wrongly", "()", [m]() {
        // The inner function is defined only when declare_wrongly is called, so the refusal of a
        // str declaration over a long long body surfaces as an error of that call, not at import.
        vk::def_function(py::reinterpret_borrow<py::module_>(m), "wrong", "(value: str)", [](long long v) { return v; });
    });
    // Passes the value through result_int's check, named "result_int" in its error.
    vk::def_function(m, "result_int", "(value)", [](py::object v) { return vk::result_int(v, "result_int"); });
    vk::def_function(m, "result_list", "(value)", [](py::object v) { return vk::result_list(v, "result_list"); });
    vk::def_function(m, "floordiv", "(a, b)", [](py::object a, py::object b) -> py::object {
        // The integer overload runs only when both operands pass is_exact_int; any other pair goes
        // through doubles, so 7 and 2.0 return a float.
        if (vk::is_exact_int(a) && vk::is_exact_int(b)) return py::int_(vk::floordiv(vk::arg_int(a, "a"), vk::arg_int(b, "b")));
        return py::float_(vk::floordiv(vk::arg_float(a, "a"), vk::arg_float(b, "b")));
    });
    vk::def_function(m, "pymod", "(a, b)", [](py::object a, py::object b) -> py::object {
        // Same choice as floordiv, between the integer and double overloads of pymod.
        if (vk::is_exact_int(a) && vk::is_exact_int(b)) return py::int_(vk::pymod(vk::arg_int(a, "a"), vk::arg_int(b, "b")));
        return py::float_(vk::pymod(vk::arg_float(a, "a"), vk::arg_float(b, "b")));
    });
    // Same pattern for dicts and tuples as result_int and result_list.
    vk::def_function(m, "result_dict", "(value)", [](py::object v) { return vk::result_dict(v, "result_dict"); });
    vk::def_function(m, "result_tuple", "(value)", [](py::object v) { return vk::result_tuple(v, "result_tuple"); });

    // C++ exceptions of every kind the modules throw, and Python errors passing through C++.
    vk::def_function(m, "fail", "(kind: str, detail: str = 'boom')", [](py::object kind, py::object detail) {
        // Both arguments are checked as text before any branch, so a non-str detail fails even for
        // an unknown kind.
        std::string k = vk::arg_str(kind, "kind");
        std::string d = vk::arg_str(detail, "detail");
        // pybind11 raises each of these as the Python error of the same name.
        if (k == "value") throw py::value_error(d);
        if (k == "type") throw py::type_error(d);
        if (k == "index") throw py::index_error(d);
        if (k == "key") throw py::key_error(d);
        // pybind11 translates std::invalid_argument to ValueError and std::out_of_range to
        // IndexError.
        if (k == "invalid_argument") throw std::invalid_argument(d);
        if (k == "out_of_range") throw std::out_of_range(d);
        // Indexing an empty dict raises Python's KeyError, which crosses the C++ body as
        // error_already_set.
        if (k == "missing_key") return py::object(py::dict()[py::str(d)]);
        // Indexing an empty list likewise raises Python's IndexError through C++.
        if (k == "list_index") return py::object(py::list()[0]);
        // An unknown kind raises nothing and returns None.
        return py::object(py::none());
    });
    vk::def_function(m, "call", "(fn, *args, **kwargs)", [](py::object fn, py::tuple args, py::dict kwargs) {
        // Positional and keyword arguments are unpacked into fn unchanged.
        return fn(*args, **kwargs);
    });

    // A class built at run time on any Python base, for metaclass and base-class checks.
    vk::def_function(m, "derive", "(name: str, bases)", [m](py::object name, py::object bases) {
        // The name is checked as str and held in n, whose c_str() the builder takes.
        std::string n = vk::arg_str(name, "name");
        // Each call builds a new class in this module on whatever bases are given.
        return vk::ClassBuilder(py::reinterpret_borrow<py::module_>(m), n.c_str(), bases, "A derived class.")
            .def("hello", "(self, greeting: str = 'hello') -> str",
                 [](py::object self, py::object greeting) {
                     // Reads the name of self's actual type, so an instance of a subclass reports
                     // that subclass.
                     return vk::arg_str(greeting, "greeting") + py::str(" from ") +
                            py::str(py::type::handle_of(self).attr("__name__"));
                 },
                 "Greet.")
            .finish();
    });

    // super() from C++ bodies: a subclass whose methods call their base's.
    vk::ClassBuilder(m, "Rectangle", vk::module_class(kModule, "Square"), "A square stretched along one side.")
        .def("__init__", "(self, side: float = 1.0, stretch: float = 2.0)",
             [](py::object self, py::object side, py::object stretch) {
                 // super reaches Square.__init__ with the name "rectangle"; unlike Square, stretch
                 // is checked only after the base has run.
                 vk::super(self).attr("__init__")(side, "rectangle");
                 self.attr("stretch") = vk::arg_float(stretch, "stretch");
             })
        .def("area", "(self) -> float",
             [](py::object self) { return vk::super(self).attr("area")() * self.attr("stretch"); })
        .finish();

    // A Lightning module written in C++ (built on demand: Lightning is heavy to import).
    vk::def_function(m, "lightning_module_class", "()", [m]() {
        // Lightning is imported only when this function is called, not when the module loads.
        py::object lightning = py::module_::import("pytorch_lightning");
        return vk::ClassBuilder(py::reinterpret_borrow<py::module_>(m), "Tiny", lightning.attr("LightningModule"),
                                "A Lightning module whose hooks are C++.")
            .def("__init__", "(self, lr: float = 0.1, width: int = 4, *, name: str = 'tiny')",
                 [](py::object self, py::object lr, py::object width, py::object name) {
                     // The base initializer runs before save_hyperparameters and before any
                     // attribute is set.
                     vk::super(self).attr("__init__")();
                     // Called with no arguments, save_hyperparameters reads the calling __init__
                     // frame, here the generated one, for lr, width and name.
                     self.attr("save_hyperparameters")();
                     self.attr("layer") = py::module_::import("torch.nn").attr("Linear")(vk::arg_int(width, "width"), 1);
                     self.attr("label") = name;
                     self.attr("lr") = vk::arg_float(lr, "lr");
                 })
            .def("training_step", "(self, batch, batch_idx: int)",
                 [](py::object self, py::object batch, py::object) {
                     // The batch is the input itself; the loss is the mean of the squared outputs.
                     return self.attr("layer")(batch).attr("pow")(2).attr("mean")();
                 })
            .def("configure_optimizers", "(self)",
                 [](py::object self) {
                     // Takes its rate from self.lr, set in __init__.
                     return py::module_::import("torch.optim").attr("SGD")(self.attr("parameters")(),
                                                                          py::arg("lr") = self.attr("lr"));
                 })
            .finish();
    });

    // A class made with class keywords and decorators.
    vk::def_function(m, "derive_with", "(name: str, base, keywords: dict, decorators: list)",
                     [m](py::object name, py::object base, py::object keywords, py::object decorators) {
                         // The name is checked as str and held in n for the builder.
                         std::string n = vk::arg_str(name, "name");
                         vk::ClassBuilder builder(py::reinterpret_borrow<py::module_>(m), n.c_str(), base, "Derived.");
                         // Each dict item becomes a class keyword, in the dict's order.
                         for (auto item : vk::arg_dict(keywords, "keywords"))
                             builder.keyword(py::cast<std::string>(item.first).c_str(),
                                             py::reinterpret_borrow<py::object>(item.second));
                         // Decorators are handed to the builder in list order.
                         for (py::handle decorator : vk::arg_list(decorators, "decorators"))
                             builder.decorate(py::reinterpret_borrow<py::object>(decorator));
                         // who reports the runtime class name, showing what the keywords and
                         // decorators produced.
                         builder.def("who", "(self) -> str", [](py::object self) {
                             return py::str(py::type::handle_of(self).attr("__name__"));
                         });
                         // Returns the class that finish() produces.
                         return builder.finish();
                     });

    // A method whose declared signature does not match its body is refused when the class is built.
    vk::def_function(m, "mismatched_class", "()", [m]() {
        // The declaration lists three parameters but the body takes two; the error surfaces only
        // when mismatched_class is called.
        return vk::ClassBuilder(py::reinterpret_borrow<py::module_>(m), "Mismatched",
                                py::module_::import("builtins").attr("object"), "Broken.")
            .def("method", "(self, a, b)", [](py::object, py::object) { return py::none(); })
            .finish();
    });

    // Context managers from C++: `fn(entered)` inside `cm`, or a C++ exception when `fn` is None.
    vk::def_function(m, "run_in", "(cm, fn)", [](py::object cm, py::object fn) {
        // fn is captured by value in the body that with_context runs inside cm.
        return vk::with_context(cm, [fn](py::object entered) -> py::object {
            // A C++ exception: with_context hands it to __exit__ as a ValueError with no traceback
            // (None).
            if (fn.is_none()) throw py::value_error("raised in C++");
            return fn(entered);
        });
    });

    // Transactions: set the attributes of `changes` on `obj` and delete those of `removals`, keep the state of
    // `kept`, then fail with `error` (an exception instance) unless it is None.
    vk::def_function(m, "change_then_fail", "(obj, changes: dict, removals: list, kept, error)",
                     [](py::object obj, py::object changes, py::object removals, py::object kept, py::object error) {
                         // As in RunFolder::end, a Transaction that is never committed rolls back,
                         // so raising below undoes what tx recorded.
                         vk::Transaction tx;
                         // kept's state is recorded before touched is set on it, so a test can see
                         // whether rollback undoes that later change.
                         if (!kept.is_none()) tx.keep_state(kept);
                         for (auto item : vk::arg_dict(changes, "changes"))
                             tx.setattr(obj, py::cast<std::string>(item.first).c_str(),
                                        py::reinterpret_borrow<py::object>(item.second));
                         // Each listed attribute is deleted through tx, so rollback can restore
                         // it.
                         for (py::handle name : vk::arg_list(removals, "removals"))
                             tx.delattr(obj, py::cast<std::string>(name).c_str());
                         if (!kept.is_none()) kept.attr("touched") = true;
                         if (!error.is_none()) {
                             // Raises the given instance with its own type, so the same exception
                             // object propagates through tx's rollback.
                             PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
                             throw py::error_already_set();
                         }
                         // Reached only when error is None; committing keeps every change.
                         tx.commit();
                     });

    // Plain method with the same work as a pure-Python one, for the overhead benchmark.
    vk::ClassBuilder(m, "Adder", py::module_::import("builtins").attr("object"), "Adds a number.")
        .def("add", "(self, value: int) -> int", [](py::object, long long value) { return value + 1; })
        // The check written in the body instead of driven by the declaration, for comparison.
        .def("add_checked_in_body", "(self, value) -> int",
             [](py::object, py::object value) { return vk::arg_int(value, "value") + 1; })
        .finish();
    // The same work as a plain pybind11 function, for reference.
    m.def("add_plain", [](py::object value) { return vk::arg_int(value, "value") + 1; }, py::arg("value"));
}
