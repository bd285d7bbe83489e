// The engine's hot code, what its levels share, and the choice among them:
// for the engine's own files (and the tests, through testing.h).
//
// The rules, the evaluation and the search are the engine's hot code. It is
// compiled once for each instruction-set level into a namespace of that
// name: baseline (x86-64), avx2 (x86-64-v3) and avx512 (x86-64-v4 with
// VPOPCNTDQ), the last two from level_avx2.cpp and level_avx512.cpp.
// QUADREL_LEVEL names the level a file is compiled for: baseline unless it
// says otherwise. minimax() and the perft run at the fastest level the
// processor supports, chosen once (levels.cpp); everything else uses the
// baseline forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine.h"

namespace quadrel {

// ------------------------------------------------------------ positions ---

// Bitboard form of a board.
//   black: cells holding 1; white: cells holding 2; other: cells holding any
//   other non-zero code.
//   odd_own: cells holding the root player's code when that code is neither
//   1 nor 2. Only the root can have such a player; a cell of it is own for
//   the root exactly while it is still in `other`, so the mask is read as
//   odd_own & other and never needs clearing.
struct Position {
    uint64_t black = 0;
    uint64_t white = 0;
    uint64_t other = 0;
    uint64_t odd_own = 0;

    uint64_t occupied() const { return black | white | other; }
    uint64_t empty() const { return ~occupied(); }
    bool operator==(const Position &) const = default;
};

// The number of legal moves of black and of white.
struct Mobility {
    int32_t black;
    int32_t white;
};

// The eight directions, in the order every walk follows: direction d moves
// DX[d] columns and DY[d] rows, clockwise from the step to the right.
inline constexpr std::array<int32_t, 8> DX = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr std::array<int32_t, 8> DY = {0, 1, 1, 1, 0, -1, -1, -1};

// The positional weight of each square, SCORES[row][col].
inline constexpr std::array<std::array<int32_t, 8>, 8> SCORES = {{
    {100, -20, 10, 5, 5, 10, -20, 100},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {100, -20, 10, 5, 5, 10, -20, 100},
}};

// --------------------------------------------------------------- search ---

// What the running search shares with every level's code: the nodes counted
// since the process started (leaves included) and the poll.
struct SearchState {
    static constexpr int POLL_INTERVAL = 4096;
    uint64_t nodes = 0;
    PollFn poll = nullptr;
    int calls_to_poll = POLL_INTERVAL; // calls left until the poll is due
};
extern SearchState g_search;

// Number of nodes visited by searches since process start (leaves included).
uint64_t nodes_searched();

// --------------------------------------------------------------- levels ---

// One level's entry points.
struct Level {
    const char *name;
    SearchResult (*minimax)(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                            double beta, PollFn poll);
    uint64_t (*count_leaves)(uint64_t own, uint64_t opp, int depth);
    uint64_t (*legal_moves)(uint64_t own, uint64_t opp);
    uint64_t (*flips_of)(uint64_t own, uint64_t opp, int square);
    Mobility (*mobility)(const Position &pos);
    void (*mobility_8)(const Position *positions, int count, Mobility *out);
    double (*evaluate)(const Position &pos, int32_t player);
    void (*evaluate_many)(const Position *positions, int count, int32_t player, double *values);
};

#ifndef QUADREL_LEVEL
#define QUADREL_LEVEL baseline
#ifdef QUADREL_NATIVE
// A build for the building machine alone: the kernels of the level its
// compiler flags give.
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) &&                      \
    defined(__AVX512VL__) && defined(__AVX512VPOPCNTDQ__)
#define QUADREL_LEVEL_NUMBER 4
#elif defined(__AVX2__) && defined(__BMI2__)
#define QUADREL_LEVEL_NUMBER 3
#else
#define QUADREL_LEVEL_NUMBER 1
#endif
#else
#define QUADREL_LEVEL_NUMBER 1
#endif
#endif

namespace QUADREL_LEVEL {

// The bitboards of `board` for a search with `player` to move at the root.
Position position_from_board(const Board &board, int32_t player);

// rules

// The move rules that engine.h gives callers, at this level.
uint64_t legal_moves(uint64_t own, uint64_t opp);
uint64_t flips_of(uint64_t own, uint64_t opp, int square);
int flips_in_walk_order(uint64_t flips, int square, uint8_t *out); // in DX/DY order

// Discs of `player` and of its opponents (every other disc).
uint64_t own_discs(const Position &pos, int32_t player);
Mobility mobility(const Position &pos);
// The mobility of up to eight positions at once (as mobility() of each).
void mobility_8(const Position *positions, int count, Mobility *out);

// The move rules on a position, by player code.
uint64_t find_flips(const Position &pos, int square, int32_t player);
int32_t count_moves(const Position &pos, int32_t player);
void apply_move(Position &pos, int square, int32_t player, uint64_t flips);
// Takes a move back: the square becomes empty and every flipped disc gets the
// opponent's code, whatever it held before the move.
void undo_move(Position &pos, int square, int32_t player, uint64_t flips);

// Leaves of the move tree `depth` plies below a position where only black
// and white discs stand, sides alternating and no side ever passing: a line
// that reaches a position without a move ends there without a leaf.
uint64_t count_leaves(uint64_t own, uint64_t opp, int depth);

// evaluation

// Static value from black's point of view. A position whose side to move
// has no legal move is scored as a finished game.
double evaluate(const Position &pos, int32_t player);
// evaluate() of `count` positions with the same side to move, together.
void evaluate_many(const Position *positions, int count, int32_t player, double *values);

// search
SearchResult search_root(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                         double beta, PollFn poll);

// This level's entry points.
extern const Level LEVEL;

} // namespace QUADREL_LEVEL

// The levels compiled into this build that the processor supports, baseline
// first.
std::span<const Level *const> supported_levels();
// The fastest of them, which minimax() and the perft use.
const Level &fastest_level();

} // namespace quadrel
