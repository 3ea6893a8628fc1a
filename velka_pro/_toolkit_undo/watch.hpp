// Watching exports (numpy, DLPack) and storage resizes on every thread while any undo is open: torch's entries are
// replaced by the module's watched ones, which save recorded storages first, and put back when the last undo closes
// (an entry someone else replaced since stays theirs). Touches those attributes of torch's classes and modules.

namespace undo {

int g_watch_depth = 0;

py::object &patches() {
    static auto *list = new py::object();  // process lifetime: [(owner, name, previous or None, ours)]
    return *list;
}

// An export or resize on any thread: the storage is taken first (code of the tensor's class may run: this thread holds
// nothing of the undo then); a wait for another thread's save of it answers Ctrl-C, raising before anything is
// exported.
void note_tensor_export(py::handle tensor) {
    if (!is_tensor(tensor)) return;
    py::object storage = storage_of(tensor);
    note_storage(storage, on_signals());
    after_undo_work();
}

void note_resize(py::handle storage) {
    note_storage(storage, on_signals());
    after_undo_work();
}

// What the watch replaces, (owner, name, ours) each, made once (at an undo's opening: `prepare`).
py::object watch_targets_now() {
    const py::object torch = py::module_::import("torch");
    py::list out;
    auto add = [&](py::object owner, const char *name, const char *replacement) {
        out.append(py::make_tuple(owner, py::str(name), module().attr(replacement)));
    };
    add(torch.attr("Tensor"), "numpy", "_watched_numpy");
    add(torch.attr("Tensor"), "__dlpack__", "_watched_dlpack");
    add(torch.attr("UntypedStorage"), "resize_", "_watched_resize");
    add(torch, "to_dlpack", "_watched_to_dlpack");
    add(py::module_::import("torch.utils.dlpack"), "to_dlpack", "_watched_to_dlpack");
    return vk::to_tuple(out);
}

const py::object &watch_targets() { return VK_ONCE(watch_targets_now()); }

// Exports that let code write behind the dispatcher, and storage resizes, save recorded storages first while any
// undo is open, on every thread. Started and stopped in a stretch (the collector paused: setting torch's attributes
// runs no other Python code), so two threads never interleave a start and a stop.
void start_watch() {
    CollectorOff collector;
    if (g_watch_depth++ > 0) return;
    py::list entries;
    for (py::handle target : watch_targets()) {
        auto [owner, name, ours] = vk::unpack<3>(target);
        py::object previous = vk::dict_get(owner.attr("__dict__"), name);  // the owner's own entry, or null
        entries.append(py::make_tuple(owner, name, previous ? previous : py::object(py::none()), ours));
        py::setattr(owner, name, ours);
    }
    patches() = entries;
}

void stop_watch() {
    CollectorOff collector;
    if (g_watch_depth == 0 || --g_watch_depth > 0) return;
    if (!patches()) return;
    for (py::handle entry : patches()) {
        auto [owner, name, previous, ours] = vk::unpack<4>(entry);
        try {
            py::object now = vk::getattr_or_null(owner, name);
            if (!now || !now.is(ours)) continue;  // replaced since by someone else: theirs stays
            if (previous.is_none())
                py::delattr(owner, name);
            else
                py::setattr(owner, name, previous);
        } catch (py::error_already_set &error) {
            error.discard_as_unraisable("ending the watch of a model undo");
        }
    }
    patches() = py::object();
}

}  // namespace undo
