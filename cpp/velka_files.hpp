// Files shared between processes: an exclusive lock on a folder, and the folder of one run of a job that other
// runs (in this process or another) may find beside it.
#pragma once

#include "velka_core.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk {

// An exclusive advisory lock (`flock`) on a folder, held until `release()` or destruction. Holders exclude each
// other across processes and across open descriptors of one process; a process that dies releases its locks, so a
// folder whose lock can be taken has no living holder.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    ~FolderLock() {
        try {
            release();
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("releasing a folder lock");
        }
    }

    // Takes the lock on `folder` (an existing folder), waiting for it when `wait`; without `wait`, returns false
    // (holding nothing) while another holder has it.
    bool acquire(py::handle folder, bool wait) {
        release();
        const py::object &os = VK_MODULE("os");
        const py::object &fcntl = VK_MODULE("fcntl");
        py::object fd = os.attr("open")(folder, os.attr("O_RDONLY"));
        Transaction opened;
        opened.on_rollback([fd] { VK_MODULE("os").attr("close")(fd); });
        py::object flags = fcntl.attr("LOCK_EX");
        if (!wait) flags = flags | fcntl.attr("LOCK_NB");
        try {
            fcntl.attr("flock")(fd, flags);
        } catch (py::error_already_set &error) {
            if (!wait && error.matches(PyExc_BlockingIOError)) return false;
            throw;
        }
        opened.commit();
        fd_ = fd;
        return true;
    }

    bool held() const { return static_cast<bool>(fd_); }

    void release() {
        if (!fd_) return;
        py::object fd = std::move(fd_);
        fd_ = py::object();
        VK_MODULE("os").attr("close")(fd);
    }

private:
    py::object fd_;
};

// Creates the folder `folder` (a path) with its missing parents. Rolling `undo` back removes the folders made here,
// the deepest first, as long as they are empty: a refusal before anything was written leaves the disk as it was,
// and a folder something was written into stays with its parents.
inline void make_folders(Transaction &undo, const py::object &folder) {
    std::vector<py::object> made;  // deepest first
    for (py::object at = folder; !truthy(at.attr("exists")());) {
        made.push_back(at);
        py::object parent = at.attr("parent");
        if (compare(parent, at, Py_EQ)) break;
        at = parent;
    }
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    if (made.empty()) return;
    undo.on_rollback([made] {
        for (const py::object &at : made) {
            try {
                VK_MODULE("os").attr("rmdir")(at);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OSError)) throw;
                return;  // not empty, or gone: it and its parents stay
            }
        }
    });
}

// Whether `number` (an errno, or None) says a write found no room: a full disk (ENOSPC), a user's quota used up
// (EDQUOT), a file over the process's size limit (EFBIG).
inline bool no_room_code(const py::object &number) {
    if (number.is_none()) return false;
    for (const char *name : {"ENOSPC", "EDQUOT", "EFBIG"}) {
        py::object code = getattr_or_null(VK_MODULE("errno"), name);
        if (code && compare(number, code, Py_EQ)) return true;
    }
    return false;
}

// The write refused for want of room that `error` is or was raised from (a library may wrap it: datasets' builder
// raises its own error from it): an OSError of a full disk, a quota or a file-size limit (`no_room_code`), found
// along the causes and contexts; null when there is none. Where only a text along them carries the errno, an OSError
// of that errno (its system text as `strerror`) stands for it: shutil's `Error` (`copytree`) lists the texts of the
// OSErrors it collected ("[Errno 28] ..."), and an error of a Rust library (safetensors' `SafetensorError`) carries
// the system's "(os error 28)".
inline py::object out_of_room(const py::error_already_set &error) {
    std::vector<py::object> chain;
    for (py::object at = error.value(); chain.size() < 16 && at && !at.is_none();) {
        chain.push_back(at);
        py::object cause = getattr_or(at, "__cause__", py::none());
        at = cause.is_none() ? getattr_or(at, "__context__", py::none()) : cause;
    }
    for (const py::object &at : chain)
        if (py::isinstance(at, py::handle(PyExc_OSError)) && no_room_code(getattr_or(at, "errno", py::none())))
            return at;
    for (const py::object &at : chain) {
        const bool listed = py::isinstance(at, VK_IMPORT("shutil", "Error"));
        py::object found;
        try {
            found = VK_IMPORT("re", "findall")(listed ? R"(\[Errno (\d+)\])" : R"(\(os error (\d+)\))", py::str(at));
        } catch (py::error_already_set &unread) {  // an exception whose text cannot be had tells nothing
            if (!unread.matches(PyExc_Exception)) throw;
            continue;
        }
        for (const py::object &digits : items(found)) {
            py::object number = VK_IMPORT("builtins", "int")(digits);
            if (no_room_code(number))
                return py::reinterpret_borrow<py::object>(PyExc_OSError)(number, VK_IMPORT("os", "strerror")(number));
        }
    }
    return py::object();
}

