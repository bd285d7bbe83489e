// A plain endgame solver, the oracle of the solver's tests and benchmark:
// minimax over every line to the end of the game, with passes, no pruning
// and no table. Scores are final disc differences for the side to move, the
// empty squares of a finished game going to the winner.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "testing.h"

namespace quadrel::plain {

struct Counted {
    uint64_t nodes = 0;
};

inline int finished_score(uint64_t own, uint64_t opp) {
    const int diff = std::popcount(own) - std::popcount(opp);
    const int empties = 64 - std::popcount(own | opp);
    if (diff > 0) return diff + empties;
    if (diff < 0) return diff - empties;
    return 0;
}

inline int minimax(uint64_t own, uint64_t opp, Counted &count) {
    ++count.nodes;
    const uint64_t moves = baseline::legal_moves(own, opp);
    if (moves == 0) {
        if (baseline::legal_moves(opp, own) == 0) return finished_score(own, opp);
        return -minimax(opp, own, count);
    }
    int best = -65;
    for (uint64_t m = moves; m; m &= m - 1) {
        const int sq = std::countr_zero(m);
        const uint64_t flips = baseline::flips_of(own, opp, sq);
        const int v = -minimax(opp & ~flips, own | flips | bit(sq), count);
        if (v > best) best = v;
    }
    return best;
}

// Each legal move of the side to move with its score, in row-major order.
struct PlainMove {
    int square;
    int score;
};

inline std::vector<PlainMove> move_scores(uint64_t own, uint64_t opp, Counted &count) {
    std::vector<PlainMove> out;
    for (uint64_t m = baseline::legal_moves(own, opp); m; m &= m - 1) {
        const int sq = std::countr_zero(m);
        const uint64_t flips = baseline::flips_of(own, opp, sq);
        out.push_back({sq, -minimax(opp & ~flips, own | flips | bit(sq), count)});
    }
    return out;
}

} // namespace quadrel::plain
