// The vector kernels of this build against their portable forms.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "engine.h"

using namespace quadrel;

TEST(Kernels, MobilityAndLegalMovesMatchThePortableForms) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200000; ++i) {
        // Random discs, denser or sparser, sometimes with cells of neither side.
        const uint64_t a = rng(), b = rng(), c = rng();
        Position pos;
        pos.black = a & (i % 3 ? b : ~b);
        pos.white = ~a & (i % 5 ? c : b | c);
        pos.other = i % 7 == 0 ? (a & b & c) & ~(pos.black | pos.white) : 0;
        const Mobility want = portable::mobility(pos);
        const Mobility got = mobility(pos);
        ASSERT_EQ(got.black, want.black) << i;
        ASSERT_EQ(got.white, want.white) << i;
        const uint64_t opp = pos.white | pos.other;
        ASSERT_EQ(legal_moves(pos.black, opp), portable::legal_moves(pos.black, opp)) << i;
    }
    // Discs along every edge and corner, where shifts and rotations differ.
    for (uint64_t edges : {0xff000000000000ffULL, 0x8181818181818181ULL, 0xffffffffffffffffULL}) {
        for (int i = 0; i < 2000; ++i) {
            Position pos;
            pos.black = rng() & edges;
            pos.white = rng() & ~pos.black;
            const Mobility want = portable::mobility(pos);
            const Mobility got = mobility(pos);
            ASSERT_EQ(got.black, want.black);
            ASSERT_EQ(got.white, want.white);
        }
    }
}

TEST(Kernels, EvaluatingManyMatchesOneByOne) {
    std::mt19937_64 rng(5);
    for (const int32_t player : {0, 1, 2, 3}) {
        for (int round = 0; round < 3000; ++round) {
            std::vector<Position> positions(1 + rng() % 20); // also more than eight at once
            for (size_t i = 0; i < positions.size(); ++i) {
                Position &pos = positions[i];
                const uint64_t a = rng(), b = rng();
                pos.black = a & b & (round % 4 ? ~uint64_t{0} : rng());
                pos.white = ~a & rng() & (round % 3 ? ~uint64_t{0} : rng() & rng());
                pos.other = round % 5 == 0 ? rng() & ~(pos.black | pos.white) & rng() : 0;
            }
            std::vector<double> values(positions.size());
            evaluate_many(positions.data(), static_cast<int>(positions.size()), player,
                          values.data());
            for (size_t i = 0; i < positions.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint64_t>(values[i]),
                          std::bit_cast<uint64_t>(evaluate(positions[i], player)));
        }
    }
}
