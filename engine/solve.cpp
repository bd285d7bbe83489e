// The endgame solver's search, compiled for every level (see engine.h for
// what it answers). A null-window alpha-beta over exact final scores:
//
// - the last four empty squares without move generation: each empty square
//   is tried where an opponent disc touches it, the odd quadrants first, and
//   the very last move only counts what it would turn over (the board is full
//   but for that square, so a line's flips follow from the mover's discs in
//   it alone);
// - from 5 empties: moves from the move generator, in parity order up to
//   PARITY_MAX empties and fastest first above (the opponent's mobility after
//   the move), with a cut-off by the opponent's stable discs;
// - from TABLE_MIN empties: the table of bounds, its best move first,
//   enhanced transposition cut-offs (a child whose stored bound already
//   refutes the window), and from SHALLOW_MIN the rest ordered by a shallow
//   search whose leaves are a guess at the score from the board's lines
//   and corners (order_guess: weights fitted to exact scores).
//
// Scores are for the side to move. The root finds the best score by
// null-window tests over all its moves, then gives every move not yet known
// to fall short a test that only a tie with the best score passes, so every
// best move is verified.
//
// What each part gives, measured on FFO #40-#42 (processor time of the whole
// solve, single-threaded, the AVX2 level; the switches below turn each part
// off for such measurements): the last four empties without move
// generation 1.28 times as fast; counting the last move's flips 1.03; the
// table from 9 empties rather than 11 (0.81 times the nodes) or 7 (1.15
// times the time) 1.02; enhanced transposition cut-offs 1.10 (0.89 times
// the nodes); the shallow-search order 1.33 (0.64 times the nodes), and its
// leaves guessed by the fitted weights rather than by mobility and corners
// (with SHALLOW_MARGIN) a further 1.39 on FFO #40-#44 and 1.05 on #45-#49
// (0.72 times the nodes over #40-#49); parity
// order up to 6 empties rather than 8 1.14; the stability cut-off 0.96
// times the nodes at about the same time. The root's tests over all moves,
// against an exact search of the first move and then windows around the
// best: 0.70 times the nodes; asking each other move first whether it
// reaches the leader's score (which spares most of them the test for a
// tie): 0.85 times the nodes on random 18-22 empty positions, 0.96 on FFO
// #40-#44. The table's move tried before the other moves are generated:
// 1.04-1.09 times as fast. The move rules inlined: 1.09; the table in
// huge pages: 1.12.
#include "engine.h"
#include "solver.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace quadrel::QUADREL_LEVEL {

