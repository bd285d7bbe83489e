// The transposition table's journal: what the table changed since
// begin_journal(), and what it held before. For the table's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "table_layout.h"

namespace quadrel {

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

// The buckets' log of a journal that can still put the table back, or null.
inline detail::BucketLog *TranspositionTable::bucket_log() {
    return journal_ && !journal_->lost ? &journal_->buckets : nullptr;
}

} // namespace quadrel
