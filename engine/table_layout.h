// The transposition table's layout: the bucket array and its pages, the
// bucket and its slot word, and how a key is placed within its page. For
// the table's own files only (table.cpp and the table_*.cpp beside it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "table.h"

namespace quadrel {

// The bucket array is made of pages of 64 buckets (4 KB). A key's page is
// mixed * pages / 2^64, so pages ascend with the mixed key; within the page
// it has two buckets: its home, bucket (mixed & 63), and its alternate, the
// home's index XOR ((mixed >> 6) & 63 | 1). Both share the page's address
// translation, and the alternate of either is the other.
//
// Bucket, one 64-byte cache line, three slots:
//   keys[3]    the slots' keys, salted and mixed
//   vals[3]    their values
//   words[3]   their flag, depth and moves (below)
//   overflow   bits 0..15: bit (mixed >> 12) & 15 is set for a key whose home
//              this is when the key went to its alternate;
//              bit 16: a key whose home this is went to the side table;
//              bit 17: while a growth runs, a key whose home this is may be
//              in the side table (set when the growth moved the key's old
//              home, which had bit 16; ignored once the growth is over, and
//              gone when the next one moves the bucket);
//              bits 18..30 zero;
//              bit 31: the running journal holds the bucket as it was
//
// Slot word, 32 bits:
//   bits 0..1    flag: 0 empty slot, 1 'E', 2 'L', 3 'U'
//   bit  2       pooled: flag byte, depth and moves are in the pool record
//                at bits 3..31 (the flag field then reads 1)
//   bits 3..9    depth 0..127
//   bits 10..11  move count 0..3
//   bits 12..29  up to three moves, six bits each: the square index
//   bits 30..31  zero
// Anything else (another flag byte, a depth outside 0..127, more than three
// moves, or a move off the board, which only a file holds) is pooled; in a
// search, more than three moves tie for the best about once in 200000
// entries.
//
// Placement: a new key goes to whichever of its two buckets has more free
// slots (its home on a tie), so that buckets fill evenly; when both are
// full, an entry of either moves to its own other bucket (or one of that
// bucket's entries moves on first) to make room. Only when that fails too
// does the key go to the side table, a small open-addressed table for the
// rest (well under 1% of the entries at the fullest). A key placed away from
// its home sets its bit in the home's overflow filter; a lookup reads the
// home bucket and goes on to the alternate only when that bit is set, and to
// the side table only when the home says so. Bits are never cleared (entries
// are replaced and moved, never removed): a stale bit costs a look, never an
// answer. Most lookups that miss read one cache line.

namespace detail {

struct alignas(64) TableBucket {
    uint64_t keys[SLOTS];
    double vals[SLOTS];
    uint32_t words[SLOTS];
    uint32_t overflow;
};

using Bucket = TableBucket;
__extension__ typedef unsigned __int128 uint128;

constexpr uint32_t FLAG_MASK = 3;
constexpr uint32_t POOLED = 4;
constexpr int DEPTH_SHIFT = 3;
constexpr int32_t MAX_INLINE_DEPTH = 127;
constexpr int COUNT_SHIFT = 10;
constexpr int MOVES_SHIFT = 12;
constexpr size_t INLINE_MOVES = 3;
constexpr int POOL_SHIFT = 3;
constexpr uint32_t MAX_POOL_INDEX = UINT32_MAX >> POOL_SHIFT;
constexpr std::array<uint8_t, 4> FLAG_BYTES = {0, FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
constexpr uint32_t IN_SIDE_TABLE = uint32_t{1} << 16;
constexpr uint32_t MOVED_SIDE = uint32_t{1} << 17; // (only while a growth runs)

constexpr size_t PAGE_BYTES = PAGE_BUCKETS * sizeof(Bucket);

static_assert(sizeof(Bucket) == 64 && alignof(Bucket) == 64, "a bucket is one cache line");
static_assert(MAX_INLINE_DEPTH < (1 << (COUNT_SHIFT - DEPTH_SHIFT)), "the depth fits its field");
static_assert(INLINE_MOVES < (1 << (MOVES_SHIFT - COUNT_SHIFT)), "the move count fits its field");
static_assert(MOVES_SHIFT + 6 * INLINE_MOVES <= 32, "the moves fit the word");
static_assert(PAGE_BYTES == 4096, "a page of buckets is one memory page");

// Sizes: at least 14 pages (56 KB); grow when the entries would pass 9/10
// of the slots, by 3/2, or when the side table holds more than 1/128 of
// them. (Growing by 5/4 keeps the table fuller on average but costs twice as
// many passes over it; the search ran slower with it.)
constexpr size_t MIN_PAGES = 14;
constexpr size_t LOAD_NUM = 9, LOAD_DEN = 10;
constexpr size_t GROWTH_NUM = 3, GROWTH_DEN = 2;
constexpr size_t SIDE_SHARE = 128; // over some thousands of side entries
constexpr size_t SIDE_ALLOWANCE = 16384;
static_assert(MIN_PAGES * PAGE_BYTES <=
              TranspositionTable::MIN_LIMIT_BYTES - TranspositionTable::MIN_LIMIT_BYTES / 32);

constexpr size_t entries_for(size_t pages) {
    return pages * PAGE_BUCKETS * SLOTS / LOAD_DEN * LOAD_NUM;
}

// Slots hold mixed keys, so that keys with structure (small numbers, a
// few varying bits) still spread evenly over the table. The mix is a
// bijection and is undone for the entry walk.
constexpr uint64_t MIX_1 = 0xff51afd7ed558ccdULL;
constexpr uint64_t MIX_2 = 0xc4ceb9fe1a85ec53ULL;

constexpr uint64_t inverse_of_odd(uint64_t a) {
    uint64_t x = a; // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}
static_assert(MIX_1 * inverse_of_odd(MIX_1) == 1 && MIX_2 * inverse_of_odd(MIX_2) == 1);

constexpr uint64_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= MIX_1;
    k ^= k >> 33;
    k *= MIX_2;
    return k ^ (k >> 33);
}

constexpr uint64_t unmix(uint64_t k) {
    k ^= k >> 33;
    k *= inverse_of_odd(MIX_2);
    k ^= k >> 33;
    k *= inverse_of_odd(MIX_1);
    return k ^ (k >> 33);
}
static_assert(unmix(mix(0x0123456789abcdefULL)) == 0x0123456789abcdefULL);

// ------------------------------------------------------------ the bits ---

inline size_t page_of(uint64_t hashed, size_t pages) {
    return static_cast<size_t>((static_cast<uint128>(hashed) * pages) >> 64);
}

inline size_t alternate(uint64_t hashed, size_t bucket) {
    return bucket ^ (((hashed >> 6) & 63) | 1);
}

inline uint32_t overflow_bit(uint64_t hashed) { return uint32_t{1} << ((hashed >> 12) & 15); }

inline bool occupied(uint32_t word) { return (word & FLAG_MASK) != 0; }

inline int free_slot(const Bucket &b) {
    for (int s = 0; s < SLOTS; ++s)
        if (!occupied(b.words[s])) return s;
    return -1;
}

// Slots of `b` that hold `hashed`, one bit each, found without branching
// (a branch on a key that has just come from memory is often mispredicted).
inline unsigned matching_slots(const Bucket &b, uint64_t hashed) {
    unsigned found = 0;
    for (int s = 0; s < SLOTS; ++s)
        found |= (static_cast<unsigned>(b.keys[s] == hashed) &
                  static_cast<unsigned>(occupied(b.words[s])))
                 << s;
    return found;
}

// The fields of a slot word.
struct SlotFields {
    uint8_t flag;
    bool pooled;
    uint32_t pool_index;
    int32_t depth;
    size_t count;
    uint32_t moves; // six bits a move, the first lowest
};

inline SlotFields decode(uint32_t word) {
    if (word & POOLED) return {0, true, word >> POOL_SHIFT, 0, 0, 0};
    return {FLAG_BYTES[word & FLAG_MASK],
            false,
            0,
            static_cast<int32_t>((word >> DEPTH_SHIFT) & MAX_INLINE_DEPTH),
            (word >> COUNT_SHIFT) & 3,
            word >> MOVES_SHIFT};
}

inline uint32_t flag_code(uint8_t flag) {
    switch (flag) {
    case FLAG_EXACT: return 1;
    case FLAG_LOWER: return 2;
    case FLAG_UPPER: return 3;
    default: return 0;
    }
}

inline bool fits_inline(uint8_t flag, int32_t depth, size_t count) {
    return flag_code(flag) != 0 && depth >= 0 && depth <= MAX_INLINE_DEPTH && count <= INLINE_MOVES;
}

inline uint32_t inline_word(uint8_t flag, int32_t depth, const uint8_t *squares, size_t count) {
    uint32_t word = flag_code(flag) | static_cast<uint32_t>(depth) << DEPTH_SHIFT |
                    static_cast<uint32_t>(count) << COUNT_SHIFT;
    for (size_t i = 0; i < count; ++i)
        word |= static_cast<uint32_t>(squares[i] & 63) << (MOVES_SHIFT + 6 * i);
    return word;
}

constexpr size_t pool_growth(size_t capacity) { return capacity / 2 + 4; }

inline bool on_board(const Square &s) { return s.col >= 0 && s.col < 8 && s.row >= 0 && s.row < 8; }

// ------------------------------------------------------ journal bits ---

// The buckets a journal saved, each once, before its first change.
struct BucketLog {
    static constexpr uint32_t SAVED = uint32_t{1} << 31; // in the bucket's overflow word
    static constexpr size_t MOST_PER_STORE = 4;          // a new key moves at most two others

    std::vector<Bucket *> at;
    std::vector<Bucket> was;

    void save(Bucket &b) noexcept { // the room is reserved (make_room)
        if (b.overflow & SAVED) return;
        at.push_back(&b);
        was.push_back(b);
        b.overflow |= SAVED;
    }
    void make_room() {
        if (at.capacity() - at.size() >= MOST_PER_STORE) return;
        const size_t more = std::max(at.size(), size_t{1024});
        at.reserve(at.size() + more);
        was.reserve(at.size() + more);
    }
    // The buckets are all over the table: each is asked for a few ahead.
    void undo() noexcept {
        for (size_t i = at.size(); i-- > 0;) {
            if (i >= AHEAD) __builtin_prefetch(at[i - AHEAD], 1);
            *at[i] = was[i];
        }
    }
    static constexpr size_t AHEAD = 8;
};

// ------------------------------------------------------- within a page ---
//
// Placement never leaves a key's page, so it works on any page of buckets:
// one of the table's, or a page being rebuilt aside while the table grows.

inline size_t home_in_page(uint64_t hashed) { return hashed & (PAGE_BUCKETS - 1); }

// Writes an entry into a slot; a key away from home marks its home. With a
// log, both buckets are saved first.
inline void set_slot(Bucket *page, size_t index, int slot, uint64_t hashed, double val,
                     uint32_t word, BucketLog *log = nullptr) {
    if (log) {
        log->save(page[index]);
        log->save(page[home_in_page(hashed)]);
    }
    Bucket &b = page[index];
    b.keys[slot] = hashed;
    b.vals[slot] = val;
    b.words[slot] = word;
    const size_t first = home_in_page(hashed);
    if (index != first) page[first].overflow |= overflow_bit(hashed);
}

// Both buckets of a new key are full: one of their entries moves to its own
// other bucket, or one of that bucket's entries moves on first; the key
// takes the freed slot.
inline bool make_room(Bucket *page, uint64_t hashed, double val, uint32_t word, size_t first,
                      size_t second, BucketLog *log) {
    // The walk reads up to 24 more buckets of the page, each a miss in a
    // large table: they are all asked for at once, in two waves (the second
    // wave's buckets are named by the first's keys).
    for (const size_t from : {first, second})
        for (int s = 0; s < SLOTS; ++s)
            __builtin_prefetch(&page[alternate(page[from].keys[s], from)]);
    for (const size_t from : {first, second}) {
        for (int s = 0; s < SLOTS; ++s) {
            const Bucket &b = page[from];
            const size_t to = alternate(b.keys[s], from);
            const int free = free_slot(page[to]);
            if (free < 0) continue;
            set_slot(page, to, free, b.keys[s], b.vals[s], b.words[s], log);
            set_slot(page, from, s, hashed, val, word, log);
            return true;
        }
    }
    for (const size_t from : {first, second}) {
        for (int s = 0; s < SLOTS; ++s) {
            const size_t via = alternate(page[from].keys[s], from);
            for (int t = 0; t < SLOTS; ++t)
                __builtin_prefetch(&page[alternate(page[via].keys[t], via)]);
        }
    }
    for (const size_t from : {first, second}) {
        for (int s = 0; s < SLOTS; ++s) {
            const size_t via = alternate(page[from].keys[s], from);
            for (int t = 0; t < SLOTS; ++t) {
                const Bucket &v = page[via];
                const size_t to = alternate(v.keys[t], via);
                const int free = free_slot(page[to]);
                if (free < 0 || to == from) continue;
                const Bucket &b = page[from];
                set_slot(page, to, free, v.keys[t], v.vals[t], v.words[t], log);
                set_slot(page, via, t, b.keys[s], b.vals[s], b.words[s], log);
                set_slot(page, from, s, hashed, val, word, log);
                return true;
            }
        }
    }
    return false;
}

inline int free_slots(const Bucket &b) {
    return static_cast<int>(!occupied(b.words[0])) + static_cast<int>(!occupied(b.words[1])) +
           static_cast<int>(!occupied(b.words[2]));
}

// Places a new key in its page; false when there is no room for it.
inline bool place_in_page(Bucket *page, uint64_t hashed, double val, uint32_t word,
                          BucketLog *log = nullptr) {
    const size_t first = home_in_page(hashed);
    const size_t second = alternate(hashed, first);
    const int room_first = free_slots(page[first]);
    const int room_second = free_slots(page[second]);
    if (room_first == 0 && room_second == 0)
        return make_room(page, hashed, val, word, first, second, log);
    const size_t to = room_first >= room_second ? first : second;
    set_slot(page, to, free_slot(page[to]), hashed, val, word, log);
    return true;
}

} // namespace detail

// The table's own small steps, inline in each of its files.
inline uint64_t TranspositionTable::hash(uint64_t key) const { return detail::mix(key ^ salt_); }

inline size_t TranspositionTable::home(uint64_t hashed) const {
    size_t page = detail::page_of(hashed, pages_);
    if (split_ != 0) [[unlikely]] { // a growth is moving pages
        const size_t old = detail::page_of(hashed, old_pages_);
        if (old < split_) page = old;
    }
    return page * detail::PAGE_BUCKETS + detail::home_in_page(hashed);
}

// Always inline, so that the prefetches land in the caller's own code. A
// function that only prefetches reads to GCC as one without effects: a call
// it did not inline was dropped, and with it the prefetches of the
// loader's stores (the load then took 1.8 times as long).
inline void TranspositionTable::prefetch_hashed(uint64_t hashed) const {
    const size_t first = home(hashed);
    __builtin_prefetch(bucket(first), 1);
    __builtin_prefetch(bucket(detail::alternate(hashed, first)), 1);
}

inline const detail::TableBucket *TranspositionTable::bucket(size_t i) const {
    return array_.as<detail::TableBucket>() + i;
}
inline detail::TableBucket *TranspositionTable::bucket(size_t i) {
    return array_.as<detail::TableBucket>() + i;
}

} // namespace quadrel