// "160.6 MB", "2.5 GB": a size in bytes, in decimal units.
inline std::string size_text(double bytes) {
    const bool giga = bytes >= 1e9;
    char out[32];
    std::snprintf(out, sizeof out, "%.1f %s", bytes / (giga ? 1e9 : 1e6), giga ? "GB" : "MB");
    return out;
}

// Raises `error`, raised from `refused`, a write that found no room (`out_of_room`), again as an OSError of
// `refused`'s errno raised from `error`: its reason, then `what` (the step, where it writes under cache_dir and the
// room it takes there), how to make that room, then `after`.
[[noreturn]] inline void raise_out_of_room(const py::error_already_set &error, const py::object &refused,
                                           const std::string &what, const std::string &after) {
    py::object value = error.value();
    py::object reason = getattr_or(refused, "strerror", py::none());
    const std::string message = (reason.is_none() ? text(refused) : text(reason)) + ": " + what +
                                ". Free that room there, or give the configuration a cache_dir on a disk that has it "
                                "(SmashConfig(cache_dir=...); the default is in the system's temporary folder, "
                                "memory-backed on some systems)." + after;
    py::object raised = py::reinterpret_borrow<py::object>(PyExc_OSError)(refused.attr("errno"), message);
    PyException_SetCause(raised.ptr(), value.inc_ref().ptr());
    PyException_SetContext(raised.ptr(), value.inc_ref().ptr());
    PyErr_SetObject(PyExc_OSError, raised.ptr());
    throw py::error_already_set();
}

// `step()`; a write in it that finds no room is raised again as `raise_out_of_room` does, with the (what, after) that
// `describe()` gives.
template <typename Step, typename Describe>
py::object naming_room(Step &&step, Describe &&describe) {
    try {
        return step();
    } catch (py::error_already_set &error) {
        py::object refused = out_of_room(error);
        if (!refused) throw;
        const std::pair<std::string, std::string> told = describe();
        raise_out_of_room(error, refused, told.first, told.second);
    }
}

// What a run hands over when it ends: the files directly in its folder whose names end in `suffix` and that
// `complete` accepts (a file cut short by a kill is not handed over). An empty suffix hands over nothing.
struct KeptFiles {
    std::string suffix;
    std::function<bool(const py::object &)> complete;
};

// The folder of one run of a job, under a folder shared by every run: `.<prefix>-XXXXXXXX.running` while the run
// lasts, locked by it. When the run ends, whichever way (`finish()`, or the transaction it was opened with rolling
// back after an error or an interrupt), its kept files move into the shared folder under their own names, a name
// already taken getting "-v1", "-v2", ... before the suffix (never overwriting), and the folder goes with everything
// else in it. Opening one first does the same for the running folders whose lock is free: what runs that died
// (killed processes) left behind.
class RunFolder {
public:
    // Sweeps the dead runs of `parent` (created when missing) and opens this run's folder there; `undo` ends the run
    // when it rolls back.
    RunFolder(Transaction &undo, const py::object &parent, const std::string &given_prefix, KeptFiles kept = {})
        : state_(std::make_shared<State>()) {
        state_->parent = parent;
        state_->kept = std::move(kept);
        // The prefix names a folder inside `parent` and nothing else: separators and other characters become "_".
        std::string prefix = given_prefix.empty() ? std::string("run") : given_prefix;
        for (char &c : prefix)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') c = '_';
        VK_MODULE("os").attr("makedirs")(parent, py::arg("exist_ok") = true);
        // Sweeping and creating happen under the shared folder's lock: no run is seen between its creation and
        // the moment it takes its own lock.
        FolderLock shared;
        shared.acquire(parent, true);
        sweep(parent, state_->kept);
        state_->path = VK_MODULE("tempfile").attr("mkdtemp")(py::arg("prefix") = "." + prefix + "-",
                                                             py::arg("suffix") = ".running", py::arg("dir") = parent);
        auto state = state_;
        undo.on_rollback([state] { end(*state); });
        state_->lock.acquire(state_->path, false);
    }

