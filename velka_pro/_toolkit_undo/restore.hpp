// The restore: objects, containers, storages' bytes and tensors put back from the records, what is gone made again
// (a spilled storage read back from the file), every step run whatever failed before it, each failure noted with what
// it was putting back and why, and storages that changed unseen named after. Touches the model and the records' rebuilt
// objects; reads the spill file.

namespace undo {

// Runs one clean-up step; an error (Python's or C++'s) is reported as unraisable and the other steps still run.
template <typename F>
void guarded(F &&step) {
    if (auto failed = vk::failure_of(step)) failed->discard_as_unraisable("ending a model undo");
}

// "TypeName: message" of an error.
std::string cause_of(const py::error_already_set &error) {
    std::string out = error.type() ? vk::text(error.type().attr("__name__")) : "error";
    std::string message;
    if (!vk::failure_of([&] { message = vk::text(py::str(error.value())); }) && !message.empty())
        out += ": " + message;  // a message that cannot be read: the type alone
    return out;
}

struct Restorer {
    Scope &scope;
    explicit Restorer(Scope &restored) : scope(restored) {}
    struct Failure {
        std::string what, why;
        bool tensor;
    };
    std::vector<Failure> failed;                // what could not be put back, and why
    std::unordered_set<size_t> failed_storages;  // storages whose step failed (named already)

    // Runs one restore step; an error of any kind is noted with what it was putting back (`what()`, asked only
    // then), and the restore goes on.
    template <typename N, typename F>
    bool attempt(N &&what, bool tensor, F &&step) {
        auto error = vk::failure_of(step);
        if (error) failed.push_back({what(), cause_of(*error), tensor});
        return !error;
    }

    std::string tensor_name(size_t index) { return "`" + scope.tensors[index].name + "`"; }

    // The tensors recorded on a storage, by name.
    std::string storage_name(size_t storage) {
        std::string out;
        for (size_t i : scope.storages[storage].tensors) out += (out.empty() ? "" : ", ") + tensor_name(i);
        return out.empty() ? "a recorded storage" : out;
    }

    std::string object_name(const ObjectRecord &record, const char *part) {
        std::string cls = "?";
        vk::failure_of([&] { cls = vk::text(record.cls.attr("__qualname__")); });
        return std::string(part) + " of a `" + cls + "`";
    }

    // A storage whose bytes did not all come back from the spill file is named once, with what it holds instead.
    void note_read(size_t index, const ReadBack &read, bool live) {
        if (read.ok() || !failed_storages.insert(index).second) return;
        failed.push_back({storage_name(index),
                          "RuntimeError: " + read.message(scope.storages[index]) +
                              (live ? " Those bytes keep the values they had." : " Those bytes are zeros."),
                          true});
    }

    ReadAhead ahead;  // small records rebuilt in the file's order

    py::object storage(size_t index) {
        StorageRecord &record = scope.storages[index];
        if (record.rebuilt) return record.rebuilt;
        py::object live = deref(record.weak);
        if (live) return live;
        // Gone (a spilled storage the model let go): a new one on the same device, filled from the saved bytes (on
        // the CPU read straight into it: a model of many small layers rebuilds thousands). It is made whatever the
        // file gives back, so what holds it is whole; bytes that do not come back are named.
        if (record.spill_offset >= 0 && !record.values && record.nbytes > 0 &&
            record.device.equal(VK_ONCE(VK_IMPORT("torch", "device")("cpu")))) {
            record.rebuilt = VK_IMPORT("torch", "UntypedStorage")(record.nbytes);
            note_read(index, read_spilled(scope, record, data_of(record.rebuilt), &ahead), false);
            return record.rebuilt;
        }
        py::dict kwargs;
        kwargs["dtype"] = VK_IMPORT("torch", "uint8");
        kwargs["device"] = record.device;
        py::object flat = vk::call(VK_IMPORT("torch", "empty"), py::make_tuple(record.nbytes), kwargs);
        record.rebuilt = flat.attr("untyped_storage")();
        if (record.saved()) note_read(index, read_saved_into(scope, record, flat, false), false);
        return record.rebuilt;
    }

