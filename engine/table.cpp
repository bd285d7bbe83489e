// The transposition table.
#include "engine.h"
#include "table_layout.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace quadrel {

using namespace detail;

// What a table changed since its journal began, and what it held before.
// The notes never allocate: a store reserves their room before it changes
// anything (make_room), and a note that finds none loses the journal.
struct TranspositionTable::Journal {
    detail::BucketLog buckets;
    std::vector<std::pair<size_t, SideEntry>> side_was;
    std::optional<std::vector<SideEntry>> side_before; // as it was when first rebuilt larger
    std::vector<std::pair<uint32_t, Pooled>> pool_was;
    std::vector<uint64_t> stored;     // the hashed keys stored, in order, repeated
    std::vector<uint64_t> full_pages; // the pages known to be full at the start
    bool lost = false;                // the table can no longer be put back

    // The table's own figures at the start.
    size_t count, side_count, pool_length, pool_capacity, pool_move_bytes;
    uint64_t dropped;
    uint32_t pool_free_head;

    template <typename T> static void reserve_more(std::vector<T> &v, size_t n) {
        if (v.capacity() - v.size() < n) v.reserve(v.size() + std::max(v.size(), n + 64));
    }
    // Room for every note one store makes: its key, at most two pool records
    // (one freed, one taken) and one side table place, and its buckets.
    void make_room() {
        reserve_more(stored, 1);
        reserve_more(pool_was, 2);
        reserve_more(side_was, 1);
        buckets.make_room();
    }
    template <typename T> bool has_room(const std::vector<T> &v) const {
        return v.size() < v.capacity();
    }
    void note_side(size_t index, const SideEntry &old) noexcept {
        if (lost || side_before) return;
        if (!has_room(side_was))
            lost = true;
        else
            side_was.emplace_back(index, old);
    }
    void note_pool(uint32_t index, Pooled &old) noexcept { // takes the record's moves
        if (lost || index >= pool_length) return;
        if (!has_room(pool_was))
            lost = true;
        else
            pool_was.emplace_back(index, std::move(old));
    }
};

TranspositionTable::TranspositionTable() : salt_(draw_salt()) { map_pages(MIN_PAGES); }

TranspositionTable::~TranspositionTable() = default;

// The salt is secret to the process, so that no data file can pick keys that
// crowd into one corner of the table.
uint64_t TranspositionTable::draw_salt() {
    try {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) { // no random device: an address and the clock still vary
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return mix(static_cast<uint64_t>(now) ^ reinterpret_cast<uintptr_t>(&now));
    }
}

void TranspositionTable::use_salt(uint64_t salt) {
    if (count_ != 0) throw std::logic_error("the salt of a table in use cannot change");
    salt_ = salt;
}

uint64_t TranspositionTable::original_key(uint64_t hashed) const { return unmix(hashed) ^ salt_; }

// A fresh, empty array of `pages` pages in place of the current one.
void TranspositionTable::map_pages(size_t pages) {
    array_ = AnonymousMemory(pages * PAGE_BYTES);
    pages_ = pages;
    max_entries_ = entries_for(pages);
    full_pages_.clear();
    free_bucket_hint_.clear();
    split_ = 0;
    growing_ = false;
}

size_t TranspositionTable::memory_bytes() const {
    return array_.bytes() + side_.capacity() * sizeof(SideEntry) +
           pool_.capacity() * sizeof(Pooled) + pool_move_bytes_;
}

void TranspositionTable::clear() {
    lose_journal();
    map_pages(MIN_PAGES);
    count_ = 0;
    dropped_ = 0;
    std::vector<SideEntry>().swap(side_);
    side_count_ = 0;
    std::vector<Pooled>().swap(pool_);
    pool_move_bytes_ = 0;
    pool_free_head_ = UINT32_MAX;
}

// ------------------------------------------------------------- lookups ---

bool TranspositionTable::find(uint64_t hashed, Location &at) const {
    const size_t first = home(hashed);
    const Bucket &h = *bucket(first);
    unsigned found = matching_slots(h, hashed);
    if (found != 0) {
        at = {first, std::countr_zero(found)};
        return true;
    }
    // A new key may go there, should it be stored: start loading it now, in
    // the page whose address translation the home has just brought in.
    const size_t second = alternate(hashed, first);
    __builtin_prefetch(bucket(second));
    const uint32_t side_bits = growing_ ? IN_SIDE_TABLE | MOVED_SIDE : IN_SIDE_TABLE;
    if ((h.overflow & (overflow_bit(hashed) | side_bits)) == 0) return false;
    found = matching_slots(*bucket(second), hashed);
    if (found != 0) {
        at = {second, std::countr_zero(found)};
        return true;
    }
    if (!(h.overflow & side_bits)) return false;
    at = {side_find(hashed), -1};
    return at.index != SIZE_MAX;
}

uint8_t TranspositionTable::flag_of(uint32_t word) const {
    const SlotFields f = decode(word);
    return f.pooled ? pool_[f.pool_index].flag : f.flag;
}

int32_t TranspositionTable::depth_of(uint32_t word) const {
    const SlotFields f = decode(word);
    return f.pooled ? pool_[f.pool_index].depth : f.depth;
}

bool TranspositionTable::probe(uint64_t key, TTProbe &out) const {
    Location at;
    if (!find(hash(key), at)) return false;
    const bool in_bucket = at.slot >= 0;
    const uint32_t word = in_bucket ? bucket(at.index)->words[at.slot] : side_[at.index].word;
    const SlotFields f = decode(word);
    out.val = in_bucket ? bucket(at.index)->vals[at.slot] : side_[at.index].val;
    out.flag = f.pooled ? pool_[f.pool_index].flag : f.flag;
    out.depth = f.pooled ? pool_[f.pool_index].depth : f.depth;
    return true;
}

void TranspositionTable::prefetch(uint64_t key) const {
    __builtin_prefetch(bucket(home(hash(key))));
}

void TranspositionTable::prefetch_for_store(uint64_t key) const { prefetch_hashed(hash(key)); }

void TranspositionTable::prefetch_crowded(uint64_t key) const {
    if (count_ < max_entries_) return;
    const uint64_t hashed = hash(key);
    const size_t first = home(hashed);
    for (const size_t i : {first, alternate(hashed, first)})
        for (int s = 0; s < SLOTS; ++s)
            __builtin_prefetch(bucket(alternate(bucket(i)->keys[s], i)), 1);
}

void TranspositionTable::prefetch_hashed(uint64_t hashed) const {
    const size_t first = home(hashed);
    __builtin_prefetch(bucket(first), 1);
    __builtin_prefetch(bucket(alternate(hashed, first)), 1);
}

