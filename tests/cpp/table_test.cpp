// The transposition table held to a memory limit, and searches and data
// files with such a table.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "testing.h"

using namespace quadrel;
// The portable forms of the hot code, which every level is held to.
using quadrel::baseline::find_flips;
using quadrel::baseline::own_discs;
using quadrel::baseline::position_from_board;

namespace {

constexpr size_t SMALL_LIMIT = TranspositionTable::MIN_LIMIT_BYTES;

struct Stored {
    double val;
    uint8_t flag;
    int32_t depth;
    uint8_t move;
};

// Every entry the table holds is the last one stored under its key, and the
// walk yields exactly the entries that lookups find.
void expect_consistent(const TranspositionTable &table, const std::map<uint64_t, Stored> &last) {
    size_t walked = 0;
    table.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                       const std::vector<Square> &moves) {
        ++walked;
        const auto it = last.find(key);
        ASSERT_NE(it, last.end()) << "a key never stored";
        EXPECT_EQ(val, it->second.val);
        EXPECT_EQ(flag, it->second.flag);
        EXPECT_EQ(depth, it->second.depth);
        EXPECT_EQ(moves, std::vector<Square>{square_at(it->second.move)});
        EXPECT_TRUE(table.contains(key));
    });
    EXPECT_EQ(walked, table.size());
}

// Stores `count` random keys, each depth drawn by `depth_of`, checking the
// memory after every store; returns the last entry stored under each key.
template <typename DepthOf>
std::map<uint64_t, Stored> fill(TranspositionTable &table, uint64_t seed, int count,
                                DepthOf depth_of,
                                WhenFull when_full = WhenFull::replace_least_valuable) {
    std::mt19937_64 rng(seed);
    std::map<uint64_t, Stored> last;
    for (int i = 0; i < count; ++i) {
        const uint64_t key = rng() % 50000; // repeats, so that keys are also overwritten
        const Stored s{static_cast<double>(i), i % 2 ? FLAG_LOWER : FLAG_EXACT, depth_of(i),
                       static_cast<uint8_t>(i % 64)};
        table.store(key, s.val, s.flag, s.depth, &s.move, 1, when_full);
        if (table.limit() != 0) {
            EXPECT_LE(table.memory_bytes(), table.limit());
            if (table.memory_bytes() > table.limit()) break;
        }
        last[key] = s;
    }
    return last;
}

// Both tables hold the same keys with the same entries, bit for bit.
void expect_same_entries(const TranspositionTable &table, const TranspositionTable &want) {
    ASSERT_EQ(table.size(), want.size());
    size_t same = 0;
    table.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                       const std::vector<Square> &moves) {
        const TTEntry e = want.get(key);
        same += std::bit_cast<uint64_t>(val) == std::bit_cast<uint64_t>(e.val) && flag == e.flag &&
                depth == e.depth && moves == e.moves;
    });
    EXPECT_EQ(same, want.size());
}

} // namespace

TEST(TableLimit, NeverPassedAndWhatStaysIsExact) {
    for (const size_t limit : {SMALL_LIMIT, SMALL_LIMIT * 3 + 4096, size_t{1} << 20}) {
        TranspositionTable table;
        table.set_limit(limit);
        const auto last = fill(table, limit, 200000, [](int i) { return i % 9; });
        EXPECT_GT(table.dropped(), 0u) << limit;
        EXPECT_LT(table.size(), last.size()) << limit;
        // The table uses the memory it was given rather than giving up early.
        EXPECT_GT(table.memory_bytes(), limit - limit / 8) << limit;
        EXPECT_GT(table.size() * 32, table.memory_bytes()) << limit;
        expect_consistent(table, last);
    }
}

TEST(TableLimit, AnUnreachedLimitChangesNothing) {
    TranspositionTable limited;
    limited.set_limit(size_t{64} << 20);
    TranspositionTable free;
    const auto a = fill(limited, 5, 100000, [](int i) { return i % 7; });
    const auto b = fill(free, 5, 100000, [](int i) { return i % 7; });
    EXPECT_EQ(limited.dropped(), 0u);
    EXPECT_EQ(limited.size(), free.size());
    EXPECT_EQ(limited.size(), a.size());
    expect_consistent(limited, a);
    expect_consistent(free, b);
}

// A growth rebuilds every page, whatever room it adds: near the limit the
// table goes to it in one growth rather than in a last step of a few pages.
TEST(TableLimit, NoLastGrowthOfAFewPages) {
    for (const size_t limit : {size_t{1} << 20, (size_t{3} << 20) + 4096 * 7, size_t{10} << 20}) {
        TranspositionTable table;
        table.set_limit(limit);
        std::vector<size_t> sizes{table.max_entries()}; // one a growth
        std::mt19937_64 rng(limit);
        const uint8_t move = 0;
        for (int i = 0; i < 400000; ++i) {
            table.store(rng(), 1.0, FLAG_EXACT, 1, &move, 1);
            if (table.max_entries() != sizes.back()) sizes.push_back(table.max_entries());
        }
        ASSERT_GE(sizes.size(), 3u) << limit;
        EXPECT_FALSE(table.can_grow()) << limit;
        EXPECT_GT(table.memory_bytes(), limit - limit / 16) << limit;
        const double last_step =
            static_cast<double>(sizes.back()) / static_cast<double>(sizes[sizes.size() - 2]);
        EXPECT_GT(last_step, 1.3) << limit;
    }
}

