// Growing the transposition table in place: all at once, or spread over
// the stores after the one that makes it grow.
//
// Growth happens in place: the array is remapped larger (new pages come as
// zero pages), then read page by page from the end, each entry placed again
// in its new page, built aside and written over memory already read: new
// pages are never below old ones.
//
// A growth that a store starts, with no memory limit and no journal, is
// spread over the stores of new keys that follow it instead (all at once, it
// took 0.1 s at 10 M entries, which a search held to a deadline could not
// cut short): each of them moves one old page, the highest not yet moved.
// Meanwhile the array holds both layouts: the old pages below split_ as they
// were, and from split_ up the new layout, which the keys of the old pages
// at and above split_ have moved to. A key whose
// old page is below split_ is looked up and placed there, any other in its
// new page; pages ascend with the mixed key in both layouts, so the new page
// of a key moved is at or above split_ too. Moving old page p takes its
// buckets out and clears it for new page p, which takes keys of old pages up
// to p only; each entry then goes into its new page as a new key would (or
// to the side table). A home of old page p whose keys went to the side table
// sets bit 17 in the same bucket of each new page its keys may go to, which
// leads every such key to the side table while the growth runs (and costs
// others a look). Once every page is moved, the side table's entries are
// placed again, a run of places a step: each that finds room is taken out of
// the side table, each that does not sets bit 16 of its home, so that bit 17
// can be ignored when the growth is over. (Marking with bit 16 instead, the
// marks of every growth were carried on by the next, and ever more lookups
// went to the side table.)
// Whatever needs one layout (a journal, a limit, an image, a load, room made
// ahead) completes the growth first; a growth under a limit or a journal
// rebuilds every page at once.

#include "engine.h"
#include "table_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quadrel {

using namespace detail;

namespace {

// A growth spread over stores: one old page moved (or one run of SIDE_RUN
// side table places placed again) with every new key. A growth by 3/2
// leaves room for 86 new keys an old page before the next one, so the
// growth is over long before that. Meanwhile the old pages not yet moved
// take new keys too, fuller than any page after a growth, and many of
// those keys go to the side table: the sooner the growth is over, the
// better. The depth-10 search of benchmarks/search_bench.cpp (growths up
// to 4.7 M entries) took 1.62 to 1.71 s with a step a new key, 1.66 to
// 1.70 with one every 2, 1.74 to 1.82 every 8 and 1.87 to 1.93 every 32,
// against 1.66 with every growth at once; with 8, the side table of a
// growth at 10 M entries also grew past its room, twice the memory. A step
// takes about 3 us.
constexpr size_t SIDE_RUN = 256;

} // namespace

// Near its limit the table goes to it in one growth: a last step of a few
// pages would rebuild every page for little room (a search on a budget
// cannot cut a growth short, and that one took a tenth of a second at 256 MB).
// A growth a store asks for is spread over the stores after it where it can
// be (see start_growth).
void TranspositionTable::grow_for(size_t entries, bool by_store) {
    const auto step = [](size_t pages) { return pages / GROWTH_DEN * GROWTH_NUM + GROWTH_NUM; };
    const size_t largest = largest_pages();
    size_t pages = step(pages_);
    while (entries_for(pages) < entries) pages = step(pages);
    if (step(pages) > largest && largest <= 2 * pages_) pages = largest;
    pages = std::min(pages, largest);
    if (pages <= pages_) return;
    if (by_store && limit_ == 0 && !journal_ && count_ > 0 && pages <= 2 * pages_)
        start_growth(pages);
    else
        grow_to(pages);
}

// The room is made in one go, as huge pages where the system allows: a
// load stores all over the array, and with 4 KB pages nearly every store
// would also miss the address translation. The pages are left to fault in
// as the stores reach them, so that a load's two threads share the clearing
// of fresh memory (faulting them all in here first, on one thread, made the
// 1.15 GB file of benchmarks/load_bench.cpp load at 480 to 660 MB/s against
// 630 to 690; the load one store after another took the same time either
// way).
void TranspositionTable::reserve(size_t entries) {
    // Beyond this, the sizes a growth steps through would wrap around.
    if (entries > most_entries())
        throw std::length_error("no table holds " + std::to_string(entries) +
                                " entries: they need more than the 128 TiB that a process can "
                                "address");
    finish_growth(); // a load stores page after page of one layout
    if (entries <= max_entries_) return;
    grow_for(entries);
    array_.advise_huge_pages();
}

