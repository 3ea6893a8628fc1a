// Reading saved bytes back: from the in-memory copy, or from the spill file (small records through one window of
// the file), each block checked against the checksum taken when it was written. Touches the spill file's descriptor
// (read only) and the memory it is given to fill; no record.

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

// Reads the spilled bytes of a storage record into `data` (its `nbytes`), then checks each block against its
// checksum; a small record through `ahead` when given. The GIL is let go for a large record only.
void read_spilled(Scope &scope, const StorageRecord &record, char *data, ReadAhead *ahead = nullptr) {
    const long long n = record.nbytes;
    int error = 0;
    long long done = 0;
    bool differs = false;
    auto read = [&] {
        stop_direct(scope.spill->fd, scope.spill->direct);  // reads into any address
        if (ahead && n < kPackLimit)
            if (const char *from = ahead->bytes(scope.spill->fd, record.spill_offset, n)) {
                std::memcpy(data, from, static_cast<size_t>(n));
                done = n;
            }
        while (done < n) {
            const ssize_t got = ::pread(scope.spill->fd, data + done, static_cast<size_t>(n - done),
                                        record.spill_offset + done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error = got < 0 ? errno : -1;
                return;
            }
            done += got;
        }
        size_t block = 0;
        for (long long start = 0, size = std::min(n, record.first_block > 0 ? record.first_block : n); start < n;
             start += size, size = std::min(n - start, kSpillBlock), ++block)
            if (block < record.block_sums.size() &&
                checksum_bytes(reinterpret_cast<const unsigned char *>(data + start), static_cast<size_t>(size)) !=
                    record.block_sums[block])
                differs = true;
    };
    if (n < kPackLimit) {
        read();
    } else {
        py::gil_scoped_release nogil;
        read();
    }
    if (done < n || differs)
        throw std::runtime_error("The model undo could not read back " + std::to_string(n) + " bytes at offset " +
                                 std::to_string(record.spill_offset) + " of its spill file (" +
                                 (done < n ? (error > 0 ? std::strerror(error) : std::string("the file ends early"))
                                           : std::string("they differ from what it wrote: the file was changed since")) +
                                 ").");
}

// Puts the saved bytes of a storage record into `target` (a uint8 tensor of its size): from memory, or read from the
// spill file straight into the target's memory (into a CPU buffer first for another device), with no mapping. The
// writer is done with it (a restore waits for it first).
void read_saved_into(Scope &scope, const StorageRecord &record, const py::object &target) {
    if (record.values) {
        copy_bytes(target, record.values);
        return;
    }
    const long long n = record.nbytes;
    if (n == 0 || record.spill_offset < 0) return;
    const bool on_cpu = vk::is_text(py::str(target.attr("device").attr("type")), "cpu");
    py::object buffer = on_cpu && vk::truthy(target.attr("is_contiguous")())
                            ? target
                            : VK_IMPORT("torch", "empty")(n, py::arg("dtype") = VK_IMPORT("torch", "uint8"));
    read_spilled(scope, record, data_of(buffer));
    if (!buffer.is(target)) copy_bytes(target, buffer);
}

}  // namespace undo
