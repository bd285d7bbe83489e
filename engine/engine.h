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
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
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

// The number of legal moves of black and of white.
struct Mobility {
    int32_t black;
    int32_t white;
};

// The eight directions, in the order every walk follows: direction d moves
// DX[d] columns and DY[d] rows, clockwise from the step to the right.
inline constexpr std::array<int32_t, 8> DX = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr std::array<int32_t, 8> DY = {0, 1, 1, 1, 0, -1, -1, -1};

// A finished game is worth the disc difference (black's minus white's) moved
// this far from 0, towards the side with more discs; a draw is worth 0.
constexpr int32_t FINISHED_GAME = 100000;

// The positional weight of each square, SCORES[row][col].
inline constexpr std::array<std::array<int32_t, 8>, 8> SCORES = {{
    {100, -20, 10, 5, 5, 10, -20, 100},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {5, -2, -1, -1, -1, -1, -2, 5},
    {10, -2, -1, -1, -1, -1, -2, 10},
    {-20, -50, -2, -2, -2, -2, -50, -20},
    {100, -20, 10, 5, 5, 10, -20, 100},
}};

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

// What the running search shares with every level's code: the nodes counted
// since the process started (leaves included) and the poll.
struct SearchState {
    static constexpr int POLL_INTERVAL = 4096;
    uint64_t nodes = 0;
    PollFn poll = nullptr;
    int calls_to_poll = POLL_INTERVAL; // calls left until the poll is due
};
extern SearchState g_search;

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
    uint64_t given_up = 0; // entries of either side a memory limit gave up
};
FileStatus merge_bin(AIData &ai, const std::string &path, MergeCounts &counts);

// Writes to `out` the entries of the data file at `path` that a table held
// to `bytes` of memory keeps (see TranspositionTable::set_limit): all of them
// when they fit at the table's planned load, otherwise the more valuable
// near each home, and of those the most valuable (then the lowest keys)
// that the planned load holds. The same file gives the same entries in every
// run, and compacting the result again under the same budget keeps them all.
// `out` may be `path` itself. Throws std::invalid_argument for a budget below
// TranspositionTable::MIN_LIMIT_BYTES.
struct CompactCounts {
    uint64_t kept = 0;    // entries written
    uint64_t dropped = 0; // entries of the file given up to the budget
};
FileStatus compact_bin(const std::string &path, const std::string &out, size_t bytes,
                       CompactCounts &counts);

// ------------------------------------------------------------- kernels ---
//
// The rules, the evaluation and the search are the engine's hot code. It is
// compiled once for each instruction-set level into a namespace of that
// name: baseline (x86-64), avx2 (x86-64-v3) and avx512 (x86-64-v4 with
// VPOPCNTDQ), the last two from level_avx2.cpp and level_avx512.cpp.
// QUADREL_LEVEL names the level a file is compiled for: baseline unless it
// says otherwise. minimax() and the perft run at the fastest level the
// processor supports, chosen once (levels.cpp); everything else uses the
// baseline forms.

// One level's entry points.
struct Level {
    const char *name;
    SearchResult (*minimax)(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                            double beta, PollFn poll);
    uint64_t (*count_leaves)(uint64_t own, uint64_t opp, int depth);
    uint64_t (*legal_moves)(uint64_t own, uint64_t opp);
    uint64_t (*flips_of)(uint64_t own, uint64_t opp, int square);
    Mobility (*mobility)(const Position &pos);
    void (*mobility_8)(const Position *positions, int count, Mobility *out);
    double (*evaluate)(const Position &pos, int32_t player);
    void (*evaluate_many)(const Position *positions, int count, int32_t player, double *values);
};

#ifndef QUADREL_LEVEL
#define QUADREL_LEVEL baseline
#ifdef QUADREL_NATIVE
// A build for the building machine alone: the kernels of the level its
// compiler flags give.
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) &&                      \
    defined(__AVX512VL__) && defined(__AVX512VPOPCNTDQ__)
#define QUADREL_LEVEL_NUMBER 4
#elif defined(__AVX2__) && defined(__BMI2__)
#define QUADREL_LEVEL_NUMBER 3
#else
#define QUADREL_LEVEL_NUMBER 1
#endif
#else
#define QUADREL_LEVEL_NUMBER 1
#endif
#endif

