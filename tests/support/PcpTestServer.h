// SPDX-License-Identifier: MIT
#pragma once

// A loopback PCP gateway that keeps state, for the keeper's tests (FakePcpServer answers from a
// script instead): answers MAP (and ANNOUNCE) requests, and NAT-PMP's external address and map
// requests, from a table of its own, grants lifetimes
// up to a cap, keeps an epoch that it can lose as a restart does, falls silent on demand and
// sends unsolicited ANNOUNCE messages, from its own address or from another one.
//
//     vel::test::PcpTestServer server;            // 127.0.0.1, a port the system picks
//     PortControl::Options o; o.port = server.port();
//     ... server.restart(); server.announce(listenerPort);

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vel::test {

class PcpTestServer {
public:
    using Nonce = std::array<std::uint8_t, 12>;

    struct Request {
        std::uint8_t opcode = 0;
        Nonce nonce{};
        std::uint8_t protocol = 0;
        std::uint16_t internalPort = 0;
        std::uint16_t suggestedPort = 0;
        std::uint32_t lifetime = 0;
        // The same bytes again from the same socket: the client's retransmission, not another
        // request.
        bool resent = false;
    };
    struct Mapping {
        Nonce nonce{};
        std::uint8_t protocol = 0;
        std::uint16_t internalPort = 0;
        std::uint16_t externalPort = 0;
        std::uint32_t lifetime = 0;
        bool anotherHost = false; // takePort's: never this client's, whatever its nonce
    };

    // `port` 0: one the system picks.
    explicit PcpTestServer(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address("127.0.0.1", port);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        [[maybe_unused]] int piped = ::pipe2(stop_, O_CLOEXEC);
        started_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~PcpTestServer() {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : {fd_, stop_[0], stop_[1]})
            ::close(fd);
    }
    PcpTestServer(const PcpTestServer&) = delete;
    PcpTestServer& operator=(const PcpTestServer&) = delete;

    int port() const { return port_; }

    // Drops every request while set (they are still recorded).
    void setSilent(bool silent) {
        std::lock_guard lock(mutex_);
        silent_ = silent;
    }
    // Grants at most this lifetime.
    void setMaxLifetime(std::uint32_t seconds) {
        std::lock_guard lock(mutex_);
        maxLifetime_ = seconds;
    }
    // Forgets every mapping; the epoch starts again from `epoch`.
    void restart(std::uint32_t epoch = 0) {
        std::lock_guard lock(mutex_);
        mappings_.clear();
        epochBase_ = epoch;
        started_ = std::chrono::steady_clock::now();
    }
    // The epoch it answers with now.
    std::uint32_t currentEpoch() const {
        std::lock_guard lock(mutex_);
        return epoch();
    }
    // Another host holds `externalPort` (a mapping with a nonce of its own).
    void takePort(std::uint8_t protocol, std::uint16_t externalPort) {
        std::lock_guard lock(mutex_);
        Mapping m;
        m.nonce.fill(0xee);
        m.anotherHost = true;
        m.protocol = protocol;
        m.internalPort = externalPort;
        m.externalPort = externalPort;
        m.lifetime = 7200;
        mappings_.push_back(m);
    }
    std::vector<Mapping> mappings() const {
        sync();
        std::lock_guard lock(mutex_);
        return mappings_;
    }
    // Every request sent to it so far, retransmissions included. A client's request is in the
    // server's socket once its send returned, but the server's thread may not have read it yet
    // (a silent server gives no answer to wait for): the list waits until it has.
    std::vector<Request> requests() const {
        sync();
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int count(std::uint8_t opcode) const {
        int n = 0;
        for (const Request& r : requests())
            n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    void clearRequests() {
        sync();
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // The external address it tells over NAT-PMP (dotted).
    void setExternalAddress(const std::string& dotted) {
        std::lock_guard lock(mutex_);
        ::inet_pton(AF_INET, dotted.c_str(), external_);
    }

    // An unsolicited ANNOUNCE to 127.0.0.1:`toPort`, from the server's own socket, or from a
    // socket bound to `from` (another loopback address, as a spoofer on the link would).
    void announce(int toPort, const std::string& from = "") {
        std::uint8_t packet[24] = {2, 0x80, 0, 0};
        {
            std::lock_guard lock(mutex_);
            put32(packet + 8, epoch());
        }
        send(packet, sizeof packet, toPort, from);
    }
    // NAT-PMP's restart announcement (RFC 6886 3.2.1): its external address answer, unasked.
    void announceNatPmp(int toPort, const std::string& from = "") {
        std::uint8_t packet[12] = {0, 0x80, 0, 0};
        {
            std::lock_guard lock(mutex_);
            put32(packet + 4, epoch());
            std::memcpy(packet + 8, external_, 4);
        }
        send(packet, sizeof packet, toPort, from);
    }

    static constexpr std::uint8_t opAnnounce = 0;
    static constexpr std::uint8_t opMap = 1;
    // NAT-PMP requests are recorded with these opcodes (their own plus 0x40).
    static constexpr std::uint8_t opNatPmpExternal = 0x40;
    static constexpr std::uint8_t opNatPmpMapUdp = 0x41;
    static constexpr std::uint8_t opNatPmpMapTcp = 0x42;

private:
    static constexpr std::uint8_t syncMarker = 0xff;

    // Sends a marker behind whatever is waiting in the server's socket and waits until the
    // server's thread read it: everything sent before is then recorded. Loopback datagrams
    // queue in the order sent.
    void sync() const {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = ++syncsSent_;
        lock.unlock();
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = address("127.0.0.1", port_);
        std::uint8_t marker = syncMarker;
        ::sendto(fd, &marker, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        lock.lock();
        // The bound only ends a hang (a server thread that died); it is no guess of a delay.
        synced_.wait_for(lock, std::chrono::seconds(60), [&] { return syncsRead_ >= target; });
    }

    void send(const std::uint8_t* packet, std::size_t size, int toPort, const std::string& from) {
        sockaddr_in to = address("127.0.0.1", toPort);
        if (from.empty()) {
            ::sendto(fd_, packet, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return;
        }
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self = address(from, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        ::sendto(fd, packet, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    static sockaddr_in address(const std::string& ip, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return a;
    }
    static void put32(std::uint8_t* p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24);
        p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8);
        p[3] = static_cast<std::uint8_t>(v);
    }
    static std::uint32_t get32(const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    std::uint32_t epoch() const {
        auto passed = std::chrono::steady_clock::now() - started_;
        return epochBase_ +
               static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(passed).count());
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            std::uint8_t in[1100];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
            std::vector<std::uint8_t> out;
            if (n == 1 && in[0] == syncMarker) {
                std::lock_guard lock(mutex_);
                ++syncsRead_;
                synced_.notify_all();
                continue;
            }
            if (n > 0)
                noteResent(from, in, static_cast<std::size_t>(n));
            if (n >= 2 && in[0] == 0 && in[1] <= 2)
                out = answerNatPmp(in, static_cast<std::size_t>(n));
            else if (n >= 24 && in[0] == 2 && !(in[1] & 0x80))
                out = answer(in, static_cast<std::size_t>(n));
            else
                continue;
            if (!out.empty())
                ::sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                         length);
        }
    }

    // Remembers the last datagram of each client socket, to mark a retransmission.
    void noteResent(const sockaddr_in& from, const std::uint8_t* in, std::size_t n) {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> bytes(in, in + n);
        auto& last = lastFrom_[ntohs(from.sin_port)];
        resent_ = last == bytes;
        last = std::move(bytes);
    }

    // NAT-PMP mappings are kept in the same table, under a nonce no PCP client sends.
    static Nonce natPmpNonce() {
        Nonce n;
        n.fill(0x0a);
        return n;
    }

    std::vector<std::uint8_t> answerNatPmp(const std::uint8_t* in, std::size_t n) {
        std::lock_guard lock(mutex_);
        Request r;
        r.opcode = static_cast<std::uint8_t>(0x40 | in[1]);
        if (in[1] != 0 && n >= 12) {
            r.protocol = in[1] == 1 ? 17 : 6;
            r.internalPort = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
            r.suggestedPort = static_cast<std::uint16_t>(in[6] << 8 | in[7]);
            r.lifetime = get32(in + 8);
            r.nonce = natPmpNonce();
        }
        r.resent = resent_;
        requests_.push_back(r);
        if (silent_ || (in[1] != 0 && n < 12))
            return {};
        if (in[1] == 0) {
            std::vector<std::uint8_t> out(12, 0);
            out[1] = 0x80;
            put32(out.data() + 4, epoch());
            std::memcpy(out.data() + 8, external_, 4);
            return out;
        }
        const std::uint32_t lifetime = std::min(r.lifetime, maxLifetime_);
        auto mine = mappings_.end();
        for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
            if (it->protocol == r.protocol && it->internalPort == r.internalPort && it->nonce == r.nonce)
                mine = it;
        const std::uint16_t granted = grant(r, mine, lifetime);
        std::vector<std::uint8_t> out(16, 0);
        out[1] = static_cast<std::uint8_t>(0x80 | in[1]);
        put32(out.data() + 4, epoch());
        out[8] = in[4];
        out[9] = in[5];
        out[10] = static_cast<std::uint8_t>(granted >> 8);
        out[11] = static_cast<std::uint8_t>(granted);
        put32(out.data() + 12, r.lifetime == 0 ? 0 : lifetime);
        return out;
    }

    // Deletes, renews or makes the mapping a request asks for (`mine`: its own, if any); the
    // external port granted, 0 for a delete.
    std::uint16_t grant(const Request& r, std::vector<Mapping>::iterator mine, std::uint32_t lifetime) {
        if (r.lifetime == 0) {
            if (mine != mappings_.end())
                mappings_.erase(mine);
            return 0;
        }
        if (mine != mappings_.end()) {
            mine->lifetime = lifetime;
            return mine->externalPort;
        }
        auto taken = [&](std::uint16_t port) {
            for (const Mapping& m : mappings_)
                if (m.protocol == r.protocol && m.externalPort == port)
                    return true;
            return false;
        };
        std::uint16_t granted = r.suggestedPort;
        if (granted == 0 || taken(granted))
            for (granted = 40000; taken(granted); ++granted) {
            }
        mappings_.push_back({r.nonce, r.protocol, r.internalPort, granted, lifetime});
        return granted;
    }

    std::vector<std::uint8_t> answer(const std::uint8_t* in, std::size_t n) {
        std::lock_guard lock(mutex_);
        Request r;
        r.opcode = in[1] & 0x7f;
        r.lifetime = get32(in + 4);
        if (r.opcode == opMap && n >= 60) {
            std::memcpy(r.nonce.data(), in + 24, 12);
            r.protocol = in[36];
            r.internalPort = static_cast<std::uint16_t>(in[40] << 8 | in[41]);
            r.suggestedPort = static_cast<std::uint16_t>(in[42] << 8 | in[43]);
        }
        r.resent = resent_;
        requests_.push_back(r);
        if (silent_)
            return {};
        std::vector<std::uint8_t> out(r.opcode == opMap ? 60 : 24, 0);
        out[0] = 2;
        out[1] = static_cast<std::uint8_t>(0x80 | r.opcode);
        put32(out.data() + 8, epoch());
        if (r.opcode != opMap)
            return out;
        std::uint8_t result = 0;
        std::uint16_t granted = 0;
        std::uint32_t lifetime = std::min(r.lifetime, maxLifetime_);
        auto mine = mappings_.end();
        for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
            if (it->protocol == r.protocol && it->internalPort == r.internalPort && it->nonce != Nonce{} &&
                !it->anotherHost)
                mine = it;
        if (mine != mappings_.end() && mine->nonce != r.nonce)
            result = 2; // NOT_AUTHORIZED: another nonce's mapping
        else
            granted = grant(r, mine, lifetime);
        out[3] = result;
        put32(out.data() + 4, result == 0 ? lifetime : 0);
        std::memcpy(out.data() + 24, r.nonce.data(), 12);
        out[36] = r.protocol;
        out[40] = in[40];
        out[41] = in[41];
        out[42] = static_cast<std::uint8_t>(granted >> 8);
        out[43] = static_cast<std::uint8_t>(granted);
        // External address 11.22.33.44, IPv4-mapped.
        const std::uint8_t external[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, 22, 33, 44};
        std::memcpy(out.data() + 44, external, 16);
        return out;
    }

    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable synced_;
    mutable std::uint64_t syncsSent_ = 0;
    std::uint64_t syncsRead_ = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> lastFrom_;
    bool resent_ = false;
    bool silent_ = false;
    std::uint32_t maxLifetime_ = 86400;
    std::uint32_t epochBase_ = 1000;
    std::uint8_t external_[4] = {11, 22, 33, 44};
    std::chrono::steady_clock::time_point started_;
    std::vector<Mapping> mappings_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace vel::test
