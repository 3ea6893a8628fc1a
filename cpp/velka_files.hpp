// Files shared between processes: an exclusive lock on a folder, and the folder of one run of a job that other
// runs (in this process or another) may find beside it.
#pragma once

#include "velka_core.hpp"

#include <cctype>
#include <memory>
#include <string>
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

// The folder of one run of a job, under a folder shared by every run: `.<prefix>-XXXXXXXX.running` while the run
// lasts, locked by it. `keep()` gives it its final name `<prefix>-XXXXXXXX`; a run that ends otherwise (an error, an
// interrupt, or a run that keeps nothing) takes its folder with it when the transaction it was opened with rolls
// back. Opening one first removes the running folders whose lock is free: what runs that died (killed processes)
// left behind.
class RunFolder {
public:
    // Sweeps the dead runs of `parent` (created when missing) and opens this run's folder there; `undo` removes it
    // when it rolls back.
    RunFolder(Transaction &undo, const py::object &parent, const std::string &given_prefix)
        : lock_(std::make_shared<FolderLock>()) {
        // The prefix names a folder inside `parent` and nothing else: separators and other characters become "_".
        std::string prefix = given_prefix.empty() ? std::string("run") : given_prefix;
        for (char &c : prefix)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') c = '_';
        const py::object &os = VK_MODULE("os");
        os.attr("makedirs")(parent, py::arg("exist_ok") = true);
        // Sweeping and creating happen under the shared folder's lock: no run is seen between its creation and
        // the moment it takes its own lock.
        FolderLock shared;
        shared.acquire(parent, true);
        sweep(parent);
        path_ = VK_MODULE("tempfile").attr("mkdtemp")(py::arg("prefix") = "." + prefix + "-",
                                                      py::arg("suffix") = ".running", py::arg("dir") = parent);
        auto lock = lock_;
        py::object path = path_;
        undo.on_rollback([lock, path] {
            VK_MODULE("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
            lock->release();
        });
        lock_->acquire(path_, false);
    }

    // The folder, as text.
    const py::object &path() const { return path_; }

    // Renames the folder to its final name and releases it; returns the new path. Call it before the transaction
    // given to the constructor commits.
    py::object keep() {
        const py::object &os = VK_MODULE("os");
        py::object head = os.attr("path").attr("dirname")(path_);
        std::string name = py::cast<std::string>(os.attr("path").attr("basename")(path_));
        const std::string suffix = ".running";
        name = name.substr(1, name.size() - 1 - suffix.size());
        py::object kept = os.attr("path").attr("join")(head, name);
        os.attr("rename")(path_, kept);
        path_ = kept;
        lock_->release();
        return kept;
    }

    // Removes the running folders under `parent` that no living run holds.
    static void sweep(const py::object &parent) {
        const py::object &os = VK_MODULE("os");
        py::object entries = os.attr("scandir")(parent);
        std::vector<py::object> dead;
        with_context(entries, [&](py::object) -> py::object {
            for (const py::object &entry : items(entries)) {
                const std::string name = py::cast<std::string>(entry.attr("name"));
                const std::string suffix = ".running";
                if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                if (!truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) continue;
                dead.push_back(entry.attr("path"));
            }
            return py::none();
        });
        for (const py::object &path : dead) {
            FolderLock probe;
            bool free = false;
            try {
                free = probe.acquire(path, false);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_FileNotFoundError)) throw;
            }
            if (free) VK_MODULE("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
        }
    }

private:
    py::object path_;
    std::shared_ptr<FolderLock> lock_;
};

}  // namespace vk