// Its own namespace: a level compiles the rules and the search into the
// same file, whose helpers have names of their own.
namespace endgame {
namespace {

#ifdef QUADREL_RULES_INLINE
// A level's file includes the rules before this file: their bodies inline
// into the search under the names the search uses, which hide the level's
// own.
[[gnu::always_inline]] inline uint64_t legal_moves(uint64_t own, uint64_t opp) {
    return legal_moves_inline(own, opp);
}
[[gnu::always_inline]] inline uint64_t flips_of(uint64_t own, uint64_t opp, int square) {
    return flips_inline(own, opp, square);
}
#endif

#ifndef QUADREL_SOLVE_TABLE_MIN
#define QUADREL_SOLVE_TABLE_MIN 9
#endif
#ifndef QUADREL_SOLVE_PARITY_MAX
#define QUADREL_SOLVE_PARITY_MAX 6
#endif
#ifndef QUADREL_SOLVE_STABILITY
#define QUADREL_SOLVE_STABILITY 1
#endif
#ifndef QUADREL_SOLVE_ETC
#define QUADREL_SOLVE_ETC 1
#endif
#ifndef QUADREL_SOLVE_STABILITY_MIN
#define QUADREL_SOLVE_STABILITY_MIN 5
#endif
#ifndef QUADREL_SOLVE_LAST_COUNT
#define QUADREL_SOLVE_LAST_COUNT 1
#endif
#ifndef QUADREL_SOLVE_LAST_FOUR
#define QUADREL_SOLVE_LAST_FOUR 1
#endif

// The empties from which the table is used, up to which moves go in parity
// order rather than fastest first, and from which a shallow search orders.
constexpr int TABLE_MIN = QUADREL_SOLVE_TABLE_MIN;
constexpr int PARITY_MAX = QUADREL_SOLVE_PARITY_MAX;
constexpr bool USE_STABILITY = QUADREL_SOLVE_STABILITY != 0;
constexpr bool USE_ETC = QUADREL_SOLVE_ETC != 0;
constexpr bool USE_LAST_COUNT = QUADREL_SOLVE_LAST_COUNT != 0;
constexpr int LOW_MAX = QUADREL_SOLVE_LAST_FOUR ? 4 : 1;

#ifndef QUADREL_SOLVE_SHALLOW_MIN
#define QUADREL_SOLVE_SHALLOW_MIN 12
#endif
constexpr int SHALLOW_MIN = QUADREL_SOLVE_SHALLOW_MIN;
#ifndef QUADREL_SOLVE_SHALLOW_DEPTH
#define QUADREL_SOLVE_SHALLOW_DEPTH 6
#endif
constexpr int SHALLOW_MAX_DEPTH = QUADREL_SOLVE_SHALLOW_DEPTH;
// From this depth on the shallow search tries its moves fastest first, so
// that more of them are cut off. Its values stay the same (every call from
// the ordering has a full window); the shallow searches took a fifth of
// the time of FFO #48, and the whole solve is 1.04-1.06 times as fast on
// FFO #40-#47 with the same nodes.
constexpr int SHALLOW_SORT_MIN = 2;
// How far below the best move so far a move's shallow value is still made
// exact: 8 discs searched the same nodes as exact values for every move
// and 1.11 times as fast on FFO #45-#49 (4 discs: 1.06 times the nodes;
// 1 disc: 1.19 times).
constexpr int SHALLOW_MARGIN = 8 * ORDER_SCALE;

constexpr int NO_SCORE = -128;     // below every score: nothing searched yet
constexpr int GUESS_MAX = 1 << 20; // beyond every shallow search value
constexpr int FIRST = -(1 << 30);  // the key of a move to try first
constexpr int SCORE_MAX = 64;
constexpr uint8_t NO_MOVE = 64;

constexpr uint64_t FILE_A = 0x0101010101010101ULL;
constexpr uint64_t NOT_COL_0 = 0xfefefefefefefefeULL;
constexpr uint64_t NOT_COL_7 = 0x7f7f7f7f7f7f7f7fULL;
constexpr uint64_t CORNERS = 0x8100000000000081ULL;
constexpr uint64_t INTERIOR = 0x007e7e7e7e7e7e00ULL;
// (col, row) of bit r of a byte -> bit r of the top byte, for a column;
// each bit lands on a place of its own, so no carries mix them.
constexpr uint64_t COLUMN_GATHER = 0x0102040810204080ULL;

constexpr int col(int sq) { return sq & 7; }
constexpr int row(int sq) { return sq >> 3; }

struct SquareMasks {
    std::array<uint64_t, 64> neighbours{};
    std::array<uint64_t, 64> diagonal{};      // col - row constant, the square included
    std::array<uint64_t, 64> anti_diagonal{}; // col + row constant
    std::array<uint64_t, 16> quadrants{};     // the squares of a set of quadrants
    std::array<uint8_t, 64> quadrant{};       // 1 << quadrant of each square
    std::array<uint64_t, 15> diagonals{};     // the lines of each kind, for full-line tests
    std::array<uint64_t, 15> anti_diagonals{};
    std::array<uint64_t, 256> column_of_byte{}; // bit r -> square (0, r)
};

constexpr SquareMasks make_square_masks() {
    SquareMasks m;
    for (int sq = 0; sq < 64; ++sq) {
        for (int dc = -1; dc <= 1; ++dc)
            for (int dr = -1; dr <= 1; ++dr) {
                const int c = col(sq) + dc, r = row(sq) + dr;
                if ((dc || dr) && c >= 0 && c < 8 && r >= 0 && r < 8)
                    m.neighbours[sq] |= bit(r * 8 + c);
            }
        for (int other = 0; other < 64; ++other) {
            if (col(other) - row(other) == col(sq) - row(sq)) m.diagonal[sq] |= bit(other);
            if (col(other) + row(other) == col(sq) + row(sq)) m.anti_diagonal[sq] |= bit(other);
        }
        const int q = (row(sq) >= 4 ? 2 : 0) + (col(sq) >= 4 ? 1 : 0);
        m.quadrant[sq] = static_cast<uint8_t>(1 << q);
        m.diagonals[col(sq) - row(sq) + 7] |= bit(sq);
        m.anti_diagonals[col(sq) + row(sq)] |= bit(sq);
    }
    for (int set = 0; set < 16; ++set)
        for (int sq = 0; sq < 64; ++sq)
            if (set & m.quadrant[sq]) m.quadrants[set] |= bit(sq);
    for (int b = 0; b < 256; ++b)
        for (int r = 0; r < 8; ++r)
            if (b >> r & 1) m.column_of_byte[b] |= bit(r * 8);
    return m;
}

constexpr SquareMasks MASKS = make_square_masks();

// LAST_FLIPS[p][line]: the discs a move on place p of a line of eight turns
// over when every other place of the line holds a disc, the mover's where
// `line` has a bit (the board's last empty square).
constexpr std::array<std::array<uint8_t, 256>, 8> make_last_flips() {
    std::array<std::array<uint8_t, 256>, 8> t{};
    for (int p = 0; p < 8; ++p)
        for (int line = 0; line < 256; ++line) {
            int count = 0;
            for (int step : {-1, 1}) {
                int run = 0, at = p + step;
                while (at >= 0 && at < 8 && !(line >> at & 1)) ++run, at += step;
                if (at >= 0 && at < 8) count += run;
            }
            t[p][line] = static_cast<uint8_t>(count);
        }
    return t;
}

constexpr std::array<std::array<uint8_t, 256>, 8> LAST_FLIPS = make_last_flips();

// The discs a move on `sq` turns over on a board whose only empty square is
// `sq`, `own` being the mover's discs. A line is read by multiplying its
// discs into the top byte: a row or diagonal by column, a column by row
// (each disc lands on a bit of its own, so nothing carries). Beyond a short
// diagonal's ends the bits read as opponent discs, which never end a run.
inline int last_flips(uint64_t own, int sq) {
    const int c = col(sq), r = row(sq);
    return LAST_FLIPS[c][(own >> (r * 8)) & 0xff] +
           LAST_FLIPS[r][(((own >> c) & FILE_A) * COLUMN_GATHER) >> 56] +
           LAST_FLIPS[c][((own & MASKS.diagonal[sq]) * FILE_A) >> 56] +
           LAST_FLIPS[c][((own & MASKS.anti_diagonal[sq]) * FILE_A) >> 56];
}

// The score of a finished game: the empty squares go to the winner.
inline int final_score(uint64_t own, uint64_t opp) {
    const int o = std::popcount(own), p = std::popcount(opp);
    const int diff = o - p;
    const int empties = 64 - o - p;
    return diff > 0 ? diff + empties : diff < 0 ? diff - empties : 0;
}

// The empty squares in the quadrants holding an odd number of them.
inline uint64_t odd_quadrants(uint64_t empty) {
    int set = 0;
    for (int q = 0; q < 4; ++q) set |= (std::popcount(empty & MASKS.quadrants[1 << q]) & 1) << q;
    return empty & MASKS.quadrants[set];
}

uint64_t full_rows(uint64_t filled) {
    uint64_t t = filled & (filled >> 4);
    t &= t >> 2;
    t &= t >> 1;
    return (t & FILE_A) * 0xff;
}

uint64_t full_columns(uint64_t filled) {
    uint64_t t = filled & (filled >> 32);
    t &= t >> 16;
    t &= t >> 8;
    return (t & 0xff) * FILE_A;
}

uint64_t full_lines(uint64_t filled, const std::array<uint64_t, 15> &lines) {
    uint64_t full = 0;
    for (uint64_t line : lines)
        if ((filled & line) == line) full |= line;
    return full;
}

uint64_t column_byte(uint64_t discs, int c) {
    return (((discs >> c) & FILE_A) * COLUMN_GATHER) >> 56;
}

// Discs of `own` that the rest of the game cannot turn over: those the edge
// table holds stable (an edge square is never flanked across the edge),
// those whose four lines are full, and those whose every line is full or
// has a stable own disc beside it (a run that flanked this disc would take
// that one too).
uint64_t stable_discs(uint64_t own, uint64_t opp, const uint8_t *edge_table) {
    auto edge = [edge_table](uint64_t own_line, uint64_t opp_line) {
        return uint64_t{edge_table[(own_line & 0xff) * 256 + (opp_line & 0xff)]};
    };
    const uint64_t filled = own | opp;
    uint64_t stable = edge(own, opp) | edge(own >> 56, opp >> 56) << 56 |
                      MASKS.column_of_byte[edge(column_byte(own, 0), column_byte(opp, 0))] |
                      MASKS.column_of_byte[edge(column_byte(own, 7), column_byte(opp, 7))] << 7;
    const uint64_t rows = full_rows(filled), cols = full_columns(filled);
    const uint64_t diag = full_lines(filled, MASKS.diagonals);
    const uint64_t anti = full_lines(filled, MASKS.anti_diagonals);
    const uint64_t inner = own & INTERIOR;
    stable |= inner & rows & cols & diag & anti;
    for (;;) {
        const uint64_t h = rows | ((stable << 1) & NOT_COL_0) | ((stable >> 1) & NOT_COL_7);
        const uint64_t v = cols | (stable << 8) | (stable >> 8);
        const uint64_t d = diag | ((stable << 9) & NOT_COL_0) | ((stable >> 9) & NOT_COL_7);
        const uint64_t a = anti | ((stable << 7) & NOT_COL_7) | ((stable >> 7) & NOT_COL_0);
        const uint64_t more = stable | (inner & h & v & d & a);
        if (more == stable) return stable;
        stable = more;
    }
}

// --------------------------------------------------- the order's guess ---

// The board turned a quarter (square (c, r) to (r, 7 - c)): a transpose,
// then the rows in reverse order.
constexpr uint64_t rotate(uint64_t x) {
    uint64_t t = 0x0f0f0f0f00000000ULL & (x ^ (x << 28));
    x ^= t ^ (t >> 28);
    t = 0x3333000033330000ULL & (x ^ (x << 14));
    x ^= t ^ (t >> 14);
    t = 0x5500550055005500ULL & (x ^ (x << 7));
    x ^= t ^ (t >> 7);
    return __builtin_bswap64(x);
}

// TERNARY[b]: the bits of b as base-3 digits, for a pattern's index (own
// discs count 1, the opponent's 2).
constexpr std::array<uint16_t, 512> make_ternary() {
    std::array<uint16_t, 512> t{};
    for (int b = 0; b < 512; ++b)
        for (int i = 8, v = 0; i >= 0; --i) {
            v = v * 3 + (b >> i & 1);
            t[b] = static_cast<uint16_t>(v);
        }
    return t;
}
constexpr std::array<uint16_t, 512> TERNARY = make_ternary();

// Where each pattern's weights start in ORDER_WEIGHTS: rows 1 to 4 from the
// edge, the corner's 3x3 squares, the diagonals of 8 down to 4 squares
// (those starting on the edge's squares 0 to 4), then each side's number
// of moves (0 to 32; more moves read as 32, beyond the positions the weights
// were fitted to).
constexpr int ORDER_ROWS = 0;       // 4 x 3^8
constexpr int ORDER_CORNER = 26244; // 3^9
constexpr int ORDER_DIAGONALS[5] = {45927, 52488, 54675, 55404, 55647};
constexpr int ORDER_MOBILITY = 55728; // 2 x 33
constexpr int ORDER_MOBILITY_MAX = 32;
static_assert(ORDER_MOBILITY + 2 * (ORDER_MOBILITY_MAX + 1) ==
              static_cast<int>(ORDER_WEIGHT_COUNT));

constexpr int pattern(uint32_t own_bits, uint32_t opp_bits) {
    return TERNARY[own_bits] + 2 * TERNARY[opp_bits];
}

// The squares a1-c1, a2-c2, a3-c3 as nine bits.
constexpr uint32_t corner_bits(uint64_t x) {
    return static_cast<uint32_t>((x & 7) | ((x >> 5) & 0x38) | ((x >> 10) & 0x1c0));
}

// A diagonal's squares, gathered by column (one square a column, so the
// product carries nothing), starting from square (k, 0).
inline uint32_t diagonal_bits(uint64_t x, int k) {
    return static_cast<uint32_t>(((x & MASKS.diagonals[k + 7]) * FILE_A) >> (56 + k));
}

// A side's number of moves as a place among its mobility weights.
inline int mobility_place(uint64_t moves) {
    return std::min(std::popcount(moves), ORDER_MOBILITY_MAX);
}

// Calls use(place) for each of the guess's ORDER_FEATURES weights.
template <typename Use>
[[gnu::always_inline]] inline void for_each_order_feature(uint64_t own, uint64_t opp, Use &&use) {
    uint64_t o = own, p = opp;
    for (int side = 0; side < 4; ++side) {
        for (int r = 0; r < 4; ++r)
            use(ORDER_ROWS + r * 6561 +
                pattern(static_cast<uint32_t>(o >> (8 * r) & 0xff),
                        static_cast<uint32_t>(p >> (8 * r) & 0xff)));
        use(ORDER_CORNER + pattern(corner_bits(o), corner_bits(p)));
        for (int k = 0; k < 5; ++k)
            use(ORDER_DIAGONALS[k] + pattern(diagonal_bits(o, k), diagonal_bits(p, k)));
        o = rotate(o);
        p = rotate(p);
    }
    use(ORDER_MOBILITY + mobility_place(legal_moves(own, opp)));
    use(ORDER_MOBILITY + ORDER_MOBILITY_MAX + 1 + mobility_place(legal_moves(opp, own)));
}

void order_features(uint64_t own, uint64_t opp, uint32_t *out) {
    for_each_order_feature(own, opp, [&out](int place) { *out++ = static_cast<uint32_t>(place); });
}

// The guess at the score for the side to move, in 1/ORDER_SCALE discs.
inline int order_guess(uint64_t own, uint64_t opp) {
    int sum = 0;
    for_each_order_feature(own, opp, [&sum](int place) { sum += ORDER_WEIGHTS[place]; });
    return sum;
}

// A move, its flips and its place in the order (lower goes first).
struct Move {
    uint64_t flips;
    int square;
    int key; // lower goes first
};

class Search {
public:
    Search(SolveRun &run, int empties)
        : run_(run), buckets_(run.table->buckets()), shift_(run.table->shift_for(empties)),
          date_(run.table->next_date()), edge_(run.edge_stable) {}

