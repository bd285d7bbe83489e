// Move rules on bitboards: legal moves, flips, mobility, playing and taking
// back a move.
#include "engine.h"
#include "kernels.h"

#include <bit>
#include <cstring>
#include <immintrin.h>

// Tells a file compiled after this one (a level's file includes them in a
// row) that legal_moves_inline and flips_inline can be inlined into it.
#define QUADREL_RULES_INLINE 1

namespace quadrel::QUADREL_LEVEL {

namespace {

constexpr uint64_t NOT_COL_0 = 0xfefefefefefefefeULL;
constexpr uint64_t NOT_COL_7 = 0x7f7f7f7f7f7f7f7fULL;
// Opponent discs that a sideways or diagonal run may pass: a run through
// column 0 or 7 would wrap to the next row.
constexpr uint64_t INNER_COLS = NOT_COL_0 & NOT_COL_7;
constexpr uint64_t ALL = ~uint64_t{0};

// Several directions at once: the shifts 1, 8, 9 and 7 (right, down,
// down-right, down-left) taken left for one half of the compass and right for
// the other. Four lanes serve one side; eight lanes serve both sides.
typedef uint64_t Lanes4 __attribute__((vector_size(32)));
typedef uint64_t Lanes8 __attribute__((vector_size(64)));
constexpr Lanes4 SHIFTS_4 = {1, 8, 9, 7};
constexpr Lanes4 OPP_MASKS_4 = {INNER_COLS, ALL, INNER_COLS, INNER_COLS};
constexpr Lanes8 SHIFTS_8 = {1, 8, 9, 7, 1, 8, 9, 7};
constexpr Lanes8 OPP_MASKS_8 = {INNER_COLS, ALL, INNER_COLS, INNER_COLS,
                                INNER_COLS, ALL, INNER_COLS, INNER_COLS};

// Squares one step beyond a run of opponent discs that starts next to an own
// disc, in each lane's direction. Runs of up to six discs are found in four
// steps: two single steps, then two double steps over pairs of opponent discs.
template <bool Left, typename V> [[gnu::always_inline]] inline V beyond_runs(V own, V opp, V s) {
    auto shift = [](V x, V by) { return Left ? x << by : x >> by; };
    const V s2 = s + s;
    V run = shift(own, s) & opp;
    run |= shift(run, s) & opp;
    const V pairs = opp & shift(opp, s);
    run |= shift(run, s2) & pairs;
    run |= shift(run, s2) & pairs;
    return shift(run, s);
}

template <typename V> [[gnu::always_inline]] inline V both_ways(V own, V opp, V s) {
    return beyond_runs<true>(own, opp, s) | beyond_runs<false>(own, opp, s);
}

// The squares that a walk in direction d passes from each square, nearest
// first, the square itself excluded.
struct Rays {
    std::array<std::array<uint64_t, 64>, 8> ray{};
};

constexpr Rays make_rays() {
    Rays rays;
    for (int d = 0; d < 8; ++d) {
        for (int sq = 0; sq < 64; ++sq) {
            int c = col_of(sq) + DX[d];
            int r = row_of(sq) + DY[d];
            uint64_t m = 0;
            while (c >= 0 && c < 8 && r >= 0 && r < 8) {
                m |= bit(square_index(c, r));
                c += DX[d];
                r += DY[d];
            }
            rays.ray[d][sq] = m;
        }
    }
    return rays;
}

constexpr Rays RAYS = make_rays();

#if QUADREL_LEVEL_NUMBER >= 4
// The same rays by square, all eight directions of a square in one vector.
struct alignas(64) SquareRays {
    std::array<std::array<uint64_t, 8>, 64> ray{};
};

constexpr SquareRays make_square_rays() {
    SquareRays out;
    for (int sq = 0; sq < 64; ++sq)
        for (int d = 0; d < 8; ++d) out.ray[sq][d] = RAYS.ray[d][sq];
    return out;
}

constexpr SquareRays SQUARE_RAYS = make_square_rays();
constexpr __mmask8 DOWN_LANES = 0xf0;
#endif

// Directions 0 to 3 run towards higher square indices, 4 to 7 towards lower.
// Along a ray the discs up to the first square that is not an opponent disc
// are captured when that square holds an own disc.
inline uint64_t captures_up(uint64_t ray, uint64_t own, uint64_t opp) {
    const uint64_t stops = ray & ~opp;
    const uint64_t first = stops & (0 - stops);
    return (first & own) ? ray & (first - 1) : 0;
}

inline uint64_t captures_down(uint64_t ray, uint64_t own, uint64_t opp) {
    const uint64_t stops = ray & ~opp;
    if (stops == 0) return 0;
    const uint64_t first = uint64_t{1} << (63 - std::countl_zero(stops));
    return (first & own) ? ray & ~((first << 1) - 1) : 0;
}

} // namespace

uint64_t own_discs(const Position &pos, int32_t player) {
    if (player == BLACK) return pos.black;
    if (player == WHITE) return pos.white;
    return pos.odd_own & pos.other;
}

// The forms for every processor, in plain vector arithmetic (which the
// compiler spreads over the registers of the level).
namespace portable {

[[gnu::always_inline]] inline uint64_t legal_moves_inline(uint64_t own, uint64_t opp) {
    const Lanes4 own4 = {own, own, own, own};
    const Lanes4 opp4 = Lanes4{opp, opp, opp, opp} & OPP_MASKS_4;
    const Lanes4 beyond = both_ways(own4, opp4, SHIFTS_4);
    return (beyond[0] | beyond[1] | beyond[2] | beyond[3]) & ~(own | opp);
}

Mobility mobility(const Position &pos) {
    const uint64_t b = pos.black;
    const uint64_t w = pos.white;
    const uint64_t ob = w | pos.other; // black's opponents
    const uint64_t ow = b | pos.other; // white's opponents
    const Lanes8 own8 = {b, b, b, b, w, w, w, w};
    const Lanes8 opp8 = Lanes8{ob, ob, ob, ob, ow, ow, ow, ow} & OPP_MASKS_8;
    const Lanes8 beyond = both_ways(own8, opp8, SHIFTS_8);
    const uint64_t empty = pos.empty();
    return {std::popcount((beyond[0] | beyond[1] | beyond[2] | beyond[3]) & empty),
            std::popcount((beyond[4] | beyond[5] | beyond[6] | beyond[7]) & empty)};
}

} // namespace portable

#if QUADREL_LEVEL_NUMBER >= 4
namespace {

// All eight directions of one side in one register, by rotating instead of
// shifting: lane d rotates left by 1, 8, 9, 7 (right, down, down-right,
// down-left) or by 64 minus those (the opposite four). A rotation brings the
// bits a shift would drop in at the other end: there, on the first row or
// column a direction enters, no run can be, so the opponent mask leaves those
// squares out (besides the columns a sideways run may not cross), and the
// squares found beyond the runs are masked the same way.
constexpr uint64_t ROW_0 = 0xffULL;
constexpr uint64_t ROW_7 = 0xffULL << 56;
constexpr uint64_t COL_0 = ~NOT_COL_0;
constexpr uint64_t COL_7 = ~NOT_COL_7;

struct alignas(64) RotateLanes {
    std::array<uint64_t, 8> by;     // rotation to the next square
    std::array<uint64_t, 8> twice;  // rotation over two squares
    std::array<uint64_t, 8> passes; // squares a run may hold
    std::array<uint64_t, 8> lands;  // squares a run may end beyond
};

constexpr RotateLanes make_rotate_lanes() {
    // Entering square sets of the four directions towards higher indices;
    // the other four enter from the opposite side.
    constexpr std::array<uint64_t, 4> steps = {1, 8, 9, 7};
    constexpr std::array<uint64_t, 4> enters_up = {COL_0, ROW_0, ROW_0 | COL_0, ROW_0 | COL_7};
    constexpr std::array<uint64_t, 4> enters_down = {COL_7, ROW_7, ROW_7 | COL_7, ROW_7 | COL_0};
    constexpr std::array<uint64_t, 4> crosses = {INNER_COLS, ALL, INNER_COLS, INNER_COLS};
    RotateLanes lanes{};
    for (int d = 0; d < 4; ++d) {
        lanes.by[d] = steps[d];
        lanes.by[d + 4] = 64 - steps[d];
        lanes.twice[d] = 2 * steps[d];
        lanes.twice[d + 4] = 64 - 2 * steps[d];
        lanes.passes[d] = crosses[d] & ~enters_up[d];
        lanes.passes[d + 4] = crosses[d] & ~enters_down[d];
        lanes.lands[d] = ~enters_up[d];
        lanes.lands[d + 4] = ~enters_down[d];
    }
    return lanes;
}

constexpr RotateLanes ROTATE = make_rotate_lanes();

// Squares one step beyond a run of opponent discs next to an own disc, in
// all eight directions, or-ed together.
inline uint64_t beyond_all_runs(uint64_t own, uint64_t opp) {
    const __m512i by = _mm512_load_si512(ROTATE.by.data());
    const __m512i twice = _mm512_load_si512(ROTATE.twice.data());
    const __m512i o = _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(opp)),
                                       _mm512_load_si512(ROTATE.passes.data()));
    __m512i run =
        _mm512_and_si512(_mm512_rolv_epi64(_mm512_set1_epi64(static_cast<long long>(own)), by), o);
    run = _mm512_or_si512(run, _mm512_and_si512(_mm512_rolv_epi64(run, by), o));
    const __m512i pairs = _mm512_and_si512(o, _mm512_rolv_epi64(o, by));
    run = _mm512_or_si512(run, _mm512_and_si512(_mm512_rolv_epi64(run, twice), pairs));
    run = _mm512_or_si512(run, _mm512_and_si512(_mm512_rolv_epi64(run, twice), pairs));
    const __m512i beyond =
        _mm512_and_si512(_mm512_rolv_epi64(run, by), _mm512_load_si512(ROTATE.lands.data()));
    return static_cast<uint64_t>(_mm512_reduce_or_epi64(beyond));
}

} // namespace

