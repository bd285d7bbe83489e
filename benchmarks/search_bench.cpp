// Search speed on the benchmark positions: for each depth, every position
// from a fresh table and then once more on the warm table. Prints time,
// nodes, nodes per second, table entries and table bytes per entry.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testing.h"

namespace {

struct BenchPosition {
    quadrel::Board board;
    int32_t player;
};

std::vector<BenchPosition> read_positions(const char *path) {
    std::ifstream in(path);
    std::vector<BenchPosition> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        BenchPosition p{};
        for (int i = 0; i < 64; ++i)
            p.board[i / 8][i % 8] = line[i] == 'X' ? 1 : line[i] == 'O' ? 2 : 0;
        p.player = line[65] - '0';
        out.push_back(p);
    }
    return out;
}

struct RunFigures {
    double seconds;
    uint64_t nodes;
};

RunFigures run_all(std::vector<BenchPosition> positions, int depth) {
    const uint64_t nodes_before = quadrel::nodes_searched();
    const auto t0 = std::chrono::steady_clock::now();
    for (BenchPosition &p : positions) {
        const double inf = std::numeric_limits<double>::infinity();
        (void)quadrel::minimax(quadrel::g_ai, p.board, p.player, depth, -inf, inf);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {seconds, quadrel::nodes_searched() - nodes_before};
}

} // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "benchmarks/positions.txt";
    const std::vector<BenchPosition> positions = read_positions(path);
    if (positions.empty()) {
        std::fprintf(stderr, "no positions in %s\n", path);
        return 1;
    }
    std::printf("%zu positions from %s, level %s\n", positions.size(), path,
                quadrel::fastest_level().name);
    for (int depth = argc > 2 ? std::atoi(argv[2]) : 8;
         depth <= (argc > 3 ? std::atoi(argv[3]) : 10); depth += 2) {
        quadrel::init_zobrist_from_seed(quadrel::g_ai, 20261215);
        quadrel::g_ai.tt.clear();
        const RunFigures cold = run_all(positions, depth);
        const size_t entries = quadrel::g_ai.tt.size();
        const RunFigures warm = run_all(positions, depth);
        std::printf("depth %2d fresh: %8.3f s %12llu nodes %7.2f M nodes/s | warm: %8.4f s | "
                    "%9zu entries, %.1f table bytes/entry\n",
                    depth, cold.seconds, static_cast<unsigned long long>(cold.nodes),
                    static_cast<double>(cold.nodes) / cold.seconds / 1e6, warm.seconds, entries,
                    static_cast<double>(quadrel::g_ai.tt.memory_bytes()) /
                        static_cast<double>(entries));
    }
    return 0;
}
