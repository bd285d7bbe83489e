// Seeded games from varied openings, for training the evaluation in discs
// (scripts/train_eval.cpp) and for measuring it and its search
// (benchmarks/game_bench.cpp): a number of random first moves, then moves
// chosen with noise by a one-move look-ahead over the solver's ordering
// guess (its fitted weights), so that the games go on as games do but
// never twice the same way.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "testing.h"

namespace quadrel::bench {

struct Board2 {
    uint64_t own; // the side to move
    uint64_t opp;
    int empties() const { return std::popcount(~(own | opp)); }
};

// A game: every position in it where the side to move has a move, in
// order (a pass leaves no position).
struct VariedGame {
    std::vector<Board2> positions;
};

struct Variety {
    int random_min = 2;       // random first moves, at least
    int random_max = 16;      // and at most
    double temperature = 2.0; // discs: the noise of the later choices
};

inline double guess_discs(const SolverLevel &solver, uint64_t own, uint64_t opp) {
    uint32_t features[ORDER_FEATURES];
    solver.order_features(own, opp, features);
    int sum = 0;
    for (uint32_t f : features) sum += ORDER_WEIGHTS[f];
    return static_cast<double>(sum) / ORDER_SCALE;
}

inline Board2 start_board() {
    return {bit(square_index(4, 3)) | bit(square_index(3, 4)),
            bit(square_index(3, 3)) | bit(square_index(4, 4))};
}

inline Board2 play(const Board2 &b, int square) {
    const uint64_t f = flips_of(b.own, b.opp, square);
    return {b.opp ^ f, b.own ^ f ^ bit(square)};
}

// Game `index` of the games of `seed`.
inline VariedGame varied_game(uint64_t seed, uint64_t index, const Variety &variety = {}) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + index);
    static const SolverLevel &solver = solver_level(fastest_level());
    const int random_moves =
        variety.random_min +
        static_cast<int>(rng() %
                         static_cast<uint64_t>(variety.random_max - variety.random_min + 1));
    VariedGame game;
    Board2 b = start_board();
    for (int ply = 0;; ++ply) {
        uint64_t moves = legal_moves(b.own, b.opp);
        if (!moves) {
            if (!legal_moves(b.opp, b.own)) return game;
            std::swap(b.own, b.opp);
            moves = legal_moves(b.own, b.opp);
        }
        game.positions.push_back(b);
        int chosen = -1;
        if (ply < random_moves) {
            for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip)
                moves &= moves - 1;
            chosen = std::countr_zero(moves);
        } else {
            // Softmax over the moves' values for the mover.
            int squares[32];
            double weights[32];
            int count = 0;
            double top = -1e9;
            for (uint64_t m = moves; m; m &= m - 1) {
                const int sq = std::countr_zero(m);
                const Board2 next = play(b, sq);
                squares[count] = sq;
                weights[count] = -guess_discs(solver, next.own, next.opp);
                top = std::max(top, weights[count]);
                ++count;
            }
            double sum = 0;
            for (int i = 0; i < count; ++i)
                sum += weights[i] = std::exp((weights[i] - top) / variety.temperature);
            double pick = std::uniform_real_distribution<double>(0.0, sum)(rng);
            chosen = squares[count - 1];
            for (int i = 0; i < count; ++i) {
                if (pick < weights[i]) {
                    chosen = squares[i];
                    break;
                }
                pick -= weights[i];
            }
        }
        b = play(b, chosen);
    }
}

} // namespace quadrel::bench