[[gnu::always_inline]] inline uint64_t legal_moves_inline(uint64_t own, uint64_t opp) {
    return beyond_all_runs(own, opp) & ~(own | opp);
}
uint64_t legal_moves(uint64_t own, uint64_t opp) { return legal_moves_inline(own, opp); }

Mobility mobility(const Position &pos) {
    const uint64_t empty = pos.empty();
    return {std::popcount(beyond_all_runs(pos.black, pos.white | pos.other) & empty),
            std::popcount(beyond_all_runs(pos.white, pos.black | pos.other) & empty)};
}
#else
[[gnu::always_inline]] inline uint64_t legal_moves_inline(uint64_t own, uint64_t opp) {
    return portable::legal_moves_inline(own, opp);
}
uint64_t legal_moves(uint64_t own, uint64_t opp) { return legal_moves_inline(own, opp); }
Mobility mobility(const Position &pos) { return portable::mobility(pos); }
#endif

#if QUADREL_LEVEL_NUMBER >= 4
// All eight rays at once: the nearest stop is the lowest set bit on the rays
// towards higher indices and the highest set bit on the others.
[[gnu::always_inline]] inline uint64_t flips_inline(uint64_t own, uint64_t opp, int square) {
    const __m512i ray = _mm512_load_si512(SQUARE_RAYS.ray[square].data());
    const __m512i stops = _mm512_andnot_si512(_mm512_set1_epi64(static_cast<long long>(opp)), ray);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i lowest = _mm512_and_si512(stops, _mm512_sub_epi64(zero, stops));
    const __m512i highest =
        _mm512_sllv_epi64(one, _mm512_sub_epi64(_mm512_set1_epi64(63), _mm512_lzcnt_epi64(stops)));
    const __m512i first = _mm512_mask_blend_epi64(DOWN_LANES, lowest, highest);
    const __m512i below = _mm512_and_si512(ray, _mm512_sub_epi64(first, one));
    const __m512i above =
        _mm512_and_si512(ray, _mm512_sub_epi64(zero, _mm512_slli_epi64(first, 1)));
    const __m512i between = _mm512_mask_blend_epi64(DOWN_LANES, below, above);
    const __mmask8 captures =
        _mm512_test_epi64_mask(first, _mm512_set1_epi64(static_cast<long long>(own)));
    return static_cast<uint64_t>(_mm512_reduce_or_epi64(_mm512_maskz_mov_epi64(captures, between)));
}
#elif QUADREL_LEVEL_NUMBER >= 3
namespace {

// The runs of opponent discs that start next to `square`, walked in the four
// directions one way (a lane each), kept where an own disc lies just beyond:
// the steps of beyond_runs, started from the square instead of own discs.
template <bool Left>
[[gnu::always_inline]] inline Lanes4 captured_runs(uint64_t own, uint64_t opp, int square) {
    auto shift = [](Lanes4 x, Lanes4 by) { return Left ? x << by : x >> by; };
    const Lanes4 o = Lanes4{opp, opp, opp, opp} & OPP_MASKS_4;
    const Lanes4 s2 = SHIFTS_4 + SHIFTS_4;
    Lanes4 run = shift(Lanes4{} + bit(square), SHIFTS_4) & o;
    run |= shift(run, SHIFTS_4) & o;
    const Lanes4 pairs = o & shift(o, SHIFTS_4);
    run |= shift(run, s2) & pairs;
    run |= shift(run, s2) & pairs;
    const Lanes4 bounded = (shift(run, SHIFTS_4) & (Lanes4{} + own)) != 0;
    return run & bounded;
}

} // namespace

