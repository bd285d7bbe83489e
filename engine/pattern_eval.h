// The evaluation in discs: a prediction of a position's final disc
// difference for the side to move (the empty squares of the finished game
// going to the winner), summed from trained weights.
//
// A position is read as features, each a place in one stage's weight table:
// the contents of patterns of squares (edges with their X-squares, the
// corners' 3x3 and 2x5 regions, the rows and columns two to four squares in,
// the diagonals of four to eight squares) seen in every position the board's
// eight symmetries give them, each side's number of moves, and the parity
// of the empty squares. A pattern's images share its weights, so the value
// is the same on all eight symmetric boards. Each stage of the game (by
// empty squares) has a weight table of its own.
//
// The weights come from a file that scripts/train-eval makes (its format in
// pattern_weights.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "kernels.h"

namespace quadrel {

// A pattern: its squares (index row * 8 + col) in the order of the digits
// of its index, the first the lowest (a digit is 0 for an empty square, 1
// for the mover's disc, 2 for the opponent's).
struct PatternShape {
    int size;
    std::array<int8_t, 10> squares;
};

inline constexpr int PATTERN_COUNT = 11;
inline constexpr std::array<PatternShape, PATTERN_COUNT> PATTERNS = {{
    {10, {0, 1, 2, 3, 4, 5, 6, 7, 9, 14}},     // the edge and its two X-squares
    {9, {0, 1, 2, 8, 9, 10, 16, 17, 18, 0}},   // the corner's 3x3 squares
    {10, {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}},   // the corner's 2x5 squares
    {8, {8, 9, 10, 11, 12, 13, 14, 15, 0, 0}}, // the second row
    {8, {16, 17, 18, 19, 20, 21, 22, 23, 0, 0}},
    {8, {24, 25, 26, 27, 28, 29, 30, 31, 0, 0}},
    {8, {0, 9, 18, 27, 36, 45, 54, 63, 0, 0}}, // the long diagonal
    {7, {1, 10, 19, 28, 37, 46, 55, 0, 0, 0}},
    {6, {2, 11, 20, 29, 38, 47, 0, 0, 0, 0}},
    {5, {3, 12, 21, 30, 39, 0, 0, 0, 0, 0}},
    {4, {4, 13, 22, 31, 0, 0, 0, 0, 0, 0}},
}};

constexpr int power_of_3(int n) { return n == 0 ? 1 : 3 * power_of_3(n - 1); }

// The eight symmetries of the board, as what they do to a square:
// symmetry t takes (col, row) to transform_square(t, square).
//   0 itself, 1 mirrored left to right, 2 upside down, 3 both (a half turn),
//   4-7 the same after a reflection in the diagonal a1-h8.
constexpr int transform_square(int t, int square) {
    int c = square % 8, r = square / 8;
    if (t & 4) {
        const int x = c;
        c = r;
        r = x;
    }
    if (t & 1) c = 7 - c;
    if (t & 2) r = 7 - r;
    return r * 8 + c;
}

// Where a pattern's image under each symmetry is read: the symmetries
// whose images of the pattern are distinct square sets, each kept once.
struct PatternImages {
    int count = 0;
    std::array<int8_t, 8> symmetry{};
};

constexpr uint64_t image_squares(const PatternShape &shape, int t) {
    uint64_t set = 0;
    for (int i = 0; i < shape.size; ++i) set |= bit(transform_square(t, shape.squares[i]));
    return set;
}

constexpr PatternImages pattern_images(const PatternShape &shape) {
    PatternImages images;
    std::array<uint64_t, 8> seen{};
    for (int t = 0; t < 8; ++t) {
        const uint64_t set = image_squares(shape, t);
        bool known = false;
        for (int k = 0; k < images.count; ++k) known = known || seen[k] == set;
        if (known) continue;
        seen[images.count] = set;
        images.symmetry[images.count++] = static_cast<int8_t>(t);
    }
    return images;
}

// The feature layout of a stage's table: each pattern's 3^size places,
// then the side to move's number of moves (0 to MOBILITY_MAX), the
// opponent's, and the parity of the empty squares (even, odd).
constexpr int MOBILITY_MAX = 30;
struct FeatureLayout {
    std::array<int, PATTERN_COUNT> pattern_at{};
    int own_mobility_at = 0;
    int opp_mobility_at = 0;
    int parity_at = 0;
    int weights = 0;  // places in a stage's table
    int features = 0; // features of a position
};

constexpr FeatureLayout make_feature_layout() {
    FeatureLayout layout;
    int at = 0;
    for (int p = 0; p < PATTERN_COUNT; ++p) {
        layout.pattern_at[p] = at;
        at += power_of_3(PATTERNS[p].size);
        layout.features += pattern_images(PATTERNS[p]).count;
    }
    layout.own_mobility_at = at;
    at += MOBILITY_MAX + 1;
    layout.opp_mobility_at = at;
    at += MOBILITY_MAX + 1;
    layout.parity_at = at;
    at += 2;
    layout.weights = at;
    layout.features += 3;
    return layout;
}

inline constexpr FeatureLayout FEATURES = make_feature_layout();
inline constexpr int FEATURE_COUNT = FEATURES.features;

// The weights of every stage. Stage s covers the positions with
// s * stage_width to (s + 1) * stage_width - 1 empty squares.
class EvalWeights {
public:
    EvalWeights() = default;
    EvalWeights(int stages, int stage_width);

