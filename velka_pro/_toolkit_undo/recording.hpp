// Recording when an undo opens: the roots' objects (class, instance attributes, plain containers), every tensor
// reachable from them and the storages under those tensors, with buffers copied at once and checksums of storages in
// shared memory. Runs before the undo is registered (no other thread sees its records, nor waits for it, while code
// of the model's classes runs here). Touches only the scope's records (a buffer's copy goes through `save_storage`).

namespace undo {

// A plain container whose contents a restore puts back: dict, OrderedDict, list, set (exact types).
bool plain_container(py::handle value) {
    return PyDict_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr()) || PyAnySet_CheckExact(value.ptr()) ||
           py::type::of(value).is(VK_IMPORT("collections", "OrderedDict"));
}

// Objects whose state is no model state: classes, functions, methods, modules, hook heads.
bool stateless(py::handle value) {
    return PyType_Check(value.ptr()) || PyFunction_Check(value.ptr()) || PyMethod_Check(value.ptr()) ||
           PyCFunction_Check(value.ptr()) || PyModule_Check(value.ptr()) || is_head(value);
}

// Instance attributes the hook registry owns.
bool hook_managed(py::handle key, py::handle value) {
    if (PyUnicode_Check(key.ptr()) && py::str(key).equal(py::str(kRegistry))) return true;
    return value && is_head(value);
}

// The checksum of a storage's bytes, read in place; false when it has none (not on the CPU, no data, or invalid).
bool storage_checksum(const py::object &storage, std::uint64_t &out) {
    if (!vk::is_text(py::str(storage.attr("device").attr("type")), "cpu")) return false;
    long long n = 0;
    std::uintptr_t pointer = 0;
    if (vk::failure_of([&] {
            n = storage_nbytes(storage);
            pointer = static_cast<std::uintptr_t>(py::cast<unsigned long long>(storage.attr("data_ptr")()));
        }))
        return false;  // a storage torch no longer backs (its memory let go): nothing to read
    if (n > 0 && pointer == 0) return false;
    out = checksum_bytes(reinterpret_cast<const unsigned char *>(pointer), static_cast<size_t>(n));
    return true;
}

size_t record_storage(Scope &scope, const py::object &storage) {
    const std::uintptr_t key = address(storage);
    auto found = scope.by_storage.find(key);
    if (found != scope.by_storage.end())
        for (size_t index : found->second)
            if (deref(scope.storages[index].weak).is(storage)) return index;
    StorageRecord record;
    record.weak = weakref_ref()(storage);
    record.device = storage.attr("device");
    record.nbytes = storage_nbytes(storage);
    // Another process's writes into shared memory move nothing here: only a checksum taken now can tell them
    // (CPU storages; torch calls every CUDA storage shared).
    bool shared = false;
    vk::failure_of([&] { shared = vk::truthy(storage.attr("is_shared")()); });
    if (shared && storage_checksum(storage, record.checksum)) record.shared = record.has_checksum = true;
    scope.by_storage[key].push_back(scope.storages.size());
    scope.storages.push_back(std::move(record));
    return scope.storages.size() - 1;
}

bool save_storage(Scope &scope, size_t index, bool to_file, long long needed, const GiveUp &give_up);

size_t record_tensor(Scope &scope, py::handle tensor, const std::string &name, bool copy_now = false) {
    if (!is_tensor(tensor) || covered(scope, tensor)) return kNone;
    TensorRecord record;
    record.tensor = py::reinterpret_borrow<py::object>(tensor);
    record.name = name;  // no weak reference yet: torch refuses to swap a tensor that has one
    record.cls = py::reinterpret_borrow<py::object>(py::type::handle_of(tensor));
    record.data = tensor.attr("data");
    record.requires_grad = vk::truthy(tensor.attr("requires_grad"));
    record.leaf = vk::truthy(tensor.attr("is_leaf"));
    record.version = version_of(tensor);
    if (py::object storage = storage_of(record.data)) {
        record.storage = record_storage(scope, storage);
        record.dtype = record.data.attr("dtype");
        record.size = record.data.attr("size")();
        record.stride = record.data.attr("stride")();
        record.offset = vk::arg_index(record.data.attr("storage_offset")(), "storage_offset");
    }
    const size_t index = scope.tensors.size();
    if (record.storage != kNone) scope.storages[record.storage].tensors.push_back(index);
    scope.tensor_index[address(tensor)] = index;
    scope.tensors.push_back(std::move(record));
    if (copy_now && scope.tensors[index].storage != kNone) save_storage(scope, scope.tensors[index].storage, false, 0, {});
    if (scope.tensors[index].leaf) {
        py::object grad = tensor.attr("grad");
        if (!grad.is_none()) scope.tensors[index].grad = record_tensor(scope, grad, name + ".grad");
    }
    return index;
}

// Tensors held in a plain container (and the containers inside it), up to a small depth.
void record_contained(Scope &scope, py::handle value, const std::string &name, int depth) {
    if (depth > 3) return;
    if (is_tensor(value)) {
        record_tensor(scope, value, name);
        return;
    }
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            record_contained(scope, item.second, name + "[" + vk::repr_text(item.first) + "]", depth + 1);
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        size_t i = 0;
        for (py::handle item : value) record_contained(scope, item, name + "[" + std::to_string(i++) + "]", depth + 1);
    }
}

Slot strong_slot(py::handle value) { return Slot{Slot::plain, py::reinterpret_borrow<py::object>(value), kNone}; }

