// The spill writer: what `spill` saves is written by a thread of the spill file while the algorithm goes on. A job
// keeps its bytes alive (the replaced layer's memory) until they are written; the thread that made the undo takes
// them back between operations, a write into a storage whose bytes are queued waits for them, and an operation on a
// tensor whose bytes are queued waits until the writer is less than kPaceBytes behind them (so what the model let go
// of and the writer still holds stays within that: a cast runs faster than the disk). Records below kPackLimit lie
// back to back in packs, put together and written at once by the writer. A write that fails leaves the bytes in
// memory (a copy) with the warning of a spill file that cannot be written. Each part of a job names the undo that
// queued it and its record there; an undo that closes drops its claim (a job no undo claims is skipped, and its
// result goes nowhere). The version counters of the recorded tensors a written job holds are read by the undo's
// thread when it takes the job back, or, when it has not within kReadGrace, by a reader thread of the writer with the
// GIL (the writer never waits for the GIL). The undos sharing a file are of one
// thread; a forked child has no writer thread and never touches this one (its lock may be held for ever there).
// Touches the writer's queue and jobs (under its mutex), the file, and, with the GIL, the counters its jobs' parts
// hold and, taking back (on any thread, the records marked while it works on them), the storage records they name. A
// wait for the writer lets the GIL go and, where it may raise, answers Ctrl-C.

