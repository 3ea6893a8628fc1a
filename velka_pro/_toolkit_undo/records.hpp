// What an undo keeps: the records of objects, containers, tensors, storages and kept paths, the scope that holds
// them, the spill file's and the writer's shared types, the save clock, this process's open scopes, and small helpers
// on torch objects (weak references, storages, version counters, the callables the watch replaces). Declarations and
// lookups only: nothing here changes a record or the model.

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
    unsigned long busy = 0;                 // the thread working on it (a save, a take-back), else 0: see lock.hpp
    long long queue_end = 0;                // then the writer's queue up to its write, in bytes (0: in the open pack)
    std::vector<size_t> tensors;            // the tensor records on it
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
    // Where its counter moved unseen: before an Untracked block, in one, or before its storage's copy was complete
    // (the copy may hold that write).
    enum Moved : unsigned char { unmoved, elsewhere, untracked, copied } moved = unmoved;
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
    // The records of other undos of the nest that took this copy over while it was queued (a scope null once closed).
    std::vector<std::pair<Scope *, size_t>> sharers;
    py::object owner;        // holds the bytes until they are written; touched with the GIL only
    // The recorded tensors on a live storage written here, held until the write is taken back: their version counters
    // then tell whether another thread wrote them before the writer read them (touched with the GIL only).
    std::vector<std::pair<size_t, py::object>> held;
    std::vector<long long> versions;  // their counters read once the bytes were written (empty: unread)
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
    unsigned long long serial = 0;  // its number among the writer's jobs (a freed job's address may come again)
    long long bytes() const { return parts.empty() ? 0 : parts.back().offset + parts.back().n - parts.front().offset; }
    bool claimed() const {
        for (const SpillPart &part : parts) {
            if (part.scope) return true;
            for (const auto &sharer : part.sharers)
                if (sharer.first) return true;
        }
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
    int busy = 0;          // its records other threads (or this one) mark busy right now
    bool orphaned = false;  // its undo object is gone while records were marked: the last mark frees it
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

// The open undo opened at `opened` on the save clock (an identity that outlives the undo), or null once it ended.
Scope *open_scope_at(unsigned long long opened) {
    for (Scope *scope : open_scopes())
        if (scope->opened_at == opened) return scope;
    return nullptr;
}

// Calls `f(scope)` for each open undo of this thread, in order, each looked up again before its turn: Python code `f`
// runs may open or end one meanwhile (an undo ended since is skipped).
template <typename F>
void for_each_own_scope(F &&f) {
    const unsigned long thread = current_thread();
    std::vector<unsigned long long> openings;
    for (Scope *scope : open_scopes())
        if (scope->thread == thread && here(*scope)) openings.push_back(scope->opened_at);
    for (unsigned long long opened : openings)
        if (Scope *scope = open_scope_at(opened)) f(*scope);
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

// The recorded tensor while it is alive (held, or still there behind the weak reference), else null.
py::object live_tensor(const TensorRecord &record) { return record.tensor ? record.tensor : deref(record.weak); }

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

// Whether reading a tensor's own attributes may run code of its class (a subclass's methods, `__torch_function__`):
// torch's own two classes run none.
bool plain_tensor(py::handle tensor) {
    py::handle cls = py::type::handle_of(tensor);
    return cls.is(tensor_class()) || cls.is(VK_IMPORT("torch.nn", "Parameter"));
}

// `read(base)` with torch functions off, `base` being torch's base class of tensors: its getters and methods run no
// code of a subclass (nor of a torch function mode).
template <typename F>
py::object read_raw(F &&read) {
    py::object result;
    vk::with_context(VK_IMPORT("torch._C", "DisableTorchFunction")(), [&](py::object) {
        result = read(VK_IMPORT("torch._C", "TensorBase"));
        return py::none();
    });
    return result;
}

// A tensor's version counter, -1 for a tensor without one (inference tensors), read through torch's base getter.
long long version_of(py::handle tensor) {
    try {
        py::object version = plain_tensor(tensor) ? tensor.attr("_version") : read_raw([&](const py::object &base) {
            return base.attr("_version").attr("__get__")(tensor);
        });
        return vk::arg_index(version, "_version");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return -1;  // inference tensors keep no version counter
    }
}

// The storage object of a tensor through torch's base method (no code of a subclass), or null.
py::object raw_storage_of(py::handle tensor) {
    if (plain_tensor(tensor)) return storage_of(tensor);
    try {
        return read_raw([&](const py::object &base) { return base.attr("untyped_storage")(tensor); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_TypeError))
            throw;
        return py::object();
    }
}

long long storage_nbytes(py::handle storage) { return vk::arg_index(storage.attr("nbytes")(), "nbytes"); }

// What the watch replaces, taken before it first does (at an undo's opening: `prepare`): name -> the original
// callable.
py::object originals_now() {
    py::dict out;
    const py::object torch = py::module_::import("torch");
    out["numpy"] = torch.attr("_C").attr("TensorBase").attr("numpy");
    out["__dlpack__"] = torch.attr("Tensor").attr("__dict__")["__dlpack__"];
    out["resize_"] = torch.attr("_C").attr("StorageBase").attr("resize_");
    out["to_dlpack"] = torch.attr("_C").attr("_to_dlpack");
    return std::move(out);
}

const py::object &originals() { return VK_ONCE(originals_now()); }

py::object original(const char *name) { return py::reinterpret_borrow<py::dict>(originals())[name]; }

}  // namespace undo
