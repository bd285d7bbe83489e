// The Python extension module _quadrel: init, save and minimax_moves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include "common.h"

namespace py = pybind11;
using namespace quadrel::module;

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
        if (load_lists(src)) return true;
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
    // The common case read straight from the lists: a list of lists of ints,
    // all of exactly those types, the cells in the 32-bit range. Reading
    // them runs no Python code, so nothing can change them meanwhile. False
    // (having changed nothing that counts) for anything else, which the
    // general way then reads, or refuses, as the binding library does.
    bool load_lists(handle src) {
        PyObject *outer = src.ptr();
        if (!PyList_CheckExact(outer)) return false;
        BoardArgument board;
        board.rows = std::min<size_t>(8, static_cast<size_t>(PyList_GET_SIZE(outer)));
        for (size_t r = 0; r < board.rows; ++r) {
            PyObject *row = PyList_GET_ITEM(outer, static_cast<Py_ssize_t>(r));
            if (!PyList_CheckExact(row)) return false;
            board.lengths[r] = std::min<size_t>(8, static_cast<size_t>(PyList_GET_SIZE(row)));
            for (size_t c = 0; c < board.lengths[r]; ++c) {
                PyObject *cell = PyList_GET_ITEM(row, static_cast<Py_ssize_t>(c));
                if (!PyLong_CheckExact(cell)) return false;
                int overflow = 0;
                const long code = PyLong_AsLongAndOverflow(cell, &overflow);
                if (overflow != 0 || code < INT32_MIN || code > INT32_MAX) return false;
                board.cells[r][c] = static_cast<int32_t>(code);
            }
        }
        value = board;
        return true;
    }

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

// ------------------------------------------------------------ the calls ---

void init(const std::string &path) {
    check_path(path);
    CallGuard guard;
    warn_if_unusable(path, load_ai_data(path));
}

void save(const std::string &path) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    const quadrel::FileStatus status = quadrel::save_bin(quadrel::g_ai, path);
    if (!status) raise_os_error(status, path);
}

quadrel::Board checked_board(const BoardArgument &arg) {
    if (arg.rows < 8)
        throw py::value_error("board must have at least 8 rows, got " + std::to_string(arg.rows));
    for (size_t r = 0; r < 8; ++r)
        if (arg.lengths[r] < 8)
            throw py::value_error("board row " + std::to_string(r) +
                                  " must have at least 8 cells, got " +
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
        result = quadrel::minimax(quadrel::g_ai, board, player, depth, alpha, beta, poll_signals);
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
