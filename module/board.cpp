// quadrel.Board: a position and the side to move, as two bitboards, with the
// engine's own move rules.
//
// Written against the C API rather than through the binding library: a
// Python program drives a board one small call at a time (perft, a game
// tree, a GUI), and there the cost of each call is what counts. Squares are
// handed out as 64 shared (col, row) tuples made once.
#include "board.h"

#include <array>
#include <bit>
#include <cstdio>
#include <string>

#include "engine.h"

namespace quadrel::module {

namespace {

struct BoardObject {
    PyObject_HEAD uint64_t black;
    uint64_t white;
    int32_t turn; // BLACK or WHITE
};

PyTypeObject *g_board_type = nullptr;         // owned by the module that made it
std::array<PyObject *, 64> g_square_tuples{}; // (col, row) of each square index

constexpr const char *SYMBOLS = ".XO";
constexpr uint64_t START_BLACK = bit(square_index(4, 3)) | bit(square_index(3, 4));
constexpr uint64_t START_WHITE = bit(square_index(3, 3)) | bit(square_index(4, 4));

BoardObject *as_board(PyObject *self) { return reinterpret_cast<BoardObject *>(self); }

uint64_t own_of(const BoardObject *b) { return b->turn == BLACK ? b->black : b->white; }
uint64_t opp_of(const BoardObject *b) { return b->turn == BLACK ? b->white : b->black; }

PyObject *new_board(uint64_t black, uint64_t white, int32_t turn) {
    PyObject *obj = g_board_type->tp_alloc(g_board_type, 0);
    if (!obj) return nullptr;
    BoardObject *b = as_board(obj);
    b->black = black;
    b->white = white;
    b->turn = turn;
    return obj;
}

bool check_turn(long turn) {
    if (turn == BLACK || turn == WHITE) return true;
    PyErr_Format(PyExc_ValueError, "player must be 1 (black) or 2 (white), got %ld", turn);
    return false;
}

// ------------------------------------------------------------ arguments ---

// A square given as (col, row) or as text like "d3"; -1 with an exception set
// for anything else or a square off the board.
int square_of(PyObject *move) {
    if (PyUnicode_Check(move)) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(move, &size);
        if (!text) return -1;
        std::string name(text, static_cast<size_t>(size));
        const size_t first = name.find_first_not_of(" \t\r\n");
        const size_t last = name.find_last_not_of(" \t\r\n");
        name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
        if (name.size() == 2) {
            const char col = static_cast<char>(name[0] | 0x20); // lower case
            if (col >= 'a' && col <= 'h' && name[1] >= '1' && name[1] <= '8')
                return square_index(col - 'a', name[1] - '1');
        }
        PyErr_Format(PyExc_ValueError, "a square is a column a-h and a row 1-8, like d3; got %R",
                     move);
        return -1;
    }
    if (!PyTuple_Check(move) || PyTuple_GET_SIZE(move) != 2) {
        PyErr_Format(PyExc_TypeError, "a move is (col, row) or a square name like 'd3', got %R",
                     move);
        return -1;
    }
    std::array<long, 2> at{};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *item = PyTuple_GET_ITEM(move, i);
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "a move is (col, row) of integers, got %R", move);
            return -1;
        }
        int overflow = 0;
        at[i] = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow) at[i] = -1;
        if (at[i] == -1 && PyErr_Occurred()) return -1;
    }
    if (at[0] < 0 || at[0] > 7 || at[1] < 0 || at[1] > 7) {
        PyErr_Format(PyExc_ValueError, "square %R is off the board", move);
        return -1;
    }
    return square_index(static_cast<int>(at[0]), static_cast<int>(at[1]));
}

