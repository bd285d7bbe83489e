// The transposition table: position key to stored search result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory.h"
#include "square.h"

namespace quadrel {

constexpr uint8_t FLAG_EXACT = 'E';
constexpr uint8_t FLAG_LOWER = 'L';
constexpr uint8_t FLAG_UPPER = 'U';

// One stored search result, in its general form.
struct TTEntry {
    double val = 0.0;
    uint8_t flag = 0;
    int32_t depth = 0;
    std::vector<Square> moves;
};

// What a probe reads without copying the move list.
struct TTProbe {
    double val;
    uint8_t flag;
    int32_t depth;
};

namespace detail {
struct TableBucket;                        // one cache line of the table (table_layout.h)
struct BucketLog;                          // the buckets a journal saved (table_layout.h)
inline constexpr int SLOTS = 3;            // entries a bucket holds
inline constexpr size_t PAGE_BUCKETS = 64; // buckets a page of the array holds
} // namespace detail

// Which entry gives way when a table held to a memory limit has no free slot
// for a new key: the least valuable of those in the new key's two buckets
// (the shallowest; at equal depth a bound before an exact value). A search's
// new result always takes its place; an entry read from a file, or kept
// while a table shrinks, takes it only when it is worth more.
enum class WhenFull : uint8_t { replace_least_valuable, keep_more_valuable };

// How much an entry is worth keeping: deeper first, then exact over a bound.
constexpr int64_t entry_worth(int32_t depth, uint8_t flag) {
    return static_cast<int64_t>(depth) * 2 + (flag == FLAG_EXACT ? 1 : 0);
}

// All the memory a process on x86-64 Linux can address (128 TiB): no table
// can be larger, and no memory limit means more.
inline constexpr size_t ADDRESSABLE_BYTES = size_t{1} << 47;

// Hash table from position key to TTEntry, in 64-byte buckets of three
// entries, one cache line each (the layout is documented in
// table_layout.h). Keys are salted and mixed by a bijection first. With no
// memory limit every entry is kept: the table grows in place as it fills.
// With a limit it grows up to the limit and then replaces entries (see
// WhenFull), never passing it.
class TranspositionTable {
public:
    TranspositionTable();
    ~TranspositionTable();
    TranspositionTable(const TranspositionTable &) = delete;
    TranspositionTable &operator=(const TranspositionTable &) = delete;

    size_t size() const { return count_; }
    // The entries the table takes before it grows: at its planned load, with
    // room to place each new key near its home. Held to a limit at its
    // largest, it fills past this, ever harder to place again.
    size_t max_entries() const { return max_entries_; }
    // Bytes held: the bucket array, the side table and the pool.
    size_t memory_bytes() const;
    // Empties the table; the memory limit stays.
    void clear();
    // Makes room for `entries` in total without further growth (as far as
    // the memory limit allows). Throws std::length_error for more than
    // most_entries(), std::bad_alloc when the system has no such room.
    void reserve(size_t entries);
    // The most entries any table holds without growing: one whose buckets
    // take all of ADDRESSABLE_BYTES.
    static size_t most_entries();
    // Whether the table may still grow: it has no limit, or is smaller than
    // its limit allows.
    bool can_grow() const { return pages_ < largest_pages(); }
    // With no limit and no journal, a store that makes the table grow only
    // starts the growth: the stores of new keys after it move the entries
    // over a page at a time (see table_growth.cpp). This completes a growth that
    // is under way; what needs the table settled (a journal, a limit, an
    // image, room made ahead) calls it first.
    void finish_growth();
    bool growing() const { return growing_; }
    // Places keys by `salt` instead of the process's secret one, so that
    // where entries go, and so which of them a limit gives up, is the same
    // in every run. Only for an empty table (std::logic_error otherwise).
    void use_salt(uint64_t salt);

    // The memory limit in bytes, 0 for none (the default). A table larger
    // than a new limit shrinks to it at once, keeping its more valuable
    // entries. Throws std::invalid_argument for a limit below MIN_LIMIT_BYTES
    // or above ADDRESSABLE_BYTES.
    void set_limit(size_t bytes);
    size_t limit() const { return limit_; }
    static constexpr size_t MIN_LIMIT_BYTES = size_t{64} << 10;
    // Entries given up to the limit since the table was made or cleared:
    // replaced by another key's, or not stored at all.
    uint64_t dropped() const { return dropped_; }

    bool probe(uint64_t key, TTProbe &out) const;
    // Starts loading the bucket of a key that will be probed soon.
    void prefetch(uint64_t key) const;
    // Starts loading both buckets a key may be stored in, for writing.
    void prefetch_for_store(uint64_t key) const;
    // For a key whose buckets were asked for a while ago: when the table is
    // at its planned load (at its limit), starts loading the buckets a store
    // finding no free slot moves entries to or weighs.
    void prefetch_crowded(uint64_t key) const;
    // The move list of a present key (empty when the key is absent).
    std::vector<Square> moves_of(uint64_t key) const;
    TTEntry get(uint64_t key) const;
    bool contains(uint64_t key) const;

