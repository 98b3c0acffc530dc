// SPDX-License-Identifier: MIT
#include "net/Netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vel {

namespace {

// A dump that takes longer than this is not coming.
constexpr std::chrono::milliseconds dumpLimit(1000);
// Tables of a few hundred thousand routes stay below this; more is not a table we read.
constexpr std::size_t mostBytes = 64U << 20;
// A table that keeps changing under the dump gets this many tries.
constexpr int tries = 3;

// Owns a NETLINK_ROUTE socket for one dump attempt and closes it on every return path; fd() is
// negative when socket() failed.
class Socket {
public:
    Socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

enum class Outcome { done, interrupted, failed };

// Sends one dump request tagged with `sequence` and collects the matching replies into `messages`.
// Returns done on NLMSG_DONE, or interrupted if any reply carried NLM_F_DUMP_INTR. Returns failed
// on an error reply, a malformed or truncated datagram, too many bytes, or the deadline.
Outcome dumpOnce(std::uint16_t type, const void* body, std::size_t bodyLength, std::uint32_t sequence,
                 std::vector<std::uint8_t>& messages) {
    messages.clear();
    Socket s;
    if (s.fd() < 0)
        return Outcome::failed;
    // NLMSG_SPACE pads the request to the alignment boundary, while nlmsg_len below carries the
    // unpadded length that is sent.
    std::vector<std::uint8_t> request(NLMSG_SPACE(bodyLength));
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(bodyLength);
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    std::memcpy(request.data(), &header, sizeof header);
    if (bodyLength > 0)
        std::memcpy(request.data() + NLMSG_HDRLEN, body, bodyLength);
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd(), request.data(), header.nlmsg_len, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return Outcome::failed;

    // One deadline covers the whole dump: each poll waits only for what is left of it, so many
    // slow datagrams cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + dumpLimit;
    // The kernel fills each datagram up to about 32 KiB; a larger buffer never truncates one.
    std::vector<std::uint8_t> buffer(1U << 16);
    bool interrupted = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{s.fd(), POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return Outcome::failed;
        sockaddr_nl from{};
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        ssize_t n = recvmsg(s.fd(), &message, 0);
        if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0)
            return Outcome::failed;
        if (from.nl_pid != 0)
            continue; // not from the kernel
        const auto size = static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (size - at >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, buffer.data() + at, sizeof h);
            // Unlike forEachNetlinkMessage, a bad length here fails the whole attempt rather than
            // ending the walk quietly.
            if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > size - at)
                return Outcome::failed;
            // Replies carrying another sequence number are not stored but are still stepped over.
            if (h.nlmsg_seq == sequence) {
                if (h.nlmsg_type == NLMSG_ERROR)
                    return Outcome::failed;
                // The flag is remembered and collection goes on to NLMSG_DONE, so an interrupted
                // dump is reported only at its end.
                if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                    interrupted = true;
                if (h.nlmsg_type == NLMSG_DONE)
                    return interrupted ? Outcome::interrupted : Outcome::done;
                if (messages.size() + NLMSG_ALIGN(h.nlmsg_len) > mostBytes)
                    return Outcome::failed;
                messages.insert(messages.end(), buffer.data() + at, buffer.data() + at + h.nlmsg_len);
                // Padding each stored message to a 4-byte multiple keeps the next one aligned, as
                // the NLMSG_ALIGN steps of forEachNetlinkMessage expect.
                messages.resize(NLMSG_ALIGN(messages.size()));
            }
            const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
            // The last message of a datagram ends the walk; stepping past it would make the
            // unsigned size - at wrap. The outer loop then waits for the next datagram.
            if (step >= size - at)
                break;
            at += step;
        }
    }
}

} // namespace

bool netlinkDump(std::uint16_t type, const void* body, std::size_t bodyLength,
                 std::vector<std::uint8_t>& messages) {
    // Each try uses a new socket and a new sequence number, 1, 2 or 3. Two interrupted dumps
    // followed by a clean one return true; three interrupted ones return false with nothing kept.
    for (int i = 1; i <= tries; ++i) {
        switch (dumpOnce(type, body, bodyLength, static_cast<std::uint32_t>(i), messages)) {
        case Outcome::done:
            return true;
        case Outcome::failed:
            messages.clear();
            return false;
        case Outcome::interrupted:
            break;
        }
    }
    messages.clear();
    return false;
}

} // namespace vel