// The discs of a board given as text: 64 of '.' or '-' (empty), 'X' and 'O'
// (either case), line breaks and spaces aside.
bool board_from_text(PyObject *text, uint64_t &black, uint64_t &white) {
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text, &size);
    if (!chars) return false;
    int square = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char c = chars[i];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        const char upper = static_cast<char>(c & ~0x20);
        if (c != '.' && c != '-' && upper != 'X' && upper != 'O') {
            PyErr_Format(PyExc_ValueError, "a board is 64 of '.', 'X' and 'O'; got %R", text);
            return false;
        }
        if (square == 64) {
            PyErr_SetString(PyExc_ValueError, "a board is 64 of '.', 'X' and 'O'; got more");
            return false;
        }
        if (upper == 'X') black |= bit(square);
        if (upper == 'O') white |= bit(square);
        ++square;
    }
    if (square != 64) {
        PyErr_Format(PyExc_ValueError, "a board is 64 of '.', 'X' and 'O'; got %d", square);
        return false;
    }
    return true;
}

// A reference of our own, given up when it goes.
class OwnedRef {
public:
    explicit OwnedRef(PyObject *object) : object_(object) {}
    ~OwnedRef() { Py_XDECREF(object_); }
    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;
    PyObject *get() const { return object_; }

private:
    PyObject *object_;
};

// The first 8 items of a list or tuple, each with a reference of the
// tuple's own; null with ValueError when there are fewer.
PyObject *first_rows(PyObject *fast_rows) {
    if (PySequence_Fast_GET_SIZE(fast_rows) < 8) {
        PyErr_SetString(PyExc_ValueError, "a board has 8 rows of 8 cells");
        return nullptr;
    }
    PyObject *rows = PyTuple_New(8);
    if (!rows) return nullptr;
    for (Py_ssize_t r = 0; r < 8; ++r)
        PyTuple_SET_ITEM(rows, r, Py_NewRef(PySequence_Fast_GET_ITEM(fast_rows, r)));
    return rows;
}

// The discs of one row of cells: at least 8 cells of 0, 1 and 2 (only the
// first 8 are read). Reading them runs no Python code but a bad cell's
// repr, after which nothing more is read.
bool row_discs(PyObject *row, int r, uint64_t &black, uint64_t &white) {
    OwnedRef cells(PySequence_Fast(row, "a board row is a sequence of cells"));
    if (!cells.get()) return false;
    if (PySequence_Fast_GET_SIZE(cells.get()) < 8) {
        PyErr_SetString(PyExc_ValueError, "a board has 8 rows of 8 cells");
        return false;
    }
    for (Py_ssize_t c = 0; c < 8; ++c) {
        PyObject *cell = PySequence_Fast_GET_ITEM(cells.get(), c);
        long code = -1;
        if (PyLong_Check(cell)) {
            int overflow = 0;
            code = PyLong_AsLongAndOverflow(cell, &overflow);
            if (overflow) code = -1;
        }
        if (code < 0 || code > 2) {
            if (!PyErr_Occurred()) {
                const OwnedRef held(Py_NewRef(cell)); // its repr may change the row
                PyErr_Format(PyExc_ValueError,
                             "cells must be 0 (empty), 1 (black) or 2 (white), got %R", cell);
            }
            return false;
        }
        if (code != 0) (code == BLACK ? black : white) |= bit(square_index(static_cast<int>(c), r));
    }
    return true;
}

// The discs of a board given as rows of cells: at least 8 rows of at least 8
// cells of 0, 1 and 2 (only the top-left 8x8 is read). A row that is not a
// list or tuple is read by running its own code, which may change the
// sequence of rows: the rows are taken out of it first.
bool board_from_rows(PyObject *source, uint64_t &black, uint64_t &white) {
    OwnedRef fast_rows(PySequence_Fast(source, "a board is a sequence of rows, or text"));
    if (!fast_rows.get()) return false;
    const OwnedRef rows(first_rows(fast_rows.get()));
    if (!rows.get()) return false;
    for (int r = 0; r < 8; ++r)
        if (!row_discs(PyTuple_GET_ITEM(rows.get(), r), r, black, white)) return false;
    return true;
}

// --------------------------------------------------------------- methods ---

