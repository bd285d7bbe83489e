// quadrel engine: Reversi rules, evaluation, position keys, transposition
// table, alpha-beta search and the AI data file.
//
// Inside the engine a position is a set of bitboards (bit index row * 8 + col,
// so bit 0 is the top-left cell and bits ascend in row-major order). The
// caller's board of int32 cell codes is only converted at the root.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quadrel {

// ---------------------------------------------------------------- board ---

// board[row][col]; 0 empty, 1 black, 2 white, anything else a disc of
// neither side that both sides treat as an opponent disc.
using Board = std::array<std::array<int32_t, 8>, 8>;

// A square as the caller sees it: column first.
struct Square {
    int32_t col;
    int32_t row;
    bool operator==(const Square &) const = default;
};

constexpr int32_t BLACK = 1;
constexpr int32_t WHITE = 2;

// The side that moves after `player`: white after black, black after any
// other code.
constexpr int32_t opponent_of(int32_t player) { return player == BLACK ? WHITE : BLACK; }

// Bitboard form of a board.
//   black: cells holding 1; white: cells holding 2; other: cells holding any
//   other non-zero code.
//   odd_own: cells holding the root player's code when that code is neither
//   1 nor 2. Only the root can have such a player; a cell of it is own for
//   the root exactly while it is still in `other`, so the mask is read as
//   odd_own & other and never needs clearing.
struct Position {
    uint64_t black = 0;
    uint64_t white = 0;
    uint64_t other = 0;
    uint64_t odd_own = 0;

    uint64_t occupied() const { return black | white | other; }
    uint64_t empty() const { return ~occupied(); }
    bool operator==(const Position &) const = default;
};

constexpr uint64_t bit(int square) { return uint64_t{1} << square; }

// Square indices run row by row: index = row * 8 + col, so 0 is (0, 0), 7 is
// (7, 0) and 8 is (0, 1). The key tables, the bitboards and the table's
// packed moves all use them.
constexpr int square_index(int col, int row) { return row * 8 + col; }
constexpr int col_of(int index) { return index % 8; }
constexpr int row_of(int index) { return index / 8; }
constexpr Square square_at(int index) { return {col_of(index), row_of(index)}; }

// The bitboards of `board` for a search with `player` to move at the root.
Position position_from_board(const Board &board, int32_t player);

// ---------------------------------------------------------------- rules ---

// Discs of `player` and of its opponents (every other disc).
uint64_t own_discs(const Position &pos, int32_t player);
// All squares where a side owning `own` may play against `opp`.
uint64_t legal_moves(uint64_t own, uint64_t opp);
// The number of legal moves of black and of white.
struct Mobility {
    int32_t black;
    int32_t white;
};
Mobility mobility(const Position &pos);
// Discs turned over by a move on `square` (the square must be empty).
uint64_t flips_of(uint64_t own, uint64_t opp, int square);

// The squares of `flips` (the discs a move on `square` turns over) in the
// order the walks find them: direction by direction in DX/DY order, each
// nearest first. Writes at most 64 square indices to `out`; returns the count.
int flips_in_walk_order(uint64_t flips, int square, uint8_t *out);

// The move rules on a position, by player code.
uint64_t find_flips(const Position &pos, int square, int32_t player);
int32_t count_moves(const Position &pos, int32_t player);
void apply_move(Position &pos, int square, int32_t player, uint64_t flips);
// Takes a move back: the square becomes empty and every flipped disc gets the
// opponent's code, whatever it held before the move.
void undo_move(Position &pos, int square, int32_t player, uint64_t flips);

// Leaves of the move tree `depth` plies below a position where only black
// and white discs stand, sides alternating and no side ever passing: a line
// that reaches a position without a move ends there without a leaf.
uint64_t count_leaves(uint64_t own, uint64_t opp, int depth);

// ----------------------------------------------------------- evaluation ---

extern const std::array<std::array<int32_t, 8>, 8> SCORES;
extern const std::array<int32_t, 8> DX;
extern const std::array<int32_t, 8> DY;

// Static value from black's point of view. A position whose side to move
// has no legal move is scored as a finished game.
double evaluate(const Position &pos, int32_t player);

// ------------------------------------------------- keys and the table ---

constexpr uint8_t FLAG_EXACT = 'E';
constexpr uint8_t FLAG_LOWER = 'L';
constexpr uint8_t FLAG_UPPER = 'U';

// One stored search result, in its general form.
struct TTEntry {
    double val = 0.0;
    uint8_t flag = 0;
    int32_t depth = 0;
    std::vector<Square> moves;
};

