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
            // Only a finer cause is at stake. The counter is read through torch's base getter: no code of the
            // tensor's class runs (which might end the undo under this loop).
            guarded([&] {
                py::object t = live_tensor(record);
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
