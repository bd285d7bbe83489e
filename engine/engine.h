// quadrel engine: the one header its callers include. The board and the
// move rules, the position keys and the AI data with its transposition
// table (table.h), the search, the AI data file and the endgame solver.
//
// Inside the engine a position is a set of bitboards (bit index row * 8 + col,
// so bit 0 is the top-left cell and bits ascend in row-major order). The
// caller's board of int32 cell codes is only converted at the root. What
// only the engine's own files share is in the headers beside this one
// (kernels.h, solver.h, table_layout.h, table_journal.h, table_loader.h);
// what the tests and benchmarks reach of it, in testing.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory.h"
#include "square.h"
#include "table.h"

namespace quadrel {

// ---------------------------------------------------------------- board ---

// board[row][col]; 0 empty, 1 black, 2 white, anything else a disc of
// neither side that both sides treat as an opponent disc.
using Board = std::array<std::array<int32_t, 8>, 8>;

constexpr int32_t BLACK = 1;
constexpr int32_t WHITE = 2;

// The side that moves after `player`: white after black, black after any
// other code.
constexpr int32_t opponent_of(int32_t player) { return player == BLACK ? WHITE : BLACK; }

constexpr uint64_t bit(int square) { return uint64_t{1} << square; }

// A finished game is worth the disc difference (black's minus white's) moved
// this far from 0, towards the side with more discs; a draw is worth 0.
constexpr int32_t FINISHED_GAME = 100000;

// ---------------------------------------------------------------- rules ---
//
// The move rules on bitboards: `own` the discs of the side to move, `opp`
// every other disc. (The search and the solver run their own forms, one for
// each instruction-set level; these are the portable ones.)

// All squares where the side owning `own` may play.
uint64_t legal_moves(uint64_t own, uint64_t opp);
// Discs turned over by a move on `square` (the square must be empty).
uint64_t flips_of(uint64_t own, uint64_t opp, int square);
// The squares of `flips` (the discs a move on `square` turns over) in the
// order the walks find them: direction by direction, clockwise from the
// step to the right, each nearest first. Writes at most 64 square indices
// to `out`; returns the count.
int flips_in_walk_order(uint64_t flips, int square, uint8_t *out);

// ------------------------------------------------------------ AI data ---

// The Zobrist key tables: a position's key is the XOR of the entries of
// its discs and of the side to move. They lie in memory as a data file
// holds them, one after the other.
struct PositionKeys {
    std::array<uint64_t, 64> zob_b{}; // a black disc on each square (index row * 8 + col)
    std::array<uint64_t, 64> zob_w{}; // a white disc on each square
    uint64_t zob_player_b = 0;        // black to move
    uint64_t zob_player_w = 0;        // white (or any code other than black) to move

