// Model undo of velka_pro._toolkit (included by _toolkit.cpp after the hook registry's predicates it uses).
//
// A `ModelUndo` records, when it is made, the objects of its roots: each object's class, its instance attributes
// and the contents of the plain dicts, lists and sets among them (a module's children, parameters, buffers, torch
// hooks), and every tensor reachable from them (parameters, buffers, gradients, tensor attributes, tensors held in
// those containers): its `data` (storage, shape, strides, dtype), version counter, `requires_grad` and `grad`, and
// its storage's size. It copies buffers then (they are small and some kernels write them without saying so) and
// nothing else, and takes the checksum of recorded CPU storages in shared memory (other processes write them).
//
// While it is open:
// - a dispatch mode on the thread that opened it sees every operation that writes into a tensor; the first write
//   into a recorded storage saves that storage's bytes first (in memory when small, else appended to an unnamed
//   spill file, which the kernel frees with the process; in memory, with one warning, when it cannot be written);
// - exports that let other code write behind torch's back (`Tensor.numpy`, `__dlpack__`, `to_dlpack`) and
//   `UntypedStorage.resize_` save the storage first, on every thread;
// - `spill(*objects)` saves what an algorithm is about to replace to the spill file and holds it weakly, so a
//   replaced layer's memory goes when the model lets it go (a writer thread writes it while the algorithm runs, and
//   holds it until it is written; the algorithm waits rather than run far ahead of it; small records share blocks);
//   a restore rebuilds what is gone from the file, each block checked against the checksum taken when it was
//   written;
// - `Untracked(*tensors)` saves the given tensors, takes a checksum of the other recorded storages that have no copy,
//   and runs a block (a training loop) without the dispatch mode;
// - `keep_path(path)` keeps a file or folder as it is, to be put back by a restore.
// `restore()` runs every step whatever failed before it. A tensor whose version counter moved (or whose storage
// changed size), or whose storage no longer matches its checksum, while no copy of it was taken (a write from
// another thread or process, or one the mode cannot see) cannot be put back: everything else is, then a RuntimeError names each
// item not put back with its cause. `release()` drops what it kept. An undo made while another one of the same
// thread is open records everything itself and restores to its own start; it shares the enclosing one's spill file
// and the copies saved after it opened (one write serves both). An object recorded by an open undo of another thread
// is refused (one treatment of a model at a time). An undo acts only in the process that made it: in a forked child,
// the inherited copy saves nothing, and ending it there restores, writes and deletes nothing; the child closes its
// copy of the spill file as it is forked.

#include "_toolkit_checksum.hpp"