    // The folder, as text.
    const py::object &path() const { return state_->path; }

    // Ends the run: its kept files go into the shared folder, the folder is removed and released. Errors propagate
    // (the folder then stays, with what it keeps, for a later run's sweep); the transaction's rollback does nothing
    // more afterwards.
    void finish() { end(*state_, true); }

    // Moves the kept files of `folder` into `parent` (whose lock the caller holds); returns their new paths.
    static py::list hand_over(const py::object &folder, const py::object &parent, const KeptFiles &kept) {
        py::list placed;
        if (kept.suffix.empty()) return placed;
        const py::object &os = VK_MODULE("os");
        for (const py::object &entry : listing(folder)) {
            const std::string name = py::cast<std::string>(entry.attr("name"));
            if (!ends_with(name, kept.suffix) || name.size() == kept.suffix.size()) continue;
            if (!truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
            py::object file = entry.attr("path");
            if (kept.complete && !kept.complete(file)) continue;
            const std::string stem = name.substr(0, name.size() - kept.suffix.size());
            py::object target = os.attr("path").attr("join")(parent, name);
            for (int version = 1; truthy(os.attr("path").attr("lexists")(target)); ++version)
                target = os.attr("path").attr("join")(parent, stem + "-v" + std::to_string(version) + kept.suffix);
            os.attr("rename")(file, target);
            placed.append(target);
        }
        return placed;
    }

    // Ends the running folders under `parent` that no living run holds (the caller holds `parent`'s lock): their
    // kept files are handed over and the rest removed. A folder whose files cannot be moved stays for a later sweep.
    static void sweep(const py::object &parent, const KeptFiles &kept) {
        std::vector<py::object> dead;
        for (const py::object &entry : listing(parent)) {
            const std::string name = py::cast<std::string>(entry.attr("name"));
            if (name.size() <= std::strlen(kRunning) + 1 || name[0] != '.' || !ends_with(name, kRunning)) continue;
            if (!truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) continue;
            dead.push_back(entry.attr("path"));
        }
        for (const py::object &path : dead) {
            FolderLock probe;
            try {
                if (!probe.acquire(path, false)) continue;
                hand_over(path, parent, kept);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OSError)) throw;
                continue;
            }
            VK_MODULE("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
        }
    }

private:
    static constexpr const char *kRunning = ".running";

    struct State {
        py::object parent, path;
        KeptFiles kept;
        FolderLock lock;
        bool ended = false;
    };

    static bool ends_with(const std::string &name, const std::string &suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The entries of a folder (`os.scandir`, closed before returning).
    static std::vector<py::object> listing(const py::object &folder) {
        py::object entries = VK_MODULE("os").attr("scandir")(folder);
        std::vector<py::object> out;
        with_context(entries, [&](py::object) -> py::object {
            out = items(entries);
            return py::none();
        });
        return out;
    }

    // Hands the kept files over under the shared folder's lock, then removes the folder and releases it. On a
    // rollback (`raise_errors` false) a failure is reported as unraisable and the folder stays for a later sweep.
    static void end(State &state, bool raise_errors = false) {
        if (state.ended || !state.path) return;
        state.ended = true;
        Transaction release;  // never committed: the run's lock goes on every way out
        release.on_rollback([&state] { state.lock.release(); });
        try {
            FolderLock shared;
            shared.acquire(state.parent, true);
            hand_over(state.path, state.parent, state.kept);
        } catch (py::error_already_set &error) {
            if (raise_errors || !error.matches(PyExc_OSError)) throw;
            error.discard_as_unraisable("handing over the files of a finished run");
            return;
        }
        VK_MODULE("shutil").attr("rmtree")(state.path, py::arg("ignore_errors") = true);
    }

    std::shared_ptr<State> state_;
};

}  // namespace vk
