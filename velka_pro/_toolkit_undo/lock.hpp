// The undo and other threads: one rule. The undo's state (this process's open undos, their records, a spill file's
// descriptor, size and pack, the writer's claims, the watch) is looked at and changed with the GIL held, each look and
// the act on it in one stretch of the undo's own C++ that lets no other Python code run between them (the collector
// paused where the stretch makes Python objects): the GIL is the undo's lock, and it guards state only. Where an act
// needs more than such a stretch (a copy of a storage, a write to the spill file, taking back what the writer
// finished), its storage record is marked busy first (`Marks`): a thread that needs that record waits for the mark
// (the GIL let go, answering Ctrl-C where it may raise), and the marking thread runs only the undo's own work until it
// lets the mark go (`OwnWork`: the collector paused, torch's Python dispatch and torch functions off for its
// operations on its own plain tensors, tensors read through torch's base getters, what it drops let go and its
// warnings issued after the mark). So no finaliser, collector run, warning handler or tensor subclass's method runs
// on a thread while another thread waits for it. An undo ends (restore, release, destruction) in a stretch: it leaves
// the open undos and drops its claims on the writer's work there, so no other thread reaches its records after, but
// for a thread that marks one of them already, which finishes its work on that record alone (its records, and the
// scope of an undo object that is gone, go with the last such mark). Only a successful end (release) waits for those
// marks first, answering Ctrl-C (the undo restores then). The rest of an end (the restore's work on the model,
// dropping its records, the read-back) is its own thread's, and nobody waits for it. A thread waits only for a record
// it needs: an export of a storage no open undo records, or a smash of another model, never waits. The spill writer
// and its reader never touch the undo's state (they have their own mutex, never held while the GIL is waited for).
//
// The collector is paused (`CollectorOff`) only while a thread doing the undo's work holds the GIL: every place where
// the undo lets the GIL go (a wait, a write or read of the spill file) does it through `LetGilGo`, which lifts that
// thread's pauses until it has the GIL back, so other threads collect meanwhile, and a `gc.disable()` or `gc.enable()`
// they make then is what stands after; Python code the undo runs between its stretches (making the spill folder, the
// finalisers of what the writer held) and the restore run with the collector as it is (`PausesLifted`). (Torch's own
// operations let the GIL go inside for a copy in memory; the pause stays over those.)
//
// One-time set-ups: none holds a guard another thread can wait for with the GIL while it lets the GIL go or runs
// Python code. What needs Python is made by pybind11's GIL-safe once (`VK_ONCE`, which lets the GIL go before it
// waits), at an undo's opening (`prepare`), before any stretch; a function-local static holds plain C++ only.

namespace undo {

// Whether the interpreter is being finalised (then a thread that lets the GIL go never takes it back).
bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// How often a wait for the undo looks at the signals.
constexpr auto kPoll = std::chrono::milliseconds(10);

// The collector paused while any thread does the undo's own work (counted: the last one to finish puts back what
// was there). A forked child keeps the pauses of the thread that forked and drops the others' (their threads are not
// there).
int g_collector_pauses = 0;
bool g_collector_was_on = false;
thread_local int t_collector_pauses = 0;

void watch_forks_of_the_collector();

// `count` pauses of this thread taken (the first of the process notes what the collector was and turns it off) or
// let go (the last one puts back what was noted).
void take_pauses(int count) {
    t_collector_pauses += count;
    const bool first = g_collector_pauses == 0;
    g_collector_pauses += count;
    if (first) g_collector_was_on = PyGC_Disable() != 0;
}

void let_go_pauses(int count) {
    t_collector_pauses -= count;
    g_collector_pauses -= count;
    if (g_collector_pauses == 0 && g_collector_was_on) PyGC_Enable();
}

class CollectorOff {
  public:
    CollectorOff() {
        watch_forks_of_the_collector();
        take_pauses(1);
    }
    ~CollectorOff() { let_go_pauses(1); }
    CollectorOff(const CollectorOff &) = delete;
    CollectorOff &operator=(const CollectorOff &) = delete;
};

// This thread's pauses of the collector lifted while it lives (Python code the undo runs between its stretches, such
// as making the spill folder), taken again after: what the collector is then, maybe after a user's `gc.disable()`
// made meanwhile, is what the last pause puts back.
class PausesLifted {
  public:
    PausesLifted() : pauses_(t_collector_pauses) {
        if (pauses_ > 0) let_go_pauses(pauses_);
    }
    ~PausesLifted() {
        if (pauses_ > 0) take_pauses(pauses_);
    }
    PausesLifted(const PausesLifted &) = delete;
    PausesLifted &operator=(const PausesLifted &) = delete;

