// SPDX-License-Identifier: MIT
#include "support/FakePcpServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::test {

namespace {

// Opens a UDP socket bound to host:port, where port 0 lets the system pick one. It returns -1 if
// the socket cannot be created or bound, and closes the socket when only the bind fails.
int openUdp(const char* host, int port, bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    auto address = IpAddress::parse(host);
    socklen_t length = 0;
    sockaddr_storage at = address->toSockaddr(port, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the socket is actually bound to. This matters when openUdp was given port 0.
int boundPort(int fd) {
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    int port = 0;
    IpAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&self), length, &port);
    return port;
}

// Writes the low 16 bits of v big-endian at b[at] and b[at+1]; for example, 0x1234 becomes 0x12,
// 0x34. The caller must make sure both bytes lie inside b.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Writes v big-endian as two halves; for example, 0x01020304 becomes 01 02 03 04 at b[at..at+3].
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

} // namespace

FakePcpServer::FakePcpServer(Script script, bool v6, int port) : script_(std::move(script)), v6_(v6) {
    fd_ = openUdp(v6 ? "::1" : "127.0.0.1", port, v6);
    if (fd_ < 0)
        return;
    port_ = boundPort(fd_);
    if (!v6) {
        otherAddressFd_ = openUdp("127.0.0.2", port_, false);
        otherPortFd_ = openUdp("127.0.0.1", 0, false);
    } else {
        otherPortFd_ = openUdp("::1", 0, true);
    }
    thread_ = std::thread([this] { run(); });
}

// run polls with a 10 ms timeout and rechecks stop_, and reply delays sleep in 1 ms steps, so the
// join returns quickly. Only descriptors that were opened are closed.
FakePcpServer::~FakePcpServer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : {fd_, otherAddressFd_, otherPortFd_})
        if (fd >= 0)
            ::close(fd);
}

IpAddress FakePcpServer::address() const {
    return *IpAddress::parse(v6_ ? "::1" : "127.0.0.1");
}

// Only the port and the two timing fields are set; every other option keeps its default.
PortControl::Options FakePcpServer::options(int firstWaitMs, int attempts) const {
    PortControl::Options o;
    o.port = port_;
    o.firstWaitMs = firstWaitMs;
    o.attempts = attempts;
    return o;
}

std::vector<Bytes> FakePcpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakePcpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

// Each datagram is recorded, with its index, under the mutex before the script sees it. The
// script's replies are then sent in order, each after its own delay. Once stop_ is set, the
// remaining replies go out without waiting. Datagrams longer than the 2048-byte buffer arrive
// truncated.
void FakePcpServer::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        std::uint8_t buffer[2048];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0)
            continue;
        Bytes request(buffer, buffer + n);
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = static_cast<int>(requests_.size());
            requests_.push_back(request);
        }
        for (const Reply& reply : script_(request, index)) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs);
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sendReply(reply, from, fromLength);
        }
    }
}

// Replies go to the sender of the request. A reply whose chosen socket was never opened, such as
// otherAddress under IPv6, is dropped silently.
void FakePcpServer::sendReply(const Reply& reply, const sockaddr_storage& to, socklen_t length) {
    int fd = reply.from == Reply::otherAddress ? otherAddressFd_
             : reply.from == Reply::otherPort  ? otherPortFd_
                                               : fd_;
    if (fd >= 0)
        ::sendto(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), length);
}

// Builds a 60-byte response with version 2 and the response bit set over opcode 1. The 20 bytes
// from offset 24 are copied from the request only when the request has the full 60 bytes. A
// negative externalPort echoes the request's port field at offset 42.
Bytes pcpMapAnswer(const Bytes& request, std::uint8_t result, int externalPort, std::uint32_t lifetime,
                   std::uint32_t epoch, const IpAddress& externalAddress) {
    Bytes b(60, 0);
    b[0] = 2;
    b[1] = 0x81;
    b[3] = result;
    put32(b, 4, lifetime);
    put32(b, 8, epoch);
    if (request.size() >= 60)
        std::memcpy(&b[24], &request[24], 20); // nonce, protocol, reserved, internal port
    if (externalPort >= 0)
        put16(b, 42, static_cast<std::uint32_t>(externalPort));
    else if (request.size() >= 60)
        std::memcpy(&b[42], &request[42], 2);
    std::memcpy(&b[44], externalAddress.bytes().data(), 16);
    return b;
}

// Builds a header-only 24-byte response with the lifetime left at zero and the response bit added
// to opcode.
Bytes pcpHeaderAnswer(std::uint8_t opcode, std::uint8_t result, std::uint32_t epoch, std::uint8_t version) {
    Bytes b(24, 0);
    b[0] = version;
    b[1] = static_cast<std::uint8_t>(0x80 | opcode);
    b[3] = result;
    put32(b, 8, epoch);
    return b;
}

// Builds a 12-byte response with version 0 and opcode 0x80. The address is given in host order and
// written big-endian.
Bytes natPmpExternalAnswer(std::uint16_t result, std::uint32_t epoch, std::uint32_t addressHostOrder) {
    Bytes b(12, 0);
    b[1] = 0x80;
    put16(b, 2, result);
    put32(b, 4, epoch);
    put32(b, 8, addressHostOrder);
    return b;
}

// The opcode echoes the request's byte 1 with the response bit added. Ports are copied only from a
// request of at least 12 bytes: the internal port from offset 4, and the external port from offset
// 6 unless externalPort is given. A shorter request leaves both ports zero.
Bytes natPmpMapAnswer(const Bytes& request, std::uint16_t result, int externalPort, std::uint32_t lifetime,
                      std::uint32_t epoch) {
    Bytes b(16, 0);
    b[1] = static_cast<std::uint8_t>(0x80 | (request.size() > 1 ? request[1] : 0));
    put16(b, 2, result);
    put32(b, 4, epoch);
    if (request.size() >= 12) {
        std::memcpy(&b[8], &request[4], 2);
        if (externalPort >= 0)
            put16(b, 10, static_cast<std::uint32_t>(externalPort));
        else
            std::memcpy(&b[10], &request[6], 2);
    }
    put32(b, 12, lifetime);
    return b;
}

// Builds an 8-byte answer carrying result 1 in the 16-bit result field, with the epoch left at
// zero.
Bytes natPmpUnsupportedVersion(std::uint8_t requestOpcode) {
    return {0x00, static_cast<std::uint8_t>(0x80 | requestOpcode), 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
}

} // namespace vel::test

namespace vel::test {

// Unlike natPmpUnsupportedVersion, the opcode byte lacks the response bit and the epoch bytes are
// not zero.
Bytes natPmpUnsupportedVersionOpcodeZero() {
    return {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0xe8};
}

// The opcode byte is cleared after building, which removes the response bit that
// natPmpExternalAnswer sets.
Bytes natPmpExternalAnswerOpcodeZero(std::uint32_t epoch, std::uint32_t addressHostOrder) {
    Bytes b = natPmpExternalAnswer(0, epoch, addressHostOrder);
    b[1] = 0x00;
    return b;
}

} // namespace vel::test
