// The endgame solver against a plain minimax with passes, on random and
// chosen positions; every level against the baseline; budgets, polls and
// the table's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "plain_solver.h"
#include "spots.h"
#include "testing.h"

using namespace quadrel;

namespace {

using namespace spots;

Solution solve_with(const SolverLevel &level, const Spot &s, bool every_move, SolveTable &table,
                    const SolveLimits &limits = {}) {
    return solve_at(level, s.own, s.opp, every_move, limits, table);
}

// The line plays out legally, passing only where the side to move has no
// move, to the end of the game, and ends on the solution's score.
void expect_line_reaches_score(const Spot &s, const Solution &sol) {
    uint64_t own = s.own, opp = s.opp;
    int sign = 1; // the score of the side now to move is sign * the root's
    for (int sq : sol.line) {
        if (sq < 0) {
            ASSERT_EQ(baseline::legal_moves(own, opp), 0u);
            ASSERT_NE(baseline::legal_moves(opp, own), 0u);
        } else {
            ASSERT_TRUE(baseline::legal_moves(own, opp) & bit(sq)) << sq;
            const uint64_t flips = baseline::flips_of(own, opp, sq);
            own |= flips | bit(sq);
            opp &= ~flips;
        }
        std::swap(own, opp);
        sign = -sign;
    }
    ASSERT_EQ(baseline::legal_moves(own, opp), 0u);
    ASSERT_EQ(baseline::legal_moves(opp, own), 0u);
    EXPECT_EQ(sign * plain::finished_score(own, opp), sol.score);
}

// What the plain minimax says of a position.
struct PlainAnswer {
    int score;
    bool passes; // the side to move must pass; the moves are its opponent's
    std::vector<plain::PlainMove> moves;
};

PlainAnswer plain_answer(const Spot &s) {
    plain::Counted count;
    PlainAnswer a{plain::minimax(s.own, s.opp, count), false, {}};
    a.passes = !baseline::legal_moves(s.own, s.opp) && baseline::legal_moves(s.opp, s.own);
    a.moves = a.passes ? plain::move_scores(s.opp, s.own, count)
                       : plain::move_scores(s.own, s.opp, count);
    return a;
}

// Everything a solution says, against the plain minimax.
void expect_matches_plain(const Spot &s, const PlainAnswer &plain, const Solution &sol,
                          bool every_move) {
    SCOPED_TRACE(describe(s));
    ASSERT_TRUE(sol.solved);
    EXPECT_EQ(sol.score, plain.score);
    EXPECT_EQ(sol.passes, plain.passes);
    const int sign = plain.passes ? -1 : 1; // the mover's scores as the side to move's
    std::vector<int> best;
    for (const plain::PlainMove &m : plain.moves)
        if (sign * m.score == sol.score) best.push_back(m.square);
    EXPECT_EQ(sol.best, best);
    if (every_move) {
        std::vector<MoveScore> want;
        for (const plain::PlainMove &m : plain.moves) want.push_back({m.square, sign * m.score});
        // Best for the moving side first, ties in row-major order.
        std::stable_sort(want.begin(), want.end(), [&](const MoveScore &a, const MoveScore &b) {
            return sign * a.score > sign * b.score;
        });
        EXPECT_EQ(sol.scores, want);
    } else {
        EXPECT_TRUE(sol.scores.empty());
    }
    if (!best.empty()) {
        ASSERT_FALSE(sol.line.empty());
        EXPECT_EQ(sol.line[plain.passes ? 1 : 0], best.front());
    }
    expect_line_reaches_score(s, sol);
}

// The widest positions found by a search for boards on which X has the
// most legal moves (35), and one of 33.
const std::string WIDE[] = {
    "....X.X...O.OXO..OXX.XO..XX......OXO.OX...XX.XO..OOOOXO.........",
    ".X.......OXOOOO..OX.XX.....OOXO......XX..OX.OXO..OXO.OO..X......",
    ".........OOXXOO..XX..XX..O..O.OX.OO.OX...OXXXXO..OXO.OO.........",
    ".OX........XOOO..OO.XO...OXXOOO...OX.X.XX..XXOO.O.OOXO.........X",
};

// The colours changed: the side to move's opponent has the moves.
std::string swapped(std::string cells) {
    for (char &c : cells) c = c == 'X' ? 'O' : c == 'O' ? 'X' : c;
    return cells;
}

} // namespace

