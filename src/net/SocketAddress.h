// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"

#include <cstdint>
#include <netinet/in.h>

namespace vel {

// An IPv4 socket address, laid out as the platform's sockaddr_in (16 bytes).
// A new address is 0.0.0.0 port 0.
class SocketAddress {
public:
    SocketAddress();

    // Port in host byte order.
    int port() const;
    void setPort(unsigned short port);
    // Address in network byte order; 0 is the any-address.
    std::uint32_t address() const { return m_addr.sin_addr.s_addr; }
    void setAddress(std::uint32_t networkOrder) { m_addr.sin_addr.s_addr = networkOrder; }

    // address = resolveHost(host), or 0 for a null or empty host; the port changes only
    // when port >= 0. Raises UnknownHostException for a name that does not resolve and
    // SocketException for a port above 65535.
    void setHostAndPort(const char* host, int port);
    // "host", "host:port" or "host port"; false when the host cannot be resolved.
    bool setFromText(const char* text, int defaultPort);

    String toDottedText() const;
    // Raises UnknownHostException when the resolver knows no name for the address.
    String toHostName() const;

    bool operator==(const SocketAddress& other) const {
        return address() == other.address() && port() == other.port();
    }

    const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    sockaddr* native() { return reinterpret_cast<sockaddr*>(&m_addr); }
    static constexpr int nativeSize = sizeof(sockaddr_in);

private:
    sockaddr_in m_addr;
};

} // namespace vel