TEST(TableLimit, ShallowerEntriesGiveWay) {
    // A full table of deep entries keeps them against shallow ones read from
    // a file, and gives way to a search's new results.
    for (const WhenFull when_full :
         {WhenFull::keep_more_valuable, WhenFull::replace_least_valuable}) {
        TranspositionTable table;
        table.set_limit(SMALL_LIMIT);
        auto deep = fill(table, 1, 20000, [](int) { return 9; });
        ASSERT_GT(table.dropped(), 0u);
        const size_t deep_entries = table.size();
        std::mt19937_64 rng(2);
        const uint8_t move = 0;
        for (int i = 0; i < 20000; ++i)
            table.store((rng() | 1) << 20, 1.0, FLAG_EXACT, 2, &move, 1, when_full);
        size_t deep_left = 0;
        table.for_each([&](uint64_t, double, uint8_t, int32_t depth, const std::vector<Square> &) {
            deep_left += depth == 9;
        });
        if (when_full == WhenFull::keep_more_valuable)
            EXPECT_EQ(deep_left, deep_entries);
        else
            EXPECT_LT(deep_left, deep_entries);
        EXPECT_LE(table.memory_bytes(), SMALL_LIMIT);
    }
}

TEST(TableLimit, ShrinkingKeepsTheDeeperEntries) {
    TranspositionTable table;
    const auto last = fill(table, 3, 100000, [](int i) { return i % 2 ? 8 : 1; });
    ASSERT_GT(table.memory_bytes(), size_t{1} << 20);
    table.set_limit(size_t{256} << 10);
    EXPECT_LE(table.memory_bytes(), table.limit());
    size_t deep = 0;
    size_t shallow = 0;
    table.for_each([&](uint64_t, double, uint8_t, int32_t depth, const std::vector<Square> &) {
        (depth == 8 ? deep : shallow) += 1;
    });
    EXPECT_GT(deep, 3 * shallow);
    expect_consistent(table, last);

    // Lifting the limit lets the table grow again, and clearing keeps it.
    table.set_limit(0);
    fill(table, 4, 50000, [](int) { return 1; });
    EXPECT_GT(table.memory_bytes(), size_t{256} << 10);
    table.set_limit(SMALL_LIMIT);
    table.clear();
    EXPECT_EQ(table.limit(), SMALL_LIMIT);
    EXPECT_EQ(table.size(), 0u);
}

TEST(TableLimit, RefusesALimitBelowTheSmallestTable) {
    TranspositionTable table;
    EXPECT_THROW(table.set_limit(SMALL_LIMIT - 1), std::invalid_argument);
    EXPECT_EQ(table.limit(), 0u);
}

TEST(TableLimit, PooledEntriesCountAgainstTheLimit) {
    // Entries with long move lists live outside the buckets; held to a
    // limit, they are stored while they fit and then given up.
    TranspositionTable table;
    table.set_limit(SMALL_LIMIT);
    std::vector<Square> moves(64, Square{1, 2});
    for (uint64_t key = 0; key < 20000; ++key) {
        table.store(key, 0.5, FLAG_UPPER, 3, moves.data(), moves.size());
        ASSERT_LE(table.memory_bytes(), SMALL_LIMIT);
    }
    EXPECT_GT(table.size(), 0u);
    EXPECT_GT(table.dropped(), 0u);
    table.for_each([&](uint64_t, double, uint8_t, int32_t, const std::vector<Square> &got) {
        EXPECT_EQ(got, moves);
    });
}

TEST(TableLimit, SearchesGiveTheSameRootValue) {
    // A search from an empty table meets every position at one remaining
    // depth, so whatever a limit makes the table forget, the root value with
    // an open window is the same.
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937 rng(11);
    for (int game = 0; game < 6; ++game) {
        Board board{};
        board[3][3] = board[4][4] = WHITE;
        board[3][4] = board[4][3] = BLACK;
        int32_t player = BLACK;
        for (int ply = 0; ply < 6 + 4 * game; ++ply) { // a few random moves into the game
            const Position pos = position_from_board(board, player);
            const uint64_t own = own_discs(pos, player);
            uint64_t moves = legal_moves(own, pos.occupied() & ~own);
            if (!moves) break;
            for (auto skip = rng() % static_cast<unsigned>(std::popcount(moves)); skip; --skip)
                moves &= moves - 1;
            const int sq = std::countr_zero(moves);
            for (uint64_t f = find_flips(pos, sq, player) | bit(sq); f; f &= f - 1)
                board[row_of(std::countr_zero(f))][col_of(std::countr_zero(f))] = player;
            player = opponent_of(player);
        }
        AIData free;
        AIData limited;
        init_zobrist_from_seed(free, 77);
        init_zobrist_from_seed(limited, 77);
        limited.tt.set_limit(SMALL_LIMIT);
        Board a = board;
        Board b = board;
        const SearchResult want = minimax(free, a, player, 7, -inf, inf);
        const SearchResult got = minimax(limited, b, player, 7, -inf, inf);
        EXPECT_EQ(got.val, want.val) << game;
        ASSERT_FALSE(got.moves.empty());
        EXPECT_EQ(got.moves.front(), want.moves.front()) << game;
        EXPECT_LE(limited.tt.memory_bytes(), SMALL_LIMIT);
        if (free.tt.memory_bytes() > SMALL_LIMIT) {
            EXPECT_GT(limited.tt.dropped(), 0u);
        }
    }
}

