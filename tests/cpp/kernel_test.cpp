// Every instruction-set level this processor supports against the baseline
// level, which every processor runs: the kernels on random positions, and
// whole searches.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "testing.h"

using namespace quadrel;
// The portable forms of the hot code, which every level is held to.
using quadrel::baseline::own_discs;
using quadrel::baseline::position_from_board;

namespace {

// Random discs, denser or sparser, sometimes with cells of neither side.
Position random_position(std::mt19937_64 &rng, int i) {
    const uint64_t a = rng(), b = rng(), c = rng();
    Position pos;
    pos.black = a & (i % 3 ? b : ~b);
    pos.white = ~a & (i % 5 ? c : b | c);
    pos.other = i % 7 == 0 ? (a & b & c) & ~(pos.black | pos.white) : 0;
    return pos;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

const Level &baseline_level() { return baseline::LEVEL; }

} // namespace

TEST(Levels, TheBaselineComesFirstAndTheFastestLast) {
    const auto levels = supported_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), &baseline::LEVEL);
    EXPECT_EQ(&fastest_level(), levels.back());
}

TEST(Levels, KernelsMatchTheBaseline) {
    const Level &base = baseline_level();
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        std::mt19937_64 rng(3);
        for (int i = 0; i < 100000; ++i) {
            const Position pos = random_position(rng, i);
            const Mobility want = base.mobility(pos);
            const Mobility got = level->mobility(pos);
            ASSERT_EQ(got.black, want.black) << i;
            ASSERT_EQ(got.white, want.white) << i;
            const uint64_t opp = pos.white | pos.other;
            ASSERT_EQ(level->legal_moves(pos.black, opp), base.legal_moves(pos.black, opp)) << i;
            const int square = static_cast<int>(rng() % 64);
            if (!(pos.occupied() & bit(square))) {
                ASSERT_EQ(level->flips_of(pos.black, opp, square),
                          base.flips_of(pos.black, opp, square))
                    << i;
            }
            for (const int32_t player : {0, 1, 2, 3})
                ASSERT_EQ(bits(level->evaluate(pos, player)), bits(base.evaluate(pos, player)))
                    << i;
        }
        // Discs along every edge and corner, where shifts and rotations differ.
        for (uint64_t edges :
             {uint64_t{0xff000000000000ff}, uint64_t{0x8181818181818181}, ~uint64_t{0}}) {
            for (int i = 0; i < 2000; ++i) {
                Position pos;
                pos.black = rng() & edges;
                pos.white = rng() & ~pos.black;
                const Mobility want = base.mobility(pos);
                const Mobility got = level->mobility(pos);
                ASSERT_EQ(got.black, want.black);
                ASSERT_EQ(got.white, want.white);
            }
        }
        // The move tree from the start.
        const uint64_t black = bit(square_index(4, 3)) | bit(square_index(3, 4));
        const uint64_t white = bit(square_index(3, 3)) | bit(square_index(4, 4));
        for (int depth = 0; depth <= 8; ++depth)
            ASSERT_EQ(level->count_leaves(black, white, depth),
                      base.count_leaves(black, white, depth));
    }
}

TEST(Levels, EvaluatingManyMatchesOneByOne) {
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        std::mt19937_64 rng(5);
        for (const int32_t player : {0, 1, 2, 3}) {
            for (int round = 0; round < 2000; ++round) {
                std::vector<Position> positions(1 + rng() % 20); // also more than eight at once
                for (Position &pos : positions) {
                    const uint64_t a = rng(), b = rng();
                    pos.black = a & b & (round % 4 ? ~uint64_t{0} : rng());
                    pos.white = ~a & rng() & (round % 3 ? ~uint64_t{0} : rng() & rng());
                    pos.other = round % 5 == 0 ? rng() & ~(pos.black | pos.white) & rng() : 0;
                }
                std::vector<double> values(positions.size());
                level->evaluate_many(positions.data(), static_cast<int>(positions.size()), player,
                                     values.data());
                for (size_t i = 0; i < positions.size(); ++i)
                    ASSERT_EQ(bits(values[i]),
                              bits(baseline_level().evaluate(positions[i], player)));
            }
        }
    }
}

TEST(Levels, SearchesMatchTheBaselineEntryForEntry) {
    // Random games' positions searched at every level from the same keys and
    // an empty table: the same values, moves, nodes and every table entry.
    std::mt19937 rng(11);
    std::vector<std::pair<Board, int32_t>> positions;
    for (int game = 0; game < 6; ++game) {
        Board board{};
        board[3][3] = board[4][4] = WHITE;
        board[3][4] = board[4][3] = BLACK;
        int32_t player = BLACK;
        for (int ply = 0; ply < 12 + 7 * game; ++ply) {
            const Position pos = position_from_board(board, player);
            const uint64_t own = own_discs(pos, player);
            const uint64_t moves = legal_moves(own, pos.occupied() & ~own);
            if (!moves) break;
            std::vector<int> squares;
            for (uint64_t m = moves; m; m &= m - 1) squares.push_back(std::countr_zero(m));
            const int sq = squares[rng() % squares.size()];
            const uint64_t flips = flips_of(own, pos.occupied() & ~own, sq);
            for (uint64_t f = flips | bit(sq); f; f &= f - 1)
                board[row_of(std::countr_zero(f))][col_of(std::countr_zero(f))] = player;
            player = opponent_of(player);
        }
        positions.emplace_back(board, player);
    }
    const double inf = INFINITY;
    struct Outcome {
        std::vector<SearchResult> results;
        uint64_t nodes;
        std::map<uint64_t, std::tuple<uint64_t, uint8_t, int32_t, std::vector<Square>>> entries;
    };
    auto run = [&](const Level &level) {
        AIData ai;
        init_zobrist_from_seed(ai, 99);
        Outcome out;
        const uint64_t before = nodes_searched();
        for (auto [board, player] : positions)
            out.results.push_back(level.minimax(ai, board, player, 6, -inf, inf, nullptr));
        out.nodes = nodes_searched() - before;
        ai.tt.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                           const std::vector<Square> &moves) {
            out.entries[key] = {bits(val), flag, depth, moves};
        });
        return out;
    };
    const Outcome want = run(baseline_level());
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        const Outcome got = run(*level);
        ASSERT_EQ(got.results.size(), want.results.size());
        for (size_t i = 0; i < want.results.size(); ++i) {
            EXPECT_EQ(bits(got.results[i].val), bits(want.results[i].val));
            EXPECT_EQ(got.results[i].moves, want.results[i].moves);
        }
        EXPECT_EQ(got.nodes, want.nodes);
        EXPECT_TRUE(got.entries == want.entries);
    }
}
