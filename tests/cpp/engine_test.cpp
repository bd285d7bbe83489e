// Engine tests that need the C++ side: the bitboard rules against worked
// positions, the evaluation, key drawing, and the table's storage.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <unordered_map>
#include <vector>

#include "testing.h"

using namespace quadrel;
// The portable forms of the hot code, which every level is held to.
using quadrel::baseline::apply_move;
using quadrel::baseline::count_leaves;
using quadrel::baseline::count_moves;
using quadrel::baseline::evaluate;
using quadrel::baseline::find_flips;
using quadrel::baseline::own_discs;
using quadrel::baseline::position_from_board;
using quadrel::baseline::undo_move;

namespace {

struct Disc {
    int col;
    int row;
    int32_t code;
};

Board board_of(std::initializer_list<Disc> discs) {
    Board board{};
    for (const Disc &d : discs) board[d.row][d.col] = d.code;
    return board;
}

Board start_board() { return board_of({{3, 3, 2}, {4, 4, 2}, {4, 3, 1}, {3, 4, 1}}); }

int sq(int col, int row) { return row * 8 + col; }

uint64_t mask_of(std::initializer_list<std::pair<int, int>> squares) {
    uint64_t m = 0;
    for (auto [c, r] : squares) m |= bit(sq(c, r));
    return m;
}

std::vector<int> squares_of(uint64_t m) {
    std::vector<int> out;
    for (; m; m &= m - 1) out.push_back(std::countr_zero(m));
    return out;
}

} // namespace

TEST(Rules, StartingPositionMovesAndFlips) {
    struct Case {
        int32_t player;
        std::vector<std::pair<int, int>> moves; // listing order
        std::vector<std::pair<int, int>> flips;
    };
    const Case cases[] = {
        {1, {{3, 2}, {2, 3}, {5, 4}, {4, 5}}, {{3, 3}, {3, 3}, {4, 4}, {4, 4}}},
        {2, {{4, 2}, {5, 3}, {2, 4}, {3, 5}}, {{4, 3}, {4, 3}, {3, 4}, {3, 4}}},
    };
    const Position pos = position_from_board(start_board(), 1);
    for (const Case &c : cases) {
        const uint64_t own = own_discs(pos, c.player);
        std::vector<int> expected;
        for (auto [col, row] : c.moves) expected.push_back(sq(col, row));
        EXPECT_EQ(squares_of(legal_moves(own, pos.occupied() & ~own)), expected);
        for (size_t i = 0; i < c.moves.size(); ++i)
            EXPECT_EQ(find_flips(pos, sq(c.moves[i].first, c.moves[i].second), c.player),
                      bit(sq(c.flips[i].first, c.flips[i].second)));
        EXPECT_EQ(count_moves(pos, c.player), 4);
    }
}

TEST(Rules, CaptureWalks) {
    // Several capturing directions at (2,2); the diagonal walk ends on an
    // empty square and captures nothing.
    const Position several = position_from_board(
        board_of({{4, 2, 1}, {2, 5, 1}, {3, 2, 2}, {2, 3, 2}, {2, 4, 2}, {3, 3, 2}}), 1);
    EXPECT_EQ(find_flips(several, sq(2, 2), 1), mask_of({{3, 2}, {2, 3}, {2, 4}}));
    EXPECT_EQ(find_flips(several, sq(2, 2), 2), 0u);

    // A run that leaves the board captures nothing, also across a row end.
    const Position off_edge = position_from_board(board_of({{6, 0, 2}, {7, 0, 2}, {0, 1, 1}}), 1);
    EXPECT_EQ(find_flips(off_edge, sq(5, 0), 1), 0u);

    // An own disc right next to the square blocks the direction.
    const Position blocked = position_from_board(board_of({{1, 0, 1}, {2, 0, 2}, {3, 0, 1}}), 1);
    EXPECT_EQ(find_flips(blocked, sq(0, 0), 1), 0u);

    // An occupied square is never a move.
    EXPECT_EQ(find_flips(several, sq(3, 3), 1), 0u);
}

TEST(Rules, NoMobilityOnFullOrEmptyBoards) {
    Board full{};
    for (auto &row : full) row.fill(1);
    full[7][7] = 2;
    const Board empty{};
    const Board black_only = board_of({{3, 3, 1}, {4, 4, 1}});
    for (const Board &b : {full, empty, black_only}) {
        const Position pos = position_from_board(b, 1);
        EXPECT_EQ(count_moves(pos, 1), 0);
        EXPECT_EQ(count_moves(pos, 2), 0);
    }
}

