// SPDX-License-Identifier: MIT
#pragma once

// Small pieces shared by the HTTP client tests: scripted replies and what the client
// handed back.

#include <string>

#include "base/Array.h"

namespace vel::test {

// Where a request or response head ends: what a script expects before it answers.
inline const std::string endOfHead = "\r\n\r\n";

// The bytes the client returned, as text.
inline std::string text(const Array<char>& a) {
    return std::string(a.data() ? a.data() : "", static_cast<std::size_t>(a.count()));
}

// A complete 200 reply carrying `body`, in HTTP/`version`.
inline std::string ok(const std::string& body, const std::string& version = "1.1") {
    return "HTTP/" + version + " 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

} // namespace vel::test