namespace undo {

constexpr long long kMemoryCopyLimit = 1LL << 20;  // larger storages are saved to the spill file
constexpr long long kSpillBlock = 4LL << 20;       // the spill file's unit of checksum and write
constexpr long long kDirectAlign = 4096;           // what O_DIRECT needs of addresses, lengths and offsets
constexpr long long kPackLimit = 64LL << 10;       // smaller spilled records lie back to back, written in packs
constexpr long long kPackBytes = 1LL << 20;        // the most a pack holds
constexpr long long kPaceBytes = 2LL << 20;        // how far the smash's thread may run ahead of the spill writer
constexpr size_t kNone = static_cast<size_t>(-1);

unsigned long current_thread() { return PyThread_get_thread_ident(); }

// A value held by a record: as it was (strong), or a reference to a recorded tensor or object (weak records).
struct Slot {
    enum Kind : unsigned char { plain, tensor, object } kind = plain;
    py::object value;  // plain, or the tensor / object while held strongly
    size_t index = kNone;
};

struct ContainerRecord {
    py::object key;        // the attribute holding it
    py::object container;  // null once the record is weak and the container holds something spilled
    py::object weak;       // then a weakref to it, where its type takes one (an OrderedDict does)
    py::object kind;       // its type
    std::uintptr_t id = 0;
    std::vector<std::pair<py::object, Slot>> items;  // dict: (key, value); list / set: (None, value)
};

struct ObjectRecord {
    py::object obj, weak, cls;
    py::object attrs;  // the live instance dict; null once weak
    std::vector<std::pair<py::object, Slot>> saved;
    std::vector<ContainerRecord> containers;
    py::object rebuilt;  // made during a restore when the object was gone
};

struct StorageRecord {
    py::object weak;   // weakref to the storage object
    py::object device;
    long long nbytes = 0;
    py::object values;            // the original bytes (uint8), in memory
    long long spill_offset = -1;  // or in the spill file
    py::object rebuilt;           // a new storage made during a restore when the original was gone
    std::uint64_t checksum = 0;   // of its bytes when recorded (in shared memory), else before the first Untracked
    bool has_checksum = false;    // block (CPU storages not saved then)
    bool shared = false;          // in shared memory: other processes may write it
    unsigned long long saved_at = 0;  // on the save clock
    long long first_block = 0;              // in the spill file: the bytes of its first block (then kSpillBlock each)
    std::vector<std::uint64_t> block_sums;  // and the checksum of each block, checked when it is read back
    bool pending = false;                   // handed to the spill writer and not yet taken back from it
    long long queue_end = 0;                // then the writer's queue up to its write, in bytes (0: in the open pack)
    bool saved() const { return values || spill_offset >= 0; }
};

struct TensorRecord {
    py::object tensor, weak;  // strong ref (null once weak), weakref
    std::string name;
    py::object data;  // `tensor.data` at the start (holds the storage); null once weak
    size_t storage = kNone;
    py::object cls, dtype, size, stride;
    long long offset = 0;
    long long version = -1;  // -1: no version counter (inference tensors)
    bool requires_grad = false, leaf = true;
    size_t grad = kNone;  // the recorded gradient, if one was there
    py::object rebuilt;
    enum Moved : unsigned char { unmoved, elsewhere, untracked } moved = unmoved;  // where its counter moved unseen
};

struct PathRecord {
    py::object path;    // str
    py::object backup;  // the kept copy, or None when nothing was there
    py::object created; // the first folder on the way that did not exist, or None
};

struct Scope;
struct SpillWriter;

// One record's bytes for the spill writer. Its undo and record are named so the writer's result finds its way back;
// an undo that closes drops its claim (the result then goes nowhere).
struct SpillPart {
    Scope *scope = nullptr;  // the undo that queued it; null once that undo closed
    size_t record = kNone;   // its storage record there
    py::object owner;        // holds the bytes until they are written; touched with the GIL only
    const char *data = nullptr;
    long long n = 0, offset = 0, first = 0;
    std::vector<std::uint64_t> sums;
};

// A write of the spill writer: one record, or a pack of small ones lying back to back in the file (written at once).
struct SpillJob {
    std::vector<SpillPart> parts;
    bool packed = false;
    long long end = 0;     // the writer's queue in bytes, up to and including this job
    long long needed = 0;  // the bytes of the request it belongs to, for the warning
    int error = 0;
    bool done = false;
    long long bytes() const { return parts.empty() ? 0 : parts.back().offset + parts.back().n - parts.front().offset; }
    bool claimed() const {
        for (const SpillPart &part : parts)
            if (part.scope) return true;
        return false;
    }
};

// The spill file of an undo, shared by the undos opened inside it on its thread (so a storage they all save is
// written once), with the thread that writes what `spill` saves.
struct SpillFile {
    py::object dir;      // where the spill folder goes (None: the temporary directory)
    std::string folder;  // where the file was (or was to be) made
    int fd = -1;         // unnamed, so it goes with the process however it ends; -1 in a forked child (closed there)
    bool broken = false; // it could not be made or written: values stay in memory from then on
    long long size = 0;  // bytes written to it (every record's bytes lie below)
    long long reserved = 0;  // the end of the room taken with `fallocate` (given back beyond `size` once placed)
    std::atomic<bool> direct{false};  // written with O_DIRECT (no copy in the page cache)
    SpillWriter *writer = nullptr;    // the thread writing what `spill` saves, once it runs
    std::unique_ptr<SpillJob> pack;   // small records being placed back to back, not yet handed to the writer
    pid_t process = ::getpid();       // a forked child's copy leaves the writer alone (it has no such thread)
    ~SpillFile();  // stops the writer, which closes the file (the kernel frees it)
};

struct Scope {
    std::vector<ObjectRecord> objects;
    std::vector<TensorRecord> tensors;
    std::vector<StorageRecord> storages;
    std::unordered_map<std::uintptr_t, std::vector<size_t>> by_storage;  // storage address -> storage records
    std::unordered_map<std::uintptr_t, size_t> object_index, tensor_index;
    std::vector<PathRecord> paths;
    std::shared_ptr<SpillFile> spill;
    long long copied = 0;   // bytes saved in memory
    long long spilled = 0;  // bytes saved to the spill file
    long long queued_to = 0;  // the spill writer's queue in bytes, up to the last write it handed over
    unsigned long thread = 0;
    pid_t process = 0;  // the process that made it: a forked child's copy does nothing
    unsigned long long opened_at = 0;  // on the save clock
    bool open = false;
    std::string root_name;
    ~Scope();
};

// Orders openings and saves: a saved copy taken after an undo opened holds that undo's values too.
unsigned long long g_save_clock = 0;

// Whether the scope belongs to this process (not a forked child's inherited copy).
bool here(const Scope &scope) { return scope.process == ::getpid(); }

std::vector<Scope *> &open_scopes() {
    static auto *scopes = new std::vector<Scope *>();  // process lifetime
    return *scopes;
}

const py::object &tensor_class() { return VK_IMPORT("torch", "Tensor"); }
const py::object &module_class() { return VK_IMPORT("torch.nn", "Module"); }
bool is_tensor(py::handle value) { return py::isinstance(value, tensor_class()); }
const py::object &weakref_ref() { return VK_IMPORT("weakref", "ref"); }

py::object weak_or_null(py::handle obj) {
    try {
        return weakref_ref()(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
}

// The object a weakref points at, or null when it is gone.
py::object deref(const py::object &weak) {
    if (!weak) return py::object();
    py::object value = weak();
    return value.is_none() ? py::object() : value;
}

// The storage object of a tensor, or null for a tensor without one (sparse, nested).
py::object storage_of(py::handle tensor) {
    try {
        return tensor.attr("untyped_storage")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_TypeError))
            throw;
        return py::object();
    }
}

std::uintptr_t address(py::handle obj) { return reinterpret_cast<std::uintptr_t>(obj.ptr()); }

long long version_of(py::handle tensor) {
    try {
        return vk::arg_index(tensor.attr("_version"), "_version");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return -1;  // inference tensors keep no version counter
    }
}

long long storage_nbytes(py::handle storage) { return vk::arg_index(storage.attr("nbytes")(), "nbytes"); }

// What the watch replaces, taken before it first does: name -> the original callable.
const py::dict &originals() {
    static auto *table = [] {
        auto *out = new py::dict();  // process lifetime
        const py::object &torch = VK_MODULE("torch");
        (*out)["numpy"] = torch.attr("_C").attr("TensorBase").attr("numpy");
        (*out)["__dlpack__"] = torch.attr("Tensor").attr("__dict__")["__dlpack__"];
        (*out)["resize_"] = torch.attr("_C").attr("StorageBase").attr("resize_");
        (*out)["to_dlpack"] = torch.attr("_C").attr("_to_dlpack");
        return out;
    }();
    return *table;
}

py::object original(const char *name) { return originals()[name]; }


// ---------------------------------------------------------------------------------------------------------------
// Which open scope covers an object

bool record_is(const Scope &scope, bool tensor, size_t index, py::handle obj) {
    if (tensor) {
        const TensorRecord &r = scope.tensors[index];
        return r.tensor ? r.tensor.is(obj) : deref(r.weak).is(obj);
    }
    const ObjectRecord &r = scope.objects[index];
    return r.obj ? r.obj.is(obj) : deref(r.weak).is(obj);
}

bool records(Scope &scope, py::handle obj) {
    for (bool tensor : {false, true}) {
        auto &map = tensor ? scope.tensor_index : scope.object_index;
        auto found = map.find(address(obj));
        if (found != map.end() && record_is(scope, tensor, found->second, obj)) return true;
    }
    return false;
}

[[noreturn]] void refuse_second_treatment(const Scope &scope) {
    throw std::runtime_error(
        "The model (" + scope.root_name +
        ") is being treated by another smash right now, in another thread; smash a model once at a time (wait for "
        "the other smash to end, or smash a copy).");
}

// True when the scope records the object already; an object an open undo of another thread records is refused.
// Undos of this thread record for themselves, each to its own start (they share saved bytes where they can).
bool covered(Scope &scope, py::handle obj) {
    for (Scope *other : open_scopes())
        if (other != &scope && here(*other) && other->thread != scope.thread && records(*other, obj))
            refuse_second_treatment(scope);
    return records(scope, obj);
}

// ---------------------------------------------------------------------------------------------------------------
// Recording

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

bool save_storage(Scope &scope, size_t index, bool to_file, long long needed = 0);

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
    scope.tensor_index[address(tensor)] = index;
    scope.tensors.push_back(std::move(record));
    if (copy_now && scope.tensors[index].storage != kNone) save_storage(scope, scope.tensors[index].storage, false);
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

// ---------------------------------------------------------------------------------------------------------------
// Saving values: in memory, or in the spill file

// The bytes of a storage as a uint8 tensor on its device (no copy).
py::object storage_bytes(const py::object &storage) {
    const py::object &uint8 = VK_IMPORT("torch", "uint8");
    py::dict kwargs;
    kwargs["dtype"] = uint8;
    kwargs["device"] = storage.attr("device");
    py::object flat = vk::call(VK_IMPORT("torch", "empty"), py::make_tuple(0), kwargs);
    const long long n = storage_nbytes(storage);
    return flat.attr("set_")(storage, 0, py::make_tuple(n), py::make_tuple(1));
}

// The spill file cannot be made or written: no further attempt, and one warning naming the folder and the bytes.
void spill_failed(Scope &scope, long long needed, const std::string &reason) {
    if (scope.spill->broken) return;
    scope.spill->broken = true;
    char size[64];
    std::snprintf(size, sizeof size, "%lld bytes (%.1f MB)", needed, static_cast<double>(needed) / (1 << 20));
    const std::string message =
        "The model undo could not write its spill file in " + scope.spill->folder + " (" + reason + "); it needed " +
        size + " there. The values it keeps for a failed smash stay in memory until the smash ends; free space "
        "under the cache directory (`cache_dir`) to keep them out of memory.";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}

// An unnamed file in `folder` (O_TMPFILE; where the file system has none, a named one removed at once): nothing of
// it is left on disk when the process ends, however it ends. -1 with errno set when it cannot be made.
int open_unnamed(const std::string &folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/.velka-undo-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// Every spill file descriptor open in this process, by where it is kept (a spill file's `fd`, or its writer's
// `close_fd` while the writer closes the file). The child of a fork closes its copies at once and marks them closed
// (`pthread_atfork`): its undos never use them, and a fork Pool's worker that lives on after the smash would keep
// the parent's deleted file on disk as long as it lives. The lock is never held while waiting for anything else (a
// fork waits for it).
struct SpillDescriptors {
    std::mutex mutex;
    std::vector<int *> slots;
};

SpillDescriptors &spill_descriptors() {
    static auto *descriptors = new SpillDescriptors();  // process lifetime
    return *descriptors;
}

// In the child of a fork, before anything else runs there (the forking thread took the lock).
void close_inherited_spills() {
    SpillDescriptors &descriptors = spill_descriptors();
    for (int *slot : descriptors.slots) {
        if (*slot >= 0) ::close(*slot);
        *slot = -1;
    }
    descriptors.slots.clear();
    descriptors.mutex.unlock();
}

void watch_forks() {
    static const bool installed = ::pthread_atfork([] { spill_descriptors().mutex.lock(); },
                                                   [] { spill_descriptors().mutex.unlock(); },
                                                   close_inherited_spills) == 0;
    (void)installed;  // without it, a child closes its copy when its copy of the undo ends
}

// Closes a registered descriptor (a closed one: nothing) and marks it closed.
void close_descriptor(int *slot) {
    SpillDescriptors &descriptors = spill_descriptors();
    std::lock_guard<std::mutex> lock(descriptors.mutex);
    if (*slot >= 0) ::close(*slot);
    *slot = -1;
    descriptors.slots.erase(std::remove(descriptors.slots.begin(), descriptors.slots.end(), slot),
                            descriptors.slots.end());
}

// A registered descriptor kept elsewhere from now on.
void move_descriptor(int *from, int *to) {
    SpillDescriptors &descriptors = spill_descriptors();
    std::lock_guard<std::mutex> lock(descriptors.mutex);
    *to = *from;
    *from = -1;
    std::replace(descriptors.slots.begin(), descriptors.slots.end(), from, to);
}

bool open_spill_file(Scope &scope, long long needed) {
    SpillFile &file = *scope.spill;
    if (file.fd >= 0) return true;
    if (file.broken) return false;
    try {
        const py::object &os = VK_MODULE("os");
        py::object folder;
        if (file.dir && !file.dir.is_none()) {
            folder = VK_IMPORT("os.path", "abspath")(os.attr("fsdecode")(os.attr("fspath")(file.dir)));
            file.folder = vk::text(folder);
            os.attr("makedirs")(folder, py::arg("exist_ok") = true);
        } else {
            folder = VK_IMPORT("tempfile", "gettempdir")();
            file.folder = vk::text(folder);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        spill_failed(scope, needed, vk::text(py::str(e.value())));
        return false;
    }
    watch_forks();
    int error = 0;
    {
        SpillDescriptors &descriptors = spill_descriptors();
        std::lock_guard<std::mutex> lock(descriptors.mutex);  // no fork between the open and its registration
        const int fd = open_unnamed(file.folder);
        error = errno;
        if (fd >= 0) {
            descriptors.slots.push_back(&file.fd);
            file.fd = fd;
        }
    }
    if (file.fd < 0) {
        spill_failed(scope, needed, std::strerror(error));
        return false;
    }
    // Written past the page cache where the file system allows it: a gigabyte of fresh cache pages costs seconds on a
    // virtual machine that hands freed memory back to its host, and doubles the memory in use while both copies live.
    const int flags = ::fcntl(file.fd, F_GETFL);
    file.direct = flags >= 0 && ::fcntl(file.fd, F_SETFL, flags | O_DIRECT) == 0;
    return true;
}

// Writes `n` bytes at `offset` (no GIL needed); 0, or the errno of the failure.
int write_at(int fd, const char *data, long long n, long long offset) {
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, data, static_cast<size_t>(std::min<long long>(n, 1LL << 30)), offset);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno;
        if (done == 0) return ENOSPC;
        data += done;
        n -= done;
        offset += done;
    }
    return 0;
}

// The spill file through the page cache from now on (a direct write it refused, or before reading back).
void stop_direct(int fd, std::atomic<bool> &direct) {
    if (!direct.exchange(false)) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) {}
}