PyObject *board_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"board", "turn", nullptr};
    PyObject *source = nullptr;
    long turn = BLACK;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ol:Board", const_cast<char **>(keywords),
                                     &source, &turn))
        return nullptr;
    if (!check_turn(turn)) return nullptr;
    uint64_t black = START_BLACK;
    uint64_t white = START_WHITE;
    if (source && source != Py_None) {
        black = white = 0;
        if (PyObject_TypeCheck(source, g_board_type)) {
            black = as_board(source)->black;
            white = as_board(source)->white;
        } else if (PyUnicode_Check(source) ? !board_from_text(source, black, white)
                                           : !board_from_rows(source, black, white)) {
            return nullptr;
        }
    }
    return new_board(black, white, static_cast<int32_t>(turn));
}

// Moves as a list of the shared square tuples, in row-major order.
PyObject *square_list(uint64_t squares) {
    PyObject *list = PyList_New(std::popcount(squares));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; squares; squares &= squares - 1, ++i) {
        PyObject *square = g_square_tuples[std::countr_zero(squares)];
        Py_INCREF(square);
        PyList_SET_ITEM(list, i, square);
    }
    return list;
}

uint64_t legal_of(const BoardObject *b) { return legal_moves(own_of(b), opp_of(b)); }

PyObject *board_legal_moves(PyObject *self, PyObject *) {
    return square_list(legal_of(as_board(self)));
}

// The discs a move turns over (none when it is not a legal move).
uint64_t flips_of_move(const BoardObject *b, int square) {
    if ((b->black | b->white) & bit(square)) return 0;
    return flips_of(own_of(b), opp_of(b), square);
}

PyObject *board_flips(PyObject *self, PyObject *move) {
    const int square = square_of(move);
    if (square < 0) return nullptr;
    std::array<uint8_t, 64> order{};
    const int count =
        flips_in_walk_order(flips_of_move(as_board(self), square), square, order.data());
    PyObject *list = PyList_New(count);
    if (!list) return nullptr;
    for (int i = 0; i < count; ++i) {
        Py_INCREF(g_square_tuples[order[i]]);
        PyList_SET_ITEM(list, i, g_square_tuples[order[i]]);
    }
    return list;
}

PyObject *board_is_legal(PyObject *self, PyObject *move) {
    const int square = square_of(move);
    if (square < 0) return nullptr;
    return PyBool_FromLong(flips_of_move(as_board(self), square) != 0);
}

PyObject *board_play(PyObject *self, PyObject *move) {
    const BoardObject *b = as_board(self);
    const int square = square_of(move);
    if (square < 0) return nullptr;
    const uint64_t flips = flips_of_move(b, square);
    if (flips == 0) {
        PyErr_Format(PyExc_ValueError, "%c%c is not a legal move for %s", 'a' + col_of(square),
                     '1' + row_of(square), b->turn == BLACK ? "black" : "white");
        return nullptr;
    }
    const uint64_t changed = flips | bit(square);
    if (b->turn == BLACK) return new_board(b->black | changed, b->white & ~changed, WHITE);
    return new_board(b->black & ~changed, b->white | changed, BLACK);
}

PyObject *board_pass_turn(PyObject *self, PyObject *) {
    const BoardObject *b = as_board(self);
    return new_board(b->black, b->white, opponent_of(b->turn));
}

PyObject *board_has_moves(PyObject *self, PyObject *) {
    return PyBool_FromLong(legal_of(as_board(self)) != 0);
}

PyObject *board_is_over(PyObject *self, PyObject *) {
    const BoardObject *b = as_board(self);
    return PyBool_FromLong(legal_moves(b->black, b->white) == 0 &&
                           legal_moves(b->white, b->black) == 0);
}

PyObject *board_disc_counts(PyObject *self, PyObject *) {
    const BoardObject *b = as_board(self);
    return Py_BuildValue("(ii)", std::popcount(b->black), std::popcount(b->white));
}

PyObject *board_empty_count(PyObject *self, PyObject *) {
    const BoardObject *b = as_board(self);
    return PyLong_FromLong(64 - std::popcount(b->black | b->white));
}

