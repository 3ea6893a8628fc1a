// Hooks on live objects, shared by every module: one chain of hooks per hooked attribute of an object, kept in the
// object's registry (`__vk_hooks__` in its instance __dict__, while it has hooks). Also the one attach rule of the
// algorithms that attach a helper (`attach_helper`) and the model undo of a treatment (`ModelUndo`, below).
//
// - The hooked attribute holds the chain's head (`HookHead`): it keeps the replaced callable's name, signature and
//   `__wrapped__`, and calls the top hook. Each hook (`HookRecord`) calls its owner's method; the owner reaches the
//   hook below through the record's `call_below`, the lowest one reaches what was there before (the chain's
//   `base`).
// - An installed hook holds its owner, so a helper stays in effect until its hook is removed; a removed record keeps
//   it weakly only (the helper's own records do not keep it alive). A placeholder of a deep copy whose owner was
//   not copied along has no owner: it passes straight through and is pruned at the next call.
// - A hooked object's class is swapped for a routing subclass of the same name and layout: calls of the object
//   reach an instance-level `__call__` hook, `copy.copy` is refused (the copy would share the original's hooks),
//   and pickling and deep copies rebuild the hooks on the new object.
#include "velka_core.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro._toolkit";
constexpr const char *kRegistry = "__vk_hooks__";
constexpr const char *kPending = "__vk_pending_hooks__";

VK_MODULE_GLOBALS(kModule)

const py::object &record_class() { return VK_IMPORT(kModule, "HookRecord"); }
const py::object &chain_class() { return VK_IMPORT(kModule, "HookChain"); }
const py::object &head_class() { return VK_IMPORT(kModule, "HookHead"); }

long long g_sequence = 0;  // install order of every hook of the process

// Every live hook record, for undoing whatever was hooked since a point (a failed treatment).
const py::object &all_records() { return VK_ONCE(py::module_::import("weakref").attr("WeakSet")()); }

py::object new_record() {
    py::object record = VK_IMPORT(kModule, "HookRecord").attr("__new__")(VK_IMPORT(kModule, "HookRecord"));
    all_records().attr("add")(record);
    return record;
}

bool is_head(py::handle value) { return py::isinstance(value, head_class()); }
bool is_record(py::handle value) { return py::isinstance(value, record_class()); }

py::object new_instance(const py::object &cls) { return cls.attr("__new__")(cls); }

// ---------------------------------------------------------------------------------------------------------------
// Routing classes

py::dict routing_cache() {
    return py::reinterpret_borrow<py::dict>(VK_ONCE(py::dict()));  // classes live as long as the process
}

bool is_routed(py::handle cls) { return static_cast<bool>(vk::dict_get(cls.attr("__dict__"), "__vk_routed_from__")); }

py::object unrouted(py::handle cls) {
    py::object from = vk::dict_get(cls.attr("__dict__"), "__vk_routed_from__");
    return from ? from : py::reinterpret_borrow<py::object>(cls);
}

// Whether instances of `cls` are callable through a `__call__` defined on the class or a base.
bool defines_call(py::handle cls) {
    for (py::handle base : py::tuple(cls.attr("__mro__")))
        if (base.ptr() != reinterpret_cast<PyObject *>(&PyBaseObject_Type) &&
            vk::dict_get(base.attr("__dict__"), "__call__"))
            return true;
    return false;
}

// The reduce value of `self` with its routing class replaced by the class it routes: a new object is built of the
// plain class, and its chains route it again when they are restored.
py::object reduce_unrouted(py::handle self, py::handle protocol) {
    py::object routed = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    py::object base = unrouted(routed);
    py::object value = base.attr("__reduce_ex__")(self, protocol);
    if (!PyTuple_Check(value.ptr()) || py::len(value) < 2) return value;
    py::tuple parts(value);
    py::object args = parts[1];
    if (!PyTuple_Check(args.ptr()) || py::len(args) < 1 || py::tuple(args)[0].ptr() != routed.ptr()) return value;
    py::list new_args = vk::to_list(args);
    new_args[0] = base;
    py::list new_parts = vk::to_list(parts);
    new_parts[1] = vk::to_tuple(new_args);
    // Pickle insists that copyreg's constructors build the object's own class: ours build the plain one.
    if (parts[0].ptr() == VK_IMPORT("copyreg", "__newobj__").ptr())
        new_parts[0] = bound("_new_object");
    else if (parts[0].ptr() == VK_IMPORT("copyreg", "__newobj_ex__").ptr())
        new_parts[0] = bound("_new_object_ex");
    return vk::to_tuple(new_parts);
}

// The routing subclass of `cls`; `with_call` routes calls of the object to an instance-level `__call__` hook.
py::object routing_class(py::handle cls, bool with_call) {
    py::object base = unrouted(cls);
    with_call = with_call && defines_call(base);
    py::dict cache = routing_cache();
    py::tuple key = py::make_tuple(base, py::bool_(with_call));
    if (py::object found = vk::dict_get(cache, key)) return found;

    const std::string module_name = py::cast<std::string>(py::str(base.attr("__module__")));
    const std::string qualname = py::cast<std::string>(py::str(base.attr("__qualname__")));
    py::dict ns;
    ns["__module__"] = base.attr("__module__");
    ns["__qualname__"] = base.attr("__qualname__");
    ns["__doc__"] = base.attr("__doc__");
    ns["__slots__"] = py::tuple();  // same layout as the base, so `__class__` can be swapped both ways
    ns["__vk_routed_from__"] = base;
    if (with_call) {
        py::object call = vk::make_function(
            module_name, qualname + ".__call__", "(self, /, *args, **kwargs)",
            py::cpp_function([base](py::handle self, py::tuple args, py::dict kwargs) -> py::object {
                py::object hook = vk::instance_attr(self, VK_STR("__call__"));
                if (hook) return vk::call(hook, args, kwargs);
                return vk::call(base.attr("__call__"), py::make_tuple(self) + args, kwargs);
            }),
            "Call the object through its instance-level `__call__` when one is installed.");
        try {
            call.attr("__signature__") = VK_IMPORT("inspect", "signature")(base.attr("__call__"));
        } catch (py::error_already_set &e) {
            // A `__call__` without an introspectable signature (a builtin) keeps the generic one.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        ns["__call__"] = call;
    }
    ns["__copy__"] = vk::make_function(
        module_name, qualname + ".__copy__", "(self)",
        py::cpp_function([](py::handle self) -> py::object {
            throw py::type_error("copy.copy of a " + vk::type_name(self) +
                                 " that carries hooks would share them with the original; use copy.deepcopy, or "
                                 "disable its helpers first.");
        }),
        "Refused: a shallow copy would share the original's hooks.");
    ns["__reduce_ex__"] = vk::make_function(module_name, qualname + ".__reduce_ex__", "(self, protocol)",
                                            py::cpp_function(&reduce_unrouted),
                                            "Reduce as the plain class; the hooks route the new object again.");
    py::cpp_function fill([ns](py::dict target) { target.attr("update")(ns); });
    py::object routed =
        py::module_::import("types").attr("new_class")(base.attr("__name__"), py::make_tuple(base), py::dict(), fill);
    cache[key] = routed;
    return routed;
}

bool routes_calls(py::handle cls) { return is_routed(cls) && static_cast<bool>(vk::dict_get(cls.attr("__dict__"), "__call__")); }

// Sets the class the object needs for its hooks: plain without any, routing calls while `__call__` is hooked.
void route(vk::Transaction &tx, py::handle target, py::handle registry) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(target));
    py::object wanted;
    if (!registry || vk::length(registry) == 0)
        wanted = unrouted(cls);
    else
        wanted = routing_class(cls, vk::contains(registry, py::str("__call__")));
    if (!wanted.is(cls)) tx.set_class(target, wanted);
}

// While an object's hooks are being rebuilt (a copy, an unpickled object): routed, with calls routed when `call`.
void route_restored(py::handle target, bool call) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(target));
    if (is_routed(cls) && (routes_calls(cls) || !call)) return;
    vk::Transaction tx;
    tx.set_class(target, routing_class(cls, call));
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------------------
// Chains

py::list records_of(py::handle chain) { return chain.attr(VK_STR("records")); }

py::object owner_of(py::handle record) {
    py::object ref = record.attr(VK_STR("_owner"));
    if (ref.is_none()) return py::none();
    return ref();
}

py::object registry_of(py::handle target) { return vk::instance_attr(target, VK_STR(kRegistry)); }

// The chain's head, created (without metadata yet) when the chain has none.
py::object ensure_head(py::handle chain) {
    py::dict fields = vk::instance_dict(chain);
    if (py::object head = vk::dict_get(fields, "head")) return head;
    py::object head = new_instance(head_class());
    vk::instance_dict(head)["chain"] = chain;
    fields["head"] = head;
    return head;
}