    // Puts back the bytes of a saved storage that is still there (resized back first when its size changed).
    void put_back_bytes(size_t index) {
        StorageRecord &record = scope.storages[index];
        py::object live = deref(record.weak);
        if (!live || record.rebuilt) return;
        if (storage_nbytes(live) != record.nbytes) live.attr("resize_")(record.nbytes);
        if (!record.saved()) return;
        py::object target = storage_bytes(live);
        if (record.values && vk::truthy(VK_IMPORT("torch", "equal")(target, record.values))) return;  // unchanged
        note_read(index, read_saved_into(scope, record, target, true), true);
    }

    // An empty tensor of each dtype on the CPU, whose `new_empty` makes more (no keyword call per rebuilt view).
    std::unordered_map<PyObject *, py::object> cpu_empties;

    // A new empty tensor of the record's dtype on its storage's device.
    py::object empty_for(const TensorRecord &record) {
        const py::object &device = scope.storages[record.storage].device;
        const bool on_cpu = device.equal(VK_ONCE(VK_IMPORT("torch", "device")("cpu")));
        if (on_cpu) {
            auto found = cpu_empties.find(record.dtype.ptr());
            if (found != cpu_empties.end()) return found->second.attr(VK_STR("new_empty"))(0);
        }
        py::dict kwargs;
        kwargs["dtype"] = record.dtype;
        kwargs["device"] = device;
        py::object out = vk::call(VK_IMPORT("torch", "empty"), py::make_tuple(0), kwargs);
        if (on_cpu) cpu_empties[record.dtype.ptr()] = out.attr(VK_STR("new_empty"))(0);
        return out;
    }

    // The tensor of a record as a view of its (restored) storage.
    py::object view_of(const TensorRecord &record) {
        py::object base = storage(record.storage);
        return empty_for(record).attr(VK_STR("set_"))(base, record.offset, record.size, record.stride);
    }

    py::object tensor(size_t index) {
        TensorRecord &record = scope.tensors[index];
        if (record.rebuilt) return record.rebuilt;
        if (record.tensor) return record.tensor;
        if (py::object live = deref(record.weak)) return live;
        if (record.storage == kNone) return py::none();
        // Gone: made again from its storage, of its own class.
        py::object data = view_of(record);
        const py::object &parameter = VK_IMPORT("torch.nn", "Parameter");
        if (vk::truthy(VK_IMPORT("builtins", "issubclass")(record.cls, parameter)))
            record.rebuilt = record.cls(data, py::arg("requires_grad") = record.requires_grad);
        else if (record.cls.is(tensor_class()))
            record.rebuilt = data.attr("requires_grad_")(record.requires_grad);
        else
            record.rebuilt = tensor_class().attr("_make_subclass")(record.cls, data, record.requires_grad);
        // Whole before it enters the model: its gradient too (a failure is named by `restore_tensor`, which tries again).
        if (record.leaf && record.grad != kNone) vk::failure_of([&] { record.rebuilt.attr("grad") = tensor(record.grad); });
        return record.rebuilt;
    }

    std::vector<size_t> rebuilt_objects;  // made during this restore, to be filled
    std::vector<char> filled;             // per object: its restore has begun (each object is restored once)
    size_t fill_depth = 0;                // made-again objects being filled inside another's restore

    bool gone(const ObjectRecord &record) { return !record.obj && !record.rebuilt && !deref(record.weak); }
    bool gone(const TensorRecord &record) { return !record.tensor && !record.rebuilt && !deref(record.weak); }

    py::object object(size_t index) {
        ObjectRecord &record = scope.objects[index];
        if (record.rebuilt) return record.rebuilt;
        if (record.obj) return record.obj;
        if (py::object live = deref(record.weak)) return live;
        // Gone, and held by something restored: a new object of its class (hooks it had are not rebuilt).
        py::object cls = unrouted(record.cls);
        record.rebuilt = cls.attr("__new__")(cls);
        rebuilt_objects.push_back(index);
        return record.rebuilt;
    }

