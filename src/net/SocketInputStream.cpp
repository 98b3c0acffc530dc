// SPDX-License-Identifier: MIT
#include "net/SocketInputStream.h"

#include "net/Socket.h"
#include "net/TcpSocket.h"

namespace vel {

SocketInputStream::SocketInputStream(TcpSocket& socket) : m_handle(socket.handle()) {}

void SocketInputStream::attach(TcpSocket& socket) {
    m_handle = socket.handle();
}

int SocketInputStream::read(char* buf, int size, int timeoutMs) {
    // A detached stream raises here, while readByte returns -1 for the same state.
    if (m_handle == 0)
        throw IOException();
    if (size <= 0)
        return 0;
    int n;
    try {
        // Every negative limit is passed as -1.
        n = receive(m_handle, buf, size, timeoutMs < 0 ? -1 : timeoutMs);
    } catch (const TimeoutException&) {
        // Kept apart from the SocketException handler below, which turns other socket errors into
        // IOException.
        throw TimeoutException();
    } catch (const SocketException&) {
        throw IOException();
    }
    // receive returns 0 only when the limit ran out.
    if (n == 0)
        throw TimeoutException();
    return n;
}

int SocketInputStream::readByte(int timeoutMs) {
    if (m_handle == 0)
        return -1;
    char c;
    int n;
    try {
        n = receive(m_handle, &c, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } catch (const NoConnectionException&) {
        return -1;
    } catch (const SocketException&) {
        throw IOException();
    }
    if (n == 0)
        throw TimeoutException();
    // The byte is cast through unsigned char so that 0xFF reads as 255 and cannot be taken for the
    // -1 end value.
    return static_cast<unsigned char>(c);
}

std::int64_t SocketInputStream::available() {
    if (m_handle == 0)
        return 0;
    try {
        // The count of bytes queued now; 0 does not mean the peer has closed.
        return bytesAvailable(m_handle);
    } catch (const SocketException&) {
        throw IOException();
    }
}

} // namespace vel
