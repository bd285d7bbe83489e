// A square of the board: as the caller names it, and as the engine indexes it.
#pragma once

#include <cstdint>

namespace quadrel {

// A square as the caller sees it: column first.
struct Square {
    int32_t col;
    int32_t row;
    bool operator==(const Square &) const = default;
};

// Square indices run row by row: index = row * 8 + col, so 0 is (0, 0), 7 is
// (7, 0) and 8 is (0, 1). The key tables, the bitboards and the table's
// packed moves all use them.
constexpr int square_index(int col, int row) { return row * 8 + col; }
constexpr int col_of(int index) { return index % 8; }
constexpr int row_of(int index) { return index / 8; }
constexpr Square square_at(int index) { return {col_of(index), row_of(index)}; }

// Room for a list of a position's legal moves: one a square, the bound
// every move list of the engine is sized by (positions of 33 moves and
// more are easily built, and no smaller bound holds for every board).
inline constexpr int MAX_MOVES = 64;

} // namespace quadrel