TEST(TableLimit, CompactingAFileKeepsWhatTheBudgetHolds) {
    char dir_template[] = "/tmp/quadrel-table-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/all.qdat";
    const std::string small = dir + "/small.qdat";
    const std::string same = dir + "/same.qdat";

    AIData ai;
    init_zobrist_from_seed(ai, 9);
    const auto last = fill(ai.tt, 6, 60000, [](int i) { return i % 5; });
    ASSERT_TRUE(save_bin(ai, path));

    CompactCounts counts;
    ASSERT_TRUE(compact_bin(path, small, SMALL_LIMIT, counts));
    AIData compacted;
    ASSERT_TRUE(load_bin(compacted, small));
    EXPECT_TRUE(compacted.keys == ai.keys);
    EXPECT_EQ(compacted.tt.size(), counts.kept);
    EXPECT_EQ(counts.kept + counts.dropped, ai.tt.size());
    EXPECT_GT(counts.dropped, 0u);
    expect_consistent(compacted.tt, last);
    EXPECT_LE(counts.kept * 64 / 3, SMALL_LIMIT); // at most three entries a cache line
    size_t deepest = 0;
    compacted.tt.for_each([&](uint64_t, double, uint8_t, int32_t depth,
                              const std::vector<Square> &) { deepest += depth == 4; });
    EXPECT_GT(deepest * 5, counts.kept * 2); // a fifth of the file, over a third of what stays

    // A budget that holds everything keeps everything.
    ASSERT_TRUE(compact_bin(path, same, size_t{64} << 20, counts));
    EXPECT_EQ(counts.dropped, 0u);
    AIData whole;
    ASSERT_TRUE(load_bin(whole, same));
    EXPECT_EQ(whole.tt.size(), ai.tt.size());
    expect_consistent(whole.tt, last);

    EXPECT_THROW(compact_bin(path, small, 1000, counts), std::invalid_argument);
    for (const std::string &p : {path, small, same}) std::remove(p.c_str());
    ::rmdir(dir.c_str());
}

TEST(TableLoad, TheLoaderLeavesWhatOneStoreAfterAnotherLeaves) {
    // Enough entries for the loader to store them in two goes, told how
    // many will come or not (room is then made for each go); keys come
    // back (within a go and across goes, in a row and apart), some entries
    // only the pool can hold, and the table holds entries before the load.
    const std::vector<Square> long_list(9, Square{2, 5});
    const Square off_board[] = {{8, 0}, {-1, 3}};
    constexpr int ADDED = 4'400'000;
    for (const size_t expected : {size_t{ADDED}, size_t{0}}) {
        SCOPED_TRACE(expected);
        std::mt19937_64 rng(21);
        TranspositionTable one_by_one;
        TranspositionTable loaded;
        for (uint64_t key = 0; key < 1000; ++key) {
            const uint8_t move = static_cast<uint8_t>(key % 64);
            one_by_one.store(key * 7919, 0.5, FLAG_EXACT, 3, &move, 1);
            loaded.store(key * 7919, 0.5, FLAG_EXACT, 3, &move, 1);
        }
        TableLoader loader(loaded);
        loader.expect(expected);
        for (int i = 0; i < ADDED; ++i) {
            const uint64_t r = rng();
            const uint64_t key = i % 5 == 0 ? (r >> 54) * 7919 : r % 2'000'000;
            const double val = static_cast<double>(i);
            const uint8_t flag = r % 997 == 0 ? 'Z' : static_cast<uint8_t>("ELU"[r % 3]);
            const int32_t depth = r % 5003 == 1 ? 300 : static_cast<int32_t>(r % 12);
            const Square inline_moves[] = {square_at(static_cast<int>(r >> 20 & 63)),
                                           square_at(static_cast<int>(r >> 30 & 63))};
            const Square *moves = inline_moves;
            size_t count = (r >> 50) % 3;
            if (r % 3001 == 2) {
                moves = long_list.data();
                count = long_list.size();
            } else if (r % 7001 == 5) {
                moves = off_board;
                count = 2;
            }
            one_by_one.store(key, val, flag, depth, moves, count, WhenFull::keep_more_valuable);
            loader.add(key, val, flag, depth, reinterpret_cast<const uint8_t *>(moves), count);
            if (i % 3 == 0 && key % 2 == 0) { // the same key again at once, pooled or not
                const size_t again = (r >> 40) % 4 == 0 ? long_list.size() : 0;
                one_by_one.store(key, -val, FLAG_LOWER, 1, long_list.data(), again,
                                 WhenFull::keep_more_valuable);
                loader.add(key, -val, FLAG_LOWER, 1,
                           reinterpret_cast<const uint8_t *>(long_list.data()), again);
            }
        }
        loader.flush();
        expect_same_entries(loaded, one_by_one);
    }
}