TEST(Solve, MatchesPlainMinimaxOnRandomPositions) {
    // Up to 12 empties; each level solves them all through one small table,
    // so later positions meet what earlier ones stored.
    std::mt19937_64 rng(20261217);
    std::vector<Spot> spots;
    for (int i = 0; i < 300; ++i) spots.push_back(random_spot(rng, i % 11));
    for (int i = 0; i < 4; ++i) spots.push_back(random_spot(rng, 11 + i % 2));
    std::vector<PlainAnswer> answers;
    for (const Spot &s : spots) answers.push_back(plain_answer(s));
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        SolveTable table(SolveTable::MIN_BYTES);
        for (size_t i = 0; i < spots.size(); ++i) {
            const bool every_move = i % 2 == 0;
            expect_matches_plain(spots[i], answers[i],
                                 solve_with(solver_level(*level), spots[i], every_move, table),
                                 every_move);
            if (HasFailure()) return;
        }
    }
}

TEST(Solve, ChosenPositions) {
    // X is the side to move.
    struct Case {
        const char *what;
        std::string cells;
        int score;
    };
    const std::string full_x = std::string(40, 'X') + std::string(24, 'O');
    const Case cases[] = {
        {"a full board", std::string(40, 'X') + std::string(24, 'O'), 16},
        {"a full board, a draw", std::string(32, 'X') + std::string(32, 'O'), 0},
        {"the side to move wiped out, empties to the winner",
         std::string(20, 'O') + std::string(44, '.'), -64},
        {"the opponent wiped out", std::string(3, 'X') + std::string(61, '.'), 64},
        {"neither side can move with empties left", "XXXXXXXX" + std::string(48, '.') + ".......O",
         62},
        {"the side to move must pass and the opponent fills the board", std::string(62, 'O') + "X.",
         -64},
        {"a pass before the last square, which turns over two lines",
         std::string(32, 'O') + std::string(31, 'X') + ".", -14},
    };
    SolveTable table(SolveTable::MIN_BYTES);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Spot s = spot_of(c.cells);
        const PlainAnswer plain = plain_answer(s);
        EXPECT_EQ(plain.score, c.score);
        for (bool every_move : {false, true})
            expect_matches_plain(s, plain, solve_with(baseline::SOLVER, s, every_move, table),
                                 every_move);
    }
}

TEST(Solve, HostilePositionsEndOrStopWithinABudget) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"an empty board", std::string(64, '.')},
        {"only the side to move has discs", std::string(5, 'X') + std::string(59, '.')},
        {"only the opponent has discs", "O" + std::string(62, '.') + "O"},
        {"a full board of one side", std::string(64, 'X')},
        {"one empty square no one can play", std::string(63, 'X') + "."},
        {"one empty square only the opponent can play", ".XO" + std::string(61, 'X')},
        {"neither side can move", "XXXXXXXX" + std::string(55, '.') + "O"},
    };
    for (const std::string &wide : WIDE) {
        ASSERT_GE(std::popcount(baseline::legal_moves(spot_of(wide).own, spot_of(wide).opp)), 33);
        cases.emplace_back("wide: " + wide, wide);
        cases.emplace_back("wide for the opponent: " + wide, swapped(wide));
    }
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        SolveTable table(SolveTable::MIN_BYTES);
        for (const auto &[what, cells] : cases) {
            SCOPED_TRACE(what);
            const Spot s = spot_of(cells);
            // A wide position costs its root's ordering (a tenth of a second)
            // whatever the budget; a cheap one is also solved without one.
            const bool cheap = std::popcount(~(s.own | s.opp)) <= 10;
            const std::vector<uint64_t> budgets =
                cheap ? std::vector<uint64_t>{1, 2000, 0} : std::vector<uint64_t>{2000};
            for (uint64_t budget : budgets) {
                SolveLimits limits;
                limits.nodes = budget;
                const bool every_move = budget != 1;
                const Solution sol = solve_with(solver_level(*level), s, every_move, table, limits);
                if (!sol.solved)
                    EXPECT_GE(sol.nodes, budget);
                else if (cheap)
                    expect_matches_plain(s, plain_answer(s), sol, every_move);
                else
                    expect_line_reaches_score(s, sol);
            }
        }
    }
}

TEST(Solve, EveryLevelSearchesAsTheBaseline) {
    // The same nodes in the same order: the same counts and lines.
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        SolveTable base_table, level_table;
        std::mt19937_64 spots(7);
        for (int i = 0; i < 4; ++i) {
            const Spot s = random_spot(spots, 12 + i);
            const Solution want = solve_with(baseline::SOLVER, s, i % 2 == 1, base_table);
            const Solution got = solve_with(solver_level(*level), s, i % 2 == 1, level_table);
            ASSERT_TRUE(want.solved);
            EXPECT_EQ(got.score, want.score);
            EXPECT_EQ(got.best, want.best);
            EXPECT_EQ(got.line, want.line);
            EXPECT_EQ(got.scores, want.scores);
            EXPECT_EQ(got.nodes, want.nodes);
        }
    }
}

