// SPDX-License-Identifier: MIT
#pragma once

#include "keep/PortMapping.h"

#include <optional>
#include <string>

namespace vel::cli {

// Text from the network is bytes: valid UTF-8 stays as it is, anything else is read as Latin-1.
std::string toUtf8(const std::string& bytes);

// For a terminal: control characters (a gateway could send escape sequences) become '?'.
std::string printable(const std::string& bytes);

// The lease text both faces show (see vel::leaseText).
inline std::string leaseText(long long seconds) {
    return vel::leaseText(seconds);
}

// A port, 1 to 65535.
std::optional<int> parsePort(const std::string& text);
// Seconds, or a number with the unit s, m, h or d ("90m", "2h"); 0 means unlimited.
std::optional<int> parseLease(const std::string& text);
// "tcp" -> 0, "udp" -> 1, in any letter case.
std::optional<int> parseProtocol(const std::string& text);
// A whole number within [low, high].
std::optional<int> parseNumber(const std::string& text, int low, int high);

} // namespace vel::cli