// Gives the head the replaced callable's name, doc, `__wrapped__` and signature.
void fill_head(py::handle head, py::handle base) {
    py::dict attrs = vk::instance_dict(head);
    try {
        VK_IMPORT("functools", "update_wrapper")(head, base);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
    attrs["__wrapped__"] = base;
    try {
        attrs["__signature__"] = VK_IMPORT("inspect", "signature")(base);
    } catch (py::error_already_set &e) {
        // Not introspectable (a builtin): no signature is claimed.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
}

// The class-level callable of `name`, bound to `target` as attribute lookup binds it.
py::object class_callable(py::handle target, const std::string &name) {
    py::object cls = unrouted(py::type::handle_of(target));
    py::object raw = VK_IMPORT("inspect", "getattr_static")(cls, name);
    if (vk::hasattr(raw, "__get__")) return raw.attr("__get__")(target, cls);
    return raw;
}

// Whether `head` is still reached through `target.<name>`: it is the attribute, or a wrapper on top of it names it
// as `__wrapped__`.
bool head_reachable(py::handle target, const std::string &name, py::handle head) {
    py::object current = vk::getattr_or_null(target, name.c_str());
    for (int depth = 0; current && depth < 64; ++depth) {
        if (current.is(head)) return true;
        current = vk::getattr_or_null(current, "__wrapped__");
    }
    return false;
}

// Puts back what the chain's first hook replaced, while the head is still the attribute, and drops the chain from
// the registry; the object's class goes back to its own when no chain is left. Returns whether it did.
bool restore(py::handle chain) {
    py::object target = chain.attr("target");
    const std::string name = py::cast<std::string>(chain.attr("name"));
    py::object current = vk::instance_attr(target, py::str(name));
    if (!current || !current.is(chain.attr("head"))) return false;

    vk::Transaction tx;
    if (vk::truthy(chain.attr("had_instance")))
        tx.setattr(target, name.c_str(), chain.attr("previous"));
    else
        tx.delattr(target, name.c_str());
    py::dict attrs = vk::instance_dict(target);
    py::object registry = vk::dict_get(attrs, kRegistry);
    if (registry && vk::dict_get(registry, py::str(name)).is(chain)) {
        py::dict remaining(registry.attr("copy")());
        remaining.attr("pop")(name);
        if (remaining.empty())
            tx.delitem(attrs, py::str(kRegistry));
        else
            tx.setitem(attrs, py::str(kRegistry), remaining);
        route(tx, target, remaining);
    }
    tx.commit();
    return true;
}

// Takes `record` out of its chain; restores the attribute when the chain is empty.
bool detach(py::handle record) {
    if (!vk::truthy(record.attr("active"))) return false;
    py::object chain = record.attr("chain");
    py::list records = records_of(chain);
    py::list kept;
    for (py::handle r : records)
        if (!r.is(record)) kept.append(r);
    vk::Transaction tx;
    tx.setattr(chain, "records", kept);
    tx.setattr(record, "active", py::bool_(false));
    tx.setattr(record, "_hold", py::none());
    if (kept.empty()) restore(chain);
    tx.commit();
    return true;
}

// Calls the first live hook of `records` at or below `index`, else the chain's base. Hooks whose owner is gone
// are pruned on the way.
py::object call_from(py::handle chain, py::list records, long long index, const py::tuple &args,
                     const py::dict &kwargs) {
    for (long long i = index; i >= 0; --i) {
        py::object record = records[static_cast<size_t>(i)];
        py::object owner = owner_of(record);
        if (owner.is_none()) {
            detach(record);
            continue;
        }
        py::object gate = record.attr(VK_STR("gate"));
        // A gated hook whose owner is not taking calls now (the attribute false or absent) passes through.
        if (!gate.is_none() && !vk::truthy(vk::getattr_or(owner, py::cast<std::string>(gate).c_str(), py::bool_(false))))
            continue;
        py::object lead = record.attr(VK_STR("args"));
        py::object method = owner.attr(record.attr(VK_STR("method")));
        if (PyTuple_GET_SIZE(lead.ptr()) == 0) return vk::call(method, args, kwargs);
        return vk::call(method, py::reinterpret_borrow<py::tuple>(lead) + args, kwargs);
    }
    return vk::call(chain.attr(VK_STR("base")), args, kwargs);
}

py::object dispatch(py::handle head, py::tuple args, py::dict kwargs) {
    py::object chain = head.attr(VK_STR("chain"));
    py::list records = records_of(chain);
    const long long n = static_cast<long long>(records.size());
    // A chain emptied under a later wrapper that has since gone: the object gets its own attribute back.
    if (n == 0) restore(chain);
    return call_from(chain, records, n - 1, args, kwargs);
}

py::object call_below(py::handle record, py::tuple args, py::dict kwargs) {
    py::object chain = record.attr(VK_STR("chain"));
    py::list records = records_of(chain);
    long long index = -1;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].ptr() == record.ptr()) index = static_cast<long long>(i);
    // A hook taken out of its chain reaches the untreated callable.
    if (index < 0) return vk::call(chain.attr(VK_STR("base")), args, kwargs);
    return call_from(chain, records, index - 1, args, kwargs);
}

// Inserts `record` into `records` by install order.
void insert_by_sequence(py::handle chain, py::handle record) {
    py::list records = records_of(chain);
    const long long seq = vk::attr_int(record, "seq");
    py::list out;
    bool placed = false;
    for (py::handle r : records) {
        if (!placed && vk::attr_int(r, "seq") > seq) {
            out.append(record);
            placed = true;
        }
        out.append(r);
    }
    if (!placed) out.append(record);
    chain.attr("records") = out;
}

py::object weak(py::handle owner) {
    try {
        return VK_IMPORT("weakref", "ref")(owner);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error("A hook owner must support weak references; " + vk::type_name(owner) + " does not.");
    }
}

py::object install_hook(py::object target, std::string name, py::object owner, std::string method, py::object reuse,
                        py::tuple lead, py::object gate) {
    if (owner.is_none()) throw py::type_error("A hook needs an owner, not None.");
    py::dict attrs = vk::instance_dict(target);
    py::object registry = vk::dict_get(attrs, kRegistry);
    py::object chain = registry ? vk::dict_get(registry, py::str(name)) : py::object();
    if (chain && !head_reachable(target, name, chain.attr("head"))) chain = py::object();  // replaced by others

    if (chain && is_record(reuse) && !vk::truthy(reuse.attr("active")) && reuse.attr("chain").ptr() == chain.ptr() &&
        owner_of(reuse).is(owner) && py::cast<std::string>(py::str(reuse.attr("method"))) == method) {
        insert_by_sequence(chain, reuse);
        reuse.attr("active") = true;
        reuse.attr("_hold") = owner;
        return reuse;
    }
    if (!vk::hasattr(owner, method.c_str()))
        throw py::attribute_error("The hook owner " + vk::type_name(owner) + " has no method `" + method + "`.");

    py::object record = new_record();
    py::dict fields = vk::instance_dict(record);
    fields["_owner"] = weak(owner);
    fields["_hold"] = owner;
    fields["method"] = method;
    fields["seq"] = ++g_sequence;
    fields["active"] = true;
    fields["args"] = lead;
    fields["gate"] = gate;

    if (chain) {
        fields["chain"] = chain;
        insert_by_sequence(chain, record);
        return record;
    }

    py::object previous = vk::dict_get(attrs, py::str(name));
    // What calls of the attribute reach now: the instance value, else the class's (a routing class's own
    // `__call__` would only lead back to the hook).
    py::object base = previous ? previous
                               : (is_routed(py::type::handle_of(target)) ? class_callable(target, name)
                                                                         : py::object(target.attr(name.c_str())));
    chain = new_instance(chain_class());
    py::dict chain_fields = vk::instance_dict(chain);
    chain_fields["target"] = target;
    chain_fields["name"] = name;
    chain_fields["base"] = base;
    chain_fields["had_instance"] = py::bool_(static_cast<bool>(previous));
    chain_fields["previous"] = previous ? previous : py::none();
    chain_fields["records"] = py::list();
    py::object head = ensure_head(chain);
    fill_head(head, base);
    fields["chain"] = chain;
    records_of(chain).append(record);

    // Commit last: the attribute (through the object's own __setattr__), the registry, the routing class.
    vk::Transaction tx;
    tx.setattr(target, name.c_str(), head);
    py::dict new_registry = registry ? py::dict(registry.attr("copy")()) : py::dict();
    new_registry[py::str(name)] = chain;
    tx.setitem(attrs, py::str(kRegistry), new_registry);
    route(tx, target, new_registry);
    tx.commit();
    return record;
}

bool remove_hook(py::object record) {
    if (record.is_none()) return false;
    if (!is_record(record)) throw py::type_error("Expected a HookRecord, not " + vk::type_name(record) + ".");
    return detach(record);
}

// ---------------------------------------------------------------------------------------------------------------
// Copies and pickles

py::dict pending_of(py::dict memo) {
    py::object found = vk::dict_get(memo, kPending);
    if (found) return found;
    py::dict fresh;
    memo[kPending] = fresh;
    return fresh;
}

py::object id_of(py::handle obj) { return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())); }

// A copy of `record` for `new_chain`, its owner not yet known.
py::object placeholder(py::handle record, py::handle new_chain, py::dict memo) {
    py::object copy = new_record();
    py::dict fields = vk::instance_dict(copy);
    fields["_owner"] = py::none();
    fields["_hold"] = py::none();
    fields["method"] = record.attr("method");
    fields["seq"] = record.attr("seq");
    fields["active"] = record.attr("active");
    fields["args"] = VK_IMPORT("copy", "deepcopy")(record.attr("args"), memo);
    fields["gate"] = record.attr("gate");
    fields["chain"] = new_chain;
    return copy;
}

