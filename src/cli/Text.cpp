// SPDX-License-Identifier: MIT
#include "cli/Text.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>

namespace vel::cli {

namespace {

// Checks lead bytes, continuation bytes and decoded values. Overlong forms, values above U+10FFFF
// and surrogates are rejected: "C0 80" decodes to 0, below min 0x80, so false.
bool isValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        int follow;
        unsigned int min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            follow = 1;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            follow = 2;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            follow = 3;
            min = 0x10000;
        } else {
            return false;
        }
        // The mask keeps the lead byte's payload bits: follow 1 gives 0x1f (five bits), 2 gives
        // 0x0f, 3 gives 0x07.
        unsigned int code = c & (0x3f >> follow);
        for (int k = 1; k <= follow; ++k) {
            // A sequence cut off by the end of the string is invalid.
            if (i + k >= s.size())
                return false;
            auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += follow + 1;
    }
    return true;
}

} // namespace

// The whole string is kept or converted as one: a single invalid byte makes every byte of 0x80 or
// above be read as Latin-1, valid UTF-8 sequences included. For example, 0xE9 becomes C3 A9.
std::string toUtf8(const std::string& bytes) {
    if (isValidUtf8(bytes))
        return bytes;
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string printable(const std::string& bytes) {
    std::string out = bytes;
    for (char& ch : out) {
        auto c = static_cast<unsigned char>(ch);
        // DEL is replaced as well. Bytes of 0x80 and above pass untouched, so UTF-8 text survives.
        if (c < 0x20 || c == 0x7f)
            ch = '?';
    }
    return out;
}

std::optional<int> parseNumber(const std::string& text, int low, int high) {
    // The ten-digit cap keeps the value below 10,000,000,000, well inside long long, before the
    // range check. Signs and spaces are refused.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parsePort(const std::string& text) {
    return parseNumber(text, 1, 65535);
}

std::optional<int> parseLease(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    long long unit = 1;
    std::string digits = text;
    // Only the last character selects the unit. Without a known suffix, the unit is 1 and every
    // character goes to parseNumber, so "90x" fails there. "90m" gives 90*60 = 5400.
    switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        unit = 0;
    }
    if (unit != 0)
        digits.pop_back();
    else
        unit = 1;
    auto n = parseNumber(digits, 0, INT_MAX);
    // The product is taken in long long. "30000d" gives 2,592,000,000, above INT_MAX, so it is
    // refused. A bare "m" leaves no digits and fails.
    if (!n || *n * unit > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*n * unit);
}

std::optional<int> parseProtocol(const std::string& text) {
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "tcp")
        return 0;
    if (lower == "udp")
        return 1;
    return std::nullopt;
}

} // namespace vel::cli
