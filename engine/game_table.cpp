// The table of the search under the real rules (see game_search.h).
#include "game_search.h"

#include <algorithm>
#include <bit>

namespace quadrel {

void GameTable::set_bytes(size_t bytes) {
    const size_t count = std::bit_floor(std::max(bytes, MIN_BYTES) / sizeof(GameBucket));
    if (count == count_) return;
    buckets_.clear();
    buckets_.shrink_to_fit();
    count_ = count;
    shift_ = 64 - std::countr_zero(count);
}

void GameTable::ensure() {
    if (buckets_.empty()) buckets_.resize(count_, GameBucket{});
}

void GameTable::clear() {
    if (!buckets_.empty()) std::fill(buckets_.begin(), buckets_.end(), GameBucket{});
}

} // namespace quadrel