int32_t cell(const BoardObject *b, int square) {
    return (b->black & bit(square)) ? BLACK : (b->white & bit(square)) ? WHITE : 0;
}

PyObject *board_rows(PyObject *self, PyObject *) {
    const BoardObject *b = as_board(self);
    PyObject *rows = PyList_New(8);
    if (!rows) return nullptr;
    for (int r = 0; r < 8; ++r) {
        PyObject *row = PyList_New(8);
        if (!row) {
            Py_DECREF(rows);
            return nullptr;
        }
        for (int c = 0; c < 8; ++c)
            PyList_SET_ITEM(row, c, PyLong_FromLong(cell(b, square_index(c, r))));
        PyList_SET_ITEM(rows, r, row);
    }
    return rows;
}

std::string text_of(const BoardObject *b, const char *line_end) {
    std::string text;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) text += SYMBOLS[cell(b, square_index(c, r))];
        text += line_end;
    }
    return text;
}

PyObject *board_str(PyObject *self) {
    const std::string text = text_of(as_board(self), "\n");
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject *board_repr(PyObject *self) {
    const std::string text = text_of(as_board(self), "");
    return PyUnicode_FromFormat("Board('%s', turn=%d)", text.c_str(), as_board(self)->turn);
}

PyObject *board_reduce(PyObject *self, PyObject *) {
    const std::string text = text_of(as_board(self), "");
    return Py_BuildValue("(O(si))", reinterpret_cast<PyObject *>(Py_TYPE(self)), text.c_str(),
                         as_board(self)->turn);
}

PyObject *board_turn(PyObject *self, void *) { return PyLong_FromLong(as_board(self)->turn); }

Py_hash_t board_hash(PyObject *self) {
    const BoardObject *b = as_board(self);
    uint64_t h = b->black * 0x9e3779b97f4a7c15ULL ^
                 (b->white + 0x632be59bd9b4e019ULL) * 0xc2b2ae3d27d4eb4fULL;
    h ^= static_cast<uint64_t>(b->turn) << 61;
    h ^= h >> 29;
    const Py_hash_t hash = static_cast<Py_hash_t>(h);
    return hash == -1 ? -2 : hash;
}

PyObject *board_richcompare(PyObject *self, PyObject *other, int op) {
    if (!PyObject_TypeCheck(other, g_board_type) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    const BoardObject *a = as_board(self);
    const BoardObject *b = as_board(other);
    const bool same = a->black == b->black && a->white == b->white && a->turn == b->turn;
    return PyBool_FromLong(same == (op == Py_EQ));
}

// A board is also a read-only sequence of its 8 rows, each a tuple of 8
// cell codes, so that it goes wherever rows of cells go.
Py_ssize_t board_length(PyObject *) { return 8; }

PyObject *board_row(PyObject *self, Py_ssize_t r) {
    if (r < 0 || r >= 8) {
        PyErr_SetString(PyExc_IndexError, "a board has rows 0 to 7");
        return nullptr;
    }
    const BoardObject *b = as_board(self);
    PyObject *row = PyTuple_New(8);
    if (!row) return nullptr;
    for (int c = 0; c < 8; ++c)
        PyTuple_SET_ITEM(row, c, PyLong_FromLong(cell(b, square_index(c, static_cast<int>(r)))));
    return row;
}

// board[i] is a row; board[i:j] a tuple of rows, as for any sequence.
PyObject *board_subscript(PyObject *self, PyObject *key) {
    if (PySlice_Check(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        const Py_ssize_t count = PySlice_AdjustIndices(8, &start, &stop, step);
        PyObject *rows = PyTuple_New(count);
        if (!rows) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *row = board_row(self, start + i * step);
            if (!row) {
                Py_DECREF(rows);
                return nullptr;
            }
            PyTuple_SET_ITEM(rows, i, row);
        }
        return rows;
    }
    const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    return board_row(self, index < 0 ? index + 8 : index);
}

PyMethodDef BOARD_METHODS[] = {
    {"legal_moves", board_legal_moves, METH_NOARGS,
     "The legal moves of the side to move, row by row, as (col, row)."},
    {"flips", board_flips, METH_O,
     "The discs a move turns over, direction by direction, nearest first; [] when it is not "
     "legal."},
    {"is_legal", board_is_legal, METH_O, "Whether the side to move may play the move."},
    {"play", board_play, METH_O,
     "A new board with the move played and the opponent to move; ValueError if it is illegal."},
    {"pass_turn", board_pass_turn, METH_NOARGS,
     "A new board with the same discs and the other side to move."},
    {"has_moves", board_has_moves, METH_NOARGS, "Whether the side to move has a legal move."},
    {"is_over", board_is_over, METH_NOARGS, "Whether neither side has a legal move."},
    {"disc_counts", board_disc_counts, METH_NOARGS, "(black discs, white discs)."},
    {"empty_count", board_empty_count, METH_NOARGS, "The number of empty squares."},
    {"rows", board_rows, METH_NOARGS,
     "The board as 8 lists of 8 cells: 0 empty, 1 black, 2 white."},
    {"__reduce__", board_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef BOARD_GETSET[] = {
    {"turn", board_turn, nullptr, "The side to move: 1 (black) or 2 (white).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *BOARD_DOC =
    "Board(board=None, turn=1)\n--\n\n"
    "A Reversi position and the side to move.\n\n"
    "board: None for the starting position, another Board, 8 rows of 8 cells (0 empty, 1 black,\n"
    "2 white), or text of 64 '.', 'X' (black) and 'O' (white). turn: 1 (black) or 2 (white).\n"
    "Boards are immutable: play() and pass_turn() give new ones. A board is also a sequence of\n"
    "its 8 rows, each a tuple of 8 cells, so board[row][col] reads a cell.";

PyType_Slot BOARD_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>(BOARD_DOC)},
    {Py_tp_new, reinterpret_cast<void *>(board_new)},
    {Py_tp_methods, BOARD_METHODS},
    {Py_tp_getset, BOARD_GETSET},
    {Py_tp_hash, reinterpret_cast<void *>(board_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(board_richcompare)},
    {Py_tp_str, reinterpret_cast<void *>(board_str)},
    {Py_tp_repr, reinterpret_cast<void *>(board_repr)},
    {Py_sq_length, reinterpret_cast<void *>(board_length)},
    {Py_sq_item, reinterpret_cast<void *>(board_row)},
    {Py_mp_length, reinterpret_cast<void *>(board_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(board_subscript)},
    {0, nullptr},
};

PyType_Spec BOARD_SPEC = {
    "quadrel.Board", sizeof(BoardObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    BOARD_SLOTS,
};

} // namespace

bool board_state(PyObject *object, uint64_t &black, uint64_t &white, int32_t &turn) {
    if (!g_board_type || !PyObject_TypeCheck(object, g_board_type)) return false;
    const BoardObject *b = as_board(object);
    black = b->black;
    white = b->white;
    turn = b->turn;
    return true;
}

PyObject *make_board_type() {
    if (g_board_type) {
        Py_INCREF(g_board_type);
        return reinterpret_cast<PyObject *>(g_board_type);
    }
    for (int sq = 0; sq < 64; ++sq) {
        if (g_square_tuples[sq]) continue;
        g_square_tuples[sq] = Py_BuildValue("(ii)", col_of(sq), row_of(sq));
        if (!g_square_tuples[sq]) return nullptr;
    }
    PyObject *type = PyType_FromSpec(&BOARD_SPEC);
    if (!type) return nullptr;
    Py_INCREF(type); // the board functions keep it for making new boards
    g_board_type = reinterpret_cast<PyTypeObject *>(type);
    return type;
}

bool board_discs(PyObject *source, uint64_t &black, uint64_t &white) {
    black = white = 0;
    return PyUnicode_Check(source) ? board_from_text(source, black, white)
                                   : board_from_rows(source, black, white);
}

} // namespace quadrel::module