// Writes a piece of a record. With O_DIRECT: an aligned piece straight from memory; a piece inside one aligned
// block (a record's unaligned head or tail) through an aligned block padded with zeros (a record's blocks are its
// own); the page cache when the file refuses it.
int put_bytes(int fd, std::atomic<bool> &direct, const char *data, long long n, long long offset) {
    if (direct.load()) {
        const long long a = kDirectAlign;
        int error = EINVAL;
        if (reinterpret_cast<std::uintptr_t>(data) % a == 0 && n % a == 0 && offset % a == 0) {
            error = write_at(fd, data, n, offset);
        } else if (offset / a == (offset + n - 1) / a) {
            alignas(kDirectAlign) char block[kDirectAlign];
            std::memset(block, 0, sizeof block);
            std::memcpy(block + offset % a, data, static_cast<size_t>(n));
            error = write_at(fd, block, a, offset - offset % a);
        }
        if (error != EINVAL) return error;
        stop_direct(fd, direct);
    }
    return write_at(fd, data, n, offset);
}

// Writes a record's `n` bytes at `offset` (which agrees with `data` modulo kDirectAlign) block by block, the
// checksum of each block taken just before it is written, its bytes then in the cache; 0, or the errno of the
// failure. `stop`, once set, ends it between blocks (ECANCELED); `progress(bytes)` follows each block written.
template <typename Progress>
int write_record(int fd, std::atomic<bool> &direct, const char *data, long long n, long long offset, long long first,
                 std::vector<std::uint64_t> &sums, const std::atomic<bool> *stop, Progress &&progress) {
    const long long a = kDirectAlign;
    for (long long start = 0, size = std::min(n, first); start < n;
         start += size, size = std::min(n - start, kSpillBlock)) {
        if (stop && stop->load()) return ECANCELED;
        sums.push_back(checksum_bytes(reinterpret_cast<const unsigned char *>(data + start), static_cast<size_t>(size)));
        // An unaligned head (first block only), the aligned body, an unaligned tail (last block only).
        const long long head = std::min(size, (a - (offset + start) % a) % a);
        const long long tail = (size - head) % a;
        const long long pieces[3][2] = {{start, head}, {start + head, size - head - tail}, {start + size - tail, tail}};
        for (const auto &piece : pieces)
            if (piece[1] > 0)
                if (const int error = put_bytes(fd, direct, data + piece[0], piece[1], offset + piece[0])) return error;
        progress(size);
    }
    return 0;
}

// Room for a record of `n` bytes at `data`: blocks of its own, at an offset that agrees with the address modulo
// kDirectAlign (so its aligned body can be written straight from memory).
long long reserve_spill(SpillFile &file, const char *data, long long n) {
    const long long a = kDirectAlign;
    const long long offset =
        (file.size + a - 1) / a * a + static_cast<long long>(reinterpret_cast<std::uintptr_t>(data) % a);
    file.size = offset + n;
    return offset;
}

// The first block of a record ends where its address reaches a multiple of kSpillBlock (all blocks after it
// aligned).
long long first_block_of(const char *data, long long n) {
    return std::min(n, kSpillBlock - static_cast<long long>(reinterpret_cast<std::uintptr_t>(data) % kSpillBlock));
}

// ---------------------------------------------------------------------------------------------------------------
// The spill writer: what `spill` saves is written by a thread of the spill file while the algorithm goes on. A job
// keeps its bytes alive (the replaced layer's memory) until they are written; the thread that made the undo takes
// them back between operations, a write into a storage whose bytes are queued waits for them, and an operation on a
// tensor whose bytes are queued waits until the writer is less than kPaceBytes behind them (so what the model let go
// of and the writer still holds stays within that: a cast runs faster than the disk). Records below kPackLimit lie
// back to back in packs, put together and written at once by the writer. A write that fails leaves the bytes in
// memory (a copy) with the warning of a spill file that cannot be written. Each part of a job names the undo that
// queued it and its record there; an undo that closes drops its claim (a job no undo claims is skipped, and its
// result goes nowhere). The undos sharing a file are of one thread; a forked child has no writer thread and never
// touches this one (its lock may be held for ever there).

struct SpillWriter {
    std::mutex mutex;
    std::condition_variable wake, written;
    std::deque<SpillJob *> queue;                 // to write, in order
    std::deque<std::unique_ptr<SpillJob>> jobs;   // queued or written, not yet taken back, in order
    std::atomic<long long> finished{0};           // jobs written (or given up) so far
    long long taken = 0;                          // of them taken back
    long long queued = 0;                         // bytes queued so far (by the undos' thread)
    std::atomic<long long> progress{0};           // of them, those the thread is through with, block by block
    long long through = 0;                        // up to the end of the last job it finished (under the lock)
    std::atomic<bool> stop{false};                // give up what is queued, and the record being written
    bool quit = false, failed = false, busy = false;
    int close_fd = -1;     // closed by the thread as it ends: freeing a large file takes milliseconds
    char *stage = nullptr; // where the thread puts a pack together (aligned, kPackBytes)
    std::thread thread;
    ~SpillWriter() { std::free(stage); }
};

// A pause of the writer before each job (tests: a disk slower than the algorithm).
std::atomic<long long> g_write_delay_us{0};

// Whether the spill file's writer belongs to this process (not a forked child's inherited copy).
bool writer_here(const SpillFile &file) { return file.writer && file.process == ::getpid(); }

// Writes a job: a record straight from its memory, or a pack put together in the thread's own aligned block run
// (each record's checksum taken there), written at once.
template <typename Progress>
int write_job(SpillWriter &writer, SpillJob &job, int fd, std::atomic<bool> &direct, Progress &&progress) {
    if (!job.packed) {
        SpillPart &part = job.parts.front();
        return write_record(fd, direct, part.data, part.n, part.offset, part.first, part.sums, &writer.stop, progress);
    }
    const long long a = kDirectAlign;
    const long long start = job.parts.front().offset, length = job.bytes(), padded = (length + a - 1) / a * a;
    if (!writer.stage) writer.stage = static_cast<char *>(std::aligned_alloc(kDirectAlign, kPackBytes));
    if (!writer.stage) return ENOMEM;
    for (SpillPart &part : job.parts) {
        char *at = writer.stage + (part.offset - start);
        std::memcpy(at, part.data, static_cast<size_t>(part.n));
        part.sums.push_back(checksum_bytes(reinterpret_cast<const unsigned char *>(at), static_cast<size_t>(part.n)));
    }
    std::memset(writer.stage + length, 0, static_cast<size_t>(padded - length));  // the pack's blocks are its own
    return put_bytes(fd, direct, writer.stage, padded, start);
}

// Writes the queued jobs in order; once told to quit, closes the spill file and deletes its writer.
void writer_loop(SpillWriter *writer, int fd, std::atomic<bool> *direct) {
    auto advance = [writer](long long bytes) {
        {
            std::lock_guard<std::mutex> lock(writer->mutex);
            writer->progress.fetch_add(bytes, std::memory_order_release);
        }
        writer->written.notify_all();
    };
    std::unique_lock<std::mutex> lock(writer->mutex);
    while (true) {
        writer->wake.wait(lock, [&] { return writer->quit || !writer->queue.empty(); });
        if (writer->queue.empty()) break;
        SpillJob *job = writer->queue.front();
        writer->queue.pop_front();
        int error = ECANCELED;
        // After a failure the file is not tried again; a job no undo claims any more is not written.
        if (!writer->stop.load() && !writer->failed && job->claimed()) {
            writer->busy = true;
            lock.unlock();
            if (const long long delay = g_write_delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(delay));
            error = write_job(*writer, *job, fd, *direct, advance);
            lock.lock();
            writer->busy = false;
            writer->failed = writer->failed || (error != 0 && error != ECANCELED);
        }
        job->error = error;
        job->done = true;
        writer->through = job->end;
        writer->progress.store(job->end, std::memory_order_release);
        writer->finished.fetch_add(1, std::memory_order_release);
        writer->written.notify_all();
    }
    lock.unlock();
    close_descriptor(&writer->close_fd);
    delete writer;  // detached by then; its jobs were taken out
}

// Starts the writer of the spill file; false when no thread can be started (the caller writes itself).
bool start_writer(SpillFile &file) {
    if (file.process != ::getpid()) return false;
    if (file.writer) return true;
    auto writer = std::make_unique<SpillWriter>();
    try {
        writer->thread = std::thread(writer_loop, writer.get(), file.fd, &file.direct);
    } catch (const std::system_error &) {
        return false;
    }
    file.writer = writer.release();
    return true;
}