TEST(TableLoad, ANearlyFullTableLoadsAsOneStoreAfterAnother) {
    // A table filled close to the load at which it grows takes a batch the
    // size of a second thread's share: many of its pages are full, some of
    // its homes sent keys to the side table, so much of the batch cannot be
    // stored page by page. Keys are new and old, repeated apart, and some
    // entries are pooled (old ones overwritten too).
    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        TranspositionTable one_by_one;
        TranspositionTable loaded;
        one_by_one.reserve(400'000);
        loaded.reserve(400'000);
        const size_t batch = 80'000;
        const size_t before = loaded.max_entries() - batch;
        const std::vector<Square> long_list(5, Square{1, 1});
        const auto entry_for = [&](uint64_t r, const Square *&moves, size_t &count) {
            count = (r >> 40) % 2;
            moves = long_list.data();
            if (r % 11 == 0) count = long_list.size();
        };
        for (size_t i = 0; i < before; ++i) {
            const uint64_t r = rng();
            const Square *moves;
            size_t count;
            entry_for(r, moves, count);
            one_by_one.store(i * 2654435761u, 1.0, FLAG_EXACT, 4, moves, count);
            loaded.store(i * 2654435761u, 1.0, FLAG_EXACT, 4, moves, count);
        }
        TableLoader loader(loaded);
        for (size_t i = 0; i < batch; ++i) {
            const uint64_t r = rng();
            const uint64_t key = r % 3 == 0   ? (r >> 8) % before * 2654435761u // held already
                                 : r % 3 == 1 ? (r >> 8) % 2000 + (uint64_t{1} << 40)
                                              : r; // new, repeated or not
            const Square *moves;
            size_t count;
            entry_for(r, moves, count);
            const double val = static_cast<double>(i);
            one_by_one.store(key, val, FLAG_LOWER, 7, moves, count, WhenFull::keep_more_valuable);
            loader.add(key, val, FLAG_LOWER, 7, reinterpret_cast<const uint8_t *>(moves), count);
        }
        loader.flush();
        expect_same_entries(loaded, one_by_one);
    }
}

TEST(TableLoad, ASparseFileMakesRoomOnlyForWhatItHolds) {
    // A file that claims 2^32 - 1 records over 256 MB of nothing: its zeros
    // read as records of one key, which is all the table makes room for.
    char dir_template[] = "/tmp/quadrel-table-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/sparse.qdat";
    AIData ai;
    init_zobrist_from_seed(ai, 3);
    ASSERT_TRUE(save_bin(ai, path));
    {
        std::FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const uint32_t claimed = UINT32_MAX;
        ASSERT_EQ(std::fseek(f, static_cast<long>(COUNT_OFFSET), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(&claimed, sizeof claimed, 1, f), 1u);
        std::fclose(f);
    }
    ASSERT_EQ(::truncate(path.c_str(), off_t{256} << 20), 0);
    AIData loaded;
    const FileStatus status = load_bin(loaded, path);
    EXPECT_EQ(status.kind, FileStatus::Kind::unusable);
    EXPECT_EQ(loaded.tt.size(), 1u); // the records before the end are kept
    EXPECT_EQ(loaded.tt.get(0).flag, 0);
    EXPECT_LT(loaded.tt.memory_bytes(), size_t{1} << 20);
    std::remove(path.c_str());
    ::rmdir(dir_template);
}

// ---------------------------------------------------------------- journal ---

namespace {

struct Record {
    uint64_t key;
    double val;
    uint8_t flag;
    int32_t depth;
    std::vector<Square> moves;
    bool operator==(const Record &) const = default;
};

// Every entry in the walk's order, which is the order of the places they
// are in: two tables with the same walk have their entries in the same
// buckets, slots and side table places.
std::vector<Record> walk(const TranspositionTable &table) {
    std::vector<Record> records;
    table.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                       const std::vector<Square> &moves) {
        records.push_back({key, val, flag, depth, moves});
    });
    return records;
}

// Stores `count` entries under keys below `keys`; every seventh has five
// moves (a pooled entry), the others one or none. Returns the last entry
// stored under each key.
std::map<uint64_t, TTEntry> store_some(TranspositionTable &table, uint64_t seed, int count,
                                       uint64_t keys) {
    std::mt19937_64 rng(seed);
    std::map<uint64_t, TTEntry> last;
    for (int i = 0; i < count; ++i) {
        TTEntry e;
        e.val = static_cast<double>(rng() % 1000);
        e.flag = i % 3 ? FLAG_EXACT : FLAG_UPPER;
        e.depth = static_cast<int32_t>(rng() % 12);
        const size_t moves = i % 7 == 0 ? 5 : i % 2;
        for (size_t k = 0; k < moves; ++k) e.moves.push_back(square_at(static_cast<int>(k * 9)));
        const uint64_t key = rng() % keys;
        table.store(key, e);
        last[key] = e;
    }
    return last;
}

struct JournalCase {
    const char *name;
    size_t limit;  // 0: none
    int snapshot;  // entries stored before the journal
    int task;      // entries stored under the journal
    uint64_t keys; // keys are drawn below this
};

} // namespace