    // Insert or overwrite. `squares` are square indices 0..63.
    void store(uint64_t key, double val, uint8_t flag, int32_t depth, const uint8_t *squares,
               size_t count, WhenFull when_full = WhenFull::replace_least_valuable);
    // Insert or overwrite with any move list.
    void store(uint64_t key, double val, uint8_t flag, int32_t depth, const Square *moves,
               size_t count, WhenFull when_full = WhenFull::replace_least_valuable);
    void store(uint64_t key, const TTEntry &entry,
               WhenFull when_full = WhenFull::replace_least_valuable);

    // The journal, for running tasks one after another on one table, each
    // from the same contents: from begin_journal() on, the table notes what
    // it changes (see table_journal.cpp), at a cost of the task's own stores.
    // end_journal() puts the table back as it was at begin_journal(): the
    // same entries in the same places, the same memory, so that later stores
    // and replacements go as they would have then. It first hands the keys
    // stored meanwhile, with their entries as they are now, to `stored` (when
    // not null), less those that hold just what they held before. It returns
    // false when the table could not be put back (it grew, or was cleared or
    // shrunk, meanwhile): it then stays as it is, and `stored` has every key
    // stored. Stores throw nothing more with a journal than without.
    void begin_journal();
    bool journaling() const { return journal_ != nullptr; }
    bool end_journal(std::vector<std::pair<uint64_t, TTEntry>> *stored);

    // The table as it is in memory (salt, limit, buckets, side table and
    // pool), for another process of this build to read into an empty table
    // with read_image and hold the same table byte for byte: the same
    // answers, and the same places and replacements for whatever comes next.
    // `write(data, n)` takes the bytes in turn. Not during a journal
    // (std::logic_error).
    // A growth under way is completed first.
    void write_image(const std::function<void(const void *, size_t)> &write);
    // Reads what write_image wrote into this table, which must be empty;
    // `read(data, n)` gives the next n bytes (false: there are none), and at
    // most `max_bytes` are asked for in all, so that a damaged image cannot
    // make room for more than its file holds. Everything a lookup or store
    // follows (pool records, the side table's size) is checked first:
    // returns what was wrong, the table then empty, or "" when it took the
    // image.
    std::string read_image(const std::function<bool(void *, size_t)> &read, uint64_t max_bytes);
    // Exchanges everything two tables hold: entries, memory, salt, limit (a
    // running journal stays with its table).
    void swap_contents(TranspositionTable &other) noexcept;

    // Calls fn(key, val, flag, depth, moves, move_count) for every entry, in
    // bucket order; `moves` points at the entry's move list for the call.
    template <typename Fn> void for_each_record(Fn &&fn) const {
        std::array<EntryView, PAGE_ENTRIES> batch;
        for (size_t position = 0;;) {
            const size_t count = view_entries(position, batch.data());
            if (count == 0) return;
            for (size_t k = 0; k < count; ++k) {
                const EntryView &e = batch[k];
                fn(e.key, e.val, e.flag, e.depth, e.moves(), e.move_count);
            }
        }
    }

    // Calls fn(key, val, flag, depth, moves) for every entry, in bucket order.
    template <typename Fn> void for_each(Fn &&fn) const {
        std::vector<Square> moves;
        for_each_record([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                            const Square *list, uint32_t count) {
            moves.assign(list, list + count);
            fn(key, val, flag, depth, moves);
        });
    }

private:
    friend class TableLoader;
    friend struct TableInside; // what the tests see of its insides (testing.h)
    using Bucket = detail::TableBucket;
    struct Pooled {
        int32_t depth;
        uint8_t flag;
        std::vector<Square> moves;
    };
    static constexpr size_t PAGE_ENTRIES = detail::PAGE_BUCKETS * detail::SLOTS;
    struct EntryView {
        uint64_t key;
        double val;
        uint8_t flag;
        int32_t depth;
        uint32_t move_count;
        const Square *pooled_moves; // or null: the moves are inline_moves
        std::array<Square, 3> inline_moves;
        const Square *moves() const { return pooled_moves ? pooled_moves : inline_moves.data(); }
    };
    // An entry that found no room in its buckets (word 0: an empty place).
    struct SideEntry {
        uint64_t hashed;
        double val;
        uint32_t word;
    };
    // Where an entry is: a slot of a bucket, or (slot -1) the side table.
    struct Location {
        size_t index;
        int slot;
    };

