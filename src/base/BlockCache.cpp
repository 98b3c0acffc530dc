// SPDX-License-Identifier: MIT
#include "base/BlockCache.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEL_ASAN 1
#endif
#endif

#ifdef VEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vel::blocks {

namespace {

// Short blocks are cached in classes 16 bytes apart: class i holds blocks of (i + 1) * 16
// bytes, up to 256. Above that the classes double: 512, 1024, ... up to maxCachedBlock.
constexpr std::size_t granule = 16;
constexpr std::size_t lastFine = 256;
constexpr int fineClasses = static_cast<int>(lastFine / granule);

constexpr int log2Of(std::size_t n) {
    int bits = 0;
    while (n > 1) {
        n >>= 1;
        ++bits;
    }
    return bits;
}

constexpr int classCount = fineClasses + log2Of(maxCachedBlock) - log2Of(lastFine);

int classOf(std::size_t size) {
    if (size <= lastFine)
        return static_cast<int>((size + granule - 1) / granule) - 1;
    // The smallest power of two that holds size, counted from 512.
    const int bits = static_cast<int>(sizeof(unsigned long long) * 8) - __builtin_clzll(size - 1);
    return fineClasses + bits - log2Of(lastFine) - 1;
}

std::size_t classSize(int index) {
    if (index < fineClasses)
        return static_cast<std::size_t>(index + 1) * granule;
    return lastFine << (index - fineClasses + 1);
}

// Only the first `size` bytes of a block are the caller's; the rest of the class block is
// poisoned, and so is a cached block except for its link to the next one, so that
// AddressSanitizer still sees overruns and late uses. The link stays readable because
// LeakSanitizer does not follow pointers kept in poisoned memory: a chain of cached blocks
// would look leaked.
void poison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#ifdef VEL_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

void unpoison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#ifdef VEL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

struct FreeBlock {
    FreeBlock* next;
};

// Plain data, so that it is usable at any time in the thread's life, also while and after
// its thread_local objects are destroyed. `limit` stays 0 until the thread's first release
// registers the closer, and is 0 again once the closer has run: every block then goes
// to the heap.
struct Cache {
    FreeBlock* heads[classCount];
    std::size_t classBytes[classCount];
    std::size_t bytes;
    std::size_t limit;
    std::uint64_t hits;
    bool registered;
};

constinit thread_local Cache cache{};

void push(void* block, int index) noexcept {
    const std::size_t blockSize = classSize(index);
    unpoison(block, sizeof(FreeBlock));
    auto* free = static_cast<FreeBlock*>(block);
    free->next = cache.heads[index];
    cache.heads[index] = free;
    cache.classBytes[index] += blockSize;
    cache.bytes += blockSize;
    poison(static_cast<char*>(block) + sizeof(FreeBlock), blockSize - sizeof(FreeBlock));
}

// The class's first block, taken out of the cache and wholly poisoned; null when empty.
FreeBlock* pop(int index) noexcept {
    FreeBlock* block = cache.heads[index];
    if (!block)
        return nullptr;
    cache.heads[index] = block->next;
    cache.classBytes[index] -= classSize(index);
    cache.bytes -= classSize(index);
    poison(block, sizeof(FreeBlock));
    return block;
}

void toHeap(void* block, int index) noexcept {
    unpoison(block, classSize(index));
    ::operator delete(block);
}

void drain() noexcept {
    for (int i = 0; i < classCount; ++i) {
        while (FreeBlock* block = pop(i))
            toHeap(block, i);
    }
}

// Empties the cache when the thread ends; constructed on the thread's first release.
struct Closer {
    Closer() noexcept = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        cache.limit = 0;
        drain();
    }
};

thread_local Closer closer;

// A release that the cache cannot take as it stands: the thread's first, one beyond the
// limit, or one after the thread's end. At the limit the fullest other class makes room,
// so that a cache filled by one kind of work comes to serve the next kind.
[[gnu::noinline]] void releaseSlowly(void* block, int index) noexcept {
    if (!cache.registered) {
        cache.registered = true;
        // Taking its address constructs the thread's closer and registers its destructor.
        [[maybe_unused]] Closer* volatile registered = &closer;
        cache.limit = maxCachedBytes;
    }
    const std::size_t blockSize = classSize(index);
    while (cache.bytes + blockSize > cache.limit) {
        int fullest = index == 0 ? 1 : 0;
        for (int i = 0; i < classCount; ++i) {
            if (i != index && cache.classBytes[i] > cache.classBytes[fullest])
                fullest = i;
        }
        if (cache.classBytes[fullest] == 0) {
            toHeap(block, index);
            return;
        }
        toHeap(pop(fullest), fullest);
    }
    push(block, index);
}

[[gnu::noinline]] void* fromHeap(std::size_t size, std::size_t blockSize) noexcept {
    void* block = ::operator new(blockSize, std::nothrow);
    if (block)
        poison(static_cast<char*>(block) + size, blockSize - size);
    return block;
}

} // namespace

void* tryAllocate(std::size_t size) noexcept {
    if (size == 0)
        size = 1;
    if (size > maxCachedBlock)
        return ::operator new(size, std::nothrow);
    const int index = classOf(size);
    FreeBlock* block = pop(index);
    if (!block)
        return fromHeap(size, classSize(index));
    ++cache.hits;
    unpoison(block, size);
    return block;
}

void* allocate(std::size_t size) {
    void* block = tryAllocate(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void release(void* block, std::size_t size) noexcept {
    if (!block)
        return;
    if (size > maxCachedBlock) {
        ::operator delete(block);
        return;
    }
    const int index = classOf(size == 0 ? 1 : size);
    if (cache.bytes + classSize(index) > cache.limit) {
        releaseSlowly(block, index);
        return;
    }
    push(block, index);
}

std::uint64_t cacheHits() noexcept {
    return cache.hits;
}

} // namespace vel::blocks
