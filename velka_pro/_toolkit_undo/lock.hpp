// The undo's lock: one rule for every thread. Whatever looks at the undo's state (this process's open undos, an
// undo's records, a spill file's descriptor, size and pack, the trackers and the watch) and acts on what it saw holds
// this lock from the look to the act, whatever runs between them: Python code (an attribute, an `os` function, a
// class's `__new__`, a method or counter of a tensor subclass, a finaliser) or work with the GIL let go (a save, a
// read-back). It is re-entrant for its thread and waited for with the GIL let go (its holder may need the GIL). Its
// holder lets it go only to wait for the spill writer, and only where nothing of its thread holds it underneath
// (`WaitUnlocked`): what waited looks at everything again after. The spill writer and its reader never take it (they
// have their own mutex, never held while this one is waited for). So no thread meets a spill file half opened or a
// record half saved, and an undo ends only while no other thread works on it.

namespace undo {

// Whether the interpreter is being finalised (then a thread that lets the GIL go never takes it back).
bool interpreter_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// How often a wait for the lock that can be interrupted looks at the signals.
constexpr auto kLockPoll = std::chrono::milliseconds(10);

class UndoLock {
  public:
    // Takes the lock for this thread (with the GIL). False when it was not taken: `interrupted()` (asked with the GIL
    // every kLockPoll, once the signals' handlers ran) said to give up, or, unless `always`, the interpreter is ending
    // while another thread holds it (a daemon thread that never gets the GIL back).
    bool acquire(const std::function<bool()> &interrupted = {}, bool always = false) {
        const unsigned long self = current_thread();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        if (!mutex_.try_lock()) {
            if (!always && interpreter_ending()) return false;
            if (!interrupted) {
                py::gil_scoped_release nogil;
                mutex_.lock();
            } else {
                while (true) {
                    bool taken = false;
                    {
                        py::gil_scoped_release nogil;
                        taken = mutex_.try_lock_for(kLockPoll);
                    }
                    if (taken) break;
                    if (interrupted()) return false;
                }
            }
        }
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }

    void release() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }

    // How many times this thread holds it (0: not at all).
    int depth() const { return owner_.load(std::memory_order_relaxed) == current_thread() ? depth_ : 0; }

    // In the child of a fork: a lock another thread held is free (that thread is not there); the forking thread's
    // own hold stays.
    void after_fork() {
        if (owner_.load(std::memory_order_relaxed) == current_thread()) return;
        new (&mutex_) std::timed_mutex();
        owner_.store(0, std::memory_order_relaxed);
        depth_ = 0;
    }

  private:
    std::timed_mutex mutex_;
    std::atomic<unsigned long> owner_{0};
    int depth_ = 0;  // touched by the owner only
};

UndoLock &undo_lock() {
    static auto *lock = [] {
        auto *made = new UndoLock();  // process lifetime
        ::pthread_atfork(nullptr, nullptr, [] { undo_lock().after_fork(); });
        return made;
    }();
    return *lock;
}

// The lock held for a block. Not taken (false) when `interrupted()` says so while another thread holds it, or at the
// interpreter's end; unless `may_fail` or `interrupted` is given, the latter is refused with a RuntimeError.
class Locked {
  public:
    explicit Locked(bool may_fail = false, const std::function<bool()> &interrupted = {})
        : held_(undo_lock().acquire(interrupted)) {
        if (!held_ && !may_fail && !interrupted)
            throw std::runtime_error("The interpreter is ending while another thread works on a model undo; nothing "
                                     "of the undo is touched any more.");
    }
    ~Locked() {
        if (held_) undo_lock().release();
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_;
};

// A wait for another thread: with the GIL let go, and with the undo lock let go too when this thread holds it once
// (the outermost look-and-act, which looks again after the wait); deeper inside one, the lock stays held.
class WaitUnlocked {
  public:
    WaitUnlocked() : let_go_(undo_lock().depth() == 1) {
        if (let_go_) undo_lock().release();
        nogil_.emplace();
    }
    ~WaitUnlocked() {
        nogil_.reset();
        if (let_go_) undo_lock().acquire({}, true);
    }
    WaitUnlocked(const WaitUnlocked &) = delete;
    WaitUnlocked &operator=(const WaitUnlocked &) = delete;

  private:
    bool let_go_;
    std::optional<py::gil_scoped_release> nogil_;
};

}  // namespace undo
