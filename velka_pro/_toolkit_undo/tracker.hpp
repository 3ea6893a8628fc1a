// The write tracker: one dispatch mode per thread with open undos, pushed when the thread's first undo opens and
// taken off when its last one closes (or an Untracked block runs). Touches this thread's mode stack and the table of
// trackers.

namespace undo {

struct ThreadTracker {
    PyObject *mode = nullptr;  // owned reference
    int depth = 0;             // open scopes of the thread
    int suspended = 0;         // Untracked blocks running
};

std::unordered_map<unsigned long, ThreadTracker> &trackers() {
    static auto *map = new std::unordered_map<unsigned long, ThreadTracker>();  // process lifetime
    return *map;
}

const py::object &dispatch_stack() { return VK_IMPORT("torch.utils._python_dispatch", "_get_current_dispatch_mode_stack"); }

bool on_stack(py::handle mode) {
    for (py::handle entry : dispatch_stack()()) if (entry.is(mode)) return true;
    return false;
}

// Takes `mode` off this thread's mode stack wherever it is (the modes above it go back in their order).
void remove_mode(py::handle mode) {
    if (!on_stack(mode)) return;
    const py::object &pop = VK_IMPORT("torch.utils._python_dispatch", "_pop_mode");
    const py::object &push = VK_IMPORT("torch.utils._python_dispatch", "_push_mode");
    std::vector<py::object> above;
    while (true) {
        py::object top = pop();
        if (top.is(mode)) break;
        above.push_back(top);
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) push(*it);
}

void push_mode(py::handle mode) { VK_IMPORT("torch.utils._python_dispatch", "_push_mode")(mode); }

void track_thread(unsigned long thread) {
    ThreadTracker &tracker = trackers()[thread];
    if (tracker.depth++ > 0) return;
    if (!tracker.mode) tracker.mode = module().attr("_WriteTracker")().release().ptr();
    if (!tracker.suspended && !on_stack(tracker.mode)) push_mode(tracker.mode);
}

void untrack_thread(unsigned long thread) {
    auto found = trackers().find(thread);
    if (found == trackers().end() || found->second.depth == 0) return;
    ThreadTracker &tracker = found->second;
    if (--tracker.depth > 0) return;
    // Only the thread itself can change its mode stack; from another one the mode stays and passes through.
    if (thread == current_thread()) {
        remove_mode(tracker.mode);
        Py_XDECREF(tracker.mode);
        trackers().erase(found);
    }
}

}  // namespace undo
