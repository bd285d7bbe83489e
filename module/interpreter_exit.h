// Calls that let go of the GIL, and the interpreter's exit.
//
// Once the interpreter has begun to finalise, CPython ends any other thread
// that takes the GIL back: 3.13 with pthread_exit, whose unwinding ends the
// whole process with std::terminate where it meets a frame that must not
// throw (a destructor that takes the GIL back is one), later versions by
// hanging the thread. So a call that works without the GIL counts itself
// in (ExitWatch), and at the interpreter's exit, while the interpreter is
// still whole (its atexit step), every such call is waited for: each one
// either ends or, at the next place where it would take the GIL back,
// stops for good without it. From then on no thread but the exiting one
// takes the GIL back in such a call.
#pragma once

#include <exception>

#include <cxxabi.h>

#include "common.h" // the binding library with the weak references (see there)

namespace quadrel::module {

// Counts the thread in as in a call that lets go of the GIL, for the
// object's life; made with the GIL held.
class ExitWatch {
public:
    ExitWatch();
    ~ExitWatch();
    ExitWatch(const ExitWatch &) = delete;
    ExitWatch &operator=(const ExitWatch &) = delete;
};

// Whether the interpreter is exiting and this thread, which is not the
// one that exits it, must not take the GIL back.
bool must_stop();

// Stops this thread for good without the GIL: it sleeps until the process
// ends, no longer counted in. Let go first of what other threads may wait
// for.
[[noreturn]] void stop_thread();

// Thrown where a call that runs without the GIL would take it back for a
// moment (to run signal handlers, say) and must_stop().
struct InterpreterExiting {};

// Runs `work` without the GIL and takes the GIL back (rethrowing what
// `work` threw), from a thread counted in by an ExitWatch. When it must
// not take the GIL back, `let_go` runs and the thread stops there.
template <typename Work, typename LetGo> void run_without_gil(Work &&work, LetGo &&let_go) {
    std::exception_ptr thrown;
    PyThreadState *const state = PyEval_SaveThread();
    try {
        work();
    } catch (abi::__forced_unwind &) {
        throw; // the thread is being ended: nothing of it may be kept
    } catch (...) {
        thrown = std::current_exception();
    }
    if (must_stop()) {
        let_go();
        stop_thread();
    }
    PyEval_RestoreThread(state);
    if (thrown) std::rethrow_exception(thrown);
}

// Has the interpreter wait for the calls counted in at its exit (once a
// process, whatever the module).
void watch_interpreter_exit();

} // namespace quadrel::module
