// SPDX-License-Identifier: MIT
#pragma once

#include <benchmark/benchmark.h>

namespace vel::bench {

// Runs a benchmark five times; the console shows the median, mean and spread, and the ratio
// table compares medians, so that one slow stretch of the machine does not decide a ratio.
inline void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->DisplayAggregatesOnly(true);
}

} // namespace vel::bench