  private:
    int pauses_;
};

// Lets the GIL go (the undo's waits and disk work) and takes it back, this thread's pauses lifted meanwhile.
class LetGilGo {
  public:
    LetGilGo() : state_(PyEval_SaveThread()) {}
    ~LetGilGo() { PyEval_RestoreThread(state_); }
    LetGilGo(const LetGilGo &) = delete;
    LetGilGo &operator=(const LetGilGo &) = delete;

  private:
    PausesLifted lifted_;  // made first, so lifted before the GIL goes and taken again after it is back
    PyThreadState *state_;
};

// Marks let go wake the threads that wait for one.
struct MarkBoard {
    std::mutex mutex;  // never held while the GIL is waited for
    std::condition_variable changed;
    unsigned long long generation = 0;
};

MarkBoard &mark_board() {
    static auto *board = new MarkBoard();  // process lifetime
    return *board;
}

void watch_forks_of_the_collector() {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, [] {
        new (&mark_board().mutex) std::mutex();
        g_collector_pauses = t_collector_pauses;
        if (g_collector_pauses == 0 && g_collector_was_on) PyGC_Enable();
    }) == 0;
    (void)installed;  // without it, a child forked during another thread's pause keeps its collector paused
}

void marks_changed() {
    MarkBoard &board = mark_board();
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        ++board.generation;
    }
    board.changed.notify_all();
}

// Storage records this thread marks busy (see above): let go, and the waiting threads told, when it ends. A marked
// record's undo does not end meanwhile (its end waits for its marks).
class Marks {
  public:
    Marks() = default;
    ~Marks() { release(); }
    Marks(const Marks &) = delete;
    Marks &operator=(const Marks &) = delete;

    void add(Scope &scope, size_t index) {
        scope.storages[index].busy = current_thread();
        ++scope.busy;
        held_.emplace_back(&scope, index);
    }

    void release() {
        if (held_.empty()) return;
        for (const auto &[scope, index] : held_) {
            scope->storages[index].busy = 0;
            if (--scope->busy == 0 && scope->orphaned) orphans().push_back(scope);
        }
        held_.clear();
        marks_changed();
    }

    // Scopes whose undo object went while another thread marked their records, to free by `after_undo_work`.
    static std::vector<Scope *> &orphans() {
        static auto *list = new std::vector<Scope *>();  // process lifetime
        return *list;
    }

  private:
    std::vector<std::pair<Scope *, size_t>> held_;
};

// Whether a record is marked by another thread than this one.
bool busy_elsewhere(const StorageRecord &record) { return record.busy != 0 && record.busy != current_thread(); }

// What a wait does every kPoll: null (waits on), or `give_up()`, asked with the GIL, which may raise (the signals'
// handlers) or return true (the wait ends unfinished).
using GiveUp = std::function<bool()>;

// Runs the signals' handlers (on the main thread): what they raise is raised. For waits that may be interrupted.
bool raise_signals() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    return false;
}

const GiveUp &on_signals() {
    static const auto *give_up = new GiveUp(raise_signals);  // process lifetime
    return *give_up;
}

// Asked by the undo's work while it has let the GIL go (a save written at once): whether a Ctrl-C came. Only the main
// thread looks (it alone runs the signals' handlers; a thread of its own never takes the GIL here, so none is ended
// by the interpreter's exit in the middle of the undo's work), every kPoll, the GIL taken for the look. One that came
// is taken from the signals; the caller gives it back once it holds no mark (`give_back_interrupt`), and the handlers
// run then. Made with the GIL.
class CtrlC {
  public:
    CtrlC() : main_(_PyOS_IsMainThread() != 0) {}

