// Saving the original bytes of a recorded storage, once: in memory when small, else to the spill file (through the
// writer, or written at once with the GIL let go); a copy another undo of the nest took after this one opened is
// shared instead; a write the tracker or a watch sees saves first. A save marks its record busy while it works (see
// lock.hpp): the offset in the file is taken in a stretch, the bytes are written outside it. Touches the scope's
// storage records, its byte counts and the spill file.

namespace undo {

// Room in the spill file for `bytes` more and `slack` bytes of alignment, taken at once: a full disk or a file-size
// limit is known before anything is handed to the writer. False (with the warning) when the file cannot take them.
bool reserve_room(Scope &scope, long long bytes, long long slack) {
    std::shared_ptr<SpillFile> held = scope.spill;
    if (!open_spill_file(held, bytes)) return false;
    SpillFile &file = *held;
    const long long a = kDirectAlign;
    const long long start = (file.size + a - 1) / a * a;
    const long long length = bytes + slack;
    const long long size = file.size;
    struct stat before {};
    if (length <= 0 || ::fstat(file.fd, &before) != 0) return true;
    int error = 0;
    {
        LetGilGo nogil;
        while (::fallocate(file.fd, 0, start, length) != 0 && (error = errno) == EINTR) error = 0;
    }
    if (error == 0) file.reserved = std::max(file.reserved, start + length);
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS) return true;  // none taken: the writes find out
    // What part it took goes again, unless another thread's save placed bytes in the file meanwhile.
    if (file.size == size && ::ftruncate(file.fd, before.st_size) != 0) {}
    spill_failed(file, bytes, std::strerror(error));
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

// Saves the bytes of record `index` (its storage, or a uint8 tensor of them) to the spill file, which is open: handed
// to the writer (`queued`; a small record into a pack), or written now, the GIL let go (a Ctrl-C on the main thread
// ends that write between chunks: `interrupted`, nothing of it kept). `failed` when the file could not take them (then
// nothing of them stays in the file, and the caller keeps the values in memory). The record is marked by this thread,
// whose own work runs (`own`).
enum class Spilled { written, failed, interrupted };

Spilled write_spill(Scope &scope, size_t index, SpillFile &file, const py::object &source, long long n,
                    long long needed, bool queued, OwnWork &own, bool on_cpu = false) {
    if (file.fd < 0) return Spilled::failed;
    // A CPU storage is read where it is (no tensor made).
    py::object cpu = source;
    if (is_tensor(source) || !(on_cpu || vk::is_text(py::str(source.attr("device").attr("type")), "cpu"))) {
        own.ops();
        cpu = is_tensor(source) ? source.attr("cpu")().attr("contiguous")() : storage_bytes(source).attr("cpu")();
    }
    const char *data = data_of(cpu);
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
        return Spilled::written;
    }
    // The offset is taken before the GIL is let go: a save of another thread appends after it.
    const long long before = file.size;
    const long long offset = reserve_spill(file, data, n);
    const long long first = first_block_of(data, n);
    std::vector<std::uint64_t> sums;
    int error = 0;
    CtrlC interrupted;
    {
        LetGilGo nogil;
        ChunkBuffer buffer;
        // Tests' slow disk: the pause spread over the chunks, a Ctrl-C answered in it.
        const long long delay = g_write_delay_us.load();
        auto stop = [&](long long bytes) {
            const auto share = std::chrono::microseconds(n > 0 ? delay * bytes / n : 0);
            const auto until = std::chrono::steady_clock::now() + share;
            for (auto now = std::chrono::steady_clock::now(); now < until && !interrupted();
                 now = std::chrono::steady_clock::now())
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kPoll));
            return interrupted();
        };
        error = write_record(file.fd, file.direct, buffer.get(), data, n, offset, first, sums, stop, [](long long) {});
    }
    if (error) {
        if (file.size == offset + n) {  // nothing appended since: the file gives back what part was written
            file.size = before;
            file.reserved = std::min(file.reserved, before);
            if (::ftruncate(file.fd, before) != 0) {}
        }
        if (interrupted.taken()) return Spilled::interrupted;
        spill_failed(file, needed, std::strerror(error));
        return Spilled::failed;
    }
    StorageRecord &record = scope.storages[index];
    record.first_block = first;
    record.spill_offset = offset;
    record.block_sums = std::move(sums);
    scope.spilled += n;
    if (!is_tensor(source)) {  // written without the GIL: another thread may have written it
        own.ops();
        check_copy(scope, index);
    }
    return Spilled::written;
}