    // Lookups, the pool, the side table, stores and the limit (table.cpp).
    static uint64_t draw_salt();
    uint64_t original_key(uint64_t hashed) const;
    // (inline, in table_layout.h)
    inline uint64_t hash(uint64_t key) const;
    inline size_t home(uint64_t hashed) const;
    inline const Bucket *bucket(size_t i) const;
    inline Bucket *bucket(size_t i);
    void map_pages(size_t pages);

    bool find(uint64_t hashed, Location &at) const;
    bool find_entry(uint64_t hashed, TTEntry &out) const;
    // The entries of the next page from `position` on (pages, then the side
    // table in runs of PAGE_ENTRIES places), at most PAGE_ENTRIES of them;
    // `position` moves past them. 0 when there are no more.
    size_t view_entries(size_t &position, EntryView *out) const;
    void view(uint64_t hashed, double val, uint32_t word, EntryView &out) const;
    int32_t depth_of(uint32_t word) const;
    uint8_t flag_of(uint32_t word) const;

    uint32_t pool_word(uint8_t flag, int32_t depth, std::vector<Square> moves);
    bool pool_fits(size_t move_count) const;
    void release(uint32_t word) noexcept;

    bool side_fits() const;
    size_t side_insert(uint64_t hashed, double val, uint32_t word);
    size_t side_find(uint64_t hashed) const;
    void side_reserve(size_t entries);
    void side_erase(size_t index) noexcept;
    bool side_crowded(size_t more) const;

    bool word_for(uint8_t flag, int32_t depth, const Square *moves, size_t count, uint32_t &word);
    void put_hashed(uint64_t hashed, double val, uint32_t word, WhenFull when_full);
    bool place(uint64_t hashed, double val, uint32_t word);
    enum class InPage { placed, overwrote, left };
    InPage store_in_page(uint64_t hashed, double val, uint32_t word, uint32_t &old_word);
    // prefetch_for_store of a mixed key (inline, in table_layout.h)
    [[gnu::always_inline]] inline void prefetch_hashed(uint64_t hashed) const;
    bool page_full(size_t page) const;
    void note_if_full(size_t page);
    void replace_least_valuable(uint64_t hashed, double val, uint32_t word, WhenFull when_full);
    bool displace_less_valuable(uint64_t hashed, double val, uint32_t word, int64_t new_worth);

    static size_t pages_within(size_t limit);
    size_t largest_pages() const;
    void shrink_to_limit();

    // Growth (table_growth.cpp).
    void grow_for(size_t entries, bool by_store = false);
    void grow_to(size_t pages);
    void start_growth(size_t pages);
    void growth_step();
    void move_page();
    void replace_side_run();
    void rebuild_pages(size_t old_pages, std::vector<SideEntry> &aside);
    void rebuild_spread(size_t old_pages, std::vector<SideEntry> &entries,
                        std::vector<SideEntry> &aside);

    // The image (table_image.cpp).
    struct ImageCheck;

    // The journal (table_journal.h, table_journal.cpp).
    struct Journal; // what the table changed since begin_journal()
    inline detail::BucketLog *bucket_log();
    void lose_journal() noexcept;
    void undo(Journal &journal);

    AnonymousMemory array_;  // the bucket array
    size_t pages_ = 0;       // the array is pages of 64 buckets
    size_t split_ = 0;       // a growth's old pages below this are not moved yet
    size_t old_pages_ = 0;   // the pages before the growth under way
    bool growing_ = false;   // a growth is under way (pages, then the side table)
    size_t max_entries_ = 0; // the load at which the table grows
    uint64_t salt_;          // mixed into every key before hashing
    size_t count_ = 0;
    size_t limit_ = 0;
    uint64_t dropped_ = 0;
    std::vector<SideEntry> side_; // open addressing, a power of two long or empty
    size_t side_count_ = 0;
    std::vector<Pooled> pool_;
    size_t pool_move_bytes_ = 0;
    uint32_t pool_free_head_ = UINT32_MAX; // free pool records, linked through depth
    std::unique_ptr<Journal> journal_;     // null unless a journal runs
    // One bit a page: every slot of the page is taken, so no placement in it
    // can succeed (slots are never emptied but by a clear, a growth, a
    // shrink or an undo, which forget these bits or put back those of
    // before). Empty until first needed; a bit per 4 KB page is not counted
    // against the limit.
    std::vector<uint64_t> full_pages_;
    // A page's bucket where a slot was free when a placement in the page last
    // failed: the next search of the page for a free slot starts there.
    // Empty until first needed; a byte per 4 KB page is not counted either.
    std::vector<uint8_t> free_bucket_hint_;
    size_t side_next_ = 0;      // a growth's next side table place to place again
    uint64_t growth_steps_ = 0; // steps of growths so far (seen by the tests)
};

} // namespace quadrel