    // Makes again the gone objects that record `index` holds (they are filled before the record is restored).
    void make_held(size_t index) {
        const ObjectRecord &record = scope.objects[index];
        auto make = [&](const Slot &slot) {
            if (slot.kind == Slot::object && slot.index < scope.objects.size() && gone(scope.objects[slot.index]))
                object(slot.index);
        };
        for (const auto &pair : record.saved) make(pair.second);
        for (const ContainerRecord &container : record.containers)
            for (const auto &item : container.items) make(item.second);
    }

    std::string entry_name(const ObjectRecord &record, const ContainerRecord &container, const py::object &key) {
        const std::string where = "the `" + vk::repr_text(container.key) + "` container";
        return object_name(record, (key.is_none() ? "an entry of " + where : "the `" + vk::repr_text(key) + "` entry of " + where).c_str());
    }

    py::object resolve(const Slot &slot) {
        switch (slot.kind) {
            case Slot::tensor: return tensor(slot.index);
            case Slot::object: {
                py::object obj = object(slot.index);
                // Made again here (it went after the restore began): filled before what holds it gets it back. A
                // chain deeper than the bound is filled by the restore's last pass instead.
                if (scope.objects[slot.index].rebuilt && !filled[slot.index] && fill_depth < kFillDepth) {
                    ++fill_depth;
                    struct Leave { size_t &depth; ~Leave() { --depth; } } leave{fill_depth};
                    restore_object(slot.index);
                }
                return obj;
            }
            case Slot::plain: break;
        }
        return slot.value;
    }

    static constexpr size_t kFillDepth = 200;

    void restore_object(size_t index) {
        if (filled[index]) return;
        filled[index] = 1;
        ObjectRecord &record = scope.objects[index];
        attempt([&] { return object_name(record, "the attributes"); }, false, [&] { restore_object_state(index); });
    }