// Hands a job to the writer; its records learn where in the queue it stands.
void hand_over(SpillFile &file, std::unique_ptr<SpillJob> job) {
    SpillWriter *writer = file.writer;
    writer->queued += job->bytes();
    job->end = writer->queued;
    for (SpillPart &part : job->parts) {
        if (!part.scope || part.record >= part.scope->storages.size()) continue;
        part.scope->storages[part.record].queue_end = job->end;
        part.scope->queued_to = std::max(part.scope->queued_to, job->end);
    }
    {
        std::lock_guard<std::mutex> lock(writer->mutex);
        writer->queue.push_back(job.get());
        writer->jobs.push_back(std::move(job));
    }
    writer->wake.notify_one();
}

// Hands the open pack to the writer (nothing when there is none).
void close_pack(SpillFile &file) {
    if (file.pack && file.writer) hand_over(file, std::move(file.pack));
}

// Room for a small record: right after the open pack's last one while nothing else was placed since and the pack has
// room, else in a new pack from the next block. The pack holds the record's bytes; returns its offset.
long long place_packed(SpillFile &file, SpillPart part, long long needed) {
    const long long a = kDirectAlign;
    SpillJob *pack = file.pack.get();
    if (pack && (file.size != pack->parts.back().offset + pack->parts.back().n || pack->bytes() + part.n > kPackBytes)) {
        close_pack(file);
        pack = nullptr;
    }
    if (!pack) {
        file.pack = std::make_unique<SpillJob>();
        pack = file.pack.get();
        pack->packed = true;
        pack->needed = needed;
        file.size = (file.size + a - 1) / a * a;
    }
    part.offset = file.size;
    part.first = part.n;  // one block: one checksum
    part.sums.reserve(1);  // no allocation in the writer
    file.size += part.n;
    pack->parts.push_back(std::move(part));
    return pack->parts.back().offset;
}

// Takes back what the writer finished: a written record gets its checksums; one that was not written keeps a copy
// of its bytes in memory, and the warning of a spill file that cannot be written is given. The bytes the jobs held
// are let go last (a replaced layer's memory goes here).
void take_back(SpillFile &file) {
    if (!writer_here(file)) return;
    SpillWriter *writer = file.writer;
    std::vector<std::unique_ptr<SpillJob>> finished;
    {
        std::lock_guard<std::mutex> lock(writer->mutex);
        while (!writer->jobs.empty() && writer->jobs.front()->done) {  // finished in the queue's order
            finished.push_back(std::move(writer->jobs.front()));
            writer->jobs.pop_front();
        }
        writer->taken = writer->finished.load(std::memory_order_acquire);
    }
    Scope *failed = nullptr;
    int failure = 0;
    long long needed = 0;
    for (auto &job : finished) {
        for (SpillPart &part : job->parts) {
            Scope *scope = part.scope;
            if (!scope || part.record >= scope->storages.size()) continue;  // its undo closed: nothing to give back
            StorageRecord &record = scope->storages[part.record];
            record.pending = false;
            if (job->error == 0) {
                record.block_sums = std::move(part.sums);
                continue;
            }
            record.spill_offset = -1;
            record.block_sums.clear();
            scope->spilled -= part.n;
            scope->copied += part.n;
            if (job->error != ECANCELED && !failure) failure = job->error, needed = job->needed, failed = scope;
            // The part holds a CPU storage or a uint8 tensor of its bytes; the copy is a uint8 tensor.
            py::object values = (is_tensor(part.owner) ? part.owner : storage_bytes(part.owner)).attr("clone")();
            if (part.record < scope->storages.size()) scope->storages[part.record].values = values;
        }
    }
    finished.clear();
    if (failed) spill_failed(*failed, needed, std::strerror(failure));
}

// Waits (without the GIL) until the writer is through with the writes `scope` (null: any undo) queued for `record`
// (kNone: all of them), then takes back.
void wait_written(SpillFile &file, const Scope *scope, size_t record) {
    if (!writer_here(file)) return;
    close_pack(file);
    SpillWriter *writer = file.writer;
    long long target = writer->queued;
    if (scope) target = record == kNone ? scope->queued_to
                        : record < scope->storages.size() ? scope->storages[record].queue_end : 0;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(writer->mutex);
        writer->written.wait(lock, [&] { return writer->through >= target || writer->stop.load(); });
    }
    take_back(file);
}

// An undo that closes lets go of its queued writes: they are not written, and their results touch none of its
// records.
void drop_claims(Scope &scope) {
    if (!scope.spill || !writer_here(*scope.spill)) return;
    SpillFile &file = *scope.spill;
    std::lock_guard<std::mutex> lock(file.writer->mutex);
    for (auto &job : file.writer->jobs)
        for (SpillPart &part : job->parts)
            if (part.scope == &scope) part.scope = nullptr;
    if (file.pack)
        for (SpillPart &part : file.pack->parts)
            if (part.scope == &scope) part.scope = nullptr;
}

// Ends the writer (with the GIL): what is queued is given up, the record being written stops at its next block, and
// the thread closes the spill file on its way out.
void stop_writer(SpillFile &file) {
    SpillWriter *writer = file.writer;
    file.writer = nullptr;
    std::unique_ptr<SpillJob> pack = std::move(file.pack);
    std::deque<std::unique_ptr<SpillJob>> jobs;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(writer->mutex);
        writer->stop = true;
        writer->queue.clear();
        writer->written.wait(lock, [&] { return !writer->busy; });  // no byte of a job is read any more
        jobs = std::move(writer->jobs);
        move_descriptor(&file.fd, &writer->close_fd);
        writer->thread.detach();
        writer->quit = true;  // only now: the thread deletes the writer once it has the lock again
        writer->wake.notify_all();
    }
    jobs.clear();  // with the GIL: the jobs let go of their bytes
}

SpillFile::~SpillFile() {
    if (writer && process == ::getpid()) {
        if (!Py_IsInitialized()) return;  // the interpreter is gone: so is the process, and the file with it
        py::gil_scoped_acquire gil;
        stop_writer(*this);
        return;
    }
    // Without a writer, or a forked child's copy (closed when the child was forked): its writer (no thread behind it
    // here) is left alone.
    close_descriptor(&fd);  // the kernel frees the unnamed file
}

// Takes back what the writers of this process's open undos finished (between operations).
void take_back_written() {
    std::vector<std::shared_ptr<SpillFile>> files;
    for (Scope *scope : open_scopes())  // what needs no system call first: this runs at every operation
        if (scope->spill && scope->spill->writer &&
            scope->spill->writer->finished.load(std::memory_order_acquire) != scope->spill->writer->taken &&
            here(*scope) && writer_here(*scope->spill) &&
            std::find(files.begin(), files.end(), scope->spill) == files.end())
            files.push_back(scope->spill);
    for (auto &file : files) take_back(*file);
}

// Before an operation of this thread: when it takes a recorded tensor whose bytes the writer still holds (a weight
// an algorithm is about to replace), waits until the writer is less than kPaceBytes behind the end of that write.
void pace_writes(py::handle args) {
    if (!PyTuple_Check(args.ptr())) return;
    const unsigned long thread = current_thread();
    std::shared_ptr<SpillFile> file;
    for (Scope *scope : open_scopes())  // what needs no system call first: this runs at every operation
        if (scope->thread == thread && scope->spill && scope->spill->writer &&
            scope->spill->writer->progress.load(std::memory_order_acquire) < scope->spill->writer->queued &&
            here(*scope) && writer_here(*scope->spill))
            file = scope->spill;
    if (!file) return;  // nothing the writer still holds
    SpillWriter *writer = file->writer;
    long long target = 0;
    auto consider = [&](py::handle value) {
        for (Scope *scope : open_scopes()) {
            if (scope->thread != thread || scope->spill != file) continue;
            auto found = scope->tensor_index.find(address(value));
            if (found == scope->tensor_index.end()) continue;
            const size_t storage = scope->tensors[found->second].storage;
            if (storage == kNone || !scope->storages[storage].pending) continue;
            const long long end = scope->storages[storage].queue_end - kPaceBytes;
            if (end > target && record_is(*scope, true, found->second, value)) target = end;
        }
    };
    for (py::handle arg : args) {
        consider(arg);
        if (PyList_Check(arg.ptr()) || PyTuple_Check(arg.ptr()))
            for (py::handle item : arg) consider(item);
    }
    if (target <= writer->progress.load(std::memory_order_acquire)) return;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(writer->mutex);
        writer->written.wait(lock, [&] { return writer->progress.load() >= target || writer->stop.load(); });
    }
    take_back(*file);
}

// Waits for the writers of this thread's open undos (before a block the write tracker does not see).
void finish_spills() {
    const unsigned long thread = current_thread();
    std::vector<std::shared_ptr<SpillFile>> files;
    for (Scope *scope : open_scopes())
        if (scope->thread == thread && here(*scope) && scope->spill && writer_here(*scope->spill) &&
            std::find(files.begin(), files.end(), scope->spill) == files.end())
            files.push_back(scope->spill);
    for (auto &file : files) wait_written(*file, nullptr, kNone);
}

