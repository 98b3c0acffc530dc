// SPDX-License-Identifier: MIT
#pragma once

namespace vel {

// Owns one datagram socket (handle 0 when closed). Owners read timeout() as their
// receive limit. Closing, also by the destructor, closes the socket.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens with a multicast time-to-live of 3.
    void open();
    void close();
    bool isOpen() const { return m_handle != 0; }
    int handle() const { return m_handle; }

    void setMulticastTtl(int ttl);
    // Asks for a receive buffer of `bytes`, so a burst of datagrams is not dropped; best effort.
    void requestReceiveBuffer(int bytes);

    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    int sendTimeout() const { return m_sendTimeout; }
    void setSendTimeout(int ms) { m_sendTimeout = ms; }

private:
    int m_handle = 0;
    int m_timeout = 1000;
    int m_sendTimeout = -1;
};

} // namespace vel
