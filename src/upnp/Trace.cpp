// SPDX-License-Identifier: MIT
#include "upnp/Trace.h"

#include "base/String.h"

#include <atomic>
#include <cstdarg>

namespace vel {

namespace {
// Atomic so one thread may swap the sink while others trace; null makes trace() discard lines.
std::atomic<TraceSink> traceSink{nullptr};
}

void trace(const char* format, ...) {
    TraceSink sink = traceSink.load(std::memory_order_acquire);
    if (!sink)
        return;
    String line;
    va_list ap;
    va_start(ap, format);
    // va_end must run on every path, so a throw from vformat ends the list before it propagates.
    try {
        vformat(line, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    sink(line.c_str());
}

TraceSink setTraceSink(TraceSink sink) {
    return traceSink.exchange(sink, std::memory_order_acq_rel);
}

} // namespace vel
