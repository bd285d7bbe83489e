// Zobrist position keys and the transposition table.
#include "engine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace quadrel {

AIData g_ai;

// ------------------------------------------------------------------ keys ---

void init_zobrist_from_seed(AIData &ai, uint64_t seed) {
    std::mt19937_64 generator(seed);
    for (int i = 0; i < 64; ++i) {
        ai.zob_b[i] = generator();
        ai.zob_w[i] = generator();
    }
    ai.zob_player_b = generator();
    ai.zob_player_w = generator();
    ai.keys_ready = true;
}

void init_zobrist_random(AIData &ai) {
    uint32_t seed;
    {
        std::random_device device;
        seed = static_cast<uint32_t>(device());
    }
    init_zobrist_from_seed(ai, seed);
}

bool AIData::same_keys(const AIData &other) const {
    return zob_b == other.zob_b && zob_w == other.zob_w && zob_player_b == other.zob_player_b &&
           zob_player_w == other.zob_player_w;
}

uint64_t full_key(const AIData &ai, const Board &board, int32_t player) {
    uint64_t key = player == BLACK ? ai.zob_player_b : ai.zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const int32_t cell = board[row][col];
            if (cell == BLACK)
                key ^= ai.zob_b[row * 8 + col];
            else if (cell == WHITE)
                key ^= ai.zob_w[row * 8 + col];
        }
    }
    return key;
}

uint64_t child_key(const AIData &ai, uint64_t parent, int32_t player, int square, uint64_t flips) {
    const bool black = player == BLACK;
    uint64_t key = parent ^ (black ? ai.zob_b[square] : ai.zob_w[square]);
    for (; flips; flips &= flips - 1) {
        const int sq = std::countr_zero(flips);
        key ^= ai.zob_b[sq] ^ ai.zob_w[sq];
    }
    return key ^ ai.zob_player_b ^ ai.zob_player_w;
}

// ----------------------------------------------------------------- table ---
//
// meta word of an occupied slot:
//   bit 63      occupied (an all-zero word is an empty slot)
//   bit 62      spilled: depth and moves live in spill_[bits 8..39]
//   bits 0..7   flag byte
//   inline:     bits 8..15 depth (0..255), bits 16..18 move count (0..7),
//               bits 19.. six bits per move, the square index row * 8 + col

namespace {

constexpr uint64_t OCCUPIED = uint64_t{1} << 63;
constexpr uint64_t SPILLED = uint64_t{1} << 62;
constexpr size_t INLINE_MOVES = 7;
constexpr int MOVES_SHIFT = 19;
constexpr size_t MIN_CAPACITY = 1024;
constexpr uint32_t NO_SPILL = UINT32_MAX;
// Grow when the table would pass this load (numerator / 64).
constexpr size_t MAX_LOAD_64THS = 54;

__extension__ typedef unsigned __int128 uint128;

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

// hashed * (capacity - capacity / 64) / 2^64: homes ascend with the mixed
// key and stop short of the last 64th of the home range, which with the PAD
// slots after it takes the runs that start near the top. That room grows
// with the table, so keys that all mix to the very top (a data file can hold
// such keys on purpose) fit once the table is large enough; with the PAD
// slots alone, no growth would ever make room for more than PAD of them.
size_t scaled_home(uint64_t hashed, size_t capacity) {
    const size_t homes = capacity - capacity / 64;
    return static_cast<size_t>((static_cast<uint128>(hashed) * homes) >> 64);
}

bool on_board(const Square &s) { return s.col >= 0 && s.col < 8 && s.row >= 0 && s.row < 8; }

uint64_t inline_meta(uint8_t flag, int32_t depth, const uint8_t *squares, size_t count) {
    uint64_t meta = OCCUPIED | flag | (static_cast<uint64_t>(depth) << 8) | (count << 16);
    for (size_t i = 0; i < count; ++i)
        meta |= static_cast<uint64_t>(squares[i]) << (MOVES_SHIFT + 6 * i);
    return meta;
}

bool fits_inline(int32_t depth, size_t count) {
    return depth >= 0 && depth <= 255 && count <= INLINE_MOVES;
}

} // namespace

void TranspositionTable::FreeSlots::operator()(Slot *p) const { std::free(p); }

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

TranspositionTable::TranspositionTable() : salt_(draw_salt()) { rebuild(MIN_CAPACITY); }

TranspositionTable::~TranspositionTable() = default;

