// Allocator for the large per-frame copies of mesh arrays: big blocks are asked for as
// transparent huge pages, so first touching them costs a few faults instead of one per 4 KiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace Corvid {

template <class T>
struct BulkAllocator {
    using value_type = T;

    // Below this a block comes from the ordinary heap, which recycles small blocks well.
    static constexpr size_t HUGE_BLOCK_MIN = size_t{4} << 20;
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        size_t bytes = n * sizeof(T);
        if (bytes < HUGE_BLOCK_MIN) {
            return std::allocator<T>().allocate(n);
        }
        size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* block = std::aligned_alloc(HUGE_PAGE, rounded);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        // Only advice: where huge pages are off, the block works as ordinary memory.
        madvise(block, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(block);
    }

    void deallocate(T* block, size_t n) noexcept {
        if (n * sizeof(T) < HUGE_BLOCK_MIN) {
            std::allocator<T>().deallocate(block, n);
        } else {
            std::free(block);
        }
    }

    template <class U>
    bool operator==(const BulkAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace Corvid
