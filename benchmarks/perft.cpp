// Move-generation speed: leaves of the move tree from the starting position,
// the last ply counted in bulk, no passing.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing.h"

int main(int argc, char **argv) {
    const int from = argc > 1 ? std::atoi(argv[1]) : 9;
    const int to = argc > 2 ? std::atoi(argv[2]) : 10;
    quadrel::Board board{};
    board[3][3] = board[4][4] = quadrel::WHITE;
    board[3][4] = board[4][3] = quadrel::BLACK;
    const quadrel::Position start = quadrel::baseline::position_from_board(board, quadrel::BLACK);
    const quadrel::Level &level = quadrel::fastest_level();
    std::printf("level %s\n", level.name);
    for (int depth = from; depth <= to; ++depth) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t leaves = level.count_leaves(start.black, start.white, depth);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("depth %2d: %12llu leaves in %8.3f s = %7.1f M leaves/s\n", depth,
                    static_cast<unsigned long long>(leaves), seconds,
                    static_cast<double>(leaves) / seconds / 1e6);
    }
    return 0;
}