size_t record_object(Scope &scope, py::handle obj) {
    if (covered(scope, obj)) return kNone;
    py::object attrs = vk::instance_dict_or_null(obj);
    if (!attrs) return kNone;
    ObjectRecord record;
    record.obj = py::reinterpret_borrow<py::object>(obj);
    record.weak = weak_or_null(obj);
    record.cls = py::reinterpret_borrow<py::object>(py::type::handle_of(obj));
    record.attrs = attrs;
    for (auto item : py::dict(attrs.attr("copy")())) {
        record.saved.emplace_back(py::reinterpret_borrow<py::object>(item.first), strong_slot(item.second));
        if (hook_managed(item.first, item.second) || !plain_container(item.second)) continue;
        ContainerRecord container;
        container.key = py::reinterpret_borrow<py::object>(item.first);
        container.container = py::reinterpret_borrow<py::object>(item.second);
        container.kind = py::reinterpret_borrow<py::object>(py::type::handle_of(item.second));
        container.id = address(item.second);
        if (PyList_CheckExact(item.second.ptr()) || PyAnySet_CheckExact(item.second.ptr())) {
            for (py::handle value : vk::to_list(item.second)) container.items.emplace_back(py::none(), strong_slot(value));
        } else {
            for (auto pair : py::dict(item.second.attr("copy")()))
                container.items.emplace_back(py::reinterpret_borrow<py::object>(pair.first), strong_slot(pair.second));
        }
        record.containers.push_back(std::move(container));
    }
    scope.object_index[address(obj)] = scope.objects.size();
    scope.objects.push_back(std::move(record));
    return scope.objects.size() - 1;
}

// A module's own state: the object, its parameters and buffers (buffers copied now), the tensors among its
// attributes and in its containers, and the configurations it carries.
void record_module(Scope &scope, py::handle module, const std::string &path) {
    if (covered(scope, module)) return;
    record_object(scope, module);
    py::object found = vk::instance_dict_or_null(module);
    if (!found) return;
    py::dict attrs = py::reinterpret_borrow<py::dict>(found);
    const std::string prefix = path.empty() ? "" : path + ".";
    for (const char *kind : {"_parameters", "_buffers"}) {
        py::object table = vk::dict_get(attrs, kind);
        if (!table || !PyDict_Check(table.ptr())) continue;
        for (auto item : py::dict(table.attr("copy")()))
            if (!item.second.is_none())
                record_tensor(scope, item.second, prefix + vk::text(item.first), kind[1] == 'b');
    }
    for (auto item : py::dict(attrs.attr("copy")())) {
        if (!PyUnicode_Check(item.first.ptr()) || hook_managed(item.first, item.second)) continue;
        const std::string key = vk::text(item.first);
        if (key == "_parameters" || key == "_buffers" || key == "_modules") continue;
        if (is_tensor(item.second) || PyDict_Check(item.second.ptr()) || PyList_Check(item.second.ptr()) ||
            PyTuple_Check(item.second.ptr())) {
            record_contained(scope, item.second, prefix + key, 0);
        } else if (!stateless(item.second) && !py::isinstance(item.second, module_class())) {
            // A plain object held by the module: the tensors among its own attributes (written in place too).
            if (py::object held = vk::instance_dict_or_null(item.second))
                for (auto attr : py::dict(held.attr("copy")()))
                    if (PyUnicode_Check(attr.first.ptr()) && !hook_managed(attr.first, attr.second))
                        record_contained(scope, attr.second, prefix + key + "." + vk::text(attr.first), 1);
        }
    }
    // Configurations the model carries (a language model's `config`, `generation_config`).
    for (const char *name : {"config", "generation_config"}) {
        py::object value = vk::dict_get(attrs, name);
        if (value && !stateless(value) && !py::isinstance(value, module_class()) && !is_tensor(value))
            record_object(scope, value);
    }
}

void record_module_tree(Scope &scope, py::handle root, const std::string &path) {
    for (const py::object &pair : vk::items(root.attr("named_modules")())) {
        auto [name, module] = vk::unpack<2>(pair);
        const std::string sub = vk::text(name);
        record_module(scope, module, path.empty() ? sub : (sub.empty() ? path : path + "." + sub));
    }
}

// A root: a torch module with all its modules, or an object (a pipeline) with its module components and its other
// components (scheduler, tokenizers); helpers (`*_helper`) are left to their own `enable` / `disable`.
void record_root(Scope &scope, py::handle root) {
    if (py::isinstance(root, module_class())) {
        record_module_tree(scope, root, "");
        return;
    }
    record_object(scope, root);
    py::object found = vk::instance_dict_or_null(root);
    if (!found) return;
    for (auto item : py::dict(py::reinterpret_borrow<py::dict>(found).attr("copy")())) {
        std::string name = "?";
        if (PyUnicode_Check(item.first.ptr())) {
            name = py::cast<std::string>(item.first);
            if (name.rfind("__vk", 0) == 0 ||
                (name.size() >= 7 && name.compare(name.size() - 7, 7, "_helper") == 0))
                continue;
        }
        py::handle value = item.second;
        if (py::isinstance(value, module_class())) {
            record_module_tree(scope, value, name);
        } else if (is_tensor(value)) {
            record_tensor(scope, value, name);
        } else if (!value.is_none() && !stateless(value)) {
            record_object(scope, value);
            // A component's tensors (a scheduler's timesteps and sigmas) are written in place too.
            if (py::object attrs = vk::instance_dict_or_null(value))
                for (auto attr : py::dict(attrs.attr("copy")()))
                    if (is_tensor(attr.second)) record_tensor(scope, attr.second, name + "." + vk::text(attr.first));
        }
    }
}

}  // namespace undo
