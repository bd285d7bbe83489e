// The bulk loader of the transposition table, which the data file's reader
// hands a file's records to. For the engine's own files (and the tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "memory.h"
#include "table.h"

namespace quadrel {

// Stores many entries in a table as one store(..., keep_more_valuable)
// after another in the order they are added would, but faster: they are
// set aside by the part of the table they go to, and stored part after part
// so that each part's memory stays in the cache while its entries go in,
// a large batch on two threads, while the next batch is set aside (the
// table must not be used meanwhile). The table is made room for from the
// entries set aside, never ahead of them. Nothing is stored until flush();
// what was not, the destructor gives up.
class TableLoader {
public:
    explicit TableLoader(TranspositionTable &table);
    ~TableLoader();
    TableLoader(const TableLoader &) = delete;
    TableLoader &operator=(const TableLoader &) = delete;

    // Whether a table may take the entries of a file of `file_bytes` this
    // way: with no memory limit, or one they cannot reach (held to the
    // limit, which entries stay depends on their order).
    static bool suits(const TranspositionTable &table, uint64_t file_bytes);

    // At most how many entries will be added in all: room is made for
    // them ahead, as far as those added so far bear it out.
    void expect(size_t entries) { expected_ = entries; }
    // `moves` holds `count` squares as a file spells them: (col, row) pairs
    // of little-endian 32-bit integers.
    void add(uint64_t key, double val, uint8_t flag, int32_t depth, const uint8_t *moves,
             size_t count);
    // Stores every entry set aside.
    void flush();

private:
    // Packed: 20 bytes, not 24, so the arenas take a sixth less memory (the
    // loads ran as fast).
    struct __attribute__((packed)) Staged {
        uint64_t hashed;
        double val;
        uint32_t word;
    };
    static constexpr int PART_BITS = 10; // parts by the top bits of the mixed key
    static constexpr size_t CHUNK = 512; // entries a chunk of a part holds
    static constexpr size_t CHUNK_BYTES = CHUNK * sizeof(Staged);
    static constexpr size_t NONE = SIZE_MAX;
    struct Part {
        size_t last = NONE;        // where its last entry is in the arena
        uint64_t last_hashed = 0;  // and that entry's mixed key
        size_t last_pooled = NONE; // the last entry's place in `pooled`, if it has one
    };
    // An entry whose slot word needs the table's pool: made when the batch
    // is handed over, as nothing may touch the pool while a batch is stored.
    struct ToPool {
        size_t at;           // the entry in the arena, or NONE once a later entry replaced it
        uint32_t first_move; // in `pooled_moves`
        int32_t depth;
        uint8_t flag;
        uint8_t count;
    };
    // Entries set aside: each part a list of chunks in one arena.
    struct Batch {
        std::vector<Part> parts;
        std::vector<std::vector<uint32_t>> chunks; // each part's chunks in order
        AnonymousMemory arena;
        Staged *entries() const { return arena.as<Staged>(); }
        size_t arena_chunks() const { return arena.bytes() / CHUNK_BYTES; }
        size_t used_chunks = 0;
        size_t staged = 0; // entries set aside
        std::vector<ToPool> pooled;
        std::vector<Square> pooled_moves;
    };
    struct Shard; // one thread's share of storing a batch (table_loader.cpp)
    template <typename Fn> static void for_each_in_part(const Batch &b, size_t part, Fn &&fn);
    static size_t new_chunk(Batch &b);
    static size_t part_size(const Batch &b, size_t part);
    static void forget_part(Batch &b, size_t part);
    size_t sort_part(const Batch &b, size_t part, size_t pages, Staged *out,
                     uint32_t *starts) const;
    void store_in_order(const Staged *first, const Staged *end);
    void store_part(Batch &b, size_t part, size_t pages);
    size_t most_pages_of_part(size_t pages) const;
    bool store_in_parallel(Batch &b, size_t pages);
    void store_shard(const Batch &b, Shard &shard, size_t pages) noexcept;
    void finish_shard(Batch &b, Shard &shard, size_t pages);
    void release_deferred(Shard &shard) noexcept;
    static void forget_pooled(Batch &b, Part &part) noexcept;
    void make_pooled_words(Batch &b);
    size_t room_for(const Batch &b) const;
    void store_batch(Batch &b, size_t room);
    void hand_over();
    void wait_for_storing();

    TranspositionTable &table_;
    std::array<Batch, 2> batches_;
    Batch *filling_ = &batches_[0]; // where entries are added
    Batch *storing_ = &batches_[1]; // what the storing thread stores
    std::thread storing_thread_;
    std::exception_ptr storing_failed_;
    size_t added_ = 0;           // entries added
    size_t expected_ = 0;        // entries expected in all
    std::vector<Staged> sorted_; // a part's entries by page, for the stores
    std::vector<uint32_t> starts_;
};

} // namespace quadrel
