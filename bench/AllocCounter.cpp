// SPDX-License-Identifier: MIT
#include "AllocCounter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The Clang feature test above or the GCC macros below can define this; when it is defined, none
// of the replacement allocator functions are compiled, so stop() just returns the zeros that
// start() stored.
#define VELMORA_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_BENCH_SANITIZED 1
#endif

// glibc's own entry points; the replacements below forward to them.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocCount{0};
// Net bytes, measured by malloc_usable_size, since start() last reset it to zero. Freeing a block
// during counting that was allocated before start() lowers it, so it can drop below zero; peak
// records only its highest value.
std::atomic<std::int64_t> inUse{0};
std::atomic<std::int64_t> peak{0};

} // namespace

// A sanitizer brings its own allocator; counting is left out there and reads as zero.
#ifndef VELMORA_BENCH_SANITIZED
namespace {

void added(void* p) {
    if (!p || !counting.load(std::memory_order_relaxed))
        return;
    allocCount.fetch_add(1, std::memory_order_relaxed);
    // The usable size can exceed the requested size, so a malloc(1) counts the whole usable chunk.
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t now = inUse.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t old = peak.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads old when it fails, so the loop ends once the store succeeds or
    // once another thread has already raised peak to at least now. Example: peak 100, now 150
    // stores 150; if another thread stored 200 first, old becomes 200 and the loop stops.
    while (now > old && !peak.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
    }
}

void removed(void* p) {
    if (p && counting.load(std::memory_order_relaxed))
        inUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    added(p);
    return p;
}

void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    added(p);
    return p;
}

void* realloc(void* old, size_t size) {
    // A null block makes realloc act as malloc, so the call is counted once, as a new allocation.
    if (!old)
        return malloc(size);
    if (!counting.load(std::memory_order_relaxed))
        return __libc_realloc(old, size);
    // Read before the call, because a successful realloc may free or move the old block.
    std::int64_t before = static_cast<std::int64_t>(malloc_usable_size(old));
    void* p = __libc_realloc(old, size);
    if (p) {
        // The old block's bytes are removed and the result is counted as a new allocation, so
        // every successful realloc adds one to allocCount, even when it returns the same pointer.
        inUse.fetch_sub(before, std::memory_order_relaxed);
        added(p);
    } else if (size == 0) {
        inUse.fetch_sub(before, std::memory_order_relaxed);
    }
    return p;
}

void free(void* p) {
    removed(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    added(p);
    return p;
}

// Routed through memalign so that each aligned request is counted exactly once.
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
#endif

namespace vel::bench {

// The totals are cleared before counting is switched on, so the hooks never add to figures left
// from an earlier measurement.
void AllocCounter::start() {
    allocCount.store(0, std::memory_order_relaxed);
    inUse.store(0, std::memory_order_relaxed);
    peak.store(0, std::memory_order_relaxed);
    counting.store(true, std::memory_order_relaxed);
}

AllocCounter::Usage AllocCounter::stop() {
    // Counting is switched off first, so nothing the caller allocates after this point changes the
    // figures returned.
    counting.store(false, std::memory_order_relaxed);
    return Usage{allocCount.load(std::memory_order_relaxed), peak.load(std::memory_order_relaxed)};
}

} // namespace vel::bench