bool TranspositionTable::contains(uint64_t key) const {
    Location at;
    return find(hash(key), at);
}

void TranspositionTable::view(uint64_t hashed, double val, uint32_t word, EntryView &out) const {
    const SlotFields f = decode(word);
    out.key = original_key(hashed);
    out.val = val;
    if (f.pooled) {
        const Pooled &p = pool_[f.pool_index];
        out.flag = p.flag;
        out.depth = p.depth;
        out.move_count = static_cast<uint32_t>(p.moves.size());
        out.pooled_moves = p.moves.data();
        return;
    }
    out.flag = f.flag;
    out.depth = f.depth;
    out.move_count = static_cast<uint32_t>(f.count);
    out.pooled_moves = nullptr;
    for (size_t k = 0; k < f.count; ++k)
        out.inline_moves[k] = square_at(static_cast<int>((f.moves >> (6 * k)) & 63));
}

size_t TranspositionTable::view_entries(size_t &position, EntryView *out) const {
    size_t count = 0;
    while (count == 0) {
        if (position < pages_) {
            for (const Bucket &b : std::span(bucket(position * PAGE_BUCKETS), PAGE_BUCKETS))
                for (int s = 0; s < SLOTS; ++s)
                    if (occupied(b.words[s])) view(b.keys[s], b.vals[s], b.words[s], out[count++]);
        } else {
            const size_t first = (position - pages_) * PAGE_ENTRIES;
            if (first >= side_.size()) return 0;
            for (size_t i = first; i < std::min(side_.size(), first + PAGE_ENTRIES); ++i)
                if (side_[i].word != 0)
                    view(side_[i].hashed, side_[i].val, side_[i].word, out[count++]);
        }
        ++position;
    }
    return count;
}

TTEntry TranspositionTable::get(uint64_t key) const {
    TTEntry entry;
    find_entry(hash(key), entry);
    return entry;
}

std::vector<Square> TranspositionTable::moves_of(uint64_t key) const { return get(key).moves; }

// ---------------------------------------------------------------- pool ---

bool TranspositionTable::pool_fits(size_t move_count) const {
    if (limit_ == 0) return true;
    size_t more = move_count * sizeof(Square);
    if (pool_free_head_ == UINT32_MAX && pool_.size() == pool_.capacity())
        more += pool_growth(pool_.capacity()) * sizeof(Pooled);
    return memory_bytes() + more <= limit_;
}

uint32_t TranspositionTable::pool_word(uint8_t flag, int32_t depth, std::vector<Square> moves) {
    if (journal_) journal_->make_room();
    const size_t move_bytes = moves.capacity() * sizeof(Square);
    uint32_t index;
    if (pool_free_head_ != UINT32_MAX) {
        index = pool_free_head_;
        if (journal_) journal_->note_pool(index, pool_[index]);
        pool_free_head_ = static_cast<uint32_t>(pool_[index].depth);
        pool_[index] = {depth, flag, std::move(moves)};
    } else {
        if (pool_.size() > MAX_POOL_INDEX) throw std::length_error("too many pooled table entries");
        if (pool_.size() == pool_.capacity())
            pool_.reserve(pool_.capacity() + pool_growth(pool_.capacity()));
        pool_.push_back({depth, flag, std::move(moves)});
        index = static_cast<uint32_t>(pool_.size() - 1);
    }
    pool_move_bytes_ += move_bytes;
    return 1 | POOLED | index << POOL_SHIFT;
}

void TranspositionTable::release(uint32_t word) noexcept {
    if (!(word & POOLED)) return;
    const uint32_t index = word >> POOL_SHIFT;
    pool_move_bytes_ -= pool_[index].moves.capacity() * sizeof(Square);
    if (journal_) journal_->note_pool(index, pool_[index]);
    std::vector<Square>().swap(pool_[index].moves);
    pool_[index].depth = static_cast<int32_t>(pool_free_head_);
    pool_free_head_ = index;
}

// ---------------------------------------------------------- side table ---

size_t TranspositionTable::side_find(uint64_t hashed) const {
    if (side_.empty()) return SIZE_MAX;
    const size_t mask = side_.size() - 1;
    for (size_t i = hashed & mask;; i = (i + 1) & mask) {
        if (side_[i].word == 0) return SIZE_MAX;
        if (side_[i].hashed == hashed) return i;
    }
}

// Room for `entries` at half load; allocates before anything changes.
void TranspositionTable::side_reserve(size_t entries) {
    if (entries * 2 <= side_.size()) return;
    std::vector<SideEntry> bigger(std::bit_ceil(std::max<size_t>(entries * 2, 64)));
    std::swap(side_, bigger);
    side_count_ = 0;
    for (const SideEntry &e : bigger)
        if (e.word != 0) side_insert(e.hashed, e.val, e.word);
    if (journal_ && !journal_->side_before) journal_->side_before = std::move(bigger);
    side_next_ = 0; // every entry has a new place: a growth places them again from the start
}

// While a growth runs, the side table takes entries up to 3/4 of its places
// before it is rebuilt larger, not half: the growth is about to place most
// of them again. (At 16 M entries, the keys that met the full load of the
// old pages not yet moved took it past half, and its rebuild took 5.6 ms
// in one store.)
bool TranspositionTable::side_crowded(size_t more) const {
    return (side_count_ + more) * 4 > side_.size() * 3;
}

// Takes the entry at `index` out, moving later entries of its run back
// into the gap, so that every probe still finds what it found.
void TranspositionTable::side_erase(size_t index) noexcept {
    const size_t mask = side_.size() - 1;
    size_t gap = index;
    for (size_t i = (index + 1) & mask; side_[i].word != 0; i = (i + 1) & mask) {
        // Entry i may fill the gap unless its own place lies after the gap.
        if (((i - (side_[i].hashed & mask)) & mask) >= ((i - gap) & mask)) {
            side_[gap] = side_[i];
            gap = i;
        }
    }
    side_[gap] = SideEntry{};
    --side_count_;
}

// A new key; the room is there (see side_reserve). Returns its place.
size_t TranspositionTable::side_insert(uint64_t hashed, double val, uint32_t word) {
    const size_t mask = side_.size() - 1;
    size_t i = hashed & mask;
    while (side_[i].word != 0) i = (i + 1) & mask;
    side_[i] = {hashed, val, word};
    ++side_count_;
    return i;
}

