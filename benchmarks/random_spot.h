// Positions of seeded random games, for the solver's benchmark and the
// fitting of its ordering weights (scripts/train_order.cpp).
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <utility>

#include "engine.h"

namespace quadrel::bench {

struct Spot {
    uint64_t own; // the side to move
    uint64_t opp;
};

// A random game from the start to `empties` empty squares whose side to
// move has a move; false when the game ended first.
inline bool random_spot(std::mt19937_64 &rng, int empties, Spot &out) {
    uint64_t own = bit(square_index(4, 3)) | bit(square_index(3, 4));
    uint64_t opp = bit(square_index(3, 3)) | bit(square_index(4, 4));
    while (64 - std::popcount(own | opp) > empties) {
        uint64_t moves = legal_moves(own, opp);
        if (!moves) {
            if (!legal_moves(opp, own)) return false;
            std::swap(own, opp);
            continue;
        }
        for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip)
            moves &= moves - 1;
        const int sq = std::countr_zero(moves);
        const uint64_t flips = flips_of(own, opp, sq);
        const uint64_t next_own = opp & ~flips;
        opp = own | flips | bit(sq);
        own = next_own;
    }
    if (!legal_moves(own, opp)) return false;
    out = {own, opp};
    return true;
}

} // namespace quadrel::bench
