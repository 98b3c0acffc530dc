// SPDX-License-Identifier: MIT
#pragma once

// Raw POSIX peers for the socket tests, kept independent of the code under test,
// and a library socket connected to such a peer.

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/TcpSocket.h"

namespace nettest {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

inline sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline unsigned short boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A blocking socket bound to 127.0.0.1 on a port the system picks.
inline Fd boundSocket(int type) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind failed");
    return fd;
}

class Listener {
public:
    explicit Listener(int backlog = 8) : m_fd(boundSocket(SOCK_STREAM)) {
        if (::listen(m_fd.get(), backlog) != 0)
            throw std::runtime_error("listen failed");
        m_port = boundPort(m_fd.get());
    }
    unsigned short port() const { return m_port; }
    int fd() const { return m_fd.get(); }
    Fd accept() { return Fd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    Fd m_fd;
    unsigned short m_port = 0;
};

// A port on which nothing listens (bound, so nobody else takes it meanwhile).
class ClosedPort {
public:
    ClosedPort() : m_fd(boundSocket(SOCK_STREAM)), m_port(boundPort(m_fd.get())) {}
    unsigned short port() const { return m_port; }

private:
    Fd m_fd;
    unsigned short m_port;
};

inline sockaddr_in6 address6(const char* text, unsigned short port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, text, &a.sin6_addr) != 1)
        throw std::runtime_error("not an IPv6 address");
    return a;
}

inline std::string text6(const sockaddr_in6& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return buf;
}

// A blocking TCP listener on an IPv6 address of this host (::1 unless told), on `port` or one the
// system picks.
class Listener6 {
public:
    explicit Listener6(const char* address = "::1", unsigned short port = 0, int backlog = 8)
        : m_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int on = 1;
        ::setsockopt(m_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a = address6(address, port);
        if (m_fd.get() < 0 || ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd.get(), backlog) != 0)
            throw std::runtime_error("IPv6 listen failed");
        socklen_t len = sizeof a;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin6_port);
    }
    unsigned short port() const { return m_port; }
    int fd() const { return m_fd.get(); }
    // The next connection; `peer` (when given) receives the address it came from.
    Fd accept(std::string* peer = nullptr) {
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        Fd fd(::accept4(m_fd.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (peer)
            *peer = text6(from);
        return fd;
    }

private:
    Fd m_fd;
    unsigned short m_port = 0;
};

// Gives lo the IPv6 address `address` (/128), so that a socket can be bound to an address other
// than ::1. Only where lo is the only interface (the isolation launcher's namespace), so that the
// machine's own lo is never touched; false when it cannot be done there.
// True where lo is the only interface: the isolation launcher's namespace, which a test may
// change without touching the machine's network.
inline bool onlyLoopback() {
    struct if_nameindex* names = ::if_nameindex();
    bool onlyLo = names != nullptr;
    for (struct if_nameindex* n = names; n && n->if_index != 0; ++n)
        onlyLo = onlyLo && std::strcmp(n->if_name, "lo") == 0;
    if (names)
        ::if_freenameindex(names);
    return onlyLo;
}

inline bool addLoopbackAddress(const char* address) {
    if (!onlyLoopback())
        return false;
    std::string command = std::string("ip -6 addr add ") + address + "/128 dev lo nodad 2>/dev/null";
    (void)std::system(command.c_str());
    Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a = address6(address, 0);
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline void sendRaw(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs a peer's part on its own thread; joined on destruction.
class Peer {
public:
    explicit Peer(std::function<void()> body) : m_thread(std::move(body)) {}
    ~Peer() { m_thread.join(); }

private:
    std::thread m_thread;
};

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A connected TcpSocket and the raw descriptor of its peer.
struct Connection {
    Listener listener;
    vel::TcpSocket client;
    Fd server;

    Connection() {
        client.open();
        client.connect("127.0.0.1", listener.port());
        server = listener.accept();
    }
};

} // namespace nettest