// A chain copied for the copied target. A hook goes along when its owner is copied too: hooks whose owner is in
// the copy already are rebound now; the others get a placeholder that the owner's copy resolves when it reaches
// the record (an owner keeps its records), and that passes straight through otherwise.
py::object chain_deepcopy(py::object self, py::dict memo) {
    const py::object &deepcopy = VK_IMPORT("copy", "deepcopy");
    py::object copy = new_instance(chain_class());
    memo[id_of(self)] = copy;
    py::dict fields = vk::instance_dict(copy);
    py::object head = ensure_head(copy);  // the copied object's attribute refers to it while it is copied
    py::object target = deepcopy(self.attr("target"), memo);
    const std::string name = py::cast<std::string>(self.attr("name"));
    const bool had_instance = vk::truthy(self.attr("had_instance"));
    fields["target"] = target;
    fields["name"] = name;
    fields["had_instance"] = py::bool_(had_instance);
    fields["previous"] = deepcopy(self.attr("previous"), memo);
    fields["base"] = had_instance ? py::object(fields["previous"]) : class_callable(target, name);
    py::list records;
    py::dict pending = pending_of(memo);
    for (py::handle record : records_of(self)) {
        py::object known = vk::dict_get(memo, id_of(record));
        py::object owner = owner_of(record);
        if (known) {
            records.append(known);
        } else if (owner.is_none() || vk::dict_get(memo, id_of(owner))) {
            records.append(deepcopy(record, memo));
        } else {
            py::object stand_in = placeholder(record, copy, memo);
            pending[id_of(record)] = stand_in;
            records.append(stand_in);
        }
    }
    fields["records"] = records;
    fill_head(head, fields["base"]);
    route_restored(target, name == "__call__");
    return copy;
}

py::object record_deepcopy(py::object self, py::dict memo) {
    const py::object &deepcopy = VK_IMPORT("copy", "deepcopy");
    py::dict pending = pending_of(memo);
    py::object copy = vk::dict_get(pending, id_of(self));
    if (copy) {
        pending.attr("pop")(id_of(self));
    } else {
        copy = new_record();
        py::dict fields = vk::instance_dict(copy);
        fields["_owner"] = py::none();
        fields["_hold"] = py::none();
        fields["method"] = self.attr("method");
        fields["seq"] = self.attr("seq");
        fields["active"] = self.attr("active");
        memo[id_of(self)] = copy;
        fields["args"] = deepcopy(self.attr("args"), memo);
        fields["gate"] = self.attr("gate");
        fields["chain"] = deepcopy(self.attr("chain"), memo);
    }
    memo[id_of(self)] = copy;
    py::object owner = owner_of(self);
    py::object owner_copy = owner.is_none() ? py::object() : vk::dict_get(memo, id_of(owner));
    copy.attr("_owner") = owner_copy ? weak(owner_copy) : py::object(py::none());
    copy.attr("_hold") = owner_copy && vk::truthy(copy.attr("active")) ? owner_copy : py::object(py::none());
    return copy;
}

// Pickled state: the owner strongly (a weak reference does not pickle); the chain's head and base are rebuilt.
py::object record_getstate(py::object self) {
    py::dict state(vk::instance_dict(self).attr("copy")());
    state.attr("pop")("_owner");
    state.attr("pop")("_hold", py::none());
    state["owner"] = owner_of(self);
    return state;
}

void record_setstate(py::object self, py::dict state) {
    all_records().attr("add")(self);
    py::dict fields = vk::instance_dict(self);
    py::dict copy(state.attr("copy")());
    py::object owner = copy.attr("pop")("owner", py::none());
    fields.attr("update")(copy);
    fields["_owner"] = owner.is_none() ? py::object(py::none()) : weak(owner);
    fields["_hold"] = vk::truthy(vk::getattr_or(self, "active", py::bool_(false))) ? owner : py::object(py::none());
}

py::object chain_getstate(py::object self) {
    py::dict state(vk::instance_dict(self).attr("copy")());
    state.attr("pop")("head");
    state.attr("pop")("base");
    return state;
}

void chain_setstate(py::object self, py::dict state) {
    py::dict fields = vk::instance_dict(self);
    fields.attr("update")(state);
    py::object target = fields["target"];
    const std::string name = py::cast<std::string>(fields["name"]);
    fields["base"] = vk::truthy(fields["had_instance"]) ? py::object(fields["previous"]) : class_callable(target, name);
    fill_head(ensure_head(self), fields["base"]);
    route_restored(target, name == "__call__");
}

std::string describe(py::handle record) {
    py::object owner = owner_of(record);
    std::string who = owner.is_none() ? "<gone>" : vk::type_name(owner);
    return who + "." + py::cast<std::string>(py::str(record.attr("method")));
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers in effect

py::list hooks_of(py::handle owner) {
    py::list out;
    for (const py::object &record : vk::items(all_records()))
        if (vk::truthy(record.attr("active")) && owner_of(record).is(owner)) out.append(record);
    out.attr("sort")(py::arg("key") = VK_IMPORT("operator", "attrgetter")("seq"));
    return out;
}

// A helper's `enabled` flag when it keeps one, else whether a hook of it is installed.
bool in_effect(py::handle helper) {
    if (helper.is_none()) return false;
    py::object flag = vk::getattr_or_null(helper, "enabled");
    if (flag && !PyCallable_Check(flag.ptr())) return vk::truthy(flag);
    return vk::length(hooks_of(helper)) > 0;
}

// The one attach rule: a helper held as `model.<name>` that is in effect is retired (disabled) first, so the new one
// hooks the model's own methods and two never run stacked; `build()` then makes the new helper, which the model keeps
// as `name` and which is enabled. When it cannot be built or enabled, the new one is taken out again, the model keeps
// the helper it held and the retired one runs again. Returns the new helper.
py::object attach_helper(py::handle model, py::handle name_arg, py::handle build) {
    py::str name = vk::arg_str(name_arg, "name");
    if (!PyCallable_Check(build.ptr())) vk::raise_type("build", "callable", build);
    const std::string attribute = py::cast<std::string>(name);
    vk::Transaction tx;
    py::object previous = vk::getattr_or_null(model, attribute.c_str());
    if (previous && in_effect(previous)) {
        previous.attr("disable")();
        tx.on_rollback([previous] { previous.attr("enable")(); });
    }
    py::object helper = vk::call(build, py::tuple());
    tx.on_rollback([helper] {
        if (in_effect(helper)) helper.attr("disable")();
    });
    tx.setattr(model, attribute.c_str(), helper);
    helper.attr("enable")();
    tx.commit();
    return helper;
}

// ---------------------------------------------------------------------------------------------------------------
// Model undo (its records, spill file, kept paths and trackers)

}  // namespace

#include "_toolkit_undo/undo.hpp"

