// quadrel._engine.solve: the engine's perfect endgame solver from Python.
//
// A solve touches no Python object and not the AI data, so it runs without
// the GIL: other Python threads go on meanwhile. About every 20 ms it takes
// the GIL back for a moment to run pending signal handlers, so Ctrl-C (and
// the SIGINT by which the package stops an engine process) ends it with the
// handler's exception within that time. A thread still solving when the
// interpreter exits stops there (see interpreter_exit.h).
//
// The solver's table is the process's own, kept between solves (its
// entries bound positions' true values, so they stay valid), and is never
// part of the AI data. Its size: 128 MiB by default, or what
// set_solve_table_size() asked for. When the AI table has a memory limit,
// the solver's table takes only what the limit leaves beside the AI table
// (at least 1 MiB), and is freed after each solve so that the AI table can
// still grow to its limit.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "common.h"
#include "interpreter_exit.h"

// Newer than the interpreters whose import the version check refuses (see
// common.h).
#pragma weak PyErr_GetRaisedException
#pragma weak PyErr_SetRaisedException

namespace py = pybind11;

namespace quadrel::module {

namespace {

using Cell = std::pair<int, int>; // (col, row)

// What solve() returns: quadrel.SolveResult, read-only, written against the
// C API like quadrel.Board (a plain type of plain attributes). Scores are
// from black's point of view, as everywhere in the package.
struct ResultObject {
    PyObject_HEAD PyObject *solved;
    PyObject *score;
    PyObject *player; // the side whose moves `moves` lists
    PyObject *moves;
    PyObject *line;
    PyObject *scores;
    PyObject *nodes;
    PyObject *seconds;
    PyObject *table_bytes;
};

PyTypeObject *g_result_type = nullptr;

void result_dealloc(PyObject *self) {
    ResultObject *r = reinterpret_cast<ResultObject *>(self);
    for (PyObject **field : {&r->solved, &r->score, &r->player, &r->moves, &r->line, &r->scores,
                             &r->nodes, &r->seconds, &r->table_bytes})
        Py_CLEAR(*field);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *result_repr(PyObject *self) {
    const ResultObject *r = reinterpret_cast<const ResultObject *>(self);
    if (r->solved != Py_True)
        return PyUnicode_FromFormat("SolveResult(solved=False, nodes=%R)", r->nodes);
    return PyUnicode_FromFormat("SolveResult(solved=True, score=%R, player=%R, moves=%R, "
                                "line=%R, nodes=%R)",
                                r->score, r->player, r->moves, r->line, r->nodes);
}

#define QUADREL_RESULT_MEMBER(name, doc)                                                           \
    PyMemberDef { #name, Py_T_OBJECT_EX, offsetof(ResultObject, name), Py_READONLY, doc }

PyMemberDef RESULT_MEMBERS[] = {
    QUADREL_RESULT_MEMBER(solved, "False when the time or node budget ran out (nothing else "
                                  "is set then)"),
    QUADREL_RESULT_MEMBER(score, "The final disc difference, black's discs minus white's, the "
                                 "empty squares of a finished game going to the winner"),
    QUADREL_RESULT_MEMBER(player, "The side whose moves are listed: the side to move, or its "
                                  "opponent when the side to move must pass"),
    QUADREL_RESULT_MEMBER(moves, "Every best move, (col, row), in row-major order"),
    QUADREL_RESULT_MEMBER(line, "The principal line to the end of the game from the first best "
                                "move; None for a pass"),
    QUADREL_RESULT_MEMBER(scores, "With every_move: each move and its score (black's point of "
                                  "view), best for the side that moves first, ties in row-major "
                                  "order; otherwise None"),
    QUADREL_RESULT_MEMBER(nodes, "Positions searched"),
    QUADREL_RESULT_MEMBER(seconds, "Time spent solving"),
    QUADREL_RESULT_MEMBER(table_bytes, "The solver table's size"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef QUADREL_RESULT_MEMBER

PyType_Slot RESULT_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(result_repr)},
    {Py_tp_members, RESULT_MEMBERS},
    {Py_tp_doc, const_cast<char *>("A solved position: the final disc difference with perfect "
                                   "play (from black's point of view), every best move and the "
                                   "line.")},
    {0, nullptr},
};

PyType_Spec RESULT_SPEC = {
    "quadrel.SolveResult",
    sizeof(ResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    RESULT_SLOTS,
};

Cell cell_of(int square) { return {col_of(square), row_of(square)}; }

// One solve at a time: the table is shared. A call that finds another one
// running waits without the GIL; one from a signal handler that a running
// solve's poll runs on the same thread is refused.
struct SolverState {
    std::timed_mutex mutex;
    std::atomic<std::thread::id> owner{};
    SolveTable table;
    size_t wanted = 0; // set_solve_table_size(); 0: the default
};

SolverState &solver_state() {
    static SolverState *state = new SolverState; // never destroyed: solves may outlive exit
    return *state;
}

// The exception a signal handler raised during the poll, kept until the
// GIL is back in the solving call (a new reference, or null).
thread_local PyObject *t_raised = nullptr;
struct RaisedInPoll {};

constexpr double POLL_SECONDS = 0.02;

// Runs pending signal handlers with the GIL taken back for the moment.
void poll_signals_without_gil() {
    if (must_stop()) throw InterpreterExiting{};
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool failed = PyErr_CheckSignals() != 0;
    if (failed) t_raised = PyErr_GetRaisedException();
    PyGILState_Release(gil);
    if (failed) throw RaisedInPoll{};
}

void raise_kept_exception() {
    PyErr_SetRaisedException(t_raised);
    t_raised = nullptr;
    throw py::error_already_set();
}

// Takes the solver's lock, waiting without the GIL and running signal
// handlers while it waits. The call is counted in as one that lets go of
// the GIL for as long as the lock lives (see interpreter_exit.h).
class SolverLock {
public:
    SolverLock() : state_(solver_state()) {
        if (state_.owner.load() == std::this_thread::get_id())
            throw std::runtime_error("the solver is busy: a solve is already running on this "
                                     "thread (called from a signal handler?)");
        for (;;) {
            run_without_gil(
                [this] {
                    held_ = state_.mutex.try_lock_for(std::chrono::duration<double>(POLL_SECONDS));
                },
                [this] { unlock(); });
            if (held_) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        state_.owner.store(std::this_thread::get_id());
    }
    ~SolverLock() { unlock(); }
    SolverLock(const SolverLock &) = delete;
    SolverLock &operator=(const SolverLock &) = delete;

    // Lets go of the lock before the end of the call (when the thread is
    // to stop for good).
    void unlock() {
        if (!held_) return;
        held_ = false;
        state_.owner.store(std::thread::id{});
        state_.mutex.unlock();
    }

private:
    const ExitWatch watch_;
    SolverState &state_;
    bool held_ = false;
};

int32_t checked_player(const py::object &player) {
    auto refused = [&player] {
        return "player must be 1 (black) or 2 (white), got " + std::string(py::repr(player));
    };
    if (!PyIndex_Check(player.ptr())) throw py::type_error(refused());
    const Py_ssize_t p = PyNumber_AsSsize_t(player.ptr(), nullptr); // clamped when out of range
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (p != BLACK && p != WHITE) throw py::value_error(refused());
    return static_cast<int32_t>(p);
}

py::object solve(const py::object &board, const py::object &player, bool every_move,
                 std::optional<double> seconds, std::optional<uint64_t> nodes) {
    uint64_t black = 0, white = 0;
    int32_t turn = BLACK;
    if (!board_state(board.ptr(), black, white, turn)) {
        if (player.is_none())
            throw py::value_error("the side to move is needed with a board given as rows");
        if (!board_discs(board.ptr(), black, white)) throw py::error_already_set();
    }
    if (!player.is_none()) turn = checked_player(player);
    if (seconds && !(*seconds > 0))
        throw py::value_error("seconds must be above 0, got " + std::to_string(*seconds));
    if (nodes && *nodes == 0) throw py::value_error("nodes must be 1 or more, got 0");

    SolveLimits limits;
    limits.seconds = seconds.value_or(0.0);
    limits.nodes = nodes.value_or(0);
    limits.poll = poll_signals_without_gil;
    limits.poll_seconds = POLL_SECONDS;

    SolverLock lock;
    SolverState &state = solver_state();
    // The AI table is only read here, with the GIL held.
    state.table.set_bytes(solve_table_bytes(g_ai, state.wanted));
    const bool limited = g_ai.tt.limit() != 0;
    const uint64_t own = turn == BLACK ? black : white;
    const uint64_t opp = turn == BLACK ? white : black;
    Solution solution;
    bool raised = false;
    run_without_gil(
        [&] {
            try {
                solution = quadrel::solve(own, opp, every_move, limits, state.table);
            } catch (const RaisedInPoll &) {
                raised = true;
            }
            if (limited) state.table.release();
        },
        [&lock] { lock.unlock(); });
    if (raised) raise_kept_exception();

    const int sign = turn == BLACK ? 1 : -1; // the side to move's scores as black's
    py::list moves, line;
    py::object scores = py::none();
    if (solution.solved) {
        for (int sq : solution.best) moves.append(py::cast(cell_of(sq)));
        for (int sq : solution.line)
            line.append(sq < 0 ? py::object(py::none()) : py::cast(cell_of(sq)));
        if (every_move) {
            py::list listed;
            for (const MoveScore &m : solution.scores)
                listed.append(py::make_tuple(cell_of(m.square), sign * m.score));
            scores = std::move(listed);
        }
    }
    PyObject *obj = g_result_type->tp_alloc(g_result_type, 0);
    if (!obj) throw py::error_already_set();
    ResultObject *r = reinterpret_cast<ResultObject *>(obj);
    r->solved = py::bool_(solution.solved).release().ptr();
    r->score = py::int_(solution.solved ? sign * solution.score : 0).release().ptr();
    r->player = py::int_(solution.passes ? opponent_of(turn) : turn).release().ptr();
    r->moves = moves.release().ptr();
    r->line = line.release().ptr();
    r->scores = scores.release().ptr();
    r->nodes = py::int_(solution.nodes).release().ptr();
    r->seconds = py::float_(solution.seconds).release().ptr();
    r->table_bytes = py::int_(state.table.bytes()).release().ptr();
    return py::reinterpret_steal<py::object>(obj);
}

void set_solve_table_size(std::optional<size_t> bytes) {
    if (bytes && *bytes == 0) throw py::value_error("a solver table of 0 bytes");
    SolveTable sized;
    sized.set_bytes(bytes.value_or(0) == 0 ? SolveTable::DEFAULT_BYTES : *bytes);
    if (!sized.mappable()) {
        PyErr_Format(PyExc_MemoryError, "no memory for a solver table of %zu bytes", sized.bytes());
        throw py::error_already_set();
    }
    SolverLock lock;
    SolverState &state = solver_state();
    state.wanted = bytes.value_or(0);
    state.table.release();
    state.table.set_bytes(solve_table_bytes(g_ai, state.wanted));
}

} // namespace

void register_solve(py::module_ &m) {
    watch_interpreter_exit();
    if (!g_result_type) {
        PyObject *type = PyType_FromSpec(&RESULT_SPEC);
        if (!type) throw py::error_already_set();
        g_result_type = reinterpret_cast<PyTypeObject *>(type); // kept for making results
    }
    m.add_object("SolveResult",
                 py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(g_result_type)));
    m.def("solve", &solve, py::arg("board"), py::arg("player") = py::none(), py::kw_only(),
          py::arg("every_move") = false, py::arg("seconds") = py::none(),
          py::arg("nodes") = py::none(),
          "Solves a position exactly: the final disc difference with perfect play by both "
          "sides (passes, the game's end, empty squares to the winner), every best move, the "
          "principal line and, with every_move, every move's score. The board is a "
          "quadrel.Board (player, when given, overrides its side to move) or rows of cells "
          "with the player. A time (seconds) or node budget that runs out gives solved=False. "
          "Runs without the GIL; Ctrl-C stops it.");
    m.def("set_solve_table_size", &set_solve_table_size, py::arg("bytes"),
          "The solver table's size in bytes (None: the default, 128 MiB), rounded down to a "
          "power of two of 64-byte buckets, at least 1 MiB; frees the table's memory now. "
          "ValueError beyond the 128 TiB a process can address, MemoryError for a size the "
          "system would not give now");
}

} // namespace quadrel::module