TEST(Rules, OddCodesAreOpponentsForBothAndComeBackColoured) {
    for (int32_t player : {1, 2}) {
        Position pos = position_from_board(board_of({{0, 0, player}, {1, 0, 3}}), player);
        const uint64_t flips = find_flips(pos, sq(2, 0), player);
        EXPECT_EQ(flips, bit(sq(1, 0)));
        apply_move(pos, sq(2, 0), player, flips);
        undo_move(pos, sq(2, 0), player, flips);
        EXPECT_EQ(pos.other, 0u);
        EXPECT_EQ(pos.empty() & bit(sq(2, 0)), bit(sq(2, 0)));
        EXPECT_EQ(own_discs(pos, opponent_of(player)), bit(sq(1, 0)));
    }
    // An odd mover owns the cells with its own code; its flips come back black.
    Position odd = position_from_board(board_of({{0, 0, 7}, {1, 0, 2}, {2, 0, 5}}), 7);
    const uint64_t flips = find_flips(odd, sq(3, 0), 7);
    EXPECT_EQ(flips, mask_of({{1, 0}, {2, 0}}));
    apply_move(odd, sq(3, 0), 7, flips);
    EXPECT_EQ(own_discs(odd, 7), mask_of({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    undo_move(odd, sq(3, 0), 7, flips);
    EXPECT_EQ(odd.black, mask_of({{1, 0}, {2, 0}}));
    EXPECT_EQ(own_discs(odd, 7), mask_of({{0, 0}}));
}

TEST(Rules, MoveTreeFromTheStart) {
    const uint64_t expected[] = {1, 4, 12, 56, 244, 1396, 8200, 55092, 390216};
    const Position start = position_from_board(start_board(), 1);
    for (int depth = 0; depth <= 8; ++depth)
        EXPECT_EQ(count_leaves(start.black, start.white, depth), expected[depth]) << depth;
}

TEST(Evaluate, WorkedPositions) {
    Board full{};
    for (int r = 0; r < 8; ++r) full[r].fill(r < 5 ? 1 : 2);
    struct Case {
        const char *name;
        Board board;
        double player0, player1, player2;
    };
    const Case cases[] = {
        {"start", start_board(), 0, 0, 0},
        {"after black (3,2)", board_of({{3, 2, 1}, {3, 3, 1}, {4, 3, 1}, {3, 4, 1}, {4, 4, 2}}),
         -35.53583333333333, -35.53583333333333, -35.53583333333333},
        {"empty", Board{}, 0, 0, 0},
        {"two discs", board_of({{0, 0, 1}, {1, 0, 2}}), 1215, 1215, 0},
        {"full", full, 244, 100016, 100016},
        {"white only", board_of({{2, 2, 2}, {5, 5, 2}, {0, 7, 2}}), -974, -100003, -100003},
        {"odd cell", board_of({{0, 0, 1}, {1, 0, 3}}), 1013, 1013, 100001},
    };
    for (const Case &c : cases) {
        const Position pos = position_from_board(c.board, 1);
        EXPECT_EQ(evaluate(pos, 0), c.player0) << c.name;
        EXPECT_EQ(evaluate(pos, 1), c.player1) << c.name;
        EXPECT_EQ(evaluate(pos, 2), c.player2) << c.name;
        EXPECT_EQ(evaluate(pos, 3), c.player2) << c.name; // any other code is judged as white
    }
}

TEST(Keys, DrawnInterleavedFromOneSeed) {
    AIData ai;
    init_zobrist_from_seed(ai, 5489);
    std::mt19937_64 generator(5489);
    EXPECT_EQ(ai.keys.zob_b[0], 14514284786278117030ULL); // the generator's published first output
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(ai.keys.zob_b[i], generator());
        EXPECT_EQ(ai.keys.zob_w[i], generator());
    }
    EXPECT_EQ(ai.keys.zob_player_b, generator());
    EXPECT_EQ(ai.keys.zob_player_w, generator());
}

TEST(Keys, ChildKeyMatchesFullKeyAlongRandomGames) {
    AIData ai;
    init_zobrist_from_seed(ai, 12345);
    std::mt19937 rng(7);
    for (int game = 0; game < 50; ++game) {
        Board board = start_board();
        int32_t player = 1;
        for (int ply = 0; ply < 60; ++ply) {
            Position pos = position_from_board(board, player);
            const uint64_t own = own_discs(pos, player);
            const std::vector<int> moves = squares_of(legal_moves(own, pos.occupied() & ~own));
            if (moves.empty()) break;
            const int move = moves[rng() % moves.size()];
            const uint64_t flips = find_flips(pos, move, player);
            const uint64_t child = child_key(ai, full_key(ai, board, player), player, move, flips);
            for (int s : squares_of(flips | bit(move))) board[s / 8][s % 8] = player;
            player = opponent_of(player);
            ASSERT_EQ(child, full_key(ai, board, player));
        }
    }
}

TEST(Table, StoresOverwritesAndSpills) {
    TranspositionTable table;
    const uint8_t two[] = {3 + 2 * 8, 4 + 5 * 8};
    table.store(0, 1.5, FLAG_EXACT, 3, two, 2); // key 0 is an ordinary key
    table.store(~uint64_t{0}, -2.0, FLAG_LOWER, 0, two, 0);
    EXPECT_EQ(table.size(), 2u);

    const TTEntry e = table.get(0);
    EXPECT_EQ(e.val, 1.5);
    EXPECT_EQ(e.flag, FLAG_EXACT);
    EXPECT_EQ(e.depth, 3);
    EXPECT_EQ(e.moves, (std::vector<Square>{{3, 2}, {4, 5}}));

    // Entries only a file can hold: odd flags, depths, values and moves.
    std::vector<Square> many;
    for (int i = 0; i < 64; ++i) many.push_back({i * 1000 - 7, -i});
    const TTEntry odd_entries[] = {
        {NAN, 'Z', -5, {}},
        {1.0, 0, 256, {{0, 0}}},
        {2.0, 'U', 1, many},
        {3.0, 'L', 2, {{8, 0}}},
        {4.0, 'E', 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}},
    };
    for (size_t i = 0; i < std::size(odd_entries); ++i) table.store(100 + i, odd_entries[i]);
    for (size_t i = 0; i < std::size(odd_entries); ++i) {
        const TTEntry got = table.get(100 + i);
        EXPECT_EQ(std::bit_cast<uint64_t>(got.val), std::bit_cast<uint64_t>(odd_entries[i].val));
        EXPECT_EQ(got.flag, odd_entries[i].flag);
        EXPECT_EQ(got.depth, odd_entries[i].depth);
        EXPECT_EQ(got.moves, odd_entries[i].moves);
    }

    // Overwriting replaces every field, between inline and spilled forms both ways.
    table.store(102, 9.0, FLAG_UPPER, 4, two, 1);
    table.store(0, odd_entries[2]);
    EXPECT_EQ(table.get(102).moves, (std::vector<Square>{{3, 2}}));
    EXPECT_EQ(table.get(102).depth, 4);
    EXPECT_EQ(table.get(0).moves, many);
    EXPECT_EQ(table.size(), 7u);
}

TEST(Table, KeepsEveryEntryThroughGrowth) {
    TranspositionTable table;
    std::mt19937_64 rng(99);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 300000; ++i) keys.push_back(i % 3 == 0 ? rng() : rng() >> (i % 60));
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint8_t move = static_cast<uint8_t>(i % 64);
        table.store(keys[i], static_cast<double>(i), FLAG_EXACT, static_cast<int32_t>(i % 300),
                    &move, 1);
    }
    std::unordered_map<uint64_t, size_t> last_store;
    for (size_t i = 0; i < keys.size(); ++i) last_store[keys[i]] = i;
    EXPECT_EQ(table.size(), last_store.size());
    for (auto [key, i] : last_store) {
        const TTEntry e = table.get(key);
        ASSERT_EQ(e.val, static_cast<double>(i));
        ASSERT_EQ(e.depth, static_cast<int32_t>(i % 300));
        const int32_t s = static_cast<int32_t>(i % 64);
        ASSERT_EQ(e.moves, (std::vector<Square>{{s % 8, s / 8}}));
    }
    size_t walked = 0;
    table.for_each(
        [&](uint64_t, double, uint8_t, int32_t, const std::vector<Square> &) { ++walked; });
    EXPECT_EQ(walked, last_store.size());
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.contains(keys[0]));
}
