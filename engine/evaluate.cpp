// Static evaluation: positional weight, disc count and mobility, blended by
// game phase, from black's point of view.
#include "engine.h"
#include "kernels.h"

#include <algorithm>
#include <bit>
#include <immintrin.h>

namespace quadrel::QUADREL_LEVEL {

namespace {

// The squares of each distinct weight of SCORES, so that a positional sum is
// a handful of popcounts.
struct WeightClass {
    int32_t weight;
    uint64_t squares;
};
constexpr int WEIGHT_CLASSES = 7;

constexpr std::array<WeightClass, WEIGHT_CLASSES> make_weight_classes() {
    std::array<WeightClass, WEIGHT_CLASSES> classes{};
    int used = 0;
    for (int sq = 0; sq < 64; ++sq) {
        const int32_t w = SCORES[row_of(sq)][col_of(sq)];
        int i = 0;
        while (i < used && classes[i].weight != w) ++i;
        if (i == used) classes[used++] = {w, 0};
        classes[i].squares |= bit(sq);
    }
    return classes;
}

// The blend of the three terms moves with the game phase q, from 0 at the
// start (4 discs; fewer count as 0) to 1 with a full board:
//   positional weight  POSITIONAL_START - POSITIONAL_DROP * q
//   disc weight        (DISC_GROWTH * q) * q + DISC_START
//   mobility weight    MOBILITY_START - MOBILITY_DROP * q
//
// Values must come out the same bit for bit wherever they are computed, and
// floating-point operations are not associative: every expression here and
// in evaluate() keeps its operations in this order (and the build forbids
// fused multiply-add).
constexpr int START_DISCS = 4;
constexpr double PHASE_SPAN = 60.0; // discs added from the start to a full board
constexpr double POSITIONAL_START = 10.0;
constexpr double POSITIONAL_DROP = 9.0;
constexpr double DISC_START = -2.0;
constexpr double DISC_GROWTH = 17.0;
constexpr double MOBILITY_START = 15.0;
constexpr double MOBILITY_DROP = 13.0;

// Phase weights by the number of black and white discs (0..64). They are
// computed once with the very operations a per-call computation would use.
struct PhaseWeights {
    double positional;
    double disc;
    double mobility;
};

constexpr std::array<PhaseWeights, 65> make_phase_weights() {
    std::array<PhaseWeights, 65> table{};
    for (int n = 0; n <= 64; ++n) {
        const double phase = static_cast<double>(n - START_DISCS) / PHASE_SPAN;
        if (phase < 0) {
            table[n] = {POSITIONAL_START, DISC_START, MOBILITY_START};
            continue;
        }
        const double q = phase > 1 ? 1.0 : phase;
        table[n] = {POSITIONAL_START - POSITIONAL_DROP * q, (DISC_GROWTH * q) * q + DISC_START,
                    MOBILITY_START - MOBILITY_DROP * q};
    }
    return table;
}

constexpr std::array<WeightClass, WEIGHT_CLASSES> WEIGHT_CLASS_TABLE = make_weight_classes();
// Computed at compile time: a level's code must not run before the level is
// chosen, and a table filled at start-up would be filled by the level's code.
constexpr std::array<PhaseWeights, 65> PHASE_WEIGHTS = make_phase_weights();

#if QUADREL_LEVEL_NUMBER >= 4
// The weight classes as two vectors, the eighth lane unused.
struct alignas(64) ClassLanes {
    std::array<uint64_t, 8> squares{};
    std::array<int64_t, 8> weights{};
};

constexpr ClassLanes make_class_lanes() {
    ClassLanes lanes;
    for (int i = 0; i < WEIGHT_CLASSES; ++i) {
        lanes.squares[i] = WEIGHT_CLASS_TABLE[i].squares;
        lanes.weights[i] = WEIGHT_CLASS_TABLE[i].weight;
    }
    return lanes;
}

constexpr ClassLanes CLASS_LANES = make_class_lanes();

int32_t positional_difference(uint64_t black, uint64_t white) {
    const __m512i squares = _mm512_load_si512(CLASS_LANES.squares.data());
    const __m512i weights = _mm512_load_si512(CLASS_LANES.weights.data());
    const __m512i b = _mm512_popcnt_epi64(
        _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(black)), squares));
    const __m512i w = _mm512_popcnt_epi64(
        _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(white)), squares));
    return static_cast<int32_t>(
        _mm512_reduce_add_epi64(_mm512_mullo_epi64(_mm512_sub_epi64(b, w), weights)));
}
#else
int32_t positional_difference(uint64_t black, uint64_t white) {
    int32_t sum = 0;
    for (const WeightClass &c : WEIGHT_CLASS_TABLE)
        sum += c.weight * (std::popcount(black & c.squares) - std::popcount(white & c.squares));
    return sum;
}
#endif

double final_value(int32_t disc_difference) {
    if (disc_difference > 0) return static_cast<double>(disc_difference + FINISHED_GAME);
    if (disc_difference < 0) return static_cast<double>(disc_difference - FINISHED_GAME);
    return 0.0;
}

// The value of a position once its mobility is known.
double value_with(const Position &pos, int32_t player, Mobility mobility) {
    const int32_t nb = std::popcount(pos.black);
    const int32_t nw = std::popcount(pos.white);
    const auto [mb, mw] = mobility;
    if (player != 0 && (player == BLACK ? mb : mw) == 0) return final_value(nb - nw);

    const PhaseWeights &w = PHASE_WEIGHTS[nb + nw];
    const double p = static_cast<double>(positional_difference(pos.black, pos.white));
    const double d = static_cast<double>(nb - nw);
    const double m = static_cast<double>(mb - mw);
    return (p * w.positional + w.disc * d) + m * w.mobility;
}

} // namespace

double evaluate(const Position &pos, int32_t player) {
    return value_with(pos, player, mobility(pos));
}

// The mobilities, the costly part, eight positions at a time.
void evaluate_many(const Position *positions, int count, int32_t player, double *values) {
    std::array<Mobility, 8> mobilities;
    for (int first = 0; first < count; first += 8) {
        const int n = std::min(8, count - first);
        mobility_8(positions + first, n, mobilities.data());
        for (int i = 0; i < n; ++i)
            values[first + i] = value_with(positions[first + i], player, mobilities[i]);
    }
}

} // namespace quadrel::QUADREL_LEVEL
