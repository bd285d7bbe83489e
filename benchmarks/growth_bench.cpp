// What growing the table costs a store: random keys stored one after another
// into a table with no limit, from empty to each size given (in millions of
// entries, 10 and 24 by default), each store timed. Prints the slowest
// stores, how many took over 100 us and 1 ms, and the time of the whole fill
// against the same stores into a table made room for ahead (reserve), whose
// difference is what the growths cost in all.
//
// Usage: growth_bench [MILLIONS...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "engine.h"

namespace {

struct Fill {
    double seconds = 0;
    std::vector<double> slowest; // the slowest stores, slowest first
    size_t over_100us = 0, over_1ms = 0;
    size_t growths = 0;
};

Fill fill(size_t entries, bool ahead) {
    quadrel::TranspositionTable table;
    if (ahead) table.reserve(entries);
    std::mt19937_64 rng(entries);
    Fill f;
    std::vector<double> times;
    times.reserve(entries);
    size_t max_entries = table.max_entries();
    const auto started = std::chrono::steady_clock::now();
    auto before = started;
    for (size_t i = 0; i < entries; ++i) {
        const uint64_t r = rng();
        const uint8_t moves[] = {static_cast<uint8_t>(r >> 58), static_cast<uint8_t>(r >> 52 & 63)};
        table.store(r, static_cast<double>(i), "ELU"[r % 3], static_cast<int32_t>(r >> 40 & 15),
                    moves, 1 + (r >> 32) % 2);
        const auto after = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(after - before).count());
        before = after;
        if (table.max_entries() != max_entries) {
            max_entries = table.max_entries();
            ++f.growths;
        }
    }
    f.seconds = std::chrono::duration<double>(before - started).count();
    for (const double t : times) {
        f.over_100us += t > 100e-6;
        f.over_1ms += t > 1e-3;
    }
    const size_t shown = std::min<size_t>(5, times.size());
    std::partial_sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(shown),
                      times.end(), std::greater<>());
    f.slowest.assign(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(shown));
    return f;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<double> millions;
    for (int i = 1; i < argc; ++i) millions.push_back(std::atof(argv[i]));
    if (millions.empty()) millions = {10, 24};
    for (const double m : millions) {
        const auto entries = static_cast<size_t>(m * 1e6);
        const Fill growing = fill(entries, false);
        const Fill ahead = fill(entries, true);
        std::printf("%zu entries, %zu growths: slowest stores", entries, growing.growths);
        for (const double t : growing.slowest) std::printf(" %.3f", t * 1e3);
        std::printf(" ms; %zu over 100 us, %zu over 1 ms; fill %.3f s, made room ahead %.3f s "
                    "(slowest %.3f ms): growths %.3f s\n",
                    growing.over_100us, growing.over_1ms, growing.seconds, ahead.seconds,
                    ahead.slowest.empty() ? 0.0 : ahead.slowest[0] * 1e3,
                    growing.seconds - ahead.seconds);
    }
    return 0;
}
