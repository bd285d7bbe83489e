// Anonymous memory: what the tables built on it rely on when it grows,
// moves to another owner or is cleared.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "memory.h"

using quadrel::AnonymousMemory;

namespace {

constexpr size_t PAGE = 4096;

// A pattern over the first `bytes`, and how many of them differ from it.
void fill(const AnonymousMemory &m, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) m.as<uint8_t>()[i] = static_cast<uint8_t>(i * 7 + 1);
}
size_t differing(const AnonymousMemory &m, size_t bytes) {
    size_t wrong = 0;
    for (size_t i = 0; i < bytes; ++i)
        wrong += m.as<uint8_t>()[i] != static_cast<uint8_t>(i * 7 + 1);
    return wrong;
}
size_t nonzero(const AnonymousMemory &m, size_t from, size_t to) {
    size_t found = 0;
    for (size_t i = from; i < to; ++i) found += m.as<uint8_t>()[i] != 0;
    return found;
}

} // namespace

// Growing keeps every byte and adds zeros, wherever the mapping moves (a
// far larger size makes the system move it); shrinking keeps the rest.
TEST(AnonymousMemory, ResizingKeepsItsBytesAndAddsZeros) {
    AnonymousMemory m(3 * PAGE);
    ASSERT_TRUE(m);
    EXPECT_EQ(nonzero(m, 0, 3 * PAGE), 0u);
    fill(m, 3 * PAGE);
    AnonymousMemory neighbour(PAGE); // often right after it: growing in place is then refused
    for (const size_t bytes : {5 * PAGE, 4096 * PAGE}) {
        m.resize(bytes);
        ASSERT_EQ(m.bytes(), bytes);
        EXPECT_EQ(differing(m, 3 * PAGE), 0u) << bytes;
        EXPECT_EQ(nonzero(m, 3 * PAGE, bytes), 0u) << bytes;
    }
    m.resize(2 * PAGE);
    EXPECT_EQ(differing(m, 2 * PAGE), 0u);

    AnonymousMemory empty;
    empty.resize(PAGE); // maps what was not mapped
    ASSERT_TRUE(empty);
    EXPECT_EQ(nonzero(empty, 0, PAGE), 0u);
}

// zero() clears it in place; a move hands the mapping over whole, and the
// one moved from holds nothing, so that only one owner unmaps it.
TEST(AnonymousMemory, ZeroClearsInPlaceAndAMoveHandsItOver) {
    AnonymousMemory m(8 * PAGE);
    fill(m, 8 * PAGE);
    void *at = m.data();
    m.zero();
    EXPECT_EQ(m.data(), at);
    EXPECT_EQ(nonzero(m, 0, 8 * PAGE), 0u);

    fill(m, 8 * PAGE);
    AnonymousMemory taken(std::move(m));
    EXPECT_FALSE(m);
    EXPECT_EQ(m.bytes(), 0u);
    EXPECT_EQ(taken.data(), at);
    EXPECT_EQ(differing(taken, 8 * PAGE), 0u);

    AnonymousMemory other(PAGE);
    other = std::move(taken); // its own page is unmapped, the moved one kept
    EXPECT_EQ(other.data(), at);
    EXPECT_EQ(other.bytes(), 8 * PAGE);
    EXPECT_FALSE(taken);
    other.reset();
    EXPECT_FALSE(other);
    EXPECT_EQ(other.bytes(), 0u);
}
