// SPDX-License-Identifier: MIT
#pragma once

#include "net/SocketAddress.h"

namespace vel {

// Owns one stream socket (handle 0 when closed) and its time limits. Closing, also
// by the destructor, closes the socket.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;

    void open();
    void close();
    bool isOpen() const { return m_handle != 0; }
    int handle() const { return m_handle; }
    // Takes ownership of an accepted handle, closing the one held before.
    void adopt(int handle);
    // Gives up ownership; the holder is closed afterwards.
    int release();

    // Limit for connecting and accepting (ms, -1 none); owners may reuse it for reads.
    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    // Total limit for one send (ms, -1 none).
    int sendTimeout() const { return m_sendTimeout; }
    void setSendTimeout(int ms) { m_sendTimeout = ms; }

    // Resolves host and connects within timeout(); the socket must be open.
    void connect(const char* host, unsigned short port);
    // Returns the count sent, less than len when sendTimeout() ran out.
    int send(const char* data, int len);
    // False when timeout() ran out or the accept failed.
    bool accept(int& newHandle, SocketAddress& peer);

private:
    int m_handle = 0;
    int m_timeout = 1000;
    int m_sendTimeout = -1;
};

} // namespace vel
