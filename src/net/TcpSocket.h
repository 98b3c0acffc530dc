// SPDX-License-Identifier: MIT
#pragma once

#include "net/IpAddress.h"
#include "net/SocketAddress.h"

#include <optional>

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

    // The address connections leave from; none (the default) lets the system choose. A gateway
    // may insist on it: it grants an IPv6 pinhole only to the address asking.
    const std::optional<IpAddress>& localAddress() const { return m_local; }
    void setLocalAddress(std::optional<IpAddress> address) { m_local = address; }

    // Connects within timeout() (or timeoutMs) from localAddress(), when set. An IPv6 literal,
    // bare or in brackets and with an optional zone ("fe80::1%eth0"), is reached over IPv6; any
    // other host is resolved to IPv4. The socket must be open; when its family does not fit the
    // destination it is made again (so handle() changes). Raises as connectSocket, and
    // SocketException (EAFNOSUPPORT) when localAddress() is of the other family.
    void connect(const char* host, unsigned short port);
    void connect(const char* host, unsigned short port, int timeoutMs);
    // Returns the count sent, less than len when sendTimeout() ran out.
    int send(const char* data, int len);
    // False when timeout() ran out or the accept failed.
    bool accept(int& newHandle, SocketAddress& peer);

private:
    int m_handle = 0;
    int m_timeout = 1000;
    int m_sendTimeout = -1;
    std::optional<IpAddress> m_local;
};

} // namespace vel
