// The evaluation in discs (see pattern_eval.h), compiled for every level.
//
// A pattern's image under a symmetry is read from the board pulled through
// that symmetry (the square the symmetry takes each square to is read in
// its place), where the image lies on the pattern's own squares. Those are
// read a row at a time (a byte of each bitboard, through a table that
// turns the byte's bits into the base-3 digits of the pattern's index), or,
// for a pattern of one square a column over more than three rows (the
// diagonals), gathered into one byte by a multiplication first.
#include "pattern_eval.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace quadrel::QUADREL_LEVEL {

namespace pattern {
namespace {

constexpr uint64_t FILE_A = 0x0101010101010101ULL;

// The board mirrored left to right, upside down, and in the diagonal a1-h8.
constexpr uint64_t mirror_columns(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    return ((x >> 4) & 0x0f0f0f0f0f0f0f0fULL) | ((x & 0x0f0f0f0f0f0f0f0fULL) << 4);
}
constexpr uint64_t flip_rows(uint64_t x) { return __builtin_bswap64(x); }
constexpr uint64_t transpose(uint64_t x) {
    uint64_t t = 0x0f0f0f0f00000000ULL & (x ^ (x << 28));
    x ^= t ^ (t >> 28);
    t = 0x3333000033330000ULL & (x ^ (x << 14));
    x ^= t ^ (t >> 14);
    t = 0x5500550055005500ULL & (x ^ (x << 7));
    x ^= t ^ (t >> 7);
    return x;
}

// The board pulled through every symmetry: pulled[t] holds at square s
// what the board holds at transform_square(t, s).
struct Pulled {
    std::array<uint64_t, 8> board;
};

[[gnu::always_inline]] constexpr Pulled pull_all(uint64_t x) {
    Pulled p;
    p.board[0] = x;
    p.board[1] = mirror_columns(x);
    p.board[2] = flip_rows(x);
    p.board[3] = flip_rows(p.board[1]);
    for (int t = 0; t < 4; ++t) p.board[t + 4] = transpose(p.board[t]);
    return p;
}

constexpr bool pulls_as_transformed() {
    for (int t = 0; t < 8; ++t)
        for (int sq = 0; sq < 64; ++sq)
            if (pull_all(bit(transform_square(t, sq))).board[t] != bit(sq)) return false;
    return true;
}
static_assert(pulls_as_transformed());

// How a pattern's squares are read: up to three bytes, each a row of the
// board (row >= 0) or the pattern's squares gathered by column (row -1),
// each turned into its share of the index by a table.
struct View {
    int row = 0;
    uint64_t mask = 0; // for a gather
    std::array<uint16_t, 256> digits{};
};
struct Reader {
    int views = 0;
    std::array<View, 3> view{};
};

constexpr Reader make_reader(const PatternShape &shape) {
    Reader reader;
    uint64_t rows = 0, columns_used = 0;
    bool one_a_column = true;
    for (int i = 0; i < shape.size; ++i) {
        const int sq = shape.squares[i];
        rows |= bit(sq / 8);
        if (columns_used & bit(sq % 8)) one_a_column = false;
        columns_used |= bit(sq % 8);
    }
    if (std::popcount(rows) > 3) {
        // Gathered: a square of column c lands on bit c of the byte (one
        // square a column, so the product's bytes add without carries).
        if (!one_a_column) throw "a pattern over more than three rows needs one square a column";
        View &v = reader.view[reader.views++];
        v.row = -1;
        for (int i = 0; i < shape.size; ++i) v.mask |= bit(shape.squares[i]);
        for (int byte = 0; byte < 256; ++byte)
            for (int i = 0; i < shape.size; ++i)
                if (byte >> (shape.squares[i] % 8) & 1)
                    v.digits[byte] += static_cast<uint16_t>(power_of_3(i));
        return reader;
    }
    for (int r = 0; r < 8; ++r) {
        if (!(rows & bit(r))) continue;
        View &v = reader.view[reader.views++];
        v.row = r;
        for (int byte = 0; byte < 256; ++byte)
            for (int i = 0; i < shape.size; ++i)
                if (shape.squares[i] / 8 == r && (byte >> (shape.squares[i] % 8) & 1))
                    v.digits[byte] += static_cast<uint16_t>(power_of_3(i));
    }
    return reader;
}

constexpr std::array<Reader, PATTERN_COUNT> make_readers() {
    std::array<Reader, PATTERN_COUNT> readers{};
    for (int p = 0; p < PATTERN_COUNT; ++p) readers[p] = make_reader(PATTERNS[p]);
    return readers;
}

constexpr std::array<Reader, PATTERN_COUNT> READERS = make_readers();

constexpr std::array<PatternImages, PATTERN_COUNT> make_images() {
    std::array<PatternImages, PATTERN_COUNT> images{};
    for (int p = 0; p < PATTERN_COUNT; ++p) images[p] = pattern_images(PATTERNS[p]);
    return images;
}

constexpr std::array<PatternImages, PATTERN_COUNT> IMAGES = make_images();

template <int P> [[gnu::always_inline]] inline int pattern_index(uint64_t own, uint64_t opp) {
    constexpr const Reader &reader = READERS[P];
    int index = 0;
    for (int k = 0; k < reader.views; ++k) {
        const View &v = reader.view[k];
        if (v.row < 0) {
            index += v.digits[((own & v.mask) * FILE_A) >> 56] +
                     2 * v.digits[((opp & v.mask) * FILE_A) >> 56];
        } else {
            index +=
                v.digits[(own >> (8 * v.row)) & 0xff] + 2 * v.digits[(opp >> (8 * v.row)) & 0xff];
        }
    }
    return index;
}

// Calls use(place) for each of a position's FEATURE_COUNT places.
template <int P, typename Use>
[[gnu::always_inline]] inline void for_each_image(const Pulled &own, const Pulled &opp, Use &use) {
    constexpr const PatternImages &images = IMAGES[P];
    for (int k = 0; k < images.count; ++k) {
        const int t = images.symmetry[k];
        use(FEATURES.pattern_at[P] + pattern_index<P>(own.board[t], opp.board[t]));
    }
    if constexpr (P + 1 < PATTERN_COUNT) for_each_image<P + 1>(own, opp, use);
}

template <typename Use> [[gnu::always_inline]] inline void
for_each_feature(uint64_t own, uint64_t opp, uint64_t own_moves, uint64_t opp_moves, Use &&use) {
    const Pulled o = pull_all(own), p = pull_all(opp);
    for_each_image<0>(o, p, use);
    use(FEATURES.own_mobility_at + std::min(std::popcount(own_moves), MOBILITY_MAX));
    use(FEATURES.opp_mobility_at + std::min(std::popcount(opp_moves), MOBILITY_MAX));
    use(FEATURES.parity_at + (std::popcount(~(own | opp)) & 1));
}

// Never as far as an exact score of a won or lost game: a search can tell
// an evaluation from a finished game's score.
constexpr int VALUE_MAX = 64 * EVAL_SCALE - 1;

int evaluate(const EvalWeights &weights, uint64_t own, uint64_t opp) {
    return evaluate_discs(weights, own, opp, legal_moves(own, opp), legal_moves(opp, own));
}

void features(uint64_t own, uint64_t opp, int32_t *out) {
    for_each_feature(own, opp, legal_moves(own, opp), legal_moves(opp, own),
                     [&out](int place) { *out++ = place; });
}

} // namespace
} // namespace pattern

int evaluate_discs(const EvalWeights &weights, uint64_t own, uint64_t opp, uint64_t own_moves,
                   uint64_t opp_moves) {
    const int16_t *table = weights.stage(weights.stage_of(std::popcount(~(own | opp))));
    int sum = 0;
    pattern::for_each_feature(own, opp, own_moves, opp_moves,
                              [&](int place) { sum += table[place]; });
    return std::clamp(sum, -pattern::VALUE_MAX, pattern::VALUE_MAX);
}

#define QUADREL_NAME_OF(level) #level
#define QUADREL_NAME(level) QUADREL_NAME_OF(level)
const EvalLevel EVAL = {QUADREL_NAME(QUADREL_LEVEL), pattern::evaluate, pattern::features};
#undef QUADREL_NAME
#undef QUADREL_NAME_OF

} // namespace quadrel::QUADREL_LEVEL
