// The evaluation in discs (its symmetry, its stages, its weights file) and
// the search under the real rules against a plain minimax with passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "plain_solver.h"
#include "spots.h"
#include "testing.h"

using namespace quadrel;

namespace {

using namespace spots;
constexpr int S = EVAL_SCALE;

uint64_t transformed(uint64_t board, int t) {
    uint64_t out = 0;
    for (int sq = 0; sq < 64; ++sq)
        if (board & bit(sq)) out |= bit(transform_square(t, sq));
    return out;
}

// Random weights that symmetric contents of a pattern share, as a file
// gives them: a different table for each stage.
EvalWeights random_weights(uint64_t seed, int stages = 16, int width = 4) {
    std::mt19937_64 rng(seed);
    EvalWeights w(stages, width);
    const SharedPlaces &shared = shared_places();
    for (int s = 0; s < stages; ++s) {
        int16_t *table = w.stage(s);
        for (int32_t place : shared.kept) table[place] = static_cast<int16_t>(rng() % 129) - 64;
        for (size_t i = 0; i < shared.canonical.size(); ++i) table[i] = table[shared.canonical[i]];
    }
    return w;
}

std::vector<Spot> random_spots(uint64_t seed, int count, int most_empties = 60) {
    std::mt19937_64 rng(seed);
    std::vector<Spot> spots;
    for (int i = 0; i < count; ++i)
        spots.push_back(random_spot(rng, static_cast<int>(rng() % (most_empties + 1))));
    return spots;
}

// -------------------------------------------------- the plain minimax ---

// Minimax with passes and no pruning: a finished game is exact, a leaf the
// evaluation, a pass takes no move of the depth.
int plain_value(const EvalWeights &w, uint64_t own, uint64_t opp, int depth) {
    const uint64_t moves = baseline::legal_moves(own, opp);
    const uint64_t theirs = baseline::legal_moves(opp, own);
    if (!moves && !theirs) return S * plain::finished_score(own, opp);
    if (depth == 0) return baseline::evaluate_discs(w, own, opp, moves, theirs);
    if (!moves) return -plain_value(w, opp, own, depth);
    int best = -100000;
    for (uint64_t m = moves; m; m &= m - 1) {
        const int sq = std::countr_zero(m);
        const uint64_t f = baseline::flips_of(own, opp, sq);
        best = std::max(best, -plain_value(w, opp & ~f, own | f | bit(sq), depth - 1));
    }
    return best;
}

// The moves of the side that moves (the opponent's when the side to move
// must pass) that reach the plain value.
std::vector<int> plain_best_moves(const EvalWeights &w, Spot s, int depth, int value) {
    int sign = 1;
    if (!baseline::legal_moves(s.own, s.opp)) std::swap(s.own, s.opp), sign = -1;
    std::vector<int> best;
    for (uint64_t m = baseline::legal_moves(s.own, s.opp); m; m &= m - 1) {
        const int sq = std::countr_zero(m);
        const uint64_t f = baseline::flips_of(s.own, s.opp, sq);
        if (-sign * plain_value(w, s.opp & ~f, s.own | f | bit(sq), depth - 1) == value)
            best.push_back(sq);
    }
    return best;
}

GameLimits full_width(int depth) {
    GameLimits limits;
    limits.depth = depth;
    limits.probcut = false;
    return limits;
}

// The line plays out legally, passing only where the side to move has no move.
void expect_legal_line(const Spot &s, const std::vector<int> &line) {
    uint64_t own = s.own, opp = s.opp;
    for (int sq : line) {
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
    }
}

} // namespace

// ------------------------------------------------------ the evaluation ---