// Room in the spill file for `bytes` more and `slack` bytes of alignment, taken at once: a full disk or a file-size
// limit is known before anything is handed to the writer. False (with the warning) when the file cannot take them.
bool reserve_room(Scope &scope, long long bytes, long long slack) {
    if (!open_spill_file(scope, bytes)) return false;
    SpillFile &file = *scope.spill;
    const long long a = kDirectAlign;
    const long long start = (file.size + a - 1) / a * a;
    const long long length = bytes + slack;
    struct stat before {};
    if (length <= 0 || ::fstat(file.fd, &before) != 0) return true;
    int error = 0;
    {
        py::gil_scoped_release nogil;
        while (::fallocate(file.fd, 0, start, length) != 0 && (error = errno) == EINTR) error = 0;
    }
    if (error == 0) file.reserved = std::max(file.reserved, start + length);
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS) return true;  // none taken: the writes find out
    if (::ftruncate(file.fd, before.st_size) != 0) {}
    spill_failed(scope, bytes, std::strerror(error));
    return false;
}

// Gives back the room taken beyond the records placed (what `reserve_room` took for alignment and did not need).
void give_back_room(SpillFile &file) {
    const long long end = (file.size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    if (file.fd < 0 || file.reserved <= end) return;
    if (::ftruncate(file.fd, end) == 0) file.reserved = end;
}

// The address of a CPU storage's or tensor's bytes.
char *data_of(const py::object &buffer) {
    return reinterpret_cast<char *>(static_cast<std::uintptr_t>(vk::arg_index(buffer.attr("data_ptr")(), "data_ptr")));
}

// Saves the bytes of record `index` (its storage, or a uint8 tensor of them) to the spill file: handed to the
// writer (`queued`; a small record into a pack), or written now. False when the file could not take them (then
// nothing of them stays in the file, and the caller keeps the values in memory).
bool write_spill(Scope &scope, size_t index, const py::object &source, long long n, long long needed, bool queued,
                 bool on_cpu = false) {
    if (!open_spill_file(scope, needed)) return false;
    // A CPU storage is read where it is (no tensor made: every operation passes the write tracker).
    py::object cpu = is_tensor(source) ? source.attr("cpu")().attr("contiguous")()
                     : on_cpu || vk::is_text(py::str(source.attr("device").attr("type")), "cpu")
                         ? source
                         : storage_bytes(source).attr("cpu")();
    const char *data = data_of(cpu);
    SpillFile &file = *scope.spill;
    if (queued && start_writer(file)) {
        SpillPart part;
        part.scope = &scope;
        part.record = index;
        part.owner = cpu;
        part.data = data;
        part.n = n;
        StorageRecord &record = scope.storages[index];
        if (n < kPackLimit) {
            record.spill_offset = place_packed(file, std::move(part), needed);
            record.first_block = n;
        } else {
            close_pack(file);  // the queue keeps the file's order
            part.offset = reserve_spill(file, data, n);
            part.first = first_block_of(data, n);
            part.sums.reserve(static_cast<size_t>((n - part.first + kSpillBlock - 1) / kSpillBlock + 1));
            record.spill_offset = part.offset;
            record.first_block = part.first;
            auto job = std::make_unique<SpillJob>();
            job->needed = needed;
            job->parts.push_back(std::move(part));
            hand_over(file, std::move(job));
        }
        record.pending = true;
        scope.spilled += n;
        return true;
    }
    // Reserved before the GIL is let go: a save from another thread (an export) appends after it.
    const long long before = file.size;
    const long long offset = reserve_spill(file, data, n);
    scope.storages[index].first_block = first_block_of(data, n);
    std::vector<std::uint64_t> sums;
    int error = 0;
    {
        py::gil_scoped_release nogil;
        error = write_record(file.fd, file.direct, data, n, offset, first_block_of(data, n), sums, nullptr,
                             [](long long) {});
    }
    if (error) {
        if (file.size == offset + n) {  // nothing appended since: the file gives back what part was written
            file.size = before;
            file.reserved = std::min(file.reserved, before);
            if (::ftruncate(file.fd, before) != 0) {}
        }
        spill_failed(scope, needed, std::strerror(error));
        return false;
    }
    scope.storages[index].spill_offset = offset;
    scope.storages[index].block_sums = std::move(sums);
    scope.spilled += n;
    return true;
}

// Takes the copy of the same storage another open undo of this process saved after this scope opened (it holds this
// scope's values too): the same memory, or the same bytes of the spill file they share, with their block layout and
// checksums (a copy the writer still holds is written first). False when there is none.
bool share_saved(Scope &scope, size_t own, const py::object &storage, bool to_file) {
    const std::uintptr_t key = address(storage);
    for (Scope *other : open_scopes()) {
        if (other == &scope || !here(*other)) continue;
        auto found = other->by_storage.find(key);
        if (found == other->by_storage.end()) continue;
        const std::vector<size_t> indices = found->second;
        for (size_t index : indices) {
            if (other->storages[index].pending && other->spill == scope.spill) {
                wait_written(*scope.spill, other, index);  // written, or back in memory when the write failed
                if (index >= other->storages.size()) return false;
            }
            const StorageRecord &saved = other->storages[index];
            if (!saved.saved() || saved.pending || saved.saved_at <= scope.opened_at || !deref(saved.weak).is(storage))
                continue;
            const bool in_file = saved.spill_offset >= 0 && other->spill == scope.spill;
            if (!in_file && (to_file || !saved.values)) continue;
            const long long n = storage_nbytes(storage);
            StorageRecord &record = scope.storages[own];
            if (in_file) {
                record.spill_offset = saved.spill_offset;
                record.first_block = saved.first_block;
                record.block_sums = saved.block_sums;
                scope.spilled += n;
            } else {
                record.values = saved.values;  // never written: restores copy from it
                scope.copied += n;
            }
            record.saved_at = saved.saved_at;
            return true;
        }
    }
    return false;
}

// Saves the original bytes of a recorded storage (once): small ones in memory, large ones to the spill file (in
// memory when it cannot take them). `to_file` (a spill): to the spill file, by the writer, or nowhere; false when
// the bytes are not saved then (the caller keeps holding the storage). `needed`: the bytes of the whole request,
// for the warning.
bool save_storage(Scope &scope, size_t index, bool to_file, long long needed) {
    StorageRecord &record = scope.storages[index];
    py::object storage = deref(record.weak);
    if (!storage) return record.saved();
    if (!record.saved() && share_saved(scope, index, storage, to_file)) return true;
    if (!record.saved()) record.saved_at = ++g_save_clock;
    if (record.saved()) {
        if (!to_file || record.spill_offset >= 0 || !record.values) return true;
        py::object values = record.values;
        const long long n = vk::arg_index(values.attr("numel")(), "numel");
        if (n == 0) return true;
        if (!write_spill(scope, index, values, n, needed, true)) return true;  // stays in memory
        scope.copied -= n;
        scope.storages[index].values = py::object();
        return true;
    }
    const long long n = storage_nbytes(storage);
    const py::str device = storage.attr("device").attr("type");
    if (n == 0 || vk::is_text(device, "meta")) {
        record.values = storage_bytes(storage).attr("clone")();
        return true;
    }
    if (to_file || n >= kMemoryCopyLimit) {
        if (write_spill(scope, index, storage, n, needed > 0 ? needed : n, to_file, vk::is_text(device, "cpu")))
            return true;
        if (to_file) return false;
    }
    scope.storages[index].values = storage_bytes(storage).attr("clone")();
    scope.copied += n;
    return true;
}

// Copies `source` into `target` (uint8 tensors of one size) without recording it for autograd.
void copy_bytes(const py::object &target, const py::object &source) {
    if (vk::truthy(target.attr("is_inference")()))
        vk::with_context(VK_IMPORT("torch", "inference_mode")(), [&](py::object) { return target.attr("copy_")(source); });
    else
        vk::with_context(VK_IMPORT("torch", "no_grad")(), [&](py::object) { return target.attr("copy_")(source); });
}

// Puts the saved bytes of a storage record into `target` (a uint8 tensor of its size): from memory, or read from the
// spill file straight into the target's memory (into a CPU buffer first for another device), with no mapping, each
// block checked against its checksum. The writer is done with it (a restore waits for it first).
// A window of the spill file read at once: a restore reads small records back in the file's order, many of them
// lying in one pack, so one read serves many.
struct ReadAhead {
    static constexpr long long kWindow = 256LL << 10;
    std::vector<char> window;
    long long start = -1, length = 0;

    // The `n` bytes at `offset` (n below kPackLimit), or null when the file has fewer there.
    const char *bytes(int fd, long long offset, long long n) {
        if (start < 0 || offset < start || offset + n > start + length) {
            window.resize(static_cast<size_t>(kWindow));
            ssize_t got = -1;
            do got = ::pread(fd, window.data(), window.size(), offset);
            while (got < 0 && errno == EINTR);
            start = got < 0 ? -1 : offset;
            length = got < 0 ? 0 : got;
        }
        return start >= 0 && offset + n <= start + length ? window.data() + (offset - start) : nullptr;
    }
};

// Reads the spilled bytes of a storage record into `data` (its `nbytes`), then checks each block against its
// checksum; a small record through `ahead` when given. The GIL is let go for a large record only.
void read_spilled(Scope &scope, const StorageRecord &record, char *data, ReadAhead *ahead = nullptr) {
    const long long n = record.nbytes;
    int error = 0;
    long long done = 0;
    bool differs = false;
    auto read = [&] {
        stop_direct(scope.spill->fd, scope.spill->direct);  // reads into any address
        if (ahead && n < kPackLimit)
            if (const char *from = ahead->bytes(scope.spill->fd, record.spill_offset, n)) {
                std::memcpy(data, from, static_cast<size_t>(n));
                done = n;
            }
        while (done < n) {
            const ssize_t got = ::pread(scope.spill->fd, data + done, static_cast<size_t>(n - done),
                                        record.spill_offset + done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error = got < 0 ? errno : -1;
                return;
            }
            done += got;
        }
        size_t block = 0;
        for (long long start = 0, size = std::min(n, record.first_block > 0 ? record.first_block : n); start < n;
             start += size, size = std::min(n - start, kSpillBlock), ++block)
            if (block < record.block_sums.size() &&
                checksum_bytes(reinterpret_cast<const unsigned char *>(data + start), static_cast<size_t>(size)) !=
                    record.block_sums[block])
                differs = true;
    };
    if (n < kPackLimit) {
        read();
    } else {
        py::gil_scoped_release nogil;
        read();
    }
    if (done < n || differs)
        throw std::runtime_error("The model undo could not read back " + std::to_string(n) + " bytes at offset " +
                                 std::to_string(record.spill_offset) + " of its spill file (" +
                                 (done < n ? (error > 0 ? std::strerror(error) : std::string("the file ends early"))
                                           : std::string("they differ from what it wrote: the file was changed since")) +
                                 ").");
}

// Puts the saved bytes of a storage record into `target` (a uint8 tensor of its size): from memory, or read from the
// spill file straight into the target's memory (into a CPU buffer first for another device), with no mapping. The
// writer is done with it (a restore waits for it first).
void read_saved_into(Scope &scope, const StorageRecord &record, const py::object &target) {
    if (record.values) {
        copy_bytes(target, record.values);
        return;
    }
    const long long n = record.nbytes;
    if (n == 0 || record.spill_offset < 0) return;
    const bool on_cpu = vk::is_text(py::str(target.attr("device").attr("type")), "cpu");
    py::object buffer = on_cpu && vk::truthy(target.attr("is_contiguous")())
                            ? target
                            : VK_IMPORT("torch", "empty")(n, py::arg("dtype") = VK_IMPORT("torch", "uint8"));
    read_spilled(scope, record, data_of(buffer));
    if (!buffer.is(target)) copy_bytes(target, buffer);
}

// A write into `value` (a tensor, or a list of them) is about to happen: save the recorded storages it shares (one
// whose bytes the spill writer still holds is written first).
void note_storage(py::handle storage) {
    if (!storage) return;
    const std::uintptr_t key = address(storage);
    for (Scope *scope : open_scopes()) {
        if (!here(*scope)) continue;  // a forked child's copy writes nothing
        auto found = scope->by_storage.find(key);
        if (found == scope->by_storage.end()) continue;
        for (size_t index : found->second) {
            if (!deref(scope->storages[index].weak).is(storage)) continue;
            if (scope->storages[index].pending) wait_written(*scope->spill, scope, index);
            if (!scope->storages[index].saved()) save_storage(*scope, index, false);
        }
    }
}

void note_write(py::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle item : value) note_write(item);
        return;
    }
    if (!is_tensor(value)) return;
    if (py::object storage = storage_of(value)) note_storage(storage);
}

