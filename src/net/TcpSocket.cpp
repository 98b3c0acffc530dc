// SPDX-License-Identifier: MIT
#include "net/TcpSocket.h"

#include "net/Socket.h"

#include <utility>

namespace vel {

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : m_handle(std::exchange(other.m_handle, 0)), m_timeout(other.m_timeout),
      m_sendTimeout(other.m_sendTimeout) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, 0);
        m_timeout = other.m_timeout;
        m_sendTimeout = other.m_sendTimeout;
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
    if (handle == m_handle)
        return;
    close();
    m_handle = handle > 0 ? handle : 0;
}

int TcpSocket::release() {
    return std::exchange(m_handle, 0);
}

void TcpSocket::connect(const char* host, unsigned short port) {
    SocketAddress address;
    address.setHostAndPort(host, port);
    connectSocket(m_handle, address, m_timeout);
}

int TcpSocket::send(const char* data, int len) {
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
        return false;
    }
}

} // namespace vel