// A task's stores are undone to the last byte: the same entries in the same
// places and the same memory afterwards, so that the same task run again
// leaves the table just as the first run did (placements and, held to a
// limit, replacements included); and the task's entries are handed back.
TEST(TableJournal, PutsTheTableBackAsItWas) {
    const JournalCase cases[] = {
        {"no limit", 0, 20000, 20000, 200000},
        {"held to a full limit", SMALL_LIMIT * 4, 40000, 20000, 1000000},
        {"a task only overwriting", 0, 5000, 5000, 5000},
        // Pages the task fills to their last slot have room again after it.
        {"a task filling every page", SMALL_LIMIT * 4, 1000, 300000, 100000000},
    };
    for (const JournalCase &c : cases) {
        SCOPED_TRACE(c.name);
        TranspositionTable table;
        if (c.limit) table.set_limit(c.limit);
        const auto before_task = store_some(table, 1, c.snapshot, c.keys);
        table.reserve(table.size() + static_cast<size_t>(c.task)); // no growth in the task
        const std::vector<Record> snapshot = walk(table);
        const size_t bytes = table.memory_bytes();
        const uint64_t dropped = table.dropped();

        std::vector<Record> after_task;
        std::vector<std::pair<uint64_t, TTEntry>> first_stored;
        for (int run = 0; run < 2; ++run) {
            table.begin_journal();
            const auto stored_now = store_some(table, 2, c.task, c.keys);
            if (run == 0) {
                after_task = walk(table);
            } else {
                EXPECT_EQ(walk(table), after_task) << "the second run went otherwise";
            }
            std::vector<std::pair<uint64_t, TTEntry>> stored;
            ASSERT_TRUE(table.end_journal(&stored));
            EXPECT_FALSE(table.journaling());
            EXPECT_EQ(walk(table), snapshot);
            EXPECT_EQ(table.size(), snapshot.size());
            EXPECT_EQ(table.memory_bytes(), bytes);
            EXPECT_EQ(table.dropped(), dropped);

            // Handed back: what the task left under each key it stored, less
            // what the table held just so before.
            std::map<uint64_t, Record> left;
            for (const Record &r : after_task) left[r.key] = r;
            size_t expected = 0;
            for (const auto &[key, entry] : stored_now) {
                const auto it = left.find(key);
                if (it == left.end()) continue; // given up to the limit
                const auto old = std::find_if(snapshot.begin(), snapshot.end(),
                                              [&](const Record &r) { return r.key == key; });
                if (old == snapshot.end() || !(*old == it->second)) ++expected;
            }
            EXPECT_EQ(stored.size(), expected);
            for (const auto &[key, entry] : stored) {
                const Record &r = left.at(key);
                EXPECT_EQ(entry.val, r.val);
                EXPECT_EQ(entry.flag, r.flag);
                EXPECT_EQ(entry.depth, r.depth);
                EXPECT_EQ(entry.moves, r.moves);
            }
            if (run == 1) {
                EXPECT_EQ(stored.size(), first_stored.size());
            }
            first_stored = stored;
        }
        (void)before_task;
    }
}

// What cannot be undone loses the journal: the table stays as the task left
// it, every key the task stored is handed back, and a new journal starts
// clean.
TEST(TableJournal, LostWhenTheTableIsRebuilt) {
    const std::pair<const char *, void (*)(TranspositionTable &)> rebuilds[] = {
        {"growth", [](TranspositionTable &t) { store_some(t, 3, 30000, 1u << 30); }},
        {"clear", [](TranspositionTable &t) { t.clear(); }},
        {"a new limit", [](TranspositionTable &t) { t.set_limit(SMALL_LIMIT); }},
    };
    for (const auto &[name, rebuild] : rebuilds) {
        SCOPED_TRACE(name);
        TranspositionTable table;
        store_some(table, 1, 1000, 1u << 30);
        table.begin_journal();
        const auto stored_now = store_some(table, 2, 500, 1u << 30);
        rebuild(table);
        const std::vector<Record> left = walk(table);
        std::vector<std::pair<uint64_t, TTEntry>> stored;
        EXPECT_FALSE(table.end_journal(&stored));
        EXPECT_EQ(walk(table), left);
        size_t present = 0;
        for (const auto &[key, entry] : stored_now) present += table.contains(key) ? 1 : 0;
        EXPECT_GE(stored.size(), present);

        // The next journal undoes its own stores again.
        table.reserve(table.size() + 100);
        const std::vector<Record> now = walk(table);
        table.begin_journal();
        store_some(table, 4, 100, 1u << 30);
        EXPECT_TRUE(table.end_journal(nullptr));
        EXPECT_EQ(walk(table), now);
    }
}

TEST(TableJournal, OneAtATime) {
    TranspositionTable table;
    EXPECT_THROW(table.end_journal(nullptr), std::logic_error);
    table.begin_journal();
    EXPECT_THROW(table.begin_journal(), std::logic_error);
    EXPECT_TRUE(table.end_journal(nullptr));
}

namespace {

std::vector<uint8_t> image_of(TranspositionTable &table) {
    std::vector<uint8_t> bytes;
    table.write_image([&bytes](const void *data, size_t n) {
        const auto *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + n);
    });
    return bytes;
}

// Reads `bytes` into `table`; returns the problem ("" when taken).
std::string read_image_into(TranspositionTable &table, const std::vector<uint8_t> &bytes) {
    size_t at = 0;
    return table.read_image(
        [&](void *into, size_t n) {
            if (bytes.size() - at < n) return false;
            std::memcpy(into, bytes.data() + at, n);
            at += n;
            return true;
        },
        bytes.size());
}

// Where the image's buckets begin (after its figures) and where a bucket's
// slot words are.
constexpr size_t IMAGE_BUCKETS_AT = 88;
constexpr size_t WORDS_IN_BUCKET = 48;
constexpr uint32_t POOLED_BIT = 4;