// What a probe reads without copying the move list.
struct TTProbe {
    double val;
    uint8_t flag;
    int32_t depth;
};

// Open-addressing hash table from position key to TTEntry.
//
// Slots are 24 bytes: key, value and one packed word with the flag, the
// depth and up to seven moves as square indices. Entries that do not fit
// (a depth outside 0..255, more than seven moves, or moves off the board,
// which only a loaded file can hold) keep their depth and moves in a side
// pool. Keys are salted and mixed by a bijection first; the slot array is kept sorted by
// mixed key, each at or after its home slot mixed * (capacity - capacity / 64)
// / 2^64, so a lookup scans forward from the home slot and stops at the first
// larger key or empty slot.
class TranspositionTable {
public:
    TranspositionTable();
    ~TranspositionTable();
    TranspositionTable(const TranspositionTable &) = delete;
    TranspositionTable &operator=(const TranspositionTable &) = delete;

    size_t size() const { return count_; }
    // Bytes held by the slot array and the side pool.
    size_t memory_bytes() const;
    void clear();
    // Makes room for `entries` in total without further growth.
    void reserve(size_t entries);

    bool probe(uint64_t key, TTProbe &out) const;
    // Starts loading the home slot of a key that will be probed soon.
    void prefetch(uint64_t key) const;
    // The move list of a present key (empty when the key is absent).
    std::vector<Square> moves_of(uint64_t key) const;
    TTEntry get(uint64_t key) const;
    bool contains(uint64_t key) const;

    // Insert or overwrite. `squares` are square indices 0..63.
    void store(uint64_t key, double val, uint8_t flag, int32_t depth, const uint8_t *squares,
               size_t count);
    // Insert or overwrite with any move list.
    void store(uint64_t key, double val, uint8_t flag, int32_t depth, const Square *moves,
               size_t count);
    void store(uint64_t key, const TTEntry &entry);

    // Calls fn(key, val, flag, depth, moves) for every entry, in slot order.
    template <typename Fn> void for_each(Fn &&fn) const {
        std::vector<Square> moves;
        int32_t depth = 0;
        for (size_t i = 0; i < capacity_ + PAD; ++i) {
            const Slot &s = slots_[i];
            if (s.meta == 0) continue;
            decode(s, depth, moves);
            fn(original_key(s.hashed), s.val, static_cast<uint8_t>(s.meta & 0xff), depth, moves);
        }
    }

private:
    static constexpr size_t PAD = 256;
    struct Slot {
        uint64_t hashed; // the key, mixed
        double val;
        uint64_t meta; // 0: empty slot
    };
    struct Spilled {
        int32_t depth;
        std::vector<Square> moves;
    };
    struct FreeSlots {
        void operator()(Slot *p) const;
    };

    static uint64_t draw_salt();
    uint64_t hash(uint64_t key) const;
    uint64_t original_key(uint64_t hashed) const;
    size_t find_index(uint64_t hashed) const;
    void grow_for(size_t entries);
    void rebuild(size_t capacity);
    Slot &place(uint64_t key, uint64_t &old_meta);
    void commit(uint64_t key, double val, uint64_t meta);
    uint32_t spill(int32_t depth, std::vector<Square> moves);
    void release_spill(uint64_t meta) noexcept;
    void decode(const Slot &s, int32_t &depth, std::vector<Square> &moves) const;

    std::unique_ptr<Slot[], FreeSlots> slots_;
    uint64_t salt_;       // mixed into every key before hashing
    size_t capacity_ = 0; // home range; the array has capacity_ + PAD slots
    size_t count_ = 0;
    std::vector<Spilled> spill_;
    uint32_t spill_free_head_ = UINT32_MAX; // free spill records, linked through depth
};

// ------------------------------------------------------------ AI data ---

// What the engine learns: the position keys and the transposition table.
// They are saved and loaded together, as a key only means something with
// the keys it was computed from.
struct AIData {
    std::array<uint64_t, 64> zob_b{}; // a black disc on each square (index row * 8 + col)
    std::array<uint64_t, 64> zob_w{}; // a white disc on each square
    uint64_t zob_player_b = 0;        // black to move
    uint64_t zob_player_w = 0;        // white (or any code other than black) to move
    bool keys_ready = false;          // drawn or loaded, not the zeros of a new record
    TranspositionTable tt;

    bool same_keys(const AIData &other) const;
};

// The process's AI data, shared by every call of the module.
extern AIData g_ai;

void init_zobrist_random(AIData &ai);
// Fills the key tables from one MT19937-64 seed, in the drawing order.
void init_zobrist_from_seed(AIData &ai, uint64_t seed);
uint64_t full_key(const AIData &ai, const Board &board, int32_t player);
uint64_t child_key(const AIData &ai, uint64_t parent, int32_t player, int square, uint64_t flips);

