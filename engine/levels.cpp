// The instruction-set levels of the hot code, and the choice among them.
//
// Each level's code is the same source compiled for that level's
// instructions (level_avx2.cpp, level_avx512.cpp; baseline is the plain
// build). The fastest level the processor supports is chosen once, at the
// first search, from what the processor reports.
#include "engine.h"
#include "kernels.h"

#include <array>

#include <cpuid.h>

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

// The processor's feature bits, read with cpuid and xgetbv: the same on
// every compiler (the compilers' own feature names differ), and exact about
// the levels' whole instruction sets, LZCNT and MOVBE included.
struct CpuidWords {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidWords cpuid(unsigned leaf, unsigned subleaf = 0) {
    CpuidWords w;
    if (__get_cpuid_max(leaf & 0x80000000u, nullptr) < leaf) return w;
    __cpuid_count(leaf, subleaf, w.eax, w.ebx, w.ecx, w.edx);
    return w;
}

constexpr bool has_bits(unsigned word, unsigned mask) { return (word & mask) == mask; }

constexpr unsigned bit(unsigned n) { return 1u << n; }

// The register state the operating system saves on a switch (XCR0).
unsigned long long saved_state() {
    if (!has_bits(cpuid(1).ecx, bit(27))) return 0; // OSXSAVE
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

// x86-64-v3: v2 (SSE3, SSSE3, SSE4.1/4.2, POPCNT, CX16, LAHF) plus AVX,
// AVX2, BMI1/2, F16C, FMA, LZCNT, MOVBE, XSAVE, with the YMM state saved.
[[maybe_unused]] bool has_avx2() {
    const CpuidWords l1 = cpuid(1), l7 = cpuid(7), ext = cpuid(0x80000001u);
    const unsigned l1_ecx = bit(0) | bit(9) | bit(12) | bit(13) | bit(19) | bit(20) | bit(22) |
                            bit(23) | bit(26) | bit(27) | bit(28) | bit(29);
    const unsigned l7_ebx = bit(3) | bit(5) | bit(8);
    const unsigned ext_ecx = bit(0) | bit(5);
    constexpr unsigned long long ymm_state = 0x6;
    return has_bits(l1.ecx, l1_ecx) && has_bits(l7.ebx, l7_ebx) && has_bits(ext.ecx, ext_ecx) &&
           (saved_state() & ymm_state) == ymm_state;
}

// x86-64-v4 (AVX-512 F, BW, CD, DQ, VL, with the ZMM and mask state saved)
// and AVX-512 VPOPCNTDQ.
[[maybe_unused]] bool has_avx512() {
    const CpuidWords l7 = cpuid(7);
    const unsigned l7_ebx = bit(16) | bit(17) | bit(28) | bit(30) | bit(31);
    constexpr unsigned long long zmm_state = 0xE6;
    return has_avx2() && has_bits(l7.ebx, l7_ebx) && has_bits(l7.ecx, bit(14)) &&
           (saved_state() & zmm_state) == zmm_state;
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

uint64_t legal_moves(uint64_t own, uint64_t opp) { return baseline::legal_moves(own, opp); }

uint64_t flips_of(uint64_t own, uint64_t opp, int square) {
    return baseline::flips_of(own, opp, square);
}

int flips_in_walk_order(uint64_t flips, int square, uint8_t *out) {
    return baseline::flips_in_walk_order(flips, square, out);
}

} // namespace quadrel