uint32_t &image_word(std::vector<uint8_t> &bytes, size_t bucket, int slot) {
    return *reinterpret_cast<uint32_t *>(bytes.data() + IMAGE_BUCKETS_AT + bucket * 64 +
                                         WORDS_IN_BUCKET + 4 * static_cast<size_t>(slot));
}

} // namespace

// A table read from its image is the same table: the same entries in the
// same places, the same memory and counts, and whatever is stored next goes
// to the same places and replaces the same entries (salt and limit came
// along); a journal on it puts it back as on the original.
TEST(TableImage, IsTheSameTable) {
    const JournalCase cases[] = {
        {"no limit", 0, 20000, 20000, 200000},
        {"held to a full limit", SMALL_LIMIT * 4, 40000, 20000, 1000000},
        {"every page filled", SMALL_LIMIT * 4, 300000, 20000, 100000000},
    };
    for (const JournalCase &c : cases) {
        SCOPED_TRACE(c.name);
        TranspositionTable table;
        if (c.limit) table.set_limit(c.limit);
        store_some(table, 1, c.snapshot, c.keys);
        table.reserve(table.size() + static_cast<size_t>(c.task)); // no growth in the journal
        TranspositionTable copy;
        ASSERT_EQ(read_image_into(copy, image_of(table)), "");
        EXPECT_EQ(walk(copy), walk(table));
        EXPECT_EQ(copy.memory_bytes(), table.memory_bytes());
        EXPECT_EQ(copy.limit(), table.limit());
        EXPECT_EQ(copy.dropped(), table.dropped());
        EXPECT_EQ(image_of(copy), image_of(table));

        const std::vector<Record> now = walk(copy);
        copy.begin_journal();
        store_some(copy, 3, c.task, c.keys);
        ASSERT_TRUE(copy.end_journal(nullptr));
        EXPECT_EQ(walk(copy), now);

        store_some(table, 2, c.task, c.keys);
        store_some(copy, 2, c.task, c.keys);
        EXPECT_EQ(walk(copy), walk(table));
        EXPECT_EQ(copy.dropped(), table.dropped());
    }
}

// An image that is cut short or names pool records wrongly is refused
// whole: the table stays empty and works. No damage makes a read or a later
// store touch memory that is not the table's.
TEST(TableImage, ADamagedImageIsRefused) {
    TranspositionTable table;
    table.set_limit(SMALL_LIMIT * 4);
    store_some(table, 1, 40000, 1000000);
    const std::vector<uint8_t> good = image_of(table);
    const size_t buckets = (good.size() - IMAGE_BUCKETS_AT) / 64; // at least
    size_t pooled = SIZE_MAX, plain = SIZE_MAX;
    for (size_t b = 0; b < buckets && (pooled == SIZE_MAX || plain == SIZE_MAX); ++b) {
        std::vector<uint8_t> bytes = good;
        const uint32_t word = image_word(bytes, b, 0);
        if ((word & 3) != 0 && (word & POOLED_BIT)) pooled = b;
        if ((word & 3) != 0 && !(word & POOLED_BIT)) plain = b;
    }
    ASSERT_NE(pooled, SIZE_MAX);
    ASSERT_NE(plain, SIZE_MAX);

    const auto refused = [](const std::vector<uint8_t> &bytes) {
        TranspositionTable t;
        const std::string problem = read_image_into(t, bytes);
        EXPECT_EQ(t.size(), 0u);
        t.store(1, 0.5, FLAG_EXACT, 1, static_cast<const Square *>(nullptr), 0);
        EXPECT_TRUE(t.contains(1));
        return !problem.empty();
    };
    for (size_t cut : {size_t{0}, size_t{87}, size_t{88}, good.size() / 2, good.size() - 1})
        EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + cut))) << cut;

    const std::pair<const char *, void (*)(std::vector<uint8_t> &, size_t, size_t)> damages[] = {
        {"a pool record past the pool",
         [](std::vector<uint8_t> &b, size_t p, size_t) { image_word(b, p, 0) |= 0x0fffff00u; }},
        {"one pool record named twice",
         [](std::vector<uint8_t> &b, size_t p, size_t q) {
             image_word(b, q, 0) = image_word(b, p, 0);
         }},
        {"one entry too many counted",
         [](std::vector<uint8_t> &b, size_t, size_t) { ++*reinterpret_cast<uint64_t *>(&b[16]); }},
        {"a side table with no free place",
         [](std::vector<uint8_t> &b, size_t, size_t) {
             const uint64_t places = *reinterpret_cast<uint64_t *>(&b[40]);
             *reinterpret_cast<uint64_t *>(&b[48]) = places;
         }},
        {"a side table of no power of two",
         [](std::vector<uint8_t> &b, size_t, size_t) {
             *reinterpret_cast<uint64_t *>(&b[40]) = 3;
         }},
        {"more pages than the image holds",
         [](std::vector<uint8_t> &b, size_t, size_t) {
             *reinterpret_cast<uint64_t *>(&b[8]) *= 2;
         }},
    };
    for (const auto &[name, damage] : damages) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = good;
        damage(bytes, pooled, plain);
        EXPECT_TRUE(refused(bytes));
    }

    // Any byte changed: taken or refused, and a taken table looks up and
    // stores within its own memory (the sanitizer run checks that).
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bytes = good;
        const size_t at = i % 2 ? rng() % IMAGE_BUCKETS_AT : rng() % bytes.size();
        bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        TranspositionTable t;
        if (read_image_into(t, bytes).empty()) {
            (void)walk(t);
            store_some(t, 7, 2000, 1000000);
        }
    }
}