    uint64_t nodes = 0;

    // Exact within (alpha, beta); otherwise a bound on the far side of it.
    int pvs(uint64_t own, uint64_t opp, int alpha, int beta, int empties);
    // Tells whether the score is above alpha: a lower bound above alpha,
    // or an upper bound at or below it.
    int nws(uint64_t own, uint64_t opp, int alpha, int empties) {
        if (empties >= TABLE_MIN) return nws_table(own, opp, alpha, empties);
        if (empties > LOW_MAX) return nws_mid(own, opp, alpha, empties);
        return nws_low(own, opp, alpha, empties);
    }

    // The score the root's first test asks about: 0, or from SHALLOW_MIN
    // empties the shallow search's value of the first move, a whole even
    // score. The tests then start near the score instead of climbing to it
    // from 0, two discs at a time: 0.86 / 0.90 times the nodes on random
    // 20 / 22 empty positions, 0.96 on FFO #40-#49.
    static int first_guess(uint64_t own, uint64_t opp, int empties, const Move &first) {
        if (empties < SHALLOW_MIN) return 0;
        const int v = -shallow(opp ^ first.flips, own ^ first.flips ^ bit(first.square),
                               SHALLOW_MAX_DEPTH, -GUESS_MAX, GUESS_MAX);
        const int pairs = (std::abs(v) + ORDER_SCALE) / (2 * ORDER_SCALE); // rounded
        return std::clamp(2 * (v < 0 ? -pairs : pairs), -SCORE_MAX, SCORE_MAX);
    }