// ---------------------------------------------------------------------------------------------------------------
// The write tracker: one dispatch mode per thread with open undos

struct ThreadTracker {
    PyObject *mode = nullptr;  // owned reference
    int depth = 0;             // open scopes of the thread
    int suspended = 0;         // Untracked blocks running
};

std::unordered_map<unsigned long, ThreadTracker> &trackers() {
    static auto *map = new std::unordered_map<unsigned long, ThreadTracker>();  // process lifetime
    return *map;
}

const py::object &dispatch_stack() { return VK_IMPORT("torch.utils._python_dispatch", "_get_current_dispatch_mode_stack"); }

bool on_stack(py::handle mode) {
    for (py::handle entry : dispatch_stack()()) if (entry.is(mode)) return true;
    return false;
}

// Takes `mode` off this thread's mode stack wherever it is (the modes above it go back in their order).
void remove_mode(py::handle mode) {
    if (!on_stack(mode)) return;
    const py::object &pop = VK_IMPORT("torch.utils._python_dispatch", "_pop_mode");
    const py::object &push = VK_IMPORT("torch.utils._python_dispatch", "_push_mode");
    std::vector<py::object> above;
    while (true) {
        py::object top = pop();
        if (top.is(mode)) break;
        above.push_back(top);
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) push(*it);
}

void push_mode(py::handle mode) { VK_IMPORT("torch.utils._python_dispatch", "_push_mode")(mode); }

void track_thread(unsigned long thread) {
    ThreadTracker &tracker = trackers()[thread];
    if (tracker.depth++ > 0) return;
    if (!tracker.mode) tracker.mode = module().attr("_WriteTracker")().release().ptr();
    if (!tracker.suspended && !on_stack(tracker.mode)) push_mode(tracker.mode);
}

