// Holding an open scope: a save or a wait for the writer that lets the GIL go while it works on a scope (an export on
// another thread, a tracked write, a spill) holds it, and the scope's end waits for the holds of other threads before
// it drops anything they use (its records, its spill file and the descriptor in it). Touches the scope's list of
// holders, with the GIL only.

namespace undo {

// Whether `scope` is open in this process right now (a pointer kept across a GIL release may be gone).
bool is_open(const Scope *scope) {
    const auto &scopes = open_scopes();
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

class ScopeHold {
  public:
    explicit ScopeHold(Scope &scope) : scope_(&scope), thread_(current_thread()) { scope.holders.push_back(thread_); }
    ~ScopeHold() {
        auto &holders = scope_->holders;
        auto found = std::find(holders.begin(), holders.end(), thread_);
        if (found != holders.end()) holders.erase(found);
    }
    ScopeHold(const ScopeHold &) = delete;
    ScopeHold &operator=(const ScopeHold &) = delete;

  private:
    Scope *scope_;
    unsigned long thread_;
};

// Whether the interpreter is being finalised (then a thread that lets the GIL go never takes it back).
bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Waits (polling, the GIL let go between looks) until no thread but this one holds `scope`. Only a closed scope is
// waited for: no new hold can be taken on it. Not while the interpreter is finalised: a daemon thread holding it
// never takes the GIL back, and the process is ending; its spill file (descriptor and writer) is then kept for the
// process, for what that thread does without the GIL.
void wait_for_holds(Scope &scope) {
    const unsigned long self = current_thread();
    auto others = [&] {
        for (unsigned long thread : scope.holders)
            if (thread != self) return true;
        return false;
    };
    while (others()) {
        if (interpreter_ending()) {
            static auto *kept = new std::vector<std::shared_ptr<SpillFile>>();  // process lifetime
            kept->push_back(scope.spill);
            return;
        }
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace undo
