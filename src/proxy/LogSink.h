// SPDX-License-Identifier: MIT
#pragma once

namespace vel {

// Receiver of the tunnel relays' log lines. Relays on several pool workers
// share one sink, so implementations must accept concurrent calls.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

} // namespace vel
