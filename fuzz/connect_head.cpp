// SPDX-License-Identifier: MIT
// What a local client sends to the tunnel relay before it gets a worker: the
// CONNECT head in arbitrary pieces, screened as the relay's server does it.
// The first byte sets the piece size; an admitted head must be a CONNECT that
// carried the token, whatever the split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy/TcpHttpProxyRelay.h"

namespace {

const char* const token = "Bearer 0123456789abcdef0123456789abcdef";

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1 << 16)
        return 0;
    int piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    int length = static_cast<int>(size - 1);

    vel::TcpHttpProxyRelay relay;
    relay.requiredAuthorization = token;
    auto answer = relay.admit(nullptr, 0);
    for (int at = 0; at < length && answer == vel::TCPServer::Relay::Waiting; at += piece)
        answer = relay.admit(bytes + at, std::min(piece, length - at));
    if (answer == vel::TCPServer::Relay::Admitted) {
        vel::String method = relay.request.method();
        method.toUpperCase();
        check(method == "CONNECT", "admitted another method");
        int i = relay.request.findHeader("Proxy-Authorization");
        check(i >= 0 && relay.request.headers()[i].value == token, "admitted without the token");
        check(relay.early.count() <= length, "more early bytes than sent");
    }
    return 0;
}
