// SPDX-License-Identifier: MIT
#pragma once

// Raw POSIX peers for the socket tests, kept independent of the code under test,
// and a library socket connected to such a peer.

#include <arpa/inet.h>
#include <chrono>
#include <functional>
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