TEST(PatternEval, TheEightSymmetricBoardsHaveOneValue) {
    const EvalWeights w = random_weights(7);
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        const EvalLevel &eval = eval_level(*level);
        for (const Spot &s : random_spots(11, 300)) {
            const int value = eval.evaluate(w, s.own, s.opp);
            EXPECT_EQ(value, baseline::EVAL.evaluate(w, s.own, s.opp)) << describe(s);
            for (int t = 1; t < 8; ++t)
                ASSERT_EQ(eval.evaluate(w, transformed(s.own, t), transformed(s.opp, t)), value)
                    << describe(s) << " symmetry " << t;
        }
    }
}

TEST(PatternEval, FeaturesReadTheSquaresOfEachImage) {
    // A disc on a square shows in exactly the images that hold the square,
    // as the digit its place there gives: one of the mover's (1) or the
    // opponent's (2) times 3 to the digit's power.
    for (int sq = 0; sq < 64; ++sq) {
        for (int who = 1; who <= 2; ++who) {
            const uint64_t own = who == 1 ? bit(sq) : 0, opp = who == 2 ? bit(sq) : 0;
            int32_t places[FEATURE_COUNT];
            baseline::EVAL.features(own, opp, places);
            int k = 0;
            for (int p = 0; p < PATTERN_COUNT; ++p) {
                const PatternImages images = pattern_images(PATTERNS[p]);
                for (int i = 0; i < images.count; ++i, ++k) {
                    int want = 0;
                    for (int d = 0; d < PATTERNS[p].size; ++d)
                        if (transform_square(images.symmetry[i], PATTERNS[p].squares[d]) == sq)
                            want = who * power_of_3(d);
                    EXPECT_EQ(places[k] - FEATURES.pattern_at[p], want)
                        << "square " << sq << " pattern " << p << " image " << i;
                }
            }
        }
    }
}

TEST(PatternEval, EachStageHasItsOwnWeights) {
    // Stage s weighs the parity feature s discs: the value tells the stage.
    for (int width : {1, 2, 4}) {
        const int stages = (60 + width) / width;
        EvalWeights w(stages, width);
        for (int s = 0; s < stages; ++s)
            for (int parity = 0; parity < 2; ++parity)
                w.stage(s)[FEATURES.parity_at + parity] = static_cast<int16_t>(S * s);
        std::mt19937_64 rng(3);
        for (int empties = 0; empties <= 60; ++empties) {
            const Spot s = random_spot(rng, empties);
            const int e = std::popcount(~(s.own | s.opp));
            EXPECT_EQ(baseline::EVAL.evaluate(w, s.own, s.opp), S * std::min(e / width, stages - 1))
                << "width " << width << ", " << e << " empties";
        }
    }
    // Fewer stages than the empties need: the last serves the rest.
    EvalWeights few(3, 4);
    few.stage(2)[FEATURES.parity_at] = few.stage(2)[FEATURES.parity_at + 1] = 5 * S;
    EXPECT_EQ(baseline::EVAL.evaluate(few, START_BLACK, START_WHITE), 5 * S);
}

TEST(PatternEval, ValuesStayShortOfAWonGame) {
    EvalWeights w(1, 61);
    for (int16_t &v : std::span(w.stage(0), FEATURES.weights)) v = 30000;
    const int value = baseline::EVAL.evaluate(w, START_BLACK, START_WHITE);
    EXPECT_LT(value, 64 * S);
    EXPECT_GT(value, 60 * S);
}

// ---------------------------------------------------- the weights file ---

class WeightsFile : public ::testing::Test {
protected:
    std::string path = (std::filesystem::temp_directory_path() /
                        ("quadrel-weights-" + std::to_string(::getpid()) + ".bin"))
                           .string();
    void TearDown() override { std::filesystem::remove(path); }

    std::vector<char> bytes() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void put(const std::vector<char> &b) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(b.data(), static_cast<std::streamsize>(b.size()));
    }
};

