// Move rules on bitboards: legal moves, flips, mobility, playing and taking
// back a move.
#include "engine.h"

#include <bit>

namespace quadrel {

const std::array<int32_t, 8> DX = {1, 1, 0, -1, -1, -1, 0, 1};
const std::array<int32_t, 8> DY = {0, 1, 1, 1, 0, -1, -1, -1};

namespace {

constexpr uint64_t NOT_COL_0 = 0xfefefefefefefefeULL;
constexpr uint64_t NOT_COL_7 = 0x7f7f7f7f7f7f7f7fULL;

// One step in a direction; squares that would wrap to another row vanish.
template <int Shift, uint64_t Keep> constexpr uint64_t step(uint64_t x) {
    if constexpr (Shift > 0)
        return (x << Shift) & Keep;
    else
        return (x >> -Shift) & Keep;
}

// Moves along one direction: runs of `opp` discs that start next to an own
// disc and end next to an empty square. A run holds at most six discs.
template <int Shift, uint64_t Keep> inline uint64_t moves_along(uint64_t own, uint64_t opp) {
    uint64_t run = step<Shift, Keep>(own) & opp;
    run |= step<Shift, Keep>(run) & opp;
    run |= step<Shift, Keep>(run) & opp;
    run |= step<Shift, Keep>(run) & opp;
    run |= step<Shift, Keep>(run) & opp;
    run |= step<Shift, Keep>(run) & opp;
    return step<Shift, Keep>(run);
}

// Discs captured by a disc on `from` along one direction.
template <int Shift, uint64_t Keep>
inline uint64_t flips_along(uint64_t own, uint64_t opp, uint64_t from) {
    uint64_t captured = 0;
    uint64_t x = step<Shift, Keep>(from);
    while (x & opp) {
        captured |= x;
        x = step<Shift, Keep>(x);
    }
    return (x & own) ? captured : 0;
}

constexpr uint64_t ALL = ~uint64_t{0};

} // namespace

uint64_t own_discs(const Position &pos, int32_t player) {
    if (player == BLACK) return pos.black;
    if (player == WHITE) return pos.white;
    return pos.odd_own & pos.other;
}

uint64_t legal_moves(uint64_t own, uint64_t opp) {
    const uint64_t empty = ~(own | opp);
    uint64_t moves = moves_along<1, NOT_COL_0>(own, opp);
    moves |= moves_along<-1, NOT_COL_7>(own, opp);
    moves |= moves_along<8, ALL>(own, opp);
    moves |= moves_along<-8, ALL>(own, opp);
    moves |= moves_along<9, NOT_COL_0>(own, opp);
    moves |= moves_along<7, NOT_COL_7>(own, opp);
    moves |= moves_along<-7, NOT_COL_0>(own, opp);
    moves |= moves_along<-9, NOT_COL_7>(own, opp);
    return moves & empty;
}

uint64_t flips_of(uint64_t own, uint64_t opp, int square) {
    const uint64_t from = bit(square);
    return flips_along<1, NOT_COL_0>(own, opp, from) | flips_along<-1, NOT_COL_7>(own, opp, from) |
           flips_along<8, ALL>(own, opp, from) | flips_along<-8, ALL>(own, opp, from) |
           flips_along<9, NOT_COL_0>(own, opp, from) |
           flips_along<7, NOT_COL_7>(own, opp, from) |
           flips_along<-7, NOT_COL_0>(own, opp, from) |
           flips_along<-9, NOT_COL_7>(own, opp, from);
}

uint64_t find_flips(const Position &pos, int square, int32_t player) {
    if (pos.occupied() & bit(square)) return 0;
    const uint64_t own = own_discs(pos, player);
    return flips_of(own, pos.occupied() & ~own, square);
}

int32_t count_moves(const Position &pos, int32_t player) {
    const uint64_t own = own_discs(pos, player);
    return std::popcount(legal_moves(own, pos.occupied() & ~own));
}

void apply_move(Position &pos, int square, int32_t player, uint64_t flips) {
    const uint64_t changed = bit(square) | flips;
    if (player == BLACK) {
        pos.black |= changed;
        pos.white &= ~changed;
        pos.other &= ~changed;
    } else if (player == WHITE) {
        pos.white |= changed;
        pos.black &= ~changed;
        pos.other &= ~changed;
    } else {
        pos.other |= changed;
        pos.odd_own |= changed;
        pos.black &= ~changed;
        pos.white &= ~changed;
    }
}

void undo_move(Position &pos, int square, int32_t player, uint64_t flips) {
    const uint64_t cleared = bit(square) | flips;
    pos.black &= ~cleared;
    pos.white &= ~cleared;
    pos.other &= ~cleared;
    if (opponent_of(player) == WHITE)
        pos.white |= flips;
    else
        pos.black |= flips;
}

uint64_t count_leaves(uint64_t own, uint64_t opp, int depth) {
    if (depth == 0) return 1;
    const uint64_t moves = legal_moves(own, opp);
    if (depth == 1) return static_cast<uint64_t>(std::popcount(moves));
    uint64_t leaves = 0;
    for (uint64_t rest = moves; rest; rest &= rest - 1) {
        const int sq = std::countr_zero(rest);
        const uint64_t flips = flips_of(own, opp, sq);
        leaves += count_leaves(opp & ~flips, own | flips | bit(sq), depth - 1);
    }
    return leaves;
}

Position position_from_board(const Board &board, int32_t player) {
    Position pos;
    const bool odd_player = player != BLACK && player != WHITE;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const int32_t cell = board[row][col];
            const uint64_t b = bit(row * 8 + col);
            if (cell == BLACK)
                pos.black |= b;
            else if (cell == WHITE)
                pos.white |= b;
            else if (cell != 0)
                pos.other |= b;
            if (odd_player && cell == player) pos.odd_own |= b;
        }
    }
    return pos;
}

} // namespace quadrel
