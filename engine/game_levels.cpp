// The choice of a level's evaluation in discs and search under the real
// rules: the one of the level's name.
#include <array>
#include <string_view>

#include "game_search.h"
#include "pattern_eval.h"

namespace quadrel {

#ifdef QUADREL_HAS_AVX2
namespace avx2 {
extern const EvalLevel EVAL;
extern const GameSearchLevel GAME_SEARCH;
} // namespace avx2
#endif
#ifdef QUADREL_HAS_AVX512
namespace avx512 {
extern const EvalLevel EVAL;
extern const GameSearchLevel GAME_SEARCH;
} // namespace avx512
#endif

namespace {

template <typename Of, size_t N>
const Of &of_level(const std::array<const Of *, N> &levels, const Level &level) {
    for (const Of *of : levels)
        if (std::string_view(of->name) == level.name) return *of;
    return *levels[0];
}

constexpr std::array EVALS = {
    &baseline::EVAL,
#ifdef QUADREL_HAS_AVX2
    &avx2::EVAL,
#endif
#ifdef QUADREL_HAS_AVX512
    &avx512::EVAL,
#endif
};

constexpr std::array GAME_SEARCHES = {
    &baseline::GAME_SEARCH,
#ifdef QUADREL_HAS_AVX2
    &avx2::GAME_SEARCH,
#endif
#ifdef QUADREL_HAS_AVX512
    &avx512::GAME_SEARCH,
#endif
};

} // namespace

const EvalLevel &eval_level(const Level &level) { return of_level(EVALS, level); }

const GameSearchLevel &game_search_level(const Level &level) {
    return of_level(GAME_SEARCHES, level);
}

int evaluate_in_discs(const EvalWeights &weights, uint64_t own, uint64_t opp) {
    static const EvalLevel &level = eval_level(fastest_level());
    return level.evaluate(weights, own, opp);
}

GameResult game_search(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                       SolveTable &solve_table, const EvalWeights &weights) {
    static const GameSearchLevel &level = game_search_level(fastest_level());
    return level.search(own, opp, limits, table, solve_table, weights);
}

} // namespace quadrel