TEST(Solve, BudgetsStopWithoutSpoilingTheTable) {
    std::mt19937_64 rng(11);
    const Spot s = random_spot(rng, 16);
    SolveTable fresh;
    const Solution want = solve_with(baseline::SOLVER, s, true, fresh);
    ASSERT_TRUE(want.solved);

    SolveTable table;
    SolveLimits nodes;
    nodes.nodes = want.nodes / 3;
    const Solution stopped = solve_with(baseline::SOLVER, s, true, table, nodes);
    EXPECT_FALSE(stopped.solved);
    EXPECT_TRUE(stopped.best.empty() && stopped.line.empty() && stopped.scores.empty());
    EXPECT_GE(stopped.nodes, nodes.nodes);

    SolveLimits seconds;
    seconds.seconds = 1e-9;
    EXPECT_FALSE(solve_with(baseline::SOLVER, s, true, table, seconds).solved);

    // What the stopped solves stored is sound: the answer is the same.
    const Solution again = solve_with(baseline::SOLVER, s, true, table);
    EXPECT_EQ(again.score, want.score);
    EXPECT_EQ(again.best, want.best);
    EXPECT_EQ(again.scores, want.scores);
}

TEST(Solve, WhatThePollThrowsLeavesTheSolve) {
    std::mt19937_64 rng(5);
    const Spot s = random_spot(rng, 16);
    SolveTable table;
    SolveLimits limits;
    limits.poll = [] { throw std::runtime_error("stop"); };
    limits.poll_seconds = 0;
    EXPECT_THROW(solve_with(baseline::SOLVER, s, false, table, limits), std::runtime_error);
    EXPECT_TRUE(solve_with(baseline::SOLVER, s, false, table).solved);
}

TEST(Solve, StableDiscsStayThroughRandomGames) {
    // What the stability cut-off counts on is never turned over, whatever
    // either side plays (passes included) to the end of the game.
    std::mt19937_64 rng(13);
    const uint8_t *edge = edge_stability_table();
    int counted = 0;
    for (const Level *level : supported_levels()) {
        const SolverLevel &solver = solver_level(*level);
        SCOPED_TRACE(level->name);
        for (int i = 0; i < 3000; ++i) {
            const Spot start = random_spot(rng, 4 + i % 40);
            const uint64_t mine = solver.stable_discs(start.own, start.opp, edge);
            const uint64_t theirs = solver.stable_discs(start.opp, start.own, edge);
            ASSERT_EQ(mine & ~start.own, 0u);
            ASSERT_EQ(theirs & ~start.opp, 0u);
            counted += std::popcount(mine | theirs);
            for (int game = 0; game < 4; ++game) {
                uint64_t own = start.own, opp = start.opp;
                bool own_is_first = true; // `own` holds the discs of the first side to move
                for (;;) {
                    uint64_t moves = baseline::legal_moves(own, opp);
                    if (!moves) {
                        if (!baseline::legal_moves(opp, own)) break;
                    } else {
                        for (int k = static_cast<int>(rng() % std::popcount(moves)); k > 0; --k)
                            moves &= moves - 1;
                        const int sq = std::countr_zero(moves);
                        const uint64_t flips = baseline::flips_of(own, opp, sq);
                        own |= flips | bit(sq);
                        opp &= ~flips;
                    }
                    std::swap(own, opp);
                    own_is_first = !own_is_first;
                    const uint64_t first = own_is_first ? own : opp;
                    const uint64_t second = own_is_first ? opp : own;
                    ASSERT_EQ(mine & ~first, 0u) << describe(start);
                    ASSERT_EQ(theirs & ~second, 0u) << describe(start);
                }
            }
        }
    }
    EXPECT_GT(counted, 10000); // and there were stable discs to check
}

// The ordering guess's features read square by square: each of the four
// quarter turns of the board (square (c, r) to (r, 7 - c)) gives its rows
// 0-3, its corner's 3x3 squares and its diagonals from squares (k, 0), each
// square a base-3 digit (1 the side to move's disc, 2 the opponent's).
std::vector<uint32_t> plain_order_features(const Spot &s) {
    std::array<int, 64> cells{};
    for (int sq = 0; sq < 64; ++sq) cells[sq] = (s.own >> sq & 1) ? 1 : (s.opp >> sq & 1) ? 2 : 0;
    std::vector<uint32_t> out;
    auto read = [&](const std::vector<std::pair<int, int>> &squares) {
        uint32_t index = 0, weight = 1;
        for (const auto &[c, r] : squares) {
            index += weight * static_cast<uint32_t>(cells[r * 8 + c]);
            weight *= 3;
        }
        return index;
    };
    const uint32_t diagonal_starts[5] = {45927, 52488, 54675, 55404, 55647};
    for (int side = 0; side < 4; ++side) {
        for (int r = 0; r < 4; ++r) {
            std::vector<std::pair<int, int>> row;
            for (int c = 0; c < 8; ++c) row.emplace_back(c, r);
            out.push_back(static_cast<uint32_t>(r) * 6561 + read(row));
        }
        std::vector<std::pair<int, int>> corner;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) corner.emplace_back(c, r);
        out.push_back(26244 + read(corner));
        for (int k = 0; k < 5; ++k) {
            std::vector<std::pair<int, int>> diagonal;
            for (int i = 0; k + i < 8; ++i) diagonal.emplace_back(k + i, i);
            out.push_back(diagonal_starts[k] + read(diagonal));
        }
        std::array<int, 64> turned{};
        for (int sq = 0; sq < 64; ++sq) turned[(7 - sq % 8) * 8 + sq / 8] = cells[sq];
        cells = turned;
    }
    // Each side's number of moves, 32 or more in the last place.
    auto moves = [](uint64_t own, uint64_t opp) {
        return static_cast<uint32_t>(std::min(std::popcount(baseline::legal_moves(own, opp)), 32));
    };
    out.push_back(55728 + moves(s.own, s.opp));
    out.push_back(55761 + moves(s.opp, s.own));
    return out;
}

