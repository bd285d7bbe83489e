// The choice of a level's evaluation in discs: the one of the level's name.
#include <array>
#include <string_view>

#include "pattern_eval.h"

namespace quadrel {

#ifdef QUADREL_HAS_AVX2
namespace avx2 {
extern const EvalLevel EVAL;
} // namespace avx2
#endif
#ifdef QUADREL_HAS_AVX512
namespace avx512 {
extern const EvalLevel EVAL;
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

} // namespace

const EvalLevel &eval_level(const Level &level) { return of_level(EVALS, level); }

} // namespace quadrel
