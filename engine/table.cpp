// The transposition table: lookups, the pool of entries that no slot word
// holds, the side table, stores and the memory limit. The layout is in
// table_layout.h; growing, the image, the bulk loader and the journal are
// the table_*.cpp files beside this one.
#include "engine.h"
#include "table_journal.h"
#include "table_layout.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>

namespace quadrel {

using namespace detail;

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

size_t TranspositionTable::most_entries() { return entries_for(ADDRESSABLE_BYTES / PAGE_BYTES); }

void TranspositionTable::set_limit(size_t bytes) {
    if (bytes != 0 && bytes < MIN_LIMIT_BYTES)
        throw std::invalid_argument("a table memory limit must be at least " +
                                    std::to_string(MIN_LIMIT_BYTES) + " bytes");
    if (bytes > ADDRESSABLE_BYTES)
        throw std::invalid_argument("a table memory limit must be at most " +
                                    std::to_string(ADDRESSABLE_BYTES) +
                                    " bytes (128 TiB, all that a process can address)");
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

} // namespace quadrel
