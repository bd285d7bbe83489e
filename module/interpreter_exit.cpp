#include "interpreter_exit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace quadrel::module {

namespace {

// The longest the exit waits for the calls counted in: each one reaches a
// place where it stops within a poll of its work (some tens of
// milliseconds); one held up elsewhere is not waited for beyond this.
constexpr std::chrono::seconds LONGEST_WAIT{10};

struct ExitState {
    std::mutex mutex;
    std::condition_variable left; // a counted call ended or stopped
    int calls = 0;
    bool exiting = false;
    std::thread::id exiting_thread;
};

// Never destroyed: stopped threads sleep on past the static destructors.
ExitState *g_state = new ExitState;

// A child of fork() has only the thread that forked: none of the calls
// counted in the parent runs in it, and the mutex may have been held by
// one of them.
void start_afresh_in_child() { g_state = new ExitState; }

void note_call_left() {
    {
        std::lock_guard<std::mutex> lock(g_state->mutex);
        --g_state->calls;
    }
    g_state->left.notify_all();
}

// The interpreter's atexit step: from here on threads in counted calls
// stop rather than take the GIL back, and the exit waits for them.
void wait_for_counted_calls() {
    ExitState &state = *g_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.exiting = true;
        state.exiting_thread = std::this_thread::get_id();
    }
    const pybind11::gil_scoped_release release; // the calls may need it to end
    std::unique_lock<std::mutex> lock(state.mutex);
    state.left.wait_for(lock, LONGEST_WAIT, [&state] { return state.calls == 0; });
}

} // namespace

ExitWatch::ExitWatch() {
    std::lock_guard<std::mutex> lock(g_state->mutex);
    ++g_state->calls;
}

ExitWatch::~ExitWatch() { note_call_left(); }

bool must_stop() {
    std::lock_guard<std::mutex> lock(g_state->mutex);
    return g_state->exiting && g_state->exiting_thread != std::this_thread::get_id();
}

void stop_thread() {
    note_call_left();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void watch_interpreter_exit() {
    static const bool watching = [] {
        pthread_atfork(nullptr, nullptr, start_afresh_in_child);
        pybind11::module_::import("atexit").attr("register")(
            pybind11::cpp_function(wait_for_counted_calls));
        return true;
    }();
    (void)watching;
}

} // namespace quadrel::module
