// The transposition table's image: the table as it is in memory, written
// for another process of this build to read into a table of its own.
//
// The image, in the machine's byte order:
//   figures   ten uint64: salt, pages, count, limit, dropped, side places,
//             side entries, pool records, pool capacity, pool move bytes;
//             then uint32 pool_free_head and uint32 zero
//   buckets   pages * 4096 bytes, as in memory (no journal bits)
//   side      each place: uint64 mixed key, double val, uint32 word
//   pool      each record: int32 depth (for a free one, the next free one),
//             uint8 flag, uint32 move count, uint32 capacity, then the moves
//             as int32 (col, row) pairs
// What the table only caches (full pages, free bucket hints) is left out:
// it decides nothing that is stored, and the full pages are found again as
// the image is checked.

#include "engine.h"
#include "table_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quadrel {

using namespace detail;

namespace {

struct ImageFigures {
    uint64_t salt, pages, count, limit, dropped, side_places, side_count, pool_records,
        pool_capacity, pool_move_bytes;
    uint32_t pool_free_head, zero;
};
static_assert(sizeof(ImageFigures) == 88);

constexpr size_t SIDE_IMAGE_BYTES = 20;
constexpr size_t POOL_IMAGE_BYTES = 13;
template <typename T> T load(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

void TranspositionTable::write_image(const std::function<void(const void *, size_t)> &write) {
    if (journal_) throw std::logic_error("a table image cannot be taken while a journal runs");
    finish_growth();
    const ImageFigures figures{salt_,
                               pages_,
                               count_,
                               limit_,
                               dropped_,
                               side_.size(),
                               side_count_,
                               pool_.size(),
                               pool_.capacity(),
                               pool_move_bytes_,
                               pool_free_head_,
                               0};
    write(&figures, sizeof figures);
    write(array_.data(), pages_ * PAGE_BYTES);
    for (const SideEntry &e : side_) {
        uint8_t place[SIDE_IMAGE_BYTES];
        std::memcpy(place, &e.hashed, 8);
        std::memcpy(place + 8, &e.val, 8);
        std::memcpy(place + 16, &e.word, 4);
        write(place, sizeof place);
    }
    for (const Pooled &p : pool_) {
        uint8_t record[POOL_IMAGE_BYTES];
        const auto count = static_cast<uint32_t>(p.moves.size());
        const auto capacity = static_cast<uint32_t>(p.moves.capacity());
        std::memcpy(record, &p.depth, 4);
        record[4] = p.flag;
        std::memcpy(record + 5, &count, 4);
        std::memcpy(record + 9, &capacity, 4);
        write(record, sizeof record);
        if (count > 0) write(p.moves.data(), count * sizeof(Square));
    }
}

// Checks an image's parts as they are read, while they are in the cache:
// every place a lookup or a store follows must be sound. Each pooled word
// names a pool record of its own, the free records form one chain apart
// from them, the side table has a free place (its probes end there), and
// the counts are the entries there are. Journal bits are cleared, and the
// full pages noted at once: a table at its limit has many, and the journal
// of each task would forget those found in it.
struct TranspositionTable::ImageCheck {
    std::vector<uint8_t> named; // pool records named by an entry or the free chain
    size_t entries = 0;
    bool sound = true;

    explicit ImageCheck(size_t pool_records) : named(pool_records, 0) {}

    void word(uint32_t w) {
        if (!occupied(w)) return;
        ++entries;
        if (!(w & POOLED)) return;
        const uint32_t index = w >> POOL_SHIFT;
        if (index >= named.size() || named[index])
            sound = false;
        else
            named[index] = 1;
    }

    void pages(TranspositionTable &t, size_t from, size_t to) {
        for (size_t page = from; page < to; ++page) {
            bool room = false;
            Bucket *first = t.bucket(page * PAGE_BUCKETS);
            for (size_t i = 0; i < PAGE_BUCKETS; ++i) {
                Bucket &b = first[i];
                b.overflow &= ~detail::BucketLog::SAVED;
                for (int s = 0; s < SLOTS; ++s) word(b.words[s]);
                room = room || free_slot(b) >= 0;
            }
            if (room) continue;
            if (t.full_pages_.empty()) t.full_pages_.assign((t.pages_ + 63) / 64, 0);
            t.full_pages_[page / 64] |= uint64_t{1} << (page % 64);
        }
    }

    std::string finish(const TranspositionTable &t) {
        size_t side_entries = 0;
        for (const SideEntry &e : t.side_) {
            if (e.word == 0) continue;
            ++side_entries;
            if (!occupied(e.word)) sound = false;
            word(e.word);
        }
        if (!sound) return "the image's entries name pool records wrongly";
        if (side_entries != t.side_count_ || entries != t.count_)
            return "the image's counts differ from its entries";
        uint64_t move_bytes = 0;
        for (const Pooled &p : t.pool_) move_bytes += p.moves.capacity() * sizeof(Square);
        if (move_bytes != t.pool_move_bytes_) return "the image's pool does not describe a table";
        size_t steps = 0;
        for (uint32_t i = t.pool_free_head_; i != UINT32_MAX;
             i = static_cast<uint32_t>(t.pool_[i].depth)) {
            if (i >= named.size() || named[i] || ++steps > named.size())
                return "the image's free pool records do not form a chain";
            named[i] = 1;
        }
        return "";
    }
};

std::string TranspositionTable::read_image(const std::function<bool(void *, size_t)> &read,
                                           uint64_t max_bytes) {
    if (count_ != 0 || journal_) throw std::logic_error("an image is read into an empty table");
    ImageFigures f{};
    if (max_bytes < sizeof f || !read(&f, sizeof f)) return "the image is cut short";
    uint64_t left = max_bytes - sizeof f;
    // Every part must fit what is left of the file before room is made for it.
    const auto takes = [&left](uint64_t items, uint64_t bytes_each) {
        if (bytes_each != 0 && items > left / bytes_each) return false;
        left -= items * bytes_each;
        return true;
    };
    if (f.pages < MIN_PAGES || !takes(f.pages, PAGE_BYTES) ||
        (f.side_places != 0 && !std::has_single_bit(f.side_places)) ||
        f.side_count >= std::max<uint64_t>(f.side_places, 1) ||
        !takes(f.side_places, SIDE_IMAGE_BYTES) || f.pool_records > uint64_t{MAX_POOL_INDEX} + 1 ||
        !takes(f.pool_records, POOL_IMAGE_BYTES) || f.pool_capacity < f.pool_records ||
        f.pool_capacity > 2 * f.pool_records + 64 || (f.limit != 0 && f.limit < MIN_LIMIT_BYTES))
        return "the image's figures do not describe a table";

    TranspositionTable image;
    image.map_pages(f.pages);
    image.array_.advise_huge_pages();
    ImageCheck check(f.pool_records);
    constexpr size_t PAGES_AT_ONCE = 256; // 1 MB: checked while in the cache
    for (size_t page = 0; page < f.pages; page += PAGES_AT_ONCE) {
        const size_t end = std::min<size_t>(f.pages, page + PAGES_AT_ONCE);
        if (!read(image.bucket(page * PAGE_BUCKETS), (end - page) * PAGE_BYTES))
            return "the image is cut short";
        check.pages(image, page, end);
    }
    image.side_.resize(f.side_places);
    for (SideEntry &e : image.side_) {
        uint8_t place[SIDE_IMAGE_BYTES];
        if (!read(place, sizeof place)) return "the image is cut short";
        std::memcpy(&e.hashed, place, 8);
        std::memcpy(&e.val, place + 8, 8);
        std::memcpy(&e.word, place + 16, 4);
    }
    image.pool_.reserve(f.pool_capacity);
    for (uint64_t i = 0; i < f.pool_records; ++i) {
        uint8_t record[POOL_IMAGE_BYTES];
        if (!read(record, sizeof record)) return "the image is cut short";
        Pooled p{load<int32_t>(record), record[4], {}};
        const uint32_t count = load<uint32_t>(record + 5);
        const uint32_t capacity = load<uint32_t>(record + 9);
        if (capacity < count || capacity > 2 * uint64_t{count} + 4 || !takes(count, sizeof(Square)))
            return "the image's pool does not describe a table";
        p.moves.reserve(capacity);
        p.moves.resize(count);
        if (count > 0 && !read(p.moves.data(), count * sizeof(Square)))
            return "the image is cut short";
        image.pool_.push_back(std::move(p));
    }
    image.max_entries_ = entries_for(image.pages_);
    image.salt_ = f.salt;
    image.count_ = f.count;
    image.limit_ = f.limit;
    image.dropped_ = f.dropped;
    image.side_count_ = f.side_count;
    image.pool_move_bytes_ = f.pool_move_bytes;
    image.pool_free_head_ = f.pool_free_head;
    if (std::string problem = check.finish(image); !problem.empty()) return problem;
    swap_contents(image);
    return "";
}

} // namespace quadrel
