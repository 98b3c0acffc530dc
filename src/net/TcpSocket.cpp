// SPDX-License-Identifier: MIT
#include "net/TcpSocket.h"

#include "net/Socket.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vel {

// exchange leaves the source holding 0, so its destructor or close does not close the moved
// handle; the timeouts and the local address are copied.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_timeout(other.m_timeout),
      m_sendTimeout(other.m_sendTimeout), m_local(other.m_local) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // The self check matters because close would otherwise shut the very handle about to be taken
    // back.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, 0);
        m_timeout = other.m_timeout;
        m_sendTimeout = other.m_sendTimeout;
        m_local = other.m_local;
    }
    return *this;
}

void TcpSocket::open() {
    // An open socket would otherwise leak.
    close();
    m_handle = createSocket(true);
}

void TcpSocket::close() {
    if (m_handle != 0) {
        closeSocket(m_handle);
        m_handle = 0;
    }
}

void TcpSocket::adopt(int handle) {
    // Adopting the handle already held would otherwise close it first.
    if (handle == m_handle)
        return;
    close();
    m_handle = handle > 0 ? handle : 0;
}

int TcpSocket::release() {
    // The caller now owns the handle; this object no longer closes it.
    return std::exchange(m_handle, 0);
}

void TcpSocket::connect(const char* host, unsigned short port) {
    connect(host, port, m_timeout);
}

void TcpSocket::connect(const char* host, unsigned short port, int timeoutMs) {
    sockaddr_storage to{};
    socklen_t toLength = 0;
    sockaddr_in6 v6{};
    // An IPv6 literal is tried first; anything else goes through the IPv4 resolver.
    if (parseIPv6Host(host, port, v6)) {
        std::memcpy(&to, &v6, sizeof v6);
        toLength = sizeof v6;
    } else {
        // No name holds a colon: what looks like IPv6 but is none goes to no resolver.
        if (host && std::strchr(host, ':'))
            throw UnknownHostException(EINVAL);
        SocketAddress address;
        address.setHostAndPort(host, port);
        std::memcpy(&to, address.native(), SocketAddress::nativeSize);
        toLength = SocketAddress::nativeSize;
    }
    const int family = to.ss_family;
    // Checked after the address is built, so a bad host is reported even on a closed socket.
    if (m_handle == 0)
        throw SocketException(EBADF);
    if (m_local && m_local->family() != family)
        throw SocketException(EAFNOSUPPORT);
    // A socket from open() is IPv4. For a destination such as "::1" it is replaced by a new IPv6
    // socket, and anything set on the old one is lost.
    if (socketFamily(m_handle) != family) {
        close();
        m_handle = createSocket(true, family);
    }
    // Binding before connecting makes the connection leave from m_local rather than from an
    // address the kernel picks.
    if (m_local) {
        socklen_t length = 0;
        sockaddr_storage from = m_local->toSockaddr(0, length);
        // A link-local source lives on the link of the destination.
        if (family == AF_INET6 && m_local->isLinkLocal())
            reinterpret_cast<sockaddr_in6*>(&from)->sin6_scope_id = v6.sin6_scope_id;
        bindSocket(m_handle, reinterpret_cast<const sockaddr*>(&from), length);
    }
    connectSocket(m_handle, reinterpret_cast<const sockaddr*>(&to), toLength, timeoutMs);
}

int TcpSocket::send(const char* data, int len) {
    // A negative m_sendTimeout makes sendWithTimeout wait until everything is sent.
    return sendWithTimeout(m_handle, data, len, m_sendTimeout);
}

bool TcpSocket::accept(int& newHandle, SocketAddress& peer) {
    try {
        int handle = acceptConnection(m_handle, peer, m_timeout);
        if (handle == 0)
            return false;
        newHandle = handle;
        return true;
    } catch (const SocketException&) {
        // Timeouts and socket errors both give false, and newHandle is left untouched in either
        // case.
        return false;
    }
}

} // namespace vel