    bool operator==(const PositionKeys &) const = default;
};
static_assert(sizeof(PositionKeys) == 130 * sizeof(uint64_t), "the key tables have no padding");

// What the engine learns: the position keys and the transposition table.
// They are saved and loaded together, as a key only means something with
// the keys it was computed from.
struct AIData {
    PositionKeys keys;
    bool keys_ready = false; // drawn or loaded, not the zeros of a new record
    TranspositionTable tt;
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

// Searches `board` with `player` to move from the root key of that position,
// at the fastest level. A search whose window is empty (alpha >= beta)
// stores nothing: its nodes search only their first move, so their values
// bound nothing.
SearchResult minimax(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                     double beta, PollFn poll = nullptr);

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

constexpr size_t KEY_TABLE_BYTES = sizeof(PositionKeys::zob_b);
constexpr size_t COUNT_OFFSET = sizeof(FILE_MAGIC) + sizeof(FILE_VERSION) + sizeof(PositionKeys);
constexpr size_t HEADER_BYTES = COUNT_OFFSET + sizeof(uint32_t);
// Where each field of an entry record starts, from the record's first byte.
constexpr size_t RECORD_KEY_AT = 0;
constexpr size_t RECORD_VAL_AT = RECORD_KEY_AT + sizeof(uint64_t);
constexpr size_t RECORD_FLAG_AT = RECORD_VAL_AT + sizeof(double);
constexpr size_t RECORD_DEPTH_AT = RECORD_FLAG_AT + sizeof(uint8_t);
constexpr size_t RECORD_MOVE_COUNT_AT = RECORD_DEPTH_AT + sizeof(int32_t);
constexpr size_t RECORD_FIXED_BYTES = RECORD_MOVE_COUNT_AT + sizeof(int32_t); // without moves
constexpr size_t MOVE_BYTES = 2 * sizeof(int32_t);                            // col, row
constexpr int32_t MAX_FILE_MOVES = 64;
static_assert(MAX_FILE_MOVES >= MAX_MOVES, "a record holds every move of a position");
static_assert(COUNT_OFFSET == 1058 && HEADER_BYTES == 1062 && RECORD_FIXED_BYTES == 25 &&
              MOVE_BYTES == sizeof(Square));
static_assert(RECORD_VAL_AT == 8 && RECORD_FLAG_AT == 16 && RECORD_DEPTH_AT == 17 &&
              RECORD_MOVE_COUNT_AT == 21);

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

// load_bin leaving out the records whose value is not a finite number (NaN,
// an infinity), which `not_finite` counts: no search stores one, only a
// damaged or made-up file holds one, and the package's searches would
// answer wrongly from it (a NaN compares false with every value). The
// package's loads, merges and compacting leave them out; _quadrel.init
// keeps every record as the file holds it.
FileStatus load_finite_bin(AIData &ai, const std::string &path, uint64_t &not_finite);

// A table image: the key tables and the transposition table of `ai` as
// they are in memory (TranspositionTable::write_image), so that the
// processes of a batch each start from the same table, byte for byte, at
// the speed of reading the bytes. Only this build reads what it writes;
// an image is no data file (another magic), and no data file an image.
// save_image writes safely, as save_bin does, left to the page cache (a
// growth of the table under way is completed first).
// load_image replaces the keys and the table (and its memory limit) of `ai`
// when the image is whole and sound, and leaves them as they were otherwise.
FileStatus save_image(AIData &ai, const std::string &path);
FileStatus load_image(AIData &ai, const std::string &path);

// Whether a saved file must be on disk before save_bin returns, or is a
// passing copy that other processes of this machine read soon and that no
// one needs after a crash (a batch's snapshot): that one is left to the
// page cache, as writing it out only takes the disk from the saves that
// must last.
enum class Durability { on_disk, passing };

// Writes the key tables and every entry through a temporary file beside
// `path`, renamed over it once complete (and on disk, unless `passing`), so
// that the old file survives any failure. Temporary files of processes that
// no longer run are removed first. Throws std::overflow_error for a table
// the format's 32-bit count cannot describe.
FileStatus save_bin(const AIData &ai, const std::string &path,
                    Durability durability = Durability::on_disk);

// Writes `entries` (keys as a data file holds them, each once) with the key
// tables of `ai`, as save_bin writes a table, in the order given: what a
// task of a batch stored, handed back without a table built for it.
FileStatus save_entries(const AIData &ai, const std::vector<std::pair<uint64_t, TTEntry>> &entries,
                        const std::string &path, Durability durability);

// save_bin for a file of at most `bytes`: the most valuable entries (deeper
// first, at equal depth an exact value over a bound, then lower keys) whose
// records fit beside the key tables; every entry when all fit. `left_out`
// says how many did not.
FileStatus save_within(const AIData &ai, const std::string &path, uint64_t bytes,
                       uint64_t &left_out);

// Whether save_bin could replace `path` (or create it): writes and removes
// the temporary file a save would write beside it, and looks whether the
// file's attributes let a rename replace it (not immutable, not
// append-only). Finds before any work what would make the save after it
// fail, apart from a disk that fills meanwhile.
FileStatus check_replaceable(const std::string &path);

// What a data file holds, read without loading it.
struct FileSummary {
    FileStatus status;
    uint64_t bytes = 0;
    uint64_t entries = 0; // records read (a key written twice counts twice)
    uint64_t moves = 0;
    uint64_t not_finite = 0;                          // records whose value is not a finite number
    std::vector<std::pair<int32_t, uint64_t>> depths; // records by depth, ascending
    std::array<uint64_t, 256> flags{};                // records by flag byte
};
FileSummary summarize_bin(const std::string &path);

// Adds the entries of a data file with the same keys as `ai`: a key `ai`
// lacks is added; for a key both hold, the deeper entry stays, at equal
// depth an exact one over a bound, otherwise the one in `ai`. A file with
// other keys is reported as such and changes nothing. Records whose value
// is not a finite number are left out (see load_finite_bin).
struct MergeCounts {
    uint64_t added = 0;
    uint64_t replaced = 0;
    uint64_t kept = 0;
    uint64_t given_up = 0;   // entries of either side a memory limit gave up
    uint64_t not_finite = 0; // records left out: their value is not a finite number
};
FileStatus merge_bin(AIData &ai, const std::string &path, MergeCounts &counts);

// Writes to `out` the entries of the data file at `path` that a table held
// to `bytes` of memory keeps (see TranspositionTable::set_limit): all of them
// when they fit at the table's planned load, otherwise the more valuable
// near each home, and of those the most valuable (then the lowest keys)
// that the planned load holds. The same file gives the same entries in every
// run, and compacting the result again under the same budget keeps them all.
// `out` may be `path` itself; records whose value is not a finite number are
// left out (see load_finite_bin). Throws std::invalid_argument for a budget
// below TranspositionTable::MIN_LIMIT_BYTES.
struct CompactCounts {
    uint64_t kept = 0;       // entries written
    uint64_t dropped = 0;    // entries of the file given up to the budget
    uint64_t not_finite = 0; // records left out: their value is not a finite number
};
FileStatus compact_bin(const std::string &path, const std::string &out, size_t bytes,
                       CompactCounts &counts);

// -------------------------------------------------------------- solver ---
//
// A perfect endgame solver beside the search: the final disc difference of a
// position with perfect play by both sides under the real rules. A side with
// no legal move passes, the game ends when neither side can move, and the
// empty squares left then go to the winner (a draw leaves them split), as in
// the published endgame test suites. So every final score is even.
//
// A position is two bitboards: the discs of the side to move (`own`) and of
// its opponent (`opp`); scores are for the side to move. The solver keeps
// its own table of bounds (SolveTable), never part of the AI data: an entry
// bounds a position's value under perfect play, which no later search
// changes, so a table stays valid from one solve to the next.

struct SolveBucket; // one cache line of the table (solver.h)

// The solver's table: 2^k buckets of anonymous memory, mapped at the first
// solve that uses it and kept until resized or released.
class SolveTable {
public:
    // 128 MiB unless told otherwise (about 6 million entries).
    static constexpr size_t DEFAULT_BYTES = size_t{128} << 20;
    static constexpr size_t MIN_BYTES = size_t{1} << 20;