namespace {

// Per operation: the callable that runs it (the overload's own operator, without the Python frame of its
// `__call__`) and the (position, name) of the arguments it writes into.
struct Dispatch {
    py::object run;
    py::tuple written;
};

Dispatch dispatch_of(const py::object &func) {
    const py::object &cache = VK_ONCE(py::dict());  // process lifetime; keyed by operation
    if (py::object found = vk::dict_get(cache, func)) {
        py::tuple pair(found);
        return {pair[0], pair[1]};
    }
    py::list written;
    long long position = 0;
    for (const py::object &argument : vk::items(func.attr("_schema").attr("arguments"))) {
        py::object alias = argument.attr("alias_info");
        if (!alias.is_none() && vk::truthy(alias.attr("is_write")))
            written.append(py::make_tuple(position, argument.attr("name")));
        ++position;
    }
    py::object run = vk::getattr_or(func, "_op", func);
    Dispatch out{run, vk::to_tuple(written)};
    if (PyDict_SetItem(cache.ptr(), func.ptr(), py::make_tuple(out.run, out.written).ptr()) < 0)
        throw py::error_already_set();
    return out;
}

// The write tracker's step before an operation of a thread with open undos. A wait in it (for another thread's save,
// for the spill writer) answers Ctrl-C: the operation raises KeyboardInterrupt, and its smash restores.
py::object tracker_dispatch(py::object, py::object func, py::object, py::object args, py::object kwargs) {
    Dispatch op = dispatch_of(func);
    undo::take_back_written();  // a replaced layer whose bytes are written leaves memory between operations
    undo::pace_writes(args);    // and the algorithm does not run far ahead of the spill writer
    if (op.written.size() > 0 && !undo::open_scopes().empty()) {
        py::tuple positional = vk::to_tuple(args);
        for (py::handle entry : op.written) {
            auto [position, name] = vk::unpack<2>(entry);
            const size_t index = static_cast<size_t>(vk::arg_index(position, "position"));
            if (index < positional.size())
                undo::note_write(positional[index]);
            else if (!kwargs.is_none())
                if (py::object value = vk::dict_get(kwargs, name)) undo::note_write(value);
        }
    }
    undo::after_undo_work();
    return vk::call(op.run, args, kwargs.is_none() ? py::handle() : py::handle(kwargs));
}

// ---------------------------------------------------------------------------------------------------------------
// Interrupts
//
// An `InterruptGuard` owns SIGINT on the main thread while its block runs. Each interrupt is noted; with `defer`
// it is only noted and raised as KeyboardInterrupt when the block ends, otherwise the handler it replaced runs as
// well (the default one raises KeyboardInterrupt at once). A note is cleared by a KeyboardInterrupt that leaves
// the block; one that got lost on the way (raised inside a finaliser, where Python only prints it) is raised by
// `check()`, by `check_interrupt()` (the training steps' check) or at the block's end. Off the main thread the
// guard does nothing: signals reach the main thread only.
//
// While a guard holds the other signals (`hold_others`; the UndoBlock's record and end), every other signal with a
// Python handler gets the guard's `_hold` instead: it notes the signal, and once the handlers are put back the
// handlers of the noted signals are run, once each, and what they raise reaches the caller. They are run, not
// tripped again: a signal's arrival already wrote its byte to the wakeup file descriptor (`signal.set_wakeup_fd`,
// asyncio's `add_signal_handler`), and tripping it again (`PyErr_SetInterruptEx`) would write a second one.
//
// The interrupt check of a training's optimizer steps is one process-wide step pre-hook, registered when this module
// is imported and kept: registering and removing one per training would change torch's table of global step
// pre-hooks while other threads' optimizer steps iterate it. It acts only on a thread inside `TrainingSteps` (the
// trainings this project runs, `vk::train_untracked`), and there only on the main thread, as `check_interrupt`.

// The C module under `signal`: its functions run no Python code after they change the handler, so no handler can
// raise between the change and the guard's note of it.
const py::object &signal_module() { return VK_MODULE("_signal"); }

bool on_main_thread() {
    const py::object &threading = VK_MODULE("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The guards whose handler is installed, outermost first (main thread only).
py::list active_guards() {
    return py::reinterpret_borrow<py::list>(VK_ONCE(py::list()));  // process lifetime
}

[[noreturn]] void raise_interrupt() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

void guard_init(py::object self, py::object defer, py::object hold_others) {
    py::dict attrs = vk::instance_dict(self);
    attrs["defer"] = py::bool_(vk::truthy(defer));
    attrs["hold_others"] = py::bool_(vk::truthy(hold_others));
    attrs["pending"] = py::bool_(false);
    attrs["active"] = py::bool_(false);
}

py::object guard_note(py::object self, py::object signum, py::object frame) {
    py::object previous = vk::instance_attr(self, VK_STR("_previous"));
    const py::object &ignore = VK_ONCE(signal_module().attr("SIG_IGN"));
    if (previous && previous.equal(ignore)) return py::none();
    vk::instance_dict(self)["pending"] = py::bool_(true);
    if (vk::truthy(self.attr("defer"))) return py::none();
    // The handler replaced: Python's own raises KeyboardInterrupt, as does the default action's stand-in here.
    if (!previous || previous.is_none() || previous.is(VK_ONCE(signal_module().attr("default_int_handler"))) ||
        previous.equal(VK_ONCE(signal_module().attr("SIG_DFL"))) || !PyCallable_Check(previous.ptr()))
        raise_interrupt();
    return previous(signum, frame);
}

// The handler of the other signals while they are held: notes the signal (once until it runs).
void guard_hold(py::object self, py::object signum, py::object) {
    py::object held = vk::instance_attr(self, VK_STR("_held"));
    if (!held || !py::isinstance<py::list>(held)) return;
    if (!vk::truthy(held.attr("__contains__")(signum))) py::list(held).append(signum);
}

// Signals whose handler is not held: SIGINT (the guard's own), the two no handler catches, and the synchronous
// faults, whose handlers cannot wait.
bool holdable(int signum) {
    switch (signum) {
        case SIGINT: case SIGKILL: case SIGSTOP: case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: return false;
        default: return true;
    }
}

// Sets the Python handler of `signum`. `_signal.signal` runs the handlers of signals that arrived before it first,
// and one that raises leaves the handler as it was: it is set again. The first such exception is kept in `raised`.
void set_handler(py::handle signum, py::handle handler, std::optional<py::error_already_set> &raised) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto failed = vk::failure_of([&] { signal_module().attr("signal")(signum, handler); });
        if (!failed) return;
        if (!raised)
            raised = std::move(failed);
        else
            failed->discard_as_unraisable("a signal handler while a guard held the signals");
    }
}

// Holds every other signal with a Python handler (an active guard only); an exception raised meanwhile by the
// handler of a signal that came before is kept in `raised`.
void hold_others(py::object guard, std::optional<py::error_already_set> &raised) {
    py::dict attrs = vk::instance_dict(guard);
    if (!vk::truthy(attrs["active"]) || vk::dict_get(attrs, "_others")) return;
    py::dict others;
    attrs["_others"] = others;
    attrs["_held"] = py::list();
    py::object hold = guard.attr("_hold");
    py::list signums = VK_IMPORT("builtins", "sorted")(signal_module().attr("valid_signals")());
    for (py::handle signum : signums) {
        if (!holdable(py::cast<int>(signum))) continue;
        py::object handler = signal_module().attr("getsignal")(signum);
        if (handler.is_none() || !PyCallable_Check(handler.ptr())) continue;
        others[signum] = handler;
        set_handler(signum, hold, raised);
    }
}

// Runs the Python handler of a held signal as Python runs a tripped signal's: the handler set now, with the signal
// number and the running frame; nothing when it is not a Python callable (SIG_IGN, SIG_DFL).
void run_handler(py::handle signum) {
    py::object handler = signal_module().attr("getsignal")(signum);
    if (handler.is_none() || !PyCallable_Check(handler.ptr())) return;
    PyFrameObject *running = PyEval_GetFrame();  // borrowed; none when no Python code runs
    handler(signum, running ? py::handle(reinterpret_cast<PyObject *>(running)) : py::handle(Py_None));
}

void run_handlers(py::list signums, std::optional<py::error_already_set> &raised);

// A pending call (`Py_AddPendingCall`, run at the main thread's next check, as tripped signals' handlers are): runs
// the handlers of the signals in `arg` (a list it owns); what one raises is raised there.
int run_deferred_handlers(void *arg) {
    py::list signums = py::reinterpret_steal<py::list>(static_cast<PyObject *>(arg));
    std::optional<py::error_already_set> raised;
    if (auto failed = vk::failure_of([&] { run_handlers(signums, raised); })) raised = std::move(failed);
    if (!raised) return 0;
    raised->restore();
    return -1;
}

// Runs the handlers of `signums` (held signals, in ascending order) until one raises; its exception is kept
// in `raised`, and the handlers not run then (all of them when `raised` holds one already) run at Python's next check,
// as they would after a tripped signal's handler raised. A full queue of pending calls trips them instead (their
// wakeup byte written twice rather than a signal lost).
void run_handlers(py::list signums, std::optional<py::error_already_set> &raised) {
    size_t next = 0;
    while (next < signums.size() && !raised) {
        py::handle signum = signums[next++];
        if (auto failed = vk::failure_of([&] { run_handler(signum); })) raised = std::move(failed);
    }
    if (next >= signums.size()) return;
    py::list rest;
    for (size_t i = next; i < signums.size(); ++i) rest.append(signums[i]);
    if (Py_AddPendingCall(&run_deferred_handlers, rest.inc_ref().ptr()) == 0) return;  // the call owns that reference
    rest.dec_ref();
    for (py::handle signum : rest) PyErr_SetInterruptEx(py::cast<int>(signum));
}

// Puts back the handlers `hold_others` replaced, then runs those of the signals held meanwhile, once each (in Python's
// order, by signal number, and not tripped again: each one's wakeup byte was written when it arrived); the first
// exception raised on the way is kept in `raised` (signals whose handlers have not run then run at Python's next
// check).
void stop_holding(py::object guard, std::optional<py::error_already_set> &raised) {
    py::dict attrs = vk::instance_dict(guard);
    py::object others = vk::dict_get(attrs, "_others");
    if (!others) return;
    for (auto item : py::dict(others)) set_handler(item.first, item.second, raised);
    attrs.attr("pop")("_others", py::none());
    py::list held = VK_IMPORT("builtins", "sorted")(attrs.attr("pop")("_held", py::list()));
    run_handlers(held, raised);
    if (!raised && PyErr_CheckSignals() < 0) raised.emplace();  // signals that came since their handler was put back
}

void guard_uninstall(py::object self) {
    py::dict attrs = vk::instance_dict(self);
    if (!vk::truthy(attrs["active"])) return;
    attrs["active"] = py::bool_(false);
    py::list guards = active_guards();
    for (size_t i = guards.size(); i-- > 0;)
        if (py::object(guards[i]).is(self)) guards.attr("pop")(i);
    py::object previous = vk::dict_get(attrs, "_previous");
    attrs.attr("pop")("_handler", py::none());
    attrs.attr("pop")("_previous", py::none());
    // A handler installed from outside Python (None) cannot be put back: Python's own takes its place.
    if (!previous || previous.is_none()) previous = VK_ONCE(signal_module().attr("default_int_handler"));
    signal_module().attr("signal")(VK_ONCE(signal_module().attr("SIGINT")), previous);
}

py::object guard_enter(py::object self) {
    py::dict attrs = vk::instance_dict(self);
    if (vk::truthy(attrs["active"])) throw py::value_error("This InterruptGuard is already in use; make a new one.");
    attrs["pending"] = py::bool_(false);
    if (!on_main_thread()) return self;
    py::object defer = vk::dict_get(attrs, "defer");
    py::object hold = vk::dict_get(attrs, "hold_others");
    const bool hold_all = defer && vk::truthy(defer) && hold && vk::truthy(hold);
    const py::object &sigint = VK_ONCE(signal_module().attr("SIGINT"));
    py::object handler = self.attr("_note");
    attrs["_previous"] = signal_module().attr("getsignal")(sigint);
    attrs["_handler"] = handler;
    signal_module().attr("signal")(sigint, handler);
    attrs["active"] = py::bool_(true);
    active_guards().append(self);
    if (hold_all) {
        std::optional<py::error_already_set> raised;
        hold_others(self, raised);
        if (raised) {  // a signal that came before the block: its exception leaves, nothing stays installed
            if (auto failed = vk::failure_of([&] { guard_uninstall(self); }))
                failed->discard_as_unraisable("putting back the SIGINT handler after a signal handler raised");
            stop_holding(self, raised);
            throw std::move(*raised);
        }
    }
    return self;
}

// Whether `target` is `from` or in its chain of contexts.
bool in_context_chain(py::handle from, py::handle target) {
    py::object at = py::reinterpret_borrow<py::object>(from);
    for (int depth = 0; at && depth < 1000; ++depth) {  // a chain is finite; a cycle is cut
        if (at.is(target)) return true;
        at = py::reinterpret_steal<py::object>(PyException_GetContext(at.ptr()));
    }
    return false;
}

// Raises the exceptions a guard ends with: what a held signal's handler raised (`signalled`) over a held interrupt
// (unless `interrupted`: one left the block) over `error`, each carrying the next in its chain of contexts. An
// exception whose chain already meets the one below (a handler's exception raised while the block's error was being
// handled) gets it where the chains meet, so nothing below is cut off.
void raise_held(std::optional<py::error_already_set> error, bool pending, bool interrupted,
                std::optional<py::error_already_set> signalled) {
    py::object below;
    auto over = [&below](py::handle exception) {
        if (below && !in_context_chain(exception, below) && !in_context_chain(below, exception)) {
            py::object node = py::reinterpret_borrow<py::object>(exception);
            for (int depth = 0; depth < 1000; ++depth) {
                py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(node.ptr()));
                if (!context || in_context_chain(below, context)) {
                    PyException_SetContext(node.ptr(), below.inc_ref().ptr());
                    break;
                }
                node = context;
            }
        }
        below = py::reinterpret_borrow<py::object>(exception);
    };
    if (error) over(error->value());
    if (pending && !interrupted) {
        py::object interrupt = py::handle(PyExc_KeyboardInterrupt)();
        if (!below) {  // as if raised here: over the exception being handled
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_GetExcInfo(&type, &value, &traceback);
            if (value && value != Py_None) PyException_SetContext(interrupt.ptr(), Py_NewRef(value));
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        over(interrupt);
        if (!signalled) {  // raised as it is (set as a new error, its context would be replaced by the one handled)
            PyErr_Restore(py::handle(PyExc_KeyboardInterrupt).inc_ref().ptr(), interrupt.release().ptr(), nullptr);
            throw py::error_already_set();
        }
    }
    if (signalled) {
        over(signalled->value());
        throw std::move(*signalled);
    }
    if (error) throw std::move(*error);
}

bool guard_exit(py::object self, py::tuple exc_info) {
    guard_uninstall(self);
    std::optional<py::error_already_set> signalled;
    stop_holding(self, signalled);
    py::dict attrs = vk::instance_dict(self);
    const bool pending = vk::truthy(attrs["pending"]);
    attrs["pending"] = py::bool_(false);
    py::handle type = exc_info.size() > 0 ? py::handle(exc_info[0]) : py::handle(Py_None);
    const bool interrupted = !type.is_none() && PyType_Check(type.ptr()) &&
                             vk::truthy(VK_IMPORT("builtins", "issubclass")(type, py::handle(PyExc_KeyboardInterrupt)));
    raise_held({}, pending, interrupted, std::move(signalled));
    return false;
}

void guard_check(py::object self) {
    py::dict attrs = vk::instance_dict(self);
    if (!vk::truthy(attrs["pending"])) return;
    attrs["pending"] = py::bool_(false);
    raise_interrupt();
}

// The check of a safe point (a training step): raises KeyboardInterrupt while an active guard that lets interrupts
// through has noted one, which then did not stop the work (it was raised inside a finaliser or a weakref callback,
// where Python only prints it, or caught). The note stays: the guard's end still sees it.
void check_interrupt() {
    py::list guards = active_guards();
    if (guards.empty() || !on_main_thread()) return;
    for (py::handle guard : guards) {
        py::dict attrs = vk::instance_dict(py::reinterpret_borrow<py::object>(guard));
        py::object pending = vk::dict_get(attrs, "pending");
        py::object defer = vk::dict_get(attrs, "defer");
        if (pending && vk::truthy(pending) && !(defer && vk::truthy(defer))) raise_interrupt();
    }
}

// Registers the step pre-hook in torch's table of global step pre-hooks unless it is there: when this module is
// imported, and kept for the process (again only if something took it out of the table). The module's
// `_step_check` is its handle.
void keep_step_check(py::handle toolkit) {
    py::object handle = vk::getattr_or_null(toolkit, "_step_check");
    const py::object &table = VK_IMPORT("torch.optim.optimizer", "_global_optimizer_pre_hooks");
    if (handle && !handle.is_none() && vk::contains(table, handle.attr("id"))) return;
    py::setattr(toolkit, "_step_check",
                VK_IMPORT("torch.optim.optimizer", "register_optimizer_step_pre_hook")(
                    toolkit.attr("_check_interrupt_at_step")));
}

// The open `TrainingSteps` blocks of each thread (`vk::train_untracked`), by thread id: that thread's optimizer steps
// are the safe points of a training this project runs. Read and written with the GIL held.
std::unordered_map<unsigned long, long> &open_trainings() {
    static auto *counts = new std::unordered_map<unsigned long, long>();  // process lifetime
    return *counts;
}

// The process-wide step pre-hook: `check_interrupt` at a step of a training this project runs; nothing on any other
// thread (another thread's training, the user's own).
void check_at_step() {
    const auto &counts = open_trainings();
    if (!counts.empty() && counts.count(PyThread_get_thread_ident()) > 0) check_interrupt();
}

// Enters a `TrainingSteps` block: marks the running thread (the block keeps which); a block already open is refused.
py::object training_steps_enter(py::object self) {
    py::dict attrs = vk::instance_dict(self);
    if (vk::dict_get(attrs, "_thread")) throw py::value_error("This TrainingSteps is already in use; make a new one.");
    keep_step_check(module());
    const unsigned long thread = PyThread_get_thread_ident();
    attrs["_thread"] = py::int_(thread);
    ++open_trainings()[thread];
    return self;
}

// Leaves it: unmarks the thread that entered it, once; nothing for a block that is not open.
bool training_steps_exit(py::object self, py::tuple) {
    py::object thread = vk::instance_dict(self).attr("pop")("_thread", py::none());
    if (thread.is_none()) return false;
    auto &counts = open_trainings();
    auto found = counts.find(py::cast<unsigned long>(thread));
    if (found != counts.end() && --found->second <= 0) counts.erase(found);
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// A model undo over a with-block that no interrupt skips
//
// `UndoBlock.__enter__` installs an InterruptGuard that holds interrupts and the other signals' handlers back,
// records the roots (a `ModelUndo`) and then lets them through (the block's own Ctrl-C stops it at once); `__exit__`
// holds them back again before anything else, ends the undo (restore when the block raised or a Ctrl-C was noted in
// it, else release), then runs the held handlers and raises what they raised or the held interrupt. Both are C
// functions set on the class: no Python frame runs between the block and them, so a signal handler cannot raise
// between the record and its end.

bool is_interrupt(py::handle type) {
    return !type.is_none() && PyType_Check(type.ptr()) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type.ptr()),
                            reinterpret_cast<PyTypeObject *>(PyExc_KeyboardInterrupt));
}