// Whether the side table can take one more entry within the memory limit.
bool TranspositionTable::side_fits() const {
    if ((side_count_ + 1) * 2 <= side_.size() || limit_ == 0) return true;
    const size_t bigger = std::bit_ceil(std::max<size_t>((side_count_ + 1) * 2, 64));
    return memory_bytes() + (bigger - side_.size()) * sizeof(SideEntry) <= limit_;
}

// -------------------------------------------------------------- stores ---

void TranspositionTable::store(uint64_t key, double val, uint8_t flag, int32_t depth,
                               const uint8_t *squares, size_t count, WhenFull when_full) {
    if (fits_inline(flag, depth, count)) {
        put_hashed(hash(key), val, inline_word(flag, depth, squares, count), when_full);
        return;
    }
    std::vector<Square> moves(count);
    for (size_t i = 0; i < count; ++i) moves[i] = square_at(squares[i]);
    store(key, val, flag, depth, moves.data(), count, when_full);
}

// The slot word of an entry, pooled when it must be. False when the pool
// has no room left under the memory limit (the entry is then given up).
bool TranspositionTable::word_for(uint8_t flag, int32_t depth, const Square *moves, size_t count,
                                  uint32_t &word) {
    if (fits_inline(flag, depth, count) && std::all_of(moves, moves + count, on_board)) {
        std::array<uint8_t, INLINE_MOVES> squares{};
        for (size_t i = 0; i < count; ++i)
            squares[i] = static_cast<uint8_t>(square_index(moves[i].col, moves[i].row));
        word = inline_word(flag, depth, squares.data(), count);
        return true;
    }
    if (!pool_fits(count)) { // held to the limit: an older entry of the key stays
        ++dropped_;
        return false;
    }
    word = pool_word(flag, depth, std::vector<Square>(moves, moves + count));
    return true;
}

void TranspositionTable::store(uint64_t key, double val, uint8_t flag, int32_t depth,
                               const Square *moves, size_t count, WhenFull when_full) {
    uint32_t word;
    if (!word_for(flag, depth, moves, count, word)) return;
    try {
        put_hashed(hash(key), val, word, when_full);
    } catch (...) {
        release(word);
        throw;
    }
}

void TranspositionTable::store(uint64_t key, const TTEntry &entry, WhenFull when_full) {
    store(key, entry.val, entry.flag, entry.depth, entry.moves.data(), entry.moves.size(),
          when_full);
}

// Insert or overwrite with a finished slot word.
void TranspositionTable::put_hashed(uint64_t hashed, double val, uint32_t word,
                                    WhenFull when_full) {
    if (journal_) {
        journal_->make_room();
        journal_->stored.push_back(hashed);
    }
    Location at;
    if (find(hashed, at)) {
        if (at.slot < 0) {
            if (journal_) journal_->note_side(at.index, side_[at.index]);
            release(side_[at.index].word);
            side_[at.index].val = val;
            side_[at.index].word = word;
            return;
        }
        Bucket &b = *bucket(at.index);
        if (BucketLog *log = bucket_log()) log->save(b);
        release(b.words[at.slot]);
        b.vals[at.slot] = val;
        b.words[at.slot] = word;
        return;
    }
    if (growing_) {
        if (count_ >= max_entries_) // full before its steps are done: it ends first
            finish_growth();
        else
            growth_step();
    }
    if (!growing_ && (count_ >= max_entries_ || side_count_ * SIDE_SHARE > count_ + SIDE_ALLOWANCE))
        grow_for(count_ + 1, true);
    if (place(hashed, val, word)) {
        ++count_;
    } else if (!side_fits()) {
        replace_least_valuable(hashed, val, word, when_full);
    } else {
        if (!growing_ || side_crowded(1)) side_reserve(side_count_ + 1);
        const size_t index = side_insert(hashed, val, word);
        if (journal_) journal_->note_side(index, SideEntry{});
        Bucket &h = *bucket(home(hashed));
        if (BucketLog *log = bucket_log()) log->save(h);
        h.overflow |= IN_SIDE_TABLE;
        ++count_;
    }
}

// A table held to its limit fills every slot of its pages, and each new key
// then searched its page for room in vain (three fifths of the time of
// loading a file four times the limit): a page seen full is passed over.
bool TranspositionTable::place(uint64_t hashed, double val, uint32_t word) {
    const size_t page = home(hashed) / PAGE_BUCKETS;
    if (page_full(page)) return false;
    if (place_in_page(bucket(page * PAGE_BUCKETS), hashed, val, word, bucket_log())) return true;
    if (!growing_) note_if_full(page); // pages change under a growth: nothing is noted
    return false;
}

// A store that stays within the key's page and touches nothing else of
// the table, for threads that store into different pages at once: a key
// found is overwritten (its old word handed back, for the caller to
// release), a new key placed. It leaves to store() what would reach
// further: a home whose keys went to the side table, a full page, no room.
// The table must have room for the new keys (no growth is asked for), and
// no growth may be under way (every key is then left to store()).
TranspositionTable::InPage TranspositionTable::store_in_page(uint64_t hashed, double val,
                                                             uint32_t word, uint32_t &old_word) {
    if (growing_) return InPage::left;
    const size_t first = home(hashed);
    const Bucket &h = *bucket(first);
    if (h.overflow & IN_SIDE_TABLE) return InPage::left;
    size_t at = first;
    unsigned found = matching_slots(h, hashed);
    if (found == 0 && (h.overflow & overflow_bit(hashed))) {
        at = alternate(hashed, first);
        found = matching_slots(*bucket(at), hashed);
    }
    if (found != 0) {
        Bucket &b = *bucket(at);
        const int slot = std::countr_zero(found);
        old_word = b.words[slot];
        b.vals[slot] = val;
        b.words[slot] = word;
        return InPage::overwrote;
    }
    const size_t page = first / PAGE_BUCKETS;
    if (page_full(page) || !place_in_page(bucket(page * PAGE_BUCKETS), hashed, val, word))
        return InPage::left;
    return InPage::placed;
}

bool TranspositionTable::page_full(size_t page) const {
    return page / 64 < full_pages_.size() && (full_pages_[page / 64] >> (page % 64) & 1);
}

// A table held near its limit has many pages with a slot free that no
// placement reaches, and each failed placement searched the whole page for
// it (64 cache lines) until the page filled. The search starts where the
// last one found a free slot, so it mostly reads one bucket.
void TranspositionTable::note_if_full(size_t page) {
    if (free_bucket_hint_.empty()) free_bucket_hint_.assign(pages_, 0);
    const Bucket *first = bucket(page * PAGE_BUCKETS);
    const size_t start = free_bucket_hint_[page];
    for (size_t i = 0; i < PAGE_BUCKETS; ++i) {
        const size_t at = (start + i) % PAGE_BUCKETS;
        if (free_slot(first[at]) >= 0) {
            free_bucket_hint_[page] = static_cast<uint8_t>(at);
            return;
        }
    }
    if (full_pages_.empty()) full_pages_.assign((pages_ + 63) / 64, 0);
    full_pages_[page / 64] |= uint64_t{1} << (page % 64);
}