    // The moves of the root in the order to try them (empties counted).
    int order_root(uint64_t own, uint64_t opp, int empties, Move *moves);

    // The table's best move of a position, or NO_MOVE.
    int table_move(uint64_t own, uint64_t opp) const {
        const SolveBucket *b = bucket(own, opp);
        for (int i = 0; i < 3; ++i)
            if (b->discs[2 * i] == own && b->discs[2 * i + 1] == opp && b->empties[i])
                return b->move[i];
        return NO_MOVE;
    }

private:
    void visit() {
        if (++nodes >= check_at_) check_at_ = run_.check(run_, nodes);
    }

    // The move a measuring run hands the search to try first, or NO_MOVE.
    int hint(uint64_t own, uint64_t opp, int empties) {
        if (!run_.first_move || empties < run_.first_move_empties) return NO_MOVE;
        return run_.first_move(run_, own, opp);
    }

    // ------------------------------------------------------- the table ---

    SolveBucket *bucket(uint64_t own, uint64_t opp) const {
        const uint64_t h = (own ^ (opp * 0x9E3779B97F4A7C15ULL)) * 0xD6E8FEB86659FD93ULL;
        return buckets_ + (h >> shift_);
    }

    // The slot holding a position, or -1.
    static int find(const SolveBucket *b, uint64_t own, uint64_t opp) {
        for (int i = 0; i < 3; ++i)
            if (b->discs[2 * i] == own && b->discs[2 * i + 1] == opp && b->empties[i]) return i;
        return -1;
    }

    // Narrows a position's bounds (or takes a slot for it: a free one, else
    // one of an earlier solve, else the one with the fewest empties).
    void store(uint64_t own, uint64_t opp, int empties, int lower, int upper, int move) {
        SolveBucket *b = bucket(own, opp);
        int slot = find(b, own, opp);
        if (slot >= 0) {
            b->lower[slot] = static_cast<int8_t>(std::max<int>(b->lower[slot], lower));
            b->upper[slot] = static_cast<int8_t>(std::min<int>(b->upper[slot], upper));
            if (move != NO_MOVE) b->move[slot] = static_cast<uint8_t>(move);
            b->date[slot] = date_;
            return;
        }
        int least = 1 << 20;
        for (int i = 0; i < 3; ++i) {
            const int worth =
                b->empties[i] == 0 ? -1 : (b->date[i] == date_ ? 256 : 0) + b->empties[i];
            if (worth < least) least = worth, slot = i;
        }
        b->discs[2 * slot] = own;
        b->discs[2 * slot + 1] = opp;
        b->lower[slot] = static_cast<int8_t>(lower);
        b->upper[slot] = static_cast<int8_t>(upper);
        b->move[slot] = static_cast<uint8_t>(move);
        b->empties[slot] = static_cast<uint8_t>(empties);
        b->date[slot] = date_;
    }

    // ------------------------------------------------------- stability ---