// Leaves `guard` (its SIGINT handler, then the other signals' handlers it holds, which run then), and raises what a
// handler raised (`signalled` keeps one raised before), over a held interrupt unless `leaving` (the type of the
// exception leaving the block) is one, over `error`; each carries the next as its context.
void leave_guard(py::object guard, std::optional<py::error_already_set> error, py::handle leaving,
                 std::optional<py::error_already_set> signalled = {}) {
    if (auto failed = vk::failure_of([&] { guard_uninstall(guard); }))
        failed->discard_as_unraisable("putting back the SIGINT handler after a model undo");
    stop_holding(guard, signalled);
    py::dict attrs = vk::instance_dict(guard);
    const bool pending = vk::truthy(attrs["pending"]);
    attrs["pending"] = py::bool_(false);
    const bool interrupted = is_interrupt(leaving) || (error && error->matches(PyExc_KeyboardInterrupt));
    raise_held(std::move(error), pending, interrupted, std::move(signalled));
}

void block_init(py::object self, py::tuple roots, py::object spill_dir, py::object before_restore,
                py::object after_restore, py::object kept_note) {
    py::dict attrs = vk::instance_dict(self);
    attrs["roots"] = roots;
    attrs["spill_dir"] = spill_dir;
    attrs["before_restore"] = before_restore;
    attrs["after_restore"] = after_restore;
    attrs["kept_note"] = kept_note.is_none() ? py::object(py::str(
        "The block completed before this interrupt arrived: its changes are kept (the model undo was released)."))
                                             : py::object(py::str(kept_note));
    attrs["undo"] = py::none();
}