[[gnu::always_inline]] inline uint64_t flips_inline(uint64_t own, uint64_t opp, int square) {
    const Lanes4 runs =
        captured_runs<true>(own, opp, square) | captured_runs<false>(own, opp, square);
    return runs[0] | runs[1] | runs[2] | runs[3];
}
#else
[[gnu::always_inline]] inline uint64_t flips_inline(uint64_t own, uint64_t opp, int square) {
    return captures_up(RAYS.ray[0][square], own, opp) | captures_up(RAYS.ray[1][square], own, opp) |
           captures_up(RAYS.ray[2][square], own, opp) | captures_up(RAYS.ray[3][square], own, opp) |
           captures_down(RAYS.ray[4][square], own, opp) |
           captures_down(RAYS.ray[5][square], own, opp) |
           captures_down(RAYS.ray[6][square], own, opp) |
           captures_down(RAYS.ray[7][square], own, opp);
}
#endif

uint64_t flips_of(uint64_t own, uint64_t opp, int square) { return flips_inline(own, opp, square); }

int flips_in_walk_order(uint64_t flips, int square, uint8_t *out) {
    int count = 0;
    for (int d = 0; d < 8; ++d) {
        uint64_t run = RAYS.ray[d][square] & flips;
        const bool up = d < 4; // directions 0 to 3 run towards higher indices
        for (; run; ++count) {
            const int sq = up ? std::countr_zero(run) : 63 - std::countl_zero(run);
            out[count] = static_cast<uint8_t>(sq);
            run &= ~bit(sq);
        }
    }
    return count;
}

