// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel::blocks {

// Heap blocks that a thread frees are kept in that thread's cache and handed out
// again, so that the trees of short texts which every SOAP reply, description and header
// list builds and drops again skip the general allocator. Blocks are plain heap memory:
// one freed on another thread joins that thread's cache. Each thread keeps at most
// maxCachedBytes; the rest goes back to the heap, and a thread's cache is emptied when it
// ends. Under AddressSanitizer a cached block is poisoned, so using it after its release
// is still caught.

// Largest block that is cached (the read buffers of an HTTP exchange fit); larger ones
// come from the heap and go back to it.
constexpr std::size_t maxCachedBlock = 16 * 1024;
constexpr std::size_t maxCachedBytes = 512 * 1024;

// Raises std::bad_alloc as operator new does.
void* allocate(std::size_t size);
// Null when the heap has no room.
void* tryAllocate(std::size_t size) noexcept;
// `size` is the one given when the block was allocated. A null block is ignored.
void release(void* block, std::size_t size) noexcept;

// Blocks this thread took from its cache instead of the heap since it started; for the
// benchmarks, which count heap allocations separately.
std::uint64_t cacheHits() noexcept;

} // namespace vel::blocks