py::object block_enter(py::object self) {
    py::dict attrs = vk::instance_dict(self);
    if (!vk::dict_get(attrs, "roots") || !vk::dict_get(attrs, "undo"))
        throw py::type_error("UndoBlock.__enter__ needs an UndoBlock made by UndoBlock(*roots).");
    if (!py::object(attrs["undo"]).is_none() || vk::dict_get(attrs, "_guard"))
        throw py::value_error("This UndoBlock is already in use; make a new one.");
    py::object guard = module().attr("InterruptGuard")(true);
    guard_enter(guard);  // an interrupt that came before is raised here, before anything is recorded
    std::optional<py::error_already_set> signalled;
    hold_others(guard, signalled);
    if (signalled) leave_guard(guard, {}, py::none(), std::move(signalled));  // a signal's handler raised before
    py::object undo;
    auto failed = vk::failure_of([&] {
        py::dict kwargs;
        kwargs["spill_dir"] = attrs["spill_dir"];
        undo = vk::call(module().attr("ModelUndo"), py::tuple(attrs["roots"]), kwargs);
    });
    if (failed) leave_guard(guard, std::move(failed), py::none());
    stop_holding(guard, signalled);  // the handlers of signals that came while recording run now
    if (signalled || vk::truthy(vk::instance_dict(guard)["pending"])) {  // interrupted while recording: end it, raise
        failed = vk::failure_of([&] { undo::undo_release(undo); });
        leave_guard(guard, std::move(failed), py::none(), std::move(signalled));
    }
    vk::instance_dict(guard)["defer"] = py::bool_(false);
    attrs["_guard"] = guard;
    attrs["undo"] = undo;
    return undo;
}

// Calls a restore step given by the caller; its error is reported as unraisable.
void run_step(py::handle step, const char *what) {
    if (!step || step.is_none()) return;
    if (auto failed = vk::failure_of([&] { step(); })) failed->discard_as_unraisable(what);
}

bool block_exit(py::object self, py::args exc_info) {
    py::dict attrs = vk::instance_dict(self);
    py::object guard = vk::dict_get(attrs, "_guard");
    if (!guard) return false;
    py::dict guard_attrs = vk::instance_dict(guard);
    // A Ctrl-C noted in the block interrupts it even when its KeyboardInterrupt got lost (raised in a finaliser).
    const bool interrupted = vk::truthy(guard_attrs["pending"]);
    guard_attrs["defer"] = py::bool_(true);  // first: interrupts are held from here
    std::optional<py::error_already_set> signalled;
    hold_others(guard, signalled);  // a handler raising here (its signal came before) fails the block
    py::object undo = attrs["undo"];
    attrs.attr("pop")("_guard");
    attrs["undo"] = py::none();
    py::handle leaving = exc_info.size() > 0 ? py::handle(exc_info[0]) : py::handle(Py_None);
    std::optional<py::error_already_set> failed;
    bool kept = false;  // released: the block's changes stay
    if (!undo::made_here(undo)) {  // a forked child's copy: closed without restoring anything
        failed = vk::failure_of([&] { undo::undo_release(undo); });
    } else if (leaving.is_none() && !interrupted && !signalled) {
        // The release may wait for another thread's save (its mark on a record): a Ctrl-C meanwhile, or a handler that
        // raises, gives it up while the undo can still put the model back, and it does.
        failed = vk::failure_of([&] {
            kept = undo::undo_release(undo, [&] {
                if (PyErr_CheckSignals() < 0) signalled.emplace();
                return signalled || vk::truthy(guard_attrs["pending"]);
            });
        });
        kept = kept && !failed;
    }
    if (!kept && undo::made_here(undo) && (!leaving.is_none() || interrupted || signalled ||
                                            vk::truthy(guard_attrs["pending"]))) {
        run_step(py::object(attrs["before_restore"]), "preparing the restore of a model undo");
        failed = vk::failure_of([&] { undo::undo_restore(undo); });
        run_step(py::object(attrs["after_restore"]), "finishing the restore of a model undo");
    }
    if (!kept) {
        leave_guard(guard, std::move(failed), leaving, std::move(signalled));
        return false;
    }
    // Past the release, what the guard raises (a Ctrl-C that came during it, a held handler's exception) says that
    // the block's changes stay.
    try {
        leave_guard(guard, std::move(failed), leaving, std::move(signalled));
    } catch (py::error_already_set &error) {
        py::object note = vk::dict_get(attrs, "kept_note");
        py::object add_note = vk::getattr_or_null(error.value(), "add_note");
        if (note && add_note) vk::failure_of([&] { add_note(note); });
        throw;
    }
    return false;
}

}  // namespace

