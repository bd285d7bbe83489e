// Anonymous memory: zeroed pages mapped from the system, for the engine's
// large arrays (the transposition table's buckets, the loader's arenas, the
// solver's table). They come straight from the kernel rather than the heap,
// so that they can grow in place, lie in huge pages and be handed back to
// the system whole.
#pragma once

#include <cstddef>
#include <utility>

namespace quadrel {

// One mapping, unmapped when its owner goes (moved, never copied).
class AnonymousMemory {
public:
    AnonymousMemory() = default;
    // `bytes` of zeroed memory. Throws std::bad_alloc when the system has none.
    explicit AnonymousMemory(size_t bytes);
    ~AnonymousMemory() { reset(); }
    AnonymousMemory(AnonymousMemory &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    // The memory held before is unmapped after `other`'s is taken over.
    AnonymousMemory &operator=(AnonymousMemory &&other) noexcept {
        AnonymousMemory(std::move(other)).swap(*this);
        return *this;
    }
    void swap(AnonymousMemory &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
    }

    void *data() const { return data_; }
    template <typename T> T *as() const { return static_cast<T *>(data_); }
    size_t bytes() const { return bytes_; } // 0 when nothing is mapped
    explicit operator bool() const { return data_ != nullptr; }

    // Makes it `bytes` long, keeping what it holds (the bytes added read as
    // zeros); it may move. Maps it when nothing is mapped. Throws
    // std::bad_alloc, leaving it as it was.
    void resize(size_t bytes);
    // Asks the system to back it with huge pages where it allows: random
    // accesses all over a large array then miss the address translation
    // far less. Changes nothing else.
    void advise_huge_pages() const;
    // Makes every byte read zero again, handing the pages back to the
    // system; it stays mapped.
    void zero();
    void reset() noexcept;

private:
    void *data_ = nullptr;
    size_t bytes_ = 0;
};

} // namespace quadrel
