// Opening and closing an undo: registration among the open scopes (before recording), the spill file shared by a
// nest, the restore's order (writes finished, model, then paths) and its error naming what was not put back, release,
// and a forked child's copy closed without touching anything of its parent's. Each holds the undo's lock throughout.
// Touches the open scopes, the tracker and watch counts, the scope's records and its spill file.

namespace undo {

// Lets go of the spill file (its writer stopped and the file closed, then freed by the kernel, when no open undo
// shares it); the writes it queued are given up.
void close_spill(Scope &scope) {
    drop_claims(scope);
    scope.spill.reset();
}

// Takes an open scope off the list of open ones and its thread's tracker count (no other thread works on it: they
// wait for the undo's lock).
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

// An undo dropped while open stops counting; one dropped whatever its state lets go of its queued writes. While the
// interpreter ends with the undo's lock held by another thread (a daemon thread that never gets the GIL back, maybe
// in a save), its spill file (descriptor and writer) is kept for the process, for what that thread does without the
// GIL.
Scope::~Scope() {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    Locked lock(true);
    unregister(*this);
    if (!lock) {
        drop_claims(*this);
        static auto *kept = new std::vector<std::shared_ptr<SpillFile>>();  // process lifetime
        kept->push_back(std::move(spill));
        return;
    }
    close_spill(*this);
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
    Locked lock;  // another thread's smash of the same model waits, then sees what this one records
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

// False when `interrupted()` (asked while another thread holds the undo's lock, e.g. during its save) said to give
// up: then nothing changed, and the undo can still restore.
bool undo_release(py::object self, const std::function<bool()> &interrupted = {}) {
    Locked lock(false, interrupted);
    if (!lock) return false;
    Scope *scope = scope_of(self);
    if (!scope) return true;
    if (scope->open && !here(*scope)) {
        forget(*scope);
        return true;
    }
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
    return true;
}

void undo_restore(py::object self) {
    Locked lock;
    Scope *scope = scope_of(self);
    if (!scope || !scope->open) return;
    if (!here(*scope)) return forget(*scope);
    unregister(*scope);
    // Every spilled record in the file, or in memory. The wait lets the lock go: no other thread reaches a closed
    // scope's records but to take back what the writer finished, and the restore reads them after.
    guarded([&] { wait_written(scope->spill, scope, kNone); });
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

}  // namespace undo
