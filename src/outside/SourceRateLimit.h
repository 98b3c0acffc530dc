// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"

#include <cstdint>
#include <unordered_map>

namespace vel {

// A budget of port tests per source, as a token bucket: `burst` at once, refilled at `perMinute`.
// The table keeps a salted hash of each source (an IPv6 source by its /64, which one host
// holds whole), never the address, and forgets a source as soon as its bucket is full again:
// once its tests are over and its budget has come back, nothing says it was here.
class SourceRateLimit {
public:
    SourceRateLimit(int burst, int perMinute);

    // Takes `cost` from the source's bucket at `nowMs` (a monotonic clock); false, taking
    // nothing, when the bucket holds less.
    bool take(const IpAddress& source, int cost, std::int64_t nowMs);
    // Forgets the sources whose bucket is full again at `nowMs`.
    void forgetRefilled(std::int64_t nowMs);
    std::size_t tracked() const { return buckets_.size(); }
    // Seconds until the source could spend `cost`; for Retry-After.
    int secondsUntil(const IpAddress& source, int cost, std::int64_t nowMs) const;

private:
    struct Bucket {
        double tokens;
        std::int64_t at;
    };
    std::uint64_t key(const IpAddress& source) const;
    double level(const Bucket& b, std::int64_t nowMs) const;

    int burst_;
    double perMs_;
    std::uint64_t salt_[2];
    std::unordered_map<std::uint64_t, Bucket> buckets_;
};

} // namespace vel