// -------------------------------------------------------------- search ---

struct SearchResult {
    double val;
    std::vector<Square> moves;
};

// Called every few thousand nodes of a search, so that a long search can be
// abandoned: whatever it throws unwinds the search, leaving the table with
// the entries of the subtrees that were completed.
using PollFn = void (*)();

// Searches `board` with `player` to move from the root key of that position.
// A search whose window is empty (alpha >= beta) stores nothing: its nodes
// search only their first move, so their values bound nothing.
SearchResult minimax(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                     double beta, PollFn poll = nullptr);

// Number of nodes visited by searches since process start (leaves included).
uint64_t nodes_searched();

// -------------------------------------------------------------- data file --
//
// Little-endian, no padding:
//   magic (6) | version (3 x int32) | zob_b (64 x u64) | zob_w (64 x u64) |
//   zob_player_b (u64) | zob_player_w (u64) | N (u32) | N entry records
// An entry record:
//   key (u64) | val (f64) | flag (u8) | depth (i32) | n (i32, 0..64) | n x (col i32, row i32)

constexpr std::array<uint8_t, 6> FILE_MAGIC = {'Q', 'U', 'A', 'D', 'R', 0};
constexpr size_t FILE_MAGIC_COMPARED = 5; // the sixth byte is written but not checked
constexpr std::array<int32_t, 3> FILE_VERSION = {0, 1, 0};

constexpr size_t KEY_TABLE_BYTES = sizeof(AIData::zob_b);
constexpr size_t COUNT_OFFSET = sizeof(FILE_MAGIC) + sizeof(FILE_VERSION) + 2 * KEY_TABLE_BYTES +
                                sizeof(AIData::zob_player_b) + sizeof(AIData::zob_player_w);
constexpr size_t HEADER_BYTES = COUNT_OFFSET + sizeof(uint32_t);
constexpr size_t RECORD_FIXED_BYTES = sizeof(uint64_t) + sizeof(double) + sizeof(uint8_t) +
                                      sizeof(int32_t) + sizeof(int32_t);
constexpr size_t MOVE_BYTES = 2 * sizeof(int32_t);
constexpr int32_t MAX_FILE_MOVES = 64;
static_assert(COUNT_OFFSET == 1058 && HEADER_BYTES == 1062 && RECORD_FIXED_BYTES == 25 &&
              MOVE_BYTES == sizeof(Square));

// The outcome of reading or writing a data file.
struct FileStatus {
    enum class Kind : uint8_t {
        ok,
        missing,    // no file at the path
        foreign,    // not an AI data file at all (another magic)
        unusable,   // another version, cut short, or not readable
        other_keys, // a merge met a data file drawn with other keys
        failed,     // the operating system refused a step of a write (see `error`)
    };
    Kind kind = Kind::ok;
    int error = 0;       // errno, where the operating system gave one
    std::string problem; // what was wrong, for people

    explicit operator bool() const { return kind == Kind::ok; }
};

// Reads the key tables and adds every entry of the file to `ai.tt`; a key
// already present is replaced. Nothing is undone when the file turns out to
// be unusable part of the way: the caller starts afresh then.
FileStatus load_bin(AIData &ai, const std::string &path);

// Writes the key tables and every entry through a temporary file beside
// `path`, renamed over it once complete and on disk, so that the old file
// survives any failure. Temporary files of processes that no longer run are
// removed first. Throws std::overflow_error for a table the format's 32-bit
// count cannot describe.
FileStatus save_bin(const AIData &ai, const std::string &path);

// What a data file holds, read without loading it.
struct FileSummary {
    FileStatus status;
    uint64_t bytes = 0;
    uint64_t entries = 0; // records read (a key written twice counts twice)
    uint64_t moves = 0;
    std::vector<std::pair<int32_t, uint64_t>> depths; // records by depth, ascending
    std::array<uint64_t, 256> flags{};                // records by flag byte
};
FileSummary summarize_bin(const std::string &path);

// Adds the entries of a data file with the same keys as `ai`: a key `ai`
// lacks is added; for a key both hold, the deeper entry stays, at equal
// depth an exact one over a bound, otherwise the one in `ai`. A file with
// other keys is reported as such and changes nothing.
struct MergeCounts {
    uint64_t added = 0;
    uint64_t replaced = 0;
    uint64_t kept = 0;
};
FileStatus merge_bin(AIData &ai, const std::string &path, MergeCounts &counts);

} // namespace quadrel