namespace undo {

struct SpillWriter {
    std::mutex mutex;
    std::condition_variable wake, written;
    std::deque<SpillJob *> queue;                 // to write, in order
    std::deque<std::unique_ptr<SpillJob>> jobs;   // queued or written, not yet taken back, in order
    std::atomic<long long> finished{0};           // jobs written (or given up) so far
    long long taken = 0;                          // of them taken back
    long long queued = 0;                         // bytes queued so far (by the undos' thread)
    std::atomic<long long> progress{0};           // of them, those the thread is through with, block by block
    long long through = 0;                        // up to the end of the last job it finished (under the mutex)
    std::atomic<bool> stop{false};                // give up what is queued, and the record being written
    bool quit = false, failed = false, busy = false;
    int close_fd = -1;     // closed by the thread as it ends: freeing a large file takes milliseconds
    ChunkBuffer stage;     // what the thread writes from: a record's chunk, or a pack put together
    std::thread thread;
    // Written jobs that hold tensors, by their serial numbers, with when they were written: the undo's thread takes
    // them back (reading their counters) or, past kReadGrace, they go to the reader.
    struct Watched {
        SpillJob *job;
        unsigned long long serial;
        std::chrono::steady_clock::time_point done;
    };
    std::deque<Watched> watched;
    // Jobs whose held tensors' counters the reader is to read, by their serial numbers, and the thread reading them
    // (with its own thread state, once it took the GIL).
    std::vector<std::pair<SpillJob *, unsigned long long>> unread;
    std::condition_variable to_read;
    bool reading = false;
    unsigned long long serials = 0;
    std::thread reader;      // started by the writer when it first hands a job over
    bool no_reader = false;  // it could not be started: counters are read when a job is taken back
    PyThreadState *python = nullptr;
};

// A pause of the writer before each job (tests: a disk slower than the algorithm).
std::atomic<long long> g_write_delay_us{0};

// Whether the spill file's writer belongs to this process (not a forked child's inherited copy).
bool writer_here(const SpillFile &file) { return file.writer && file.process == ::getpid(); }

// Writes a job through the thread's own aligned buffers: a record chunk by chunk, or a pack put together (each
// record's checksum taken as it is copied in), written at once.
template <typename Progress>
int write_job(SpillWriter &writer, SpillJob &job, int fd, std::atomic<bool> &direct, Progress &&progress) {
    if (!job.packed) {
        SpillPart &part = job.parts.front();
        return write_record(fd, direct, writer.stage.get(), part.data, part.n, part.offset, part.first, part.sums,
                            [&writer](long long) { return writer.stop.load(); }, progress);
    }
    const long long a = kDirectAlign;
    const long long start = job.parts.front().offset, length = job.bytes(), padded = (length + a - 1) / a * a;
    char *stage = writer.stage.get();
    if (!stage) return ENOMEM;
    for (SpillPart &part : job.parts) {
        hash::Digest digest;
        digest.copy(reinterpret_cast<unsigned char *>(stage + (part.offset - start)),
                    reinterpret_cast<const unsigned char *>(part.data), static_cast<size_t>(part.n));
        part.sums.push_back(digest.result());
    }
    std::memset(stage + length, 0, static_cast<size_t>(padded - length));  // the pack's blocks are its own
    return put_blocks(fd, direct, stage, padded, start);
}

// The writer takes the GIL only between the interpreter's start and its exit (`atexit`, before it finalises: a thread
// that takes the GIL after that is ended by Python on the spot). The exit closes the gate and waits for entries under
// way; a writer that finds it closed reads nothing.
std::atomic<bool> g_python_open{false}, g_python_closed{false};
std::atomic<int> g_python_entries{0};

void close_python_gate() {
    g_python_closed = true;
    g_python_open = false;
    while (g_python_entries.load() != 0) {
        LetGilGo nogil;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The interpreter's exit closes the gate (registered once, with `atexit`). A forked child has no writer: an entry under
// way in its parent is none of its own (its exit would wait for it for ever).
py::object register_gate_exit() {
    auto failed = vk::failure_of([] {
        py::module_::import("atexit").attr("register")(py::cpp_function(&close_python_gate));
    });
    if (failed) failed->discard_as_unraisable("registering the spill writer's exit");
    ::pthread_atfork(nullptr, nullptr, [] { g_python_entries.store(0); });
    return py::bool_(!failed);
}

// Opens the gate (with the GIL), unless the interpreter's exit closed it already.
void open_python_gate() {
    if (vk::truthy(VK_ONCE(register_gate_exit())) && !g_python_closed.load()) g_python_open = true;
}

// The GIL for the writer (a thread of no Python's own), while the gate is open; false: not taken. The writer's
// thread state is made at its first entry and kept (`thread`) until the writer ends (`leave_python`).
class PythonEntry {
  public:
    explicit PythonEntry(PyThreadState *&thread) {
        g_python_entries.fetch_add(1);
        if (!g_python_open.load()) return;
        if (thread) {
            PyEval_RestoreThread(thread);
        } else {
            PyGILState_Ensure();
            thread = PyThreadState_Get();
        }
        entered_ = true;
    }
    ~PythonEntry() {
        if (entered_) PyEval_SaveThread();
        g_python_entries.fetch_sub(1);
    }
    PythonEntry(const PythonEntry &) = delete;
    PythonEntry &operator=(const PythonEntry &) = delete;
    explicit operator bool() const { return entered_; }

  private:
    bool entered_ = false;
};

// The writer ends: its thread state goes (left to the interpreter's end when the gate is closed).
void leave_python(PyThreadState *thread) {
    if (!thread) return;
    g_python_entries.fetch_add(1);
    if (g_python_open.load()) {
        PyEval_RestoreThread(thread);
        PyGILState_Release(PyGILState_UNLOCKED);  // deletes it and lets the GIL go
    }
    g_python_entries.fetch_sub(1);
}

bool holds_tensors(const SpillJob &job) {
    for (const SpillPart &part : job.parts)
        if (!part.held.empty()) return true;
    return false;
}

// The job numbered `serial`, while the writer still has it (not taken back nor given up); null otherwise. Under the
// lock.
SpillJob *job_numbered(SpillWriter &writer, SpillJob *job, unsigned long long serial) {
    for (const auto &owned : writer.jobs)
        if (owned.get() == job && job->serial == serial) return job;
    return nullptr;
}

// How long a written job is left to the undo's thread: one that runs operations takes it back at its next one
// (reading the counters then), with no GIL asked of it; one that waits (a `join`) leaves it, and the reader reads.
constexpr auto kReadGrace = std::chrono::microseconds(500);

// Reads the version counters of the recorded tensors that the parts of a written job hold, for the jobs the undo's
// thread left past kReadGrace (the writer hands them over: the reader sleeps while the undo's thread takes them
// back): a write another thread makes after this is not in the copy (taking the job back may come much later). With
// the GIL, which the writer does not wait for. The writer's mutex is never held while Python code runs; the counters
// are read through torch's base getter (no code of a tensor subclass). Nothing is read once the gate is closed (the
// counters are read when the job is taken back).
void reader_loop(SpillWriter *writer) {
    // The lowest priority: it reads what the undo's thread leaves (that thread waits then, and gives the reader its
    // core); where they share one core, its wakes do not take the core from the smash.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19) != 0) {}
    std::unique_lock<std::mutex> lock(writer->mutex);
    while (true) {
        writer->to_read.wait(lock, [&] { return writer->quit || !writer->unread.empty(); });
        if (writer->unread.empty()) break;
        std::vector<std::pair<SpillJob *, unsigned long long>> batch;
        batch.swap(writer->unread);
        writer->reading = true;
        lock.unlock();
        {
            PythonEntry python(writer->python);
            for (const auto &[pointer, serial] : batch) {
                if (!python) break;
                std::vector<std::vector<py::object>> tensors;  // held here while their counters are read
                {
                    std::lock_guard<std::mutex> relock(writer->mutex);
                    SpillJob *job = job_numbered(*writer, pointer, serial);
                    if (!job) continue;
                    for (const SpillPart &part : job->parts) {
                        tensors.emplace_back();
                        for (const auto &pair : part.held) tensors.back().push_back(pair.second);
                    }
                }
                std::vector<std::vector<long long>> versions;
                for (const auto &part : tensors) {
                    versions.emplace_back();
                    for (const py::object &tensor : part) {
                        long long version = -2;  // unknown: read when taken back
                        vk::failure_of([&] { version = version_of(tensor); });
                        versions.back().push_back(version);
                    }
                }
                std::lock_guard<std::mutex> relock(writer->mutex);
                if (SpillJob *job = job_numbered(*writer, pointer, serial))
                    for (size_t i = 0; i < job->parts.size() && i < versions.size(); ++i)
                        if (versions[i].size() == job->parts[i].held.size()) job->parts[i].versions = versions[i];
            }
        }
        lock.lock();
        writer->reading = false;
        writer->written.notify_all();
    }
    lock.unlock();
    leave_python(writer->python);
}

// The testing pause before a job (`g_write_delay_us`), cut short once the writer is told to stop or no undo claims the
// job any more (a closed undo's writes are not waited for); false then.
bool delay_job(SpillWriter &writer, const SpillJob &job) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(g_write_delay_us.load());
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(writer.mutex);
            if (writer.stop.load() || !job.claimed()) return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
    }
    return true;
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
    // Written jobs the undo's thread has not taken back within kReadGrace go to the reader (one taken back needs
    // nothing); the writer is the reader's clock, so the reader wakes only for what is left to it.
    auto hand_over_late = [writer] {
        const auto now = std::chrono::steady_clock::now();
        bool handed = false, dropped = false;
        while (!writer->watched.empty()) {
            const SpillWriter::Watched &oldest = writer->watched.front();
            if (job_numbered(*writer, oldest.job, oldest.serial)) {
                if (now - oldest.done < kReadGrace) break;
                writer->unread.emplace_back(oldest.job, oldest.serial);
                handed = true;
            }
            writer->watched.pop_front();
            dropped = true;
        }
        if (handed && !writer->reader.joinable()) {
            try {
                writer->reader = std::thread(reader_loop, writer);
            } catch (const std::system_error &) {
                writer->no_reader = true;
                writer->unread.clear();
            }
        }
        if (handed) writer->to_read.notify_one();
        if (dropped) writer->written.notify_all();
    };
    auto ready = [writer] { return writer->quit || !writer->queue.empty(); };
    std::unique_lock<std::mutex> lock(writer->mutex);
    while (true) {
        hand_over_late();
        if (writer->queue.empty()) {
            if (writer->quit) break;
            if (writer->watched.empty())
                writer->wake.wait(lock, ready);
            else
                writer->wake.wait_until(lock, writer->watched.front().done + kReadGrace, ready);
            continue;
        }
        SpillJob *job = writer->queue.front();
        writer->queue.pop_front();
        int error = ECANCELED;
        // After a failure the file is not tried again; a job no undo claims any more is not written.
        if (!writer->stop.load() && !writer->failed && job->claimed()) {
            writer->busy = true;
            lock.unlock();
            const bool wanted = delay_job(*writer, *job);
            error = wanted ? write_job(*writer, *job, fd, *direct, advance) : ECANCELED;
            lock.lock();
            if (error == 0 && !writer->no_reader && holds_tensors(*job))
                writer->watched.push_back({job, job->serial, std::chrono::steady_clock::now()});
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
    writer->to_read.notify_all();  // told to quit
    lock.unlock();
    if (writer->reader.joinable()) writer->reader.join();
    close_descriptor(&writer->close_fd);
    delete writer;  // detached by then; its jobs were taken out
}

// Starts the writer of the spill file; false when no thread can be started (the caller writes itself).
bool start_writer(SpillFile &file) {
    if (file.process != ::getpid()) return false;
    if (file.writer) return true;
    open_python_gate();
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
    job->serial = ++writer->serials;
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

// A copy of a live storage's bytes is complete (`held`: its recorded tensors, held while the writer had it, with
// `versions`, their counters read when the writer was through, where it read them; empty: the ones alive now). A
// recorded tensor on it whose version counter had moved since it was recorded was written where the write tracker
// does not see (a tracked write saves first, and waits for a copy being written), so the copy may hold that write:
// the tensor is marked, and a restore names its storage. A write after the copy was complete is not in it.
void check_copy(Scope &scope, size_t storage, const std::vector<std::pair<size_t, py::object>> &held = {},
                const std::vector<long long> &versions = {}) {
    if (storage >= scope.storages.size()) return;
    py::object live;  // asked for only when a counter moved
    auto check = [&](size_t index, const py::object &tensor, long long version) {
        if (index >= scope.tensors.size() || !tensor) return;
        TensorRecord &record = scope.tensors[index];
        if (record.version < 0 || record.moved == TensorRecord::untracked || record.moved == TensorRecord::copied)
            return;
        vk::failure_of([&] {  // only the naming of a write is at stake
            if ((version == -2 ? version_of(tensor) : version) == record.version) return;
            if (!live) live = deref(scope.storages[storage].weak);
            py::object now = raw_storage_of(tensor);
            if (now && live && now.is(live)) record.moved = TensorRecord::copied;
        });
    };
    if (!held.empty()) {
        for (size_t i = 0; i < held.size(); ++i)
            check(held[i].first, held[i].second, versions.size() == held.size() ? versions[i] : -2);
        return;
    }
    for (size_t index : scope.storages[storage].tensors) check(index, live_tensor(scope.tensors[index]), -2);
}

// Takes back what the writer finished (on any thread that holds the file): a written record gets its checksums; one
// that was not written keeps a copy of its bytes in memory, and the warning of a spill file that cannot be written is
// given. The records are marked busy while this thread copies them and checks their tensors' counters (the undo's own
// work); the bytes the jobs held are let go last, with no mark held (a replaced layer's memory goes here, and its
// finalisers run).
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
    if (finished.empty()) return;
    // What each finished part gives back to: the undo that queued it and those that took the copy over (a closed one:
    // nothing). Marked in the stretch that took the jobs: no undo ends under this thread's work.
    struct Owner {
        Scope *scope;
        size_t index;
        SpillPart *part;
        bool queued_it, failed;
    };
    std::vector<Owner> owners;
    Marks marks;
    int failure = 0;
    long long needed = 0;
    for (auto &job : finished)
        for (SpillPart &part : job->parts) {
            std::vector<std::pair<Scope *, size_t>> named = part.sharers;
            named.insert(named.begin(), {part.scope, part.record});
            for (size_t i = 0; i < named.size(); ++i) {
                Scope *scope = named[i].first;
                const size_t index = named[i].second;
                if (!scope || index >= scope->storages.size()) continue;
                StorageRecord &record = scope->storages[index];
                record.pending = false;
                marks.add(*scope, index);
                owners.push_back({scope, index, &part, i == 0, job->error != 0});
                if (job->error == 0) {
                    record.block_sums = part.sums;
                    continue;
                }
                record.spill_offset = -1;
                record.block_sums.clear();
                scope->spilled -= part.n;
                scope->copied += part.n;
                if (job->error != ECANCELED && !failure) failure = job->error, needed = job->needed;
            }
        }
    {
        OwnWork own;
        own.ops();
        std::unordered_map<SpillPart *, py::object> copies;  // a copy of a part's bytes, shared by its records
        for (const Owner &owner : owners) {
            if (owner.failed) {
                py::object &values = copies[owner.part];
                // The part holds a CPU storage or a uint8 tensor of its bytes; the copy is a uint8 tensor.
                if (!values)
                    values = (is_tensor(owner.part->owner) ? owner.part->owner : storage_bytes(owner.part->owner))
                                 .attr("clone")();
                owner.scope->storages[owner.index].values = values;
            }
            if (owner.queued_it && !owner.part->held.empty())
                check_copy(*owner.scope, owner.index, owner.part->held, owner.part->versions);
            else if (!owner.queued_it)
                check_copy(*owner.scope, owner.index);
        }
    }
    marks.release();
    if (failure) spill_failed(file, needed, std::strerror(failure));
    PausesLifted collector;  // the finalisers of what goes run as they would
    finished.clear();
}

// Waits until the writer is through with the writes `scope` (null: any undo) queued for `record` (kNone: all of them),
// then takes back. The wait lets the GIL go; `give_up`, asked every kPoll, may end it (false) or raise. The caller
// looks at the scopes again after it (`scope` may have ended).
bool wait_written(std::shared_ptr<SpillFile> file, const Scope *scope, size_t record, const GiveUp &give_up = {}) {
    if (!file || !writer_here(*file)) return true;
    close_pack(*file);
    SpillWriter *writer = file->writer;
    long long target = writer->queued;
    if (scope) target = record == kNone ? scope->queued_to
                        : record < scope->storages.size() ? scope->storages[record].queue_end : 0;
    if (!wait_on(writer->mutex, writer->written, [&] { return writer->through >= target || writer->stop.load(); },
                 give_up))
        return false;
    take_back(*file);
    return true;
}

// An undo that closes lets go of its queued writes: they are not written, and their results touch none of its
// records.
void drop_claims(Scope &scope) {
    if (!scope.spill || !writer_here(*scope.spill)) return;
    SpillFile &file = *scope.spill;
    auto drop = [&scope](SpillPart &part) {
        if (part.scope == &scope) part.scope = nullptr;
        for (auto &sharer : part.sharers)
            if (sharer.first == &scope) sharer.first = nullptr;
    };
    std::lock_guard<std::mutex> lock(file.writer->mutex);
    for (auto &job : file.writer->jobs)
        for (SpillPart &part : job->parts) drop(part);
    if (file.pack)
        for (SpillPart &part : file.pack->parts) drop(part);
}

// Another undo of the nest takes over the copy of record `index` of `other`, still queued in the writer (or in the open
// pack): its record `own` learns the result when it is taken back. False when no queued part holds it.
bool share_pending(SpillFile &file, const Scope &other, size_t index, Scope &scope, size_t own) {
    if (!writer_here(file)) return false;
    auto join = [&](SpillJob &job) {
        for (SpillPart &part : job.parts)
            if (part.scope == &other && part.record == index) {
                part.sharers.emplace_back(&scope, own);
                return true;
            }
        return false;
    };
    if (file.pack && join(*file.pack)) return true;
    std::lock_guard<std::mutex> lock(file.writer->mutex);  // the writer reads the claims
    for (auto &job : file.writer->jobs)
        if (join(*job)) return true;
    return false;
}

// Ends the writer (with the GIL): what is queued is given up, the record being written stops at its next block, and
// the thread closes the spill file on its way out.
void stop_writer(SpillFile &file) {
    SpillWriter *writer = file.writer;
    file.writer = nullptr;
    std::unique_ptr<SpillJob> pack = std::move(file.pack);
    std::deque<std::unique_ptr<SpillJob>> jobs;
    {
        LetGilGo nogil;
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

// Takes back what the writers of this thread's open undos finished (between operations).
void take_back_written() {
    const unsigned long thread = current_thread();
    std::vector<std::shared_ptr<SpillFile>> files;
    for (Scope *scope : open_scopes())  // what needs no system call first: this runs at every operation
        if (scope->thread == thread && scope->spill && scope->spill->writer &&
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
    wait_on(writer->mutex, writer->written,
            [&] { return writer->progress.load() >= target || writer->stop.load(); }, on_signals());
    take_back(*file);
}

// The spill files of this thread's open undos that have a writer here, each once (held: a wait lets the GIL go).
std::vector<std::shared_ptr<SpillFile>> this_threads_spill_files() {
    const unsigned long thread = current_thread();
    std::vector<std::shared_ptr<SpillFile>> files;
    for (Scope *scope : open_scopes())
        if (scope->thread == thread && here(*scope) && scope->spill && writer_here(*scope->spill) &&
            std::find(files.begin(), files.end(), scope->spill) == files.end())
            files.push_back(scope->spill);
    return files;
}

// Testing: waits until the writers of this thread's open undos are through with what is queued, taking nothing back.
void await_writers() {
    for (auto &file : this_threads_spill_files()) {
        if (!writer_here(*file)) continue;
        close_pack(*file);
        SpillWriter *writer = file->writer;
        const long long target = writer->queued;
        wait_on(writer->mutex, writer->written, [&] {
            return (writer->through >= target && writer->watched.empty() && writer->unread.empty() &&
                    !writer->reading) ||
                   writer->stop.load();
        }, on_signals());
    }
}

// Waits for the writers of this thread's open undos (before a block the write tracker does not see).
void finish_spills() {
    for (auto &file : this_threads_spill_files()) wait_written(file, nullptr, kNone, on_signals());
}

}  // namespace undo
