// Zobrist position keys: drawing them, and the key of a position and of a
// child position. And the process's AI data, which holds them.
#include "engine.h"

#include <bit>
#include <random>

namespace quadrel {

AIData g_ai;

void init_zobrist_from_seed(AIData &ai, uint64_t seed) {
    std::mt19937_64 generator(seed);
    for (int i = 0; i < 64; ++i) {
        ai.keys.zob_b[i] = generator();
        ai.keys.zob_w[i] = generator();
    }
    ai.keys.zob_player_b = generator();
    ai.keys.zob_player_w = generator();
    ai.keys_ready = true;
}

void init_zobrist_random(AIData &ai) {
    uint32_t seed;
    {
        std::random_device device;
        seed = static_cast<uint32_t>(device());
    }
    init_zobrist_from_seed(ai, seed);
}

uint64_t full_key(const AIData &ai, const Board &board, int32_t player) {
    uint64_t key = player == BLACK ? ai.keys.zob_player_b : ai.keys.zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const int32_t cell = board[row][col];
            if (cell == BLACK)
                key ^= ai.keys.zob_b[square_index(col, row)];
            else if (cell == WHITE)
                key ^= ai.keys.zob_w[square_index(col, row)];
        }
    }
    return key;
}

uint64_t child_key(const AIData &ai, uint64_t parent, int32_t player, int square, uint64_t flips) {
    const bool black = player == BLACK;
    uint64_t key = parent ^ (black ? ai.keys.zob_b[square] : ai.keys.zob_w[square]);
    for (; flips; flips &= flips - 1) {
        const int sq = std::countr_zero(flips);
        key ^= ai.keys.zob_b[sq] ^ ai.keys.zob_w[sq];
    }
    return key ^ ai.keys.zob_player_b ^ ai.keys.zob_player_w;
}

} // namespace quadrel
