// SPDX-License-Identifier: MIT
// A proxy's Digest challenge as the client reads it from Proxy-Authenticate,
// and the answer built from it, for a GET and for a POST with a body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/DigestChallenge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vel::DigestChallenge challenge(text.c_str());
    vel::String out;
    challenge.answer("user", "password", "GET", "/dir/index.html?x=1", nullptr, 0, out);
    challenge.answer("user", "password", "POST", "/", text.data(), static_cast<int>(text.size()), out);
    return 0;
}
