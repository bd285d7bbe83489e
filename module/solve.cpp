// quadrel._engine.solve: the engine's perfect endgame solver from Python.
//
// A solve touches no Python object and not the AI data, so it runs without
// the GIL: other Python threads go on meanwhile. About every 20 ms it takes
// the GIL back for a moment to run pending signal handlers, so Ctrl-C (and
// the SIGINT by which the package stops an engine process) ends it with the
// handler's exception within that time.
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "common.h"

namespace py = pybind11;

namespace quadrel::module {

namespace {

using Cell = std::pair<int, int>; // (col, row)

// What solve() returns, read-only from Python. Scores are from black's
// point of view, as everywhere in the package.
struct SolveResult {
    bool solved = false;
    int score = 0;
    int player = BLACK; // the side whose moves `moves` lists
    std::vector<Cell> moves;
    std::vector<std::optional<Cell>> line;
    std::optional<std::vector<std::pair<Cell, int>>> scores;
    uint64_t nodes = 0;
    double seconds = 0.0;
    size_t table_bytes = 0;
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
// handlers while it waits.
class SolverLock {
public:
    SolverLock() : state_(solver_state()) {
        if (state_.owner.load() == std::this_thread::get_id())
            throw std::runtime_error("the solver is busy: a solve is already running on this "
                                     "thread (called from a signal handler?)");
        for (;;) {
            bool locked = false;
            {
                py::gil_scoped_release release;
                locked = state_.mutex.try_lock_for(std::chrono::milliseconds(20));
            }
            if (locked) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        state_.owner.store(std::this_thread::get_id());
    }
    ~SolverLock() {
        state_.owner.store(std::thread::id{});
        state_.mutex.unlock();
    }
    SolverLock(const SolverLock &) = delete;
    SolverLock &operator=(const SolverLock &) = delete;

private:
    SolverState &state_;
};

int32_t checked_player(const py::object &player) {
    const long p = py::cast<long>(player);
    if (p != BLACK && p != WHITE)
        throw py::value_error("player must be 1 (black) or 2 (white), got " + std::to_string(p));
    return static_cast<int32_t>(p);
}

SolveResult solve(const py::object &board, const py::object &player, bool every_move,
                  std::optional<double> seconds, std::optional<uint64_t> nodes) {
    uint64_t black = 0, white = 0;
    int32_t turn = BLACK;
    if (!board_contents(board.ptr(), black, white, turn)) {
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
    {
        py::gil_scoped_release release;
        try {
            solution = quadrel::solve(own, opp, every_move, limits, state.table);
        } catch (const RaisedInPoll &) {
            raised = true;
        }
        if (limited) state.table.release();
    }
    if (raised) raise_kept_exception();

    SolveResult out;
    out.solved = solution.solved;
    out.nodes = solution.nodes;
    out.seconds = solution.seconds;
    out.table_bytes = state.table.bytes();
    const int sign = turn == BLACK ? 1 : -1; // the side to move's scores as black's
    const int mover = solution.passes ? opponent_of(turn) : turn;
    out.player = mover;
    if (!solution.solved) return out;
    out.score = sign * solution.score;
    for (int sq : solution.best) out.moves.push_back(cell_of(sq));
    for (int sq : solution.line)
        out.line.push_back(sq < 0 ? std::nullopt : std::optional<Cell>(cell_of(sq)));
    if (every_move) {
        out.scores.emplace();
        for (const MoveScore &m : solution.scores)
            out.scores->push_back({cell_of(m.square), sign * m.score});
    }
    return out;
}

void set_solve_table_size(std::optional<size_t> bytes) {
    if (bytes && *bytes == 0) throw py::value_error("a solver table of 0 bytes");
    SolverLock lock;
    SolverState &state = solver_state();
    state.wanted = bytes.value_or(0);
    state.table.release();
    state.table.set_bytes(solve_table_bytes(g_ai, state.wanted));
}

std::string result_repr(const SolveResult &r) {
    if (!r.solved) return "SolveResult(solved=False, nodes=" + std::to_string(r.nodes) + ")";
    std::string moves;
    for (const Cell &c : r.moves) {
        if (!moves.empty()) moves += ", ";
        moves += "(" + std::to_string(c.first) + ", " + std::to_string(c.second) + ")";
    }
    return "SolveResult(solved=True, score=" + std::to_string(r.score) +
           ", player=" + std::to_string(r.player) + ", moves=[" + moves +
           "], nodes=" + std::to_string(r.nodes) + ")";
}

} // namespace

void register_solve(py::module_ &m) {
    py::class_<SolveResult>(m, "SolveResult", py::is_final(),
                            "A solved position: the final disc difference with perfect play "
                            "(from black's point of view), every best move and the line.")
        .def_readonly("solved", &SolveResult::solved,
                      "False when the time or node budget ran out (nothing else is set then)")
        .def_readonly("score", &SolveResult::score,
                      "The final disc difference, black's discs minus white's, the empty "
                      "squares of a finished game going to the winner")
        .def_readonly("player", &SolveResult::player,
                      "The side whose moves are listed: the side to move, or its opponent "
                      "when the side to move must pass")
        .def_readonly("moves", &SolveResult::moves,
                      "Every best move, (col, row), in row-major order")
        .def_readonly("line", &SolveResult::line,
                      "The principal line to the end of the game from the first best move; "
                      "None for a pass")
        .def_readonly("scores", &SolveResult::scores,
                      "With every_move: each move and its score (black's point of view), best "
                      "for the side that moves first, ties in row-major order; otherwise None")
        .def_readonly("nodes", &SolveResult::nodes, "Positions searched")
        .def_readonly("seconds", &SolveResult::seconds, "Time spent solving")
        .def_readonly("table_bytes", &SolveResult::table_bytes, "The solver table's size")
        .def("__repr__", &result_repr);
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
          "power of two of 64-byte buckets, at least 1 MiB; frees the table's memory now");
}

} // namespace quadrel::module