    int stages() const { return stages_; }
    int stage_width() const { return stage_width_; }
    int stage_of(int empties) const { return std::min(empties / stage_width_, stages_ - 1); }
    const int16_t *stage(int s) const {
        return weights_.data() + static_cast<size_t>(s) * FEATURES.weights;
    }
    int16_t *stage(int s) { return weights_.data() + static_cast<size_t>(s) * FEATURES.weights; }
    bool empty() const { return stages_ == 0; }

private:
    int stages_ = 0;
    int stage_width_ = 1;
    std::vector<int16_t> weights_;
};

// The weights' places that symmetric contents of a pattern share: the
// lowest place of each set of places that read the same squares in
// another order. The file keeps one weight for each such set, and a trained
// weight goes to every place of its set.
struct SharedPlaces {
    std::vector<int32_t> canonical;                   // for each place of a stage's table
    std::vector<int32_t> kept;                        // the places the file keeps, ascending
    std::vector<std::pair<int32_t, int32_t>> aliases; // (place, its canonical place) of the others
};
const SharedPlaces &shared_places();

// Reads a weights file. Returns "" and sets `out`, or what was wrong with
// the file (it is missing, not such a file, of another version or layout,
// cut short, or damaged: its checksum fails).
std::string read_eval_weights(const std::string &path, EvalWeights &out);
// Writes a weights file through a temporary file renamed over `path`;
// false when the system refused a step.
bool write_eval_weights(const std::string &path, const EvalWeights &weights);

// One level's evaluation.
struct EvalLevel {
    const char *name;
    // The value for the side to move, in 1/EVAL_SCALE discs.
    int (*evaluate)(const EvalWeights &weights, uint64_t own, uint64_t opp);
    // The position's FEATURE_COUNT places in a stage's table.
    void (*features)(uint64_t own, uint64_t opp, int32_t *out);
};

// The evaluation of a level (the one of the same name).
const EvalLevel &eval_level(const Level &level);

namespace QUADREL_LEVEL {
// The value for the side to move, in 1/EVAL_SCALE discs, given both sides'
// legal moves; never as far from 0 as a won or lost game's exact score.
int evaluate_discs(const EvalWeights &weights, uint64_t own, uint64_t opp, uint64_t own_moves,
                   uint64_t opp_moves);
extern const EvalLevel EVAL;
} // namespace QUADREL_LEVEL

} // namespace quadrel