namespace QUADREL_LEVEL {

// The bitboards of `board` for a search with `player` to move at the root.
Position position_from_board(const Board &board, int32_t player);

// rules

// Discs of `player` and of its opponents (every other disc).
uint64_t own_discs(const Position &pos, int32_t player);
// All squares where a side owning `own` may play against `opp`.
uint64_t legal_moves(uint64_t own, uint64_t opp);
Mobility mobility(const Position &pos);
// The mobility of up to eight positions at once (as mobility() of each).
void mobility_8(const Position *positions, int count, Mobility *out);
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

// evaluation

// Static value from black's point of view. A position whose side to move
// has no legal move is scored as a finished game.
double evaluate(const Position &pos, int32_t player);
// evaluate() of `count` positions with the same side to move, together.
void evaluate_many(const Position *positions, int count, int32_t player, double *values);

// search
SearchResult search_root(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                         double beta, PollFn poll);

// This level's entry points.
extern const Level LEVEL;

} // namespace QUADREL_LEVEL

using namespace QUADREL_LEVEL;

// The levels compiled into this build that the processor supports, baseline
// first.
std::span<const Level *const> supported_levels();
// The fastest of them, which minimax() and the perft use.
const Level &fastest_level();

// Searches `board` with `player` to move from the root key of that position,
// at the fastest level. A search whose window is empty (alpha >= beta)
// stores nothing: its nodes search only their first move, so their values
// bound nothing.
SearchResult minimax(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                     double beta, PollFn poll = nullptr);

// Number of nodes visited by searches since process start (leaves included).
uint64_t nodes_searched();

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

// One cache line of the solver's table: three entries, each a position (the
// mover's discs first) with a lower and an upper bound of its score, its
// best move so far and its empty squares (0 marks a free slot).
struct alignas(64) SolveBucket {
    uint64_t discs[6];
    int8_t lower[3];
    int8_t upper[3];
    uint8_t move[3];
    uint8_t empties[3];
    uint8_t date[3]; // the solve that last wrote the entry
    uint8_t unused;
};
static_assert(sizeof(SolveBucket) == 64);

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
    // memory and the entries.
    void set_bytes(size_t bytes);
    size_t bytes() const { return bytes_; }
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

// The state of one solve that every level's code shares.
struct SolveRun {
    SolveTable *table = nullptr;
    const uint8_t *edge_stable = nullptr; // 256 x 256: (own row, opp row) -> own stable discs
    SolveLimits limits;
    // Called when the node count reaches `check_at`: throws to stop the
    // solve, otherwise returns the next count at which to call it.
    uint64_t (*check)(SolveRun &run, uint64_t nodes) = nullptr;
    double started = 0.0;   // steady clock, seconds
    double next_poll = 0.0; // when the poll is due
    // For measuring the move ordering only: at nodes with at least
    // `first_move_empties` empties, the move to try first (or 64 for none).
    int (*first_move)(SolveRun &run, uint64_t own, uint64_t opp) = nullptr;
    int first_move_empties = 64;
    void *first_move_data = nullptr;
};

// Thrown by a check when a budget has run out.
struct SolveStopped {};

// One level's solver.
struct SolverLevel {
    const char *name;
    Solution (*solve)(uint64_t own, uint64_t opp, bool every_move, SolveRun &run);
    // Discs of `own` that no continuation of the game can turn over (a
    // subset of them: what the solver's stability cut-off counts).
    uint64_t (*stable_discs)(uint64_t own, uint64_t opp, const uint8_t *edge_stable);
    // The places in ORDER_WEIGHTS whose sum is the solver's guess at a
    // position's score (ORDER_FEATURES of them, written to `out`).
    void (*order_features)(uint64_t own, uint64_t opp, uint32_t *out);
};

// The solver orders its moves at high empties by a guess at the final
// score: a sum of weights, one for the contents of each line and corner
// region of the board seen from each side of the board, and one for each
// side's number of moves. ORDER_WEIGHTS are in 1/ORDER_SCALE discs, fitted
// to exact scores by scripts/train-order (order_weights.cpp).
inline constexpr int ORDER_FEATURES = 42;
inline constexpr int ORDER_SCALE = 16;
inline constexpr size_t ORDER_WEIGHT_COUNT = 55794;
extern const int16_t ORDER_WEIGHTS[ORDER_WEIGHT_COUNT];

// The solver of a level (the one of the same name).
const SolverLevel &solver_level(const Level &level);
// Solves at the given level; `prepare` may set the run's measuring hooks.
Solution solve_at(const SolverLevel &level, uint64_t own, uint64_t opp, bool every_move,
                  const SolveLimits &limits, SolveTable &table,
                  void (*prepare)(SolveRun &run, void *data) = nullptr, void *data = nullptr);
// The edge stability table the solvers take.
const uint8_t *edge_stability_table();

namespace QUADREL_LEVEL {
extern const SolverLevel SOLVER;
} // namespace QUADREL_LEVEL

} // namespace quadrel