void untrack_thread(unsigned long thread) {
    auto found = trackers().find(thread);
    if (found == trackers().end() || found->second.depth == 0) return;
    ThreadTracker &tracker = found->second;
    if (--tracker.depth > 0) return;
    // Only the thread itself can change its mode stack; from another one the mode stays and passes through.
    if (thread == current_thread()) {
        remove_mode(tracker.mode);
        Py_XDECREF(tracker.mode);
        trackers().erase(found);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Watching exports (numpy, DLPack) and storage resizes on every thread

int g_watch_depth = 0;

py::object &patches() {
    static auto *list = new py::object();  // process lifetime: [(owner, name, previous or None, ours)]
    return *list;
}

void note_tensor_export(py::handle tensor) {
    if (is_tensor(tensor))
        if (py::object storage = storage_of(tensor)) note_storage(storage);
}

// Exports that let code write behind the dispatcher, and storage resizes, save recorded storages first while any
// undo is open, on every thread.
void start_watch() {
    if (g_watch_depth++ > 0) return;
    originals();  // taken before anything is replaced
    py::list entries;
    auto patch = [&](py::object owner, const char *name, const char *replacement) {
        py::object previous = vk::dict_get(owner.attr("__dict__"), name);  // the owner's own entry, or null
        py::object ours = module().attr(replacement);
        entries.append(py::make_tuple(owner, name, previous ? previous : py::object(py::none()), ours));
        py::setattr(owner, name, ours);
    };
    const py::object &torch = VK_MODULE("torch");
    patch(torch.attr("Tensor"), "numpy", "_watched_numpy");
    patch(torch.attr("Tensor"), "__dlpack__", "_watched_dlpack");
    patch(torch.attr("UntypedStorage"), "resize_", "_watched_resize");
    patch(torch, "to_dlpack", "_watched_to_dlpack");
    patch(VK_MODULE("torch.utils.dlpack"), "to_dlpack", "_watched_to_dlpack");
    patches() = entries;
}

void stop_watch() {
    if (g_watch_depth == 0 || --g_watch_depth > 0) return;
    if (!patches()) return;
    for (py::handle entry : patches()) {
        auto [owner, name, previous, ours] = vk::unpack<4>(entry);
        try {
            py::object now = vk::getattr_or_null(owner, name);
            if (!now || !now.is(ours)) continue;  // replaced since by someone else: theirs stays
            if (previous.is_none())
                py::delattr(owner, name);
            else
                py::setattr(owner, name, previous);
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("ending the watch of a model undo");
        }
    }
    patches() = py::object();
}

// ---------------------------------------------------------------------------------------------------------------
// Restoring

// Runs one clean-up step; an error (Python's or C++'s) is reported as unraisable and the other steps still run.
template <typename F>
void guarded(F &&step) {
    if (auto failed = vk::failure_of(step)) failed->discard_as_unraisable("ending a model undo");
}

// The cyclic garbage collector paused while a restore rebuilds: a model of many small layers makes thousands of
// objects there, none of them garbage, and each full collection would walk every object of the model again.
struct CollectorPause {
    bool paused = false;
    CollectorPause() {
        guarded([&] {
            if (!vk::truthy(VK_IMPORT("gc", "isenabled")())) return;
            VK_IMPORT("gc", "disable")();
            paused = true;
        });
    }
    ~CollectorPause() {
        if (paused) guarded([] { VK_IMPORT("gc", "enable")(); });
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;
};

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

    std::vector<std::vector<size_t>> on_storage;  // the tensor records of each storage record

    std::string tensor_name(size_t index) { return "`" + scope.tensors[index].name + "`"; }

    // The tensors recorded on a storage, by name.
    std::string storage_name(size_t storage) {
        std::string out;
        for (size_t i : on_storage[storage]) out += (out.empty() ? "" : ", ") + tensor_name(i);
        return out.empty() ? "a recorded storage" : out;
    }

    std::string object_name(const ObjectRecord &record, const char *part) {
        std::string cls = "?";
        vk::failure_of([&] { cls = vk::text(record.cls.attr("__qualname__")); });
        return std::string(part) + " of a `" + cls + "`";
    }

    py::object storage(size_t index) {
        StorageRecord &record = scope.storages[index];
        if (record.rebuilt) return record.rebuilt;
        py::object live = deref(record.weak);
        if (live) return live;
        // Gone (a spilled storage the model let go): a new one on the same device, filled from the saved bytes; on the
        // CPU read straight into it (a model of many small layers rebuilds thousands).
        if (record.spill_offset >= 0 && !record.values && record.nbytes > 0 &&
            record.device.equal(VK_ONCE(VK_IMPORT("torch", "device")("cpu")))) {
            py::object fresh = VK_IMPORT("torch", "UntypedStorage")(record.nbytes);
            read_spilled(scope, record, data_of(fresh), &ahead);
            record.rebuilt = fresh;
            return record.rebuilt;
        }
        py::dict kwargs;
        kwargs["dtype"] = VK_IMPORT("torch", "uint8");
        kwargs["device"] = record.device;
        py::object flat = vk::call(VK_IMPORT("torch", "empty"), py::make_tuple(record.nbytes), kwargs);
        if (record.saved()) read_saved_into(scope, record, flat);
        record.rebuilt = flat.attr("untyped_storage")();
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
        read_saved_into(scope, record, target);
    }

    // The tensor of a record as a view of its (restored) storage.
    ReadAhead ahead;  // small records rebuilt in the file's order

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
        return record.rebuilt;
    }

    std::vector<size_t> rebuilt_objects;  // made during this restore, to be filled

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

    py::object resolve(const Slot &slot) {
        switch (slot.kind) {
            case Slot::tensor: return tensor(slot.index);
            case Slot::object: return object(slot.index);
            case Slot::plain: break;
        }
        return slot.value;
    }

    void restore_object(size_t index) {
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
                // parameter only its module's dict holds would go, and be rebuilt as another object).
                std::vector<py::object> values;
                values.reserve(container.items.size());
                for (auto &item : container.items) values.push_back(resolve(item.second));
                target.attr("clear")();
                if (PyList_CheckExact(target.ptr())) {
                    for (const py::object &value : values) target.attr("append")(value);
                } else if (PyAnySet_CheckExact(target.ptr())) {
                    for (const py::object &value : values) target.attr("add")(value);
                } else {
                    for (size_t i = 0; i < values.size(); ++i) target[container.items[i].first] = values[i];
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
                if (!is_container) value = resolve(pair.second);
                if (!value) {  // a container whose own step failed (named): the attribute stays as it is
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
        py::object t = record.tensor ? record.tensor : deref(record.weak);
        if (!changed && t && record.version >= 0) {
            py::object current = storage_of(t);
            changed = current && current.is(live) && version_of(t) != record.version;
        }
        moved[index] = changed || record.moved != TensorRecord::unmoved;
    }

    // Why the values of a storage differ from what was recorded, from what is known of its tensors.
    std::string unseen_cause(size_t storage) {
        bool counted = false, untracked = false;
        for (size_t i : on_storage[storage]) {
            counted = counted || moved[i];
            untracked = untracked || scope.tensors[i].moved == TensorRecord::untracked;
        }
        const char *kept = scope.storages[storage].saved() ? "its copy was taken after that write"
                                                           : "no copy was taken; the values are the changed ones";
        if (untracked)
            return std::string("written in place inside an `Untracked` block that was not given it: ") + kept;
        if (counted)
            return std::string("written from another thread (the undo sees this thread's writes only): ") + kept;
        if (scope.storages[storage].shared)
            return std::string("changed in shared memory, by another process or where torch counts no write: ") + kept;
        return std::string("changed where torch counts no write (through `.data` inside an `Untracked` block, or "
                           "through a numpy array or DLPack capsule taken before the undo): ") + kept;
    }

    // After the restore: every storage that still differs from its checksum (or, without one, that moved) is named.
    void verify(size_t index) {
        if (failed_storages.count(index)) return;
        StorageRecord &record = scope.storages[index];
        py::object live = record.rebuilt ? record.rebuilt : deref(record.weak);
        if (!live) return;
        if (record.has_checksum) {
            std::uint64_t now = 0;
            if (!storage_checksum(live, now) || now == record.checksum) return;
        } else {
            bool any = false;
            for (size_t i : on_storage[index]) any = any || moved[i];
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
        on_storage.assign(scope.storages.size(), {});
        for (size_t i = 0; i < scope.tensors.size(); ++i)
            if (scope.tensors[i].storage != kNone) on_storage[scope.tensors[i].storage].push_back(i);
        for (size_t i = 0; i < scope.tensors.size(); ++i)
            attempt([&] { return tensor_name(i); }, true, [&] { check_unsaved(i); });
        // What is gone and nothing restored holds stays gone; what a restored object holds is made again.
        std::vector<char> skip(scope.objects.size(), 0);
        for (size_t i = 0; i < scope.objects.size(); ++i)
            attempt([&] { return object_name(scope.objects[i], "the attributes"); }, false,
                    [&] { skip[i] = gone(scope.objects[i]); });
        for (size_t i = 0; i < scope.objects.size(); ++i)
            if (!skip[i]) restore_object(i);
        for (size_t next = 0; next < rebuilt_objects.size(); ++next) restore_object(rebuilt_objects[next]);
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

// ---------------------------------------------------------------------------------------------------------------
// Files kept as they were

void remove_path(const py::object &path) {
    const py::object &os_path = VK_MODULE("os.path");
    if (vk::truthy(os_path.attr("islink")(path)) || vk::truthy(os_path.attr("isfile")(path)))
        VK_IMPORT("os", "remove")(path);
    else if (vk::truthy(os_path.attr("isdir")(path)))
        VK_IMPORT("shutil", "rmtree")(path);
}

bool path_kept(const Scope &scope, const py::object &path) {
    for (const PathRecord &record : scope.paths)
        if (record.path.equal(path)) return true;
    return false;
}

// Scope *innermost() is below; declared here for keep_path.
Scope *innermost();

void keep_path(py::object path) {
    Scope *scope = innermost();
    if (!scope) return;
    const py::object &os_path = VK_MODULE("os.path");
    py::object text = os_path.attr("abspath")(VK_IMPORT("os", "fsdecode")(VK_IMPORT("os", "fspath")(path)));
    if (path_kept(*scope, text)) return;  // an enclosing undo keeps its own copy, as it was at its start
    PathRecord record{text, py::none(), py::none()};
    if (vk::truthy(os_path.attr("lexists")(text))) {
        py::object folder = VK_IMPORT("tempfile", "mkdtemp")(py::arg("prefix") = ".velka-undo-",
                                                             py::arg("dir") = os_path.attr("dirname")(text));
        py::object backup = os_path.attr("join")(folder, os_path.attr("basename")(text));
        vk::Transaction copying;  // the kept copy's folder goes when the copy fails
        copying.on_rollback([folder] { VK_IMPORT("shutil", "rmtree")(folder, py::arg("ignore_errors") = true); });
        if (vk::truthy(os_path.attr("isdir")(text)) && !vk::truthy(os_path.attr("islink")(text)))
            VK_IMPORT("shutil", "copytree")(text, backup, py::arg("symlinks") = true);
        else
            VK_IMPORT("shutil", "copy2")(text, backup, py::arg("follow_symlinks") = false);
        copying.commit();
        record.backup = backup;
    } else {
        py::object parent = os_path.attr("dirname")(text);
        while (!vk::truthy(os_path.attr("lexists")(parent))) {
            record.created = parent;
            py::object up = os_path.attr("dirname")(parent);
            if (up.equal(parent)) break;
            parent = up;
        }
    }
    scope->paths.push_back(record);
}

void put_back_paths(Scope &scope, Restorer &restorer) {
    const py::object &os_path = VK_MODULE("os.path");
    for (auto it = scope.paths.rbegin(); it != scope.paths.rend(); ++it) {
        const bool done = restorer.attempt([&] { return "the kept path `" + vk::text(it->path) + "`"; }, false, [&] {
            if (!it->backup.is_none() && !vk::truthy(os_path.attr("lexists")(it->backup)))
                throw std::runtime_error("its kept copy " + vk::repr_text(it->backup) +
                                         " is gone; the path keeps its changed content");
            remove_path(it->path);
            if (!it->backup.is_none()) {
                VK_IMPORT("os", "replace")(it->backup, it->path);
                VK_IMPORT("os", "rmdir")(VK_MODULE("os.path").attr("dirname")(it->backup));
            }
            if (it->created.is_none()) return;
            // Folders made on the way go again when nothing else was written into them.
            py::object folder = os_path.attr("dirname")(it->path);
            while (true) {
                try {
                    VK_IMPORT("os", "rmdir")(folder);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                    break;
                }
                if (folder.equal(it->created)) break;
                folder = os_path.attr("dirname")(folder);
            }
        });
        // The kept copy's folder goes when it is empty; a copy that could not be put back stays, and is named.
        if (done || it->backup.is_none()) continue;
        py::object folder = os_path.attr("dirname")(it->backup);
        guarded([&] {
            if (vk::truthy(os_path.attr("lexists")(it->backup)))
                restorer.failed.back().why += "; the kept copy stays at " + vk::repr_text(it->backup);
            else
                VK_IMPORT("os", "rmdir")(folder);
        });
    }
}

void drop_kept_paths(Scope &scope) {
    for (PathRecord &record : scope.paths)
        if (!record.backup.is_none())
            guarded([&] { VK_IMPORT("shutil", "rmtree")(VK_IMPORT("os.path", "dirname")(record.backup), py::arg("ignore_errors") = true); });
    scope.paths.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Opening and closing

// Lets go of the spill file (its writer stopped and the file closed, then freed by the kernel, when no open undo
// shares it); the writes it queued are given up.
void close_spill(Scope &scope) {
    drop_claims(scope);
    scope.spill.reset();
}

// Takes an open scope off the list of open ones and its thread's tracker count.
void unregister(Scope &scope) {
    if (!scope.open) return;
    scope.open = false;
    auto &scopes = open_scopes();
    for (auto it = scopes.begin(); it != scopes.end(); ++it)
        if (*it == &scope) {
            scopes.erase(it);
            break;
        }
    untrack_thread(scope.thread);
    stop_watch();
}

void drop_records(Scope &scope) {
    drop_claims(scope);  // no write it queued touches its records any more
    scope.objects.clear();
    scope.tensors.clear();
    scope.storages.clear();
    scope.by_storage.clear();
    scope.object_index.clear();
    scope.tensor_index.clear();
}

// An undo dropped while open stops counting; one dropped whatever its state lets go of its queued writes.
Scope::~Scope() {
    if (Py_IsInitialized()) {
        py::gil_scoped_acquire gil;
        unregister(*this);
        close_spill(*this);
    }
}

// The innermost open scope of this thread, or null.
Scope *innermost() {
    const unsigned long thread = current_thread();
    auto &scopes = open_scopes();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
        if ((*it)->thread == thread && here(**it)) return *it;
    return nullptr;
}

Scope *scope_of(py::handle self) {
    py::object capsule = vk::instance_attr(self, VK_STR("_scope"));
    if (!capsule || !PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    return static_cast<Scope *>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

// Whether an undo was made in this process (false in a forked child, for a copy of its parent's).
bool made_here(py::handle self) {
    Scope *scope = scope_of(self);
    return !scope || here(*scope);
}

std::string root_description(py::tuple roots) {
    if (roots.size() == 0) return "nothing";
    py::handle root = roots[0];
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<void *>(root.ptr()));
    return vk::type_name(root) + " at " + buffer;
}

void undo_init(py::object self, py::tuple roots, py::object spill_dir) {
    auto owned = std::make_unique<Scope>();
    Scope &scope = *owned;
    scope.thread = current_thread();
    scope.process = ::getpid();
    scope.opened_at = ++g_save_clock;
    if (Scope *outer = innermost()) {
        scope.spill = outer->spill;  // nested: one file for the whole nest
    } else {
        scope.spill = std::make_shared<SpillFile>();
        scope.spill->dir = spill_dir;
    }
    scope.root_name = root_description(roots);
    // Registered before recording, so a second treatment in another thread sees what this one holds.
    scope.open = true;
    open_scopes().push_back(&scope);
    start_watch();
    track_thread(scope.thread);
    vk::Transaction recording;  // a refused or failed recording closes the scope again
    recording.on_rollback([&scope] { unregister(scope); });
    for (py::handle root : roots) record_root(scope, root);
    recording.commit();
    Scope *raw = owned.release();
    vk::instance_dict(self)["_scope"] = py::capsule(raw, [](void *p) { delete static_cast<Scope *>(p); });
}

// A forked child's copy of an open undo is closed in the child without writing, restoring or deleting anything: the
// process that made the undo still owns its spill file, its values and its kept files.
void forget(Scope &scope) {
    unregister(scope);
    for (PathRecord &record : scope.paths) record.backup = py::none();
    scope.paths.clear();
    drop_records(scope);
    close_spill(scope);
}

void undo_release(py::object self) {
    Scope *scope = scope_of(self);
    if (!scope) return;
    if (scope->open && !here(*scope)) return forget(*scope);
    const bool was_open = scope->open;
    unregister(*scope);
    if (was_open && !scope->paths.empty()) {
        // Kept files stay kept until the enclosing undo of this thread ends (which keeps its own copy of a path it
        // kept too: this one's goes).
        if (Scope *outer = innermost()) {
            std::vector<PathRecord> own;
            for (PathRecord &record : scope->paths)
                (path_kept(*outer, record.path) ? own : outer->paths).push_back(record);
            scope->paths = std::move(own);
        }
    }
    drop_kept_paths(*scope);
    drop_records(*scope);
    close_spill(*scope);
}

void undo_restore(py::object self) {
    Scope *scope = scope_of(self);
    if (!scope || !scope->open) return;
    if (!here(*scope)) return forget(*scope);
    unregister(*scope);
    guarded([&] { wait_written(*scope->spill, scope, kNone); });  // every spilled record in the file, or in memory
    Restorer restorer{*scope};
    {
        CollectorPause pause;
        restorer.run();
    }
    put_back_paths(*scope, restorer);
    for (PathRecord &record : scope->paths) record.backup = py::none();
    scope->paths.clear();
    guarded([&] { drop_records(*scope); });
    close_spill(*scope);
    if (!restorer.failed.empty()) {
        bool tensors = true;
        std::string names;
        for (size_t i = 0; i < restorer.failed.size(); ++i) {
            tensors = tensors && restorer.failed[i].tensor;
            names += (i ? "; " : "") + restorer.failed[i].what + " (" + restorer.failed[i].why + ")";
        }
        throw std::runtime_error("The model is restored except " + std::to_string(restorer.failed.size()) +
                                 (tensors ? " tensor(s)" : " item(s)") + " it could not put back: " + names + ".");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Spilling: what an algorithm is about to replace goes to the spill file and is held weakly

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
            if (!scope.storages[storage].saved())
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
            for (size_t storage : storages) all_saved = save_storage(scope, storage, true, needed) && all_saved;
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

void spill(py::tuple objects) {
    const unsigned long thread = current_thread();
    for (Scope *scope : open_scopes()) {
        if (scope->thread != thread || !here(*scope)) continue;
        Spiller spiller{*scope, {}, {}, {}};
        for (py::handle value : objects) spiller.add(value);
        spiller.run();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Untracked blocks

void save_tensors(py::tuple tensors) {
    const unsigned long thread = current_thread();
    for (py::handle tensor : tensors) {
        if (!is_tensor(tensor)) continue;
        if (py::object storage = storage_of(tensor)) note_storage(storage);  // every open undo recording it
        // Its recorded gradient is written too (accumulated in place).
        for (Scope *scope : open_scopes()) {
            if (scope->thread != thread || !here(*scope)) continue;
            auto record = scope->tensor_index.find(address(tensor));
            if (record == scope->tensor_index.end() || !record_is(*scope, true, record->second, tensor)) continue;
            const size_t grad = scope->tensors[record->second].grad;
            if (grad != kNone && scope->tensors[grad].storage != kNone)
                save_storage(*scope, scope->tensors[grad].storage, false);
        }
    }
}

// Tensors of this thread's open undos whose version counter moved while no copy was taken are marked with where that
// happened (the first place seen): before an Untracked block (`elsewhere`), or in it (`untracked`).
void mark_moved(TensorRecord::Moved where) {
    const unsigned long thread = current_thread();
    for (Scope *scope : open_scopes()) {
        if (scope->thread != thread || !here(*scope)) continue;
        for (TensorRecord &record : scope->tensors) {
            if (record.moved != TensorRecord::unmoved || record.version < 0 || record.storage == kNone ||
                scope->storages[record.storage].saved())
                continue;
            guarded([&] {  // only a finer cause is at stake
                py::object t = record.tensor ? record.tensor : deref(record.weak);
                if (t && version_of(t) != record.version) record.moved = where;
            });
        }
    }
}

// Before an Untracked block: the checksum of every recorded CPU storage of this thread's undos that has no copy (a
// write through `.data` in the block moves no version counter; a restore compares). Taken once per storage, and only
// here (or at record time, in shared memory): at record time it would cost a successful smash 3-4 ms per 73 MB.
void checksum_unsaved() {
    const unsigned long thread = current_thread();
    std::unordered_map<std::uintptr_t, std::uint64_t> taken;  // a storage nested undos record is read once
    for (Scope *scope : open_scopes()) {
        if (scope->thread != thread || !here(*scope)) continue;
        for (StorageRecord &record : scope->storages) {
            if (record.has_checksum || record.saved()) continue;
            guarded([&] {
                py::object storage = deref(record.weak);
                if (!storage) return;
                auto found = taken.find(address(storage));
                if (found != taken.end()) {
                    record.checksum = found->second;
                    record.has_checksum = true;
                } else if ((record.has_checksum = storage_checksum(storage, record.checksum))) {
                    taken[address(storage)] = record.checksum;
                }
            });
        }
    }
}

void suspend_tracking() {
    auto found = trackers().find(current_thread());
    if (found == trackers().end()) return;
    if (found->second.suspended++ == 0) remove_mode(found->second.mode);
}

void resume_tracking() {
    auto found = trackers().find(current_thread());
    if (found == trackers().end() || found->second.suspended == 0) return;
    if (--found->second.suspended == 0 && found->second.depth > 0 && !on_stack(found->second.mode))
        push_mode(found->second.mode);
}

}  // namespace undo