// Takes the copy of the same storage another open undo of this process saved after this scope opened (it holds this
// scope's values too): the same memory, or the same bytes of the spill file they share, with their block layout and
// checksums (a copy the writer still holds is shared as it is queued: both records learn its result when it is taken
// back). False when there is none. A stretch: runs no Python code.
bool share_saved(Scope &scope, size_t own, const py::object &storage, bool to_file) {
    const std::uintptr_t key = address(storage);
    for (Scope *other : open_scopes()) {
        if (other == &scope || !here(*other)) continue;
        auto found = other->by_storage.find(key);
        if (found == other->by_storage.end()) continue;
        for (size_t index : found->second) {
            const StorageRecord &saved = other->storages[index];
            if (!saved.saved() || saved.busy || saved.saved_at <= scope.opened_at || !deref(saved.weak).is(storage))
                continue;
            const bool in_file = saved.spill_offset >= 0 && other->spill == scope.spill;
            if (!in_file && (to_file || !saved.values)) continue;
            if (saved.pending && !share_pending(*scope.spill, *other, index, scope, own)) continue;
            const long long n = saved.nbytes;
            StorageRecord &record = scope.storages[own];
            if (in_file) {
                record.spill_offset = saved.spill_offset;
                record.first_block = saved.first_block;
                record.block_sums = saved.block_sums;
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

enum class Saved { yes, no, again, interrupted };

// One attempt at saving the original bytes of a recorded storage, which no other thread marks (the caller looked, with
// nothing run since): small ones in memory, large ones to the spill file (in memory when it cannot take them).
// `to_file` (a spill): to the spill file, by the writer, or nowhere: `no` when the bytes are not saved then (the caller
// keeps holding the storage). `needed`: the bytes of the whole request, for the warning. `again` when it had to make
// the spill file first (Python code ran: the caller looks again, and waits where it finds the record busy).
// `interrupted` when a Ctrl-C ended a write made at once: the record is as before it (the caller gives the Ctrl-C
// back, and looks again when no handler raised).
Saved try_save(Scope &scope, size_t index, bool to_file, long long needed) {
    // Held past the marks: when the undo ends meanwhile, the file goes (and its writer's held bytes) with no mark held.
    const std::shared_ptr<SpillFile> file = scope.spill;
    StorageRecord &record = scope.storages[index];
    py::object storage = deref(record.weak);
    if (!storage) return record.saved() ? Saved::yes : Saved::no;
    if (!record.saved() && share_saved(scope, index, storage, to_file)) {
        Marks marks;
        marks.add(scope, index);
        OwnWork own;
        own.ops();
        check_copy(scope, index);
        return Saved::yes;
    }
    // In memory and to go to the file (a spill of what was copied before), or not saved yet.
    const bool to_move = record.saved() && to_file && record.spill_offset < 0 && record.values;
    if (record.saved() && !to_move) return Saved::yes;
    const long long n = to_move ? vk::arg_index(record.values.attr("numel")(), "numel") : storage_nbytes(storage);
    const py::str device = storage.attr("device").attr("type");
    const bool plain = !to_move && (n == 0 || vk::is_text(device, "meta"));
    const bool file_wanted = to_move ? n > 0 : !plain && (to_file || n >= kMemoryCopyLimit);
    if (file_wanted && scope.spill->fd < 0 && !scope.spill->broken) {
        open_spill_file(scope.spill, needed > 0 ? needed : n);
        return Saved::again;
    }
    Marks marks;
    marks.add(scope, index);
    OwnWork own;
    if (to_move) {
        if (n == 0) return Saved::yes;
        py::object values = record.values;
        const Spilled spilled = write_spill(scope, index, *file, values, n, needed, true, own);
        if (spilled != Spilled::written) return spilled == Spilled::interrupted ? Saved::interrupted : Saved::yes;
        scope.copied -= n;
        record.values = py::object();
        return Saved::yes;
    }
    record.saved_at = ++g_save_clock;
    own.ops();
    if (plain) {
        record.values = storage_bytes(storage).attr("clone")();
        return Saved::yes;
    }
    if (file_wanted) {
        const Spilled spilled = write_spill(scope, index, *file, storage, n, needed > 0 ? needed : n, to_file, own,
                                            vk::is_text(device, "cpu"));
        if (spilled == Spilled::written) return Saved::yes;
        if (spilled == Spilled::interrupted) {
            record.saved_at = 0;
            return Saved::interrupted;
        }
        if (to_file) return Saved::no;
    }
    record.values = storage_bytes(storage).attr("clone")();
    scope.copied += n;
    check_copy(scope, index);
    return Saved::yes;
}

// Saves record `index` of `scope`, an undo of this thread that stays open meanwhile (its own work: a spill, a
// recording, an `Untracked` block's gradients): waits for another thread's mark on it first (`give_up` asked every
// kPoll). See `try_save`; false: not saved.
bool save_storage(Scope &scope, size_t index, bool to_file, long long needed, const GiveUp &give_up) {
    CollectorOff collector;  // the stretches make Python objects
    const StorageRecord &record = scope.storages[index];
    while (true) {
        if (wait_for_marks([&] { return !busy_elsewhere(record); }, give_up) != Waited::ready) return record.saved();
        const Saved saved = try_save(scope, index, to_file, needed);
        if (saved == Saved::interrupted) give_back_interrupt();
        else if (saved != Saved::again) return saved == Saved::yes;
    }
}

// A write into `storage` is about to happen (or an export that lets one happen): its bytes are saved for every open
// undo of this process that records it and has no copy yet. A record another thread marks, or whose bytes the spill
// writer still holds, is waited for (`give_up` asked every kPoll: Ctrl-C raises where the caller may raise), and the
// open undos are looked at again after each wait or Python call (an undo may end meanwhile). Runs on any thread.
void note_storage(py::handle storage, const GiveUp &give_up) {
    if (!storage) return;
    CollectorOff collector;  // the stretches make Python objects
    const std::uintptr_t key = address(storage);
    // (scope's opening, record) waited for already: a record whose write the writer gave up stays pending.
    std::vector<std::pair<unsigned long long, size_t>> done;
    while (true) {
        Scope *scope = nullptr;
        size_t index = kNone;
        for (Scope *open : open_scopes()) {
            if (!here(*open)) continue;  // a forked child's copy writes nothing
            auto found = open->by_storage.find(key);
            if (found == open->by_storage.end()) continue;
            for (size_t i : found->second) {
                const StorageRecord &record = open->storages[i];
                if ((record.pending || !record.saved() || busy_elsewhere(record)) && deref(record.weak).is(storage) &&
                    std::find(done.begin(), done.end(), std::make_pair(open->opened_at, i)) == done.end()) {
                    scope = open;
                    index = i;
                    break;
                }
            }
            if (scope) break;
        }
        if (!scope) return;
        StorageRecord &record = scope->storages[index];
        if (busy_elsewhere(record)) {
            const unsigned long long opened = scope->opened_at;
            // Looked up again at each wake: the scope may end once the mark goes.
            const Waited waited = wait_for_marks([&] {
                const Scope *open = open_scope_at(opened);
                return !open || !busy_elsewhere(open->storages[index]);
            }, give_up);
            if (waited != Waited::ready) return;
            continue;
        }
        if (record.pending) {
            done.emplace_back(scope->opened_at, index);
            // Written, or back in memory when the write failed.
            if (!wait_written(scope->spill, scope, index, give_up)) return;
            continue;
        }
        const Saved saved = try_save(*scope, index, false, 0);
        if (saved == Saved::interrupted) give_back_interrupt();
        if (saved == Saved::again || saved == Saved::interrupted) continue;
        // A copy another undo of the nest has queued, taken over, is waited for on the next look.
        if (!record.pending) done.emplace_back(scope->opened_at, index);
    }
}

void note_write(py::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle item : value) note_write(item);
        return;
    }
    if (!is_tensor(value)) return;
    if (py::object storage = storage_of(value)) note_storage(storage, on_signals());
}

}  // namespace undo