    SolveTable() = default;
    explicit SolveTable(size_t bytes) { set_bytes(bytes); }

    // The size the table will have: the largest power of two of buckets
    // within `bytes` (at least MIN_BYTES). A different size drops the
    // memory and the entries. Throws std::invalid_argument for more than
    // ADDRESSABLE_BYTES.
    void set_bytes(size_t bytes);
    size_t bytes() const { return bytes_; }
    // Whether the system would map the table's size now (found by mapping
    // and unmapping it, touching none of it).
    bool mappable() const;
    // Bytes mapped now (0 before the first use and after release()).
    size_t mapped_bytes() const { return memory_.bytes(); }
    // Maps the memory if it is not mapped yet.
    void ensure();
    // Empties the table (the memory stays mapped, its pages handed back).
    void clear();
    void release();

    SolveBucket *buckets() const { return memory_.as<SolveBucket>(); }
    int shift() const { return shift_; } // a position's hash >> shift is its bucket
    // The shift of a solve of `empties` empty squares: it uses the first
    // 2^empties buckets at most, or as many as any solve since the table
    // was emptied, so that later, smaller solves find its entries.
    int shift_for(int empties);
    // The next solve's date: entries of older solves give way first.
    uint8_t next_date() { return ++date_; }

private:
    AnonymousMemory memory_;
    size_t bytes_ = DEFAULT_BYTES;
    int shift_ = 0;
    int used_bits_ = 0; // the largest part of the table a solve has used
    uint8_t date_ = 0;
};

// The table size for a solve in a process whose AI data is `ai`: `wanted`
// (0: the default) when the AI table has no memory limit; with a limit,
// what the limit leaves beside the AI table's bytes, but never less than
// SolveTable::MIN_BYTES nor more than `wanted`.
size_t solve_table_bytes(const AIData &ai, size_t wanted);

// What ends a solve early: a time budget, a node budget (both 0 for none)
// and a poll, called about every `poll_seconds` (whatever it throws unwinds
// the solve and leaves the call).
struct SolveLimits {
    double seconds = 0.0;
    uint64_t nodes = 0;
    PollFn poll = nullptr;
    double poll_seconds = 0.02;
};

// A move and its exact score.
struct MoveScore {
    int square;
    int score;
    bool operator==(const MoveScore &) const = default;
};

struct Solution {
    bool solved = false; // false: a budget ran out, and nothing below is set but the counts
    // The side to move has no legal move but its opponent has: the moves
    // below are the opponent's (the line starts with the pass).
    bool passes = false;
    int score = 0;                 // for the side to move
    std::vector<int> best;         // every best move of the side that moves, in row-major order
    std::vector<int> line;         // the principal line from the position; -1 for a pass
    std::vector<MoveScore> scores; // with every_move: each move's score for the side to
                                   // move, best for the moving side first, ties row-major
    uint64_t nodes = 0;
    double seconds = 0.0;
};

// Solves with the fastest level. `every_move` also gives every legal move's
// exact score. The table is mapped when it is not.
Solution solve(uint64_t own, uint64_t opp, bool every_move, const SolveLimits &limits,
               SolveTable &table);

// ------------------------------------------------ the game in discs ---
//
// The package's own evaluation and search beside the ones above: an
// evaluation that predicts the final disc difference (pattern_eval.h) and a
// search under the real rules over it (game_search.h): a side without a
// move passes, the game ends when neither side can move, and the empty
// squares of a finished game go to the winner. Values are in 1/EVAL_SCALE
// discs for the side to move. Its table holds whole positions, never a key
// of the AI data, so its entries never meet the AI table's.

constexpr int EVAL_SCALE = 16;

class EvalWeights; // every stage's weights (pattern_eval.h)

// The process's weights for the package's search: loaded from the path
// given to use_eval_weights() at their first use (a search that holds them
// keeps them while another path is named). Throws std::runtime_error
// naming the file and its problem when they cannot be loaded (and again at
// each later use).
void use_eval_weights(const std::string &path);
std::shared_ptr<const EvalWeights> eval_weights();
// The evaluation of a position for the side to move, with the fastest level.
int evaluate_in_discs(const EvalWeights &weights, uint64_t own, uint64_t opp);

// One cache line of the search's table: three entries, each a position
// (the mover's discs first) with a bound of its value, the depth that
// bound was searched to, its best move and the search that last wrote it.
struct alignas(64) GameBucket {
    uint64_t discs[6];
    int16_t value[3];
    uint8_t depth[3];
    uint8_t move[3];
    uint8_t kind[3]; // bound kind (2 bits) and date (6 bits); 0: a free slot
    uint8_t unused;
};
static_assert(sizeof(GameBucket) == 64);

// A bound's kind, in the low bits of GameBucket::kind.
enum GameBound : uint8_t { BOUND_LOWER = 1, BOUND_UPPER = 2, BOUND_EXACT = 3 };

// The search's table: 2^k buckets, allocated at the first search that uses
// it and kept from one search to the next (its bounds stay true for the
// same weights; a new search's entries take the place of older ones first).
class GameTable {
public:
    static constexpr size_t DEFAULT_BYTES = size_t{64} << 20;
    static constexpr size_t MIN_BYTES = size_t{64} << 10;

