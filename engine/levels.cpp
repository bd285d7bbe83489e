// The instruction-set levels of the hot code, and the choice among them.
//
// Each level's code is the same source compiled for that level's
// instructions (level_avx2.cpp, level_avx512.cpp; baseline is the plain
// build). The fastest level the processor supports is chosen once, at the
// first search, from what the processor reports.
#include "engine.h"

#include <array>

namespace quadrel {

SearchState g_search;

#ifdef QUADREL_HAS_AVX2
namespace avx2 {
extern const Level LEVEL;
} // namespace avx2
#endif
#ifdef QUADREL_HAS_AVX512
namespace avx512 {
extern const Level LEVEL;
} // namespace avx512
#endif

namespace {

// A level with what it needs of the processor.
struct Candidate {
    const Level *level;
    bool (*supported)();
};

bool always() { return true; }

[[maybe_unused]] bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
}

[[maybe_unused]] bool has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") && __builtin_cpu_supports("avx512vpopcntdq");
}

constexpr std::array CANDIDATES = {
    Candidate{&baseline::LEVEL, always},
#ifdef QUADREL_HAS_AVX2
    Candidate{&avx2::LEVEL, has_avx2},
#endif
#ifdef QUADREL_HAS_AVX512
    Candidate{&avx512::LEVEL, has_avx512},
#endif
};

struct Supported {
    std::array<const Level *, CANDIDATES.size()> levels{};
    size_t count = 0;
};

Supported find_supported() {
    Supported found;
    for (const Candidate &c : CANDIDATES)
        if (c.supported()) found.levels[found.count++] = c.level;
    return found;
}

const Supported &supported() {
    static const Supported found = find_supported();
    return found;
}

} // namespace

std::span<const Level *const> supported_levels() {
    return {supported().levels.data(), supported().count};
}

const Level &fastest_level() { return *supported().levels[supported().count - 1]; }

SearchResult minimax(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                     double beta, PollFn poll) {
    static const Level &level = fastest_level();
    return level.minimax(ai, board, player, depth, alpha, beta, poll);
}

uint64_t nodes_searched() { return g_search.nodes; }

} // namespace quadrel
