// Running tasks one after another on one table, each from the same
// contents: the journal notes what a task changes, and undoing it puts the
// table back.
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

#include "table_journal.h"
#include "engine.h"
#include "table_layout.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quadrel {

using namespace detail;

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
