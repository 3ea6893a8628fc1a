// The spill file: made unnamed in the spill folder (gone with the process), its descriptors tracked so a forked
// child closes its copies, the one warning when it cannot be made or written, raw block writes (each chunk copied into
// a buffer, the block's checksum taken of the bytes copied, written from there, O_DIRECT where the file system takes
// it) and where a record's bytes go.
// Touches the SpillFile and the file itself; no record of a scope.

namespace undo {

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

// The spill file cannot be made or written: no further attempt, and one warning naming the folder and the bytes
// (issued once the thread's work on the undo is done: see lock.hpp).
void spill_failed(SpillFile &file, long long needed, const std::string &reason) {
    if (file.broken) return;
    file.broken = true;
    char size[64];
    std::snprintf(size, sizeof size, "%lld bytes (%.1f MB)", needed, static_cast<double>(needed) / (1 << 20));
    warn_later("The model undo could not write its spill file in " + file.folder + " (" + reason +
               "); it needed " + size + " there. The values it keeps for a failed smash stay in memory until the "
               "smash ends; free space under the cache directory (`cache_dir`) to keep them out of memory.");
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

// Makes the spill file when there is none yet: the folder first (Python code: run where this thread holds no mark),
// then, with nothing run between the look and the act, the file, unless another thread made it meanwhile (one file
// serves every thread). False when it cannot be made (then the warning).
bool open_spill_file(std::shared_ptr<SpillFile> held, long long needed) {
    SpillFile &file = *held;  // held: the undo may end while Python code runs here
    if (file.fd >= 0) return true;
    if (file.broken) return false;
    std::string folder;
    try {
        PausesLifted collector;  // Python code (a caller's path object): the collector runs as it would
        const py::object &os = VK_MODULE("os");
        if (file.dir && !file.dir.is_none()) {
            py::object path = VK_IMPORT("os.path", "abspath")(os.attr("fsdecode")(os.attr("fspath")(file.dir)));
            folder = vk::text(path);
            os.attr("makedirs")(path, py::arg("exist_ok") = true);
        } else {
            folder = vk::text(VK_IMPORT("tempfile", "gettempdir")());
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (file.fd >= 0) return true;
        if (!folder.empty()) file.folder = folder;
        spill_failed(file, needed, vk::text(py::str(e.value())));
        return false;
    }
    if (file.fd >= 0) return true;  // another thread made it while this one made the folder
    if (file.broken) return false;
    file.folder = folder;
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
        spill_failed(file, needed, std::strerror(error));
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

// Writes whole aligned blocks (`data`, `n` and `offset` aligned to kDirectAlign) of the file's own: with O_DIRECT
// where the file takes it, else through the page cache.
int put_blocks(int fd, std::atomic<bool> &direct, const char *data, long long n, long long offset) {
    if (direct.load()) {
        const int error = write_at(fd, data, n, offset);
        if (error != EINVAL) return error;
        stop_direct(fd, direct);
    }
    return write_at(fd, data, n, offset);
}

// A pause between the copy of a record's first chunk and its write (tests: another thread writing the bytes while
// they are saved).
std::atomic<long long> g_torn_delay_us{0};

// What a record's bytes pass through on their way to the file, at most: a buffer of this size (aligned to
// kDirectAlign) of the writing thread's, which also puts packs together. Each chunk is a write that blocks the writer;
// on one core a quarter of this size takes the smash 10% longer.
constexpr long long kChunk = kPackBytes;

// A buffer of kChunk bytes aligned to kDirectAlign, made at its first use and freed with it; `get()` is null when no
// memory is left.
class ChunkBuffer {
  public:
    ChunkBuffer() = default;
    ~ChunkBuffer() { std::free(data_); }
    ChunkBuffer(const ChunkBuffer &) = delete;
    ChunkBuffer &operator=(const ChunkBuffer &) = delete;
    char *get() {
        if (!data_) data_ = static_cast<char *>(std::aligned_alloc(kDirectAlign, kChunk));
        return data_;
    }

  private:
    char *data_ = nullptr;
};

// Writes a record's `n` bytes at `offset` block by block, each block in chunks copied into `buffer` (aligned, kChunk
// bytes) and written from there, the block's checksum taken of the bytes as they are copied: it is the checksum of
// the bytes written, whatever another thread writes into the storage meanwhile (such a write is in the file's copy or
// not; whether one came is told by the tensors' version counters, read once the record is written). A chunk is written
// as whole aligned blocks, an unaligned head or tail padded with zeros (a record's blocks are its own). 0, or the errno
// of the failure. `stop(bytes)`, asked before each chunk of `bytes`, ends the write (ECANCELED); `progress(bytes)`
// follows each block written.
template <typename Stop, typename Progress>
int write_record(int fd, std::atomic<bool> &direct, char *buffer, const char *data, long long n, long long offset,
                 long long first, std::vector<std::uint64_t> &sums, Stop &&stop, Progress &&progress) {
    const long long a = kDirectAlign;
    if (!buffer) return ENOMEM;
    for (long long start = 0, size = std::min(n, first); start < n;
         start += size, size = std::min(n - start, kSpillBlock)) {
        hash::Digest digest;
        for (long long at = start, end = start + size; at < end;) {
            const long long skip = (offset + at) % a;  // the chunk's place in its first aligned block
            const long long length = std::min(end - at, kChunk - skip);
            if (stop(length)) return ECANCELED;
            std::memset(buffer, 0, static_cast<size_t>(skip));
            digest.copy(reinterpret_cast<unsigned char *>(buffer + skip),
                        reinterpret_cast<const unsigned char *>(data + at), static_cast<size_t>(length));
            if (const long long delay = at == 0 ? g_torn_delay_us.load() : 0)
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
            const long long padded = (skip + length + a - 1) / a * a;
            std::memset(buffer + skip + length, 0, static_cast<size_t>(padded - skip - length));
            if (const int error = put_blocks(fd, direct, buffer, padded, offset + at - skip)) return error;
            at += length;
        }
        sums.push_back(digest.result());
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

}  // namespace undo