uint64_t find_flips(const Position &pos, int square, int32_t player) {
    if (pos.occupied() & bit(square)) return 0;
    const uint64_t own = own_discs(pos, player);
    return flips_of(own, pos.occupied() & ~own, square);
}

int32_t count_moves(const Position &pos, int32_t player) {
    const uint64_t own = own_discs(pos, player);
    return std::popcount(legal_moves(own, pos.occupied() & ~own));
}

void apply_move(Position &pos, int square, int32_t player, uint64_t flips) {
    const uint64_t changed = bit(square) | flips;
    if (player == BLACK) {
        pos.black |= changed;
        pos.white &= ~changed;
        pos.other &= ~changed;
    } else if (player == WHITE) {
        pos.white |= changed;
        pos.black &= ~changed;
        pos.other &= ~changed;
    } else {
        pos.other |= changed;
        pos.odd_own |= changed;
        pos.black &= ~changed;
        pos.white &= ~changed;
    }
}

void undo_move(Position &pos, int square, int32_t player, uint64_t flips) {
    const uint64_t cleared = bit(square) | flips;
    pos.black &= ~cleared;
    pos.white &= ~cleared;
    pos.other &= ~cleared;
    if (opponent_of(player) == WHITE)
        pos.white |= flips;
    else
        pos.black |= flips;
}

