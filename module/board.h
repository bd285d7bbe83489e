// quadrel.Board, the package's position type (see board.cpp).
#pragma once

#include <Python.h>

namespace quadrel::module {

// The Board type, made once per process; a new reference, or null with an
// exception set.
PyObject *make_board_type();

} // namespace quadrel::module
