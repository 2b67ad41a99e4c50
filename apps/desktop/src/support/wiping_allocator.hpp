#pragma once

// An allocator that overwrites every block with zeros before it goes back to the heap. For the
// containers of a library that may hold a secret (a request's header fields, an answer's buffer),
// so that no copy it makes outlives its use, growth included.

#include "support/crypto.hpp"

#include <cstddef>
#include <memory>

namespace tessarine::support {

template<typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template<typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept
    {
        secure_zero(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template<typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

}