// Held to the limit with both buckets full and no room in the side table
// (its share of the limit taken): the least valuable of the buckets' entries
// gives way, or the new one does (see WhenFull). The side table takes keys
// at the limit too, so that a page filled to its last slot can take its
// entries back in any order (a compacted file loads whole).
void TranspositionTable::replace_least_valuable(uint64_t hashed, double val, uint32_t word,
                                                WhenFull when_full) {
    ++dropped_;
    const size_t first = home(hashed);
    size_t victim = first;
    int victim_slot = 0;
    int64_t victim_worth = INT64_MAX;
    for (const size_t i : {first, alternate(hashed, first)}) {
        for (int s = 0; s < SLOTS; ++s) {
            const int64_t w =
                entry_worth(depth_of(bucket(i)->words[s]), flag_of(bucket(i)->words[s]));
            if (w < victim_worth) {
                victim_worth = w;
                victim = i;
                victim_slot = s;
            }
        }
    }
    const int64_t new_worth = entry_worth(depth_of(word), flag_of(word));
    if (when_full == WhenFull::keep_more_valuable && victim_worth >= new_worth) {
        if (!displace_less_valuable(hashed, val, word, new_worth)) release(word);
        return;
    }
    release(bucket(victim)->words[victim_slot]);
    set_slot(bucket(first & ~(PAGE_BUCKETS - 1)), victim & (PAGE_BUCKETS - 1), victim_slot, hashed,
             val, word, bucket_log());
}

// Every entry of the new key's buckets is worth at least as much as the new
// one: one of them may still move to its own other bucket, in place of the
// least valuable entry there if that is worth less than the new one. Without
// this, a file's deep entries that meet buckets already full of deep ones
// were given up while shallower entries stayed a bucket away (13% of a
// merge's deep entries lost with an eighth of the table still shallow).
// False when no entry is worth less.
bool TranspositionTable::displace_less_valuable(uint64_t hashed, double val, uint32_t word,
                                                int64_t new_worth) {
    const size_t first = home(hashed);
    int64_t least = new_worth;
    size_t from = 0, to = 0;
    int from_slot = -1, to_slot = -1;
    for (const size_t i : {first, alternate(hashed, first)}) // the six buckets, all at once
        for (int s = 0; s < SLOTS; ++s)
            __builtin_prefetch(bucket(alternate(bucket(i)->keys[s], i)));
    for (const size_t i : {first, alternate(hashed, first)}) {
        for (int s = 0; s < SLOTS; ++s) {
            const size_t j = alternate(bucket(i)->keys[s], i);
            for (int t = 0; t < SLOTS; ++t) {
                const uint32_t w = bucket(j)->words[t];
                const int64_t worth = entry_worth(depth_of(w), flag_of(w));
                if (worth < least) {
                    least = worth;
                    from = i, from_slot = s, to = j, to_slot = t;
                }
            }
        }
    }
    if (from_slot < 0) return false;
    Bucket *page = bucket(first & ~(PAGE_BUCKETS - 1));
    const Bucket &moving = *bucket(from);
    release(bucket(to)->words[to_slot]);
    set_slot(page, to & (PAGE_BUCKETS - 1), to_slot, moving.keys[from_slot], moving.vals[from_slot],
             moving.words[from_slot], bucket_log());
    set_slot(page, from & (PAGE_BUCKETS - 1), from_slot, hashed, val, word, bucket_log());
    return true;
}

// ---------------------------------------------------------------- limit ---

// The most pages a memory limit allows: the array may take all but a 32nd
// of it, which is left to the side table and the pool.
size_t TranspositionTable::pages_within(size_t limit) {
    return std::max((limit - limit / 32) / PAGE_BYTES, MIN_PAGES);
}

size_t TranspositionTable::largest_pages() const {
    return limit_ == 0 ? SIZE_MAX / PAGE_BYTES : std::max(pages_within(limit_), pages_);
}

void TranspositionTable::set_limit(size_t bytes) {
    if (bytes != 0 && bytes < MIN_LIMIT_BYTES)
        throw std::invalid_argument("a table memory limit must be at least " +
                                    std::to_string(MIN_LIMIT_BYTES) + " bytes");
    if (bytes != 0) finish_growth(); // a growth under a limit is another
    if (bytes != limit_) lose_journal();
    limit_ = bytes;
    if (bytes != 0 && memory_bytes() > bytes) shrink_to_limit();
}

// Moves every entry into a table of the largest size the limit allows; where
// they do not all fit, the more valuable stay.
void TranspositionTable::shrink_to_limit() {
    lose_journal();
    TranspositionTable smaller;
    smaller.salt_ = salt_;
    smaller.limit_ = limit_;
    smaller.map_pages(std::min(pages_within(limit_), std::max(pages_, MIN_PAGES)));
    for_each([&smaller](uint64_t key, double val, uint8_t flag, int32_t depth,
                        const std::vector<Square> &moves) {
        smaller.store(key, val, flag, depth, moves.data(), moves.size(),
                      WhenFull::keep_more_valuable);
    });
    smaller.dropped_ = dropped_ + (count_ - smaller.count_);
    swap_contents(smaller);
}

void TranspositionTable::swap_contents(TranspositionTable &other) noexcept {
    array_.swap(other.array_);
    std::swap(pages_, other.pages_);
    std::swap(max_entries_, other.max_entries_);
    std::swap(salt_, other.salt_);
    std::swap(count_, other.count_);
    std::swap(limit_, other.limit_);
    std::swap(dropped_, other.dropped_);
    side_.swap(other.side_);
    std::swap(side_count_, other.side_count_);
    pool_.swap(other.pool_);
    std::swap(pool_move_bytes_, other.pool_move_bytes_);
    std::swap(pool_free_head_, other.pool_free_head_);
    full_pages_.swap(other.full_pages_);
    free_bucket_hint_.swap(other.free_bucket_hint_);
    std::swap(split_, other.split_);
    std::swap(old_pages_, other.old_pages_);
    std::swap(growing_, other.growing_);
    std::swap(side_next_, other.side_next_);
    std::swap(growth_steps_, other.growth_steps_);
}

