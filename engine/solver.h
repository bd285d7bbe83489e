// The endgame solver's insides: its table's bucket, the state of a solve,
// each level's solver and the weights of its move ordering. For the
// engine's own files (and the tests, through testing.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "kernels.h"

namespace quadrel {

// One cache line of the solver's table: three entries, each a position (the
// mover's discs first) with a lower and an upper bound of its score, its
// best move so far and its empty squares (0 marks a free slot).
struct alignas(64) SolveBucket {
    uint64_t discs[6];
    int8_t lower[3];
    int8_t upper[3];
    uint8_t move[3];
    uint8_t empties[3];
    uint8_t date[3]; // the solve that last wrote the entry
    uint8_t unused;
};
static_assert(sizeof(SolveBucket) == 64);

// The state of one solve that every level's code shares.
struct SolveRun {
    SolveTable *table = nullptr;
    const uint8_t *edge_stable = nullptr; // 256 x 256: (own row, opp row) -> own stable discs
    SolveLimits limits;
    // Called when the node count reaches `check_at`: throws to stop the
    // solve, otherwise returns the next count at which to call it.
    uint64_t (*check)(SolveRun &run, uint64_t nodes) = nullptr;
    double started = 0.0;   // steady clock, seconds
    double next_poll = 0.0; // when the poll is due
    // For measuring the move ordering only: at nodes with at least
    // `first_move_empties` empties, the move to try first (or 64 for none).
    int (*first_move)(SolveRun &run, uint64_t own, uint64_t opp) = nullptr;
    int first_move_empties = 64;
    void *first_move_data = nullptr;
};

// Thrown by a check when a budget has run out.
struct SolveStopped {};

// One level's solver.
struct SolverLevel {
    const char *name;
    Solution (*solve)(uint64_t own, uint64_t opp, bool every_move, SolveRun &run);
    // Discs of `own` that no continuation of the game can turn over (a
    // subset of them: what the solver's stability cut-off counts).
    uint64_t (*stable_discs)(uint64_t own, uint64_t opp, const uint8_t *edge_stable);
    // The places in ORDER_WEIGHTS whose sum is the solver's guess at a
    // position's score (ORDER_FEATURES of them, written to `out`).
    void (*order_features)(uint64_t own, uint64_t opp, uint32_t *out);
};

// The solver orders its moves at high empties by a guess at the final
// score: a sum of weights, one for the contents of each line and corner
// region of the board seen from each side of the board, and one for each
// side's number of moves. ORDER_WEIGHTS are in 1/ORDER_SCALE discs, fitted
// to exact scores by scripts/train-order (order_weights.cpp).
inline constexpr int ORDER_FEATURES = 42;
inline constexpr int ORDER_SCALE = 16;
inline constexpr size_t ORDER_WEIGHT_COUNT = 55794;
extern const int16_t ORDER_WEIGHTS[ORDER_WEIGHT_COUNT];

// The solver of a level (the one of the same name).
const SolverLevel &solver_level(const Level &level);
// Solves at the given level; `prepare` may set the run's measuring hooks.
Solution solve_at(const SolverLevel &level, uint64_t own, uint64_t opp, bool every_move,
                  const SolveLimits &limits, SolveTable &table,
                  void (*prepare)(SolveRun &run, void *data) = nullptr, void *data = nullptr);
// The edge stability table the solvers take.
const uint8_t *edge_stability_table();

namespace QUADREL_LEVEL {
extern const SolverLevel SOLVER;
} // namespace QUADREL_LEVEL

} // namespace quadrel