namespace {

// The legal moves of eight positions together, one in each lane: each of the
// four directions is taken both ways across all lanes at once.
Lanes8 legal_moves_8(Lanes8 own, Lanes8 opp) {
    Lanes8 beyond = {};
    for (int d = 0; d < 4; ++d)
        beyond |= both_ways(own, opp & OPP_MASKS_4[d], Lanes8{} + SHIFTS_4[d]);
    return beyond & ~(own | opp);
}

} // namespace

void mobility_8(const Position *positions, int count, Mobility *out) {
    Lanes8 black = {};
    Lanes8 white = {};
    Lanes8 other = {};
    for (int i = 0; i < count; ++i) {
        black[i] = positions[i].black;
        white[i] = positions[i].white;
        other[i] = positions[i].other;
    }
    const Lanes8 black_moves = legal_moves_8(black, white | other);
    const Lanes8 white_moves = legal_moves_8(white, black | other);
    for (int i = 0; i < count; ++i)
        out[i] = {std::popcount(black_moves[i]), std::popcount(white_moves[i])};
}

namespace {

// The number of legal moves of eight positions together.
uint64_t count_moves_8(const uint64_t *own, const uint64_t *opp) {
    Lanes8 o;
    Lanes8 p;
    std::memcpy(&o, own, sizeof o);
    std::memcpy(&p, opp, sizeof p);
    const Lanes8 moves = legal_moves_8(o, p);
    uint64_t count = 0;
    for (int lane = 0; lane < 8; ++lane) count += static_cast<uint64_t>(std::popcount(moves[lane]));
    return count;
}

// Leaves two plies below: the children are gathered eight at a time and
// their moves counted together.
uint64_t leaves_two_below(uint64_t own, uint64_t opp) {
    alignas(64) std::array<uint64_t, 8> child_own{};
    alignas(64) std::array<uint64_t, 8> child_opp{};
    uint64_t leaves = 0;
    int gathered = 0;
    for (uint64_t rest = legal_moves(own, opp); rest; rest &= rest - 1) {
        const int sq = std::countr_zero(rest);
        const uint64_t flips = flips_of(own, opp, sq);
        child_own[gathered] = opp & ~flips; // the child's side to move
        child_opp[gathered] = own | flips | bit(sq);
        if (++gathered == 8) {
            leaves += count_moves_8(child_own.data(), child_opp.data());
            gathered = 0;
        }
    }
    if (gathered == 0) return leaves;
    for (int lane = gathered; lane < 8; ++lane) child_own[lane] = child_opp[lane] = 0; // no moves
    return leaves + count_moves_8(child_own.data(), child_opp.data());
}

} // namespace

uint64_t count_leaves(uint64_t own, uint64_t opp, int depth) {
    if (depth == 0) return 1;
    if (depth == 2) return leaves_two_below(own, opp);
    const uint64_t moves = legal_moves(own, opp);
    if (depth == 1) return static_cast<uint64_t>(std::popcount(moves));
    uint64_t leaves = 0;
    for (uint64_t rest = moves; rest; rest &= rest - 1) {
        const int sq = std::countr_zero(rest);
        const uint64_t flips = flips_of(own, opp, sq);
        leaves += count_leaves(opp & ~flips, own | flips | bit(sq), depth - 1);
    }
    return leaves;
}

Position position_from_board(const Board &board, int32_t player) {
    Position pos;
    const bool odd_player = player != BLACK && player != WHITE;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const int32_t cell = board[row][col];
            const uint64_t b = bit(square_index(col, row));
            if (cell == BLACK)
                pos.black |= b;
            else if (cell == WHITE)
                pos.white |= b;
            else if (cell != 0)
                pos.other |= b;
            if (odd_player && cell == player) pos.odd_own |= b;
        }
    }
    return pos;
}

} // namespace quadrel::QUADREL_LEVEL