    // Whether the opponent's stable discs hold the score at or below alpha;
    // `bound` then gets that upper bound. The bound can reach alpha only
    // when the opponent has enough discs at all, a test that comes free.
    bool stability_cut(uint64_t own, uint64_t opp, int alpha, int empties, int &bound) const {
        if (!USE_STABILITY || empties < QUADREL_SOLVE_STABILITY_MIN ||
            SCORE_MAX - 2 * std::popcount(opp) > alpha)
            return false;
        bound = SCORE_MAX - 2 * std::popcount(stable_discs(opp, own, edge_));
        return bound <= alpha;
    }

    // ------------------------------------------------------ last empties ---

    // One empty square left: the exact score.
    int solve_1(uint64_t own, int sq) {
        ++nodes;
        const int diff = 2 * std::popcount(own) - 63;
        if (!USE_LAST_COUNT) {
            const uint64_t opp = ~(own | bit(sq));
            int n = std::popcount(flips_of(own, opp, sq));
            if (n) return diff + 2 * n + 1;
            n = std::popcount(flips_of(opp, own, sq));
            if (n) return diff - 2 * n - 1;
            return diff > 0 ? diff + 1 : diff - 1;
        }
        int flips = last_flips(own, sq);
        if (flips) return diff + 2 * flips + 1;
        flips = last_flips(~(own | bit(sq)), sq);
        if (flips) return diff - 2 * flips - 1;
        return diff > 0 ? diff + 1 : diff - 1;
    }

    int solve_2(uint64_t own, uint64_t opp, int alpha, int x1, int x2) {
        ++nodes;
        int best = NO_SCORE;
        uint64_t f;
        if ((MASKS.neighbours[x1] & opp) && (f = flips_of(own, opp, x1))) {
            best = -solve_1(opp ^ f, x2);
            if (best > alpha) return best;
        }
        if ((MASKS.neighbours[x2] & opp) && (f = flips_of(own, opp, x2)))
            return std::max(best, -solve_1(opp ^ f, x1));
        if (best != NO_SCORE) return best;
        // A pass: the opponent moves, and the mover has the last square.
        if ((MASKS.neighbours[x1] & own) && (f = flips_of(opp, own, x1))) {
            best = solve_1(own ^ f, x2);
            if (best <= alpha) return best;
        }
        if ((MASKS.neighbours[x2] & own) && (f = flips_of(opp, own, x2))) {
            const int v = solve_1(own ^ f, x1);
            return best == NO_SCORE ? v : std::min(best, v);
        }
        return best != NO_SCORE ? best : final_score(own, opp);
    }

    int solve_3(uint64_t own, uint64_t opp, int alpha, int x1, int x2, int x3, bool passed) {
        ++nodes;
        int best = NO_SCORE;
        const int order[3][3] = {{x1, x2, x3}, {x2, x1, x3}, {x3, x1, x2}};
        for (const auto &o : order) {
            uint64_t f;
            if ((MASKS.neighbours[o[0]] & opp) && (f = flips_of(own, opp, o[0]))) {
                const int v = -solve_2(opp ^ f, own ^ f ^ bit(o[0]), -alpha - 1, o[1], o[2]);
                if (v > alpha) return v;
                best = std::max(best, v);
            }
        }
        if (best != NO_SCORE) return best;
        if (passed) return final_score(own, opp);
        return -solve_3(opp, own, -alpha - 1, x1, x2, x3, true);
    }

    int solve_4(uint64_t own, uint64_t opp, int alpha, const int *x, bool passed) {
        ++nodes;
        int best = NO_SCORE;
        for (int i = 0; i < 4; ++i) {
            uint64_t f;
            const int sq = x[i];
            if ((MASKS.neighbours[sq] & opp) && (f = flips_of(own, opp, sq))) {
                int rest[3], k = 0;
                for (int j = 0; j < 4; ++j)
                    if (j != i) rest[k++] = x[j];
                sort_by_parity_3(rest, ~(own | opp | bit(sq)));
                const int v = -solve_3(opp ^ f, own ^ f ^ bit(sq), -alpha - 1, rest[0], rest[1],
                                       rest[2], false);
                if (v > alpha) return v;
                best = std::max(best, v);
            }
        }
        if (best != NO_SCORE) return best;
        if (passed) return final_score(own, opp);
        return -solve_4(opp, own, -alpha - 1, x, true);
    }

    // Three squares: one alone in its quadrant goes first.
    static void sort_by_parity_3(int *x, uint64_t empty) {
        const uint64_t odd = odd_quadrants(empty);
        if (odd & bit(x[0])) return;
        if (odd & bit(x[1]))
            std::swap(x[0], x[1]);
        else if (odd & bit(x[2]))
            std::swap(x[0], x[2]);
    }

    int nws_low(uint64_t own, uint64_t opp, int alpha, int empties) {
        const uint64_t empty = ~(own | opp);
        switch (empties) {
        case 0: ++nodes; return final_score(own, opp);
        case 1: return solve_1(own, std::countr_zero(empty));
        case 2: {
            const int x1 = std::countr_zero(empty);
            return solve_2(own, opp, alpha, x1, std::countr_zero(empty & (empty - 1)));
        }
        default: {
            int x[4], k = 0;
            const uint64_t odd = odd_quadrants(empty);
            for (uint64_t m = empty & odd; m; m &= m - 1) x[k++] = std::countr_zero(m);
            for (uint64_t m = empty & ~odd; m; m &= m - 1) x[k++] = std::countr_zero(m);
            if (empties == 3) return solve_3(own, opp, alpha, x[0], x[1], x[2], false);
            return solve_4(own, opp, alpha, x, false);
        }
        }
    }

    // ------------------------------------------------- generated moves ---