    void restore_object_state(size_t index) {
        ObjectRecord &record = scope.objects[index];
        py::object obj = object(index);
        const bool fresh = static_cast<bool>(record.rebuilt);
        py::handle current_class = py::type::handle_of(obj);
        // A routing class of the same class is the hook registry's.
        if (!fresh && !current_class.is(record.cls) && !unrouted(current_class).is(unrouted(record.cls)))
            attempt([&] { return object_name(record, "the class"); }, false, [&] {
                if (PyObject_GenericSetAttr(obj.ptr(), VK_STR("__class__").ptr(), record.cls.ptr()) < 0)
                    throw py::error_already_set();
            });
        py::dict attrs = record.attrs ? py::reinterpret_borrow<py::dict>(record.attrs) : vk::instance_dict(obj);
        for (ContainerRecord &container : record.containers)
            attempt([&] { return object_name(record, ("the `" + vk::repr_text(container.key) + "` container").c_str()); },
                    false, [&] {
                py::object target = container.container;
                if (!target) target = deref(container.weak);
                if (!target) {
                    py::object now = vk::dict_get(attrs, container.key);
                    if (now && address(now) == container.id && py::type::of(now).is(container.kind))
                        target = now;
                    else
                        target = container.kind();
                }
                // Resolved before the clear: the container may be all that holds a weakly recorded value (a
                // parameter only its module's dict holds would go, and be rebuilt as another object). An entry that
                // cannot be made again is named and left out; the others go back.
                std::vector<py::object> values;
                values.reserve(container.items.size());
                for (auto &item : container.items) {
                    py::object value;
                    attempt([&] { return entry_name(record, container, item.first); }, item.second.kind == Slot::tensor,
                            [&] { value = resolve(item.second); });
                    values.push_back(value);
                }
                target.attr("clear")();
                for (size_t i = 0; i < values.size(); ++i) {
                    if (!values[i]) continue;
                    if (PyList_CheckExact(target.ptr()))
                        target.attr("append")(values[i]);
                    else if (PyAnySet_CheckExact(target.ptr()))
                        target.attr("add")(values[i]);
                    else
                        target[container.items[i].first] = values[i];
                }
                container.container = target;  // the slot of this attribute is this container
            });
        {
            py::dict keep;
            for (auto &pair : record.saved) {
                if (fresh && hook_managed(pair.first, pair.second.kind == Slot::plain ? pair.second.value : py::object()))
                    continue;
                py::object value;
                bool is_container = false;
                for (ContainerRecord &container : record.containers)
                    if (container.key.equal(pair.first) && container.container) {
                        value = container.container;
                        is_container = true;
                        break;
                    }
                // An attribute that cannot be made again is named; the others go back.
                if (!is_container)
                    attempt([&] { return object_name(record, ("the `" + vk::repr_text(pair.first) + "` attribute").c_str()); },
                            pair.second.kind == Slot::tensor, [&] { value = resolve(pair.second); });
                if (!value) {  // its own step, or its container's, failed (named): the attribute stays as it is
                    if (py::object now = vk::dict_get(attrs, pair.first)) keep[pair.first] = now;
                    continue;
                }
                keep[pair.first] = value;
            }
            for (const py::object &key : vk::items(attrs.attr("keys")())) {
                if (vk::contains(keep, key)) continue;
                if (!hook_managed(key, vk::dict_get(attrs, key))) attrs.attr("pop")(key, py::none());
            }
            for (auto item : keep) {
                py::object current = vk::dict_get(attrs, item.first);
                if (current && current.is(item.second)) continue;
                if (!fresh && (hook_managed(item.first, item.second) || hook_managed(item.first, current))) continue;
                attrs[item.first] = item.second;
            }
        }
    }

    // Before the restore: whether a tensor that was not saved moved (its version counter, or its storage's size).
    std::vector<char> moved;

    void check_unsaved(size_t index) {
        TensorRecord &record = scope.tensors[index];
        if (record.storage == kNone) return;
        StorageRecord &storage = scope.storages[record.storage];
        if (storage.saved()) return;
        py::object live = deref(storage.weak);
        if (!live) return;
        bool changed = storage_nbytes(live) != storage.nbytes;
        py::object t = live_tensor(record);
        if (!changed && t && record.version >= 0) {
            py::object current = storage_of(t);
            changed = current && current.is(live) && version_of(t) != record.version;
        }
        moved[index] = changed || record.moved != TensorRecord::unmoved;
    }

    // Why the values of a storage differ from what was recorded, from what is known of its tensors.
    std::string unseen_cause(size_t storage) {
        bool counted = false, untracked = false, copied = false;
        for (size_t i : scope.storages[storage].tensors) {
            counted = counted || moved[i];
            untracked = untracked || scope.tensors[i].moved == TensorRecord::untracked;
            copied = copied || scope.tensors[i].moved == TensorRecord::copied;
        }
        const char *kept = scope.storages[storage].saved() ? "its copy was taken after that write"
                                                           : "no copy was taken; the values are the changed ones";
        if (untracked)
            return std::string("written in place inside an `Untracked` block that was not given it: ") + kept;
        if (copied)
            return "written from another thread before its copy was complete (the undo sees this thread's writes "
                   "only): the copy may hold that write, and so may the values put back";
        if (counted)
            return std::string("written from another thread (the undo sees this thread's writes only): ") + kept;
        if (scope.storages[storage].shared)
            return std::string("changed in shared memory, by another process or where torch counts no write: ") + kept;
        return std::string("changed where torch counts no write (through `.data` inside an `Untracked` block, or "
                           "through a numpy array or DLPack capsule taken before the undo): ") + kept;
    }

