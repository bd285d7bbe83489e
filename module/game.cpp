// quadrel._engine's search under the real rules and its evaluation in
// discs (declared in engine/engine.h).
//
// A search touches no Python object and not the AI data: it runs without
// the GIL, taking it back about every 20 ms for a moment to run pending
// signal handlers, so that Ctrl-C (and the SIGINT by which the package
// stops an engine process) ends it with the handler's exception within
// that time. Its table and the table of its exact solves are the process's
// own, kept from one search to the next; one search runs at a time.
//
// Values are in discs from black's point of view, as everywhere in the
// package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "common.h"
#include "engine.h"

#pragma weak PyErr_GetRaisedException
#pragma weak PyErr_SetRaisedException

namespace py = pybind11;

namespace quadrel::module {

namespace {

using Cell = std::pair<int, int>; // (col, row)

struct GameAnswer {
    double value = 0.0; // discs, black's point of view
    int depth = 0;
    bool exact = false;
    int32_t player = BLACK; // the side whose move `move` is
    std::optional<Cell> move;
    std::vector<std::optional<Cell>> line;
    uint64_t nodes = 0;
    double seconds = 0.0;
};

struct EvalWeightsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The search's tables, and who holds them.
struct GameState {
    std::timed_mutex mutex;
    std::atomic<std::thread::id> owner{};
    GameTable table;
    SolveTable solve_table{size_t{32} << 20};
};

GameState &game_state() {
    static GameState *state = new GameState; // never destroyed: searches may outlive exit
    return *state;
}

// The exception a signal handler raised during the poll, kept until the
// GIL is back in the searching call (a new reference, or null).
thread_local PyObject *t_raised = nullptr;
struct RaisedInPoll {};

void poll_signals_without_gil() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool failed = PyErr_CheckSignals() != 0;
    if (failed) t_raised = PyErr_GetRaisedException();
    PyGILState_Release(gil);
    if (failed) throw RaisedInPoll{};
}

// Takes the search's lock, waiting without the GIL and running signal
// handlers while it waits; a search from a signal handler that a running
// search's poll runs on the same thread is refused.
class GameLock {
public:
    GameLock() : state_(game_state()) {
        if (state_.owner.load() == std::this_thread::get_id())
            throw std::runtime_error("the search is busy: a search is already running on this "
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
    ~GameLock() {
        state_.owner.store(std::thread::id{});
        state_.mutex.unlock();
    }
    GameLock(const GameLock &) = delete;
    GameLock &operator=(const GameLock &) = delete;

private:
    GameState &state_;
};

// The mover's and the opponent's discs of a quadrel.Board, and its side to move.
void read_board(py::handle board, uint64_t &own, uint64_t &opp, int32_t &turn) {
    uint64_t black = 0, white = 0;
    if (!board_state(board.ptr(), black, white, turn))
        throw py::type_error("a quadrel.Board is needed here");
    own = turn == BLACK ? black : white;
    opp = turn == BLACK ? white : black;
}

std::shared_ptr<const EvalWeights> weights() {
    try {
        return eval_weights();
    } catch (const std::runtime_error &e) {
        throw EvalWeightsError(e.what());
    }
}

std::optional<Cell> cell_of(int square) {
    if (square < 0) return std::nullopt;
    return Cell{col_of(square), row_of(square)};
}

double evaluate(py::handle board) {
    uint64_t own = 0, opp = 0;
    int32_t turn = BLACK;
    read_board(board, own, opp, turn);
    const int value = evaluate_in_discs(*weights(), own, opp);
    return (turn == BLACK ? 1 : -1) * static_cast<double>(value) / EVAL_SCALE;
}

GameAnswer game_search_call(py::handle board, std::optional<int> depth,
                            std::optional<double> seconds, std::optional<uint64_t> nodes, int exact,
                            bool selective) {
    uint64_t own = 0, opp = 0;
    int32_t turn = BLACK;
    read_board(board, own, opp, turn);
    if (!depth && !seconds && !nodes)
        throw py::value_error("a depth, seconds or nodes is needed to end the search");
    if (depth && (*depth < 1 || *depth > 60))
        throw py::value_error("depth must be 1 to 60, got " + std::to_string(*depth));
    if (seconds && !(*seconds > 0))
        throw py::value_error("seconds must be above 0, got " + std::to_string(*seconds));
    if (nodes && *nodes == 0) throw py::value_error("nodes must be 1 or more, got 0");
    if (exact < 0 || exact > 60)
        throw py::value_error("exact must be 0 to 60 empty squares, got " + std::to_string(exact));

    GameLimits limits;
    limits.depth = depth.value_or(60);
    limits.seconds = seconds.value_or(0.0);
    limits.nodes = nodes.value_or(0);
    limits.exact_empties = exact;
    limits.probcut = selective;
    limits.poll = poll_signals_without_gil;
    const std::shared_ptr<const EvalWeights> held = weights();

    GameLock lock;
    GameState &state = game_state();
    GameResult result;
    bool raised = false;
    {
        py::gil_scoped_release release;
        try {
            result = game_search(own, opp, limits, state.table, state.solve_table, *held);
        } catch (const RaisedInPoll &) {
            raised = true;
        }
    }
    if (raised) {
        PyErr_SetRaisedException(t_raised);
        t_raised = nullptr;
        throw py::error_already_set();
    }
    const int sign = turn == BLACK ? 1 : -1;
    GameAnswer out;
    out.value = sign * static_cast<double>(result.value) / EVAL_SCALE;
    out.depth = result.depth;
    out.exact = result.exact;
    out.player = result.passes ? opponent_of(turn) : turn;
    out.move = cell_of(result.move);
    for (int sq : result.line) out.line.push_back(cell_of(sq));
    out.nodes = result.nodes;
    out.seconds = result.seconds;
    return out;
}

void set_game_table_size(std::optional<size_t> bytes) {
    if (bytes && *bytes == 0) throw py::value_error("a table of 0 bytes");
    GameLock lock;
    game_state().table.set_bytes(bytes.value_or(GameTable::DEFAULT_BYTES));
}

void clear_game_table() {
    GameLock lock;
    game_state().table.clear();
}

} // namespace

void register_game_search(py::module_ &m) {
    py::register_exception<EvalWeightsError>(m, "EvalWeightsError", PyExc_RuntimeError);
    py::class_<GameAnswer>(m, "GameSearchResult",
                           "What the search under the real rules found: values in discs from "
                           "black's point of view")
        .def_readonly("value", &GameAnswer::value,
                      "The value in discs (black's point of view): the evaluation's prediction of "
                      "the final disc difference, or the exact one when `exact`")
        .def_readonly("depth", &GameAnswer::depth, "The deepest depth finished, in moves")
        .def_readonly("exact", &GameAnswer::exact,
                      "The value is the game's true result under perfect play")
        .def_readonly("player", &GameAnswer::player,
                      "The side whose move `move` is: the side to move, or its opponent when the "
                      "side to move must pass")
        .def_readonly("move", &GameAnswer::move,
                      "The best move, (col, row); None once the game is over")
        .def_readonly("line", &GameAnswer::line, "The principal line; None for a pass")
        .def_readonly("nodes", &GameAnswer::nodes, "Positions searched")
        .def_readonly("seconds", &GameAnswer::seconds, "Time spent")
        .def_property_readonly(
            "nodes_per_second",
            [](const GameAnswer &a) {
                return a.seconds > 0 ? static_cast<double>(a.nodes) / a.seconds : 0.0;
            },
            "Positions searched a second")
        .def("__repr__", [](const GameAnswer &a) {
            return "GameSearchResult(value=" + std::to_string(a.value) +
                   ", depth=" + std::to_string(a.depth) +
                   ", exact=" + (a.exact ? "True" : "False") +
                   ", nodes=" + std::to_string(a.nodes) + ")";
        });
    m.def("use_eval_weights", &use_eval_weights, py::arg("path"),
          "The weights file the evaluation in discs loads at its next use");
    m.def("evaluate", &evaluate, py::arg("board"),
          "The evaluation in discs of a Board (black's point of view): its prediction of the "
          "final disc difference. EvalWeightsError when the weights file cannot be used");
    m.def("game_search", &game_search_call, py::arg("board"), py::kw_only(),
          py::arg("depth") = py::none(), py::arg("seconds") = py::none(),
          py::arg("nodes") = py::none(), py::arg("exact") = 0, py::arg("selective") = true,
          "Searches a Board under the real rules (passes, the game's end, empty squares to the "
          "winner): the deepest depth finished within the depth, time (seconds) and node "
          "budgets; a position with at most `exact` empty squares is solved. Runs without the "
          "GIL; Ctrl-C stops it. A GameSearchResult");
    m.def("set_game_table_size", &set_game_table_size, py::arg("bytes"),
          "The search's table size in bytes (None: the default, 64 MiB); drops its entries when "
          "it changes");
    m.def("clear_game_table", &clear_game_table, "Empties the search's table");
}

} // namespace quadrel::module