    // The fewer moves the opponent has after a move (a corner counting
    // twice), the earlier the move goes; at equal mobility a move into a
    // quadrant with an odd number of empties first (0.95 times the nodes;
    // the opponent's potential mobility as a further term changed nothing
    // measurable).
    static int fastest_first_key(uint64_t own, uint64_t opp, uint64_t flips, int sq, uint64_t odd) {
        const uint64_t theirs = legal_moves(opp ^ flips, own ^ flips ^ bit(sq));
        return (std::popcount(theirs) + std::popcount(theirs & CORNERS)) * 2 +
               ((odd & bit(sq)) ? 0 : 1);
    }

    static int list_moves(uint64_t own, uint64_t opp, uint64_t moves, Move *out) {
        int count = 0;
        const uint64_t odd = odd_quadrants(~(own | opp));
        for (; moves; moves &= moves - 1) {
            const int sq = std::countr_zero(moves);
            const uint64_t f = flips_of(own, opp, sq);
            out[count++] = {f, sq, fastest_first_key(own, opp, f, sq, odd)};
        }
        return count;
    }

    // A shallow alpha-beta search with order_guess at its leaves.
    static int shallow(uint64_t own, uint64_t opp, int depth, int alpha, int beta) {
        if (depth == 0) return order_guess(own, opp);
        const uint64_t moves = legal_moves(own, opp);
        if (!moves) {
            if (!legal_moves(opp, own)) return final_score(own, opp) * ORDER_SCALE;
            return -shallow(opp, own, depth, -beta, -alpha);
        }
        int best = -GUESS_MAX;
        // Searches a move; true when it cuts the rest off.
        auto cuts = [&](uint64_t f, int sq) {
            const int v =
                -shallow(opp ^ f, own ^ f ^ bit(sq), depth - 1, -beta, -std::max(alpha, best));
            best = std::max(best, v);
            return best >= beta;
        };
        if (depth >= SHALLOW_SORT_MIN) {
            Move list[MAX_MOVES];
            const int count = list_moves(own, opp, moves, list);
            for (int i = 0; i < count; ++i) {
                select(list, i, count);
                if (cuts(list[i].flips, list[i].square)) break;
            }
            return best;
        }
        for (uint64_t m = moves; m; m &= m - 1) {
            const int sq = std::countr_zero(m);
            if (cuts(flips_of(own, opp, sq), sq)) break;
        }
        return best;
    }

    // From SHALLOW_MIN empties the moves go in the order of a shallow search
    // one ply deeper every two empties (up to SHALLOW_MAX_DEPTH plies) plus
    // the fastest-first key, each of its steps weighing a disc (an opponent
    // move two); a move already put first stays first. The shallow value
    // alone, the key breaking ties, searched 1.7 times the nodes on FFO
    // #40-#44; the key's steps at a quarter or four times a disc 1.2 to 1.4
    // times. With the earlier guess from mobility and corners: from 9
    // empties it searched 0.8 times the nodes of starting at 12 but took 1.4
    // times as long (its own nodes are not counted), and at most 4 plies was
    // as good up to 23 empties but searched 1.1 to 1.7
    // times the nodes on FFO #45, #46 and #48 (24 and 25 empties).
    static void order_by_shallow_search(uint64_t own, uint64_t opp, int empties, Move *list,
                                        int count) {
        if (empties < SHALLOW_MIN) return;
        const int depth = std::min(SHALLOW_MAX_DEPTH, 1 + (empties - SHALLOW_MIN) / 2);
        // A move's value is exact only when it comes within SHALLOW_MARGIN of
        // the best so far; a worse one is only shown to be that much worse,
        // which is enough to put it behind.
        int least = GUESS_MAX; // the child's value after the best move so far
        for (int i = 0; i < count; ++i) {
            Move &m = list[i];
            if (m.key < 0) continue;
            const int v = shallow(opp ^ m.flips, own ^ m.flips ^ bit(m.square), depth - 1,
                                  -GUESS_MAX, std::min(GUESS_MAX, least + SHALLOW_MARGIN));
            least = std::min(least, v);
            m.key = v + m.key * ORDER_SCALE;
        }
    }

    // Moves the best remaining one to place i.
    static void select(Move *moves, int i, int count) {
        int best = i;
        for (int j = i + 1; j < count; ++j)
            if (moves[j].key < moves[best].key) best = j;
        if (best != i) std::swap(moves[i], moves[best]);
    }

    int pass(uint64_t own, uint64_t opp, int alpha, int empties) {
        if (legal_moves(opp, own)) return -nws(opp, own, -alpha - 1, empties);
        ++nodes;
        return final_score(own, opp);
    }

    int nws_mid(uint64_t own, uint64_t opp, int alpha, int empties) {
        visit();
        const uint64_t moves = legal_moves(own, opp);
        if (!moves) return pass(own, opp, alpha, empties);
        int bound;
        if (stability_cut(own, opp, alpha, empties, bound)) return bound;
        int best = NO_SCORE;
        const int hinted = hint(own, opp, empties);
        if (empties <= PARITY_MAX) {
            const uint64_t odd = odd_quadrants(~(own | opp));
            const uint64_t first = hinted == NO_MOVE ? 0 : bit(hinted);
            for (uint64_t part : {first, moves & odd & ~first, moves & ~odd & ~first}) {
                for (; part; part &= part - 1) {
                    const int sq = std::countr_zero(part);
                    const uint64_t f = flips_of(own, opp, sq);
                    const int v = -nws(opp ^ f, own ^ f ^ bit(sq), -alpha - 1, empties - 1);
                    if (v > alpha) return v;
                    best = std::max(best, v);
                }
            }
            return best;
        }
        Move list[MAX_MOVES];
        const int count = list_moves(own, opp, moves, list);
        for (int i = 0; i < count; ++i)
            if (list[i].square == hinted) list[i].key = -1;
        for (int i = 0; i < count; ++i) {
            select(list, i, count);
            const Move &m = list[i];
            const int v =
                -nws(opp ^ m.flips, own ^ m.flips ^ bit(m.square), -alpha - 1, empties - 1);
            if (v > alpha) return v;
            best = std::max(best, v);
        }
        return best;
    }