uint64_t TranspositionTable::original_key(uint64_t hashed) const { return unmix(hashed) ^ salt_; }

uint64_t TranspositionTable::hash(uint64_t key) const { return mix(key ^ salt_); }

// First slot at or after the home of `hashed` that is empty or holds a key
// not below it: where the key is, or where it belongs.
size_t TranspositionTable::find_index(uint64_t hashed) const {
    size_t i = scaled_home(hashed, capacity_);
    while (slots_[i].meta != 0 && slots_[i].hashed < hashed) ++i;
    return i;
}

size_t TranspositionTable::memory_bytes() const {
    size_t bytes = (capacity_ + PAD) * sizeof(Slot) + spill_.capacity() * sizeof(Spilled);
    for (const Spilled &s : spill_) bytes += s.moves.capacity() * sizeof(Square);
    return bytes;
}

// Builds a slot array of `capacity` homes from the current entries. Keys
// arrive in ascending order and homes are monotone in the key, so each entry
// goes to its home or right after its predecessor.
void TranspositionTable::rebuild(size_t capacity) {
    for (;;) {
        const size_t total = capacity + PAD;
        std::unique_ptr<Slot[], FreeSlots> fresh(static_cast<Slot *>(std::calloc(total, sizeof(Slot))));
        if (!fresh) throw std::bad_alloc();
        bool fits = true;
        size_t next = 0;
        for (size_t i = 0; slots_ && i < capacity_ + PAD; ++i) {
            const Slot &s = slots_[i];
            if (s.meta == 0) continue;
            const size_t at = std::max(scaled_home(s.hashed, capacity), next);
            if (at >= total - 1) { // the last slot stays empty to stop every scan
                fits = false;
                break;
            }
            fresh[at] = s;
            next = at + 1;
        }
        if (fits) {
            slots_ = std::move(fresh);
            capacity_ = capacity;
            return;
        }
        capacity *= 2;
    }
}

void TranspositionTable::grow_for(size_t entries) {
    size_t capacity = capacity_;
    while (entries * 64 > capacity * MAX_LOAD_64THS) capacity += capacity / 2;
    if (capacity != capacity_) rebuild(capacity);
}

void TranspositionTable::reserve(size_t entries) { grow_for(entries); }

void TranspositionTable::clear() {
    std::unique_ptr<Slot[], FreeSlots> fresh(
        static_cast<Slot *>(std::calloc(MIN_CAPACITY + PAD, sizeof(Slot))));
    if (!fresh) throw std::bad_alloc();
    slots_ = std::move(fresh);
    capacity_ = MIN_CAPACITY;
    count_ = 0;
    std::vector<Spilled>().swap(spill_);
    spill_free_head_ = NO_SPILL;
}

bool TranspositionTable::probe(uint64_t key, TTProbe &out) const {
    const uint64_t h = hash(key);
    const Slot &s = slots_[find_index(h)];
    if (s.meta == 0 || s.hashed != h) return false;
    out.val = s.val;
    out.flag = static_cast<uint8_t>(s.meta & 0xff);
    out.depth = (s.meta & SPILLED) ? spill_[(s.meta >> 8) & 0xffffffff].depth
                                   : static_cast<int32_t>((s.meta >> 8) & 0xff);
    return true;
}

void TranspositionTable::prefetch(uint64_t key) const {
    __builtin_prefetch(&slots_[scaled_home(hash(key), capacity_)]);
}

bool TranspositionTable::contains(uint64_t key) const {
    const uint64_t h = hash(key);
    const Slot &s = slots_[find_index(h)];
    return s.meta != 0 && s.hashed == h;
}

void TranspositionTable::decode(const Slot &s, int32_t &depth, std::vector<Square> &moves) const {
    if (s.meta & SPILLED) {
        const Spilled &sp = spill_[(s.meta >> 8) & 0xffffffff];
        depth = sp.depth;
        moves = sp.moves;
        return;
    }
    depth = static_cast<int32_t>((s.meta >> 8) & 0xff);
    const size_t count = (s.meta >> 16) & 7;
    moves.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const int sq = static_cast<int>((s.meta >> (MOVES_SHIFT + 6 * i)) & 63);
        moves[i] = {sq & 7, sq >> 3};
    }
}

