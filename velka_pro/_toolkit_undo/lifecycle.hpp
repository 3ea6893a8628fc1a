// Opening and closing an undo: the recording (before the undo is registered among the open ones), the spill file
// shared by a nest, the end (a stretch that leaves the open undos and drops its claims on the writer's work; a
// release waits first for other threads' marks on its records, a restore and a dropped undo do not), the restore's
// order (writes finished, model, then paths) and its error naming what was not put back, release, and a forked
// child's copy closed without touching anything of its parent's. After its end's stretch nothing of the undo is
// another thread's but a record it already marked: the restore and the drop of its records run on the ending thread,
// and nobody waits for them. Touches the open scopes, the tracker and watch counts, the scope's records and its spill
// file.

namespace undo {

// Lets go of the spill file (its writer stopped and the file closed, then freed by the kernel, when no open undo
// shares it); the writes it queued are given up.
void close_spill(Scope &scope) {
    drop_claims(scope);
    scope.spill.reset();
}

// Takes an open scope off the list of open ones, its claims on the writer's work dropped, and ends the watch when it
// was the last one: a stretch (the caller saw none of its records busy just before). Then its thread's tracker.
void unregister(Scope &scope) {
    if (!scope.open) return;
    {
        CollectorOff collector;
        scope.open = false;
        auto &scopes = open_scopes();
        for (auto it = scopes.begin(); it != scopes.end(); ++it)
            if (*it == &scope) {
                scopes.erase(it);
                break;
            }
        drop_claims(scope);
        stop_watch();
    }
    untrack_thread(scope.thread);
}

// Waits until no thread marks a record of the scope (`give_up` asked every kPoll), then ends it with nothing run
// between (`unregister`). `Waited::ending` when the interpreter ends while another thread marks one (a daemon thread
// that never gets the GIL back): then it is not ended here.
Waited end_when_idle(Scope &scope, const GiveUp &give_up = {}) {
    if (!scope.open) return Waited::ready;
    const Waited waited = here(scope) ? wait_for_marks([&] { return scope.busy == 0; }, give_up) : Waited::ready;
    if (waited == Waited::ready) unregister(scope);
    return waited;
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

// An undo dropped while open ends; one dropped whatever its state lets go of its queued writes.
Scope::~Scope() {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    unregister(*this);
    close_spill(*this);
}

void free_scope_now(Scope *scope) { delete scope; }

// Frees an undo's scope (its object is gone). One whose records another thread marks right now is ended at once and
// freed by the thread that lets its last mark go (a daemon thread that never gets the GIL back, maybe in a save while
// the interpreter ends, leaves it to the process).
void free_scope(void *pointer) {
    auto *scope = static_cast<Scope *>(pointer);
    if (Py_IsInitialized()) {
        py::gil_scoped_acquire gil;
        if (scope->busy > 0 && here(*scope)) {
            unregister(*scope);
            scope->orphaned = true;
            return;
        }
    }
    delete scope;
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

// The undo's one-time set-ups, made before anything is recorded (no stretch, no mark, no pause held): the table of
// torch's originals and what the watch replaces, and the writer's exit (see lock.hpp).
void prepare() {
    originals();
    watch_targets();
    open_python_gate();
}

void undo_init(py::object self, py::tuple roots, py::object spill_dir) {
    prepare();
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
    // Recorded before it is registered: code of the model's classes (a tensor subclass's methods, a property) runs
    // while no other thread can wait for this undo. An object another thread's open undo records is refused here
    // already, and again in the stretch that registers it (an undo that registered meanwhile).
    for (py::handle root : roots) record_root(scope, root);
    {
        CollectorOff collector;
        refuse_what_others_record(scope);
        scope.open = true;
        open_scopes().push_back(&scope);
        start_watch();
    }
    vk::Transaction tracking;  // a failure to push the tracker closes the scope again
    tracking.on_rollback([&scope] { unregister(scope); });
    track_thread(scope.thread);
    tracking.commit();
    Scope *raw = owned.release();
    vk::instance_dict(self)["_scope"] = py::capsule(raw, free_scope);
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

// False when `interrupted()` (asked every kPoll while another thread marks one of its records, e.g. during its save;
// it may raise) said to give up: then nothing changed, and the undo can still restore.
bool undo_release(py::object self, const GiveUp &interrupted = {}) {
    Scope *scope = scope_of(self);
    if (!scope) return true;
    if (scope->open && !here(*scope)) {
        forget(*scope);
        return true;
    }
    // A successful end waits for other threads' saves (answering Ctrl-C through `interrupted`: the undo can still
    // restore then).
    const bool was_open = scope->open;
    const Waited ended = end_when_idle(*scope, interrupted);
    if (ended == Waited::gave_up) return false;
    if (ended == Waited::ending) unregister(*scope);  // the interpreter ends: no waiting for a daemon thread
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
    if (scope->busy == 0) drop_records(*scope);  // else with the scope (see `free_scope`)
    close_spill(*scope);
    after_undo_work();
    return true;
}

void undo_restore(py::object self) {
    Scope *scope = scope_of(self);
    if (!scope || !scope->open) return;
    if (!here(*scope)) return forget(*scope);
    // Every spilled record in the file, or in memory, first (the undo still open: other threads' saves go on). Then
    // it ends without waiting for other threads: a record another thread is saving is one this undo has no copy of
    // yet (its thread waited to write it), and that thread finishes on it alone; the records go once it is done.
    guarded([&] { wait_written(scope->spill, scope, kNone); });
    unregister(*scope);
    // The collector runs as it would: the restore runs code of the model's classes, and other threads run meanwhile
    // (a restore that makes 10,000 let-go layers again takes 15-20% longer than with the collector paused).
    Restorer restorer{*scope};
    restorer.run();
    put_back_paths(*scope, restorer);
    for (PathRecord &record : scope->paths) record.backup = py::none();
    scope->paths.clear();
    if (scope->busy == 0) guarded([&] { drop_records(*scope); });  // else with the scope (see `free_scope`)
    close_spill(*scope);
    guarded(after_undo_work);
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