// ------------------------------------------------------------- loading ---
//
// A file's records go to random places all over the table: stored one after
// another, nearly every store waits for memory (a 1.15 GB file loaded at
// 93 to 136 MB/s that way, the time almost all in those waits). The loader
// sets them aside instead, in 2^PART_BITS parts by the top bits of the mixed
// key, each part a list of chunks in one arena. Pages ascend with the mixed
// key, so a part's entries all go to one 2^-PART_BITS of the array; each
// part is then sorted by page (a counting sort over the few hundred pages it
// covers) and stored page after page, each page's buckets loaded once.
// Each part keeps its entries in the order they came, so that a key given
// twice ends with its later entry, as one store after another leaves it;
// a key given twice in a row within a part keeps only its later entry at
// once (a file of zeros holds one key only, whatever its length). Measured
// on the 1.15 GB file of benchmarks/load_bench.cpp, alternated with the
// one-by-one stores, other builds on the machine: 266 to 291 MB/s and 3.9 s
// of processor time against 161 to 169 MB/s and 6.6 to 6.8 s. A third of
// what is left is the kernel clearing the table's and the arena's fresh
// memory, a third setting entries aside, a third storing them.
//
// Room is made from what has been set aside, never from what a file claims
// alone: at a flush, for the entries held and set aside, and for at most
// AHEAD_OF_PROOF times as many more of those the file may still hold, so
// that the table grows once or twice for a file whose records are what
// they claim, not at every flush, while a count or a size that
// lies (a sparse file of zeros) makes room for little more than its records
// proved. At most BATCH entries are set aside at a time (about 80 MB of
// arena): batches as large as the table (16 M entries at the end of the
// 1.15 GB file) took 285 MB more at the peak, at the same speed (700 to 765
// MB/s against 745 to 764).
//
// A batch is stored on a thread of its own while the next one is set aside
// in a second arena (70 MB more at the peak): the 1.15 GB file then loaded
// in 1.11 s against 1.34 s (processor time 2.0 s either way, memory the
// process had used before), or 900 to 937 MB/s against 821 to 825 in
// benchmarks/load_bench.cpp. Batches of half the size took 1.26 s.

namespace {
constexpr size_t BATCH = size_t{1} << 22;
constexpr size_t AHEAD_OF_PROOF = 8;
constexpr size_t STORE_AHEAD = 8; // entries whose buckets are on their way
// Slot words no entry has: an entry whose word the pool will give, and one
// the pool had no room for.
constexpr uint32_t TO_POOL = uint32_t{1} << DEPTH_SHIFT;
constexpr uint32_t GIVEN_UP = 0;
// At most so many entries and squares wait for the pool in a batch: a batch
// is stored sooner when they would take more memory than its entries.
constexpr size_t POOLED_BATCH = BATCH / 8;
constexpr size_t POOLED_MOVES_BATCH = BATCH / 2;
static_assert(sizeof(Square) == 8 && offsetof(Square, row) == 4, "a file spells moves so");
} // namespace

TableLoader::TableLoader(TranspositionTable &table) : table_(table) {
    for (Batch &b : batches_) {
        b.parts.resize(size_t{1} << PART_BITS);
        b.chunks.resize(size_t{1} << PART_BITS);
    }
}

// Entries never stored give back their pool records.
TableLoader::~TableLoader() {
    if (storing_thread_.joinable()) storing_thread_.join();
    for (Batch &b : batches_) {
        for (size_t p = 0; p < b.parts.size(); ++p)
            for_each_in_part(b, p, [this](const Staged &e) { table_.release(e.word); });
    }
}

// Calls fn(entry) for each entry of a part, in the order they came.
template <typename Fn> void TableLoader::for_each_in_part(const Batch &b, size_t part, Fn &&fn) {
    const std::vector<uint32_t> &chunks = b.chunks[part];
    for (size_t c = 0; c < chunks.size(); ++c) {
        const Staged *first = b.entries() + size_t{chunks[c]} * CHUNK;
        const Staged *end =
            c + 1 < chunks.size() ? first + CHUNK : b.entries() + b.parts[part].last + 1;
        for (const Staged *e = first; e != end; ++e) fn(*e);
    }
}

// A chunk for a part's next entries, from an arena in huge pages where the
// system allows: the parts' ends are a thousand places in memory, which 4 KB
// pages would keep missing the address translation (a third of the time
// went there). The arena is kept from one batch to the next.
size_t TableLoader::new_chunk(Batch &b) {
    if (b.used_chunks == b.arena_chunks()) {
        const size_t more = std::max<size_t>(b.arena_chunks(), 2 * b.parts.size());
        b.arena.resize((b.arena_chunks() + more) * CHUNK_BYTES);
        b.arena.advise_huge_pages();
    }
    return b.used_chunks++;
}

// Held to a limit the table must not reach: each record (25 bytes or more)
// takes at most about 36 bytes of buckets after a growth, and a pooled one
// at most twice its bytes in the pool.
// Not while a journal runs: the loader writes pages whole, past the journal.
bool TableLoader::suits(const TranspositionTable &table, uint64_t file_bytes) {
    if (table.journal_) return false;
    return table.limit_ == 0 || table.memory_bytes() * 2 + file_bytes * 4 <= table.limit_;
}