    // After the restore: every storage whose copy may hold a write the undo did not see, and every one that still
    // differs from its checksum (or, without one, that moved), is named.
    void verify(size_t index) {
        if (failed_storages.count(index)) return;
        StorageRecord &record = scope.storages[index];
        py::object live = record.rebuilt ? record.rebuilt : deref(record.weak);
        if (!live) return;
        for (size_t i : record.tensors)
            if (scope.tensors[i].moved == TensorRecord::copied) {
                failed.push_back({storage_name(index), unseen_cause(index), true});
                return;
            }
        if (record.has_checksum) {
            // A checksum taken before an Untracked block holds what a write before the block left there.
            bool before_block = false;
            for (size_t i : record.tensors)
                before_block = before_block || scope.tensors[i].moved == TensorRecord::elsewhere;
            std::uint64_t now = 0;
            if ((record.shared || !before_block) && (!storage_checksum(live, now) || now == record.checksum)) return;
        } else {
            bool any = false;
            for (size_t i : record.tensors) any = any || moved[i];
            if (!any || record.saved()) return;
        }
        failed.push_back({storage_name(index), unseen_cause(index), true});
    }

    void restore_tensor(size_t index) {
        TensorRecord &record = scope.tensors[index];
        attempt([&] { return tensor_name(index); }, true, [&] {
            py::object t = tensor(index);
            if (t.is_none()) return;
            const bool fresh = record.rebuilt.is(t);
            if (!fresh) {
                if (record.data) {
                    t.attr("data") = record.data;
                } else if (record.storage != kNone) {
                    py::object view = view_of(record);
                    t.attr("data") = view;
                }
            }
            if (vk::truthy(t.attr("requires_grad")) != record.requires_grad) t.attr("requires_grad_")(record.requires_grad);
            if (record.leaf) {
                py::object grad = record.grad == kNone ? py::object(py::none()) : tensor(record.grad);
                if (!py::object(t.attr("grad")).is(grad)) t.attr("grad") = grad;
            }
        });
    }

    // Every step runs whatever failed before it; a failure is named with its cause.
    void run() {
        moved.assign(scope.tensors.size(), 0);
        filled.assign(scope.objects.size(), 0);
        for (size_t i = 0; i < scope.tensors.size(); ++i)
            attempt([&] { return tensor_name(i); }, true, [&] { check_unsaved(i); });
        // What is gone and nothing restored holds stays gone; what a restored object holds is made again, and filled
        // before anything puts it back in the model: another thread walking the model meets no half-made object. What
        // goes while the restore runs (its last holder elsewhere let go) is filled as it is made again.
        std::vector<char> skip(scope.objects.size(), 0);
        for (size_t i = 0; i < scope.objects.size(); ++i)
            attempt([&] { return object_name(scope.objects[i], "the attributes"); }, false,
                    [&] { skip[i] = gone(scope.objects[i]); });
        for (size_t i = 0; i < scope.objects.size(); ++i)
            if (!skip[i])
                attempt([&] { return object_name(scope.objects[i], "the attributes"); }, false,
                        [&] { make_held(i); });
        size_t next = 0;
        for (; next < rebuilt_objects.size(); ++next) restore_object(rebuilt_objects[next]);
        for (size_t i = 0; i < scope.objects.size(); ++i)
            if (!skip[i]) restore_object(i);
        for (; next < rebuilt_objects.size(); ++next) restore_object(rebuilt_objects[next]);
        for (size_t i = 0; i < scope.storages.size(); ++i)
            if (!attempt([&] { return storage_name(i); }, true, [&] { put_back_bytes(i); })) failed_storages.insert(i);
        for (size_t i = 0; i < scope.tensors.size(); ++i) {
            bool present = false;
            attempt([&] { return tensor_name(i); }, true, [&] { present = !gone(scope.tensors[i]); });
            if (present) restore_tensor(i);
        }
        for (size_t i = 0; i < scope.storages.size(); ++i)
            attempt([&] { return storage_name(i); }, true, [&] { verify(i); });
    }
};

}  // namespace undo
