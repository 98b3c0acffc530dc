// SPDX-License-Identifier: MIT
#include "base/BlockCache.h"
#include "base/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace blocks = vel::blocks;

namespace {

TEST(BlockCache, ReleasedBlocksServeTheNextRequestsOfTheirSize) {
    for (std::size_t size : {std::size_t(1), std::size_t(16), std::size_t(17), std::size_t(100),
                             std::size_t(300), std::size_t(5000), blocks::maxCachedBlock}) {
        SCOPED_TRACE(size);
        auto* a = static_cast<char*>(blocks::allocate(size));
        std::memset(a, 'x', size);
        blocks::release(a, size);
        std::uint64_t hits = blocks::cacheHits();
        // Any size of the same 16-byte class takes the block back.
        std::size_t sameClass = size > 1 && size % 16 != 1 ? size - 1 : size;
        void* b = blocks::allocate(sameClass);
        EXPECT_EQ(b, a);
        EXPECT_EQ(blocks::cacheHits(), hits + 1);
        blocks::release(b, sameClass);
    }
    // Larger blocks are the heap's alone.
    void* big = blocks::allocate(blocks::maxCachedBlock + 1);
    std::uint64_t hits = blocks::cacheHits();
    blocks::release(big, blocks::maxCachedBlock + 1);
    blocks::release(blocks::allocate(blocks::maxCachedBlock + 1), blocks::maxCachedBlock + 1);
    EXPECT_EQ(blocks::cacheHits(), hits);
    blocks::release(nullptr, 10); // ignored
}

TEST(BlockCache, KeepsNoMoreThanItsBound) {
    constexpr std::size_t size = 64;
    const std::size_t bound = blocks::maxCachedBytes / size;
    std::vector<void*> taken;
    for (std::size_t i = 0; i < 2 * bound; ++i)
        taken.push_back(blocks::allocate(size));
    for (void* block : taken)
        blocks::release(block, size);
    std::uint64_t hits = blocks::cacheHits();
    for (void*& block : taken)
        block = blocks::allocate(size);
    EXPECT_LE(blocks::cacheHits() - hits, bound);
    EXPECT_GT(blocks::cacheHits() - hits, 0u);
    for (void* block : taken)
        blocks::release(block, size);

    // Full of one size, the cache still takes another: the fullest class makes room.
    std::vector<void*> other;
    for (int i = 0; i < 100; ++i)
        other.push_back(blocks::allocate(24));
    for (void* block : other)
        blocks::release(block, 24);
    hits = blocks::cacheHits();
    for (void*& block : other)
        block = blocks::allocate(24);
    EXPECT_EQ(blocks::cacheHits() - hits, other.size());
    for (void* block : other)
        blocks::release(block, 24);
}

// Under LeakSanitizer a block left in an ended thread's cache is a leak: the thread's
// cache must go with it, also when its blocks came from another thread.
TEST(BlockCache, BlocksMoveBetweenThreadsAndLeaveWithThem) {
    std::vector<void*> fromMain;
    for (int i = 0; i < 100; ++i)
        fromMain.push_back(blocks::allocate(32));
    std::thread worker([&fromMain] {
        for (void* block : fromMain)
            blocks::release(block, 32);
        std::uint64_t before = blocks::cacheHits();
        void* again = blocks::allocate(32);
        EXPECT_EQ(blocks::cacheHits(), before + 1);
        blocks::release(again, 32);
        // Strings that outlive nothing but the thread go the same way.
        vel::String text("released on a worker");
        text.append(" and cached there");
    });
    worker.join();
}

#ifdef TEST_ASAN
TEST(BlockCache, CachedBlocksAndTheirSlackStayPoisoned) {
    auto* block = static_cast<char*>(blocks::allocate(20));
    EXPECT_FALSE(__asan_address_is_poisoned(block + 19));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 20)) << "bytes past the request are not the caller's";
    blocks::release(block, 20);
    // Its first word links it to the next cached block, where LeakSanitizer can follow.
    EXPECT_TRUE(__asan_address_is_poisoned(block + sizeof(void*)));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 19));
    auto* again = static_cast<char*>(blocks::allocate(24));
    ASSERT_EQ(again, block);
    EXPECT_FALSE(__asan_address_is_poisoned(again + 23));
    EXPECT_TRUE(__asan_address_is_poisoned(again + 24));
    blocks::release(again, 24);
}

// A leak check while blocks sit in the cache (libFuzzer makes one after every input that
// allocated more than it freed) must find them reachable, not leaked.
[[gnu::noinline]] void cacheBlocksNobodyHolds() {
    void* taken[1000];
    for (void*& block : taken)
        block = blocks::allocate(40);
    for (void* block : taken)
        blocks::release(block, 40);
    std::memset(static_cast<void*>(taken), 0, sizeof taken);
}

TEST(BlockCache, CachedBlocksAreNoLeaks) {
    cacheBlocksNobodyHolds();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

} // namespace
