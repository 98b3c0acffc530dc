// SPDX-License-Identifier: MIT
#include "outside/SourceRateLimit.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sys/random.h>

namespace vel {

SourceRateLimit::SourceRateLimit(int burst, int perMinute)
    : burst_(std::max(1, burst)), perMs_(std::max(1, perMinute) / 60000.0) {
    // The salt comes from getrandom; if that returns short or fails, std::random_device fills both
    // words.
    if (getrandom(salt_, sizeof salt_, 0) != static_cast<ssize_t>(sizeof salt_)) {
        std::random_device device;
        salt_[0] = (std::uint64_t(device()) << 32) ^ device();
        salt_[1] = (std::uint64_t(device()) << 32) ^ device();
    }
}

std::uint64_t SourceRateLimit::key(const IpAddress& source) const {
    // A keyed mix (SipHash-like rounds are more than a rate table needs): enough that the
    // table cannot be read back into addresses without the salt, which lives only in memory.
    const auto& b = source.bytes();
    // An IPv4 address mixes all 16 bytes of bytes(); any other mixes only its first 8, so
    // addresses sharing those 8 bytes share one bucket.
    std::size_t n = source.isV4() ? 16 : 8;
    std::uint64_t h = salt_[0];
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    h ^= salt_[1];
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    return h;
}

double SourceRateLimit::level(const Bucket& b, std::int64_t nowMs) const {
    // A clock that went backwards adds nothing, and the level never exceeds burst_.
    double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowMs - b.at));
    return std::min(static_cast<double>(burst_), b.tokens + elapsed * perMs_);
}

bool SourceRateLimit::take(const IpAddress& source, int cost, std::int64_t nowMs) {
    // A cost below 1 still takes one token, and a cost above burst_ can never pass.
    cost = std::max(1, cost);
    std::uint64_t k = key(source);
    auto it = buckets_.find(k);
    // An unknown source starts with a full bucket.
    double tokens = it == buckets_.end() ? burst_ : level(it->second, nowMs);
    if (tokens < cost)
        return false;
    // A refusal leaves the bucket untouched, so it keeps refilling from its last charge.
    buckets_[k] = Bucket{tokens - cost, nowMs};
    return true;
}

void SourceRateLimit::forgetRefilled(std::int64_t nowMs) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (level(it->second, nowMs) >= burst_)
            it = buckets_.erase(it);
        else
            ++it;
    }
}

int SourceRateLimit::secondsUntil(const IpAddress& source, int cost, std::int64_t nowMs) const {
    auto it = buckets_.find(key(source));
    if (it == buckets_.end())
        return 0;
    double missing = std::max(1, cost) - level(it->second, nowMs);
    if (missing <= 0)
        return 0;
    // For 32 ports with 0 tokens at 0.002 per ms, 32 / 0.002 = 16000 ms, which gives 16 seconds;
    // the ceiling rounds any partial second up.
    return static_cast<int>(std::ceil(missing / perMs_ / 1000.0));
}

} // namespace vel
