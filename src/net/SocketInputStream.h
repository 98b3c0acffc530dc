// SPDX-License-Identifier: MIT
#pragma once

#include "net/InputStream.h"

namespace vel {

class TcpSocket;

// Reads from a socket it does not own. read() raises IOException once the peer
// has closed, while readByte() returns -1; both raise TimeoutException when
// nothing arrives in time. A detached stream (handle 0) is at its end.
class SocketInputStream : public InputStream {
public:
    SocketInputStream() = default;
    explicit SocketInputStream(TcpSocket& socket);
    ~SocketInputStream() override { SocketInputStream::close(); }

    void attach(TcpSocket& socket);
    void attach(int handle) { m_handle = handle > 0 ? handle : 0; }
    int handle() const { return m_handle; }

    using InputStream::read;
    using InputStream::readByte;
    int read(char* buf, int size, int timeoutMs) override;
    int readByte(int timeoutMs) override;
    std::int64_t available() override;
    void close() override { m_handle = 0; }

private:
    int m_handle = 0;
};

} // namespace vel