    bool operator()() {
        if (taken_) return true;
        if (!main_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kPoll) return false;
        last_ = now;
        const PyGILState_STATE gil = PyGILState_Ensure();
        taken_ = PyOS_InterruptOccurred() != 0;
        PyGILState_Release(gil);
        return taken_;
    }
    bool taken() const { return taken_; }

  private:
    bool main_;
    bool taken_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// A Ctrl-C that `CtrlC` took goes back to the signals, and their handlers run (this thread holds no mark; the
// collector runs as it would): what they raise is raised.
void give_back_interrupt() {
    PausesLifted collector;
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

enum class Waited { ready, gave_up, ending };

// Waits, the GIL let go, until `ready()` (asked with the GIL) holds: woken when a mark is let go, and every kPoll.
// Returns with the GIL, `ready()` just seen true, nothing run since. Not while the interpreter ends (the marking thread
// may never get the GIL back).
template <typename Ready>
Waited wait_for_marks(Ready &&ready, const GiveUp &give_up = {}) {
    MarkBoard &board = mark_board();
    while (true) {
        unsigned long long seen = 0;
        {
            std::lock_guard<std::mutex> lock(board.mutex);
            seen = board.generation;
        }
        if (ready()) return Waited::ready;
        if (interpreter_ending()) return Waited::ending;
        {
            LetGilGo nogil;
            std::unique_lock<std::mutex> lock(board.mutex);
            board.changed.wait_for(lock, kPoll, [&] { return board.generation != seen; });
        }
        if (give_up && give_up()) return Waited::gave_up;
    }
}

// Waits for `cv` (under `mutex`, the GIL let go) until `ready()` (asked under the mutex) holds, asking `give_up` with
// the GIL every kPoll; false when it gave up.
template <typename Ready>
bool wait_on(std::mutex &mutex, std::condition_variable &cv, Ready &&ready, const GiveUp &give_up = {}) {
    while (true) {
        bool done = false;
        {
            LetGilGo nogil;
            std::unique_lock<std::mutex> lock(mutex);
            if (give_up)
                done = cv.wait_for(lock, kPoll, ready);
            else
                cv.wait(lock, ready), done = true;
        }
        if (done) return true;
        if (give_up()) return false;
    }
}

// Warnings the undo's own work gives are issued once it let its marks go (a warning's handler is code the undo does
// not own), by the entry that did the work (`after_undo_work`), or by this thread's next one.
thread_local std::vector<std::string> t_warnings;

void warn_later(std::string message) { t_warnings.push_back(std::move(message)); }

void free_scope_now(Scope *scope);

// The end of an entry into the undo, with no mark held: the scopes whose last mark went are freed, and the warnings
// of the work are issued.
void after_undo_work() {
    while (!Marks::orphans().empty()) {
        Scope *scope = Marks::orphans().back();
        Marks::orphans().pop_back();
        free_scope_now(scope);
    }
    while (!t_warnings.empty()) {
        const std::string message = std::move(t_warnings.front());
        t_warnings.erase(t_warnings.begin());
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
    }
}

// The undo's own work on this thread while it holds marks: the collector paused; torch's Python dispatch (modes,
// subclasses' `__torch_dispatch__`, the write tracker) and torch functions (modes, subclasses' `__torch_function__`)
// off once `ops()` is asked for, before its first torch operation or tensor read.
class OwnWork {
  public:
    OwnWork() = default;
    ~OwnWork() {
        for (auto it = entered_.rbegin(); it != entered_.rend(); ++it)
            if (auto failed = vk::failure_of([&] { it->attr("__exit__")(py::none(), py::none(), py::none()); }))
                failed->discard_as_unraisable("ending the model undo's own work");
    }
    OwnWork(const OwnWork &) = delete;
    OwnWork &operator=(const OwnWork &) = delete;

    void ops() {
        if (!entered_.empty()) return;
        for (const py::object *kind : {&VK_IMPORT("torch._C", "DisableTorchFunction"),
                                        &VK_IMPORT("torch._C", "_DisableTorchDispatch")}) {
            py::object guard = (*kind)();
            guard.attr("__enter__")();
            entered_.push_back(std::move(guard));
        }
    }

  private:
    CollectorOff collector_;
    std::vector<py::object> entered_;
};

}  // namespace undo