TEST_F(WeightsFile, ReadsWhatWasWritten) {
    const EvalWeights w = random_weights(5, 31, 2);
    ASSERT_TRUE(write_eval_weights(path, w));
    EvalWeights read;
    ASSERT_EQ(read_eval_weights(path, read), "");
    ASSERT_EQ(read.stages(), 31);
    ASSERT_EQ(read.stage_width(), 2);
    for (int s = 0; s < 31; ++s)
        ASSERT_TRUE(std::equal(w.stage(s), w.stage(s) + FEATURES.weights, read.stage(s))) << s;
}

TEST_F(WeightsFile, ADamagedFileIsOneClearError) {
    EvalWeights w(4, 16);
    w.stage(1)[3] = 7; // mostly runs of zeros
    ASSERT_TRUE(write_eval_weights(path, w));
    const std::vector<char> good = bytes();
    struct Case {
        const char *what;
        std::vector<char> bytes;
        const char *problem;
    };
    std::vector<Case> cases;
    std::vector<char> flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    cases.push_back({"a flipped bit", flipped, "damaged"});
    cases.push_back({"cut short", std::vector<char>(good.begin(), good.end() - 3), "cut short"});
    cases.push_back(
        {"a header alone", std::vector<char>(good.begin(), good.begin() + 12), "cut short"});
    std::vector<char> foreign = good;
    foreign[0] = 'X';
    cases.push_back({"another magic", foreign, "not a weights file"});
    cases.push_back({"empty", {}, "not a weights file"});
    std::vector<char> version = good;
    version[8] = 9;
    cases.push_back({"another version", version, "version 9"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(c.bytes);
        EvalWeights read;
        const std::string problem = read_eval_weights(path, read);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_TRUE(read.empty());
    }
    std::filesystem::remove(path);
    EvalWeights read;
    EXPECT_NE(read_eval_weights(path, read).find("cannot be read"), std::string::npos);
    // The process's weights name the file in the error, at every use.
    use_eval_weights(path);
    for (int i = 0; i < 2; ++i) {
        try {
            (void)eval_weights();
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(write_eval_weights(path, w));
    use_eval_weights(path);
    EXPECT_EQ(eval_weights()->stage(1)[3], 7);
}

// ------------------------------------------------------- the search ---

TEST(GameSearch, MatchesThePlainMinimaxAtSmallDepths) {
    const EvalWeights w = random_weights(13);
    std::vector<Spot> spots = random_spots(17, 160);
    for (const Spot &s : random_spots(19, 60, 12)) spots.push_back(s); // near and at the end
    for (const Level *level : supported_levels()) {
        SCOPED_TRACE(level->name);
        const GameSearchLevel &search = game_search_level(*level);
        GameTable table(GameTable::MIN_BYTES);
        SolveTable solve_table(SolveTable::MIN_BYTES);
        for (size_t i = 0; i < spots.size(); ++i) {
            const Spot &s = spots[i];
            const int depth = 1 + static_cast<int>(i % 4);
            SCOPED_TRACE(describe(s) + " depth " + std::to_string(depth));
            table.clear(); // a deeper bound of an earlier search would stand in for this depth's
            const GameResult r =
                search.search(s.own, s.opp, full_width(depth), table, solve_table, w);
            const int want = plain_value(w, s.own, s.opp, depth);
            ASSERT_EQ(r.value, want);
            EXPECT_EQ(search.value_at_depth(s.own, s.opp, depth, w), want);
            const bool over =
                !baseline::legal_moves(s.own, s.opp) && !baseline::legal_moves(s.opp, s.own);
            if (over) {
                EXPECT_EQ(r.move, -1);
                EXPECT_TRUE(r.exact);
                continue;
            }
            const std::vector<int> best = plain_best_moves(w, s, depth, want);
            EXPECT_NE(std::find(best.begin(), best.end(), r.move), best.end()) << r.move;
            EXPECT_EQ(r.passes, !baseline::legal_moves(s.own, s.opp));
            // A depth that reaches the end of the game is the last.
            EXPECT_EQ(r.depth, std::min(depth, std::popcount(~(s.own | s.opp))));
            ASSERT_FALSE(r.line.empty());
            EXPECT_EQ(r.line[r.passes ? 1 : 0], r.move);
            expect_legal_line(s, r.line);
        }
    }
}

TEST(GameSearch, ChosenPositions) {
    // X is the side to move; each is searched 3 moves deep and to the end.
    struct Case {
        const char *what;
        std::string cells;
        int score; // the exact result, for X
    };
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
        {"a pass before the last square", std::string(32, 'O') + std::string(31, 'X') + ".", -14},
    };
    const EvalWeights w = random_weights(23);
    GameTable table(GameTable::MIN_BYTES);
    SolveTable solve_table(SolveTable::MIN_BYTES);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Spot s = spot_of(c.cells);
        plain::Counted count;
        ASSERT_EQ(plain::minimax(s.own, s.opp, count), c.score);
        const GameResult shallow =
            baseline::GAME_SEARCH.search(s.own, s.opp, full_width(3), table, solve_table, w);
        EXPECT_EQ(shallow.value, plain_value(w, s.own, s.opp, 3));
        const GameResult deep =
            baseline::GAME_SEARCH.search(s.own, s.opp, full_width(60), table, solve_table, w);
        EXPECT_EQ(deep.value, S * c.score);
        EXPECT_TRUE(deep.exact);
        expect_legal_line(s, deep.line);
    }
}

TEST(GameSearch, ExactAtTheEndAndWhereTheCallerAsks) {
    // Searched to the end, or solved at the root, the value is the plain
    // minimax's exact score, and the line reaches it.
    const EvalWeights w = random_weights(29);
    GameTable table(GameTable::MIN_BYTES);
    SolveTable solve_table(SolveTable::MIN_BYTES);
    for (const Spot &s : random_spots(31, 40, 9)) {
        SCOPED_TRACE(describe(s));
        plain::Counted count;
        const int exact = S * plain::minimax(s.own, s.opp, count);
        const GameResult searched =
            game_search(s.own, s.opp, full_width(60), table, solve_table, w);
        EXPECT_EQ(searched.value, exact);
        EXPECT_TRUE(searched.exact);
        GameLimits solving = full_width(2);
        solving.exact_empties = 9;
        const GameResult solved = game_search(s.own, s.opp, solving, table, solve_table, w);
        EXPECT_EQ(solved.value, exact);
        EXPECT_TRUE(solved.exact);
        expect_legal_line(s, solved.line);
        expect_legal_line(s, searched.line);
    }
}

TEST(GameSearch, BudgetsEndItWithTheDeepestDepthFinished) {
    const EvalWeights w = random_weights(37);
    GameTable table(GameTable::MIN_BYTES);
    SolveTable solve_table(SolveTable::MIN_BYTES);
    const Spot s{START_BLACK, START_WHITE};
    GameLimits by_nodes = full_width(60);
    by_nodes.nodes = 20000;
    const GameResult r = game_search(s.own, s.opp, by_nodes, table, solve_table, w);
    EXPECT_GT(r.depth, 1);
    EXPECT_LT(r.depth, 60);
    EXPECT_LE(r.nodes, 20000u);
    table.clear();
    const GameResult again = game_search(s.own, s.opp, full_width(r.depth), table, solve_table, w);
    EXPECT_EQ(r.value, again.value);
    EXPECT_EQ(r.move, again.move);
    // A budget too small for the first depth still names a legal move.
    GameLimits tiny;
    tiny.nodes = 1;
    const GameResult first = game_search(s.own, s.opp, tiny, table, solve_table, w);
    EXPECT_EQ(first.depth, 0);
    EXPECT_TRUE(baseline::legal_moves(s.own, s.opp) & bit(first.move));
    // Whatever the poll throws leaves the call.
    GameLimits polled;
    polled.poll = [] { throw std::runtime_error("stop"); };
    polled.poll_seconds = 0;
    EXPECT_THROW(game_search(s.own, s.opp, polled, table, solve_table, w), std::runtime_error);
}
