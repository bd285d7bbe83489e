// Loading many entries into the transposition table at once.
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

#include "table_loader.h"

#include "engine.h"
#include "table_layout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quadrel {

using namespace detail;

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

} // namespace quadrel
