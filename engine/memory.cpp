// Anonymous memory from the system's mmap, mremap and madvise.
#include "memory.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace quadrel {

namespace {

void *map_zeroed(size_t bytes) {
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

} // namespace

AnonymousMemory::AnonymousMemory(size_t bytes) : data_(map_zeroed(bytes)), bytes_(bytes) {}

void AnonymousMemory::resize(size_t bytes) {
    if (!data_) {
        data_ = map_zeroed(bytes);
        bytes_ = bytes;
        return;
    }
    void *moved = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = moved;
    bytes_ = bytes;
}

void AnonymousMemory::advise_huge_pages() const {
    if (data_) (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
}

void AnonymousMemory::zero() {
    // Pages handed back read as zeros again; where the system refuses, they
    // are cleared by hand.
    if (data_ && ::madvise(data_, bytes_, MADV_DONTNEED) != 0) std::memset(data_, 0, bytes_);
}

void AnonymousMemory::reset() noexcept {
    if (!data_) return;
    ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

} // namespace quadrel