    int nws_table(uint64_t own, uint64_t opp, int alpha, int empties) {
        visit();
        const uint64_t moves = legal_moves(own, opp);
        if (!moves) return pass(own, opp, alpha, empties);
        int bound;
        if (stability_cut(own, opp, alpha, empties, bound)) return bound;

        int first = NO_MOVE;
        const SolveBucket *b = bucket(own, opp);
        const int slot = find(b, own, opp);
        if (slot >= 0) {
            if (b->lower[slot] > alpha) return b->lower[slot];
            if (b->upper[slot] <= alpha) return b->upper[slot];
            first = b->move[slot];
        }
        const int hinted = hint(own, opp, empties);
        if (hinted != NO_MOVE) first = hinted;

        int best = NO_SCORE;
        uint64_t rest = moves;
        if (first != NO_MOVE && (moves & bit(first))) {
            // The table's move before the others are generated and ordered:
            // it often refutes the window alone.
            const uint64_t f = flips_of(own, opp, first);
            best = -nws(opp ^ f, own ^ f ^ bit(first), -alpha - 1, empties - 1);
            if (best > alpha) {
                store(own, opp, empties, best, SCORE_MAX, first);
                return best;
            }
            rest &= ~bit(first);
        }
        Move list[MAX_MOVES];
        const int count = list_moves(own, opp, rest, list);
        for (int i = 0; i < count; ++i) {
            Move &m = list[i];
            const uint64_t child_own = opp ^ m.flips, child_opp = own ^ m.flips ^ bit(m.square);
            // Children below TABLE_MIN empties are never stored, so a
            // position at TABLE_MIN probes none: the same nodes, a random
            // memory read a move less (1.04 times as fast on FFO #40-#45,
            // about the machine's noise).
            if (USE_ETC && empties > TABLE_MIN) {
                const SolveBucket *cb = bucket(child_own, child_opp);
                const int cs = find(cb, child_own, child_opp);
                if (cs >= 0 && -cb->upper[cs] > alpha) {
                    store(own, opp, empties, -cb->upper[cs], SCORE_MAX, m.square);
                    return -cb->upper[cs];
                }
            }
        }
        order_by_shallow_search(own, opp, empties, list, count);

        int best_move = first;
        for (int i = 0; i < count; ++i) {
            select(list, i, count);
            const Move &m = list[i];
            const int v =
                -nws(opp ^ m.flips, own ^ m.flips ^ bit(m.square), -alpha - 1, empties - 1);
            if (v > best) {
                best = v;
                if (v > alpha) {
                    store(own, opp, empties, v, SCORE_MAX, m.square);
                    return v;
                }
            }
        }
        store(own, opp, empties, -SCORE_MAX, best, best_move);
        return best;
    }

