// The Python extension module _quadrel: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// ----------------------------------------------------------- the board ---

// A board argument: only the first 8 rows and their first 8 cells are read,
// so a sequence that is longer than it needs to be (or claims to be) costs
// nothing more. Rows and cells are taken as the binding library takes a list
// of lists of int32: any sequence but str and bytes (or a generator, set,
// dict view, map or zip, first turned into a tuple) of integers.
struct BoardArgument {
    quadrel::Board cells{};
    size_t rows = 0;                 // rows read, at most 8
    std::array<size_t, 8> lengths{}; // cells read in each of them, at most 8
};

namespace pybind11::detail {

template <> struct type_caster<BoardArgument> {
    PYBIND11_TYPE_CASTER(BoardArgument,
                         io_name("collections.abc.Sequence", "list") + const_name("[") +
                             io_name("collections.abc.Sequence", "list") + const_name("[") +
                             make_caster<int32_t>::name + const_name("]]"));

    bool load(handle src, bool convert) {
        object rows;
        if (!as_sequence(src, convert, rows)) return false;
        value = BoardArgument{};
        for (handle row : rows) {
            if (value.rows == 8) break;
            object cells;
            if (!as_sequence(row, convert, cells)) return false;
            size_t &length = value.lengths[value.rows];
            for (handle cell : cells) {
                if (length == 8) break;
                make_caster<int32_t> code;
                if (!code.load(cell, convert)) return false;
                value.cells[value.rows][length++] = cast_op<int32_t>(code);
            }
            ++value.rows;
        }
        return true;
    }

private:
    static bool as_sequence(handle src, bool convert, object &out) {
        if (!object_is_convertible_to_std_vector(src)) return false;
        if (isinstance<sequence>(src)) {
            out = reinterpret_borrow<object>(src);
            return true;
        }
        if (!convert) return false;
        out = tuple(reinterpret_borrow<iterable>(src));
        return true;
    }
};

} // namespace pybind11::detail

namespace {

// ------------------------------------------------------------ one call ---

// Module calls never overlap. A call can find another one running only when
// that one is paused in Python code: a signal handler run by the search's
// poll (or a collection it triggers) may call the module on the same thread,
// which would change the AI data under the running search and is refused,
// or may let another thread run, whose call then waits (without holding the
// GIL) until the running one has finished.
struct CallState {
    bool running = false; // read and written with the GIL held
    std::thread::id owner;
    std::mutex mutex;
    std::condition_variable finished;
};

CallState g_call;

struct CallGuard {
    CallGuard() {
        const std::thread::id me = std::this_thread::get_id();
        while (g_call.running) {
            if (g_call.owner == me)
                throw std::runtime_error("_quadrel is busy: a search, init or save is already "
                                         "running on this thread (called from a signal handler?)");
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(g_call.mutex);
            g_call.finished.wait(lock, [] { return !g_call.running; });
        }
        std::lock_guard<std::mutex> lock(g_call.mutex);
        g_call.running = true;
        g_call.owner = me;
    }
    ~CallGuard() {
        {
            std::lock_guard<std::mutex> lock(g_call.mutex);
            g_call.running = false;
        }
        g_call.finished.notify_all();
    }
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

quadrel::Board checked_board(const BoardArgument &arg) {
    if (arg.rows < 8) throw py::value_error("board must have at least 8 rows, got " + std::to_string(arg.rows));
    for (size_t r = 0; r < 8; ++r)
        if (arg.lengths[r] < 8)
            throw py::value_error("board row " + std::to_string(r) + " must have at least 8 cells, got " +
                                  std::to_string(arg.lengths[r]));
    return arg.cells;
}

py::dict minimax_moves(const BoardArgument &rows, int32_t player, int32_t depth, double alpha,
                       double beta) {
    quadrel::Board board = checked_board(rows);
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
