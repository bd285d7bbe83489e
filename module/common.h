// What both Python modules of the shared object need: the rule that module
// calls never overlap, the lazy start of the AI data, and paths.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"

// The binding library also references C API functions that older
// interpreters lack. Weak references let such an interpreter load the
// module far enough to run its version check, which refuses it with a clear
// ImportError before any of these could be called.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_Vectorcall
#pragma weak PyCMethod_New
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetDict
#pragma weak PyInterpreterState_Main
#pragma weak PyIndex_Check
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_delete
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

namespace quadrel::module {

namespace py = pybind11;

// Module calls never overlap. A call can find another one running only when
// that one is paused in Python code: a signal handler run by the search's
// poll (or a collection it triggers) may call the module on the same thread,
// which would change the AI data under the running search and is refused,
// or may let another thread run, whose call then waits (without holding the
// GIL) until the running one has finished.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
};

// Runs pending Python signal handlers during a search, so that Ctrl-C stops
// it with KeyboardInterrupt; an exception from a handler abandons the search.
void poll_signals();

// Searching or saving with keys never drawn would give every position the
// key 0; such a call starts the AI data afresh, as init does for a missing
// file. Call with a CallGuard held.
void ensure_ai_data();

// Loads the AI data file at `path` into the process's AI data, or, when it
// cannot be used, starts afresh (new keys, an empty table). With
// `not_finite`, the records whose value is not a finite number are left out
// and counted there (the package's loads); without it every record is
// stored as the file holds it (_quadrel.init). Call with a CallGuard held.
FileStatus load_ai_data(const std::string &path, uint64_t *not_finite = nullptr);

// The RuntimeWarning of init for a file that exists but cannot be used.
void warn_if_unusable(const std::string &path, const FileStatus &status);

// A path as the operating system spells it, for messages.
py::str display_path(const std::string &path);

// Refuses a path with a NUL byte, which the operating system would silently
// cut short.
void check_path(const std::string &path);

// Raises OSError with the path for a failed write.
[[noreturn]] void raise_os_error(const FileStatus &status, const std::string &path);

// Adds the endgame solver to a module: solve, SolveResult and
// set_solve_table_size (solve.cpp).
void register_solve(py::module_ &m);

// Adds the search under the real rules and the evaluation in discs (game.cpp).
void register_game_search(py::module_ &m);

} // namespace quadrel::module
