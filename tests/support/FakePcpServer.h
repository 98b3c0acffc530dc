// SPDX-License-Identifier: MIT
#pragma once

// A loopback UDP server that plays a PCP or NAT-PMP gateway from a script, for fast,
// deterministic tests of the port control client.
//
//     FakePcpServer server([](const Bytes& request, int index) {
//         return Replies{{pcpMapAnswer(request, 0, 40000)}};
//     });
//     PortControl control(server.address(), server.options(50, 3));
//
// Every datagram received is recorded; the script answers it with any number of replies, each
// after its own delay and from the server's socket or from a decoy (another address or port),
// which the client must ignore.

#include "net/IpAddress.h"
#include "pcp/PortControl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

struct Reply {
    enum From { server, otherAddress, otherPort };
    Bytes bytes;
    int delayMs = 0; // before this reply, after the previous one
    From from = server;
};
using Replies = std::vector<Reply>;

class FakePcpServer {
public:
    // request, and its index among all requests received (0 for the first).
    using Script = std::function<Replies(const Bytes& request, int index)>;

    // Listens on 127.0.0.1 (or ::1 with `v6`) on `port`, or on a port chosen by the system; the decoy for
    // otherAddress is 127.0.0.2 (IPv4 only) on the same port.
    explicit FakePcpServer(Script script, bool v6 = false, int port = 0);
    ~FakePcpServer();
    FakePcpServer(const FakePcpServer&) = delete;
    FakePcpServer& operator=(const FakePcpServer&) = delete;

    // False when the socket could not be opened (no IPv6 on loopback).
    bool ok() const { return fd_ >= 0; }
    IpAddress address() const;
    int port() const { return port_; }
    PortControl::Options options(int firstWaitMs, int attempts) const;

    std::vector<Bytes> requests() const;
    int requestCount() const;

private:
    void run();
    void sendReply(const Reply& reply, const sockaddr_storage& to, socklen_t length);

    Script script_;
    bool v6_;
    int fd_ = -1;
    int otherAddressFd_ = -1;
    int otherPortFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// Answers to build scripts from. A MAP answer copies the request's nonce, protocol and internal
// port; `externalPort` -1 echoes the suggested port.
Bytes pcpMapAnswer(const Bytes& request, std::uint8_t result, int externalPort = -1,
                   std::uint32_t lifetime = 7200, std::uint32_t epoch = 1000,
                   const IpAddress& externalAddress = IpAddress::fromV4(0x04030201));
// A PCP answer of 24 bytes (header only) for `opcode`.
Bytes pcpHeaderAnswer(std::uint8_t opcode, std::uint8_t result, std::uint32_t epoch = 1000,
                      std::uint8_t version = 2);
// NAT-PMP: the external address answer and a map answer for `request` (12 bytes).
Bytes natPmpExternalAnswer(std::uint16_t result, std::uint32_t epoch = 1000,
                           std::uint32_t addressHostOrder = 0x01020304);
Bytes natPmpMapAnswer(const Bytes& request, std::uint16_t result, int externalPort = -1,
                      std::uint32_t lifetime = 7200, std::uint32_t epoch = 1000);
// What a NAT-PMP-only server answers to a PCP request.
Bytes natPmpUnsupportedVersion(std::uint8_t requestOpcode);
// The same as a server built on RFC 6886 before erratum 3618 answers it: opcode 0, not 128 + the
// request's; and its external address answer with opcode 0.
Bytes natPmpUnsupportedVersionOpcodeZero();
Bytes natPmpExternalAnswerOpcodeZero(std::uint32_t epoch = 1000, std::uint32_t addressHostOrder = 0x01020304);

} // namespace vel::test