TEST(Solve, OrderFeaturesReadTheBoardSquareBySquare) {
    std::mt19937_64 rng(21);
    for (const Level *level : supported_levels()) {
        const SolverLevel &solver = solver_level(*level);
        SCOPED_TRACE(level->name);
        std::vector<Spot> spots;
        for (int i = 0; i < 2000; ++i) spots.push_back(random_spot(rng, i % 61));
        for (const std::string &wide : WIDE) {
            spots.push_back(spot_of(wide));
            spots.push_back(spot_of(swapped(wide)));
        }
        for (const Spot &s : spots) {
            std::vector<uint32_t> features(ORDER_FEATURES);
            solver.order_features(s.own, s.opp, features.data());
            ASSERT_EQ(features, plain_order_features(s)) << describe(s);
        }
    }
}

TEST(Solve, SmallSolvesUseAPartOfTheTable) {
    std::mt19937_64 rng(17);
    const Spot s = random_spot(rng, 14);
    SolveTable table;
    const Solution first = solve_with(baseline::SOLVER, s, false, table);
    ASSERT_TRUE(first.solved);
    // A solve of 14 empties stores within the first 2^14 buckets, so that it
    // faults in a megabyte of the table, not all of it.
    size_t used_buckets = 0;
    const size_t buckets = table.bytes() / sizeof(SolveBucket);
    for (size_t i = 0; i < buckets; ++i) {
        const SolveBucket &b = table.buckets()[i];
        if (b.empties[0] || b.empties[1] || b.empties[2]) used_buckets = i + 1;
    }
    EXPECT_GT(used_buckets, 0u);
    EXPECT_LE(used_buckets, size_t{1} << 14);

    // A later solve with fewer empties looks where the larger one stored:
    // after the first move of the line, far fewer nodes than from nothing.
    const uint64_t flips = baseline::flips_of(s.own, s.opp, first.line.front());
    const Spot child{s.opp & ~flips, s.own | flips | bit(first.line.front())};
    SolveTable fresh;
    const Solution alone = solve_with(baseline::SOLVER, child, false, fresh);
    const Solution after = solve_with(baseline::SOLVER, child, false, table);
    EXPECT_EQ(after.score, alone.score);
    EXPECT_EQ(after.best, alone.best);
    EXPECT_LT(after.nodes * 4, alone.nodes);
}

TEST(Solve, TableSize) {
    SolveTable table;
    EXPECT_EQ(table.bytes(), SolveTable::DEFAULT_BYTES);
    EXPECT_EQ(table.mapped_bytes(), 0u); // mapped at the first solve
    table.set_bytes(3 * SolveTable::MIN_BYTES);
    EXPECT_EQ(table.bytes(), 2 * SolveTable::MIN_BYTES);
    table.set_bytes(1);
    EXPECT_EQ(table.bytes(), SolveTable::MIN_BYTES);

    // Without a limit on the AI table, the size asked for; with one, what
    // the limit leaves beside the AI table, never below the floor.
    auto ai = std::make_unique<AIData>();
    EXPECT_EQ(solve_table_bytes(*ai, 0), SolveTable::DEFAULT_BYTES);
    EXPECT_EQ(solve_table_bytes(*ai, 5 << 20), size_t{5} << 20);
    ai->tt.set_limit(size_t{64} << 20);
    const size_t used = ai->tt.memory_bytes();
    EXPECT_EQ(solve_table_bytes(*ai, 0), (size_t{64} << 20) - used);
    EXPECT_EQ(solve_table_bytes(*ai, 1 << 20), size_t{1} << 20);
    ai->tt.set_limit(TranspositionTable::MIN_LIMIT_BYTES);
    EXPECT_EQ(solve_table_bytes(*ai, 0), SolveTable::MIN_BYTES);
}
