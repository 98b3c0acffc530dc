// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/String.h"

namespace vel {

struct NameValuePair {
    String name;
    String value;
};

// Pairs in order of arrival; lookups by name ignore ASCII case.
class NameValueList : public Array<NameValuePair> {
public:
    NameValueList();

    // -1 when name is empty or absent.
    int indexOf(const char* name, int from = 0) const;
    // Returns the new index, or -1 (and adds nothing) for an empty name.
    int add(const char* name, const char* value);
    // The first pair with that name; appended with an empty value when absent.
    NameValuePair& get(const char* name);
    bool remove(const char* name);
};

} // namespace vel
