// Positions for the C++ tests: random games, boards written as cells.
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "engine.h"

namespace quadrel::spots {

struct Spot {
    uint64_t own; // the side to move
    uint64_t opp;
};

constexpr uint64_t START_BLACK = bit(square_index(4, 3)) | bit(square_index(3, 4));
constexpr uint64_t START_WHITE = bit(square_index(3, 3)) | bit(square_index(4, 4));

// A random game from the start until `empties` squares are left (or the game
// ends first), a side without a move passing.
inline Spot random_spot(std::mt19937_64 &rng, int empties) {
    uint64_t own = START_BLACK, opp = START_WHITE;
    while (64 - std::popcount(own | opp) > empties) {
        uint64_t moves = baseline::legal_moves(own, opp);
        if (!moves) {
            if (!baseline::legal_moves(opp, own)) break;
            std::swap(own, opp);
            continue;
        }
        for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip)
            moves &= moves - 1;
        const int sq = std::countr_zero(moves);
        const uint64_t flips = baseline::flips_of(own, opp, sq);
        const uint64_t next_own = opp & ~flips;
        opp = own | flips | bit(sq);
        own = next_own;
    }
    return {own, opp};
}

// A board from 64 cells: 'X' the side to move, 'O' its opponent, '.' empty.
inline Spot spot_of(const std::string &cells) {
    Spot s{0, 0};
    for (int sq = 0; sq < 64; ++sq) {
        if (cells[sq] == 'X') s.own |= bit(sq);
        if (cells[sq] == 'O') s.opp |= bit(sq);
    }
    return s;
}

inline std::string describe(const Spot &s) {
    std::string out;
    for (int sq = 0; sq < 64; ++sq) out += (s.own >> sq & 1) ? 'X' : (s.opp >> sq & 1) ? 'O' : '.';
    return out;
}

} // namespace quadrel::spots
