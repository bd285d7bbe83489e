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
#include "pattern_eval.h"

namespace quadrel {

// One cache line of the search's table: three entries, each a position
// (the mover's discs first) with a bound of its value, the depth that
// bound was searched to, its best move and the search that last wrote it.
struct alignas(64) GameBucket {
    uint64_t discs[6];
    int16_t value[3];
    uint8_t depth[3];
    uint8_t move[3];
    uint8_t kind[3]; // bound kind (2 bits) and date (6 bits); 0: a free slot
    uint8_t unused;
};
static_assert(sizeof(GameBucket) == 64);

// A bound's kind, in the low bits of GameBucket::kind.
enum GameBound : uint8_t { BOUND_LOWER = 1, BOUND_UPPER = 2, BOUND_EXACT = 3 };

// The search's table: 2^k buckets, allocated at the first search that uses
// it and kept from one search to the next (its bounds stay true for the
// same weights; a new search's entries take the place of older ones first).
class GameTable {
public:
    static constexpr size_t DEFAULT_BYTES = size_t{64} << 20;
    static constexpr size_t MIN_BYTES = size_t{64} << 10;

    explicit GameTable(size_t bytes = DEFAULT_BYTES) { set_bytes(bytes); }

    // The largest power of two of buckets within `bytes` (at least
    // MIN_BYTES). A different size drops the entries.
    void set_bytes(size_t bytes);
    size_t bytes() const { return count_ * sizeof(GameBucket); }
    // Allocates the buckets if they are not yet.
    void ensure();
    void clear();

    GameBucket *buckets() { return buckets_.data(); }
    int shift() const { return shift_; }
    // The next search's date (6 bits, never 0).
    uint8_t next_date() {
        date_ = static_cast<uint8_t>(date_ % 63 + 1);
        return date_;
    }

private:
    std::vector<GameBucket> buckets_;
    size_t count_ = 0;
    int shift_ = 64;
    uint8_t date_ = 0;
};

// What bounds a search. A budget that runs out ends it with the deepest
// depth it finished.
struct GameLimits {
    int depth = 60;        // the deepest iteration, in moves (a pass takes none)
    double seconds = 0.0;  // 0: no time budget
    uint64_t nodes = 0;    // 0: no node budget
    int exact_empties = 0; // a root with at most this many empty squares is solved
    bool probcut = true;   // selective cut-offs (off: every value is the full-width one)
    PollFn poll = nullptr; // called about every poll_seconds; whatever it throws leaves the call
    double poll_seconds = 0.02;
};

struct GameResult {
    int value = 0;      // for the side to move, in 1/EVAL_SCALE discs
    int depth = 0;      // the deepest finished iteration (0: none finished)
    bool exact = false; // the value is the game's true result under perfect play
    // The side to move has no move but its opponent has: the line starts
    // with the pass, and `move` is the opponent's.
    bool passes = false;
    int move = -1;         // the best move's square; -1 when the game is over
    std::vector<int> line; // the principal line from the position; -1 for a pass
    uint64_t nodes = 0;
    double seconds = 0.0;
};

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

// Searches with the fastest level.
GameResult game_search(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                       SolveTable &solve_table, const EvalWeights &weights);

namespace QUADREL_LEVEL {
extern const GameSearchLevel GAME_SEARCH;
} // namespace QUADREL_LEVEL

} // namespace quadrel