// Adding touches nothing of the table but its salt, so that it goes on
// while the batch before is stored.
void TableLoader::add(uint64_t key, double val, uint8_t flag, int32_t depth, const uint8_t *moves,
                      size_t count) {
    ++added_;
    Batch &b = *filling_;
    // Nearly every entry fits its slot word: that word is made straight from
    // the file's bytes (through word_for, a copy of the moves and a call
    // took a fifth of the time of adding).
    uint32_t word = 0;
    bool inline_word_made = fits_inline(flag, depth, count);
    if (inline_word_made) {
        word = flag_code(flag) | static_cast<uint32_t>(depth) << DEPTH_SHIFT |
               static_cast<uint32_t>(count) << COUNT_SHIFT;
        for (size_t k = 0; k < count; ++k) {
            Square move;
            std::memcpy(&move, moves + sizeof(Square) * k, sizeof move);
            if (!on_board(move)) {
                inline_word_made = false;
                break;
            }
            word |= static_cast<uint32_t>(square_index(move.col, move.row))
                    << (MOVES_SHIFT + 6 * k);
        }
    }
    if (!inline_word_made) word = TO_POOL;
    const uint64_t hashed = table_.hash(key);
    const size_t p = hashed >> (64 - PART_BITS);
    Part &part = b.parts[p];
    const bool replaces_last = part.last_hashed == hashed && part.last != NONE;
    const bool opens_chunk = !replaces_last && (part.last == NONE || (part.last + 1) % CHUNK == 0);
    size_t at = replaces_last ? part.last : part.last + 1;
    if (opens_chunk) {
        b.chunks[p].reserve(b.chunks[p].size() + 1);
        at = new_chunk(b) * CHUNK;
    }
    if (replaces_last && part.last_pooled != NONE) forget_pooled(b, part);
    size_t pooled_at = NONE;
    if (word == TO_POOL) {
        const size_t first_move = b.pooled_moves.size();
        b.pooled_moves.resize(first_move + count);
        if (count != 0)
            std::memcpy(b.pooled_moves.data() + first_move, moves, count * sizeof(Square));
        b.pooled.push_back(
            {at, static_cast<uint32_t>(first_move), depth, flag, static_cast<uint8_t>(count)});
        pooled_at = b.pooled.size() - 1;
    }
    // Nothing below fails.
    if (opens_chunk) b.chunks[p].push_back(static_cast<uint32_t>(at / CHUNK));
    part.last = at;
    part.last_pooled = pooled_at;
    b.entries()[at] = {hashed, val, word};
    if (!replaces_last) { // otherwise the later entry is all that counts
                          // The next line of the part's run, asked for now: a thousand runs are
                          // more than the processor follows, and each new line was a wait for
                          // memory (a third of the time of adding; the load 1.02x to 1.18x).
        __builtin_prefetch(reinterpret_cast<const char *>(b.entries() + part.last) + 64, 1);
        part.last_hashed = hashed;
        ++b.staged;
    }
    if (b.staged >= BATCH || b.pooled.size() >= POOLED_BATCH ||
        b.pooled_moves.size() >= POOLED_MOVES_BATCH)
        hand_over();
}

// What a part's last entry, now replaced, had set aside for the pool:
// dropped when it was set aside last (as in a run of one key, which a file
// of zeros is), marked unused otherwise.
void TableLoader::forget_pooled(Batch &b, Part &part) noexcept {
    if (part.last_pooled + 1 == b.pooled.size()) {
        b.pooled_moves.resize(b.pooled.back().first_move);
        b.pooled.pop_back();
    } else {
        b.pooled[part.last_pooled].at = NONE;
    }
    b.entries()[part.last].word = GIVEN_UP;
    part.last_pooled = NONE;
}

size_t TableLoader::part_size(const Batch &b, size_t part) {
    if (b.parts[part].last == NONE) return 0;
    return (b.chunks[part].size() - 1) * CHUNK + b.parts[part].last % CHUNK + 1;
}

void TableLoader::forget_part(Batch &b, size_t part) {
    b.staged -= part_size(b, part);
    b.parts[part] = Part{};
    b.chunks[part].clear();
}

// A part's entries sorted by page (stably, a counting sort over the few
// hundred pages the part covers) into `out`, so that the stores walk its
// pages in order, each page's buckets loaded once. `starts` has room for
// the part's pages and two more. Entries the pool had no room for are left
// out; returns how many are sorted.
size_t TableLoader::sort_part(const Batch &b, size_t part, size_t pages, Staged *out,
                              uint32_t *starts) const {
    const size_t first_page = page_of(uint64_t{part} << (64 - PART_BITS), pages);
    const size_t last_page = page_of(((uint64_t{part} + 1) << (64 - PART_BITS)) - 1, pages);
    std::fill(starts, starts + (last_page - first_page + 2), 0);
    size_t sorted = 0;
    for_each_in_part(b, part, [&](const Staged &e) {
        if (e.word == GIVEN_UP) return;
        ++starts[page_of(e.hashed, pages) - first_page + 1];
        ++sorted;
    });
    for (size_t i = 1; i < last_page - first_page + 2; ++i) starts[i] += starts[i - 1];
    for_each_in_part(b, part, [&](const Staged &e) {
        if (e.word != GIVEN_UP) out[starts[page_of(e.hashed, pages) - first_page]++] = e;
    });
    return sorted;
}

// Stores entries one after another; those not stored when a store fails
// give back their pool records.
void TableLoader::store_in_order(const Staged *first, const Staged *end) {
    const Staged *e = first;
    try {
        for (; e != end; ++e) {
            if (end - e > static_cast<ptrdiff_t>(STORE_AHEAD))
                table_.prefetch_hashed(e[STORE_AHEAD].hashed);
            table_.put_hashed(e->hashed, e->val, e->word, WhenFull::keep_more_valuable);
        }
    } catch (...) {
        for (; e != end; ++e) table_.release(e->word);
        throw;
    }
}

void TableLoader::store_part(Batch &b, size_t part, size_t pages) {
    if (part_size(b, part) == 0) return;
    sorted_.resize(part_size(b, part));
    starts_.resize(most_pages_of_part(pages) + 2);
    const size_t count = sort_part(b, part, pages, sorted_.data(), starts_.data());
    forget_part(b, part);
    store_in_order(sorted_.data(), sorted_.data() + count);
}

// The slot words of the entries that need the pool, in the order they came.
// Only while no batch is being stored.
void TableLoader::make_pooled_words(Batch &b) {
    for (const ToPool &e : b.pooled) {
        if (e.at == NONE) continue;
        uint32_t word;
        if (!table_.word_for(e.flag, e.depth, b.pooled_moves.data() + e.first_move, e.count, word))
            word = GIVEN_UP;
        b.entries()[e.at].word = word;
    }
    b.pooled.clear();
    b.pooled_moves.clear();
}

// Stores a batch in a table made room for `room` entries.
void TableLoader::store_batch(Batch &b, size_t room) {
    table_.reserve(room);
    const size_t pages = table_.pages_;
    if (!store_in_parallel(b, pages))
        for (size_t p = 0; p < b.parts.size(); ++p) store_part(b, p, pages);
    b.used_chunks = 0;
}

// Waits until the batch being stored is in the table, and passes on what
// went wrong storing it.
void TableLoader::wait_for_storing() {
    if (storing_thread_.joinable()) storing_thread_.join();
    if (storing_failed_) std::rethrow_exception(std::exchange(storing_failed_, nullptr));
}

// The room to make for a batch: for the entries held and set aside, and
// for at most AHEAD_OF_PROOF times as many more of those still expected.
size_t TableLoader::room_for(const Batch &b) const {
    const size_t proven = table_.size() + b.staged;
    const size_t coming = expected_ > added_ ? expected_ - added_ : 0;
    return proven + std::min(coming, proven * AHEAD_OF_PROOF);
}

