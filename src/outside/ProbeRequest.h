// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

enum class ProbeProtocol { tcp, udp };

// "TCP" or "UDP".
const char* probeProtocolName(ProbeProtocol protocol);

struct ProbePort {
    ProbeProtocol protocol = ProbeProtocol::tcp;
    int port = 0;
    bool operator==(const ProbePort&) const = default;
};

// What a client asks a probe server: the ports to try from outside, and a token that the UDP
// datagrams carry back so the client can tell them from anything else. The body of
// `POST /probe HTTP/1.0` (application/json):
//   {"version":1,"token":"<8 to 64 of A-Z a-z 0-9 - _>","ports":[{"protocol":"TCP","port":8080},...]}
// An empty list of ports asks only for the address the server sees. The request names no address: the server
// only ever tests the address the request came from, and ignores any member it does not know (an "address"
// included).
class ProbeRequest {
public:
    static constexpr int version = 1;
    static constexpr int maxPorts = 32;
    static constexpr std::size_t minTokenLength = 8;
    static constexpr std::size_t maxTokenLength = 64;
    // Largest body a server reads; a request of maxPorts ports fits with room to spare.
    static constexpr std::size_t maxBodyBytes = 4096;

    std::string token;
    std::vector<ProbePort> ports;

    std::string json() const;
    // Reads a body. Nothing (and `why`) for anything that is not a request of this version:
    // not JSON, a token that is not of the allowed characters and length, no list of ports, more
    // than `portLimit` ports, a port outside 1-65535, a protocol other than TCP or UDP, a port twice.
    static std::optional<ProbeRequest> parse(std::string_view body, std::string& why,
                                             int portLimit = maxPorts);

    // A fresh random token of 32 hex digits.
    static std::string newToken();
};

} // namespace vel
