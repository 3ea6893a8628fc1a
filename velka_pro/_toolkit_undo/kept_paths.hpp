// Files kept as they were: `keep_path` copies a file or folder beside it when first kept (or notes that nothing was
// there), a restore puts the copy back (or removes what was made, with folders made on the way), an undo that ends
// drops its copies. Touches those paths and their copies only.

namespace undo {

void remove_path(const py::object &path) {
    const py::object &os_path = VK_MODULE("os.path");
    if (vk::truthy(os_path.attr("islink")(path)) || vk::truthy(os_path.attr("isfile")(path)))
        VK_IMPORT("os", "remove")(path);
    else if (vk::truthy(os_path.attr("isdir")(path)))
        VK_IMPORT("shutil", "rmtree")(path);
}

bool path_kept(const Scope &scope, const py::object &path) {
    for (const PathRecord &record : scope.paths)
        if (record.path.equal(path)) return true;
    return false;
}

// Scope *innermost() is below; declared here for keep_path.
Scope *innermost();

// Kept for this thread's innermost open undo (its own: no other thread touches its kept paths).
void keep_path(py::object path) {
    Scope *scope = innermost();
    if (!scope) return;
    const unsigned long long opened = scope->opened_at;
    const py::object &os_path = VK_MODULE("os.path");
    py::object text = os_path.attr("abspath")(VK_IMPORT("os", "fsdecode")(VK_IMPORT("os", "fspath")(path)));
    if (path_kept(*scope, text)) return;  // an enclosing undo keeps its own copy, as it was at its start
    PathRecord record{text, py::none(), py::none()};
    if (vk::truthy(os_path.attr("lexists")(text))) {
        py::object folder = VK_IMPORT("tempfile", "mkdtemp")(py::arg("prefix") = ".velka-undo-",
                                                             py::arg("dir") = os_path.attr("dirname")(text));
        py::object backup = os_path.attr("join")(folder, os_path.attr("basename")(text));
        vk::Transaction copying;  // the kept copy's folder goes when the copy fails
        copying.on_rollback([folder] { VK_IMPORT("shutil", "rmtree")(folder, py::arg("ignore_errors") = true); });
        if (vk::truthy(os_path.attr("isdir")(text)) && !vk::truthy(os_path.attr("islink")(text)))
            VK_IMPORT("shutil", "copytree")(text, backup, py::arg("symlinks") = true);
        else
            VK_IMPORT("shutil", "copy2")(text, backup, py::arg("follow_symlinks") = false);
        copying.commit();
        record.backup = backup;
    } else {
        py::object parent = os_path.attr("dirname")(text);
        while (!vk::truthy(os_path.attr("lexists")(parent))) {
            record.created = parent;
            py::object up = os_path.attr("dirname")(parent);
            if (up.equal(parent)) break;
            parent = up;
        }
    }
    // Python code ran (the copy): the undo is looked up again.
    scope = innermost();
    if (!scope || scope->opened_at != opened) {
        if (!record.backup.is_none())
            guarded([&] { VK_IMPORT("shutil", "rmtree")(os_path.attr("dirname")(record.backup), py::arg("ignore_errors") = true); });
        return;
    }
    scope->paths.push_back(record);
}

void put_back_paths(Scope &scope, Restorer &restorer) {
    const py::object &os_path = VK_MODULE("os.path");
    for (auto it = scope.paths.rbegin(); it != scope.paths.rend(); ++it) {
        const bool done = restorer.attempt([&] { return "the kept path `" + vk::text(it->path) + "`"; }, false, [&] {
            if (!it->backup.is_none() && !vk::truthy(os_path.attr("lexists")(it->backup)))
                throw std::runtime_error("its kept copy " + vk::repr_text(it->backup) +
                                         " is gone; the path keeps its changed content");
            remove_path(it->path);
            if (!it->backup.is_none()) {
                VK_IMPORT("os", "replace")(it->backup, it->path);
                VK_IMPORT("os", "rmdir")(VK_MODULE("os.path").attr("dirname")(it->backup));
            }
            if (it->created.is_none()) return;
            // Folders made on the way go again when nothing else was written into them.
            py::object folder = os_path.attr("dirname")(it->path);
            while (true) {
                try {
                    VK_IMPORT("os", "rmdir")(folder);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                    break;
                }
                if (folder.equal(it->created)) break;
                folder = os_path.attr("dirname")(folder);
            }
        });
        // The kept copy's folder goes when it is empty; a copy that could not be put back stays, and is named.
        if (done || it->backup.is_none()) continue;
        py::object folder = os_path.attr("dirname")(it->backup);
        guarded([&] {
            if (vk::truthy(os_path.attr("lexists")(it->backup)))
                restorer.failed.back().why += "; the kept copy stays at " + vk::repr_text(it->backup);
            else
                VK_IMPORT("os", "rmdir")(folder);
        });
    }
}

void drop_kept_paths(Scope &scope) {
    for (PathRecord &record : scope.paths)
        if (!record.backup.is_none())
            guarded([&] { VK_IMPORT("shutil", "rmtree")(VK_IMPORT("os.path", "dirname")(record.backup), py::arg("ignore_errors") = true); });
    scope.paths.clear();
}

}  // namespace undo