// Starts storing the entries set aside, on a thread of its own when one can
// be had, so that the next batch is set aside meanwhile: otherwise one of
// the two processors would wait while the other reads, and the reading was
// half of the time.
void TableLoader::hand_over() {
    wait_for_storing();
    Batch &b = *filling_;
    if (b.staged == 0) return;
    make_pooled_words(b);
    const size_t room = room_for(b);
    std::swap(filling_, storing_);
    try {
        storing_thread_ = std::thread([this, room] {
            try {
                store_batch(*storing_, room);
            } catch (...) {
                storing_failed_ = std::current_exception();
            }
        });
    } catch (const std::system_error &) {
        store_batch(*storing_, room);
    }
}

// The last batch is stored here: nothing is left to read meanwhile.
void TableLoader::flush() {
    wait_for_storing();
    Batch &b = *filling_;
    if (b.staged == 0) return;
    make_pooled_words(b);
    store_batch(b, room_for(b));
}

// ------------------------------------------------- loading on two threads ---
//
// The parts cover disjoint runs of pages but for the page where one part
// ends and the next begins, so two threads can sort and store two halves
// of the parts at once, the kernel's clearing of the table's fresh pages
// shared between them too. Each keeps to its pages: store_in_page leaves
// alone what would reach beyond (the side table, a full page, the pool),
// and the second thread leaves the page it shares with the first. What a
// thread leaves, it defers, and once it defers an entry of a page, it
// defers the rest of that page's entries in the part too, so that a key
// given twice still ends with its later entry (0.8% of the entries of the
// fullest flush of benchmarks/load_bench.cpp were deferred). After both
// threads are done, each half's deferred entries are stored one after
// another, then whatever its thread did not reach: a thread allocates
// nothing, and stops when its room for deferred entries runs out.

namespace {
constexpr size_t PARALLEL_MIN = size_t{1} << 16; // entries set aside, for a second thread
constexpr size_t LEAVE_SHARE = 64;               // a thread defers at most 1/64 of the entries
constexpr size_t MIN_ROOM = 1024; // room for deferred entries and released words, at least
} // namespace

struct TableLoader::Shard {
    size_t first_part = 0, end_part = 0;
    size_t shared_page = NONE; // the page this half leaves to the other
    size_t next_part = 0;      // where the thread stopped: a part
    bool stopped = false;      // within that part, whose entries are sorted:
    size_t next_entry = 0;     // the first entry not stored
    size_t stopped_count = 0;  // and how many it has
    size_t placed = 0;         // new keys placed
    std::vector<Staged> sorted;
    std::vector<uint32_t> starts;
    std::vector<Staged> deferred;   // at most its capacity
    std::vector<uint32_t> released; // pooled words overwritten, at most its capacity
};

// The most pages a part covers.
size_t TableLoader::most_pages_of_part(size_t pages) const {
    return pages / (size_t{1} << PART_BITS) + 2;
}

void TableLoader::store_shard(const Batch &b, Shard &s, size_t pages) noexcept {
    for (size_t p = s.first_part; p < s.end_part; ++p) {
        s.next_part = p;
        s.next_entry = 0;
        if (part_size(b, p) == 0) continue;
        const size_t count = sort_part(b, p, pages, s.sorted.data(), s.starts.data());
        size_t deferred_page = NONE; // a page whose entries are all deferred from one on
        for (size_t i = 0; i < count; ++i) {
            if (s.deferred.size() == s.deferred.capacity() ||
                s.released.size() == s.released.capacity()) {
                s.stopped = true;
                s.next_entry = i;
                s.stopped_count = count;
                return;
            }
            if (i + STORE_AHEAD < count) table_.prefetch_hashed(s.sorted[i + STORE_AHEAD].hashed);
            const Staged &e = s.sorted[i];
            const size_t page = page_of(e.hashed, pages);
            if (page == s.shared_page || page == deferred_page) {
                s.deferred.push_back(e);
                continue;
            }
            uint32_t old_word = 0;
            switch (table_.store_in_page(e.hashed, e.val, e.word, old_word)) {
            case TranspositionTable::InPage::placed: ++s.placed; break;
            case TranspositionTable::InPage::overwrote:
                if (old_word & POOLED) s.released.push_back(old_word);
                break;
            case TranspositionTable::InPage::left:
                deferred_page = page;
                s.deferred.push_back(e);
                break;
            }
        }
    }
    s.next_part = s.end_part;
}

bool TableLoader::store_in_parallel(Batch &b, size_t pages) {
    if (b.staged < PARALLEL_MIN || std::thread::hardware_concurrency() < 2) return false;
    // No growth may come while the threads store, nor would one in the
    // stores one after another that they stand for.
    if (table_.count_ + b.staged > table_.max_entries_ ||
        table_.side_count_ * SIDE_SHARE > table_.count_ + SIDE_ALLOWANCE)
        return false;
    size_t split = 0;
    for (size_t held = 0; split < b.parts.size() && held * 2 < b.staged; ++split)
        held += part_size(b, split);
    if (split == 0 || split == b.parts.size()) return false;

    std::array<Shard, 2> shards;
    shards[0].end_part = split;
    shards[1].first_part = split;
    shards[1].end_part = b.parts.size();
    shards[1].shared_page = page_of(uint64_t{split} << (64 - PART_BITS), pages);
    for (Shard &s : shards) {
        size_t largest = 0;
        for (size_t p = s.first_part; p < s.end_part; ++p)
            largest = std::max(largest, part_size(b, p));
        s.sorted.resize(largest);
        s.starts.resize(most_pages_of_part(pages) + 2);
        s.deferred.reserve(std::max(MIN_ROOM, b.staged / LEAVE_SHARE));
        s.released.reserve(std::max(MIN_ROOM, b.staged / LEAVE_SHARE));
    }
    {
        std::thread helper;
        try {
            helper = std::thread([&] { store_shard(b, shards[1], pages); });
        } catch (const std::system_error &) {
            return false;
        }
        store_shard(b, shards[0], pages);
        helper.join();
    }
    for (Shard &s : shards) {
        for (const uint32_t word : s.released) table_.release(word);
        table_.count_ += s.placed;
        for (size_t p = s.first_part; p < s.next_part + (s.stopped ? 1 : 0); ++p) forget_part(b, p);
    }
    for (size_t i = 0; i < shards.size(); ++i) {
        try {
            finish_shard(b, shards[i], pages);
        } catch (...) {
            for (size_t j = i + 1; j < shards.size(); ++j) release_deferred(shards[j]);
            throw;
        }
    }
    return true;
}