// ----------------------------------------------------------------- growth ---

namespace {

using Entries = std::map<uint64_t, TTEntry>;

// Draws the entries of a growing table: mostly new random keys, some
// stored again, and two crowds of keys that share their two buckets
// whatever the table's size (one crowd in the first page, one in the
// middle of the array), more than the buckets hold, so that most go to the
// side table. Every fifth entry is pooled (more than three moves, a flag
// byte or a depth no slot word holds).
struct EntrySource {
    std::mt19937_64 rng;
    std::vector<uint64_t> keys; // drawn so far
    explicit EntrySource(uint64_t seed) : rng(seed) {}

    uint64_t next_key(const TranspositionTable &table) {
        const uint64_t r = rng();
        uint64_t key;
        if (r % 16 == 0 && !keys.empty()) {
            key = keys[rng() % keys.size()];
        } else if (r % 16 == 1 && crowded_ < 2 * CROWD) {
            // The same low bits (the buckets in the page), the same page.
            const uint64_t base = crowded_++ % 2 == 0 ? 0x5a7 : (uint64_t{1} << 63) + 0xc3e;
            key = TableInside::key_mixed_to(table, base + (rng() >> 40 << 12));
        } else {
            key = rng();
        }
        keys.push_back(key);
        return key;
    }

    TTEntry next_entry() {
        const uint64_t r = rng();
        TTEntry e;
        e.val = static_cast<double>(r % 100000) / 8;
        e.flag = static_cast<uint8_t>("ELU"[r % 3]);
        e.depth = static_cast<int32_t>(r >> 8 & 15);
        const size_t moves = r % 5 == 0 ? 4 + (r >> 16) % 6 : (r >> 16) % 4;
        for (size_t k = 0; k < moves; ++k)
            e.moves.push_back(square_at(static_cast<int>(r >> (20 + k) & 63)));
        if (r % 35 == 0) e.depth = 300;
        if (r % 55 == 0) e.flag = 'Z';
        return e;
    }

    // Stores the next entry in every table and in `want`.
    void store_next(std::initializer_list<TranspositionTable *> tables, Entries &want) {
        const uint64_t key = next_key(**tables.begin());
        const TTEntry e = next_entry();
        for (TranspositionTable *t : tables) t->store(key, e);
        want[key] = e;
    }

private:
    static constexpr int CROWD = 40; // each: more than its two buckets' six slots
    int crowded_ = 0;
};

bool same(const TTEntry &a, const TTEntry &b) {
    return std::bit_cast<uint64_t>(a.val) == std::bit_cast<uint64_t>(b.val) && a.flag == b.flag &&
           a.depth == b.depth && a.moves == b.moves;
}

// The table holds just `want`: every key found with its entry, keys never
// stored not found, and the walk yields each entry once.
void expect_holds(const TranspositionTable &table, const Entries &want) {
    ASSERT_EQ(table.size(), want.size());
    size_t wrong = 0;
    for (const auto &[key, e] : want) wrong += !table.contains(key) || !same(table.get(key), e);
    EXPECT_EQ(wrong, 0u);
    std::mt19937_64 rng(want.size());
    size_t found = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t absent = rng();
        if (!want.count(absent)) found += table.contains(absent);
    }
    EXPECT_EQ(found, 0u);
    std::map<uint64_t, int> walked;
    size_t walked_wrong = 0;
    table.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                       const std::vector<Square> &moves) {
        ++walked[key];
        const auto it = want.find(key);
        walked_wrong += it == want.end() || !same(TTEntry{val, flag, depth, moves}, it->second);
    });
    EXPECT_EQ(walked.size(), want.size());
    EXPECT_EQ(walked_wrong, 0u);
    size_t twice = 0;
    for (const auto &[key, n] : walked) twice += n != 1;
    EXPECT_EQ(twice, 0u);
}

// Stores entries into `table` until it holds `entries`, then until a growth
// is moving its pages and `more` entries have been stored since it began.
void store_into_growth(TranspositionTable &table, EntrySource &source, Entries &want,
                       size_t entries, int more) {
    while (table.size() < entries || !TableInside::moving_pages(table))
        source.store_next({&table}, want);
    for (int i = 0; i < more; ++i) source.store_next({&table}, want);
    ASSERT_TRUE(TableInside::moving_pages(table));
}

} // namespace

