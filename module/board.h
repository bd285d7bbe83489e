// quadrel.Board, the package's position type (see board.cpp).
#pragma once

#include <Python.h>

#include <cstdint>

namespace quadrel::module {

// The Board type, made once per process; a new reference, or null with an
// exception set.
PyObject *make_board_type();

// The discs and the side to move of a quadrel.Board; false, with no exception
// set, for any other object.
bool board_state(PyObject *object, uint64_t &black, uint64_t &white, int32_t &turn);

// The discs of a board given as rows of cells or as text, read as Board()
// reads them; false with an exception set when they are not a board.
bool board_discs(PyObject *source, uint64_t &black, uint64_t &white);

} // namespace quadrel::module