    explicit GameTable(size_t bytes = DEFAULT_BYTES) { set_bytes(bytes); }

    // The largest power of two of buckets within `bytes` (at least
    // MIN_BYTES). A different size drops the entries.
    void set_bytes(size_t bytes);
    size_t bytes() const { return count_ * sizeof(GameBucket); }
    // Allocates the buckets if they are not yet.
    void ensure();
    void clear();

    GameBucket *buckets() { return buckets_.data(); }
    int shift() const { return shift_; }
    // The next search's date (6 bits, never 0).
    uint8_t next_date() {
        date_ = static_cast<uint8_t>(date_ % 63 + 1);
        return date_;
    }

private:
    std::vector<GameBucket> buckets_;
    size_t count_ = 0;
    int shift_ = 64;
    uint8_t date_ = 0;
};

// What bounds a search. A budget that runs out ends it with the deepest
// depth it finished.
struct GameLimits {
    int depth = 60;        // the deepest iteration, in moves (a pass takes none)
    double seconds = 0.0;  // 0: no time budget
    uint64_t nodes = 0;    // 0: no node budget
    int exact_empties = 0; // a root with at most this many empty squares is solved
    bool probcut = true;   // selective cut-offs (off: every value is the full-width one)
    PollFn poll = nullptr; // called about every poll_seconds; whatever it throws leaves the call
    double poll_seconds = 0.02;
};

struct GameResult {
    int value = 0;      // for the side to move, in 1/EVAL_SCALE discs
    int depth = 0;      // the deepest finished iteration (0: none finished)
    bool exact = false; // the value is the game's true result under perfect play
    // The side to move has no move but its opponent has: the line starts
    // with the pass, and `move` is the opponent's.
    bool passes = false;
    int move = -1;         // the best move's square; -1 when the game is over
    std::vector<int> line; // the principal line from the position; -1 for a pass
    uint64_t nodes = 0;
    double seconds = 0.0;
};

// Searches with the fastest level.
GameResult game_search(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                       SolveTable &solve_table, const EvalWeights &weights);

} // namespace quadrel
