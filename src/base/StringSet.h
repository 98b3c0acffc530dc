// SPDX-License-Identifier: MIT
#pragma once

#include "base/Set.h"
#include "base/String.h"

namespace vel {

// The string set as the program uses it: 17 chains hashed with vel::hash.
class StringSet : public Set<String> {
public:
    static constexpr int DefaultBucketCount = 17;

    StringSet() { init(&hash, DefaultBucketCount); }
    virtual ~StringSet() { release(); }
};

} // namespace vel
