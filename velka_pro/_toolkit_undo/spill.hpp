// Spilling: what an algorithm is about to replace is saved to the spill file (room taken first) and then held weakly,
// so a replaced layer's memory goes when the model lets it go; the records that held it refer to it by index. Touches
// the scope's records and the spill file.

namespace undo {

struct Spiller {
    Scope &scope;
    std::unordered_set<size_t> objects, tensors;

    void add_tensor(py::handle tensor) {
        auto found = scope.tensor_index.find(address(tensor));
        if (found == scope.tensor_index.end() || !record_is(scope, true, found->second, tensor)) return;
        tensors.insert(found->second);
        const TensorRecord &record = scope.tensors[found->second];
        if (record.grad != kNone) tensors.insert(record.grad);
    }

    void add_object(py::handle obj) {
        auto found = scope.object_index.find(address(obj));
        if (found == scope.object_index.end() || !record_is(scope, false, found->second, obj)) return;
        objects.insert(found->second);
    }

    void add(py::handle value) {
        if (is_tensor(value)) {
            add_tensor(value);
        } else if (py::isinstance(value, module_class())) {
            for (const py::object &module : vk::items(value.attr("modules")())) {
                add_object(module);
                py::object attrs = vk::instance_dict_or_null(module);
                if (!attrs) continue;
                for (const char *kind : {"_parameters", "_buffers"}) {
                    py::object table = vk::dict_get(attrs, kind);
                    if (table && PyDict_Check(table.ptr()))
                        for (auto item : py::reinterpret_borrow<py::dict>(table))
                            if (!item.second.is_none()) add_tensor(item.second);
                }
                for (auto item : py::reinterpret_borrow<py::dict>(attrs))
                    if (is_tensor(item.second)) add_tensor(item.second);
            }
        }
    }

    // Looked up by address first (every slot of the model passes here; few hold something spilled).
    Slot weaken(Slot slot) {
        if (slot.kind != Slot::plain || !slot.value) return slot;  // none: restored from its container record
        const std::uintptr_t key = address(slot.value);
        auto tensor = scope.tensor_index.find(key);
        if (tensor != scope.tensor_index.end() && tensors.count(tensor->second) &&
            record_is(scope, true, tensor->second, slot.value))
            return Slot{Slot::tensor, py::object(), tensor->second};
        auto object = scope.object_index.find(key);
        if (object != scope.object_index.end() && objects.count(object->second) &&
            record_is(scope, false, object->second, slot.value))
            return Slot{Slot::object, py::object(), object->second};
        return slot;
    }

    // Tensor subclasses that torch converts by swapping (quantized weights) refuse weak references. Asked once per
    // class: torch's own two are none.
    std::unordered_map<PyObject *, bool> swapped_classes;

    bool swapped_on_conversion(const py::object &tensor) {
        py::handle cls = py::type::handle_of(tensor);
        if (cls.is(tensor_class()) || cls.is(VK_IMPORT("torch.nn", "Parameter"))) return false;
        auto found = swapped_classes.find(cls.ptr());
        if (found != swapped_classes.end()) return found->second;
        const bool swapped =
            vk::truthy(VK_IMPORT("torch.utils._python_dispatch", "is_traceable_wrapper_subclass_type")(cls));
        swapped_classes[cls.ptr()] = swapped;
        return swapped;
    }

    void run() {
        // Values first: a storage is saved before anything that holds it lets go. When the spill file cannot take
        // them all, the records go on holding everything of this request, as without a spill.
        // In the model's order, the order an algorithm replaces them in: the writer keeps ahead of it.
        std::vector<size_t> storages;
        std::unordered_set<size_t> seen;
        long long needed = 0;
        for (size_t index : tensors) {
            const size_t storage = scope.tensors[index].storage;
            if (storage == kNone || !seen.insert(storage).second) continue;
            storages.push_back(storage);
        }
        std::sort(storages.begin(), storages.end());
        // Copies another undo of the nest saved since this one opened are taken over first: they need no room.
        for (size_t storage : storages)
            if (!scope.storages[storage].saved() && !busy_elsewhere(scope.storages[storage]))
                if (py::object object = deref(scope.storages[storage].weak)) share_saved(scope, storage, object, true);
        // Room for the alignment too: a large record may start up to two blocks further on; a pack starts and ends in
        // blocks of its own, and one is closed by the next large record or when the next small one does not fit.
        long long large = 0, packs = 0, small = 0;
        bool after_small = false;
        for (size_t storage : storages) {
            const long long n = scope.storages[storage].nbytes;
            if (scope.storages[storage].spill_offset >= 0) continue;
            needed += n;
            if (n >= kPackLimit) ++large;
            else small += n, packs += after_small ? 0 : 1;
            after_small = n < kPackLimit;
        }
        packs += small / (kPackBytes - kPackLimit);
        bool all_saved = needed == 0 || reserve_room(scope, needed, (large + packs) * 2 * kDirectAlign);
        if (all_saved)
            for (size_t storage : storages)
                all_saved = save_storage(scope, storage, true, needed, on_signals()) && all_saved;
        close_pack(*scope.spill);
        give_back_room(*scope.spill);
        if (!all_saved) return;
        for (size_t index : tensors) {
            TensorRecord &record = scope.tensors[index];
            if (!record.tensor || (record.storage != kNone && !scope.storages[record.storage].saved())) continue;
            if (swapped_on_conversion(record.tensor)) continue;  // held
            record.weak = weak_or_null(record.tensor);
            if (!record.weak) continue;
            record.tensor = py::object();
            record.data = py::object();
        }
        // Every record that holds a spilled object or tensor refers to it by index instead.
        for (ObjectRecord &record : scope.objects) {
            for (auto &pair : record.saved) pair.second = weaken(std::move(pair.second));
            for (ContainerRecord &container : record.containers)
                for (auto &item : container.items) item.second = weaken(std::move(item.second));
        }
        for (size_t index : objects) {
            ObjectRecord &record = scope.objects[index];
            if (!record.weak) continue;
            record.obj = py::object();
            record.attrs = py::object();
            for (ContainerRecord &container : record.containers) {
                for (auto &pair : record.saved)  // the attribute is restored from the container record
                    if (pair.first.equal(container.key)) pair.second = Slot{};
                // A container of plain values (torch's hook dicts) stays held: a rebuilt object gets the very dict a
                // caller's hook handle refers to. One that holds something spilled is held weakly.
                bool holds_spilled = false;
                for (auto &item : container.items) holds_spilled = holds_spilled || item.second.kind != Slot::plain;
                if (!holds_spilled) continue;
                container.weak = weak_or_null(container.container);
                container.container = py::object();
            }
        }
    }
};

// For each open undo of this thread (their end is this thread's).
void spill(py::tuple objects) {
    for_each_own_scope([&](Scope &scope) {
        Spiller spiller{scope, {}, {}, {}};
        for (py::handle value : objects) spiller.add(value);
        spiller.run();
    });
    after_undo_work();
}

}  // namespace undo
