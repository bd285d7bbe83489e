// The endgame solver's parts that are compiled once: its table's memory, the
// edge stability table, the budget checks and the choice of a level's
// solver. The search itself is solve.cpp, compiled for every level.
#include "solver.h"
#include "engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quadrel {

#ifdef QUADREL_HAS_AVX2
namespace avx2 {
extern const SolverLevel SOLVER;
} // namespace avx2
#endif
#ifdef QUADREL_HAS_AVX512
namespace avx512 {
extern const SolverLevel SOLVER;
} // namespace avx512
#endif

// ------------------------------------------------------------- table ---

void SolveTable::set_bytes(size_t bytes) {
    if (bytes > ADDRESSABLE_BYTES)
        throw std::invalid_argument("a solver table must be at most " +
                                    std::to_string(ADDRESSABLE_BYTES) +
                                    " bytes (128 TiB, all that a process can address)");
    size_t buckets = std::bit_floor(std::max(bytes, MIN_BYTES) / sizeof(SolveBucket));
    const size_t wanted = buckets * sizeof(SolveBucket);
    if (wanted == bytes_) return;
    release();
    bytes_ = wanted;
}

bool SolveTable::mappable() const {
    if (memory_) return true;
    try {
        const AnonymousMemory trial(bytes_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void SolveTable::ensure() {
    if (memory_) return;
    memory_ = AnonymousMemory(bytes_);
    // Every node from the table's empties probes a random place in it: in
    // huge pages those probes miss the TLB far less.
    memory_.advise_huge_pages();
    shift_ = 64 - std::countr_zero(bytes_ / sizeof(SolveBucket));
}

void SolveTable::clear() {
    memory_.zero(); // every slot free
    used_bits_ = 0;
}

void SolveTable::release() {
    memory_.reset();
    used_bits_ = 0;
}

// A small solve stores in a small part of the table, so that it touches a
// few pages rather than faulting in every page of the table (and having the
// kernel clear it) for a few thousand entries. Measured on random positions
// from an empty table: the same nodes up to 20 empties (62 more of 16.7
// million at 20), 5.3 times as fast at 14 empties, 1.8 at 16, 1.17 at 18.
// The part only grows: the positions of a smaller solve, looked for in the
// larger part, are not found, but they are the cheap ones.
int SolveTable::shift_for(int empties) {
    constexpr int MIN_BITS = 8;
    used_bits_ = std::max({used_bits_, empties, MIN_BITS});
    return std::max(shift_, 64 - used_bits_);
}

size_t solve_table_bytes(const AIData &ai, size_t wanted) {
    if (wanted == 0) wanted = SolveTable::DEFAULT_BYTES;
    const size_t limit = ai.tt.limit();
    if (limit == 0) return wanted;
    const size_t used = ai.tt.memory_bytes();
    const size_t left = limit > used ? limit - used : 0;
    return std::max(SolveTable::MIN_BYTES, std::min(wanted, left));
}

// ------------------------------------------------- edge stability ---

namespace {

// The discs of a line of eight that a move on `square` by the side owning
// `own` turns over along the line.
uint8_t line_flips(uint8_t own, uint8_t opp, int square) {
    uint8_t flips = 0;
    for (int step : {-1, 1}) {
        uint8_t run = 0;
        int at = square + step;
        while (at >= 0 && at < 8 && (opp >> at & 1))
            run |= static_cast<uint8_t>(1 << at), at += step;
        if (at >= 0 && at < 8 && (own >> at & 1)) flips |= run;
    }
    return flips;
}

// For every edge (own, opp): the own discs that no sequence of moves on the
// edge can turn over, whoever plays them. An edge square is never flanked
// across the edge, so such a disc is stable on the whole board. Either side
// may fill any empty square (a move can be legal through another line of
// the board), turning over what it flanks along the edge. A position's
// answer needs those with one more disc, so the fuller edges come first.
struct EdgeStability {
    std::array<uint8_t, 256 * 256> stable{};

    EdgeStability() {
        for (int discs = 8; discs >= 0; --discs) {
            for (int own = 0; own < 256; ++own) {
                for (int opp = 0; opp < 256; ++opp) {
                    if ((own & opp) || std::popcount(static_cast<unsigned>(own | opp)) != discs)
                        continue;
                    uint8_t keep = static_cast<uint8_t>(own);
                    for (int sq = 0; sq < 8 && keep; ++sq) {
                        if ((own | opp) >> sq & 1) continue;
                        const uint8_t o = static_cast<uint8_t>(own), p = static_cast<uint8_t>(opp);
                        const uint8_t mine = line_flips(o, p, sq);
                        keep &= at(o | mine | (1 << sq), p & ~mine);
                        const uint8_t theirs = line_flips(p, o, sq);
                        keep &= at(o & ~theirs, p | theirs | (1 << sq));
                    }
                    stable[static_cast<size_t>(own) * 256 + static_cast<size_t>(opp)] = keep;
                }
            }
        }
    }

    uint8_t at(int own, int opp) const {
        return stable[static_cast<size_t>(own & 0xff) * 256 + static_cast<size_t>(opp & 0xff)];
    }
};

const EdgeStability &edge_stability() {
    static const EdgeStability table;
    return table;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every CHECK_NODES nodes: the node budget, then the clock (about 0.1 ms of
// solving apart, a clock read of some 20 ns).
constexpr uint64_t CHECK_NODES = 4096;

uint64_t check(SolveRun &run, uint64_t nodes) {
    const SolveLimits &limits = run.limits;
    if (limits.nodes && nodes >= limits.nodes) throw SolveStopped{};
    if (limits.seconds > 0 || limits.poll) {
        const double t = now();
        if (limits.seconds > 0 && t - run.started >= limits.seconds) throw SolveStopped{};
        if (limits.poll && t >= run.next_poll) {
            run.next_poll = t + limits.poll_seconds;
            limits.poll();
        }
    }
    const uint64_t next = nodes + CHECK_NODES;
    return limits.nodes ? std::min(next, limits.nodes) : next;
}

// The levels' solvers, baseline first.
constexpr std::array SOLVERS = {
    &baseline::SOLVER,
#ifdef QUADREL_HAS_AVX2
    &avx2::SOLVER,
#endif
#ifdef QUADREL_HAS_AVX512
    &avx512::SOLVER,
#endif
};

} // namespace

const SolverLevel &solver_level(const Level &level) {
    for (const SolverLevel *s : SOLVERS)
        if (std::string_view(s->name) == level.name) return *s;
    return baseline::SOLVER;
}

const uint8_t *edge_stability_table() { return edge_stability().stable.data(); }

Solution solve_at(const SolverLevel &level, uint64_t own, uint64_t opp, bool every_move,
                  const SolveLimits &limits, SolveTable &table,
                  void (*prepare)(SolveRun &run, void *data), void *data) {
    table.ensure();
    SolveRun run;
    run.table = &table;
    run.edge_stable = edge_stability().stable.data();
    run.limits = limits;
    run.check = check;
    run.started = now();
    run.next_poll = run.started + limits.poll_seconds;
    if (prepare) prepare(run, data);
    Solution solution = level.solve(own & ~opp, opp, every_move, run);
    solution.seconds = now() - run.started;
    return solution;
}

Solution solve(uint64_t own, uint64_t opp, bool every_move, const SolveLimits &limits,
               SolveTable &table) {
    static const SolverLevel &level = solver_level(fastest_level());
    return solve_at(level, own, opp, every_move, limits, table);
}

} // namespace quadrel
