// Reading saved bytes back: from the in-memory copy, or from the spill file (small records through one window of
// the file), each block checked against the checksum taken when it was written. Bytes that fail their check never
// land in live memory; a block of live memory that still holds what was written is not read at all. Touches the spill
// file's descriptor (read only) and the memory it is given to fill; no record.

namespace undo {

// Copies `source` into `target` (uint8 tensors of one size) without recording it for autograd.
void copy_bytes(const py::object &target, const py::object &source) {
    if (vk::truthy(target.attr("is_inference")()))
        vk::with_context(VK_IMPORT("torch", "inference_mode")(), [&](py::object) { return target.attr("copy_")(source); });
    else
        vk::with_context(VK_IMPORT("torch", "no_grad")(), [&](py::object) { return target.attr("copy_")(source); });
}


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

// What reading a spilled record back found: the blocks whose bytes did not arrive or differ from what was written
// (none: all of it came back). A block's checksum is of the bytes written, so one that arrives and fails it was
// changed in the file.
struct ReadBack {
    std::vector<std::pair<long long, long long>> lost;  // (start, size) of each block not put back
    int error = 0;  // a read's errno; -1: the file ends early; 0: every lost block arrived and failed its checksum
    bool ok() const { return lost.empty(); }

    std::string message(const StorageRecord &record) const {
        long long bytes = 0;
        for (const auto &block : lost) bytes += block.second;
        const long long at = lost.empty() ? record.spill_offset : record.spill_offset + lost.front().first;
        return "The model undo could not read back " + std::to_string(bytes) + " bytes at offset " +
               std::to_string(at) + " of its spill file (" +
               (error > 0   ? std::string(std::strerror(error))
                : error < 0 ? std::string("the file ends early")
                            : std::string("they differ from what it wrote: the file was changed since")) +
               ").";
    }
};

// Calls `f(block, start, size)` for each block of a spilled record: the first ends where the record's address
// reached a multiple of kSpillBlock when it was written, the others are kSpillBlock long.
template <typename F>
void for_each_block(const StorageRecord &record, F &&f) {
    const long long n = record.nbytes;
    size_t block = 0;
    for (long long start = 0, size = std::min(n, record.first_block > 0 ? record.first_block : n); start < n;
         start += size, size = std::min(n - start, kSpillBlock), ++block)
        f(block, start, size);
}

// Whether `size` bytes at `data` are what block `block` of the record held when it was written.
bool block_matches(const StorageRecord &record, size_t block, const char *data, long long size) {
    return block >= record.block_sums.size() ||
           checksum_bytes(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(size)) ==
               record.block_sums[block];
}

// Reads up to `n` bytes at `offset` of the spill file into `data`; the bytes read, with `error` set when fewer
// (an errno, or -1 at the file's end).
long long read_at(int fd, char *data, long long n, long long offset, int &error) {
    long long done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, data + done, static_cast<size_t>(n - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? errno : -1;
            break;
        }
        done += got;
    }
    return done;
}

// Runs `read` without the GIL for a large record (a small one is done sooner than the GIL changes hands).
template <typename F>
void off_gil_when_large(long long n, F &&read) {
    if (n < kPackLimit) {
        read();
    } else {
        LetGilGo nogil;
        read();
    }
}

// Reads the spilled bytes of a storage record into `data` (fresh memory of its `nbytes`), each block checked against
// its checksum; a block that does not arrive or fails its check is zeros there. A small record through `ahead` when
// given.
ReadBack read_spilled(Scope &scope, const StorageRecord &record, char *data, ReadAhead *ahead = nullptr) {
    const long long n = record.nbytes;
    ReadBack out;
    off_gil_when_large(n, [&] {
        const int fd = scope.spill->fd;
        stop_direct(fd, scope.spill->direct);  // reads into any address
        long long done = 0;
        if (ahead && n < kPackLimit)
            if (const char *from = ahead->bytes(fd, record.spill_offset, n)) {
                std::memcpy(data, from, static_cast<size_t>(n));
                done = n;
            }
        if (done < n) done += read_at(fd, data + done, n - done, record.spill_offset + done, out.error);
        for_each_block(record, [&](size_t block, long long start, long long size) {
            const bool arrived = start + size <= done;
            if (arrived && block_matches(record, block, data + start, size)) return;
            out.lost.emplace_back(start, size);
            std::memset(data + start, 0, static_cast<size_t>(size));
        });
        if (out.ok()) out.error = 0;
    });
    return out;
}

// Puts the spilled bytes of a storage record back into the live memory at `data` (its `nbytes`): a block that still
// holds what was written is left as it is (not read), the others are read into a buffer of one block and copied only
// once they pass their check (a block that fails keeps the bytes it has).
ReadBack put_back_spilled(Scope &scope, const StorageRecord &record, char *data) {
    ReadBack out;
    off_gil_when_large(record.nbytes, [&] {
        const int fd = scope.spill->fd;
        std::vector<char> buffer;
        for_each_block(record, [&](size_t block, long long start, long long size) {
            if (block < record.block_sums.size() && block_matches(record, block, data + start, size)) return;
            stop_direct(fd, scope.spill->direct);
            buffer.resize(static_cast<size_t>(size));
            int error = 0;
            const bool arrived = read_at(fd, buffer.data(), size, record.spill_offset + start, error) == size;
            if (arrived && block_matches(record, block, buffer.data(), size)) {
                std::memcpy(data + start, buffer.data(), static_cast<size_t>(size));
                return;
            }
            if (!arrived && !out.error) out.error = error;
            out.lost.emplace_back(start, size);
        });
    });
    return out;
}

// Puts the saved bytes of a storage record into `target` (a uint8 tensor of its size): from memory, or read from the
// spill file straight into the target's memory (into a CPU buffer first for another device), with no mapping; into
// `live` memory only bytes that pass their check (see `put_back_spilled`), into a new one with zeros where they fail.
// The writer is done with it (a restore waits for it first).
ReadBack read_saved_into(Scope &scope, const StorageRecord &record, const py::object &target, bool live) {
    if (record.values) {
        copy_bytes(target, record.values);
        return {};
    }
    const long long n = record.nbytes;
    if (n == 0 || record.spill_offset < 0) return {};
    if (vk::is_text(py::str(target.attr("device").attr("type")), "cpu") && vk::truthy(target.attr("is_contiguous")()))
        return live ? put_back_spilled(scope, record, data_of(target)) : read_spilled(scope, record, data_of(target));
    py::object buffer = VK_IMPORT("torch", "empty")(n, py::arg("dtype") = VK_IMPORT("torch", "uint8"));
    ReadBack out = read_spilled(scope, record, data_of(buffer));
    if (!live || out.ok()) {
        copy_bytes(target, buffer);
        return out;
    }
    long long from = 0;  // the bytes between the lost blocks
    auto copy_range = [&](long long end) {
        if (end > from) copy_bytes(target.attr("narrow")(0, from, end - from), buffer.attr("narrow")(0, from, end - from));
    };
    for (const auto &block : out.lost) {
        copy_range(block.first);
        from = block.first + block.second;
    }
    copy_range(n);
    return out;
}

}  // namespace undo
