// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"

#include <cstddef>
#include <string>

namespace vel {

// A String's bytes as a std::string, all of them (one past a NUL inside too): the floors above
// upnp speak std::string.
inline std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<std::size_t>(s.length()));
}

} // namespace vel