// The pass of a growth by at most twice: the old pages are read from the
// top down, once each. Old page p holds the keys that now belong to new
// pages first(p) .. last(p), at most three of them, all at or above p; each
// new page is built aside in a buffer and written once no lower old page can
// add to it, by which time the old pages it covers have been read. A new
// page below the old end that takes no entry is cleared.
void TranspositionTable::rebuild_pages(size_t old_pages, std::vector<SideEntry> &aside) {
    constexpr size_t OPEN = 4; // buffers, by new page modulo OPEN
    std::array<std::array<Bucket, PAGE_BUCKETS>, OPEN> building;
    std::array<size_t, OPEN> building_page;
    building_page.fill(SIZE_MAX);
    size_t written_from = pages_; // new pages at and above this one are final

    const auto last_new_page = [&](size_t p) { // of the highest key old page p can hold
        const uint128 highest =
            ((static_cast<uint128>(p + 1) << 64) + old_pages - 1) / old_pages - 1;
        return page_of(static_cast<uint64_t>(highest), pages_);
    };
    // Writes the built pages from `lowest` up, and clears the empty ones
    // between them that held old pages.
    const auto write_from = [&](size_t lowest) {
        while (written_from > lowest) {
            const size_t q = --written_from;
            std::array<Bucket, PAGE_BUCKETS> &built = building[q % OPEN];
            Bucket *target = bucket(q * PAGE_BUCKETS);
            if (building_page[q % OPEN] == q) {
                std::memcpy(static_cast<void *>(target), built.data(), PAGE_BYTES);
                building_page[q % OPEN] = SIZE_MAX;
            } else if (q < old_pages) {
                std::memset(static_cast<void *>(target), 0, PAGE_BYTES);
            }
        }
    };

    for (size_t p = old_pages; p-- > 0;) {
        write_from(last_new_page(p) + 1);
        const Bucket *old_page = bucket(p * PAGE_BUCKETS);
        for (size_t i = 0; i < PAGE_BUCKETS; ++i) {
            const Bucket &b = old_page[i];
            for (int s = 0; s < SLOTS; ++s) {
                if (!occupied(b.words[s])) continue;
                const size_t q = page_of(b.keys[s], pages_);
                Bucket *built = building[q % OPEN].data();
                if (building_page[q % OPEN] != q) {
                    std::memset(static_cast<void *>(built), 0, PAGE_BYTES);
                    building_page[q % OPEN] = q;
                }
                // A key at home in the old page is usually at home in the new
                // one too (its buckets have the same places in every page).
                const int free = i == home_in_page(b.keys[s]) ? free_slot(built[i]) : -1;
                if (free >= 0)
                    set_slot(built, i, free, b.keys[s], b.vals[s], b.words[s]);
                else if (!place_in_page(built, b.keys[s], b.vals[s], b.words[s]))
                    aside.push_back({b.keys[s], b.vals[s], b.words[s]});
            }
        }
    }
    write_from(0);
}

// The pass of a larger growth (a reserve ahead of a load): every entry is
// taken out, the array cleared and the entries placed again.
void TranspositionTable::rebuild_spread(size_t old_pages, std::vector<SideEntry> &entries,
                                        std::vector<SideEntry> &aside) {
    for (const Bucket &b : std::span(bucket(0), old_pages * PAGE_BUCKETS))
        for (int s = 0; s < SLOTS; ++s)
            if (occupied(b.words[s])) entries.push_back({b.keys[s], b.vals[s], b.words[s]});
    std::memset(static_cast<void *>(bucket(0)), 0, old_pages * PAGE_BYTES);
    for (const SideEntry &e : entries)
        if (!place(e.hashed, e.val, e.word)) aside.push_back(e);
}

void TranspositionTable::grow_to(size_t pages) {
    finish_growth(); // the rebuild reads one layout
    lose_journal();  // every page is rebuilt
    // Allocations first, so that a failure leaves the table as it was.
    const bool spread = pages > 2 * pages_;
    std::vector<SideEntry> taken_out;
    if (spread) taken_out.reserve(count_ - side_count_);
    std::vector<SideEntry> placed_aside;
    placed_aside.reserve(side_count_ + count_ / 64 + 64);
    array_.resize(pages * PAGE_BYTES);
    const size_t old_pages = pages_;
    pages_ = pages;
    max_entries_ = entries_for(pages);
    full_pages_.clear(); // the rebuild only fills pages: bits it sets hold
    free_bucket_hint_.clear();

    if (count_ > 0) {
        if (spread)
            rebuild_spread(old_pages, taken_out, placed_aside);
        else
            rebuild_pages(old_pages, placed_aside);
    }
    // The side table's entries may fit the larger array now.
    for (const SideEntry &e : side_)
        if (e.word != 0 && !place(e.hashed, e.val, e.word)) placed_aside.push_back(e);
    std::fill(side_.begin(), side_.end(), SideEntry{});
    side_count_ = 0;
    side_reserve(placed_aside.size());
    for (const SideEntry &e : placed_aside) {
        side_insert(e.hashed, e.val, e.word);
        bucket(home(e.hashed))->overflow |= IN_SIDE_TABLE;
    }
}

// The growth of a store, to at most twice the pages: the array is remapped
// larger, and the pages are moved by the stores to come (growth_step).
void TranspositionTable::start_growth(size_t pages) {
    array_.resize(pages * PAGE_BYTES);
    old_pages_ = pages_;
    split_ = pages_;
    pages_ = pages;
    max_entries_ = entries_for(pages);
    full_pages_.clear(); // their pages move: none are noted until the growth ends
    free_bucket_hint_.clear();
    growing_ = true;
    side_next_ = 0;
}