TTEntry TranspositionTable::get(uint64_t key) const {
    TTEntry entry;
    const uint64_t h = hash(key);
    const Slot &s = slots_[find_index(h)];
    if (s.meta == 0 || s.hashed != h) return entry;
    entry.val = s.val;
    entry.flag = static_cast<uint8_t>(s.meta & 0xff);
    decode(s, entry.depth, entry.moves);
    return entry;
}

std::vector<Square> TranspositionTable::moves_of(uint64_t key) const { return get(key).moves; }

uint32_t TranspositionTable::spill(int32_t depth, std::vector<Square> moves) {
    if (spill_free_head_ != NO_SPILL) {
        const uint32_t index = spill_free_head_;
        spill_free_head_ = static_cast<uint32_t>(spill_[index].depth);
        spill_[index] = {depth, std::move(moves)};
        return index;
    }
    if (spill_.size() >= NO_SPILL) throw std::length_error("too many spilled table entries");
    spill_.push_back({depth, std::move(moves)});
    return static_cast<uint32_t>(spill_.size() - 1);
}

void TranspositionTable::release_spill(uint64_t meta) noexcept {
    if (!(meta & SPILLED)) return;
    const uint32_t index = static_cast<uint32_t>((meta >> 8) & 0xffffffff);
    std::vector<Square>().swap(spill_[index].moves);
    spill_[index].depth = static_cast<int32_t>(spill_free_head_);
    spill_free_head_ = index;
}

// Puts `key` in the table with a meta word that the caller then sets.
// Returns the slot; `old_meta` is the replaced word (0 for a new key).
TranspositionTable::Slot &TranspositionTable::place(uint64_t key, uint64_t &old_meta) {
    const uint64_t h = hash(key);
    size_t i = find_index(h);
    if (slots_[i].meta != 0 && slots_[i].hashed == h) {
        old_meta = slots_[i].meta;
        return slots_[i];
    }
    old_meta = 0;
    if ((count_ + 1) * 64 > capacity_ * MAX_LOAD_64THS) {
        grow_for(count_ + 1);
        i = find_index(h);
    }
    size_t end = i;
    while (slots_[end].meta != 0) ++end;
    while (end >= capacity_ + PAD - 1) { // the run would reach the stop slot
        rebuild(capacity_ + capacity_ / 2);
        i = find_index(h);
        end = i;
        while (slots_[end].meta != 0) ++end;
    }
    std::memmove(&slots_[i + 1], &slots_[i], (end - i) * sizeof(Slot));
    slots_[i] = {h, 0.0, 0};
    ++count_;
    return slots_[i];
}

void TranspositionTable::store(uint64_t key, double val, uint8_t flag, int32_t depth,
                               const uint8_t *squares, size_t count) {
    uint64_t meta;
    if (fits_inline(depth, count)) {
        meta = inline_meta(flag, depth, squares, count);
    } else {
        std::vector<Square> moves(count);
        for (size_t i = 0; i < count; ++i) moves[i] = {squares[i] & 7, squares[i] >> 3};
        meta = OCCUPIED | SPILLED | flag | (static_cast<uint64_t>(spill(depth, std::move(moves))) << 8);
    }
    commit(key, val, meta);
}

void TranspositionTable::store(uint64_t key, double val, uint8_t flag, int32_t depth,
                               const Square *moves, size_t count) {
    uint64_t meta;
    if (fits_inline(depth, count) && std::all_of(moves, moves + count, on_board)) {
        std::array<uint8_t, INLINE_MOVES> squares{};
        for (size_t i = 0; i < count; ++i)
            squares[i] = static_cast<uint8_t>(moves[i].row * 8 + moves[i].col);
        meta = inline_meta(flag, depth, squares.data(), count);
    } else {
        const uint32_t index = spill(depth, std::vector<Square>(moves, moves + count));
        meta = OCCUPIED | SPILLED | flag | (static_cast<uint64_t>(index) << 8);
    }
    commit(key, val, meta);
}

void TranspositionTable::store(uint64_t key, const TTEntry &entry) {
    store(key, entry.val, entry.flag, entry.depth, entry.moves.data(), entry.moves.size());
}

// Writes a finished meta word; a spilled record made for it is given back if
// the table cannot take the key.
void TranspositionTable::commit(uint64_t key, double val, uint64_t meta) {
    uint64_t old_meta;
    Slot *slot;
    try {
        slot = &place(key, old_meta);
    } catch (...) {
        release_spill(meta);
        throw;
    }
    release_spill(old_meta);
    slot->val = val;
    slot->meta = meta;
}

} // namespace quadrel
