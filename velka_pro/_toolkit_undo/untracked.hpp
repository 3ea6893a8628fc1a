// Untracked blocks: the given tensors (and their gradients) saved first, the checksum of every other recorded CPU
// storage without a copy taken, tensors whose counter moved before the block marked, and the thread's write tracker
// taken off and put back. Touches the scopes of this thread and its tracker.

namespace undo {

void save_tensors(py::tuple tensors) {
    for (py::handle tensor : tensors) {
        if (!is_tensor(tensor)) continue;
        if (py::object storage = storage_of(tensor)) note_storage(storage, on_signals());  // every open undo recording it
        // Its recorded gradient is written too (accumulated in place).
        for_each_own_scope([&](Scope &scope) {
            auto record = scope.tensor_index.find(address(tensor));
            if (record == scope.tensor_index.end() || !record_is(scope, true, record->second, tensor)) return;
            const size_t grad = scope.tensors[record->second].grad;
            if (grad != kNone && scope.tensors[grad].storage != kNone)
                save_storage(scope, scope.tensors[grad].storage, false, 0, on_signals());
        });
    }
}

// A walk of this thread's open undos in one stretch (see lock.hpp): `visit(scope, failures)` runs no other Python
// code, so no undo opens or ends under it; the errors it notes are reported after the walk.
template <typename F>
void walk_own_scopes(F &&visit, bool own_ops) {
    const unsigned long thread = current_thread();
    std::vector<py::error_already_set> failures;
    {
        OwnWork own;  // the collector paused; with `own_ops`, torch functions and Python dispatch off
        if (own_ops) own.ops();
        for (Scope *scope : open_scopes())
            if (scope->thread == thread && here(*scope)) visit(*scope, failures);
    }
    for (auto &failed : failures) failed.discard_as_unraisable("ending a model undo");
}

// Tensors of this thread's open undos whose version counter moved while no copy was taken are marked with where that
// happened (the first place seen): before an Untracked block (`elsewhere`), or in it (`untracked`). The counters are
// read through torch's base getter with torch functions off: neither a tensor's class nor a torch function mode (what
// `torch.set_default_device` pushes) runs code there.
void mark_moved(TensorRecord::Moved where) {
    walk_own_scopes([&](Scope &scope, std::vector<py::error_already_set> &failures) {
        for (TensorRecord &record : scope.tensors) {
            if (record.moved != TensorRecord::unmoved || record.version < 0 || record.storage == kNone ||
                scope.storages[record.storage].saved())
                continue;
            if (auto failed = vk::failure_of([&] {  // only a finer cause is at stake
                    py::object t = live_tensor(record);
                    if (t && version_of(t) != record.version) record.moved = where;
                }))
                failures.push_back(std::move(*failed));
        }
    }, true);
}

// Before an Untracked block: the checksum of every recorded CPU storage of this thread's undos that has no copy (a
// write through `.data` in the block moves no version counter; a restore compares). Taken once per storage, and only
// here (or at record time, in shared memory): at record time it would cost a successful smash 3-4 ms per 73 MB.
void checksum_unsaved() {
    std::unordered_map<std::uintptr_t, std::uint64_t> taken;  // a storage nested undos record is read once
    walk_own_scopes([&](Scope &scope, std::vector<py::error_already_set> &failures) {
        for (StorageRecord &record : scope.storages) {
            if (record.has_checksum || record.saved()) continue;
            if (auto failed = vk::failure_of([&] {
                    py::object storage = deref(record.weak);
                    if (!storage) return;
                    auto found = taken.find(address(storage));
                    if (found != taken.end()) {
                        record.checksum = found->second;
                        record.has_checksum = true;
                    } else if ((record.has_checksum = storage_checksum(storage, record.checksum))) {
                        taken[address(storage)] = record.checksum;
                    }
                }))
                failures.push_back(std::move(*failed));
        }
    }, false);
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
