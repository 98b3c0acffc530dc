// SPDX-License-Identifier: MIT
#include "net/SocketAddress.h"

#include "net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vel {

static_assert(sizeof(sockaddr_in) == 16);

SocketAddress::SocketAddress() {
    // Zeroing also clears the sin_zero padding, so whole-structure copies and binds carry no stray
    // bytes.
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.sin_family = AF_INET;
}

int SocketAddress::port() const {
    return ntohs(m_addr.sin_port);
}

void SocketAddress::setPort(unsigned short port) {
    m_addr.sin_port = htons(port);
}

void SocketAddress::setHostAndPort(const char* host, int port) {
    // Checked first so that a bad port leaves the address untouched.
    if (port > 65535)
        throw SocketException(EINVAL);
    // The host is resolved before anything is stored, so a failing lookup leaves the address and
    // the port as they were.
    std::uint32_t address = (host && *host) ? resolveHost(host) : 0;
    m_addr.sin_addr.s_addr = address;
    // A negative port, for example from setFromText with default -1, keeps the current port.
    if (port >= 0)
        setPort(static_cast<unsigned short>(port));
}

// atoi's reading of a number, but saturating instead of overflowing.
static int readInt(const char* s) {
    // As with atoi, text without digits gives 0, so "host:" sets port 0.
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool SocketAddress::setFromText(const char* text, int defaultPort) {
    if (!text)
        text = "";
    const char* sep = std::strpbrk(text, ": ");
    String host;
    int port = defaultPort;
    if (sep) {
        host.assign(text, static_cast<int>(sep - text));
        port = readInt(sep + 1);
    }
    try {
        setHostAndPort(sep ? host.data() : text, port);
    } catch (const SocketException&) {
        return false;
    }
    return true;
}

String SocketAddress::toDottedText() const {
    return formatDottedQuad(address());
}

String SocketAddress::toHostName() const {
    return reverseLookup(address());
}

} // namespace vel