PYBIND11_MODULE(_toolkit, m) {
    m.doc() = "Hooks on live objects, the attach rule of helpers and the model undo, shared by the velka_pro modules.";
    const py::object object = py::module_::import("builtins").attr("object");

    vk::ClassBuilder(m, "HookRecord", object,
                     "One hook: calls `owner.<method>` in its chain. Usable as a context manager that removes it.")
        .def_property("owner", [](py::object self) { return owner_of(self); },
                      "The hook's owner (held while the hook is installed; None once a removed hook's owner is gone).")
        .def_property("target", [](py::object self) -> py::object { return self.attr("chain").attr("target"); },
                      "The hooked object.")
        .def_property("name", [](py::object self) -> py::object { return self.attr("chain").attr("name"); },
                      "The hooked attribute.")
        .def_property("original", [](py::object self) -> py::object { return self.attr("call_below"); },
                      "The callable below this hook, resolved at each call.")
        .def("call_below", "(self, /, *args, **kwargs)", &call_below,
             "Call the hook below this one in its chain, or what the chain's first hook replaced.")
        .def("remove", "(self) -> bool", [](py::object self) { return remove_hook(self); },
             "Take the hook out of its chain; True when it was in it.")
        .def("__enter__", "(self)", [](py::object self) { return self; }, "The record itself.")
        .def("__exit__", "(self, *exc_info) -> bool",
             [](py::object self, py::tuple) {
                 remove_hook(self);
                 return false;
             },
             "Remove the hook.")
        .def("__deepcopy__", "(self, memo: dict)", &record_deepcopy, "Copy the hook for a copied owner and object.")
        .def("__getstate__", "(self)", &record_getstate, "Pickled state, the owner held strongly.")
        .def("__setstate__", "(self, state: dict)", &record_setstate, "Restore a pickled hook.")
        .def("__repr__", "(self)",
             [](py::object self) {
                 return py::str("<HookRecord {}.{} -> {}{}>")
                     .format(vk::type_name(self.attr("chain").attr("target")), self.attr("chain").attr("name"),
                             describe(self), vk::truthy(self.attr("active")) ? "" : " (removed)");
             })
        .finish();

    vk::ClassBuilder(m, "HookChain", object, "The hooks of one attribute of one object, lowest first.")
        .def("__deepcopy__", "(self, memo: dict)", &chain_deepcopy, "Copy the chain for a copied object.")
        .def("__getstate__", "(self)", &chain_getstate, "Pickled state.")
        .def("__setstate__", "(self, state: dict)", &chain_setstate, "Restore a pickled chain.")
        .def("__repr__", "(self)",
             [](py::object self) {
                 std::string text = "<HookChain " + vk::type_name(self.attr("target")) + "." +
                                    py::cast<std::string>(py::str(self.attr("name"))) + ":";
                 py::list records = records_of(self);
                 for (size_t i = records.size(); i-- > 0;) text += " " + describe(records[i]) + " ->";
                 return text + " " + py::cast<std::string>(py::str(self.attr("name"))) + ">";
             })
        .finish();

    vk::ClassBuilder(m, "HookHead", object,
                     "The installed attribute of a hooked callable: calls the top hook of its chain.")
        .def("__call__", "(self, /, *args, **kwargs)", &dispatch, "Call the top hook.")
        .def("__deepcopy__", "(self, memo)",
             [](py::object self, py::object memo) {
                 return ensure_head(VK_IMPORT("copy", "deepcopy")(self.attr("chain"), memo));
             },
             "The head of the copied chain.")
        .def("__reduce__", "(self)",
             [](py::object self) { return py::make_tuple(bound("_head_of"), py::make_tuple(self.attr("chain"))); },
             "Pickled as its chain's head.")
        .def("__repr__", "(self)",
             [](py::object self) { return py::str("<hooked {}>").format(py::repr(self.attr("chain"))); })
        .finish();

    vk::def_function(m, "_new_object", "(cls, *args)",
                     [](py::object cls, py::tuple args) { return vk::call(cls.attr("__new__"), py::make_tuple(cls) + args); },
                     "A new object of a hooked object's plain class (its hooks route it when they are restored).");
    vk::def_function(m, "_new_object_ex", "(cls, args, kwargs)",
                     [](py::object cls, py::object args, py::object kwargs) {
                         return vk::call(cls.attr("__new__"), py::make_tuple(cls) + vk::to_tuple(args), kwargs);
                     },
                     "A new object of a hooked object's plain class, with keyword arguments.");
    vk::def_function(m, "_head_of", "(chain)", [](py::object chain) { return ensure_head(chain); },
                     "The head of a restored chain.");
    vk::def_function(
        m, "install_hook", "(target, name: str, owner, method: str, reuse=None, args: tuple = (), gate=None)",
        [](py::object target, py::str name, py::object owner, py::str method, py::object reuse,
           py::tuple args, py::object gate) {
            if (!gate.is_none()) vk::arg_str(gate, "gate");
            return install_hook(target, name, owner, method, reuse, args, gate);
        },
        "Make `target.<name>` call `owner.<method>(*args, ...)` on top of its hooks; returns the hook record. "
        "`reuse`, an earlier record of the same owner, method and chain that was removed, goes back to its own "
        "place instead. With `gate`, the hook acts only while the owner's attribute of that name is truthy, and "
        "passes calls straight through otherwise.");
    vk::def_function(m, "remove_hook", "(record) -> bool", &remove_hook,
                     "Take a hook out of its chain; the last one restores exactly what the first replaced.");
    vk::def_function(m, "is_hook", "(value) -> bool", [](py::object value) { return is_head(value); },
                     "Whether a value is the head of a hook chain.");
    vk::def_function(
        m, "hook_chain", "(target, name: str) -> list",
        [](py::object target, py::str key) {
            py::list out;
            py::object registry = registry_of(target);
            py::object chain = registry ? vk::dict_get(registry, key) : py::object();
            if (!chain) return out;
            py::list records = records_of(chain);
            for (size_t i = records.size(); i-- > 0;) out.append(records[i]);
            return out;
        },
        "The hook records of `target.<name>`, top first.");
    vk::def_function(m, "sequence", "() -> int", []() { return g_sequence; },
                     "The install number of the last hook installed in this process.");
    vk::def_function(
        m, "records_since", "(sequence: int) -> list",
        [](py::object sequence) {
            const long long mark = vk::arg_index(sequence, "sequence");
            py::list out;
            for (const py::object &record : vk::items(all_records()))
                if (vk::truthy(record.attr("active")) && vk::attr_int(record, "seq") > mark) out.append(record);
            out.attr("sort")(py::arg("key") = VK_IMPORT("operator", "attrgetter")("seq"), py::arg("reverse") = true);
            return out;
        },
        "The hooks in their chains that were installed after `sequence`, newest first.");
    vk::def_function(m, "hooks_of", "(owner) -> list", [](py::object owner) { return hooks_of(owner); },
                     "The hooks of `owner` that are in their chains, in install order.");
    vk::def_function(m, "in_effect", "(helper) -> bool", [](py::object helper) { return in_effect(helper); },
                     "Whether a helper is in effect: its `enabled` flag when it keeps one, else whether a hook of it "
                     "is in its chain.");
    vk::def_function(
        m, "attach_helper", "(model, name: str, build) -> Any",
        [](py::object model, py::object name, py::object build) { return attach_helper(model, name, build); },
        "Attach a new helper to `model` as its attribute `name` and enable it: the one rule of every algorithm that "
        "attaches a helper.\n\n"
        "A helper held there that is in effect is retired (disabled) first, so the new one hooks the model's own "
        "methods and two never run stacked; `build()` then makes the new helper. When it cannot be built or enabled, "
        "the new one is disabled again, the model keeps the helper it held and the retired one runs again.\n\n"
        "Parameters:\n"
        "    model (Any): The model (a pipeline, a torch module).\n"
        "    name (str): The attribute that holds the helper.\n"
        "    build (Callable[[], Any]): Makes the new helper (with `enable()` and `disable()`).\n\n"
        "Returns:\n"
        "    Any: The new helper, enabled.");

    py::object tracker_class =
        vk::ClassBuilder(m, "_WriteTracker",
                         py::module_::import("torch.utils._python_dispatch").attr("TorchDispatchMode"),
                         "Dispatch mode of the open model undos: copies a recorded tensor before the first write into "
                         "its storage.")
            .def("__torch_dispatch__", "(self, func, types, args=(), kwargs=None)", &tracker_dispatch,
                 "Note the tensors the operation writes into, then run it.")
            .finish();
    // The mode's base wraps the method in a frame that disables the compiler, which costs more than everything
    // else in a call of this mode; the method itself is set again on the class (nothing here is compiled).
    py::object wrapped = tracker_class.attr("__dict__")["__torch_dispatch__"];
    if (py::object plain = vk::getattr_or_null(wrapped, "__wrapped__")) tracker_class.attr("__torch_dispatch__") = plain;

    vk::ClassBuilder(m, "ModelUndo", object,
                     "What a treatment changes on the module trees of its roots, put back on request.\n\n"
                     "Made with the roots (torch modules, pipelines): records each object's class and instance "
                     "attributes with the contents of its plain dicts, lists and sets (children, parameters, "
                     "buffers, torch hooks), and every tensor reachable from them (parameters, buffers, gradients, "
                     "tensor attributes and tensors in those containers): storage and its size, version counter, "
                     "`requires_grad` and `grad`. Buffers are copied then, nothing else; CPU storages in shared "
                     "memory get a checksum. While it is open, the first "
                     "write into a recorded storage on this thread, and any export of one to numpy or DLPack or "
                     "resize of it on any thread, saves its bytes first (large ones to an unnamed spill file under "
                     "`spill_dir`, default the temporary directory, freed with the process however it ends; in memory, "
                     "with one UserWarning, where it cannot be written). `restore()` runs every step whatever "
                     "failed before it, puts everything back it can, and raises RuntimeError naming each item it "
                     "could not put back with its cause (an error, or a tensor changed with no copy taken: written "
                     "from another thread, inside an `Untracked` block not given it, through `.data` or an "
                     "exported view inside one, or in shared memory by another process); `release()` drops what it "
                     "kept. Hook chains are left to the hook "
                     "registry. An undo "
                     "made while another of this thread is open records everything itself and restores to its own "
                     "start (sharing that one's spill file and the copies saved since it opened); an object an open "
                     "undo of another thread records is refused (RuntimeError naming the model). In a forked child "
                     "the parent's undos save nothing, and ending one there restores, writes and deletes nothing; the "
                     "child closes its copy of the spill file as it is forked. A context manager: an exception "
                     "restores, a normal exit releases.")
        .def("__init__", "(self, *roots, spill_dir=None) -> None", &undo::undo_init,
             "Record the roots and start watching writes.")
        .def("restore", "(self) -> None", &undo::undo_restore,
             "Put back everything recorded and close the undo; nothing when it is closed.")
        .def("release", "(self) -> None", [](py::object self) { undo::undo_release(self); },
             "Close the undo and drop what it kept.")
        .def_property("open", [](py::object self) {
            undo::Scope *scope = undo::scope_of(self);
            return scope != nullptr && scope->open && undo::here(*scope);
        }, "Whether the undo still records writes and can restore (never in a forked child, for its parent's).")
        .def_property("copied_bytes", [](py::object self) -> long long {
            undo::Scope *scope = undo::scope_of(self);
            return scope ? scope->copied : 0;
        }, "Bytes of original values kept in memory.")
        .def_property("spilled_bytes", [](py::object self) -> long long {
            undo::Scope *scope = undo::scope_of(self);
            return scope ? scope->spilled : 0;
        }, "Bytes of original values kept in the spill file.")
        .def("__enter__", "(self)", [](py::object self) { return self; }, "The undo itself.")
        .def("__exit__", "(self, *exc_info) -> bool",
             [](py::object self, py::tuple exc_info) {
                 if (exc_info.size() > 0 && !exc_info[0].is_none())
                     undo::undo_restore(self);
                 else
                     undo::undo_release(self);
                 return false;
             },
             "Restore when the block raised, else release.")
        .def("__repr__", "(self)", [](py::object self) {
            undo::Scope *scope = undo::scope_of(self);
            if (!scope || !scope->open) return py::str("<ModelUndo (closed)>");
            return py::str("<ModelUndo of {} objects and {} tensors, {} bytes copied, {} spilled>")
                .format(scope->objects.size(), scope->tensors.size(), scope->copied, scope->spilled);
        })
        .finish();

    vk::def_function(m, "spill", "(*objects) -> None", [](py::tuple objects) { undo::spill(objects); },
                     "Keep what is about to be replaced out of memory: the recorded values of `objects` (modules "
                     "with their submodules, tensors) go to the spill file of this thread's open undos, which hold "
                     "them weakly from then on; a restore rebuilds from the file what the model let go. Nothing "
                     "outside an undo.");
    vk::def_function(m, "_delay_spill_writes", "(seconds: float, after_checksum: bool = False) -> float",
                     [](double seconds, py::object after_checksum) {
                         const long long us = seconds > 0 ? static_cast<long long>(std::min(seconds, 60.0) * 1e6) : 0;
                         auto &delay = vk::truthy(after_checksum) ? undo::g_torn_delay_us : undo::g_write_delay_us;
                         return static_cast<double>(delay.exchange(us)) / 1e6;
                     },
                     "Testing: the spill writer pauses this long (at most 60 s; 0: none) before each write, and a save "
                     "written to the spill file at once (without the GIL) spreads that pause over its chunks, as a disk "
                     "slower than the algorithm would; with `after_checksum`, the pause is between the copy of each "
                     "record's first chunk (its checksum taken) and its write instead (another thread may write the "
                     "bytes meanwhile). Returns the pause before.");
    vk::def_function(m, "_await_spill_writes", "() -> None", [] { undo::await_writers(); },
                     "Testing: wait until the spill writers of this thread's open undos are through with what is "
                     "queued, taking nothing back (as a wait with no torch operation on this thread does).");
    vk::def_function(m, "keep_path", "(path) -> None", [](py::object path) { undo::keep_path(path); },
                     "Keep a file or folder as it is now: a restore of this thread's innermost open undo puts it "
                     "back (or removes what was created there), a release drops the kept copy. Call before writing "
                     "there. Nothing outside an undo.");
    vk::ClassBuilder(m, "Untracked", object,
                     "A block of known writes (a training loop) run without the write tracker of this thread's open "
                     "undos: the storages of the given tensors are saved on entry, and the other recorded CPU "
                     "storages without a copy get a checksum (once); other recorded tensors written in the block are "
                     "found by their version counters or checksums when a restore runs, and named.")
        .def("__init__", "(self, *tensors) -> None",
             [](py::object self, py::tuple tensors) { vk::instance_dict(self)["tensors"] = tensors; },
             "The tensors the block writes.")
        .def("__enter__", "(self)",
             [](py::object self) {
                 py::tuple tensors(self.attr("tensors"));
                 undo::finish_spills();  // the block's writes are not seen: nothing it may write is still queued
                 undo::save_tensors(tensors);
                 undo::mark_moved(undo::TensorRecord::elsewhere);  // each a stretch over every record
                 undo::checksum_unsaved();
                 undo::suspend_tracking();
                 undo::after_undo_work();
                 return self;
             },
             "Save the tensors and take the tracker off this thread.")
        .def("__exit__", "(self, *exc_info) -> bool",
             [](py::object self, py::tuple) {
                 undo::mark_moved(undo::TensorRecord::untracked);
                 undo::resume_tracking();
                 vk::instance_dict(self)["tensors"] = py::tuple();
                 return false;
             },
             "Put the tracker back.")
        .finish();
    vk::def_function(m, "_watched_numpy", "(self, *, force=False)",
                     [](py::object self, py::object force) {
                         undo::note_tensor_export(self);
                         return undo::original("numpy")(self, py::arg("force") = force);
                     },
                     "Tensor.numpy while model undos are open: saves a recorded storage first.");
    vk::def_function(m, "_watched_dlpack", "(self, *args, **kwargs)",
                     [](py::object self, py::tuple args, py::dict kwargs) {
                         undo::note_tensor_export(self);
                         return vk::call(undo::original("__dlpack__"), py::make_tuple(self) + args, kwargs);
                     },
                     "Tensor.__dlpack__ while model undos are open: saves a recorded storage first.");
    vk::def_function(m, "_watched_to_dlpack", "(tensor, *args, **kwargs)",
                     [](py::object tensor, py::tuple args, py::dict kwargs) {
                         undo::note_tensor_export(tensor);
                         return vk::call(undo::original("to_dlpack"), py::make_tuple(tensor) + args, kwargs);
                     },
                     "torch.to_dlpack while model undos are open: saves a recorded storage first.");
    vk::def_function(m, "_watched_resize", "(self, size)",
                     [](py::object self, py::object size) {
                         undo::note_resize(self);
                         return undo::original("resize_")(self, size);
                     },
                     "UntypedStorage.resize_ while model undos are open: saves a recorded storage first.");

    vk::ClassBuilder(m, "InterruptGuard", object,
                     "Owns Ctrl-C (SIGINT) while its block runs, so that no interrupt is lost.\n\n"
                     "Every interrupt is noted. With `defer`, it is only noted, and raised as KeyboardInterrupt when "
                     "the block ends (work that must complete, such as a restore, completes). Without, the handler "
                     "it replaced runs too (Python's raises KeyboardInterrupt at once); an interrupt that did not "
                     "reach the block as a KeyboardInterrupt (raised inside a finaliser, where Python only prints "
                     "it) is raised by `check()`, by `check_interrupt()` or when the block ends. With `defer` and "
                     "`hold_others`, the Python handlers of the other signals (SIGTERM, SIGUSR1, ...; not the "
                     "synchronous faults SIGSEGV, SIGBUS, SIGFPE, SIGILL) are held as well: a signal that arrives "
                     "is noted, its handler runs when the block ends, and what it raises reaches the caller (over a "
                     "held KeyboardInterrupt, its context). Off the main thread it does nothing.")
        .def("__init__", "(self, defer=False, hold_others=False) -> None", &guard_init,
             "A guard; `defer` holds interrupts back, `hold_others` (with `defer`) the other signals' handlers.")
        .def("__enter__", "(self)", &guard_enter, "Install the guard's handler; the guard itself.")
        .def("__exit__", "(self, *exc_info) -> bool", &guard_exit,
             "Put the replaced handler back; raise KeyboardInterrupt for a noted interrupt that has not left the "
             "block as one.")
        .def("check", "(self) -> None", &guard_check,
             "Raise KeyboardInterrupt when an interrupt is noted that has not reached the block yet.")
        .def("_note", "(self, signum, frame)", &guard_note, "The SIGINT handler while the guard is active.")
        .def("_hold", "(self, signum, frame) -> None", &guard_hold,
             "The handler of the other signals while the guard holds them.")
        .def("__repr__", "(self)",
             [](py::object self) {
                 return py::str("<InterruptGuard{}{}{}>")
                     .format(vk::truthy(self.attr("defer")) ? " deferring" : "",
                             vk::truthy(self.attr("active")) ? " active" : "",
                             vk::truthy(self.attr("pending")) ? " (interrupt pending)" : "");
             })
        .finish();

    vk::def_function(m, "check_interrupt", "() -> None", &check_interrupt,
                     "Raise KeyboardInterrupt when an active InterruptGuard that lets interrupts through (such as a "
                     "smash's `UndoBlock` while its block runs) noted a Ctrl-C that did not stop the work: its "
                     "KeyboardInterrupt was raised inside a finaliser or a weakref callback, where Python only prints "
                     "it, or was caught. The check of a safe point, such as a training step; the note stays, so the "
                     "guard's end still treats the block as interrupted. Nothing off the main thread.");
    vk::def_function(m, "_check_interrupt_at_step", "(optimizer, args, kwargs) -> None",
                     [](py::object, py::object, py::object) { check_at_step(); },
                     "The process-wide optimizer step pre-hook (registered once, `_step_check`): `check_interrupt` at "
                     "the steps of a thread inside `TrainingSteps`, nothing elsewhere.");
    vk::ClassBuilder(m, "TrainingSteps", object,
                     "Marks this thread's optimizer steps, while the block runs, as the safe points of a training "
                     "this project runs (`vk::train_untracked`): the process-wide step pre-hook checks each of them "
                     "with `check_interrupt()`. Steps of other threads, and of this one outside the block, are left "
                     "alone; torch's table of global step pre-hooks is not changed.")
        .def("__enter__", "(self)", &training_steps_enter, "Mark this thread's optimizer steps.")
        .def("__exit__", "(self, *exc_info) -> bool", &training_steps_exit,
             "Unmark the steps of the thread that entered the block.")
        .finish();
    keep_step_check(m);  // kept for the process: a table other threads iterate is changed here only

    py::object block_class =
        vk::ClassBuilder(m, "UndoBlock", object,
                         "A model undo over a with-block that no interrupt skips.\n\n"
                         "Entering records the roots (a `ModelUndo`, returned) with Ctrl-C and the other signals' "
                         "Python handlers held back, then lets them through: an interrupt in the block stops it at "
                         "once. Leaving holds them back first, then ends the undo: when the block raised, or a Ctrl-C "
                         "was noted in it whose KeyboardInterrupt got lost (raised inside a finaliser or a weakref "
                         "callback, where Python only prints it), `before_restore()`, `restore()`, `after_restore()` "
                         "(the callables' errors are reported as unraisable), else `release()` (a Ctrl-C that comes "
                         "while it waits for another thread's work on the undo restores instead); then the held "
                         "handlers run and what they raise reaches the caller, over a held or lost interrupt's "
                         "KeyboardInterrupt, with the note `kept_note` once the undo was released. A handler that "
                         "raises while the record is made ends it and raises. "
                         "Entering and leaving run with no Python frame between the block and them, so no signal "
                         "handler runs between the record and its end. Off the main thread signals are not touched. "
                         "One use per block.")
            .def("__init__",
                 "(self, *roots, spill_dir=None, before_restore=None, after_restore=None, kept_note=None) -> None",
                 &block_init,
                 "The roots and the steps around a restore; nothing is recorded yet. `kept_note`: the note an "
                 "exception raised after a release carries (the block's changes are kept).")
            .def("__enter__", "(self)", &block_enter, "Record the roots; the `ModelUndo`.")
            .def("__exit__", "(self, *exc_info) -> bool", &block_exit,
                 "End the undo: restore when the block raised or was interrupted, else release; then run the held "
             "handlers and raise what they raised, or the interrupt.")
            .finish();
    // Set again as C functions: a generated method's own frame would let a signal handler raise between the block
    // and the undo's end.
    block_class.attr("__enter__") = py::cpp_function(
        [](py::object self) { return block_enter(self); }, py::name("__enter__"), py::is_method(block_class),
        "Record the roots; the `ModelUndo`.");
    block_class.attr("__exit__") = py::cpp_function(
        [](py::object self, py::args exc_info) { return block_exit(self, exc_info); }, py::name("__exit__"),
        py::is_method(block_class),
        "End the undo: restore when the block raised or was interrupted, else release; then run the held handlers "
        "and raise what they raised, or the interrupt.");

    vk::def_function(
        m, "hooks", "(target) -> dict",
        [](py::object target) {
            py::object registry = registry_of(target);
            return registry ? py::dict(registry.attr("copy")()) : py::dict();
        },
        "The hook chains of an object, by attribute name.");
}