// A growth spread over the stores after it holds at every moment just what
// a table made room for ahead holds: every entry, pooled, crowded into the
// side table or not, found again, and no other.
TEST(TableGrowth, AtEveryMomentTheTableHoldsEveryEntry) {
    TranspositionTable grown, ahead;
    grown.use_salt(11);
    ahead.use_salt(11);
    ahead.reserve(60000);
    EntrySource source(1);
    Entries want;
    int growths = 0, checks = 0;
    bool was_growing = false;
    for (int i = 0; i < 45000; ++i) {
        source.store_next({&grown, &ahead}, want);
        const bool growing = grown.growing();
        growths += growing && !was_growing;
        was_growing = growing;
        if (growing && i % 4 == 0) {
            ++checks;
            expect_holds(grown, want);
            if (::testing::Test::HasFailure()) FAIL() << "after " << i << " stores";
        }
    }
    EXPECT_GE(growths, 5);
    EXPECT_GT(checks, 60);
    EXPECT_GT(TableInside::side_entries(ahead), 0u); // the crowds overflowed their page
    grown.finish_growth();
    EXPECT_FALSE(grown.growing());
    expect_holds(grown, want);
    expect_same_entries(grown, ahead);
}

// No store does more than one step of a growth, and a growth runs over many
// stores yet ends well before the table is full again.
TEST(TableGrowth, NoStoreDoesMoreThanOneStep) {
    TranspositionTable table;
    EntrySource source(2);
    Entries want;
    uint64_t most_steps = 0;
    int longest = 0, run = 0;
    for (int i = 0; i < 300000; ++i) {
        const uint64_t before = TableInside::steps(table);
        source.store_next({&table}, want);
        most_steps = std::max(most_steps, TableInside::steps(table) - before);
        run = table.growing() ? run + 1 : 0;
        longest = std::max(longest, run);
        if (table.growing()) {
            ASSERT_LT(table.size() * 10, table.max_entries() * 9) << i;
        }
    }
    EXPECT_EQ(most_steps, 1u);
    EXPECT_GT(longest, 1000);
    expect_holds(table, want);
}

// Whatever needs one layout completes a growth under way first, and
// whatever it does then goes as on a table that grew at once.
TEST(TableGrowth, WhatNeedsOneLayoutCompletesTheGrowth) {
    const std::pair<const char *, void (*)(TranspositionTable &, EntrySource &, Entries &)>
        actions[] = {
            {"a journal",
             [](TranspositionTable &t, EntrySource &source, Entries &want) {
                 t.begin_journal();
                 EXPECT_FALSE(t.growing());
                 const std::vector<Record> before = walk(t);
                 Entries task = want;
                 for (int i = 0; i < 300; ++i) source.store_next({&t}, task);
                 EXPECT_TRUE(t.end_journal(nullptr));
                 EXPECT_TRUE(walk(t) == before);
             }},
            {"an image",
             [](TranspositionTable &t, EntrySource &, Entries &want) {
                 const std::vector<uint8_t> image = image_of(t);
                 EXPECT_FALSE(t.growing());
                 TranspositionTable copy;
                 ASSERT_EQ(read_image_into(copy, image), "");
                 EXPECT_TRUE(walk(copy) == walk(t));
                 expect_holds(copy, want);
             }},
            {"a limit that holds everything",
             [](TranspositionTable &t, EntrySource &, Entries &) {
                 t.set_limit(size_t{64} << 20);
                 EXPECT_FALSE(t.growing());
             }},
            {"a limit that drops entries",
             [](TranspositionTable &t, EntrySource &, Entries &want) {
                 t.set_limit(SMALL_LIMIT);
                 EXPECT_FALSE(t.growing());
                 EXPECT_LE(t.memory_bytes(), SMALL_LIMIT);
                 size_t wrong = 0;
                 t.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                                const std::vector<Square> &moves) {
                     wrong += !same(TTEntry{val, flag, depth, moves}, want.at(key));
                 });
                 EXPECT_EQ(wrong, 0u);
                 t.set_limit(0);
                 t.clear();
                 want.clear();
             }},
            {"room made ahead",
             [](TranspositionTable &t, EntrySource &, Entries &) {
                 t.reserve(t.size()); // no room wanted: the growth still completes
                 EXPECT_FALSE(t.growing());
             }},
            {"a load",
             [](TranspositionTable &t, EntrySource &source, Entries &want) {
                 TableLoader loader(t);
                 for (int i = 0; i < 3000; ++i) {
                     const uint64_t key = source.next_key(t);
                     const TTEntry e = source.next_entry();
                     loader.add(key, e.val, e.flag, e.depth,
                                reinterpret_cast<const uint8_t *>(e.moves.data()), e.moves.size());
                     want[key] = e; // with no limit, as a store would
                 }
                 loader.flush();
                 EXPECT_FALSE(t.growing());
             }},
            {"a clear",
             [](TranspositionTable &t, EntrySource &, Entries &want) {
                 t.clear();
                 EXPECT_FALSE(t.growing());
                 want.clear();
             }},
            {"an exchange",
             [](TranspositionTable &t, EntrySource &source, Entries &want) {
                 TranspositionTable other;
                 other.swap_contents(t);
                 EXPECT_TRUE(other.growing());
                 EXPECT_FALSE(t.growing());
                 expect_holds(t, {});
                 for (int i = 0; i < 200; ++i) source.store_next({&other}, want);
                 t.swap_contents(other);
             }},
    };
    for (const auto &[name, action] : actions) {
        SCOPED_TRACE(name);
        TranspositionTable table;
        EntrySource source(3);
        Entries want;
        store_into_growth(table, source, want, 20000, 60);
        action(table, source, want);
        expect_holds(table, want);
        // The table goes on growing as before.
        for (int i = 0; i < 30000; ++i) source.store_next({&table}, want);
        expect_holds(table, want);
    }
}
