// The search under the real rules: a side without a move passes, the game
// ends when neither side can move, and the empty squares of a finished game
// go to the winner. Values are in 1/EVAL_SCALE discs for the side to move:
// the evaluation's at the leaves, the exact final disc difference (times
// EVAL_SCALE) where a line ends the game.
//
// Negamax with principal-variation search, iterative deepening and
// aspiration windows, over its own table of bounds (GameTable), which holds
// whole positions (the two bitboards), never a key of the AI data: its
// entries can never meet the AI table's. A position with at most the
// caller's number of empty squares is solved exactly by the endgame solver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"
#include "kernels.h"
#include "pattern_eval.h"

namespace quadrel {

// One level's search.
struct GameSearchLevel {
    const char *name;
    GameResult (*search)(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                         SolveTable &solve_table, const EvalWeights &weights);
    // The fixed-depth value alone (no iterations, no table, no selective
    // cut-offs), for checking the search against a plain one.
    int (*value_at_depth)(uint64_t own, uint64_t opp, int depth, const EvalWeights &weights);
};

const GameSearchLevel &game_search_level(const Level &level);

namespace QUADREL_LEVEL {
extern const GameSearchLevel GAME_SEARCH;
} // namespace QUADREL_LEVEL

} // namespace quadrel