// The entries a thread deferred or did not reach, one store after another.
void TableLoader::finish_shard(Batch &b, Shard &s, size_t pages) {
    try {
        store_in_order(s.deferred.data(), s.deferred.data() + s.deferred.size());
    } catch (...) {
        s.deferred.clear();
        release_deferred(s);
        throw;
    }
    s.deferred.clear();
    if (s.stopped) {
        s.stopped = false;
        store_in_order(s.sorted.data() + s.next_entry, s.sorted.data() + s.stopped_count);
        ++s.next_part;
    }
    for (size_t p = s.next_part; p < s.end_part; ++p) store_part(b, p, pages);
}

// Gives back the pool records of the entries a thread left, when they will
// not be stored.
void TableLoader::release_deferred(Shard &s) noexcept {
    for (const Staged &e : s.deferred) table_.release(e.word);
    s.deferred.clear();
    if (s.stopped) {
        for (size_t i = s.next_entry; i < s.stopped_count; ++i) table_.release(s.sorted[i].word);
        s.stopped = false;
    }
}

// -------------------------------------------------------------- journal ---
//
// The journal (begin_journal .. end_journal) lets one table serve task after
// task from the same loaded contents, at the cost of each task's own stores
// instead of a load of the whole file per task. Before a bucket changes for
// the first time, its 64 bytes go to the journal and its bit 31 is set (so
// later changes cost nothing more); side table places are noted with what
// they held (or, when the side table is rebuilt larger, the whole old one is
// kept), pool records below the pool's first length with theirs, and the
// counts once. Undoing writes all that back, last change first, and cuts the
// pool back to its length and capacity: the table is then the same memory,
// byte for byte, as before, so later placements and replacements under a
// memory limit go as they would have. A growth rebuilds every page, which
// no note can undo: the journal is then lost and its owner loads again.
// Every note has its room reserved before the store changes anything, so a
// store fails (out of memory) with the table as it was or not at all.

void TranspositionTable::begin_journal() {
    if (journal_) throw std::logic_error("a journal is running already");
    finish_growth(); // a journal notes changes to one layout
    auto j = std::make_unique<Journal>();
    j->count = count_;
    j->side_count = side_count_;
    j->pool_length = pool_.size();
    j->pool_capacity = pool_.capacity();
    j->pool_move_bytes = pool_move_bytes_;
    j->dropped = dropped_;
    j->pool_free_head = pool_free_head_;
    j->full_pages = full_pages_;
    j->make_room();
    journal_ = std::move(j);
}

BucketLog *TranspositionTable::bucket_log() {
    return journal_ && !journal_->lost ? &journal_->buckets : nullptr;
}

// The table changes beyond what the notes can undo: they are dropped (the
// buckets' saved bits cleared while the array is still where they are).
void TranspositionTable::lose_journal() noexcept {
    if (!journal_ || journal_->lost) return;
    for (Bucket *b : journal_->buckets.at) b->overflow &= ~BucketLog::SAVED;
    journal_->buckets = {};
    journal_->side_was = {};
    journal_->side_before.reset();
    journal_->pool_was = {};
    journal_->lost = true;
}

void TranspositionTable::undo(Journal &j) {
    j.buckets.undo();
    // Pages the task filled have room again; those full before are full
    // again. Forgetting them all made every store of the next task into a
    // full page search the page for room (a table held to its limit: a
    // tenth of a task's time).
    full_pages_.swap(j.full_pages);
    // A side table rebuilt larger: the one before, as the notes up to then
    // undo it (none are made after).
    if (j.side_before) side_ = std::move(*j.side_before);
    for (auto it = j.side_was.rbegin(); it != j.side_was.rend(); ++it)
        side_[it->first] = it->second;
    side_count_ = j.side_count;
    pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(j.pool_length), pool_.end());
    for (auto it = j.pool_was.rbegin(); it != j.pool_was.rend(); ++it)
        pool_[it->first] = std::move(it->second);
    if (pool_.capacity() != j.pool_capacity) { // it grew: the memory is counted
        std::vector<Pooled> exact;
        exact.reserve(j.pool_capacity);
        std::move(pool_.begin(), pool_.end(), std::back_inserter(exact));
        pool_.swap(exact);
    }
    pool_move_bytes_ = j.pool_move_bytes;
    pool_free_head_ = j.pool_free_head;
    count_ = j.count;
    dropped_ = j.dropped;
}

bool TranspositionTable::find_entry(uint64_t hashed, TTEntry &out) const {
    Location at;
    if (!find(hashed, at)) return false;
    EntryView e;
    if (at.slot >= 0) {
        const Bucket &b = *bucket(at.index);
        view(b.keys[at.slot], b.vals[at.slot], b.words[at.slot], e);
    } else {
        view(hashed, side_[at.index].val, side_[at.index].word, e);
    }
    out.val = e.val;
    out.flag = e.flag;
    out.depth = e.depth;
    out.moves.assign(e.moves(), e.moves() + e.move_count);
    return true;
}

namespace {
bool same_entry(const TTEntry &a, const TTEntry &b) {
    return std::bit_cast<uint64_t>(a.val) == std::bit_cast<uint64_t>(b.val) && a.flag == b.flag &&
           a.depth == b.depth && a.moves == b.moves;
}
} // namespace

bool TranspositionTable::end_journal(std::vector<std::pair<uint64_t, TTEntry>> *stored) {
    if (!journal_) throw std::logic_error("no journal is running");
    std::vector<std::pair<uint64_t, TTEntry>> now;
    if (stored) { // read before anything is undone
        std::vector<uint64_t> &keys = journal_->stored;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        now.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i + BucketLog::AHEAD < keys.size())
                __builtin_prefetch(bucket(home(keys[i + BucketLog::AHEAD])));
            TTEntry entry;
            if (find_entry(keys[i], entry)) now.emplace_back(keys[i], std::move(entry));
        }
    }
    const std::unique_ptr<Journal> j = std::move(journal_);
    const bool restored = !j->lost;
    if (restored) undo(*j);
    if (!stored) return restored;
    stored->clear();
    for (size_t i = 0; i < now.size(); ++i) {
        if (i + BucketLog::AHEAD < now.size())
            __builtin_prefetch(bucket(home(now[i + BucketLog::AHEAD].first)));
        auto &[hashed, entry] = now[i];
        TTEntry before;
        if (restored && find_entry(hashed, before) && same_entry(before, entry)) continue;
        stored->emplace_back(original_key(hashed), std::move(entry));
    }
    return restored;
}

} // namespace quadrel
