// SPDX-License-Identifier: MIT
#include "net/UdpSocket.h"

#include "net/Socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vel {

void UdpSocket::open() {
    close();
    m_handle = createSocket(false);
    setMulticastTtl(3);
}

void UdpSocket::close() {
    if (m_handle != 0) {
        closeSocket(m_handle);
        m_handle = 0;
    }
}

void UdpSocket::setMulticastTtl(int ttl) {
    if (m_handle <= 0)
        throw SocketException(EBADF);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
        throw SocketException();
}

void UdpSocket::requestReceiveBuffer(int bytes) {
    if (m_handle <= 0)
        throw SocketException(EBADF);
    // The system may grant less (up to its own maximum); that is no failure.
    ::setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

} // namespace vel