    SolveRun &run_;
    SolveBucket *buckets_;
    int shift_;
    uint8_t date_;
    const uint8_t *edge_;
    uint64_t check_at_ = 0;
};

int Search::order_root(uint64_t own, uint64_t opp, int empties, Move *moves) {
    const int count = list_moves(own, opp, legal_moves(own, opp), moves);
    const int first = table_move(own, opp);
    for (int i = 0; i < count; ++i)
        if (moves[i].square == first) moves[i].key = FIRST;
    order_by_shallow_search(own, opp, empties, moves, count);
    std::stable_sort(moves, moves + count,
                     [](const Move &a, const Move &b) { return a.key < b.key; });
    return count;
}

int Search::pvs(uint64_t own, uint64_t opp, int alpha, int beta, int empties) {
    visit();
    if (empties == 0) return final_score(own, opp);
    const uint64_t moves = legal_moves(own, opp);
    if (!moves) {
        if (legal_moves(opp, own)) return -pvs(opp, own, -beta, -alpha, empties);
        return final_score(own, opp);
    }
    int first = NO_MOVE;
    if (empties >= TABLE_MIN) {
        const SolveBucket *b = bucket(own, opp);
        const int slot = find(b, own, opp);
        if (slot >= 0) {
            const int lower = b->lower[slot], upper = b->upper[slot];
            if (lower >= beta) return lower;
            if (upper <= alpha) return upper;
            if (lower == upper) return lower;
            first = b->move[slot];
        }
    }
    const int hinted = hint(own, opp, empties);
    if (hinted != NO_MOVE) first = hinted;
    Move list[MAX_MOVES];
    const int count = list_moves(own, opp, moves, list);
    for (int i = 0; i < count; ++i)
        if (list[i].square == first) list[i].key = FIRST;
    order_by_shallow_search(own, opp, empties, list, count);
    int best = NO_SCORE, best_move = NO_MOVE, a = alpha;
    for (int i = 0; i < count; ++i) {
        select(list, i, count);
        const Move &m = list[i];
        const uint64_t child_own = opp ^ m.flips, child_opp = own ^ m.flips ^ bit(m.square);
        int v;
        if (i == 0) {
            v = -pvs(child_own, child_opp, -beta, -a, empties - 1);
        } else {
            v = -nws(child_own, child_opp, -a - 1, empties - 1);
            if (v > a && v < beta) v = -pvs(child_own, child_opp, -beta, -a, empties - 1);
        }
        if (v > best) {
            best = v;
            best_move = m.square;
            if (v > a) a = v;
            if (a >= beta) break;
        }
    }
    if (empties >= TABLE_MIN) {
        const int lower = best > alpha ? best : -SCORE_MAX;
        const int upper = best < beta ? best : SCORE_MAX;
        store(own, opp, empties, lower, upper, best_move);
    }
    return best;
}

// The principal line from a position whose score is known: at each step a
// move that keeps the score (the table's move tried first, then row-major
// order), found by a null-window test; -1 for a pass.
void principal_line(Search &search, uint64_t own, uint64_t opp, int score, std::vector<int> &line) {
    for (;;) {
        uint64_t moves = legal_moves(own, opp);
        if (!moves) {
            if (!legal_moves(opp, own)) return;
            line.push_back(-1);
            std::swap(own, opp);
            score = -score;
            continue;
        }
        const int empties = std::popcount(~(own | opp));
        const int first = search.table_move(own, opp);
        int chosen = -1;
        for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
            for (uint64_t m = moves; m; m &= m - 1) {
                const int sq = std::countr_zero(m);
                if ((pass == 0) != (sq == first)) continue;
                const uint64_t f = flips_of(own, opp, sq);
                // The child scores at most -score; it is exactly that when
                // it does not score above it.
                if (search.nws(opp ^ f, own ^ f ^ bit(sq), -score, empties - 1) <= -score) {
                    chosen = sq;
                    break;
                }
            }
        }
        if (chosen < 0) return; // cannot happen with a true score
        line.push_back(chosen);
        const uint64_t f = flips_of(own, opp, chosen);
        const uint64_t next_own = opp ^ f;
        opp = own ^ f ^ bit(chosen);
        own = next_own;
        score = -score;
    }
}

// The root of a side that has a move. The best score is found by null-window
// tests over all moves at once (is any move above t?), each pass starting
// from the bounds the earlier ones proved (MTD(f) with fail-soft bounds):
// a move far below the best is only ever proved below a test, never solved
// exactly, which an exact search of the first move would do. Then every
// move not yet known to tie or to fall short gets one test that only a tie
// passes.
void solve_moves(Search &search, uint64_t own, uint64_t opp, bool every_move, Solution &out) {
    const int empties = std::popcount(~(own | opp));
    Move list[MAX_MOVES];
    const int count = search.order_root(own, opp, empties, list);
    int lower[MAX_MOVES], upper[MAX_MOVES];
    std::fill(lower, lower + count, -SCORE_MAX);
    std::fill(upper, upper + count, SCORE_MAX);
    auto test = [&](int i, int alpha) { // is move i above alpha? narrows its bounds
        const Move &m = list[i];
        const int v =
            -search.nws(opp ^ m.flips, own ^ m.flips ^ bit(m.square), -alpha - 1, empties - 1);
        if (v > alpha)
            lower[i] = std::max(lower[i], v);
        else
            upper[i] = std::min(upper[i], v);
        return v > alpha;
    };

    int lo = -SCORE_MAX, hi = SCORE_MAX, leader = 0;
    int target = search.first_guess(own, opp, empties, list[0]); // the first test
    bool found_leader = false;
    while (lo < hi) {
        target = std::clamp(target, lo + 2, hi);
        const int alpha = target - 1;
        bool above = false;
        for (int k = -1; k < count && !above; ++k) {
            const int i = k < 0 ? leader : k; // the last move found above a test first
            if (k == leader || upper[i] <= alpha) continue;
            // With a leader at lo, a move is first asked whether it reaches
            // lo at all: most fall short, and then for good, which spares
            // them the test for a tie once the best is known.
            if (found_leader && lower[i] < lo && !test(i, lo - 1)) continue;
            above = lower[i] > alpha || test(i, alpha);
            if (above) leader = i;
        }
        if (above) {
            lo = lower[leader];
            found_leader = true;
            target = lo + 2;
        } else {
            hi = *std::max_element(upper, upper + count);
            target = hi;
        }
    }
    const int best = lo;
    for (int i = 0; i < count; ++i) {
        if (upper[i] < best || lower[i] >= best) continue;
        // Only a tie with the best score passes this test.
        test(i, best - 1);
    }
    for (int i = 0; i < count; ++i)
        if (lower[i] >= best) out.best.push_back(list[i].square);
    std::sort(out.best.begin(), out.best.end());
    out.score = best;

    if (every_move) {
        for (int i = 0; i < count; ++i) {
            if (lower[i] < upper[i]) {
                // The score lies within the bounds: a window just around them
                // gives it exactly.
                const Move &m = list[i];
                const int v = -search.pvs(opp ^ m.flips, own ^ m.flips ^ bit(m.square),
                                          -upper[i] - 1, -lower[i] + 1, empties - 1);
                lower[i] = upper[i] = v;
            }
            out.scores.push_back({list[i].square, lower[i]});
        }
        std::stable_sort(
            out.scores.begin(), out.scores.end(), [](const MoveScore &a, const MoveScore &b) {
                return a.score > b.score || (a.score == b.score && a.square < b.square);
            });
    }
    out.line.push_back(out.best.front());
    const uint64_t f = flips_of(own, opp, out.best.front());
    principal_line(search, opp ^ f, own ^ f ^ bit(out.best.front()), -best, out.line);
}

Solution solve_root(uint64_t own, uint64_t opp, bool every_move, SolveRun &run) {
    Solution out;
    Search search(run, std::popcount(~(own | opp)));
    try {
        if (legal_moves(own, opp)) {
            solve_moves(search, own, opp, every_move, out);
        } else if (legal_moves(opp, own)) {
            out.passes = true;
            solve_moves(search, opp, own, every_move, out);
            out.score = -out.score;
            for (MoveScore &s : out.scores) s.score = -s.score;
            out.line.insert(out.line.begin(), -1);
        } else {
            out.score = final_score(own, opp);
        }
        out.solved = true;
    } catch (const SolveStopped &) {
        out = Solution{};
    }
    out.nodes = search.nodes;
    return out;
}

} // namespace
} // namespace endgame

#define QUADREL_NAME_OF(level) #level
#define QUADREL_NAME(level) QUADREL_NAME_OF(level)
const SolverLevel SOLVER = {QUADREL_NAME(QUADREL_LEVEL), endgame::solve_root, endgame::stable_discs,
                            endgame::order_features};
#undef QUADREL_NAME
#undef QUADREL_NAME_OF

} // namespace quadrel::QUADREL_LEVEL
