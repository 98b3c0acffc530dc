// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel::bench {

// Counts the heap use of the whole process while counting is on. The benchmark replaces
// malloc and its relatives, so C++ allocations and those of the C reference library are
// counted alike. Counting is off by default so that timed loops do not pay for it.
class AllocCounter {
public:
    struct Usage {
        std::uint64_t allocations = 0; // malloc, calloc, realloc and aligned calls
        std::int64_t peakBytes = 0;    // most bytes in use above the level at the start
    };

    // Runs `fn` once with counting on.
    template <typename Fn> static Usage measure(Fn&& fn) {
        start();
        fn();
        return stop();
    }

    static void start();
    static Usage stop();
};

} // namespace vel::bench
