// The Python extension module _quadrel: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"

namespace py = pybind11;

// The binding library also references C API functions that older
// interpreters lack. Weak references let such an interpreter load the
// module far enough to run its version check, which refuses it with a clear
// ImportError before any of these could be called.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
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

namespace {

// A signal handler runs in the middle of a search (see poll_signals) and
// could call back into the module; the AI data must not change under the
// running search, so such a call is refused.
bool g_call_running = false;

struct CallGuard {
    CallGuard() {
        if (g_call_running)
            throw std::runtime_error("_quadrel is busy: a search, init or save is already running "
                                     "(called from a signal handler?)");
        g_call_running = true;
    }
    ~CallGuard() { g_call_running = false; }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
};

// Runs pending Python signal handlers during a search, so that Ctrl-C stops
// it with KeyboardInterrupt; an exception from a handler abandons the search.
void poll_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Searching or saving with keys never drawn would give every position the
// key 0; such a call starts the AI data afresh, as init does for a missing file.
void ensure_ai_data() {
    if (quadrel::g_keys_ready) return;
    quadrel::init_zobrist_random();
    quadrel::tt.clear();
}

py::str display_path(const std::string &path) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A NUL byte would silently cut the path short at the operating system.
void check_path(const std::string &path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("path contains an embedded null byte");
}

void init(const std::string &path) {
    check_path(path);
    CallGuard guard;
    std::string problem;
    const quadrel::LoadStatus status = quadrel::load_bin(path, problem);
    if (status == quadrel::LoadStatus::loaded) return;
    quadrel::init_zobrist_random();
    quadrel::tt.clear();
    if (status == quadrel::LoadStatus::unusable) {
        const std::string message = "cannot use AI data file " + std::string(py::repr(display_path(path))) +
                                    ": " + problem + "; starting with fresh AI data";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
    }
}

void save(const std::string &path) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    const int error = quadrel::save_bin(path);
    if (error == 0) return;
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, display_path(path).ptr());
    throw py::error_already_set();
}

using PyBoard = std::vector<std::vector<int32_t>>;

quadrel::Board board_from_rows(const PyBoard &rows) {
    if (rows.size() < 8)
        throw py::value_error("board must have at least 8 rows, got " + std::to_string(rows.size()));
    quadrel::Board board{};
    for (size_t r = 0; r < 8; ++r) {
        if (rows[r].size() < 8)
            throw py::value_error("board row " + std::to_string(r) + " must have at least 8 cells, got " +
                                  std::to_string(rows[r].size()));
        for (size_t c = 0; c < 8; ++c) board[r][c] = rows[r][c];
    }
    return board;
}

py::dict minimax_moves(const PyBoard &rows, int32_t player, int32_t depth, double alpha, double beta) {
    quadrel::Board board = board_from_rows(rows);
    if (player == 0) throw py::value_error("player must be 1 (black) or 2 (white), got 0");
    if (depth < 0) throw py::value_error("depth must be 0 or more, got " + std::to_string(depth));
    quadrel::SearchResult result{0.0, {}};
    {
        CallGuard guard;
        ensure_ai_data();
        const uint64_t key = quadrel::full_key(board, player);
        result = quadrel::minimax(board, player, depth, alpha, beta, key, poll_signals);
    }

    py::dict out;
    py::list moves(result.moves.size());
    for (size_t i = 0; i < result.moves.size(); ++i)
        moves[i] = py::make_tuple(result.moves[i].col, result.moves[i].row);
    out["moves"] = std::move(moves);
    out["val"] = py::float_(result.val);
    return out;
}

} // namespace

PYBIND11_MODULE(_quadrel, m) {
    m.def("init", &init, "Load AI data from file (or generate fresh if missing)");
    m.def("save", &save, "Save AI data to file");
    m.def("minimax_moves", &minimax_moves,
          "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
