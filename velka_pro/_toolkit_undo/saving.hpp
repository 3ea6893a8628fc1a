// Saving the original bytes of a recorded storage, once: in memory when small, else to the spill file (through the
// writer, or written at once, the GIL let go and the undo's lock held); a copy another undo of the nest took after this
// one opened is shared instead; a write the tracker or a watch sees saves first. Touches the scope's storage records,
// its byte counts and the spill file.

namespace undo {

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
        if (!is_tensor(source))  // the live storage: its tensors are checked once the writer is through with it
            for (size_t tensor : record.tensors) {
                py::object t = live_tensor(scope.tensors[tensor]);
                if (t && scope.tensors[tensor].version >= 0) part.held.emplace_back(tensor, std::move(t));
            }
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
    std::vector<size_t> torn;
    int error = 0;
    {
        py::gil_scoped_release nogil;
        if (const long long delay = g_write_delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        error = write_record(file.fd, file.direct, data, n, offset, first_block_of(data, n), sums, torn, nullptr,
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
    note_torn(scope, index, std::move(torn));
    scope.spilled += n;
    if (!is_tensor(source)) check_copy(scope, index);  // written without the GIL: another thread may have written it
    return true;
}

// Takes the copy of the same storage another open undo of this process saved after this scope opened (it holds this
// scope's values too): the same memory, or the same bytes of the spill file they share, with their block layout and
// checksums (a copy the writer still holds is shared as it is queued: both records learn its result when it is taken
// back). False when there is none.
bool share_saved(Scope &scope, size_t own, const py::object &storage, bool to_file) {
    const std::uintptr_t key = address(storage);
    for (Scope *other : open_scopes()) {
        if (other == &scope || !here(*other)) continue;
        auto found = other->by_storage.find(key);
        if (found == other->by_storage.end()) continue;
        for (size_t index : found->second) {
            const StorageRecord &saved = other->storages[index];
            if (!saved.saved() || saved.saved_at <= scope.opened_at || !deref(saved.weak).is(storage)) continue;
            const bool in_file = saved.spill_offset >= 0 && other->spill == scope.spill;
            if (!in_file && (to_file || !saved.values)) continue;
            if (saved.pending && !share_pending(*scope.spill, *other, index, scope, own)) continue;
            const long long n = storage_nbytes(storage);
            StorageRecord &record = scope.storages[own];
            if (in_file) {
                record.spill_offset = saved.spill_offset;
                record.first_block = saved.first_block;
                record.block_sums = saved.block_sums;
                record.torn = saved.torn;
                record.pending = saved.pending;
                record.queue_end = saved.queue_end;
                if (saved.pending) scope.queued_to = std::max(scope.queued_to, saved.queue_end);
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
    if (!record.saved() && share_saved(scope, index, storage, to_file)) {
        check_copy(scope, index);
        return true;
    }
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
    check_copy(scope, index);
    return true;
}

// A write into `value` (a tensor, or a list of them) is about to happen: save the recorded storages it shares. Runs on
// any thread (the watch), with the undo's lock. A record whose bytes the spill writer still holds is waited for with
// the lock let go (the undo may end meanwhile, giving that write up): the open scopes are looked at again after it.
void note_storage(py::handle storage) {
    if (!storage) return;
    const std::uintptr_t key = address(storage);
    // (scope's opening, record) worked on already: a record whose write the writer gave up stays pending.
    std::vector<std::pair<unsigned long long, size_t>> done;
    for (bool again = true; again;) {
        again = false;
        for (Scope *scope : open_scopes()) {
            if (!here(*scope)) continue;  // a forked child's copy writes nothing
            auto found = scope->by_storage.find(key);
            if (found == scope->by_storage.end()) continue;
            size_t index = kNone;
            for (size_t i : found->second) {
                const StorageRecord &record = scope->storages[i];
                if ((record.pending || !record.saved()) && deref(record.weak).is(storage) &&
                    std::find(done.begin(), done.end(), std::make_pair(scope->opened_at, i)) == done.end()) {
                    index = i;
                    break;
                }
            }
            if (index == kNone) continue;
            again = true;
            if (scope->storages[index].pending) {
                done.emplace_back(scope->opened_at, index);
                wait_written(scope->spill, scope, index);  // written, or back in memory when the write failed
                break;
            }
            save_storage(*scope, index, false);
            // A copy another undo of the nest has queued, taken over, is waited for on the next look.
            if (index >= scope->storages.size() || !scope->storages[index].pending)
                done.emplace_back(scope->opened_at, index);
            break;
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

}  // namespace undo