// One step of a growth: the next old page moved, or once they all are, the
// next run of side table places placed again. Each step leaves the table
// whole, and one that fails (out of memory) leaves it as it was.
void TranspositionTable::growth_step() {
    ++growth_steps_;
    if (split_ != 0)
        move_page();
    else
        replace_side_run();
}

void TranspositionTable::finish_growth() {
    while (growing_) growth_step();
}

// Moves old page split_ - 1 into the new layout (see the table's comment).
void TranspositionTable::move_page() {
    // Every entry of the page may go to the side table.
    if (side_crowded(PAGE_ENTRIES)) side_reserve(side_count_ + PAGE_ENTRIES);
    const size_t p = split_ - 1;
    std::array<Bucket, PAGE_BUCKETS> taken;
    Bucket *page = bucket(p * PAGE_BUCKETS);
    std::memcpy(static_cast<void *>(taken.data()), page, PAGE_BYTES);
    std::memset(static_cast<void *>(page), 0, PAGE_BYTES);
    split_ = p; // its keys are now found in their new pages

    // The new pages of the lowest and the highest key old page p held.
    const auto lowest = [this](size_t old_page) {
        return static_cast<uint64_t>(((static_cast<uint128>(old_page) << 64) + old_pages_ - 1) /
                                     old_pages_);
    };
    const size_t first = page_of(lowest(p), pages_);
    const size_t last = page_of(lowest(p + 1) - 1, pages_);
    // A fresh page that is read first maps the zero page, and the first
    // write faults again: the step writes first to those it reaches first
    // (without changing what a store may have put there). That halved the
    // faults of a growth; then the new pages are asked for at once. The
    // growth of 7 M entries, its steps one after another, took 184 ms, 133
    // with the writes first and 120 with the pages asked for (all at once
    // as a store made it before: 116 ms).
    const size_t reached = p + 1 == old_pages_ ? pages_ : page_of(lowest(p + 1), pages_);
    for (size_t q = std::max(first, old_pages_); q < reached; ++q)
        __atomic_fetch_or(&bucket(q * PAGE_BUCKETS)->overflow, 0, __ATOMIC_RELAXED);
    for (size_t q = first; q <= last; ++q)
        for (size_t i = 0; i < PAGE_BUCKETS; ++i)
            __builtin_prefetch(bucket(q * PAGE_BUCKETS + i), 1);
    for (size_t i = 0; i < PAGE_BUCKETS; ++i)
        if (taken[i].overflow & IN_SIDE_TABLE)
            for (size_t q = first; q <= last; ++q)
                bucket(q * PAGE_BUCKETS + i)->overflow |= MOVED_SIDE;
    for (size_t i = 0; i < PAGE_BUCKETS; ++i) {
        const Bucket &b = taken[i];
        for (int s = 0; s < SLOTS; ++s) {
            if (!occupied(b.words[s])) continue;
            const uint64_t hashed = b.keys[s];
            Bucket *to = bucket(page_of(hashed, pages_) * PAGE_BUCKETS);
            // A key at home in the old page is usually at home in the new
            // one too (its buckets have the same places in every page).
            const int free = i == home_in_page(hashed) ? free_slot(to[i]) : -1;
            if (free >= 0)
                set_slot(to, i, free, hashed, b.vals[s], b.words[s]);
            else if (!place_in_page(to, hashed, b.vals[s], b.words[s])) {
                side_insert(hashed, b.vals[s], b.words[s]);
                bucket(home(hashed))->overflow |= IN_SIDE_TABLE;
            }
        }
    }
    // The next step's pages, asked for now: the old page below and the
    // lowest of its new pages (the others are this step's).
    if (p > 0) {
        const size_t next_first = page_of(lowest(p - 1), pages_);
        for (size_t i = 0; i < PAGE_BUCKETS; ++i) {
            __builtin_prefetch(bucket((p - 1) * PAGE_BUCKETS + i));
            if (next_first < first) __builtin_prefetch(bucket(next_first * PAGE_BUCKETS + i), 1);
        }
    }
}

// Places the entries of the next SIDE_RUN side table places in their pages
// where there is room, and marks the homes of those left (bit 16); the
// growth ends after the last place. A home's mark stays when its entry
// leaves the side table: it costs a look.
void TranspositionTable::replace_side_run() {
    for (size_t looked = 0; looked < SIDE_RUN && side_next_ < side_.size(); ++looked) {
        const SideEntry e = side_[side_next_];
        if (e.word != 0 && place(e.hashed, e.val, e.word)) {
            side_erase(side_next_); // a later entry may have moved into its place
            continue;
        }
        if (e.word != 0) bucket(home(e.hashed))->overflow |= IN_SIDE_TABLE;
        ++side_next_;
    }
    if (side_next_ >= side_.size()) {
        growing_ = false;
        side_next_ = 0;
    }
}

} // namespace quadrel
